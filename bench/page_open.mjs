// Whether large report pages open in headless Chromium, and how soon: each
// page is opened from its file (no throttling) with a fragment that
// filters; its first contentful paint, and the script's ready mark, the total it names, the rows it
// selected and the points it plotted are read once it is set (at most
// 280 s a page).
//
//   node bench/page_open.mjs PAGE.html [FRAGMENT]
import { mkdtempSync, rmSync, statSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import { pathToFileURL } from 'node:url';

import { Browser, evaluate, findChromium } from '../testing/web/cdp.mjs';

const kRead = `new Promise(function (done) {
  var until = Date.now() + 270000;
  (function look() {
    var b = document.body;
    if ((b && b.getAttribute('data-ready') === '1') || Date.now() > until) {
      var fcp = performance.getEntriesByName('first-contentful-paint')[0];
      done({ ready: b && b.getAttribute('data-ready') === '1', at: performance.now(),
        fcp: fcp ? fcp.startTime : 0, nav: performance.getEntriesByType('navigation')[0].toJSON(),
        total: b && b.getAttribute('data-total'), shown: b && b.getAttribute('data-shown'),
        plotted: b && b.getAttribute('data-plotted-16'),
        heap: performance.memory ? performance.memory.usedJSHeapSize : 0 });
    } else {
      setTimeout(look, 50);
    }
  })();
})`;

async function main() {
  const [page, fragment = '#min.sharpe_ratio=1.5&status=success'] = process.argv.slice(2);
  const binary = findChromium();
  if (!page || !binary) {
    console.error('usage: node bench/page_open.mjs PAGE.html [FRAGMENT] (chromium on PATH)');
    return 2;
  }
  const profile = mkdtempSync(join(tmpdir(), 'tavrin-page-open-'));
  const browser = new Browser(binary, profile);
  try {
    const { targetId } = await browser.call('Target.createTarget', { url: 'about:blank' });
    const { sessionId } = await browser.call('Target.attachToTarget', { targetId, flatten: true });
    await browser.call('Page.enable', {}, sessionId);
    await browser.call('Page.navigate', { url: pathToFileURL(resolve(page)).href + fragment },
      sessionId, 280);
    let got = null;
    for (let tries = 0; !got; tries++) {
      try {
        got = await browser.call('Runtime.evaluate', { expression: kRead, awaitPromise: true,
          returnByValue: true }, sessionId, 290).then((r) => r.result.value);
      } catch (e) {
        if (tries >= 100 || browser.ended) throw e;
        await new Promise((r) => setTimeout(r, 200));
      }
    }
    console.log(`${page} (${(statSync(page).size / 1e6).toFixed(1)} MB) ${fragment}: ` +
      `first paint ${(got.fcp / 1000).toFixed(2)} s, ready ${got.ready} at ` +
      `${(got.at / 1000).toFixed(2)} s, total ${got.total}, shown ` +
      `${got.shown}, plotted ${got.plotted}, JS heap ${(got.heap / 1048576).toFixed(0)} MiB`);
    if (process.env.NAV) console.log(JSON.stringify(got.nav));
    return got.ready ? 0 : 1;
  } finally {
    await browser.close();
    rmSync(profile, { recursive: true, force: true });
  }
}

main().then((s) => { process.exitCode = s; }, (e) => { console.error(e.message); process.exitCode = 2; });
