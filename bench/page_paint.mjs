// How soon report pages show something in headless Chromium on a phone's
// terms (the processor slowed 4 times, a 412 x 823 screen, as the mobile
// preset of the web's audit tools has it): first contentful paint, largest
// contentful paint, the first frame that shows rows of the table and the
// moment the page's script set its ready mark,
// each the median of the runs, every run a fresh tab. Each page is opened
// from its file, and then served on 127.0.0.1 over a slow mobile link
// (150 ms round trips, 1.6 Mbit/s down, 750 kbit/s up, uncompressed).
//
//   node bench/page_paint.mjs [runs] [PAGE.html...]
//
// Without pages it measures reports of 20 and 3,000 records that it makes
// with build/tavrin-batch (or $TAVRIN_BINARY) from results files of its own:
// every figure of a success, a failure in five records.
import { execFileSync } from 'node:child_process';
import { mkdirSync, mkdtempSync, readFileSync, rmSync, statSync, writeFileSync } from 'node:fs';
import { createServer } from 'node:http';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath, pathToFileURL } from 'node:url';

import { Browser, evaluate, findChromium } from '../testing/web/cdp.mjs';

// Set before the page's own script: the times of its paints and of its
// ready mark.
const kWatch = `(function () {
  window.__paint = { lcp: 0, rows: 0, ready: 0, cls: 0 };
  try {
    new PerformanceObserver(function (l) {
      l.getEntries().forEach(function (e) { window.__paint.lcp = e.startTime; });
    }).observe({ type: 'largest-contentful-paint', buffered: true });
    new PerformanceObserver(function (l) {
      l.getEntries().forEach(function (e) { if (!e.hadRecentInput) window.__paint.cls += e.value; });
    }).observe({ type: 'layout-shift', buffered: true });
  } catch (e) { /* not measured */ }
  new MutationObserver(function () {
    if (!window.__paint.rows && document.querySelector('#records tbody tr[data-i]')) {
      // The next frame shows them.
      requestAnimationFrame(function () { window.__paint.rows = performance.now(); });
    }
  }).observe(document, { childList: true, subtree: true });
  new MutationObserver(function () {
    if (!window.__paint.ready && document.body && document.body.getAttribute('data-ready') === '1') {
      window.__paint.ready = performance.now();
    }
  }).observe(document, { attributes: true, subtree: true, attributeFilter: ['data-ready'] });
})();`;

const kRead = `new Promise(function (done) {
  var until = Date.now() + 50000;
  (function look() {
    if ((window.__paint && window.__paint.ready && document.readyState === 'complete') || Date.now() > until) {
      // A frame more, so that the last paint is counted.
      requestAnimationFrame(function () { setTimeout(function () {
        var fcp = performance.getEntriesByName('first-contentful-paint')[0];
        done({ fcp: fcp ? fcp.startTime : 0, lcp: window.__paint.lcp, rows: window.__paint.rows,
          ready: window.__paint.ready, cls: window.__paint.cls * 1000 });
      }, 100); });
    } else {
      setTimeout(look, 20);
    }
  })();
})`;

async function measure(browser, url, slow) {
  const { targetId } = await browser.call('Target.createTarget', { url: 'about:blank' });
  const { sessionId } = await browser.call('Target.attachToTarget', { targetId, flatten: true });
  try {
    await browser.call('Page.enable', {}, sessionId);
    await browser.call('Emulation.setDeviceMetricsOverride',
      { width: 412, height: 823, deviceScaleFactor: 1.75, mobile: true }, sessionId);
    await browser.call('Emulation.setCPUThrottlingRate', { rate: 4 }, sessionId);
    if (slow) {
      await browser.call('Network.enable', {}, sessionId);
      await browser.call('Network.emulateNetworkConditions', { offline: false, latency: 150,
        downloadThroughput: 1.6e6 / 8, uploadThroughput: 750e3 / 8 }, sessionId);
    }
    await browser.call('Page.addScriptToEvaluateOnNewDocument', { source: kWatch }, sessionId);
    await browser.call('Page.navigate', { url }, sessionId);
    for (let tries = 0; ; tries++) {
      try {
        return await evaluate(browser, sessionId, kRead);
      } catch (e) {
        if (tries >= 20 || browser.ended) throw e;
        await new Promise((r) => setTimeout(r, 100));
      }
    }
  } finally {
    await browser.call('Target.closeTarget', { targetId }).catch(() => {});
  }
}

const kFigures = ['sharpe_ratio', 'annual_return', 'annual_volatility', 'max_drawdown',
  'information_ratio', 'tail_ratio', 'common_ratio', 'score', 'turnover', 'specific_return',
  'specific_risk', 'top_minus_bottom', 'top_decile_return', 'bottom_decile_return', 'ic',
  'ic_decay', 'total_return', 'capacity', 'fitness', 'instrument_count'];

