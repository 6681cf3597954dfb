#!/usr/bin/env node
// Checks the web plugin's pages in headless chromium against a running
// server: every camera's live tile decodes and plays, and optionally a
// recording plays to its end, the state page lists the plugins, and the
// live latency percentiles.
//
// node web_check.mjs --url http://127.0.0.1:PORT [--cameras cam1,cam2] [--seconds 10]
//     [--screenshot FILE] [--recording] [--state] [--latency-seconds N]
//     [--playback-rate R] [--user U --password P] [--chromium PATH] [--verbose]
//
// --user/--password log in through login.html first (a server that asks
// for one); an https:// URL may have a self-signed certificate.
//
// Prints one line per check ("ok ..." or "FAIL ..."), then "result {json}".
// Exit status 0 when every check passed, 1 when one failed, 2 on bad usage.

import { launch } from './cdp.mjs';

const USAGE = `usage: web_check.mjs --url http://HOST:PORT [--cameras a,b] [--seconds 10]
    [--screenshot FILE] [--recording] [--state] [--latency-seconds N]
    [--playback-rate R] [--user U --password P] [--chromium PATH] [--verbose]`;

function usage(message) {
  console.error(`web_check: ${message}\n${USAGE}`);
  process.exit(2);
}

function parseArguments(argv) {
  const options = { seconds: 10, latencySeconds: 0, playbackRate: 4, cameras: [] };
  const flags = { '--recording': 'recording', '--state': 'state', '--verbose': 'verbose' };
  const numbers = { '--seconds': 'seconds', '--latency-seconds': 'latencySeconds', '--playback-rate': 'playbackRate' };
  for (let i = 0; i < argv.length; ++i) {
    const arg = argv[i];
    if (arg === '--help' || arg === '-h') {
      console.log(USAGE);
      process.exit(0);
    }
    if (flags[arg]) {
      options[flags[arg]] = true;
      continue;
    }
    const valued = ['--url', '--cameras', '--screenshot', '--chromium', '--user', '--password'];
    if (!numbers[arg] && !valued.includes(arg)) usage(`unknown option ${arg}`);
    if (i + 1 >= argv.length) usage(`${arg} needs a value`);
    const value = argv[++i];
    if (numbers[arg]) {
      const number = Number(value);
      if (!isFinite(number) || number < 0 || (arg !== '--latency-seconds' && number <= 0)) usage(`${arg} ${value}: not a valid number`);
      options[numbers[arg]] = number;
    } else if (arg === '--url') {
      try {
        options.url = new URL(value);
      } catch {
        usage(`--url ${value}: not a URL`);
      }
      if (!/^https?:$/.test(options.url.protocol)) usage('--url must be http:// or https://');
    } else if (arg === '--cameras') {
      options.cameras = value.split(',').map((name) => name.trim()).filter(Boolean);
    } else if (arg === '--screenshot') {
      options.screenshot = value;
    } else if (arg === '--chromium') {
      options.chromium = value;
    } else {
      options[arg.slice(2)] = value; // --user, --password
    }
  }
  if (!options.url) usage('--url is required');
  if ((options.user === undefined) !== (options.password === undefined)) usage('give both --user and --password');
  return options;
}

const options = parseArguments(process.argv.slice(2));
const PAGE_LOAD_MS = 30000;
const FIRST_FRAME_MS = 30000;
const STALL_LIMIT_S = 2.5; // "stands still for more than ~2 s", sampled every second
class Stop extends Error {} // a failed check after which the rest cannot run
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
const started = Date.now();
const summary = { checks: 0, failed: 0, cameras: {} };

function report(passed, what, detail = '') {
  summary.checks++;
  if (!passed) summary.failed++;
  console.log(`${passed ? 'ok' : 'FAIL'} ${what}${detail ? ': ' + detail : ''}`);
}

