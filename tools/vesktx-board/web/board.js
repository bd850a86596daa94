// The board's page: the fleet overview and one station's view, live over Server-Sent
// Events. Everything that comes from a station (codes, names, values, error texts) goes
// into the page as text (textContent, createTextNode, setAttribute), never as markup.
//
// The overview lists up to tens of thousands of stations; it renders only the rows in
// sight (a fixed row height, a pool of row elements reused while scrolling), so neither
// an event nor the once-a-second tick touches more than those rows.
'use strict';

(function board() {
  const ROW_HEIGHT = 22; // px, as --row in board.css
  const POLL_MS = 10000; // polling period when the board refuses one more live page
  const RETRY_LIVE_MS = 60000; // while polling, how often to try the live stream again
  const STATE_ORDER = { silent: 0, late: 1, unknown: 2, fresh: 3 };
  const HEX_NAME = /^(TX70|TXR\d+)$/;

  const $ = (id) => document.getElementById(id);

  // ---- the model: every station's summary, by code ---------------------------------

  const model = {
    stations: new Map(),
    counts: { fresh: 0, late: 0, silent: 0, unknown: 0 },
    redis: '',
    offsetMs: 0, // the board's clock minus ours
    detail: null, // the viewed station's detail object
  };

  function boardNow() {
    return Date.now() + model.offsetMs;
  }

  // Applies a full list or a delta (an event, or a poll of /api/stations as full).
  // A known station's summary is updated in place, so that the sorted list keeps
  // pointing at it. Returns whether the list must be filtered and sorted again.
  function applySummary(msg, full) {
    if (typeof msg.time === 'number') model.offsetMs = msg.time - Date.now();
    if (msg.counts) model.counts = msg.counts;
    if (typeof msg.redis === 'string') model.redis = msg.redis;
    if (full) model.stations.clear();
    let reorder = full;
    for (const s of msg.stations || []) {
      const code = String(s.code);
      const old = model.stations.get(code);
      if (old) {
        reorder = reorder || movesInList(old, s);
        Object.assign(old, s);
      } else {
        model.stations.set(code, s);
        reorder = true;
      }
    }
    for (const code of msg.removed || []) reorder = model.stations.delete(String(code)) || reorder;
    return reorder;
  }

  // Whether a station's new summary can change its place in the list or whether the
  // filter lets it through. A new last cycle alone moves it only when sorted by age.
  function movesInList(old, s) {
    if (old.state !== s.state) return true;
    if (view.sortKey === 'age' && old.last !== s.last) return true;
    return view.filter !== '' && JSON.stringify(old.errors) !== JSON.stringify(s.errors);
  }

  // Whole seconds since the station's last cycle, or null when it never had one.
  function ageSeconds(s) {
    if (typeof s.last !== 'number') return null;
    return Math.max(0, Math.floor((boardNow() - s.last) / 1000));
  }

  function ageText(s) {
    const a = ageSeconds(s);
    if (a === null) return 'never';
    if (a < 120) return a + ' s';
    if (a < 7200) return Math.floor(a / 60) + ' min ' + (a % 60) + ' s';
    if (a < 172800) return Math.floor(a / 3600) + ' h ' + Math.floor((a % 3600) / 60) + ' min';
    return Math.floor(a / 86400) + ' d';
  }

  function errorEntries(s) {
    const e = s.errors;
    if (!e || typeof e !== 'object') return [];
    return Object.keys(e)
      .sort()
      .map((k) => [k, String(e[k])]);
  }

  // ---- the header: counts and links -------------------------------------------------

  function renderHeader() {
    for (const st of ['fresh', 'late', 'silent', 'unknown']) {
      setText($('n-' + st), String(model.counts[st] ?? 0));
    }
    const r = model.redis || '…';
    $('redis').setAttribute('data-redis', r);
    setText($('redis'), r === 'off' ? 'Redis: off (UDP only)' : 'Redis: ' + r);
  }

  function setLive(kind, text) {
    $('live').setAttribute('data-live', kind);
    setText($('live'), text);
  }

  function setNotice(text) {
    const n = $('notice');
    n.hidden = !text;
    setText(n, text || '');
  }

  function setText(el, text) {
    if (el.textContent !== text) el.textContent = text;
  }

  // ---- the overview: filter, sort, virtual rows --------------------------------------

  const view = {
    rows: [], // the filtered, sorted summaries
    sortKey: 'state',
    sortDir: 1, // 1 ascending, -1 descending
    filter: '',
    pool: [], // row elements, reused
    dirty: true, // rows must be filtered and sorted again
  };

  function matches(s, needle) {
    if (!needle) return true;
    if (String(s.code).toLowerCase().includes(needle)) return true;
    for (const n of window.vesktxAlerts.names(String(s.code))) if (n.toLowerCase().includes(needle)) return true;
    for (const [k, v] of errorEntries(s)) {
      if (k.toLowerCase().includes(needle) || v.toLowerCase().includes(needle)) return true;
    }
    return false;
  }

  function compareCode(a, b) {
    const x = String(a.code);
    const y = String(b.code);
    return x < y ? -1 : x > y ? 1 : 0;
  }

  const comparators = {
    state: (a, b) =>
      (STATE_ORDER[a.state] ?? 9) - (STATE_ORDER[b.state] ?? 9) || compareCode(a, b),
    code: compareCode,
    age: (a, b) => compareAge(a, b) || compareCode(a, b),
  };

  // Oldest last cycle first; never seen counts as oldest.
  function compareAge(a, b) {
    const x = typeof a.last === 'number' ? a.last : -Infinity;
    const y = typeof b.last === 'number' ? b.last : -Infinity;
    return x === y ? 0 : x < y ? -1 : 1;
  }

  function rebuildRows() {
    const needle = view.filter.trim().toLowerCase();
    const rows = [];
    for (const s of model.stations.values()) if (matches(s, needle)) rows.push(s);
    const cmp = comparators[view.sortKey];
    const dir = view.sortDir;
    rows.sort((a, b) => dir * cmp(a, b));
    view.rows = rows;
    view.dirty = false;
    $('spacer').style.height = rows.length * ROW_HEIGHT + 'px';
    const total = model.stations.size;
    const shown = rows.length === total ? total + ' stations' : rows.length + ' of ' + total + ' stations';
    setText($('shown'), shown);
    $('shown').setAttribute('data-total', String(total));
    $('shown').setAttribute('data-shown', String(rows.length));
    $('shown').setAttribute('data-filter', view.filter);
  }

  function makeRow() {
    const a = document.createElement('a');
    a.className = 'row grid';
    for (const cls of ['state', 'code', 'age', 'source', 'alerts', 'errs']) {
      const span = document.createElement('span');
      span.className = cls;
      a.appendChild(span);
    }
    $('rows').appendChild(a);
    return a;
  }

  function fillRow(el, s) {
    const [stateEl, codeEl, ageEl, sourceEl, alertsEl, errsEl] = el.children;
    const code = String(s.code);
    if (el.getAttribute('data-code') !== code) {
      el.setAttribute('data-code', code);
      el.setAttribute('href', '#/station/' + encodeURIComponent(code));
    }
    const state = String(s.state);
    if (stateEl.getAttribute('data-state') !== state) {
      stateEl.setAttribute('data-state', state);
      stateEl.className = 'state st-' + state.replace(/[^a-z]/g, '');
      stateEl.textContent = state;
    }
    setText(codeEl, code);
    codeEl.setAttribute('title', code);
    setText(ageEl, ageText(s));
    setText(sourceEl, String(s.source ?? ''));
    window.vesktxAlerts.fillCell(alertsEl, code);
    fillErrors(errsEl, s);
  }

  // "key: text; key: text", keys in bold. Rebuilt only when the errors changed.
  function fillErrors(el, s) {
    const entries = errorEntries(s);
    const key = JSON.stringify(entries);
    if (el.getAttribute('data-key') === key) return;
    el.setAttribute('data-key', key);
    el.replaceChildren();
    entries.forEach(([k, v], i) => {
      if (i > 0) el.appendChild(document.createTextNode('; '));
      const b = document.createElement('b');
      b.textContent = k;
      el.appendChild(b);
      el.appendChild(document.createTextNode(': ' + v));
    });
    el.setAttribute('title', entries.map(([k, v]) => k + ': ' + v).join('\n'));
  }

  // Renders the rows in sight (and one more), nothing else.
  function renderRows() {
    if (view.dirty) rebuildRows();
    const list = $('list');
    const first = Math.floor(list.scrollTop / ROW_HEIGHT);
    const count = Math.ceil(list.clientHeight / ROW_HEIGHT) + 1;
    while (view.pool.length < count) view.pool.push(makeRow());
    $('rows').style.transform = 'translateY(' + first * ROW_HEIGHT + 'px)';
    view.pool.forEach((el, i) => {
      const s = view.rows[first + i];
      el.hidden = !s || i >= count;
      if (s && i < count) fillRow(el, s);
    });
  }

  function renderSortButtons() {
    for (const b of document.querySelectorAll('#head button')) {
      const on = b.getAttribute('data-sort') === view.sortKey;
      if (on) b.setAttribute('data-dir', view.sortDir > 0 ? 'asc' : 'desc');
      else b.removeAttribute('data-dir');
    }
  }

  function setupOverview() {
    let pending = 0;
    $('filter').addEventListener('input', () => {
      clearTimeout(pending);
      pending = setTimeout(() => {
        view.filter = $('filter').value;
        view.dirty = true;
        $('list').scrollTop = 0;
        renderRows();
      }, 120);
    });
    for (const b of document.querySelectorAll('#head button')) {
      b.addEventListener('click', () => {
        const key = b.getAttribute('data-sort');
        view.sortDir = view.sortKey === key ? -view.sortDir : 1;
        view.sortKey = key;
        view.dirty = true;
        renderSortButtons();
        renderRows();
      });
    }
    let frame = 0;
    const onScroll = () => {
      if (frame) return;
      frame = requestAnimationFrame(() => {
        frame = 0;
        renderRows();
      });
    };
    $('list').addEventListener('scroll', onScroll, { passive: true });
    window.addEventListener('resize', onScroll);
    renderSortButtons();
  }

  // ---- the station view -------------------------------------------------------------

  function el(tag, cls, text) {
    const e = document.createElement(tag);
    if (cls) e.className = cls;
    if (text !== undefined) e.textContent = text;
    return e;
  }

  function clockText(ms) {
    if (typeof ms !== 'number') return '–';
    const d = new Date(ms - model.offsetMs); // the board's time shown on our clock
    const p = (n) => String(n).padStart(2, '0');
    return (
      d.getFullYear() + '-' + p(d.getMonth() + 1) + '-' + p(d.getDate()) + ' ' +
      p(d.getHours()) + ':' + p(d.getMinutes()) + ':' + p(d.getSeconds())
    );
  }

  function renderStationSummary(code) {
    const s = model.detail || model.stations.get(code);
    setText($('s-code'), code);
    const stateEl = $('s-state');
    const state = s ? String(s.state) : 'no such station';
    stateEl.className = 'state st-' + state.replace(/[^a-z]/g, '');
    setText(stateEl, state);
    setText($('s-age'), s ? ageText(s) : '–');
    setText($('s-source'), s ? String(s.source ?? '') : '–');
    const note = $('s-note');
    const udpOnly = s && s.source === 'udp';
    note.hidden = !udpOnly;
    if (udpOnly) {
      setText(
        note,
        'This station reaches the board over UDP only: a datagram carries the record but no errors, ' +
          'so no error texts are shown, and the station counts as fresh while its record time (now) advances.',
      );
    }
  }

  // Rebuilt only when they changed, so that a selection in them survives the updates.
  function renderErrors(s) {
    const body = $('s-errors').tBodies[0];
    const entries = s ? errorEntries(s) : [];
    const key = JSON.stringify([s ? s.source : '', entries]);
    if (body.getAttribute('data-key') === key) return;
    body.setAttribute('data-key', key);
    body.replaceChildren();
    for (const [k, v] of entries) {
      const tr = el('tr');
      tr.appendChild(el('th', '', k));
      tr.appendChild(el('td', 'err', v));
      body.appendChild(tr);
    }
    $('s-noerrors').hidden = entries.length > 0;
    setText($('s-noerrors'), s && s.source === 'udp' ? 'none known (UDP only)' : 'none');
  }

  // TX70 and TXRi hold "request=answer" in hex: each half in its own wrapped block.
  function renderHex(values) {
    const box = $('s-hex');
    const names = Object.keys(values).filter((n) => HEX_NAME.test(n));
    const key = JSON.stringify(names.map((n) => [n, values[n]]));
    if (box.getAttribute('data-key') === key) return;
    box.setAttribute('data-key', key);
    box.replaceChildren();
    names.sort((a, b) => (a === 'TX70' ? -1 : b === 'TX70' ? 1 : a.localeCompare(b, 'en', { numeric: true })));
    for (const name of names) {
      const text = String(values[name]);
      const eq = text.indexOf('=');
      const div = el('div', 'hex');
      div.appendChild(el('div', 'label', name));
      div.appendChild(el('pre', '', 'request  ' + (eq < 0 ? text : text.slice(0, eq))));
      if (eq >= 0) div.appendChild(el('pre', '', 'answer   ' + text.slice(eq + 1)));
      box.appendChild(div);
    }
    if (!names.length) box.appendChild(el('p', 'none', 'none in this record'));
  }

  // A sparkline of [[ms, value], ...] over the common time span [t0, t1].
  function trendSvg(points, t0, t1) {
    const NS = 'http://www.w3.org/2000/svg';
    const W = 170;
    const H = 22;
    const svg = document.createElementNS(NS, 'svg');
    svg.setAttribute('class', 'trend');
    svg.setAttribute('viewBox', '0 0 ' + W + ' ' + H);
    svg.setAttribute('preserveAspectRatio', 'none');
    let lo = Infinity;
    let hi = -Infinity;
    for (const [, v] of points) {
      if (v < lo) lo = v;
      if (v > hi) hi = v;
    }
    const span = t1 > t0 ? t1 - t0 : 1;
    const range = hi > lo ? hi - lo : 1;
    const xy = points.map(([t, v]) => {
      const x = ((t - t0) / span) * (W - 2) + 1;
      const y = hi > lo ? H - 2 - ((v - lo) / range) * (H - 4) : H / 2;
      return x.toFixed(1) + ',' + y.toFixed(1);
    });
    if (xy.length === 1) xy.push((W - 1).toFixed(1) + ',' + xy[0].split(',')[1]);
    const line = document.createElementNS(NS, 'polyline');
    line.setAttribute('points', xy.join(' '));
    svg.appendChild(line);
    return { svg, lo, hi };
  }

  function validSeries(series) {
    return Array.isArray(series)
      ? series.filter((p) => Array.isArray(p) && typeof p[0] === 'number' && typeof p[1] === 'number')
      : [];
  }

  // One line per value: name, value, and for a numeric value its trend and range.
  function valueLine(name, v, pts, t0, now) {
    const line = el('div', 'vline');
    line.setAttribute('data-name', name);
    line.appendChild(el('span', 'vname', name));
    const text = typeof v === 'string' || typeof v === 'number' ? String(v) : JSON.stringify(v);
    const val = el('span', typeof v === 'number' ? 'val num' : 'val', HEX_NAME.test(name) ? '(shown above)' : text);
    val.setAttribute('title', text);
    line.appendChild(val);
    const cell = el('span', 'spark');
    const range = el('span', 'range');
    if (pts.length) {
      const t = trendSvg(pts, t0, Math.max(now, pts[pts.length - 1][0]));
      cell.appendChild(t.svg);
      range.textContent = t.lo === t.hi ? String(t.lo) : t.lo + ' … ' + t.hi;
      range.setAttribute('title', pts.length + ' readings');
    }
    line.appendChild(cell);
    line.appendChild(range);
    return line;
  }

  function renderValues(values, trend, now) {
    const box = $('s-values');
    let t0 = Infinity;
    for (const name of Object.keys(trend)) {
      const pts = validSeries(trend[name]);
      if (pts.length && pts[0][0] < t0) t0 = pts[0][0];
    }
    setText($('s-trendspan'), t0 < Infinity ? 'trend lines since ' + clockText(t0) : '');
    const names = Object.keys(values).sort((a, b) => a.localeCompare(b, 'en', { numeric: true }));
    box.replaceChildren(...names.map((n) => valueLine(n, values[n], validSeries(trend[n]), t0, now)));
    if (!names.length) box.appendChild(el('p', 'none', 'no record yet'));
  }

  // The station's clock against the board's (`now` against the cycle's arrival, whole
  // seconds): beyond 20 s, the bound of the clock alarm, the value alarms may be blind.
  const CLOCK_BOUND_S = 20;
  function renderClock(d) {
    const box = $('s-clock');
    const skew = d && typeof d.clock_skew === 'number' ? d.clock_skew / 1000 : null;
    if (skew === null) {
      setText(box, d ? 'not measured yet (the board needs a record of the station)' : '–');
      box.setAttribute('data-skew', '');
      return;
    }
    const s = Math.round(Math.abs(skew));
    const off = Math.abs(skew) > CLOCK_BOUND_S;
    box.setAttribute('data-skew', off ? 'off' : 'right');
    if (!off) {
      setText(box, 'right (within ' + CLOCK_BOUND_S + ' s of the board\'s)');
      return;
    }
    const text = 'clock ' + s + ' s ' + (skew < 0 ? 'behind' : 'ahead');
    setText(box, text + (skew < -30 ? ': its value alarms cannot fire (they read the last 30 s by its own time)' : ''));
  }

  function renderStation(code) {
    renderStationSummary(code);
    window.vesktxAlerts.renderStation(code);
    const d = model.detail;
    renderErrors(d || model.stations.get(code));
    const rec = d && d.record && typeof d.record === 'object' ? d.record : null;
    const values = rec && rec.values && typeof rec.values === 'object' ? rec.values : {};
    setText($('s-now'), rec && values.now !== undefined ? String(values.now) : '–');
    renderClock(d);
    $('s-now').setAttribute('data-now', rec && values.now !== undefined ? String(values.now) : '');
    const partial = rec && rec.partial === true ? ' (still looking for this station\'s keys: some values may be missing)' : '';
    setText($('s-read'), rec ? clockText(rec.read) + partial : d ? 'not yet: the board reads the values after the next cycle' : '–');
    renderHex(values);
    const trend = d && d.trend && typeof d.trend === 'object' ? d.trend : {};
    renderValues(values, trend, typeof d?.time === 'number' ? d.time : boardNow());
  }

  // ---- routing: "#/" the overview, "#/station/<code>" a station ----------------------

  // "#/station/<code>/<range>" looks back over a range (1h, 24h, 7d, 30d) as well; a code
  // is percent-encoded, so a "/" in it never reads as the range's.
  function route() {
    const m = /^#\/station\/([^/]*)(?:\/([^/]*))?$/.exec(window.location.hash);
    if (!m) return { station: null, range: null };
    const range = m[2] || null;
    try {
      return { station: decodeURIComponent(m[1]), range };
    } catch {
      return { station: m[1], range };
    }
  }

  // ---- the live stream, or polling when the board refuses one more page --------------

  const live = {
    source: null,
    station: null,
    pollTimer: 0,
    retryTimer: 0,
  };

  function render() {
    renderHeader();
    if (live.station === null) {
      renderRows();
    } else {
      renderStation(live.station);
    }
  }

  function onEvent(e) {
    let msg;
    try {
      msg = JSON.parse(e.data);
    } catch {
      return;
    }
    if (applySummary(msg, msg.full === true)) view.dirty = true;
    if (live.station !== null && msg.station && typeof msg.station === 'object') model.detail = msg.station;
    setLive('live', 'live');
    setNotice('');
    render();
  }

  function eventsUrl(station) {
    return station === null ? '/api/events' : '/api/events?station=' + encodeURIComponent(station);
  }

  function openLive() {
    stopAll();
    const src = new EventSource(eventsUrl(live.station));
    live.source = src;
    src.onmessage = onEvent;
    src.onerror = () => {
      if (live.source !== src) return;
      if (src.readyState === EventSource.CLOSED) {
        src.close();
        live.source = null;
        whyClosed();
      } else {
        setLive('lost', 'connection lost, retrying…');
      }
    };
  }

  // The stream was refused: find out why (the answer's status) and act on it.
  async function whyClosed() {
    let status = 0;
    let body = null;
    const ctl = new AbortController();
    try {
      const r = await fetch(eventsUrl(null), { signal: ctl.signal, cache: 'no-store' });
      status = r.status;
      if (status !== 200) body = await r.json().catch(() => null);
    } catch {
      status = 0;
    } finally {
      ctl.abort(); // a 200 here is a stream: let go of it at once
    }
    if (status === 401) {
      window.location.assign('/login');
      return;
    }
    if (status === 200) {
      live.retryTimer = setTimeout(openLive, 2000); // room again: live once more
      return;
    }
    if (status === 503) {
      const limit = body && typeof body.limit === 'number' ? ' (' + body.limit + ')' : '';
      setNotice(
        'The board already serves its limit of open pages' + limit + '. ' +
          'This page does not update live: it reloads the data every 10 s and tries the live stream again every minute.',
      );
    } else {
      setNotice('The board does not answer (' + (status || 'no connection') + '). Trying again every 10 s.');
    }
    startPolling();
  }

  function startPolling() {
    setLive('polling', 'polling every 10 s');
    poll();
    live.pollTimer = setInterval(poll, POLL_MS);
    live.retryTimer = setTimeout(openLive, RETRY_LIVE_MS);
  }

  async function getJson(url) {
    const r = await fetch(url, { cache: 'no-store' });
    if (r.status === 401) window.location.assign('/login');
    return { status: r.status, body: await r.json().catch(() => null) };
  }

  async function poll() {
    const station = live.station;
    try {
      const all = await getJson('/api/stations');
      if (all.status === 200 && all.body) view.dirty = applySummary(all.body, true) || view.dirty;
      if (station !== null) {
        const one = await getJson('/api/stations/' + encodeURIComponent(station));
        model.detail = one.status === 200 ? one.body : null;
      }
      if (station === live.station) render();
    } catch {
      setLive('lost', 'no connection');
    }
  }

  function stopAll() {
    if (live.source) live.source.close();
    live.source = null;
    clearInterval(live.pollTimer);
    clearTimeout(live.retryTimer);
    live.pollTimer = 0;
    live.retryTimer = 0;
  }

  function show() {
    const r = route();
    const changed = r.station !== live.station || live.source === null;
    live.station = r.station;
    $('overview').hidden = r.station !== null;
    $('station').hidden = r.station === null;
    document.title = r.station === null ? 'vesktx board' : r.station + ' · vesktx board';
    if (r.station !== null && (!model.detail || model.detail.code !== r.station)) model.detail = null;
    render();
    window.vesktxLookback.show(r.station, r.range);
    if (changed) {
      setLive('', 'connecting…');
      openLive();
    }
  }

  // Ages tick locally once a second: only the visible rows or the one station.
  function tick() {
    if (live.station === null) {
      renderRows();
    } else {
      const s = model.detail || model.stations.get(live.station);
      setText($('s-age'), s ? ageText(s) : '–');
    }
  }

  setupOverview();
  window.vesktxAlerts.onChange(() => {
    if (view.filter !== '') view.dirty = true;
    if (live.station === null) renderRows();
    else window.vesktxAlerts.renderStation(live.station);
  });
  window.addEventListener('hashchange', show);
  setInterval(tick, 1000);
  show();
})();
