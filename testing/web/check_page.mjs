// Checks report pages as a web developer's tools would: each page is loaded
// in headless Chromium (driven over its DevTools pipe, no other package),
// axe-core runs on what it shows (at first, and with the column list
// open), and html-validate reads the page as written and the document its
// script made. Any finding, any error the page logs (a refusal by its
// Content-Security-Policy included) or a script that never sets its ready
// mark fails the run.
//
//   node check_page.mjs PAGE.html...
//
// The browser: $TAVRIN_CHROMIUM, else chromium (or chromium-browser) on
// PATH. Exit status 0 when every page is clean, 1 with findings (one line
// each), 2 when the check itself could not run. Every wait is bounded.
import { spawn } from 'node:child_process';
import { accessSync, constants, mkdtempSync, openSync, readFileSync, rmSync } from 'node:fs';
import { createRequire } from 'node:module';
import { tmpdir } from 'node:os';
import { delimiter, join, resolve } from 'node:path';
import { pathToFileURL } from 'node:url';

const require = createRequire(import.meta.url);
const { HtmlValidate } = require('html-validate');
const axeSource = readFileSync(require.resolve('axe-core/axe.min.js'), 'utf8');

const kSecondsPerPage = 60;

function findChromium() {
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
class Browser {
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
async function evaluate(browser, session, expression) {
  const r = await browser.call('Runtime.evaluate',
    { expression, awaitPromise: true, returnByValue: true }, session);
  if (r.exceptionDetails) {
    const d = r.exceptionDetails;
    throw new Error('in the page: ' + ((d.exception && d.exception.description) || d.text));
  }
  return r.result.value;
}

const kWhenReady = `new Promise(function (done) {
  var until = Date.now() + ${kSecondsPerPage * 1000 - 5000};
  (function look() {
    if (document.readyState === 'complete' && document.querySelector('[data-ready="1"]')) done(true);
    else if (Date.now() > until) done(false);
    else setTimeout(look, 20);
  })();
})`;

const kAxe = `axe.run(document, { resultTypes: ['violations'] }).then(function (r) {
  return r.violations.map(function (v) {
    return { id: v.id, impact: v.impact, help: v.help,
      targets: v.nodes.slice(0, 5).map(function (n) { return n.target.join(' '); }),
      count: v.nodes.length };
  });
})`;

// What the page's document is once its script ran, with its doctype.
const kDocument = `'<!DOCTYPE html>\\n' + document.documentElement.outerHTML`;

const validator = new HtmlValidate({ root: true, extends: ['html-validate:recommended'] });
// The document as the browser writes it out, which is not the page's own
// markup: the script sizes the table's spacer rows through the CSSOM (which
// the page's policy allows), written out as style attributes, and a boolean
// attribute set by the script is written out as hidden="".
const rendered = new HtmlValidate({
  root: true,
  extends: ['html-validate:recommended'],
  rules: { 'no-inline-style': 'off', 'attribute-boolean-style': 'off' },
});

async function validate(v, text, name) {
  const report = await v.validateString(text, name);
  const out = [];
  for (const r of report.results) {
    for (const m of r.messages) {
      out.push(`html-validate ${m.ruleId} (${name} ${m.line}:${m.column}): ${m.message}` +
        (m.selector ? ` [${m.selector}]` : ''));
    }
  }
  return out;
}

async function checkPage(browser, page) {
  const findings = [];
  const file = resolve(page);
  findings.push(...await validate(validator, readFileSync(file, 'utf8'), 'the page'));

  const { targetId } = await browser.call('Target.createTarget', { url: 'about:blank' });
  const { sessionId } = await browser.call('Target.attachToTarget', { targetId, flatten: true });
  const logged = [];
  const listen = (m) => {
    if (m.sessionId !== sessionId) return;
    if (m.method === 'Runtime.exceptionThrown') {
      const d = m.params.exceptionDetails;
      logged.push('the page threw: ' + ((d.exception && d.exception.description) || d.text));
    } else if (m.method === 'Runtime.consoleAPICalled' && m.params.type === 'error') {
      logged.push('the page logged an error: ' +
        m.params.args.map((a) => a.value !== undefined ? a.value : a.description).join(' '));
    } else if (m.method === 'Log.entryAdded' && m.params.entry.level === 'error') {
      logged.push('the browser logged: ' + m.params.entry.text);
    }
  };
  browser.listeners.push(listen);
  try {
    await browser.call('Runtime.enable', {}, sessionId);
    await browser.call('Log.enable', {}, sessionId);
    await browser.call('Emulation.setDeviceMetricsOverride',
      { width: 1280, height: 900, deviceScaleFactor: 1, mobile: false }, sessionId);
    const nav = await browser.call('Page.navigate', { url: pathToFileURL(file).href }, sessionId);
    if (nav.errorText) throw new Error('cannot load ' + file + ': ' + nav.errorText);
    // A navigation may still be replacing the document: tried again.
    let ready = null;
    for (let tries = 0; ready === null; tries++) {
      try {
        ready = await evaluate(browser, sessionId, kWhenReady);
      } catch (e) {
        if (tries >= 20 || browser.ended) throw e;
        await new Promise((r) => setTimeout(r, 100));
      }
    }
    if (!ready) findings.push('the page\'s script did not set its ready mark');

    await evaluate(browser, sessionId, axeSource + ';true');
    for (const view of ['as it opens', 'with the column list open']) {
      if (view !== 'as it opens') {
        await evaluate(browser, sessionId,
          `(function () { var d = document.getElementById('columns'); if (d) d.open = true; return true; })()`);
      }
      for (const v of await evaluate(browser, sessionId, kAxe)) {
        findings.push(`axe ${v.impact} ${v.id} (${view}, ${v.count} element${v.count > 1 ? 's' : ''}:` +
          ` ${v.targets.join(', ')}): ${v.help}`);
      }
    }
    const dom = await evaluate(browser, sessionId, kDocument);
    findings.push(...await validate(rendered, dom, 'the document shown'));
  } finally {
    browser.listeners = browser.listeners.filter((l) => l !== listen);
    await browser.call('Target.closeTarget', { targetId }).catch(() => {});
  }
  findings.push(...logged);
  return findings;
}

async function main() {
  const pages = process.argv.slice(2);
  if (pages.length === 0) {
    console.error('usage: node check_page.mjs PAGE.html...');
    return 2;
  }
  const binary = findChromium();
  if (!binary) {
    console.error('check_page: no chromium on PATH (scripts/setup.sh installs it)');
    return 2;
  }
  const profile = mkdtempSync(join(tmpdir(), 'tavrin-check-page-'));
  const browser = new Browser(binary, profile);
  let status = 0;
  try {
    for (const page of pages) {
      const findings = await checkPage(browser, page);
      for (const f of findings) console.log(page + ': ' + f);
      console.log(`${page}: ${findings.length === 0 ? 'clean' : findings.length + ' finding(s)'}`);
      if (findings.length > 0) status = 1;
    }
  } catch (e) {
    let log = '';
    try { log = readFileSync(join(profile, 'chromium.log'), 'utf8').slice(-2000); } catch (e2) { /* none */ }
    console.error('check_page: ' + e.message + (log ? '\nthe browser\'s output:\n' + log : ''));
    status = 2;
  } finally {
    await browser.close();
    rmSync(profile, { recursive: true, force: true });
  }
  return status;
}

// The whole run is bounded too.
const overall = setTimeout(() => {
  console.error('check_page: not done in time');
  process.exit(2);
}, (process.argv.length - 2) * kSecondsPerPage * 1000 + 30000);
overall.unref();
main().then((status) => { process.exitCode = status; });
