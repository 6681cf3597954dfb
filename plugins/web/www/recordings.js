// A camera's recorded segments by time, a player, and an export form.

import { api, request, el, formatBytes, formatSeconds, localTime, toLocalInput, fromLocalInput } from './common.js';

const search = document.getElementById('search');
const cameraSelect = document.getElementById('camera');
const fromInput = document.getElementById('from');
const toInput = document.getElementById('to');
const status = document.getElementById('status');
const table = document.getElementById('segments');
const rows = table.querySelector('tbody');
const player = document.getElementById('player');
const playing = document.getElementById('playing');
const exportForm = document.getElementById('export');
const exportFrom = document.getElementById('export-from');
const exportTo = document.getElementById('export-to');
const exportStatus = document.getElementById('export-status');

const params = new URLSearchParams(location.search);
const now = Math.floor(Date.now() / 1000);
fromInput.value = toLocalInput(now - 86400);
toInput.value = toLocalInput(now + 60);
exportFrom.value = toLocalInput(now - 600);
exportTo.value = toLocalInput(now);

function play(segment, row) {
  for (const other of rows.querySelectorAll('tr[aria-selected]')) other.removeAttribute('aria-selected');
  row.setAttribute('aria-selected', 'true');
  player.hidden = false;
  player.src = segment.url;
  playing.textContent = `${cameraSelect.value}: ${localTime(segment.start)} – ${localTime(segment.end)}`;
  player.play().catch(() => {}); // a browser may want a click on its controls first
}

async function load() {
  const camera = cameraSelect.value;
  if (!camera) return;
  const from = fromLocalInput(fromInput.value);
  const to = fromLocalInput(toInput.value);
  if (!(from <= to)) {
    status.textContent = 'Give a start before the end.';
    return;
  }
  status.textContent = 'Loading…';
  let answer;
  try {
    answer = await api(`/api/recordings/${encodeURIComponent(camera)}?from=${from}&to=${to}`);
  } catch (error) {
    status.textContent = `Cannot list the recordings: ${error.message}`;
    table.hidden = true;
    return;
  }
  const segments = answer.segments || [];
  rows.replaceChildren(...segments.map((segment) => {
    const row = el('tr', { 'data-url': segment.url, 'data-start': segment.start, 'data-end': segment.end,
      tabIndex: 0, class: 'clickable' },
      el('td', {}, localTime(segment.start)),
      el('td', {}, localTime(segment.end)),
      el('td', {}, formatSeconds(segment.end - segment.start)),
      el('td', {}, formatBytes(segment.bytes)),
      el('td', {}, el('a', { href: segment.url, download: segment.file, title: 'Download this segment' }, 'file')));
    row.addEventListener('click', (event) => {
      if (event.target.closest('a')) return;
      play(segment, row);
    });
    row.addEventListener('keydown', (event) => {
      if (event.key === 'Enter' || event.key === ' ') {
        event.preventDefault();
        play(segment, row);
      }
    });
    return row;
  }));
  table.hidden = segments.length === 0;
  status.textContent = segments.length
    ? `${segments.length} segment${segments.length === 1 ? '' : 's'}; click one to play it.`
    : 'No recordings in this time.';
}

search.addEventListener('submit', (event) => {
  event.preventDefault();
  const url = new URL(location.href);
  url.searchParams.set('camera', cameraSelect.value);
  history.replaceState(null, '', url);
  load();
});
cameraSelect.addEventListener('change', () => search.requestSubmit());

// "attachment; filename="x.mp4"" -> x.mp4
function fileName(disposition, fallback) {
  const match = /filename="?([^";]+)"?/i.exec(disposition || '');
  return match ? match[1] : fallback;
}

exportForm.addEventListener('submit', async (event) => {
  event.preventDefault();
  const camera = cameraSelect.value;
  const from = fromLocalInput(exportFrom.value);
  const to = fromLocalInput(exportTo.value);
  if (!camera || !(from < to)) {
    exportStatus.textContent = 'Give a camera and a start before the end.';
    return;
  }
  const button = exportForm.querySelector('button');
  button.disabled = true;
  exportStatus.textContent = 'Exporting… this may take a while.';
  try {
    const response = await request(`/api/export/${encodeURIComponent(camera)}?from=${from}&to=${to}`);
    const blob = await response.blob();
    const name = fileName(response.headers.get('Content-Disposition'), `${camera}_${from}_${to}.mp4`);
    const link = el('a', { href: URL.createObjectURL(blob), download: name, hidden: true });
    document.body.append(link);
    link.click();
    link.remove();
    setTimeout(() => URL.revokeObjectURL(link.href), 60000);
    exportStatus.textContent = `Saved ${name} (${formatBytes(blob.size)}).`;
  } catch (error) {
    exportStatus.textContent = `Export failed: ${error.message}`;
  } finally {
    button.disabled = false;
  }
});

async function start() {
  let cameras = [];
  try {
    cameras = (await api('/api/cameras')).cameras || [];
  } catch (error) {
    status.textContent = `Cannot get the cameras: ${error.message}`;
  }
  const wanted = params.get('camera');
  const names = cameras.map((camera) => camera.name);
  if (wanted && !names.includes(wanted)) names.unshift(wanted);
  cameraSelect.replaceChildren(...names.map((name) => el('option', { value: name }, name)));
  if (wanted) cameraSelect.value = wanted;
  if (cameraSelect.value) await load();
  else if (!status.textContent) status.textContent = 'No cameras.';
}

start();
