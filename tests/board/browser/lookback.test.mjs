// The board's look-back and its alerts in headless Chromium: a real victoria-metrics
// filled with 7 days of a station's cycles (with a gap of hours and a one-cycle spike),
// a real prometheus-alertmanager with alerts and a silence, the board and a redis-server.
//
//   cmake --build build --target vesktx-board
//   BUILD=build node --test tests/board/browser/lookback.test.mjs
//
// Screenshots land in $BUILD/board-browser/.
import assert from 'node:assert/strict';
import dgram from 'node:dgram';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, test } from 'node:test';

import { Alertmanager, VictoriaMetrics, testStation } from './history_servers.mjs';
import { Board, Processes, Redis, SHOTS, eventually, freeUdpPort, launchBrowser, tempDir } from './harness.mjs';

const STATION = 'hist01';
const CHART_H = 54; // px, as in lookback.js
const MIN = 60000;

let dir;
let procs;
let board;
let browser;
let vm;
let am;
let filled; // {gap, spike} of the station's 7 days

before(async () => {
  dir = tempDir();
  fs.mkdirSync(SHOTS, { recursive: true });
  procs = new Processes(dir);
  const redis = await Redis.start(procs);
  [vm, am] = await Promise.all([VictoriaMetrics.start(procs), Alertmanager.start(procs)]);
  const station = testStation(STATION, Date.now());
  filled = station;
  await vm.import(station.lines);
  const ago = (ms) => new Date(Date.now() - ms).toISOString();
  await am.post([
    alert('ValueHigh', STATION, 'warning', 't1 above its limit', 't1 超过上限', ago(25 * MIN)),
    alert('StationSilent', '2001', 'critical', 'no cycle for 30 s', '30 秒无周期', ago(10 * MIN)),
    alert('ValueLow', '2002', 'warning', 'p1 below its limit', 'p1 低于下限', ago(3 * MIN)),
    alert('StationErrors', '2002', 'warning', 'errors for 10 minutes', '持续 10 分钟报错', ago(70 * MIN)),
    alert('FleetSilent', '', 'critical', 'a quarter of the fleet is silent', '四分之一站点静默', ago(MIN)),
  ]);
  await am.silence({ station: '2002', alertname: 'StationErrors' }, 'maintenance');
  const file = (name, text) => {
    fs.writeFileSync(path.join(dir, name), text + '\n', { mode: 0o600 });
    return path.join(dir, name);
  };
  board = await Board.start(procs, {
    redis,
    extra: [
      '--expected', file('expected', [STATION, '2001', '2002', '2003'].join('\n')),
      '--victoria-metrics-url-file', file('vm.url', vm.url),
      '--alertmanager-url-file', file('am.url', am.url),
    ],
  });
  browser = await launchBrowser(dir);
});

after(async () => {
  if (browser) await browser.close();
  if (procs) await procs.stopAll();
  if (dir && !process.env.KEEP) fs.rmSync(dir, { recursive: true, force: true });
});

function alert(alertname, station, severity, summary, summaryZh, startsAt) {
  const labels = { alertname, severity };
  if (station) labels.station = station;
  return { labels, annotations: { summary, summary_zh: summaryZh }, startsAt };
}

async function openPage(t, hash = '', base = board.base) {
  const page = await browser.newPage();
  t.after(() => page.close().catch(() => {}));
  await page.setViewport({ width: 1280, height: 900 });
  page.problems = [];
  page.on('pageerror', (e) => page.problems.push(e.message));
  page.on('dialog', (d) => {
    page.problems.push('dialog: ' + d.message());
    d.dismiss().catch(() => {});
  });
  page.on('console', (m) => {
    if (/Content Security Policy|Uncaught/.test(m.text())) page.problems.push(m.text());
  });
  await page.goto(base + '/' + hash);
  return page;
}

function assertClean(page) {
  assert.deepEqual(page.problems, [], 'no script error, dialog, or anything refused by the page policy');
}

// Every chart of the look-back as drawn: per value its range, bands and shaded gaps,
// and the band's points (x, y in the chart's own units).
function charts(page) {
  return page.$$eval('#h-charts .hrow[data-name]', (rows) =>
    rows.map((r) => {
      const svg = r.querySelector('svg');
      const bands = [...svg.querySelectorAll('path.band')].map((p) => ({
        from: Number(p.getAttribute('data-from')),
        to: Number(p.getAttribute('data-to')),
        points: p
          .getAttribute('d')
          .replace(/^M|Z$/g, '')
          .split('L')
          .map((xy) => xy.split(',').map(Number)),
      }));
      const gaps = [...svg.querySelectorAll('rect.gap')].map((g) => ({
        from: Number(g.getAttribute('data-from')),
        to: Number(g.getAttribute('data-to')),
      }));
      return {
        name: r.getAttribute('data-name'),
        lo: Number(r.getAttribute('data-lo')),
        hi: Number(r.getAttribute('data-hi')),
        width: Number(svg.getAttribute('width')),
        bands,
        gaps,
      };
    }),
  );
}