// The report page of `n` records in two results files, made in `dir`.
function makePage(dir, n) {
  const binary = process.env.TAVRIN_BINARY ||
    join(dirname(fileURLToPath(import.meta.url)), '..', 'build', 'tavrin-batch');
  mkdirSync(join(dir, 'result'), { recursive: true });
  const records = [];
  for (let i = 0; i < n; i++) {
    const r = { status: i % 5 === 4 ? 'failed' : 'success',
      expression: `group_neutralize(ts_rank(close - open, ${i % 40 + 2}) * rank(volume), subindustry) + ${i}`,
      alpha_id: i % 5 === 4 ? '' : 'QXa' + (100000 + i).toString(36),
      time_cost: 30 + (i % 97) * 1.37, formatted_time: '30.00秒',
      timestamp: `2026-12-21 ${String(8 + (i % 10)).padStart(2, '0')}:${String(i % 60).padStart(2, '0')}:00` };
    if (r.status === 'failed') {
      r.message = i % 10 === 4 ? '因子模拟失败: 未知函数: ts_foo' : '轮询超时或状态异常';
    } else {
      r.metrics = { start_date: '2019-01-02', end_date: '2024-12-31' };
      kFigures.forEach((f, k) => { r.metrics[f] = Math.sin(i * (k + 1)) * (k + 1) / 3; });
      r.metrics.instrument_count = 3000;
    }
    records.push(r);
  }
  const half = Math.ceil(n / 2);
  writeFileSync(join(dir, 'result', 'simulation_results-1766300000.json'), JSON.stringify(records.slice(0, half)));
  writeFileSync(join(dir, 'result', 'simulation_results-1766400000.json'), JSON.stringify(records.slice(half)));
  execFileSync(binary, ['report', '-o', dir,
    join(dir, 'result', 'simulation_results-1766300000.json'),
    join(dir, 'result', 'simulation_results-1766400000.json')], { cwd: dir, stdio: 'ignore' });
  const page = join(dir, `report-${n}.html`);
  writeFileSync(page, readFileSync(join(dir, 'report.html')));
  return page;
}

const median = (v) => v.slice().sort((a, b) => a - b)[Math.floor(v.length / 2)];

async function main() {
  let args = process.argv.slice(2);
  let runs = 5;
  if (args.length && /^\d+$/.test(args[0])) runs = Number(args.shift());
  const binary = findChromium();
  if (!binary) {
    console.error('usage: node bench/page_paint.mjs [runs] [PAGE.html...] (chromium on PATH)');
    return 2;
  }
  const made = args.length ? null : mkdtempSync(join(tmpdir(), 'tavrin-page-paint-pages-'));
  const pages = made ? [makePage(made, 20), makePage(made, 3000)] : args.map((p) => resolve(p));
  // Each page at /<its number>.html, on loopback only.
  const server = createServer((req, res) => {
    const k = Number((req.url.match(/^\/(\d+)\.html$/) || [])[1]);
    if (!(k >= 0 && k < pages.length)) { res.writeHead(404); res.end(); return; }
    res.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8', 'Cache-Control': 'no-store' });
    res.end(readFileSync(pages[k]));
  });
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  const port = server.address().port;
  const profile = mkdtempSync(join(tmpdir(), 'tavrin-page-paint-'));
  const browser = new Browser(binary, profile);
  try {
    for (const [k, page] of pages.entries()) {
      console.log(`${page} (${(statSync(page).size / 1e6).toFixed(2)} MB):`);
      for (const slow of [false, true]) {
        const url = slow ? `http://127.0.0.1:${port}/${k}.html` : pathToFileURL(page).href;
        const got = [];
        for (let n = 0; n < runs; n++) got.push(await measure(browser, url, slow));
        const ms = (key) => (median(got.map((g) => g[key])) / 1000).toFixed(2) + ' s';
        console.log(`  ${slow ? 'slow link' : 'from disk'}: first contentful paint ${ms('fcp')}, ` +
          `largest ${ms('lcp')}, first rows ${ms('rows')}, script ready ${ms('ready')}, layout shift ${(median(got.map((g) => g.cls)) / 1000).toFixed(3)} (median of ${runs}, CPU / 4)`);
      }
    }
  } finally {
    server.close();
    await browser.close();
    rmSync(profile, { recursive: true, force: true });
    if (made) rmSync(made, { recursive: true, force: true });
  }
  return 0;
}

main().then((s) => { process.exitCode = s; }, (e) => { console.error(e.message); process.exitCode = 2; });