const pageUrl = (name) => new URL(name, options.url).href;
const literal = (value) => JSON.stringify(value);
const tileVideo = (camera) => `document.querySelector('.tile[data-camera=' + CSS.escape(${literal(camera)}) + '] video')`;

function percentile(sorted, fraction) {
  if (!sorted.length) return undefined;
  const index = Math.min(sorted.length - 1, Math.max(0, Math.ceil(fraction * sorted.length) - 1));
  return Math.round(sorted[index] * 10) / 10;
}

// What a camera's tile shows now.
function sampleTiles(page, cameras) {
  return page.evaluate(`(() => {
    const out = {};
    for (const name of ${literal(cameras)}) {
      const tile = document.querySelector('.tile[data-camera=' + CSS.escape(name) + ']');
      const video = tile && tile.querySelector('video');
      out[name] = video ? {
        frames: video.getVideoPlaybackQuality().totalVideoFrames,
        time: video.currentTime,
        message: tile.querySelector('.message') ? tile.querySelector('.message').textContent : '',
        unplayable: tile.dataset.unplayable === 'true',
        error: video.error ? video.error.code + ' ' + video.error.message : '',
      } : null;
    }
    return out;
  })()`);
}

async function logIn(page) {
  await page.navigate(pageUrl('/login.html?next=%2F'), PAGE_LOAD_MS);
  await page.evaluate(`(() => {
    const form = document.getElementById('login');
    form.elements.user.value = ${literal(options.user)};
    form.elements.password.value = ${literal(options.password)};
    form.requestSubmit();
    return true;
  })()`);
  // Gone on to next, or the form says why not.
  const outcome = await page.waitFor(`location.pathname !== '/login.html' ? 'in'
    : document.getElementById('status').textContent ? 'refused' : ''`, PAGE_LOAD_MS).catch(() => 'no answer');
  if (outcome === 'in' && await page.waitFor(`document.readyState === 'complete'`, PAGE_LOAD_MS).catch(() => false)) {
    report(true, 'login', `as ${options.user}`);
    return true;
  }
  const status = await page.evaluate(`(document.getElementById('status') || {}).textContent || ''`).catch(() => '');
  const where = await page.evaluate('location.href').catch(() => '?');
  report(false, 'login', `${outcome}: on ${where}; the page says "${status}"`);
  return false;
}