async function drawn(page, range) {
  const ok = await eventually(() => page.$eval('#s-history', (s, r) => s.getAttribute('data-drawn') === r, range), 60000);
  assert.ok(ok, 'the ' + range + ' look-back is drawn: ' + (await page.$eval('#h-status', (e) => e.textContent)));
  return page.$eval('#h-status', (e) => e.textContent);
}

// The drawn step, ms.
function stepOf(page) {
  return page.$eval('#s-history', (s) => Number(s.getAttribute('data-step')));
}

// Whether the time [from, to) shows as a gap in the chart: shaded, and no band across it.
function showsGap(c, from, to, step) {
  const shaded = c.gaps.some((g) => g.from <= from + step && g.to >= to - step);
  const bridged = c.bands.some((b) => b.from < to - step && b.to > from + step);
  return shaded && !bridged;
}

test("a station's 7-day look-back shows the gap of hours and the one-cycle spike", async (t) => {
  const started = Date.now();
  const page = await openPage(t, '#/station/' + STATION + '/7d');
  const status = await drawn(page, '7d');
  t.diagnostic('7-day view drawn ' + (Date.now() - started) + ' ms after the navigation began: ' + status);
  const step = await stepOf(page);
  const all = await charts(page);
  assert.deepEqual(all.map((c) => c.name), ['p1', 't1', 't2']);
  for (const c of all) {
    assert.ok(showsGap(c, filled.gap.from, filled.gap.to, step), c.name + ': the 6-hour gap shows: ' + JSON.stringify(c.gaps));
    assert.equal(c.bands.length, 2, c.name + ': one band before the gap, one after it');
  }
  // The spike: t1's highest over the week, at its time, a single step reaching the top.
  const t1 = all.find((c) => c.name === 't1');
  assert.equal(t1.hi, filled.spike.value);
  const tops = t1.bands.flatMap((b) => b.points).filter(([, y]) => y < CHART_H / 2);
  assert.ok(tops.length >= 1 && tops.length <= 2, 'one step reaches the top: ' + JSON.stringify(tops));
  const spikeX = ((filled.spike.at - (Date.now() - 7 * 86400000)) / (7 * 86400000)) * t1.width;
  assert.ok(Math.abs(tops[0][0] - spikeX) < 6, `the spike drawn at x=${tops[0][0]}, its time is at x=${spikeX.toFixed(1)}`);
  // The other values never reach it: nothing was averaged into them.
  assert.ok(all.find((c) => c.name === 't2').hi < 1000);
  await page.screenshot({ path: path.join(SHOTS, 'lookback-7d.png'), fullPage: true });
  assertClean(page);
});

test('each range draws its own steps; the spike and the gap show where they fall', async (t) => {
  const page = await openPage(t, '#/station/' + STATION);
  // No range chosen: the choice only, nothing read.
  assert.ok(await eventually(() => page.$eval('#s-history', (s) => !s.hidden), 10000));
  assert.equal(await page.$$eval('#h-charts .hrow', (r) => r.length), 0);
  const cases = [
    { range: '1h', spike: false, gap: false },
    { range: '24h', spike: true, gap: false },
    { range: '30d', spike: true, gap: true },
  ];
  for (const c of cases) {
    await page.click(`#h-ranges a[data-range="${c.range}"]`);
    await drawn(page, c.range);
    const step = await stepOf(page);
    const t1 = (await charts(page)).find((x) => x.name === 't1');
    assert.equal(t1.hi === filled.spike.value, c.spike, c.range + ': spike ' + t1.hi);
    assert.equal(showsGap(t1, filled.gap.from, filled.gap.to, step), c.gap, c.range + ': ' + JSON.stringify(t1.gaps));
    assert.equal(await page.$eval('#h-ranges a[aria-current]', (a) => a.getAttribute('data-range')), c.range);
  }
  // 30 days of which 7 were recorded: the 23 days before them show as a time without cycles.
  const t1 = (await charts(page)).find((x) => x.name === 't1');
  assert.ok(t1.gaps.some((g) => Date.now() - g.from > 29 * 86400000 && Date.now() - g.to < 7.1 * 86400000), JSON.stringify(t1.gaps));
  await page.screenshot({ path: path.join(SHOTS, 'lookback-30d.png'), fullPage: true });
  assertClean(page);
});

// The overview's rows by code: the alert badges of each.
function alertCells(page) {
  return page.$$eval('#rows .row:not([hidden])', (rows) =>
    Object.fromEntries(
      rows.map((r) => [
        r.getAttribute('data-code'),
        [...r.querySelectorAll('.alerts .al')].map((b) => ({ text: b.textContent, cls: b.className })),
      ]),
    ),
  );
}

