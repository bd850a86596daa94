// Time of the board's 7-day station view in headless Chromium (a benchmark, not a test):
// a fresh victoria-metrics on loopback is filled with 7 days of 5 s cycles of one station
// with VALUES numeric values (default 40, a three-unit station with two Modbus reads), a
// fresh board reads it, and each run opens a new tab on the station's 7-day view and
// measures from the start of the navigation until every chart is drawn. Also measured:
// the board's /api/history answer alone (time and size) and VictoriaMetrics' own time for
// the two queries behind it, the first time (nothing cached) and again.
//
//   cmake --build build --target vesktx-board
//   node bench/board/lookback_time.mjs [runs]        (VALUES=40 by default)
//   BOOST=1 node bench/board/lookback_time.mjs     (as root: once VictoriaMetrics is
//     filled, the measured processes run at nice -10, so that other work on a shared
//     machine does not make the times its own; the times of a machine to oneself)
// Prints name=value lines.
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';

import { CYCLE_MS, VictoriaMetrics, stationCycles } from '../../tests/board/browser/history_servers.mjs';
import { Board, Processes, Redis, launchBrowser, tempDir } from '../../tests/board/browser/harness.mjs';

const runs = Number(process.argv[2] || 5);
const valueCount = Number(process.env.VALUES || 40);
const CODE = 'bench01';
const dir = tempDir();
const procs = new Processes(dir);
const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
const say = (name, value) => console.log(name + '=' + value);
// CPU time (user + system) of a process so far, ms: a figure that carries over to another
// machine's load, unlike the elapsed times on a shared one.
const HZ = 100;

// The process and all its descendants at nice -10 (BOOST=1 only).
function boost(pid) {
  if (!process.env.BOOST) return;
  const all = [pid];
  for (let i = 0; i < all.length; ++i) {
    try {
      all.push(...execFileSync('pgrep', ['-P', String(all[i])], { encoding: 'utf8' }).split('\n').filter(Boolean).map(Number));
    } catch {
      // no children
    }
  }
  execFileSync('renice', ['-n', '-10', '-p', ...all.map(String)], { stdio: 'ignore' });
}
function cpuMs(pid) {
  const f = fs.readFileSync(`/proc/${pid}/stat`, 'utf8').split(') ')[1].split(' ');
  return ((Number(f[11]) + Number(f[12])) * 1000) / HZ;
}

