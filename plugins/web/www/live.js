// The live view: one tile per camera, each playing the camera's fragmented
// MP4 from ws(s)://HOST/live/NAME through Media Source Extensions.
//
// Every binary message starts with 16 bytes: the unit's wall clock and the
// fragment's presentation time (both int64 little-endian, microseconds).
// The tile remembers which wall clock belongs to which presentation time, so
// that for every frame the browser shows (requestVideoFrameCallback) it can
// tell how old the picture is: window.dvrLatencies[camera] holds those
// latencies in milliseconds.

import { api, el } from './common.js';

const MediaSourceType = window.ManagedMediaSource || window.MediaSource;
const HEADER_BYTES = 16;
const LIVE_LAG_SECONDS = 1.0; // further behind the buffered end: jump
const LIVE_TARGET_SECONDS = 0.1; // ... to this much before it
const KEEP_SECONDS = 10; // buffer kept behind currentTime
const MAX_QUEUE = 300; // fragments waiting for the SourceBuffer
const MAX_SAMPLES = 5000; // latency samples kept per camera
const REFRESH_MS = 5000;

window.dvrLatencies = window.dvrLatencies || {};

const median = (values) => {
  if (!values.length) return undefined;
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.floor(sorted.length / 2)];
};

class Tile {
  constructor(camera) {
    this.name = camera.name;
    this.camera = camera;
    this.backoffMs = 1000;
    this.times = []; // [presentation time µs, wall clock µs], oldest first
    this.recent = []; // latencies of the last frames, for the label
    this.latencies = window.dvrLatencies[this.name] = [];
    this.queue = [];

    this.video = el('video', { muted: true, defaultMuted: true, autoplay: true, playsInline: true,
      disableRemotePlayback: true });
    this.video.setAttribute('muted', '');
    this.video.addEventListener('error', () => this.restart('the browser could not decode the video'));
    this.message = el('div', { class: 'message' });
    this.notice = 'Connecting…';
    this.badge = el('span', { class: 'badge' });
    this.details = el('span', { class: 'details' });
    this.latencyLabel = el('span', { class: 'latency' });
    this.root = el('article', { class: 'tile', 'data-camera': this.name },
      el('header', {},
        el('a', { class: 'name', href: '/recordings.html?camera=' + encodeURIComponent(this.name),
          title: 'Recordings of ' + this.name }, this.name),
        this.badge),
      el('div', { class: 'screen' }, this.video, this.message),
      el('footer', {}, this.details, this.latencyLabel));

    this.watchFrames();
    this.update(camera);
    this.connect();
    this.timer = setInterval(() => this.tick(), 1000);
  }

  // New facts from /api/cameras.
  update(camera) {
    this.camera = camera;
    this.stateConnected = undefined; // the newer word on it
    if (this.unsupportedCodec !== undefined && camera.codec !== this.unsupportedCodec) {
      this.unsupportedCodec = undefined;
      this.connect();
    }
    this.render();
  }

  render() {
    const camera = this.camera;
    const connected = this.stateConnected ?? camera.connected;
    this.badge.textContent = connected ? 'connected' : 'away';
    this.badge.className = 'badge ' + (connected ? 'ok' : 'away');
    const parts = [];
    if (camera.framesPerSecond !== undefined) parts.push(`${Number(camera.framesPerSecond).toFixed(1)} fps`);
    if (camera.width && camera.height) parts.push(`${camera.width}×${camera.height}`);
    if (camera.codec) parts.push(camera.codec);
    this.details.textContent = parts.join(' · ');
    const latency = median(this.recent);
    this.latencyLabel.textContent = latency === undefined ? '' : `latency ${Math.round(latency)} ms`;
    const playing = this.buffer && this.video.readyState >= 2;
    const text = this.notice || (!connected ? 'Camera away' : playing ? '' : 'Waiting for video…');
    this.message.textContent = text;
    this.message.hidden = !text;
  }

  // A lasting message on the picture ('' for none).
  say(text) {
    this.notice = text;
    this.render();
  }

  connect() {
    if (this.removed) return;
    clearTimeout(this.reconnectTimer);
    this.closeSocket();
    const scheme = location.protocol === 'https:' ? 'wss:' : 'ws:';
    const socket = new WebSocket(`${scheme}//${location.host}/live/${encodeURIComponent(this.name)}`);
    socket.binaryType = 'arraybuffer';
    socket.addEventListener('message', (event) => {
      if (socket !== this.socket) return; // one we closed
      if (typeof event.data === 'string') this.onText(event.data);
      else this.onBinary(event.data);
    });
    socket.addEventListener('close', (event) => this.onClose(socket, event));
    this.socket = socket;
    this.serverError = undefined;
  }

  closeSocket() {
    const socket = this.socket;
    this.socket = undefined;
    if (socket && socket.readyState <= WebSocket.OPEN) socket.close(1000);
  }

