// Checks report pages as a web developer's tools would: each page is loaded
// in headless Chromium (driven over its DevTools pipe, no other package),
// axe-core runs on what it shows (at first, with the column list open,
// with the figures' ranges open and with an expression chosen in the
// robustness view), and html-validate reads the page as
// written and the document its script made. Any finding, any error the page logs (a refusal by its
// Content-Security-Policy included) or a script that never sets its ready
// mark fails the run. The browser is cdp.mjs's.
//
//   node check_page.mjs PAGE.html...
//
// Exit status 0 when every page is clean, 1 with findings (one line
// each), 2 when the check itself could not run. Every wait is bounded.
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { createRequire } from 'node:module';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import { pathToFileURL } from 'node:url';

import { Browser, evaluate, findChromium, kSecondsPerPage } from './cdp.mjs';

const require = createRequire(import.meta.url);
const { HtmlValidate } = require('html-validate');
const axeSource = readFileSync(require.resolve('axe-core/axe.min.js'), 'utf8');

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
    const lists = { 'with the column list open': 'columns', 'with the ranges open': 'ranges' };
    const chosen = 'with an expression chosen in the robustness view';
    for (const view of ['as it opens', ...Object.keys(lists), chosen]) {
      if (view === chosen) {
        await evaluate(browser, sessionId,
          `(function () { var b = document.querySelector('#robusttable button.expr'); if (b) b.click(); return true; })()`);
      } else if (view !== 'as it opens') {
        await evaluate(browser, sessionId,
          `(function () { var d = document.getElementById('${lists[view]}'); if (d) d.open = true; return true; })()`);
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