async function checkLive(page) {
  await page.navigate(pageUrl('/'), PAGE_LOAD_MS);
  const asked = await page.evaluate(`(async () => {
    const response = await fetch('/api/cameras', { cache: 'no-store' });
    return { status: response.status, body: response.ok ? await response.json() : null, path: location.pathname };
  })()`);
  if (asked.status === 401 || asked.path === '/login.html') {
    report(false, 'live', 'the server asks for a login (give --user and --password)');
    return [];
  }
  let cameras = options.cameras;
  if (!cameras.length) {
    cameras = ((asked.body && asked.body.cameras) || []).map((camera) => camera.name);
    if (!cameras.length) {
      report(false, 'live', 'the server lists no cameras (give --cameras)');
      return [];
    }
  }
  try {
    await page.waitFor(`${literal(cameras)}.every((name) => document.querySelector('.tile[data-camera=' + CSS.escape(name) + ']'))`, PAGE_LOAD_MS);
  } catch {
    const shown = await page.evaluate(`[...document.querySelectorAll('.tile')].map((tile) => tile.dataset.camera)`);
    report(false, 'live tiles', `want ${cameras.join(', ')}, the page shows [${shown.join(', ')}]`);
    return [];
  }

  // The first frame of every camera.
  const firstDeadline = Date.now() + FIRST_FRAME_MS;
  let samples;
  const waiting = new Set(cameras);
  while (waiting.size && Date.now() < firstDeadline) {
    samples = await sampleTiles(page, cameras);
    for (const name of [...waiting]) if (samples[name] && samples[name].frames > 0) waiting.delete(name);
    // A tile that says this browser cannot play its codec will not start.
    if ([...waiting].every((name) => samples[name] && samples[name].unplayable)) break;
    if (waiting.size) await sleep(250);
  }
  const playing = cameras.filter((name) => !waiting.has(name));
  for (const name of waiting) {
    const sample = samples[name] || {};
    report(false, `live ${name}`, (sample.unplayable ? 'cannot play' : `no frame decoded in ${FIRST_FRAME_MS / 1000} s`) +
      (sample.message ? `; the tile says "${sample.message}"` : '') + (sample.error ? `; video error ${sample.error}` : ''));
    summary.cameras[name] = { frames: 0 };
  }
  if (!playing.length) return [];

  // The window: sampled every second.
  const history = Object.fromEntries(playing.map((name) => [name, []]));
  const windowStart = Date.now();
  for (let second = 0; second <= options.seconds; ++second) {
    const at = Date.now();
    const now = await sampleTiles(page, playing);
    for (const name of playing) if (now[name]) history[name].push({ at, ...now[name] });
    const next = windowStart + (second + 1) * 1000;
    if (second < options.seconds) await sleep(Math.max(0, next - Date.now()));
  }
  for (const name of playing) {
    const list = history[name];
    const first = list[0];
    const last = list[list.length - 1];
    // Longest time in which the frame count or the position did not change.
    // A new stream configuration or a reconnection starts the count anew.
    let stall = 0;
    let frames = 0;
    let frameSince = first.at;
    let timeSince = first.at;
    for (let i = 1; i < list.length; ++i) {
      const before = list[i - 1].frames;
      frames += list[i].frames >= before ? list[i].frames - before : list[i].frames;
      if (list[i].frames !== before) frameSince = list[i].at;
      if (list[i].time !== list[i - 1].time) timeSince = list[i].at;
      stall = Math.max(stall, list[i].at - frameSince, list[i].at - timeSince);
    }
    stall /= 1000;
    const elapsed = (last.at - first.at) / 1000;
    const advanced = last.time - first.time;
    const problems = [];
    if (frames <= 0) problems.push('no new frames');
    if (advanced < elapsed * 0.5) problems.push(`currentTime advanced only ${advanced.toFixed(2)} s`);
    if (stall > STALL_LIMIT_S) problems.push(`stood still for ${stall.toFixed(1)} s`);
    if (last.error) problems.push(`video error ${last.error}`);
    summary.cameras[name] = { frames, advancedSeconds: Math.round(advanced * 100) / 100,
      longestStallSeconds: stall };
    const detail = `${frames} new frames, currentTime ${first.time.toFixed(2)}->${last.time.toFixed(2)} ` +
      `over ${elapsed.toFixed(1)} s, longest stall ${stall.toFixed(1)} s`;
    report(!problems.length, `live ${name}`, problems.length ? `${problems.join('; ')} (${detail})` +
      (last.message ? `; the tile says "${last.message}"` : '') : detail);
  }
  return playing;
}

async function checkLatency(page, cameras) {
  await page.evaluate(`(() => { for (const list of Object.values(window.dvrLatencies || {})) list.length = 0; return true; })()`);
  await sleep(options.latencySeconds * 1000);
  const all = await page.evaluate(`(() => { const out = {}; for (const name of ${literal(cameras)}) out[name] = (window.dvrLatencies || {})[name] || null; return out; })()`);
  for (const name of cameras) {
    const values = all[name];
    if (!values || !values.length) {
      report(false, `latency ${name}`, values ? `no frame matched a fragment in ${options.latencySeconds} s` : 'window.dvrLatencies has no entry');
      continue;
    }
    const sorted = [...values].sort((a, b) => a - b);
    const result = { p50: percentile(sorted, 0.5), p95: percentile(sorted, 0.95), samples: sorted.length };
    Object.assign(summary.cameras[name] || (summary.cameras[name] = {}), { latencyMs: result });
    report(true, `latency ${name}`, `p50 ${result.p50} ms, p95 ${result.p95} ms (${result.samples} frames)`);
  }
}