  onText(text) {
    let message;
    try {
      message = JSON.parse(text);
    } catch {
      return;
    }
    if (message.type === 'init') {
      this.backoffMs = 1000;
      this.reset(message);
    } else if (message.type === 'skip') {
      // The server dropped fragments; the next one is a keyframe after a
      // gap, which followLiveEdge() jumps.
      this.root.dataset.skipped = Number(this.root.dataset.skipped || 0) + (message.fragments || 0);
    } else if (message.type === 'state') {
      if (typeof message.connected === 'boolean') this.stateConnected = message.connected;
      this.render();
    } else if (message.type === 'error') {
      this.serverError = message.message || 'refused';
      this.say(this.serverError);
    }
  }

  // A new stream configuration: a fresh MediaSource for it.
  reset(init) {
    this.dropMedia();
    this.mime = init.mime;
    this.expectInit = true;
    if (!MediaSourceType || !MediaSourceType.isTypeSupported(init.mime)) {
      const codec = this.camera.codec || init.codec || init.mime;
      this.say(MediaSourceType
        ? `This browser cannot play ${codec} video (${init.mime}).`
        : 'This browser has no Media Source Extensions: it cannot play live video.');
      this.unsupportedCodec = this.camera.codec;
      this.root.dataset.unplayable = 'true';
      this.mime = undefined;
      this.closeSocket(); // no use receiving it; update() retries on a new codec
      return;
    }
    this.say('');
    delete this.root.dataset.unplayable;
    const source = new MediaSourceType();
    this.source = source;
    const url = URL.createObjectURL(source);
    source.addEventListener('sourceopen', () => {
      URL.revokeObjectURL(url);
      if (this.source !== source) return;
      try {
        this.buffer = source.addSourceBuffer(init.mime);
      } catch (error) {
        this.say(`This browser cannot play this video: ${error.message}`);
        return;
      }
      this.buffer.mode = 'segments';
      this.buffer.addEventListener('updateend', () => this.pump());
      this.pump();
    }, { once: true });
    this.video.src = url;
  }

  dropMedia() {
    this.queue = [];
    this.buffer = undefined;
    this.source = undefined;
    this.times = [];
    this.mime = undefined;
    if (this.video.getAttribute('src')) {
      this.video.removeAttribute('src');
      this.video.load();
    }
  }

  onBinary(data) {
    if (data.byteLength < HEADER_BYTES || !this.mime) return;
    if (this.expectInit) {
      this.expectInit = false;
      this.queue.push(new Uint8Array(data, HEADER_BYTES));
    } else {
      const header = new DataView(data, 0, HEADER_BYTES);
      const wallClock = Number(header.getBigInt64(0, true));
      const presentation = Number(header.getBigInt64(8, true));
      this.times.push([presentation, wallClock]);
      if (this.times.length > 1000) this.times.splice(0, this.times.length - 500);
      this.queue.push(new Uint8Array(data, HEADER_BYTES));
      this.lastFragmentAt = Date.now();
      if (this.queue.length > MAX_QUEUE) {
        this.restart('fell behind');
        return;
      }
    }
    this.pump();
  }

  // Feeds the SourceBuffer one piece at a time; called again on updateend.
  pump() {
    const buffer = this.buffer;
    if (!buffer || buffer.updating || this.source.readyState !== 'open') return;
    this.followLiveEdge();
    if (this.trim()) return;
    const next = this.queue.shift();
    if (!next) return;
    try {
      buffer.appendBuffer(next);
    } catch (error) {
      if (error.name === 'QuotaExceededError' && buffer.buffered.length) {
        this.queue.unshift(next);
        const end = Math.max(buffer.buffered.start(0), this.video.currentTime - 1);
        if (end > buffer.buffered.start(0)) buffer.remove(0, end);
        else this.restart('buffer full');
      } else {
        this.restart(`video error: ${error.message}`);
      }
    }
  }

  // Removes what lies more than KEEP_SECONDS behind the playback position
  // (in steps, not on every fragment). True when a removal started.
  trim() {
    const ranges = this.buffer.buffered;
    if (!ranges.length) return false;
    const keepFrom = this.video.currentTime - KEEP_SECONDS;
    if (ranges.start(0) < keepFrom - 5) {
      this.buffer.remove(0, keepFrom);
      return true;
    }
    return false;
  }

  // Stays near the end of what is buffered: after a start, a gap (skipped
  // fragments) or a stall, jump to just before the end.
  followLiveEdge() {
    const ranges = this.buffer.buffered;
    if (!ranges.length) return;
    const last = ranges.length - 1;
    const start = ranges.start(last);
    const end = ranges.end(last);
    const now = this.video.currentTime;
    if (now < start || end - now > LIVE_LAG_SECONDS) {
      this.video.currentTime = Math.max(start, end - LIVE_TARGET_SECONDS);
    }
    if (this.video.paused) {
      this.video.play().catch(() => {});
    }
    if (!this.message.hidden && !this.notice && this.video.readyState >= 2) this.render();
  }

