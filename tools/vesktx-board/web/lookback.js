// The station view's look-back: the station's values over 1 h, 24 h, 7 d or 30 d, from
// the board's /api/history (which reads VictoriaMetrics). Each drawn step carries the
// lowest and highest sample of its time, drawn as a band, so a one-cycle spike shows at
// every range; a step without a sample is a gap: the band stops there and the time
// without cycles is shaded, never bridged by a line.
'use strict';

window.vesktxLookback = (function lookback() {
  const RANGES = ['1h', '24h', '7d', '30d'];
  const RANGE_TEXT = { '1h': '1 h', '24h': '24 h', '7d': '7 days', '30d': '30 days' };
  const LABEL_PX = 230; // the name and range columns beside each chart
  const H = 54; // chart height, px
  const NS = 'http://www.w3.org/2000/svg';

  const $ = (id) => document.getElementById(id);
  const state = {
    configured: null, // from /api/history: whether the board has a VictoriaMetrics URL
    code: null,
    range: null,
    timer: 0,
    seq: 0, // the latest request: older answers are dropped
  };

  async function configured() {
    if (state.configured !== null) return state.configured;
    try {
      const r = await fetch('/api/history', { cache: 'no-store' });
      const d = await r.json();
      state.configured = r.status === 200 && d && d.configured === true;
    } catch {
      return false; // asked again next time
    }
    return state.configured;
  }

  function setStatus(text) {
    $('h-status').textContent = text;
  }

  function renderLinks(code, range) {
    const box = $('h-ranges');
    box.replaceChildren();
    for (const r of RANGES) {
      const a = document.createElement('a');
      a.textContent = RANGE_TEXT[r];
      a.setAttribute('href', '#/station/' + encodeURIComponent(code) + '/' + r);
      a.setAttribute('data-range', r);
      if (r === range) a.setAttribute('aria-current', 'true');
      box.appendChild(a);
    }
  }

  // Shows the section for a station and range (range null: only the choice of ranges).
  async function show(code, range) {
    clearTimeout(state.timer);
    const section = $('s-history');
    if (code === null) {
      section.hidden = true;
      state.code = null;
      return;
    }
    if (range !== null && !RANGES.includes(range)) range = null;
    const same = state.code === code && state.range === range;
    state.code = code;
    state.range = range;
    // A range in the address: read it at once, while asking whether the board has a
    // history at all (a board without one answers the read with 404).
    if (range !== null && state.configured !== false) {
      section.hidden = false;
      if (!same) $('h-charts').replaceChildren();
      load(code, range);
    }
    if (!(await configured())) {
      section.hidden = true;
      state.code = null;
      ++state.seq; // drop the answer of the read above
      clearTimeout(state.timer);
      return;
    }
    if (state.code !== code || state.range !== range) return; // the page moved on meanwhile
    section.hidden = false;
    renderLinks(code, range);
    if (range === null) {
      $('h-charts').replaceChildren();
      setStatus('choose a time to look back over');
    }
  }

  async function load(code, range) {
    const seq = ++state.seq;
    const width = Math.max(100, Math.round($('h-charts').clientWidth - LABEL_PX));
    setStatus('reading…');
    $('s-history').setAttribute('data-loading', 'true');
    let status = 0;
    let body = null;
    performance.mark('lookback-ask'); // the marks time the view (bench/board/lookback_time.mjs)
    try {
      const r = await fetch(
        '/api/history/' + encodeURIComponent(code) + '?range=' + range + '&points=' + width,
        { cache: 'no-store' },
      );
      status = r.status;
      body = await r.json().catch(() => null);
    } catch {
      status = 0;
    }
    if (seq !== state.seq || state.code !== code || state.range !== range) return;
    $('s-history').removeAttribute('data-loading');
    let again = 60000;
    if (status === 200 && body && typeof body.values === 'object') {
      performance.mark('lookback-answer');
      draw(body);
      performance.mark('lookback-drawn');
      again = Math.max(60000, Number(body.step) || 0);
    } else if (status === 401) {
      window.location.assign('/login');
      return;
    } else {
      const why = body && typeof body.error === 'string' ? body.error : 'no answer (' + (status || 'no connection') + ')';
      setStatus('cannot look back: ' + why + (status === 503 ? '; trying again in 5 s' : ''));
      if (status === 503) again = 5000;
    }
    state.timer = setTimeout(() => load(code, range), again);
  }

  function clockText(ms, withSeconds) {
    const d = new Date(ms);
    const p = (n) => String(n).padStart(2, '0');
    return (
      d.getFullYear() + '-' + p(d.getMonth() + 1) + '-' + p(d.getDate()) + ' ' + p(d.getHours()) + ':' +
      p(d.getMinutes()) + (withSeconds ? ':' + p(d.getSeconds()) : '')
    );
  }

  function durationText(ms) {
    const m = Math.round(ms / 60000);
    if (m < 120) return m + ' min';
    const h = Math.round(m / 60);
    return h < 72 ? h + ' h' : Math.round(h / 24) + ' days';
  }

  // Runs of consecutive steps: a step without a sample ends a run.
  function runs(points, step) {
    const out = [];
    let cur = [];
    for (const p of points) {
      if (cur.length && p[0] - cur[cur.length - 1][0] > step * 1.5) {
        out.push(cur);
        cur = [];
      }
      cur.push(p);
    }
    if (cur.length) out.push(cur);
    return out;
  }

  function validPoints(series) {
    if (!Array.isArray(series)) return [];
    return series.filter(
      (p) => Array.isArray(p) && p.length === 3 && p.every((x) => typeof x === 'number' && Number.isFinite(x)),
    );
  }

  function svgEl(tag, attrs) {
    const e = document.createElementNS(NS, tag);
    for (const [k, v] of Object.entries(attrs)) e.setAttribute(k, String(v));
    return e;
  }

  // One value's chart over [start, end] at width W: the shaded gaps, then a band per run.
  function chart(points, d, W, lo, hi) {
    const { start, end, step } = d;
    const svg = svgEl('svg', { class: 'hchart', viewBox: '0 0 ' + W + ' ' + H, preserveAspectRatio: 'none', width: W, height: H });
    const x = (t) => ((t - step / 2 - start) / (end - start)) * W;
    const y = (v) => (hi > lo ? H - 3 - ((v - lo) / (hi - lo)) * (H - 6) : H / 2);
    const parts = runs(points, step);
    // Gaps: before the first run, between runs, after the last one (times without cycles).
    const edges = [[start, start]];
    for (const r of parts) edges.push([r[0][0] - step, r[r.length - 1][0]]);
    edges.push([end, end]);
    for (let i = 0; i + 1 < edges.length; ++i) {
      const from = edges[i][1];
      const to = edges[i + 1][0];
      // The last step or two may not be written yet: no gap at the end for them.
      const last = i + 2 === edges.length;
      if (to - from < step || (last && to - from < 2 * step + 30000)) continue;
      const gx = ((from - start) / (end - start)) * W;
      const gw = ((to - from) / (end - start)) * W;
      const rect = svgEl('rect', { class: 'gap', x: gx.toFixed(1), y: 0, width: Math.max(gw, 1).toFixed(1), height: H, 'data-from': from, 'data-to': to });
      const title = svgEl('title', {});
      title.textContent = 'no cycles from ' + clockText(from) + ' to ' + clockText(to) + ' (' + durationText(to - from) + ')';
      rect.appendChild(title);
      svg.appendChild(rect);
    }
    for (const r of parts) {
      // The band: along the highest of each step, back along the lowest.
      const top = r.map((p) => x(p[0]).toFixed(1) + ',' + y(p[2]).toFixed(1));
      const bottom = r.map((p) => x(p[0]).toFixed(1) + ',' + y(p[1]).toFixed(1)).reverse();
      const path = svgEl('path', {
        class: 'band',
        d: 'M' + top.join('L') + 'L' + bottom.join('L') + 'Z',
        'data-from': r[0][0] - step,
        'data-to': r[r.length - 1][0],
      });
      svg.appendChild(path);
    }
    return svg;
  }

  function draw(d) {
    const box = $('h-charts');
    const W = Math.max(100, Math.round(box.clientWidth - LABEL_PX));
    const names = Object.keys(d.values).sort((a, b) => a.localeCompare(b, 'en', { numeric: true }));
    const rows = [];
    for (const name of names) {
      const pts = validPoints(d.values[name]);
      if (!pts.length) continue;
      let lo = Infinity;
      let hi = -Infinity;
      for (const p of pts) {
        if (p[1] < lo) lo = p[1];
        if (p[2] > hi) hi = p[2];
      }
      const row = document.createElement('div');
      row.className = 'hrow';
      row.setAttribute('data-name', name);
      row.setAttribute('data-lo', String(lo));
      row.setAttribute('data-hi', String(hi));
      const label = document.createElement('span');
      label.className = 'vname';
      label.textContent = name;
      label.setAttribute('title', name);
      const range = document.createElement('span');
      range.className = 'range';
      range.textContent = lo === hi ? String(lo) : lo + ' … ' + hi;
      row.append(label, range, chart(pts, d, W, lo, hi));
      rows.push(row);
    }
    rows.push(axis(d, W));
    box.replaceChildren(...rows);
    const steps = Math.round((d.end - d.start) / d.step);
    setStatus(
      'the last ' + (RANGE_TEXT[d.range] || String(d.range)) + ' (from ' + clockText(d.start) + '), ' + steps + ' steps of ' +
        durationText(d.step) + ', the lowest and highest of each' +
        (names.length ? '' : ': no values recorded in this time'),
    );
    $('s-history').setAttribute('data-step', String(d.step));
    $('s-history').setAttribute('data-drawn', d.range);
  }

  // Times under the charts: about six marks.
  function axis(d, W) {
    const row = document.createElement('div');
    row.className = 'hrow haxis';
    row.append(document.createElement('span'), document.createElement('span'));
    const svg = svgEl('svg', { class: 'hchart axis', viewBox: '0 0 ' + W + ' 16', width: W, height: 16 });
    const span = d.end - d.start;
    for (let i = 0; i <= 5; ++i) {
      const t = d.start + (span * i) / 5;
      const text = svgEl('text', { x: ((W * i) / 5).toFixed(1), y: 12, 'text-anchor': i === 0 ? 'start' : i === 5 ? 'end' : 'middle' });
      text.textContent = i === 5 ? 'now' : span > 2 * 86400000 ? clockText(t).slice(5) : clockText(t).slice(11);
      svg.appendChild(text);
    }
    row.appendChild(svg);
    return row;
  }

  return { show };
})();
