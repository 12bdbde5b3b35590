// A headless Chromium driven over its DevTools pipe (--remote-debugging-pipe:
// JSON messages ended by NUL bytes, commands on its fd 3, answers and
// events on its fd 4), for the page's checkers and its benchmark. No
// package beyond node's own; every wait is bounded.
import { spawn } from 'node:child_process';
import { accessSync, constants, openSync } from 'node:fs';
import { delimiter, join } from 'node:path';

export const kSecondsPerPage = 60;

// The browser: $TAVRIN_CHROMIUM, else chromium (or chromium-browser) on PATH.
export function findChromium() {
  if (process.env.TAVRIN_CHROMIUM) return process.env.TAVRIN_CHROMIUM;
  for (const dir of (process.env.PATH || '').split(delimiter)) {
    for (const name of ['chromium', 'chromium-browser']) {
      const path = join(dir || '.', name);
      try {
        accessSync(path, constants.X_OK);
        return path;
      } catch (e) { /* not here */ }
    }
  }
  return null;
}

// One browser, spoken to in JSON messages ended by NUL bytes on its fds 3
// (commands) and 4 (answers and events).
export class Browser {
  constructor(binary, profile) {
    const log = openSync(join(profile, 'chromium.log'), 'w');
    const args = ['--headless', '--disable-gpu', '--disable-quic', '--no-first-run',
      '--disable-background-networking', '--disable-component-update', '--disable-sync',
      '--user-data-dir=' + profile, '--remote-debugging-pipe'];
    // Chromium will not start as root with its sandbox.
    if (process.getuid && process.getuid() === 0) args.push('--no-sandbox');
    this.child = spawn(binary, args, { stdio: ['ignore', log, log, 'pipe', 'pipe'], detached: true });
    this.nextId = 0;
    this.waiting = new Map();
    this.listeners = [];
    this.ended = null;
    let pending = Buffer.alloc(0);
    this.child.stdio[4].on('data', (chunk) => {
      pending = Buffer.concat([pending, chunk]);
      for (let end = pending.indexOf(0); end >= 0; end = pending.indexOf(0)) {
        const message = JSON.parse(pending.subarray(0, end).toString('utf8'));
        pending = pending.subarray(end + 1);
        this.receive(message);
      }
    });
    const fail = (why) => {
      if (this.ended) return;
      this.ended = why;
      for (const w of this.waiting.values()) w.reject(new Error(why));
      this.waiting.clear();
    };
    this.child.on('error', (e) => fail('cannot run ' + binary + ': ' + e.message));
    this.child.on('exit', (code, signal) => fail('the browser ended (' + (signal || code) + ')'));
    this.child.stdio[3].on('error', (e) => fail('the browser takes no commands: ' + e.message));
  }

  receive(message) {
    if (message.id !== undefined && this.waiting.has(message.id)) {
      const w = this.waiting.get(message.id);
      this.waiting.delete(message.id);
      if (message.error) w.reject(new Error(w.method + ': ' + message.error.message));
      else w.resolve(message.result || {});
    } else if (message.method) {
      for (const l of this.listeners) l(message);
    }
  }

  // The answer to a command (to the tab of `session`, when given), or a
  // failure after `seconds`.
  call(method, params = {}, session = undefined, seconds = kSecondsPerPage) {
    if (this.ended) return Promise.reject(new Error(this.ended));
    const id = ++this.nextId;
    const command = { id, method, params };
    if (session) command.sessionId = session;
    return new Promise((resolveCall, rejectCall) => {
      const timer = setTimeout(() => {
        this.waiting.delete(id);
        rejectCall(new Error(method + ': no answer in ' + seconds + ' s'));
      }, seconds * 1000);
      this.waiting.set(id, {
        method,
        resolve: (r) => { clearTimeout(timer); resolveCall(r); },
        reject: (e) => { clearTimeout(timer); rejectCall(e); },
      });
      this.child.stdio[3].write(JSON.stringify(command) + '\0');
    });
  }

  async close() {
    if (!this.ended) await this.call('Browser.close', {}, undefined, 5).catch(() => {});
    for (let waited = 0; !this.ended && waited < 5000; waited += 50) {
      await new Promise((r) => setTimeout(r, 50));
    }
    if (!this.ended) {
      try { process.kill(-this.child.pid, 'SIGKILL'); } catch (e) { /* ended meanwhile */ }
    }
  }
}

// The value of `expression` in the tab (a promise is awaited).
export async function evaluate(browser, session, expression) {
  const r = await browser.call('Runtime.evaluate',
    { expression, awaitPromise: true, returnByValue: true }, session);
  if (r.exceptionDetails) {
    const d = r.exceptionDetails;
    throw new Error('in the page: ' + ((d.exception && d.exception.description) || d.text));
  }
  return r.result.value;
}