async function checkState(page) {
  await page.navigate(pageUrl('/state.html'), PAGE_LOAD_MS);
  try {
    await page.waitFor(`document.querySelectorAll('#state-plugins tbody tr').length > 0`, PAGE_LOAD_MS);
  } catch {
    const status = await page.evaluate(`(document.getElementById('status') || {}).textContent || ''`);
    report(false, 'state plugins', `no plugins table in ${PAGE_LOAD_MS / 1000} s; the page says "${status}"`);
    return;
  }
  const seen = await page.evaluate(`(async () => {
    const table = document.querySelector('#state-plugins table');
    const columns = [...table.querySelectorAll('thead th')].map((th) => th.textContent);
    const column = columns.indexOf('name');
    const shown = [...table.querySelectorAll('tbody tr')].map((row) => row.children[column] ? row.children[column].textContent : '');
    const state = await (await fetch('/api/state', { cache: 'no-store' })).json();
    const objects = Object.keys(state).filter((key) => state[key] !== null && typeof state[key] === 'object');
    return {
      shown, column,
      wanted: (state.plugins || []).map((plugin) => plugin.name),
      missingSections: objects.filter((key) => !document.getElementById('state-' + key)),
    };
  })()`);
  summary.plugins = seen.shown;
  const missing = seen.wanted.filter((name) => !seen.shown.includes(name));
  report(seen.column >= 0 && missing.length === 0 && seen.shown.length > 0, 'state plugins',
    seen.column < 0 ? 'the plugins table has no name column'
      : missing.length ? `the server lists ${missing.join(', ')} but the page does not (it shows ${seen.shown.join(', ')})`
        : seen.shown.join(', '));
  report(seen.missingSections.length === 0, 'state sections',
    seen.missingSections.length ? `no section for ${seen.missingSections.join(', ')}` : 'a table for each object of /api/state');
}

async function checkRecording(page, camera) {
  await page.navigate(pageUrl('/recordings.html?camera=' + encodeURIComponent(camera)), PAGE_LOAD_MS);
  let count;
  try {
    count = await page.waitFor(`(() => {
      const rows = document.querySelectorAll('#segments tbody tr[data-url]').length;
      const status = (document.getElementById('status') || {}).textContent || '';
      return rows || (/^(No recordings|Cannot)/.test(status) ? -1 : 0);
    })()`, PAGE_LOAD_MS);
  } catch (error) {
    count = 0;
  }
  if (count <= 0) {
    const status = await page.evaluate(`(document.getElementById('status') || {}).textContent || ''`);
    report(false, `recording ${camera}`, `no segment listed; the page says "${status}"`);
    return;
  }
  // The oldest segment: complete unless it is the only one (the newest may
  // still be being written).
  const chosen = await page.evaluate(`(() => {
    const rows = [...document.querySelectorAll('#segments tbody tr[data-url]')];
    const row = rows[0];
    const player = document.getElementById('player');
    player.muted = true;
    row.click();
    player.playbackRate = ${options.playbackRate};
    player.addEventListener('loadedmetadata', () => { player.playbackRate = ${options.playbackRate}; });
    player.addEventListener('ended', () => { player.dataset.ended = '1'; });
    return { url: row.dataset.url, start: Number(row.dataset.start), end: Number(row.dataset.end), rows: rows.length };
  })()`);
  const listed = chosen.end - chosen.start;
  const state = `(() => { const p = document.getElementById('player');
    return { src: p.currentSrc, ended: p.dataset.ended === '1', time: p.currentTime, duration: p.duration,
      frames: p.getVideoPlaybackQuality().totalVideoFrames, error: p.error ? p.error.code + ' ' + (p.error.message || '') : '' }; })()`;
  const budget = PAGE_LOAD_MS + (Math.max(listed, 1) / options.playbackRate) * 1000 * 2;
  const deadline = Date.now() + budget;
  let last;
  for (;;) {
    last = await page.evaluate(state);
    if (last.ended || last.error || Date.now() > deadline) break;
    await sleep(250);
  }
  const name = `recording ${camera} ${chosen.url}`;
  const problems = [];
  if (last.error) problems.push(`video error ${last.error}`);
  else if (!last.ended) problems.push(`no "ended" in ${Math.round(budget / 1000)} s (at ${last.time.toFixed(2)} of ${last.duration} s)`);
  if (!new URL(last.src || 'about:blank').pathname.endsWith(chosen.url)) problems.push(`the player plays ${last.src}`);
  if (last.ended && !(Math.abs(last.time - last.duration) < 0.5)) problems.push(`ended at ${last.time} of ${last.duration} s`);
  if (isFinite(last.duration) && Math.abs(last.duration - listed) > Math.max(2, 0.25 * listed)) {
    problems.push(`plays ${last.duration.toFixed(2)} s but is listed as ${listed} s`);
  }
  if (!(last.frames > 0)) problems.push('no frame decoded');
  summary.recording = { url: chosen.url, durationSeconds: last.duration, listedSeconds: listed, frames: last.frames };
  report(!problems.length, name, problems.length ? problems.join('; ')
    : `played to its end: ${last.time.toFixed(2)} of ${last.duration.toFixed(2)} s (listed ${listed} s), ${last.frames} frames`);
}

