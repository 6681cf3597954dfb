// A small DevTools-protocol client for headless chromium, Node.js 20, no
// dependencies. The browser talks over --remote-debugging-pipe: it reads
// commands from its file descriptor 3 and writes replies and events to 4,
// each message JSON terminated by a NUL byte.
//
//   const browser = await launch();
//   const page = await browser.newPage();
//   await page.navigate('http://127.0.0.1:8080/');
//   const title = await page.evaluate('document.title');
//   await browser.close();
//
// Every wait is bounded; close() always ends the browser (and its helper
// processes, which share its process group) and removes its profile folder.

import { spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';

export class TimeoutError extends Error {}

function withTimeout(promise, ms, what) {
  let timer;
  const timeout = new Promise((_, reject) => {
    timer = setTimeout(() => reject(new TimeoutError(`${what}: no answer in ${ms} ms`)), ms);
  });
  return Promise.race([promise, timeout]).finally(() => clearTimeout(timer));
}

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

export function defaultChromium() {
  if (process.env.CHROMIUM) return process.env.CHROMIUM;
  for (const candidate of ['/usr/bin/chromium', '/usr/bin/chromium-browser', '/usr/bin/google-chrome']) {
    if (fs.existsSync(candidate)) return candidate;
  }
  return 'chromium';
}

// Starts the browser. Options: chromium (path), width, height, timeoutMs
// (default for every command), extraArgs, log (function for diagnostics).
export async function launch(options = {}) {
  const userDataDir = fs.mkdtempSync(path.join(os.tmpdir(), 'dvr-chromium-'));
  const args = [
    '--headless=new',
    '--no-sandbox',
    '--disable-gpu',
    '--disable-dev-shm-usage',
    '--autoplay-policy=no-user-gesture-required',
    '--mute-audio',
    '--no-first-run',
    '--no-default-browser-check',
    '--disable-extensions',
    '--disable-background-networking',
    '--disable-component-update',
    '--disable-sync',
    '--disable-background-timer-throttling',
    '--disable-backgrounding-occluded-windows',
    '--disable-renderer-backgrounding',
    `--window-size=${options.width || 1280},${options.height || 800}`,
    `--user-data-dir=${userDataDir}`,
    '--remote-debugging-pipe',
    ...(options.extraArgs || []),
    'about:blank',
  ];
  const child = spawn(options.chromium || defaultChromium(), args, {
    stdio: ['ignore', 'pipe', 'pipe', 'pipe', 'pipe'],
    detached: true, // own process group: close() ends the helpers too
  });
  const browser = new Browser(child, userDataDir, options);
  try {
    await withTimeout(browser.send('Browser.getVersion'), options.launchTimeoutMs || 30000, 'chromium start');
  } catch (error) {
    await browser.close();
    throw new Error(`${error.message}\n${browser.stderrTail()}`);
  }
  return browser;
}

class Browser {
  constructor(child, userDataDir, options) {
    this.child = child;
    this.userDataDir = userDataDir;
    this.timeoutMs = options.timeoutMs || 30000;
    this.log = options.log || (() => {});
    this.nextId = 1;
    this.pending = new Map(); // id -> {resolve, reject, method}
    this.listeners = new Set(); // (message) => void, for events
    this.closed = false;
    this.stderr = [];
    this.exited = new Promise((resolve) => child.once('exit', (code, signal) => {
      this.exitStatus = signal || code;
      resolve();
    }));
    child.once('exit', () => this.failAll(new Error(`chromium exited (${this.exitStatus})`)));
    child.once('error', (error) => this.failAll(error));
    const keepTail = (chunk) => { // without the noise of a machine with no D-Bus
      this.stderr.push(...chunk.toString().split('\n').filter((line) => line && !/dbus|DBus/.test(line)));
      if (this.stderr.length > 60) this.stderr.splice(0, this.stderr.length - 60);
    };
    child.stdout.on('data', keepTail);
    child.stderr.on('data', keepTail);
    this.writer = child.stdio[3];
    this.writer.on('error', () => {});
    let buffered = Buffer.alloc(0);
    child.stdio[4].on('data', (chunk) => {
      buffered = Buffer.concat([buffered, chunk]);
      let end;
      while ((end = buffered.indexOf(0)) >= 0) {
        const text = buffered.subarray(0, end).toString('utf8');
        buffered = buffered.subarray(end + 1);
        this.dispatch(JSON.parse(text));
      }
    });
    child.stdio[4].on('error', () => {});
    // A script that dies without close() must not leave a browser behind.
    this.onExit = () => this.kill();
    process.once('exit', this.onExit);
  }

  stderrTail() {
    return this.stderr.length ? 'chromium said:\n  ' + this.stderr.slice(-15).join('\n  ') : '';
  }

  dispatch(message) {
    if (message.id !== undefined) {
      const waiter = this.pending.get(message.id);
      if (!waiter) return;
      this.pending.delete(message.id);
      if (message.error) waiter.reject(new Error(`${waiter.method}: ${message.error.message}`));
      else waiter.resolve(message.result);
      return;
    }
    for (const listener of [...this.listeners]) listener(message);
  }

  failAll(error) {
    this.closed = true;
    this.closedReason = this.closedReason || error.message;
    for (const waiter of this.pending.values()) waiter.reject(error);
    this.pending.clear();
  }

  // Sends a command (to the browser, or to a page with sessionId) and
  // resolves with its result.
  send(method, params = {}, sessionId = undefined, timeoutMs = this.timeoutMs) {
    if (this.closed) return Promise.reject(new Error(`${method}: ${this.closedReason || 'browser is closed'}`));
    const id = this.nextId++;
    const message = { id, method, params };
    if (sessionId) message.sessionId = sessionId;
    const answer = new Promise((resolve, reject) => this.pending.set(id, { resolve, reject, method }));
    this.writer.write(JSON.stringify(message) + '\0');
    return withTimeout(answer, timeoutMs, method).finally(() => this.pending.delete(id));
  }

  // Resolves with the params of the first event `method` (of sessionId, when
  // given) for which predicate(params) is true.
  waitEvent(method, { sessionId, predicate = () => true, timeoutMs = this.timeoutMs } = {}) {
    let listener;
    const seen = new Promise((resolve) => {
      listener = (message) => {
        if (message.method === method && (!sessionId || message.sessionId === sessionId) &&
            predicate(message.params)) resolve(message.params);
      };
      this.listeners.add(listener);
    });
    return withTimeout(seen, timeoutMs, `waiting for ${method}`).finally(() => this.listeners.delete(listener));
  }

  on(listener) {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  }

  async newPage() {
    const { targetId } = await this.send('Target.createTarget', { url: 'about:blank' });
    const { sessionId } = await this.send('Target.attachToTarget', { targetId, flatten: true });
    const page = new Page(this, targetId, sessionId);
    await page.send('Page.enable');
    await page.send('Runtime.enable');
    await page.send('Log.enable');
    return page;
  }

  kill() {
    if (this.child.exitCode === null && this.child.signalCode === null) {
      try { process.kill(-this.child.pid, 'SIGKILL'); } catch { /* already gone */ }
      try { this.child.kill('SIGKILL'); } catch { /* already gone */ }
    }
  }

  // Asks the browser to quit, kills it if it has not within 5 s, removes
  // the profile folder. Safe to call more than once.
  async close() {
    if (!this.closed) {
      try { await this.send('Browser.close', {}, undefined, 5000); } catch { /* kill below */ }
    }
    this.closed = true;
    const exited = await Promise.race([this.exited.then(() => true), sleep(5000).then(() => false)]);
    // The helpers (renderer, GPU and utility processes) share the group.
    try { process.kill(-this.child.pid, 'SIGKILL'); } catch { /* group gone */ }
    if (!exited) {
      this.kill();
      await Promise.race([this.exited, sleep(5000)]);
    }
    process.removeListener('exit', this.onExit);
    for (let attempt = 0; attempt < 5; ++attempt) {
      try {
        fs.rmSync(this.userDataDir, { recursive: true, force: true });
        break;
      } catch {
        await sleep(200); // a helper still writing in it
      }
    }
  }
}

class Page {
  constructor(browser, targetId, sessionId) {
    this.browser = browser;
    this.targetId = targetId;
    this.sessionId = sessionId;
    this.console = []; // console, log and exception lines, newest last
    this.errors = []; // uncaught exceptions and policy violations
    browser.on((message) => {
      if (message.sessionId !== sessionId) return;
      if (message.method === 'Runtime.consoleAPICalled') {
        const text = message.params.args.map((arg) => arg.value ?? arg.description ?? '').join(' ');
        this.remember(`console.${message.params.type}: ${text}`);
      } else if (message.method === 'Runtime.exceptionThrown') {
        const details = message.params.exceptionDetails;
        this.remember(`exception: ${details.exception?.description || details.text}`);
        this.errors.push(details.exception?.description || details.text);
      } else if (message.method === 'Log.entryAdded') {
        const entry = message.params.entry;
        this.remember(`${entry.source} ${entry.level}: ${entry.text}${entry.url ? ' ' + entry.url : ''}`);
        // Content-Security-Policy violations and script errors, not network noise.
        if (entry.level === 'error' && (entry.source === 'security' || entry.source === 'javascript')) {
          this.errors.push(entry.text);
        }
      }
    });
  }

  remember(line) {
    this.console.push(line);
    if (this.console.length > 200) this.console.shift();
  }

  send(method, params = {}, timeoutMs = undefined) {
    return this.browser.send(method, params, this.sessionId, timeoutMs);
  }

  // Loads url and waits for its load event.
  async navigate(url, timeoutMs = 30000) {
    const loaded = this.browser.waitEvent('Page.loadEventFired', { sessionId: this.sessionId, timeoutMs });
    loaded.catch(() => {});
    const result = await this.send('Page.navigate', { url }, timeoutMs);
    if (result.errorText) throw new Error(`loading ${url}: ${result.errorText}`);
    await loaded;
  }

  // Evaluates a JavaScript expression in the page; a promise is awaited.
  // Resolves with the value (JSON-able), rejects with the page's exception.
  async evaluate(expression, timeoutMs = 30000) {
    const result = await this.send('Runtime.evaluate', {
      expression, awaitPromise: true, returnByValue: true, userGesture: true,
    }, timeoutMs + 1000);
    if (result.exceptionDetails) {
      const details = result.exceptionDetails;
      throw new Error(`in page: ${details.exception?.description || details.text}`);
    }
    return result.result.value;
  }

  // Evaluates expression every intervalMs until it gives a truthy value,
  // which it resolves with; rejects after timeoutMs.
  async waitFor(expression, timeoutMs = 30000, intervalMs = 250) {
    const deadline = Date.now() + timeoutMs;
    let last;
    for (;;) {
      try {
        last = await this.evaluate(expression, Math.max(1000, deadline - Date.now()));
        if (last) return last;
      } catch (error) {
        last = error.message;
      }
      if (Date.now() >= deadline) {
        throw new TimeoutError(`waited ${timeoutMs} ms for ${expression} (last: ${JSON.stringify(last)})`);
      }
      await sleep(intervalMs);
    }
  }

  async screenshot(file) {
    const { data } = await this.send('Page.captureScreenshot', { format: 'png' });
    fs.writeFileSync(file, Buffer.from(data, 'base64'));
  }
}
