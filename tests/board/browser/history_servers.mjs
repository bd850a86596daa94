// Real VictoriaMetrics and Alertmanager (Debian's) on free loopback ports with temporary
// data folders, for the look-back and alert tests and benchmarks, and the test tool that
// fills VictoriaMetrics with days of a station's cycles.
//
//   node tests/board/browser/history_servers.mjs fill URL CODE DAYS
//     fills the VictoriaMetrics at URL with DAYS of 5 s cycles of station CODE ending now
//     (with a 6-hour gap two days ago and a one-cycle spike of t1 three hours ago)
import fs from 'node:fs';
import path from 'node:path';

import { eventually, freePort } from './harness.mjs';

export const CYCLE_MS = 5000;

export class VictoriaMetrics {
  static async start(procs) {
    for (let attempt = 0; attempt < 5; ++attempt) {
      const port = await freePort();
      const data = fs.mkdtempSync(path.join(procs.dir, 'vm-'));
      const child = procs.start('victoria-metrics-' + port, 'victoria-metrics', [
        '-httpListenAddr=127.0.0.1:' + port, '-storageDataPath=' + data, '-retentionPeriod=100y',
        '-loggerLevel=ERROR', '-dedup.minScrapeInterval=1ms',
      ]);
      const vm = new VictoriaMetrics();
      vm.child = child;
      vm.url = `http://127.0.0.1:${port}`;
      const up = await eventually(async () => child.exitCode === null && (await vm.ready()), 15000, 100);
      if (up) return vm;
      await procs.stop(child);
    }
    throw new Error('could not start victoria-metrics');
  }

  async ready() {
    try {
      return (await fetch(this.url + '/health')).status === 200;
    } catch {
      return false;
    }
  }

  // Prometheus text lines with millisecond times, in pieces of a few MB.
  async import(lines) {
    const CHUNK = 50000;
    for (let i = 0; i < lines.length; i += CHUNK) {
      const r = await fetch(this.url + '/api/v1/import/prometheus', {
        method: 'POST',
        body: lines.slice(i, i + CHUNK).join('\n') + '\n',
      });
      if (r.status !== 204 && r.status !== 200) throw new Error('import: HTTP ' + r.status + ' ' + (await r.text()));
    }
    await fetch(this.url + '/internal/force_flush');
  }
}