function pageErrors(page, where) {
  const errors = page.errors.splice(0);
  report(errors.length === 0, `page errors ${where}`, errors.length ? errors.slice(0, 5).join(' | ') : 'none');
}

async function main() {
  const budgetMs = 60000 + 2 * PAGE_LOAD_MS + FIRST_FRAME_MS + (options.seconds + options.latencySeconds) * 1000 +
    (options.recording ? 300000 : 0) + (options.state ? 2 * PAGE_LOAD_MS : 0);
  let browser;
  const watchdog = setTimeout(async () => {
    report(false, 'time', `the whole check took more than ${Math.round(budgetMs / 1000)} s`);
    finish(browser, 1);
  }, budgetMs);
  try {
    browser = await launch({ chromium: options.chromium,
      extraArgs: options.url.protocol === 'https:' ? ['--ignore-certificate-errors'] : [] });
    const page = await browser.newPage();
    if (options.user !== undefined && !(await logIn(page))) throw new Stop();
    const playing = await checkLive(page);
    if (options.screenshot) {
      await page.screenshot(options.screenshot);
      console.log(`screenshot ${options.screenshot}`);
    }
    if (options.latencySeconds && playing.length) await checkLatency(page, playing);
    pageErrors(page, 'live');
    if (options.verbose || summary.failed) for (const line of page.console.splice(0)) console.log(`  page: ${line}`);
    if (options.state) {
      await checkState(page);
      pageErrors(page, 'state');
    }
    if (options.recording) {
      const camera = options.cameras[0] || (await page.evaluate(`fetch('/api/cameras').then((r) => r.json())`)).cameras?.[0]?.name;
      if (camera) await checkRecording(page, camera);
      else report(false, 'recording', 'no camera');
      pageErrors(page, 'recordings');
    }
    if (options.verbose || summary.failed) for (const line of page.console.splice(0)) console.log(`  page: ${line}`);
  } catch (error) {
    if (!(error instanceof Stop)) report(false, 'browser', error.message);
    if (browser && browser.closed) console.log(browser.stderrTail());
  }
  clearTimeout(watchdog);
  await finish(browser, summary.failed ? 1 : 0);
}

let finishing = false;
async function finish(browser, code) {
  if (finishing) return;
  finishing = true;
  summary.ok = summary.failed === 0 && summary.checks > 0;
  summary.seconds = Math.round((Date.now() - started) / 100) / 10;
  console.log(`result ${JSON.stringify(summary)}`);
  if (browser) await browser.close();
  process.exit(summary.ok ? code : 1);
}

main();