try {
  const redis = await Redis.start(procs);
  const vm = await VictoriaMetrics.start(procs);
  const values = {};
  for (let i = 0; i < valueCount; ++i) values['v' + i] = (k) => 500 + ((k * (i + 3)) % 97) + i;
  const end = Date.now();
  const days = 7;
  // A day at a time: the lines of all 7 days at once would take gigabytes in node.
  let t0 = Date.now();
  let samples = 0;
  for (let d = days; d > 0; --d) {
    const lines = stationCycles({ code: CODE, endMs: end - (d - 1) * 86400000, days: 1, values });
    samples += lines.length;
    await vm.import(lines);
  }
  say('samples', samples);
  say('import_s', ((Date.now() - t0) / 1000).toFixed(1));
  await new Promise((r) => setTimeout(r, 2000));

  // VictoriaMetrics alone: the two queries of a 7-day view at 940 points, as the board asks.
  const step = Math.max(2, Math.ceil(604800000 / 940 / CYCLE_MS)) * CYCLE_MS;
  const qEnd = (Math.floor(Date.now() / step) + 1) * step;
  const vmQuery = async (fn) => {
    const q = `${fn}(vesktx_cycle_value{station="${CODE}"}[${step / 1000}s])`;
    const u = `${vm.url}/api/v1/query_range?query=${encodeURIComponent(q)}&start=${(qEnd - 604800000) / 1000}&end=${qEnd / 1000}&step=${step / 1000}s`;
    const t = Date.now();
    const r = await fetch(u);
    await r.text();
    return Date.now() - t;
  };
  say('vm_two_queries_first_ms', (await vmQuery('min_over_time')) + (await vmQuery('max_over_time')));
  const vmAgain = [];
  for (let i = 0; i < runs; ++i) vmAgain.push((await vmQuery('min_over_time')) + (await vmQuery('max_over_time')));
  say('vm_two_queries_again_ms_median', median(vmAgain));
  let vmCpu = cpuMs(vm.child.pid);
  for (let i = 0; i < 20; ++i) await vmQuery(i % 2 ? 'min_over_time' : 'max_over_time');
  say('vm_cpu_ms_per_query_cached', ((cpuMs(vm.child.pid) - vmCpu) / 20).toFixed(1));

  const expected = path.join(dir, 'expected');
  fs.writeFileSync(expected, CODE + '\n');
  const vmFile = path.join(dir, 'vm.url');
  fs.writeFileSync(vmFile, vm.url + '\n');
  const board = await Board.start(procs, { redis, extra: ['--expected', expected, '--victoria-metrics-url-file', vmFile] });
  for (const pid of [process.pid, vm.child.pid, board.child.pid]) boost(pid);

  const api = [];
  let bytes = 0;
  const boardCpu = cpuMs(board.child.pid);
  vmCpu = cpuMs(vm.child.pid);
  for (let i = 0; i < runs; ++i) {
    t0 = Date.now();
    const r = await fetch(`${board.base}/api/history/${CODE}?range=7d&points=940`);
    bytes = (await r.arrayBuffer()).byteLength;
    api.push(Date.now() - t0);
  }
  say('api_history_7d_ms_median', median(api));
  say('board_cpu_ms_per_7d_answer', ((cpuMs(board.child.pid) - boardCpu) / runs).toFixed(1));
  say('vm_cpu_ms_per_7d_answer', ((cpuMs(vm.child.pid) - vmCpu) / runs).toFixed(1));
  say('api_history_7d_bytes', bytes);

  const browser = await launchBrowser(dir);
  boost(browser.process().pid);
  say('boosted', process.env.BOOST ? 'nice -10' : 'no');
  const times = [];
  const drawTimes = [];
  const pageCpu = [];
  const answerTimes = [];
  try {
    for (let i = 0; i < runs; ++i) {
      const page = await browser.newPage();
      await page.setViewport({ width: 1280, height: 900 });
      // The main thread's durations in its own CPU time (thread ticks): what the page
      // costs, whatever else the machine runs.
      const cdp = await page.createCDPSession();
      await cdp.send('Performance.enable', { timeDomain: 'threadTicks' });
      t0 = Date.now();
      await page.goto(`${board.base}/#/station/${CODE}/7d`, { waitUntil: 'domcontentloaded' });
      await page.waitForFunction(
        (n) => document.getElementById('s-history').getAttribute('data-drawn') === '7d' &&
          document.querySelectorAll('#h-charts .hrow[data-name]').length === n,
        { polling: 'raf', timeout: 60000 },
        valueCount,
      );
      const ms = Date.now() - t0;
      times.push(ms);
      // Where the time went, from the page's own clock (ms after the navigation began).
      const parts = await page.evaluate(() => {
        const nav = performance.getEntriesByType('navigation')[0];
        const mark = (name) => Math.round(performance.getEntriesByName(name)[0].startTime);
        return {
          scripts: Math.round(nav.domContentLoadedEventEnd),
          asked: mark('lookback-ask'),
          answered: mark('lookback-answer'),
          drawn: mark('lookback-drawn'),
        };
      });
      say('view_7d_ms', ms + ' (page files loaded ' + parts.scripts + ', history asked ' + parts.asked +
        ', answered and parsed ' + parts.answered + ', drawn ' + parts.drawn + ')');
      drawTimes.push(parts.drawn - parts.answered);
      // The page's main-thread CPU time for the whole load, navigation to drawn.
      const { metrics } = await cdp.send('Performance.getMetrics');
      const metric = (n) => metrics.find((m) => m.name === n)?.value ?? 0;
      pageCpu.push(Math.round(metric('TaskDuration') * 1000));
      say('view_7d_main_thread_cpu_ms', Math.round(metric('TaskDuration') * 1000) + ' (script ' +
        Math.round(metric('ScriptDuration') * 1000) + ', layout and style ' +
        Math.round((metric('LayoutDuration') + metric('RecalcStyleDuration')) * 1000) + ')');
      answerTimes.push(parts.answered - parts.asked);
      await page.close();
    }
  } finally {
    await browser.close();
  }
  say('view_7d_ms_median', median(times));
  say('view_7d_answer_ms_median', median(answerTimes));
  say('view_7d_draw_ms_median', median(drawTimes));
  say('view_7d_main_thread_cpu_ms_median', median(pageCpu));
  say('load_average', fs.readFileSync('/proc/loadavg', 'utf8').split(' ').slice(0, 3).join(' '));
  say('view_7d_ms_range', Math.min(...times) + '..' + Math.max(...times));
} finally {
  await procs.stopAll();
  fs.rmSync(dir, { recursive: true, force: true });
}