// The samples of `days` of a station's 5 s cycles ending at `endMs`, as the recorder
// writes them: each numeric value, the error count and the cycle's seq. No cycle in
// [gap.from, gap.to); at `spike.at` (one cycle) value `spike.name` is `spike.value`.
export function stationCycles({ code, endMs, days, values, gap, spike }) {
  const lines = [];
  const esc = (s) => s.replace(/\\/g, '\\\\').replace(/"/g, '\\"').replace(/\n/g, '\\n');
  const st = `station="${esc(code)}"`;
  const first = Math.floor((endMs - days * 86400000) / CYCLE_MS) * CYCLE_MS;
  let seq = 0;
  for (let t = first; t <= endMs; t += CYCLE_MS) {
    ++seq;
    if (gap && t >= gap.from && t < gap.to) continue;
    const k = (t - first) / CYCLE_MS;
    for (const [name, f] of Object.entries(values)) {
      const v = spike && name === spike.name && t === spike.at ? spike.value : f(k, t);
      lines.push(`vesktx_cycle_value{${st},name="${esc(name)}"} ${v} ${t}`);
    }
    lines.push(`vesktx_cycle_errors{${st}} 0 ${t}`);
    lines.push(`vesktx_cycle_seq{${st}} ${seq} ${t}`);
  }
  return lines;
}

// A supply temperature with a daily swing, a return temperature, a pressure: whole numbers
// as the station publishes them (tenths of a degree, kPa).
export const HEATING_VALUES = {
  t1: (k) => Math.round(650 + 40 * Math.sin((2 * Math.PI * k) / 17280) + (k % 7)),
  t2: (k) => Math.round(420 + 25 * Math.sin((2 * Math.PI * k) / 17280 + 1) + (k % 5)),
  p1: (k) => 310 + (k % 3),
};

// The test's station: 7 days ending at `endMs`, a 6-hour gap ending 2 days before it and
// a one-cycle spike of t1 three hours before it.
export function testStation(code, endMs, days = 7) {
  const align = (t) => Math.floor(t / CYCLE_MS) * CYCLE_MS;
  const gap = { from: align(endMs - 2 * 86400000 - 6 * 3600000), to: align(endMs - 2 * 86400000) };
  const spike = { name: 't1', value: 4000, at: align(endMs - 3 * 3600000) };
  return { gap, spike, lines: stationCycles({ code, endMs, days, values: HEATING_VALUES, gap, spike }) };
}

export class Alertmanager {
  static async start(procs) {
    const config = path.join(procs.dir, 'alertmanager.yml');
    fs.writeFileSync(config, "route:\n  receiver: 'null'\nreceivers:\n  - name: 'null'\n");
    for (let attempt = 0; attempt < 5; ++attempt) {
      const port = await freePort();
      const data = fs.mkdtempSync(path.join(procs.dir, 'am-'));
      const child = procs.start('alertmanager-' + port, 'prometheus-alertmanager', [
        '--config.file=' + config, '--storage.path=' + data, '--web.listen-address=127.0.0.1:' + port,
        '--cluster.listen-address=', '--log.level=warn',
      ]);
      const am = new Alertmanager();
      am.child = child;
      am.url = `http://127.0.0.1:${port}`;
      const up = await eventually(async () => child.exitCode === null && (await am.ready()), 15000, 100);
      if (up) return am;
      await procs.stop(child);
    }
    throw new Error('could not start prometheus-alertmanager');
  }

  async ready() {
    try {
      return (await fetch(this.url + '/-/ready')).status === 200;
    } catch {
      return false;
    }
  }

  // Alerts as a rule evaluator posts them: [{labels, annotations, startsAt}].
  async post(alerts) {
    const r = await fetch(this.url + '/api/v2/alerts', {
      method: 'POST',
      headers: { 'content-type': 'application/json' },
      body: JSON.stringify(alerts),
    });
    if (r.status !== 200) throw new Error('alerts: HTTP ' + r.status + ' ' + (await r.text()));
  }

  // A silence of an hour on equal-label matchers ({station: '2002', alertname: 'X'}).
  async silence(labels, comment) {
    const now = Date.now();
    const r = await fetch(this.url + '/api/v2/silences', {
      method: 'POST',
      headers: { 'content-type': 'application/json' },
      body: JSON.stringify({
        matchers: Object.entries(labels).map(([name, value]) => ({ name, value, isRegex: false, isEqual: true })),
        startsAt: new Date(now - 1000).toISOString(),
        endsAt: new Date(now + 3600000).toISOString(),
        createdBy: 'test',
        comment,
      }),
    });
    if (r.status !== 200) throw new Error('silence: HTTP ' + r.status + ' ' + (await r.text()));
    return (await r.json()).silenceID;
  }
}

// The command line tool.
if (process.argv[1] && path.resolve(process.argv[1]) === path.resolve(new URL(import.meta.url).pathname)) {
  const [cmd, url, code, days] = process.argv.slice(2);
  if (cmd !== 'fill' || !url || !code) {
    console.error('usage: history_servers.mjs fill URL CODE [DAYS]');
    process.exit(2);
  }
  const vm = new VictoriaMetrics();
  vm.url = url.replace(/\/$/, '');
  const { lines, gap, spike } = testStation(code, Date.now(), Number(days || 7));
  await vm.import(lines);
  console.log(`${lines.length} samples; gap ${new Date(gap.from).toISOString()} to ${new Date(gap.to).toISOString()}; ` +
    `spike t1=${spike.value} at ${new Date(spike.at).toISOString()}`);
}
