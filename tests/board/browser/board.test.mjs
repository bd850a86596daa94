// The board's page in headless Chromium against a real redis-server, real stations
// (vesktx on ctrlsim's pseudo-terminals), fleetsim and the board itself.
//
//   cmake --build build --target vesktx-board vesktx ctrlsim fleetsim
//   (cd tests/board/browser && npm ci)        # once; scripts/setup does it
//   BUILD=build node --test tests/board/browser/
//
// Screenshots land in $BUILD/board-browser/.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, test } from 'node:test';

import {
  BUILD, Board, Listener, Processes, Redis, SHOTS, Station, eventually, freePort, freeUdpPort, launchBrowser, sleep,
  tempDir,
} from './harness.mjs';

const HOSTILE = '<img src=x onerror=alert(1)>';
const HOSTILE_VALUE = '<script>window.__pwned=1</script><img src=y onerror=alert(2)>';
const FLEET = 20; // fleetsim's stations fleet0001 ... fleet0020
const FLEET_CODES = Array.from({ length: FLEET }, (_, i) => 'fleet' + String(i + 1).padStart(4, '0'));
const STATION_CODES = ['1001', '1002', '1003'];
const UDP_ONLY = '1004'; // its Redis answers nobody: the board sees it over UDP only
const MAX_PAGES = 3;
const CJK = /[\u4e00-\u9fff]/;

let dir;
let procs;
let redis;
let board;
let browser;
let listener;
const stations = {};
let hostileTimer = 0;


before(async () => {
  dir = tempDir();
  fs.mkdirSync(SHOTS, { recursive: true });
  procs = new Processes(dir);
  redis = await Redis.start(procs);
  listener = new Listener(redis, 'vesk:*');
  const udpPort = await freeUdpPort();
  board = await Board.start(procs, { redis, udpPort, maxPages: MAX_PAGES });
  for (const code of STATION_CODES) {
    // 1001 also sends its datagrams to the board: its source is "both".
    stations[code] = await Station.start(procs, { code, redis, udpTo: code === '1001' ? udpPort : 0 });
  }
  const nobody = `redis://127.0.0.1:${await freePort()}/0`;
  stations[UDP_ONLY] = await Station.start(procs, { code: UDP_ONLY, redis, udpTo: udpPort, redisUrl: nobody });
  procs.start('fleetsim', path.join(BUILD, 'fleetsim'), [
    '--url', redis.url, '--stations', String(FLEET), '--prefix', 'fleet', '--notify-only', '--error-every', '4',
    '--full', '1', '--workers', '2', '--warmup-ms', '0', '--duration-ms', '900000',
  ]);
  browser = await launchBrowser(dir);
});

after(async () => {
  clearInterval(hostileTimer);
  if (browser) await browser.close();
  if (listener) listener.close();
  if (procs) await procs.stopAll();
  if (dir && !process.env.KEEP) fs.rmSync(dir, { recursive: true, force: true });
});

// A new tab on the board, closed when the test `t` ends; it counts dialogs, script errors
// and content refused by the page's policy.
async function openPage(t, hash = '', base = board.base) {
  const page = await browser.newPage();
  t.after(() => page.close().catch(() => {}));
  await page.setViewport({ width: 1280, height: 900 });
  page.dialogs = [];
  page.problems = [];
  page.on('dialog', (d) => {
    page.dialogs.push(d.message());
    d.dismiss().catch(() => {});
  });
  page.on('pageerror', (e) => page.problems.push(e.message));
  page.on('console', (m) => {
    if (/Content Security Policy|Uncaught/.test(m.text())) page.problems.push(m.text());
  });
  await page.evaluateOnNewDocument(() => {
    window.alert = () => {
      window.__alerts = (window.__alerts || 0) + 1;
    };
  });
  await page.goto(base + '/' + hash);
  return page;
}

// The overview rows in sight.
function rows(page) {
  return page.$$eval('#rows .row:not([hidden])', (els) =>
    els.map((e) => ({
      code: e.getAttribute('data-code'),
      state: e.querySelector('.state').textContent,
      age: e.querySelector('.age').textContent,
      source: e.querySelector('.source').textContent,
      errs: e.querySelector('.errs').textContent,
    })),
  );
}

