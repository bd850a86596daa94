// scripts/demo shows the whole chain: started as a new user would (the build skipped: the
// test runs after it), its board's look-back draws the station's cycles in Chromium, and the
// station paused as the printed help says reaches the terminal as an alert line and the
// board's alert column. Screenshots go to BUILD/board-browser/demo-*.png.
//
//   BUILD=build node --test tests/central/demo.test.mjs
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';

import { ROOT, SHOTS, eventually, launchBrowser, sleep, tempDir } from '../board/browser/harness.mjs';

const STATION = 'demo01';

test('the demo: look-back in the browser, and a paused station reaches the terminal and the alert column', { timeout: 300000 }, async (t) => {
  fs.mkdirSync(SHOTS, { recursive: true });
  const dir = tempDir();
  let out = '';
  const demo = spawn(path.join(ROOT, 'scripts/demo'), [], {
    env: { ...process.env, VESKTX_DEMO_SKIP_BUILD: '1' },
    stdio: ['ignore', 'pipe', fs.openSync(path.join(dir, 'demo.err'), 'w')],
  });
  const ended = new Promise((r) => demo.once('exit', (code, signal) => r({ code, signal })));
  demo.stdout.on('data', (d) => (out += d.toString()));
  let browser;
  t.after(async () => {
    if (browser) await browser.close().catch(() => {});
    if (demo.exitCode === null && demo.signalCode === null) demo.kill('SIGTERM');
    await Promise.race([ended, sleep(15000)]);
  });

  const banner = await eventually(() => /The live board: +(http:\/\/\S+)\//.exec(out) && /kill -STOP \$\(cat (\S+)\)/.exec(out), 60000);
  assert.ok(banner, 'the demo prints its board and how to pause the station:\n' + out.slice(0, 3000));
  const board = /The live board: +(http:\/\/\S+)\//.exec(out)[1];
  const pidFile = /kill -STOP \$\(cat (\S+)\)/.exec(out)[1];

  browser = await launchBrowser(dir);
  const page = await browser.newPage();
  await page.setViewport({ width: 1280, height: 900 });
  const problems = [];
  page.on('pageerror', (e) => problems.push(e.message));

  // The look-back: the recorder's samples of the station, read back from VictoriaMetrics.
  // The first cycles take a few seconds to be recorded: reload until they are drawn.
  const drawn = await eventually(async () => {
    await page.goto(board + '/#/station/' + STATION + '/1h');
    const ok = await eventually(() => page.$eval('#s-history', (s) => s.getAttribute('data-drawn') === '1h').catch(() => false), 15000);
    if (!ok) return false;
    const names = await page.$$eval('#h-charts .hrow[data-name]', (rows) => rows.filter((r) => r.querySelector('path.band')).map((r) => r.getAttribute('data-name')));
    return names.includes('t1') && names;
  }, 90000, 3000);
  assert.ok(drawn, "the station's cycles in the board's 1-hour look-back");
  t.diagnostic('drawn: ' + drawn.join(','));
  await page.screenshot({ path: path.join(SHOTS, 'demo-lookback.png'), fullPage: true });

  // Pause the station as the help says: the alert line in the terminal and the board.
  const pid = Number(fs.readFileSync(pidFile, 'utf8').trim());
  const paused = Date.now();
  process.kill(pid, 'SIGSTOP');
  const line = await eventually(() => out.split('\n').find((l) => l.startsWith('>>> ALERT') && l.includes('firing: VesktxStationSilent(' + STATION + ')')), 150000, 1000);
  assert.ok(line, 'the alert line in the terminal; the demo printed:\n' + out.split('\n').filter((l) => l.startsWith('>>>')).join('\n'));
  t.diagnostic(`${((Date.now() - paused) / 1000).toFixed(0)} s after the pause: ${line}`);
  await page.goto(board + '/');
  const badge = await eventually(() => page.$$eval(`#rows .row[data-code="${STATION}"] .alerts .al`, (b) => b.map((e) => e.textContent).join(' ')).catch(() => ''), 30000, 1000);
  assert.match(badge, /StationSilent/, "the board's alert column shows the silent station");
  await page.screenshot({ path: path.join(SHOTS, 'demo-alert.png'), clip: { x: 0, y: 0, width: 1280, height: 260 } });
  assert.deepEqual(problems, [], 'no script error on the page');
  process.kill(pid, 'SIGCONT');

  demo.kill('SIGTERM');
  const end = await Promise.race([ended, sleep(20000).then(() => null)]);
  assert.ok(end, 'the demo ends on SIGTERM');
  const err = fs.readFileSync(path.join(dir, 'demo.err'), 'utf8');
  assert.match(err, /demo: stopped, \S+ removed/);
  fs.rmSync(dir, { recursive: true, force: true });
});