test('the alert column, the count in the header and the station view list what is firing', async (t) => {
  const page = await openPage(t);
  const header = await eventually(() => page.$eval('#alerts', (e) => !e.hidden && e.textContent), 30000);
  assert.equal(header, '4 firing · 1 silenced');
  assert.equal(await page.$eval('#alerts', (e) => e.getAttribute('data-am')), 'up');
  assert.match(await page.$eval('#alerts', (e) => e.title), /FleetSilent: a quarter of the fleet is silent/);
  const cells = await eventually(async () => {
    const c = await alertCells(page);
    return c['2002']?.length === 2 && c;
  }, 15000);
  assert.deepEqual(cells['2001'], [{ text: 'StationSilent', cls: 'al sev-critical al-firing' }]);
  assert.deepEqual(cells['2002'], [
    { text: 'ValueLow', cls: 'al sev-warning al-firing' },
    { text: 'StationErrors (silenced)', cls: 'al sev-warning al-silenced' },
  ]);
  assert.deepEqual(cells[STATION], [{ text: 'ValueHigh', cls: 'al sev-warning al-firing' }]);
  assert.deepEqual(cells['2003'], []);
  await page.screenshot({ path: path.join(SHOTS, 'alerts-overview.png'), clip: { x: 0, y: 0, width: 1280, height: 230 } });

  // The filter finds a station by its alert's name.
  await page.type('#filter', 'stationsilent');
  assert.ok(await eventually(async () => JSON.stringify(Object.keys(await alertCells(page))) === '["2001"]', 5000));

  await page.goto(board.base + '/#/station/2002');
  const list = await eventually(async () => {
    const rows = await page.$$eval('#s-alertlist tbody tr', (trs) =>
      trs.map((tr) => ({
        name: tr.getAttribute('data-alertname'),
        state: tr.getAttribute('data-state'),
        since: tr.querySelector('.since').textContent,
        ago: tr.querySelector('.ago').textContent,
        summary: tr.querySelector('.summary').textContent,
      })),
    );
    return rows.length === 2 && rows;
  }, 15000);
  assert.deepEqual(list.map((r) => [r.name, r.state]), [['ValueLow', 'firing'], ['StationErrors', 'silenced']]);
  for (const r of list) assert.match(r.since, /^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d$/);
  assert.match(list[0].ago, /^(2|3) min ago$/);
  assert.match(list[1].ago, /^7[01] min ago$/);
  assert.equal(list[1].summary, 'errors for 10 minutes持续 10 分钟报错');
  await page.screenshot({ path: path.join(SHOTS, 'alerts-station.png') });
  assertClean(page);
});

// A station's `now` as it writes it: its local time of day, whole seconds.
function localTimeText(ms) {
  const d = new Date(ms);
  const p = (n) => String(n).padStart(2, '0');
  return d.getFullYear() + '-' + p(d.getMonth() + 1) + '-' + p(d.getDate()) + ' ' +
    p(d.getHours()) + ':' + p(d.getMinutes()) + ':' + p(d.getSeconds());
}