async function row(page, code) {
  return (await rows(page)).find((r) => r.code === code);
}

// Types a filter and waits until the list is filtered by it.
async function filter(page, text) {
  await page.$eval('#filter', (e) => {
    e.value = '';
  });
  await page.type('#filter', text);
  const applied = await eventually(() => page.$eval('#shown', (e, f) => e.getAttribute('data-filter') === f, text), 5000, 50);
  assert.ok(applied, 'filter applied: ' + text);
}

async function publishHostile() {
  // The station's order: notification, error notification, then its keys.
  await redis.cli('publish', 'vesk:rtd:' + HOSTILE, HOSTILE);
  await redis.cli('publish', 'vesk:err:' + HOSTILE, JSON.stringify({ tx70: HOSTILE_VALUE }));
  await redis.cli('set', HOSTILE + ':now', new Date().toISOString().slice(0, 19).replace('T', ' '), 'ex', '10');
  await redis.cli('set', HOSTILE + ':' + HOSTILE, HOSTILE_VALUE, 'ex', '10');
}

function assertClean(page) {
  assert.deepEqual(page.dialogs, [], 'no dialog opened');
  assert.deepEqual(page.problems, [], 'no script error, nothing refused by the page policy');
}

test('the overview lists every station and updates without a reload', async (t) => {
  const page = await openPage(t);
  const want = [...STATION_CODES, UDP_ONLY, ...FLEET_CODES].sort();
  const seen = await eventually(async () => {
    const codes = (await rows(page)).map((r) => r.code).sort();
    return JSON.stringify(codes) === JSON.stringify(want) && codes;
  }, 30000);
  assert.deepEqual(seen, want);
  assert.equal(await page.$eval('#shown', (e) => e.getAttribute('data-total')), String(want.length));

  // A station that starts publishing now appears in the open page, which is not reloaded.
  await page.evaluate(() => {
    window.__sameDocument = true;
  });
  const firstAge = (await row(page, '1001')).age;
  await publishHostile();
  hostileTimer = setInterval(() => publishHostile().catch(() => {}), 5000); // a station's period
  assert.ok(await eventually(async () => await row(page, HOSTILE), 10000), 'the new station appears');
  assert.equal(await page.evaluate(() => window.__sameDocument), true);
  assert.ok(await eventually(async () => (await row(page, '1001')).age !== firstAge, 5000), 'the age ticks');
  assert.equal((await row(page, '1001')).source, 'both');
  assertClean(page);
});

test('a hostile name and value show as text and run no script', async (t) => {
  const page = await openPage(t);
  // Its error notification follows its record notification: wait for both.
  const r = await eventually(async () => {
    const x = await row(page, HOSTILE);
    return x && x.errs !== '' && x;
  }, 10000);
  assert.ok(r);
  assert.equal(r.errs, 'tx70: ' + HOSTILE_VALUE);
  const codeText = await page.$eval(`#rows .row[data-code="${CSS_escape(HOSTILE)}"] .code`, (e) => e.textContent);
  assert.equal(codeText, HOSTILE);

  await page.goto(board.base + '/#/station/' + encodeURIComponent(HOSTILE));
  const value = await eventually(
    () => page.$eval('#s-values', (box, name) => {
      const line = [...box.querySelectorAll('.vline')].find((l) => l.getAttribute('data-name') === name);
      return line ? line.querySelector('.val').textContent : '';
    }, HOSTILE),
    20000,
  );
  assert.equal(value, HOSTILE_VALUE);
  assert.equal(await page.$eval('#s-code', (e) => e.textContent), HOSTILE);
  assert.equal(await page.$eval('#s-errors', (e) => e.textContent), 'tx70' + HOSTILE_VALUE);
  assert.equal(await page.$$eval('img, script:not([src])', (els) => els.length), 0);
  assert.equal(await page.evaluate(() => window.__pwned ?? window.__alerts ?? 0), 0);
  assertClean(page);
});

