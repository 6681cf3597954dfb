// Shared by the pages: API calls (401 leads to the login page), a small
// element builder, formatting, and the navigation bar.

export function goLogin() {
  const next = location.pathname + location.search;
  location.assign('/login.html?next=' + encodeURIComponent(next));
}

// Fetches a URL of the server; resolves with the Response when it is ok,
// else throws an Error with the server's {"error":...} text.
export async function request(url, options = {}) {
  const response = await fetch(url, { credentials: 'same-origin', cache: 'no-store', ...options });
  if (response.status === 401) {
    goLogin();
    throw new Error('login required');
  }
  if (!response.ok) {
    let text = `${response.status} ${response.statusText}`;
    try {
      const body = await response.json();
      if (body && body.error) text = body.error;
    } catch { /* not JSON */ }
    throw new Error(text);
  }
  return response;
}

export async function api(url) {
  return (await request(url)).json();
}

// el('a', {href: '/', class: 'x'}, 'text', childNode...)
export function el(tag, attributes = {}, ...children) {
  const node = document.createElement(tag);
  for (const [key, value] of Object.entries(attributes)) {
    if (value === undefined || value === null || value === false) continue;
    if (key === 'class') node.className = value;
    else if (key === 'text') node.textContent = value;
    else if (key.startsWith('data-') || key.startsWith('aria-')) node.setAttribute(key, value);
    else if (key in node) node[key] = value;
    else node.setAttribute(key, value);
  }
  node.append(...children.filter((child) => child !== undefined && child !== null));
  return node;
}

export function formatBytes(bytes) {
  if (typeof bytes !== 'number' || !isFinite(bytes)) return String(bytes);
  const units = ['B', 'KiB', 'MiB', 'GiB', 'TiB'];
  let value = bytes;
  let unit = 0;
  while (Math.abs(value) >= 1024 && unit < units.length - 1) {
    value /= 1024;
    ++unit;
  }
  return `${unit ? value.toFixed(1) : value} ${units[unit]}`;
}

export function formatSeconds(seconds) {
  const s = Math.round(seconds);
  if (s < 60) return `${s} s`;
  const m = Math.floor(s / 60);
  if (m < 60) return `${m} min ${s % 60} s`;
  return `${Math.floor(m / 60)} h ${m % 60} min`;
}

const pad = (n) => String(n).padStart(2, '0');

// Epoch seconds as a value for <input type="datetime-local"> (local time).
export function toLocalInput(epochSeconds) {
  const d = new Date(epochSeconds * 1000);
  return `${d.getFullYear()}-${pad(d.getMonth() + 1)}-${pad(d.getDate())}T${pad(d.getHours())}:${pad(d.getMinutes())}`;
}

// The value of a datetime-local input (local time) as epoch seconds, or NaN.
export function fromLocalInput(value) {
  return Math.floor(new Date(value).getTime() / 1000);
}

export function localTime(epochSeconds) {
  return new Date(epochSeconds * 1000).toLocaleString();
}

// Marks the current page in the navigation bar and wires the logout button.
function setUpNav() {
  const here = location.pathname === '/' ? '/index.html' : location.pathname;
  for (const link of document.querySelectorAll('nav a[href]')) {
    const target = new URL(link.href).pathname;
    if ((target === '/' ? '/index.html' : target) === here) link.setAttribute('aria-current', 'page');
  }
  const logout = document.getElementById('logout');
  if (logout) {
    logout.addEventListener('click', async () => {
      try {
        await fetch('/api/logout', { method: 'POST', credentials: 'same-origin' });
      } finally {
        location.assign('/login.html?next=' + encodeURIComponent(location.pathname + location.search));
      }
    });
  }
}

setUpNav();