test('the header says whether the alarm chain is alive; the station view says how far its clock is off', async (t) => {
  // A board of its own with UDP, on the same Alertmanager: a station 10 minutes slow and
  // one whose clock is right send their datagrams.
  const udpPort = await freeUdpPort();
  const redis = await Redis.start(procs);
  const amFile = path.join(dir, 'am-chain.url');
  fs.writeFileSync(amFile, am.url + '\n', { mode: 0o600 });
  const chainBoard = await Board.start(procs, { redis, udpPort, extra: ['--alertmanager-url-file', amFile] });
  t.after(() => procs.stop(chainBoard.child));
  const sock = dgram.createSocket('udp4');
  t.after(() => sock.close());
  const send = () => {
    for (const [code, behind] of [['慢钟站 slow', 600000], ['right', 0]]) {
      const record = { fzdm: code, now: localTimeText(Date.now() - behind), t1: 123 };
      sock.send(JSON.stringify(record), udpPort, '127.0.0.1');
    }
  };
  send();
  const timer = setInterval(send, 1000);
  t.after(() => clearInterval(timer));

  const page = await openPage(t, '#/station/' + encodeURIComponent('慢钟站 slow'), chainBoard.base);
  const chain = () => page.$eval('#chain', (e) => (e.hidden ? null : [e.getAttribute('data-chain'), e.textContent]));
  // Alertmanager answers, but nothing evaluates rules here: no watchdog, so silence proves nothing.
  assert.deepEqual(await eventually(async () => (await chain())?.[0] === 'nowatchdog' && chain(), 30000),
    ['nowatchdog', 'Alarms: no watchdog']);
  await page.goto(chainBoard.base + '/');  // the overview's list under the same header
  await page.screenshot({ path: path.join(SHOTS, 'alarm-chain-no-watchdog.png') });
  await page.goto(chainBoard.base + '/#/station/' + encodeURIComponent('慢钟站 slow'));
  const firingBefore = await page.$eval('#alerts', (e) => e.textContent);
  await am.post([{ labels: { alertname: 'Watchdog', severity: 'none', scope: 'chain' },
    annotations: { summary: 'The alarm chain is alive' }, startsAt: new Date().toISOString() }]);
  assert.deepEqual(await eventually(async () => (await chain())?.[0] === 'alive' && chain(), 30000),
    ['alive', 'Alarms: watched']);
  assert.equal(await page.$eval('#alerts', (e) => e.textContent), firingBefore, 'the watchdog is not counted as an alarm');
  // Beside "Redis: up", on the header's one line (their middles within a few pixels),
  // inside the window.
  await page.screenshot({ path: path.join(SHOTS, 'alarm-chain-header.png') });
  const boxes = await page.$$eval('header.top > *', (els) => els.filter((e) => !e.hidden).map((e) => {
    const r = e.getBoundingClientRect();
    return { id: e.id, middle: (r.top + r.bottom) / 2, right: r.right };
  }));
  const ids = boxes.map((b) => b.id);
  assert.equal(ids[ids.indexOf('chain') + 1], 'redis');
  const middles = boxes.map((b) => b.middle);
  assert.ok(Math.max(...middles) - Math.min(...middles) < 6, 'one line: ' + JSON.stringify(boxes));
  assert.ok(Math.max(...boxes.map((b) => b.right)) <= 1280);

  const clock = await eventually(() => page.$eval('#s-clock', (e) => e.getAttribute('data-skew') === 'off' && e.textContent), 20000);
  assert.match(clock, /^clock (599|600|601) s behind: its value alarms cannot fire/);
  await page.screenshot({ path: path.join(SHOTS, 'alarm-chain-station.png') });
  await page.goto(chainBoard.base + '/#/station/right');
  const right = await eventually(() => page.$eval('#s-clock', (e) => e.getAttribute('data-skew') === 'right' && e.textContent), 20000);
  assert.equal(right, "right (within 20 s of the board's)");
  assertClean(page);
});

test('a silence set in Alertmanager shows without a reload; a lost Alertmanager is said so', async (t) => {
  const page = await openPage(t);
  assert.ok(await eventually(async () => (await alertCells(page))['2001']?.length === 1, 30000));
  await am.silence({ station: '2001' }, 'commissioning');
  const silenced = await eventually(async () => {
    const c = (await alertCells(page))['2001'];
    return c?.[0]?.cls.includes('al-silenced') && c;
  }, 30000);
  assert.ok(silenced, 'the silence shows');
  assert.equal(await page.$eval('#alerts', (e) => e.textContent), '3 firing · 2 silenced');

  await procs.stop(am.child);
  const said = await eventually(() => page.$eval('#alerts', (e) => e.getAttribute('data-am') === 'stale' && e.textContent), 30000);
  assert.match(said, /^3 firing · 2 silenced \(Alertmanager unreachable: alerts as of \d{4}-\d\d-\d\d \d\d:\d\d:\d\d\)$/);
  // The last alerts stay in sight, greyed as out of date.
  assert.ok(await eventually(() => page.$eval('#rows .row[data-code="2002"] .alerts', (e) => e.classList.contains('stale')), 10000));
  await page.screenshot({ path: path.join(SHOTS, 'alerts-unreachable.png') });
  await page.goto(board.base + '/#/station/2002');
  const note = await eventually(() => page.$eval('#s-alertnote', (e) => !e.hidden && e.textContent), 15000);
  assert.match(note, /^Alertmanager cannot be read .*: these are the alerts as of /);
  assertClean(page);
});

test('without the URLs the board shows neither alerts nor a look-back', async (t) => {
  const redis = await Redis.start(procs);
  const plain = await Board.start(procs, { redis, extra: ['--expected', path.join(dir, 'expected')] });
  t.after(() => procs.stop(plain.child));
  const page = await openPage(t, '#/station/' + STATION, plain.base);
  assert.ok(await eventually(() => page.$eval('#s-code', (e, code) => e.textContent === code, STATION), 10000));
  await page.waitForFunction(() => document.body.getAttribute('data-alerts') === 'off', { timeout: 15000 });
  assert.equal(await page.$eval('#alerts', (e) => e.hidden), true);
  assert.equal(await page.$eval('#s-alerts', (e) => e.hidden), true);
  assert.equal(await page.$eval('#s-history', (e) => e.hidden), true);
  await page.goto(plain.base + '/');
  assert.equal(await page.$eval('#head .alerts', (e) => getComputedStyle(e).display), 'none');
  assertClean(page);
});