// For the attribute selector above: a code as a CSS string.
function CSS_escape(s) {
  return s.replace(/["\\]/g, '\\$&');
}

test('the station view shows what redis-cli GET gives for the same cycle', async (t) => {
  const page = await openPage(t, '#/station/1001');
  const shown = (name) =>
    page.$$eval('#s-values .vline', (ls, n) => {
      const l = ls.find((x) => x.getAttribute('data-name') === n);
      return l ? l.querySelector('.val').textContent : null;
    }, name);
  // Both read at about the same time; a cycle boundary between the reads can part them.
  const same = await eventually(async () => {
    const pageNow = await page.$eval('#s-now', (e) => e.getAttribute('data-now'));
    const pageT2 = await shown('t2');
    const [now, t2] = [await redis.cli('get', '1001:now'), await redis.cli('get', '1001:t2')];
    return pageNow !== '' && pageNow === now && pageT2 === t2 && { now, t2 };
  }, 30000, 500);
  assert.ok(same, 'the page shows the record that Redis holds');
  assert.equal(same.t2, '-200');
  assert.match(await page.$eval('#s-hex', (e) => e.textContent), /TX70request\s+70[0-9a-f]+answer\s+[0-9a-f]+/);
  assertClean(page);
});

test('a station seen over UDP only is fresh, has no error texts, and the page says why', async (t) => {
  const page = await openPage(t);
  const r = await eventually(async () => {
    const x = await row(page, UDP_ONLY);
    return x?.state === 'fresh' && x;
  }, 20000);
  assert.ok(r, 'fresh');
  assert.equal(r.source, 'udp');
  assert.equal(r.errs, '');
  assert.match(await page.$eval('.legend', (e) => e.textContent), /UDP-only station shows no error texts/);
  await page.goto(board.base + '/#/station/' + UDP_ONLY);
  const note = await eventually(() => page.$eval('#s-note', (e) => !e.hidden && e.textContent), 10000);
  assert.match(note, /UDP only.*no error texts.*fresh while its record time \(now\) advances/);
  assert.equal(await page.$eval('#s-noerrors', (e) => e.textContent), 'none known (UDP only)');
  assert.ok(await eventually(() => page.$eval('#s-now', (e) => e.getAttribute('data-now')), 15000), 'its record');
  assertClean(page);
});

test('stopping a controller and a station', { concurrency: true }, async (t) => {
  await Promise.all([
    t.test('a stopped controller keeps its station fresh with its errors, in Chinese', async (t) => {
      const page = await openPage(t);
      await filter(page, '1002');
      await procs.stop(stations['1002'].ctrlsim);
      const withErrors = await eventually(async () => {
        const r = await row(page, '1002');
        return r && /tx70|tx_open/.test(r.errs) && r;
      }, 30000);
      assert.ok(withErrors, 'errors shown');
      // The first cycles report the failed reads; once the port is gone for good, the
      // station says so in Chinese (tx_open). All the while it stays fresh.
      const until = Date.now() + 30000;
      let chinese = null;
      while (Date.now() < until && !chinese) {
        const r = await row(page, '1002');
        assert.equal(r.state, 'fresh', JSON.stringify(r));
        assert.match(r.errs, /tx70|tx_open/);
        if (CJK.test(r.errs)) chinese = r;
        await sleep(500);
      }
      assert.ok(chinese, 'a Chinese error text');
      // The station view: the same texts, drawn with a CJK font.
      await page.goto(board.base + '/#/station/1002');
      const text = await eventually(() => page.$eval('#s-errors', (e) => e.textContent), 10000);
      assert.match(text, CJK);
      await page.bringToFront(); // a tab in the background is not laid out
      let fonts = [];
      const cjkFont = await eventually(async () => {
        fonts = await fontsOf(page, '#s-errors td.err');
        return fonts.some((f) => /CJK/.test(f.familyName) && f.glyphCount > 0);
      }, 10000);
      assert.ok(cjkFont, 'drawn with a CJK font: ' + JSON.stringify(fonts));
      await page.screenshot({ path: path.join(SHOTS, 'station-errors.png') });
      assertClean(page);
    }),
    t.test('a stopped station goes late, then silent, not before 7 s and 10 s', async (t) => {
      const page = await openPage(t);
      await filter(page, '1003');
      assert.ok(await eventually(async () => (await row(page, '1003'))?.state === 'fresh', 15000));
      const last = await listener.next('vesk:rtd:1003');
      assert.ok(last, 'a notification from 1003');
      await procs.stop(stations['1003'].service, 'SIGKILL');
      const seen = []; // [state, ms after the last notification]
      await eventually(async () => {
        const r = await row(page, '1003');
        if (r && r.state !== seen.at(-1)?.[0]) seen.push([r.state, Date.now() - last.at]);
        return r?.state === 'silent';
      }, 25000, 100);
      assert.deepEqual(seen.map((s) => s[0]), ['fresh', 'late', 'silent'], JSON.stringify(seen));
      // Lower bounds only; 50 ms for the two subscribers' different delivery.
      assert.ok(seen[1][1] >= 7000 - 50, 'late after ' + seen[1][1] + ' ms');
      assert.ok(seen[2][1] >= 10000 - 50, 'silent after ' + seen[2][1] + ' ms');
      assertClean(page);
    }),
  ]);
});

test('the overview filters by code or error text and sorts by state, code and age', async (t) => {
  const page = await openPage(t);
  await eventually(async () => (await rows(page)).length > FLEET, 10000);
  // By state, worst first: the stopped station 1003 (silent) leads.
  assert.equal((await rows(page))[0].code, '1003');
  // An error text: only 1002 reports the lost port.
  await filter(page, '串口');
  assert.ok(await eventually(async () => JSON.stringify((await rows(page)).map((r) => r.code)) === '["1002"]', 5000));
  // A code part: the fleet's stations 0010 to 0019.
  await filter(page, 'fleet001');
  const tens = await eventually(async () => {
    const codes = (await rows(page)).map((r) => r.code);
    return codes.length === 10 && codes;
  }, 5000);
  assert.deepEqual(tens, FLEET_CODES.slice(9, 19));
  // By code, then reversed.
  await filter(page, 'fleet');
  await page.click('#head button[data-sort="code"]');
  await page.click('#head button[data-sort="code"]');
  const down = await eventually(async () => {
    const codes = (await rows(page)).map((r) => r.code);
    return codes[0] === 'fleet0020' && codes;
  }, 5000);
  assert.deepEqual(down, [...FLEET_CODES].reverse());
  // By age: the oldest last cycle first, so the seconds shown never grow down the list.
  await page.click('#head button[data-sort="age"]');
  const seconds = (await rows(page)).map((r) => Number(/^(\d+) s$/.exec(r.age)[1]));
  assert.deepEqual(seconds, [...seconds].sort((x, y) => y - x), JSON.stringify(seconds));
  assertClean(page);
});

// The fonts that Chromium drew the element's text with (DevTools protocol).
async function fontsOf(page, selector) {
  const cdp = await page.createCDPSession();
  await cdp.send('DOM.enable');
  await cdp.send('CSS.enable');
  const { root } = await cdp.send('DOM.getDocument');
  const { nodeId } = await cdp.send('DOM.querySelector', { nodeId: root.nodeId, selector });
  const { fonts } = await cdp.send('CSS.getPlatformFontsForNode', { nodeId });
  await cdp.detach();
  return fonts;
}

test('screenshots of the overview and a station view', async (t) => {
  const page = await openPage(t);
  await page.setViewport({ width: 1280, height: 760 });
  await eventually(async () => (await rows(page)).length > FLEET, 10000);
  await eventually(() => page.$eval('#live', (e) => e.getAttribute('data-live') === 'live'), 15000);
  await page.screenshot({ path: path.join(SHOTS, 'overview.png') });
  await page.goto(board.base + '/#/station/1001');
  await eventually(() => page.$$eval('#s-values svg.trend', (s) => s.length > 0), 15000);
  await page.setViewport({ width: 1280, height: 1100 });
  await page.screenshot({ path: path.join(SHOTS, 'station.png') });
  assertClean(page);
});

test('one page more than the limit is told so and polls', async (t) => {
  // Every place taken by a stream held by this test. The board notices a closed page at
  // its next write to it (a keep-alive at the latest, every 15 s), so the places of the
  // tabs closed just before may still be taken: a refusal before this test holds them
  // all is tried again.
  const held = [];
  const deadline = Date.now() + 45000;
  while (held.length <= MAX_PAGES && Date.now() < deadline) {
    const ctl = new AbortController();
    const r = await fetch(board.base + '/api/events', { signal: ctl.signal });
    if (r.status === 200) {
      held.push(ctl);
      continue;
    }
    assert.equal(r.status, 503);
    assert.deepEqual(await r.json(), { error: 'too many open pages', limit: MAX_PAGES });
    if (held.length === MAX_PAGES) break;
    t.diagnostic(`refused with ${held.length} of ${MAX_PAGES} held: a closed tab's place is not free yet`);
    await sleep(1000);
  }
  assert.equal(held.length, MAX_PAGES, 'streams held');
  const page = await openPage(t);
  try {
    const notice = await eventually(() => page.$eval('#notice', (e) => !e.hidden && e.textContent), 15000);
    assert.match(notice, new RegExp('limit of open pages \\(' + MAX_PAGES + '\\)'));
    assert.equal(await page.$eval('#live', (e) => e.getAttribute('data-live')), 'polling');
    assert.ok(await eventually(async () => (await rows(page)).length > FLEET, 10000), 'rows from polling');
  } finally {
    for (const ctl of held) ctl.abort();
  }
});

test('the sign-in page: a wrong password is told so, the right one opens the board', async (t) => {
  const password = 'correct horse battery';
  const line = execFileSync(path.join(BUILD, 'vesktx-board'), ['--hash-password'], { input: password + '\n' });
  const file = path.join(dir, 'login');
  fs.writeFileSync(file, line, { mode: 0o600 });
  const guarded = await Board.start(procs, { redis, extra: ['--login', file] });
  t.after(() => procs.stop(guarded.child));
  const page = await openPage(t, '', guarded.base);
  assert.equal(new URL(page.url()).pathname, '/login');
  assert.equal(await page.$eval('#failed', (e) => e.hidden), true);

  await page.type('#secret', 'wrong');
  await Promise.all([page.waitForNavigation(), page.click('button[type=submit]')]);
  assert.equal(new URL(page.url()).search, '?failed=1');
  assert.equal(await page.$eval('#failed', (e) => e.hidden), false);

  await page.type('#secret', password);
  await Promise.all([page.waitForNavigation(), page.click('button[type=submit]')]);
  assert.equal(new URL(page.url()).pathname, '/');
  assert.ok(await eventually(async () => (await rows(page)).length > FLEET, 15000), 'the overview');
  assert.ok(await eventually(() => page.$eval('#live', (e) => e.getAttribute('data-live') === 'live'), 10000));
  assertClean(page);
});

// Last: it stops the redis-server.
test('while the Redis link is down every Redis station is unknown, never silent', async (t) => {
  const page = await openPage(t);
  await page.setViewport({ width: 1280, height: 1000 }); // every row in sight
  await eventually(async () => (await rows(page)).length > FLEET, 10000);
  clearInterval(hostileTimer);
  await procs.stop(redis.child);
  assert.ok(await eventually(() => page.$eval('#redis', (e) => e.getAttribute('data-redis') === 'down'), 15000));
  const redisOnly = (r) => r.code !== UDP_ONLY && r.code !== '1001'; // 1001 sends datagrams too
  assert.ok(await eventually(async () => (await rows(page)).filter(redisOnly).every((r) => r.state === 'unknown'), 10000));
  // Long past the silent bound: still unknown, the UDP-only station still fresh.
  const until = Date.now() + 11000;
  while (Date.now() < until) {
    const all = await rows(page);
    assert.deepEqual(all.filter(redisOnly).filter((r) => r.state !== 'unknown'), []);
    assert.equal(all.find((r) => r.code === UDP_ONLY).state, 'fresh');
    assert.notEqual(all.find((r) => r.code === '1001').state, 'silent');
    await sleep(1000);
  }
  assert.equal(await page.$eval('#n-silent', (e) => e.textContent), '0');
  await page.screenshot({ path: path.join(SHOTS, 'redis-down.png') });
  assertClean(page);
});
