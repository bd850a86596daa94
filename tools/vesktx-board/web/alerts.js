// What is firing, from the board's copy of Alertmanager's alerts (/api/alerts, which the
// board reads from Alertmanager every 5 s): the count in the header, a mark per station in
// the overview, and the list with start times in the station view. Silenced and inhibited
// alerts are marked as such; when Alertmanager cannot be read the page says since when and
// greys what it shows. Everything from an alert is put in as text.
'use strict';

window.vesktxAlerts = (function alerts() {
  const POLL_MS = 5000;
  const STALE_MS = 20000; // the board's copy is older than this: shown as out of date
  const SEVERITY_ORDER = { critical: 0, error: 1, warning: 2, info: 3 };

  const $ = (id) => document.getElementById(id);
  const state = {
    data: null, // the last answer of /api/alerts
    byStation: new Map(), // code -> alerts, firing first
    fleet: [], // alerts without a station label
    offsetMs: 0, // the board's clock minus ours
    listeners: [],
    failed: false, // the board itself did not answer
  };

  function on() {
    return state.data !== null && state.data.alertmanager !== 'off';
  }

  function stale() {
    const d = state.data;
    if (!d || d.alertmanager === 'off') return false;
    if (state.failed || d.alertmanager !== 'up') return true;
    return typeof d.checked === 'number' && Date.now() + state.offsetMs - d.checked > STALE_MS;
  }

  const rank = (a) => (a.state === 'firing' ? 0 : a.state === 'inhibited' ? 1 : 2);
  const bySeverity = (a, b) =>
    rank(a) - rank(b) ||
    (SEVERITY_ORDER[a.severity] ?? 9) - (SEVERITY_ORDER[b.severity] ?? 9) ||
    (a.startsAt || 0) - (b.startsAt || 0);

  function index(d) {
    state.byStation = new Map();
    state.fleet = [];
    for (const a of Array.isArray(d.alerts) ? d.alerts : []) {
      if (!a || typeof a !== 'object') continue;
      if (typeof a.station !== 'string' || a.station === '') {
        state.fleet.push(a);
        continue;
      }
      if (!state.byStation.has(a.station)) state.byStation.set(a.station, []);
      state.byStation.get(a.station).push(a);
    }
    for (const list of state.byStation.values()) list.sort(bySeverity);
    state.fleet.sort(bySeverity);
  }

  async function poll() {
    try {
      const r = await fetch('/api/alerts', { cache: 'no-store' });
      if (r.status !== 200) throw new Error(String(r.status));
      const d = await r.json();
      if (!d || typeof d !== 'object') throw new Error('not JSON');
      state.data = d;
      state.failed = false;
      if (typeof d.checked === 'number' && d.alertmanager === 'up') state.offsetMs = d.checked - Date.now();
      index(d);
    } catch {
      state.failed = true;
    }
    renderHeader();
    for (const f of state.listeners) f();
  }

  function clockText(ms) {
    if (typeof ms !== 'number' || ms <= 0) return '–';
    const d = new Date(ms - state.offsetMs);
    const p = (n) => String(n).padStart(2, '0');
    return (
      d.getFullYear() + '-' + p(d.getMonth() + 1) + '-' + p(d.getDate()) + ' ' +
      p(d.getHours()) + ':' + p(d.getMinutes()) + ':' + p(d.getSeconds())
    );
  }

  function agoText(ms) {
    if (typeof ms !== 'number' || ms <= 0) return '';
    const s = Math.max(0, Math.floor((Date.now() + state.offsetMs - ms) / 1000));
    if (s < 120) return s + ' s ago';
    if (s < 7200) return Math.floor(s / 60) + ' min ago';
    if (s < 172800) return Math.floor(s / 3600) + ' h ' + Math.floor((s % 3600) / 60) + ' min ago';
    return Math.floor(s / 86400) + ' d ago';
  }

  function counts() {
    const d = state.data || {};
    return { firing: d.firing | 0, silenced: d.silenced | 0, inhibited: d.inhibited | 0 };
  }

  // Whether silence can be trusted: Alertmanager answers and holds the rules' always-firing
  // Watchdog (so VictoriaMetrics and vmalert work too).
  function renderChain() {
    const box = $('chain');
    if (!box) return;
    box.hidden = !on();
    if (!on()) return;
    let chain = 'alive';
    let text = 'Alarms: watched';
    let title = 'Alertmanager answers and holds the watchdog: VictoriaMetrics, vmalert and Alertmanager work, no alarm means all is well';
    if (stale()) {
      chain = 'down';
      text = 'Alarms: Alertmanager unreachable';
      title = 'The board cannot read Alertmanager' + (state.data && state.data.error ? ' (' + state.data.error + ')' : '') +
        ': whether alarms reach anyone is unknown';
    } else if (state.data.watchdog !== true) {
      chain = 'nowatchdog';
      text = 'Alarms: no watchdog';
      title = 'Alertmanager answers but has no Watchdog alert: vmalert or VictoriaMetrics is not running, so no alarm can fire';
    }
    box.setAttribute('data-chain', chain);
    box.textContent = text;
    box.setAttribute('title', title);
  }

  function renderHeader() {
    renderChain();
    const box = $('alerts');
    if (!box) return;
    box.hidden = !on();
    document.body.setAttribute('data-alerts', on() ? 'on' : 'off');
    if (!on()) return;
    const c = counts();
    const old = stale();
    const am = state.failed ? 'down' : String(state.data.alertmanager);
    box.setAttribute('data-firing', String(c.firing));
    box.setAttribute('data-am', old ? 'stale' : am);
    let text = c.firing + ' firing';
    if (c.silenced) text += ' · ' + c.silenced + ' silenced';
    if (c.inhibited) text += ' · ' + c.inhibited + ' inhibited';
    if (old) {
      const since = state.data.ok ? 'alerts as of ' + clockText(state.data.ok) : 'no alerts read yet';
      text += ' (Alertmanager unreachable: ' + since + ')';
    }
    box.textContent = text;
    const lines = state.fleet.map((a) => a.alertname + (a.state !== 'firing' ? ' (' + a.state + ')' : '') + ': ' + a.summary);
    if (state.data.error) lines.unshift('Alertmanager: ' + state.data.error);
    box.setAttribute('title', lines.length ? lines.join('\n') : 'alerts from Alertmanager, read every 5 s');
  }

  function forStation(code) {
    return state.byStation.get(code) || [];
  }

  function badge(a) {
    const b = document.createElement('b');
    b.className = 'al sev-' + String(a.severity).replace(/[^a-z]/g, '') + ' al-' + a.state;
    b.textContent = String(a.alertname) + (a.state === 'silenced' ? ' (silenced)' : a.state === 'inhibited' ? ' (inhibited)' : '');
    return b;
  }

  // The overview's cell of one station: a badge per alert, firing ones first.
  function fillCell(el, code) {
    const list = forStation(code);
    const key = stale() + JSON.stringify(list.map((a) => [a.alertname, a.state, a.severity, a.summary]));
    if (el.getAttribute('data-key') === key) return;
    el.setAttribute('data-key', key);
    el.setAttribute('data-firing', String(list.filter((a) => a.state === 'firing').length));
    el.classList.toggle('stale', stale());
    el.replaceChildren(...list.map(badge));
    el.setAttribute('title', list.map((a) => a.alertname + ' (' + a.state + '): ' + a.summary).join('\n'));
  }

  // The station view's section: every alert of the station with its start time.
  function renderStation(code) {
    const section = $('s-alerts');
    if (!section) return;
    section.hidden = !on();
    if (!on()) return;
    const list = forStation(code);
    const body = $('s-alertlist').tBodies[0];
    const old = stale();
    const key = old + JSON.stringify(list);
    const note = $('s-alertnote');
    note.hidden = !old;
    if (old) {
      note.textContent =
        'Alertmanager cannot be read' + (state.data.error ? ' (' + state.data.error + ')' : '') + ': ' +
        (state.data.ok ? 'these are the alerts as of ' + clockText(state.data.ok) + '.' : 'no alerts were read yet.');
    }
    $('s-noalerts').hidden = list.length > 0;
    if (body.getAttribute('data-key') === key) {
      for (const td of body.querySelectorAll('td.ago')) td.textContent = agoText(Number(td.getAttribute('data-ms')));
      return;
    }
    body.setAttribute('data-key', key);
    section.classList.toggle('stale', old);
    body.replaceChildren();
    for (const a of list) {
      const tr = document.createElement('tr');
      tr.className = 'al-' + a.state;
      tr.setAttribute('data-alertname', String(a.alertname));
      tr.setAttribute('data-state', String(a.state));
      const cell = (cls, text) => {
        const td = document.createElement('td');
        td.className = cls;
        td.textContent = text;
        tr.appendChild(td);
        return td;
      };
      cell('since', clockText(a.startsAt));
      cell('ago', agoText(a.startsAt)).setAttribute('data-ms', String(a.startsAt));
      const name = cell('name', '');
      name.appendChild(badge(a));
      cell('sev', String(a.severity));
      cell('astate', String(a.state));
      const summary = cell('summary', String(a.summary));
      if (a.summary_zh) {
        summary.appendChild(document.createElement('br'));
        const zh = document.createElement('span');
        zh.className = 'zh';
        zh.textContent = String(a.summary_zh);
        summary.appendChild(zh);
      }
      body.appendChild(tr);
    }
  }

  function names(code) {
    return forStation(code).map((a) => String(a.alertname));
  }

  // Without an Alertmanager URL the board says "off" at once; a board does not gain one
  // while it runs, so the page stops asking.
  const timer = setInterval(() => {
    if (state.data && state.data.alertmanager === 'off') clearInterval(timer);
    else poll();
  }, POLL_MS);
  poll();

  return {
    on,
    fillCell,
    renderStation,
    names,
    onChange: (f) => state.listeners.push(f),
  };
})();