  // The wall clock (µs) of the fragment whose presentation time is nearest
  // to presentation (µs), if one is within 20 ms.
  wallClockOf(presentation) {
    const times = this.times;
    let low = 0;
    let high = times.length - 1;
    if (high < 0) return undefined;
    while (low < high) {
      const middle = (low + high) >> 1;
      if (times[middle][0] < presentation) low = middle + 1;
      else high = middle;
    }
    let best = low;
    if (low > 0 && Math.abs(times[low - 1][0] - presentation) < Math.abs(times[low][0] - presentation)) best = low - 1;
    return Math.abs(times[best][0] - presentation) <= 20000 ? times[best][1] : undefined;
  }

  watchFrames() {
    if (!('requestVideoFrameCallback' in HTMLVideoElement.prototype)) return;
    const onFrame = (_now, metadata) => {
      if (this.removed) return;
      const wallClock = this.wallClockOf(Math.round(metadata.mediaTime * 1e6));
      if (wallClock !== undefined) {
        const latency = Date.now() - wallClock / 1000;
        this.latencies.push(latency);
        if (this.latencies.length > MAX_SAMPLES) this.latencies.splice(0, this.latencies.length - MAX_SAMPLES / 2);
        this.recent.push(latency);
        if (this.recent.length > 25) this.recent.shift();
      }
      this.video.requestVideoFrameCallback(onFrame);
    };
    this.video.requestVideoFrameCallback(onFrame);
  }

  // Every second: the labels, and a restart when fragments arrive but the
  // picture stands still (not while the page is hidden: browsers pause
  // muted videos in background tabs).
  tick() {
    this.render();
    const now = Date.now();
    const position = this.video.currentTime;
    if (position !== this.lastPosition || document.hidden) {
      this.lastPosition = position;
      this.lastAdvanceAt = now;
    } else if (this.buffer && now - this.lastFragmentAt < 2000 && now - this.lastAdvanceAt > 8000) {
      this.lastAdvanceAt = now;
      this.restart('the picture stood still');
    }
  }

  // Starts over with a new connection (the server begins with an init and
  // a keyframe); at most once in 5 s, so that a stream the browser keeps
  // failing on does not become a loop.
  restart(reason) {
    if (this.removed || this.restartPending) return;
    console.warn(`${this.name}: restarting: ${reason}`);
    const wait = Math.max(0, (this.lastRestart || 0) + 5000 - Date.now());
    this.restartPending = true;
    this.closeSocket();
    clearTimeout(this.reconnectTimer);
    this.reconnectTimer = setTimeout(() => {
      this.restartPending = false;
      this.lastRestart = Date.now();
      this.connect();
    }, wait);
  }

  onClose(socket, event) {
    if (socket !== this.socket || this.removed) return;
    this.socket = undefined;
    if (this.unsupportedCodec !== undefined) return;
    const delay = this.backoffMs;
    this.backoffMs = Math.min(this.backoffMs * 2, 30000);
    let why = this.serverError || (event.code === 1013 ? 'too many viewers' : 'connection lost');
    if (event.code === 1013 && event.reason) why += ` (${event.reason})`;
    this.say(`${why}; retrying in ${Math.round(delay / 1000)} s`);
    this.reconnectTimer = setTimeout(() => this.connect(), delay);
  }

  remove() {
    this.removed = true;
    clearInterval(this.timer);
    clearTimeout(this.reconnectTimer);
    this.closeSocket();
    this.dropMedia();
    this.root.remove();
    delete window.dvrLatencies[this.name];
  }
}

const tiles = new Map();
const status = document.getElementById('status');
const container = document.getElementById('tiles');

async function refresh() {
  let cameras;
  try {
    cameras = (await api('/api/cameras')).cameras || [];
  } catch (error) {
    status.textContent = `Cannot get the cameras: ${error.message}`;
    status.hidden = false;
    return;
  }
  const names = new Set(cameras.map((camera) => camera.name));
  for (const [name, tile] of tiles) {
    if (!names.has(name)) {
      tile.remove();
      tiles.delete(name);
    }
  }
  for (const camera of cameras) {
    const tile = tiles.get(camera.name);
    if (tile) tile.update(camera);
    else tiles.set(camera.name, new Tile(camera));
  }
  // The server's order (by name); moving only what is out of place keeps
  // the playing videos undisturbed.
  cameras.forEach((camera, index) => {
    const root = tiles.get(camera.name).root;
    if (container.children[index] !== root) container.insertBefore(root, container.children[index] || null);
  });
  status.textContent = cameras.length ? '' : 'No cameras.';
  status.hidden = cameras.length > 0;
}

refresh();
setInterval(refresh, REFRESH_MS);
