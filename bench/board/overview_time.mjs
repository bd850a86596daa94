// Time until headless Chromium shows the board's overview with every station counted:
// from the start of the navigation to the moment the page's count of listed stations
// reaches the expected number. A fresh tab per run, one browser for all runs.
//
//   node bench/board/overview_time.mjs http://127.0.0.1:8480 10000 [runs]
// Prints one line per run: "overview_ms=<ms>", then "overview_ms_median=<ms>"; then keeps
// one tab open on the overview for 10 s and prints the main-thread time the page spent
// (its share of one core: "page_cpu_pct=<%>", Chromium's TaskDuration metric).
import fs from 'node:fs';

import { launchBrowser, tempDir } from '../../tests/board/browser/harness.mjs';

const [base, expected, runsText] = process.argv.slice(2);
const runs = Number(runsText || 3);
const dir = tempDir();
const browser = await launchBrowser(dir);
const times = [];
let pageCpu = 0;

// The page's main-thread busy time over `ms` milliseconds, as a share of one core (%).
async function mainThreadShare(page, ms) {
  const before = (await page.metrics()).TaskDuration;
  await new Promise((r) => setTimeout(r, ms));
  const after = (await page.metrics()).TaskDuration;
  return ((after - before) * 1000 * 100) / ms;
}

try {
  for (let i = 0; i < runs; ++i) {
    const page = await browser.newPage();
    await page.setViewport({ width: 1280, height: 900 });
    const t0 = Date.now();
    await page.goto(base + '/', { waitUntil: 'domcontentloaded' });
    await page.waitForFunction(
      (n) => {
        const e = document.getElementById('shown');
        return e && Number(e.getAttribute('data-total')) >= n && document.querySelectorAll('#rows .row').length > 0;
      },
      { polling: 'raf', timeout: 60000 },
      Number(expected),
    );
    const ms = Date.now() - t0;
    times.push(ms);
    console.log('overview_ms=' + ms);
    if (i < runs - 1) await page.close();
    else pageCpu = await mainThreadShare(page, 10000);
  }
} finally {
  await browser.close();
  fs.rmSync(dir, { recursive: true, force: true });
}
times.sort((a, b) => a - b);
console.log('overview_ms_median=' + times[Math.floor(times.length / 2)]);
console.log('page_cpu_pct=' + pageCpu.toFixed(2));
