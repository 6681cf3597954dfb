// The core's state from /api/state every 2 s. Each of its objects is shown as a
// generic table of its keys, so fields the server adds appear unasked.

import { api, el, formatBytes } from './common.js';

const REFRESH_MS = 2000;
const titles = {
  plugins: 'Plugins', statistics: 'Statistics', memory: 'Memory and throttling', cameras: 'Cameras',
  recorders: 'Recorders', web: 'Web server', core: 'Core', general: 'General',
};
const order = Object.keys(titles);
const status = document.getElementById('status');
const sections = document.getElementById('sections');

function cell(key, value) {
  const td = el('td');
  if (value === null || value === undefined) {
    td.textContent = '';
  } else if (typeof value === 'boolean') {
    td.textContent = value ? 'yes' : 'no';
    td.className = value ? 'yes' : 'no';
  } else if (typeof value === 'number') {
    td.className = 'number';
    if (/bytes$/i.test(key)) {
      td.textContent = formatBytes(value);
      td.title = `${value} bytes`;
    } else {
      td.textContent = Number.isInteger(value) ? value.toLocaleString('en-US') : String(Math.round(value * 100) / 100);
    }
    if (key === 'throttling' && value) td.className += ' warn';
  } else if (typeof value === 'object') {
    td.textContent = JSON.stringify(value);
  } else {
    td.textContent = String(value);
  }
  return td;
}

// An array of objects: one row each, the columns the union of their keys.
function rowsTable(list) {
  const columns = [];
  for (const item of list) {
    for (const key of Object.keys(item && typeof item === 'object' ? item : { value: item })) {
      if (!columns.includes(key)) columns.push(key);
    }
  }
  return el('table', { class: 'data' },
    el('thead', {}, el('tr', {}, ...columns.map((key) => el('th', { scope: 'col' }, key)))),
    el('tbody', {}, ...list.map((item) => {
      const object = item && typeof item === 'object' ? item : { value: item };
      return el('tr', {}, ...columns.map((key) => cell(key, object[key])));
    })));
}

// An object: one row per key.
function keysTable(object) {
  return el('table', { class: 'data keys' },
    el('tbody', {}, ...Object.entries(object).map(([key, value]) =>
      el('tr', {}, el('th', { scope: 'row' }, key), cell(key, value)))));
}

function section(key, value) {
  let body;
  if (Array.isArray(value)) body = value.length ? rowsTable(value) : el('p', { class: 'note' }, 'none');
  else body = keysTable(value);
  return el('section', { id: 'state-' + key, 'data-key': key },
    el('h2', {}, titles[key] || key), el('div', { class: 'scroll' }, body));
}

function render(state) {
  const keys = Object.keys(state);
  const parts = [...order.filter((key) => key in state), ...keys.filter((key) => !order.includes(key))];
  const scalars = {};
  const built = [];
  for (const key of parts) {
    const value = state[key];
    if (value !== null && typeof value === 'object') built.push(section(key, value));
    else scalars[key] = value;
  }
  const throttling = state.memory && state.memory.throttling;
  status.textContent = `As of ${state.time ? new Date(state.time).toLocaleString() : new Date().toLocaleString()}` +
    (throttling ? ` · throttling (level ${throttling})` : '');
  status.className = throttling ? 'note warn' : 'note';
  const others = Object.keys(scalars).filter((key) => key !== 'time');
  if (others.length) built.push(section('general', Object.fromEntries(others.map((key) => [key, scalars[key]]))));
  sections.replaceChildren(...built);
}

async function refresh() {
  try {
    render(await api('/api/state'));
  } catch (error) {
    status.textContent = `Cannot get the state: ${error.message} (showing the last one)`;
    status.className = 'note warn';
  } finally {
    setTimeout(refresh, REFRESH_MS);
  }
}

refresh();
