// What the browser tests start, all real and all on loopback: a redis-server, stations
// (the built vesktx under a name that gives its code, on a pseudo-terminal played by
// ctrlsim), fleetsim, the board, and Debian's Chromium driven by puppeteer-core.
// Everything started here is stopped by process id at the end; nothing else is touched.
import { execFile, spawn } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { promisify } from 'node:util';

import puppeteer from 'puppeteer-core';

const run = promisify(execFile);

export const ROOT = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../../..');
export const BUILD = path.resolve(ROOT, process.env.BUILD || 'build');
export const SHOTS = path.join(BUILD, 'board-browser');

export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// Polls `ok` (may be async) every `every` ms until it gives a true value or `limit` ms
// have passed; returns the last value.
export async function eventually(ok, limit = 20000, every = 200) {
  const end = Date.now() + limit;
  for (;;) {
    const v = await ok();
    if (v || Date.now() >= end) return v;
    await sleep(every);
  }
}

// A port of 127.0.0.1 that nobody listened on a moment ago.
export function freePort() {
  return new Promise((resolve, reject) => {
    const s = net.createServer();
    s.once('error', reject);
    s.listen(0, '127.0.0.1', () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
  });
}

// A UDP port of 127.0.0.1 that nobody is bound to a moment ago.
export async function freeUdpPort() {
  const dgram = await import('node:dgram');
  return new Promise((resolve, reject) => {
    const s = dgram.createSocket('udp4');
    s.once('error', reject);
    s.bind(0, '127.0.0.1', () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
  });
}

// The processes of one test run, stopped in reverse order (SIGTERM, SIGKILL after 3 s).
export class Processes {
  constructor(dir) {
    this.dir = dir;
    this.list = [];
  }

  start(name, cmd, args, opts = {}) {
    const log = fs.openSync(path.join(this.dir, name + '.log'), 'a');
    const child = spawn(cmd, args, { stdio: ['ignore', log, log], ...opts });
    fs.closeSync(log);
    child.name = name;
    child.exited = new Promise((r) => child.once('exit', (code, signal) => r({ code, signal })));
    this.list.push(child);
    return child;
  }

  async stop(child, signal = 'SIGTERM') {
    if (child.exitCode !== null || child.signalCode !== null) return;
    child.kill(signal);
    const done = await Promise.race([child.exited.then(() => true), sleep(3000).then(() => false)]);
    if (!done) {
      child.kill('SIGKILL');
      await child.exited;
    }
  }

  async stopAll() {
    for (const child of this.list.reverse()) await this.stop(child);
    this.list = [];
  }
}

export class Redis {
  constructor(procs, port) {
    this.procs = procs;
    this.port = port;
    this.url = `redis://127.0.0.1:${port}/0`;
  }

  static async start(procs) {
    for (let attempt = 0; attempt < 10; ++attempt) {
      const port = await freePort();
      const child = procs.start('redis-' + port, 'redis-server', [
        '--port', String(port), '--bind', '127.0.0.1', '--save', '', '--appendonly', 'no',
        '--dir', procs.dir, '--daemonize', 'no',
      ]);
      const r = new Redis(procs, port);
      r.child = child;
      const up = await eventually(async () => child.exitCode === null && (await r.ping()), 5000, 100);
      if (up) return r;
      await procs.stop(child);
    }
    throw new Error('could not start redis-server');
  }

  async ping() {
    try {
      return (await this.cli('ping')) === 'PONG';
    } catch {
      return false;
    }
  }

  // redis-cli's answer, without the final newline.
  async cli(...args) {
    const { stdout } = await run('redis-cli', ['-p', String(this.port), ...args]);
    return stdout.replace(/\n$/, '');
  }
}

// Messages on a pattern, each with the test's arrival time: [{at, channel, payload}].
// Its own small RESP reader on one socket: the messages arrive unbuffered, in order.
export class Listener {
  constructor(redis, pattern) {
    this.messages = [];
    this.buf = Buffer.alloc(0);
    this.sock = net.connect(redis.port, '127.0.0.1');
    this.sock.write(resp(['PSUBSCRIBE', pattern]));
    this.sock.on('data', (chunk) => {
      const at = Date.now();
      this.buf = Buffer.concat([this.buf, chunk]);
      for (;;) {
        const r = parseReply(this.buf, 0);
        if (!r) break;
        this.buf = this.buf.subarray(r.end);
        const v = r.value;
        if (Array.isArray(v) && v[0] === 'pmessage') this.messages.push({ at, channel: v[2], payload: v[3] });
      }
    });
    this.sock.on('error', () => {});
  }

  close() {
    this.sock.destroy();
  }

  // The next message on `channel` from now on.
  async next(channel, limit = 15000) {
    const from = this.messages.length;
    return eventually(() => this.messages.slice(from).find((m) => m.channel === channel), limit, 20);
  }
}

function resp(args) {
  return '*' + args.length + '\r\n' + args.map((a) => '$' + Buffer.byteLength(a) + '\r\n' + a + '\r\n').join('');
}

// One RESP reply from buf at i: {value, end}, or null when it is not complete yet.
function parseReply(buf, i) {
  const nl = buf.indexOf('\r\n', i);
  if (nl < 0) return null;
  const head = buf.toString('utf8', i + 1, nl);
  switch (String.fromCharCode(buf[i])) {
    case '+': case '-': case ':':
      return { value: head, end: nl + 2 };
    case '$': {
      const n = Number(head);
      if (n < 0) return { value: null, end: nl + 2 };
      if (buf.length < nl + 2 + n + 2) return null;
      return { value: buf.toString('utf8', nl + 2, nl + 2 + n), end: nl + 2 + n + 2 };
    }
    case '*': {
      const n = Number(head);
      const out = [];
      let end = nl + 2;
      for (let k = 0; k < n; ++k) {
        const r = parseReply(buf, end);
        if (!r) return null;
        out.push(r.value);
        end = r.end;
      }
      return { value: out, end };
    }
    default:
      throw new Error('not a RESP reply');
  }
}

// A two-unit station on its own simulated controller. Its code comes from the
// executable's name (vesktx-<code>), its configuration from that name plus ".ini".
export class Station {
  // redisUrl: another Redis URL than the server's (e.g. one nobody answers).
  static async start(procs, { code, redis, udpTo = 0, redisUrl = redis.url }) {
    const dir = fs.mkdtempSync(path.join(procs.dir, 'st-'));
    const link = path.join(dir, 'ttyVESK');
    const st = new Station();
    st.code = code;
    st.procs = procs;
    st.ctrlsim = procs.start('ctrlsim-' + code, path.join(BUILD, 'ctrlsim'), [
      '--units', '2', '--reg', '1:0=250', '--reg', '1:1=-200', '--link', link, '--quiet',
    ]);
    if (!(await eventually(() => fs.existsSync(link), 5000, 50))) throw new Error('ctrlsim did not start');
    const exe = path.join(dir, 'vesktx-' + code);
    fs.copyFileSync(path.join(BUILD, 'vesktx'), exe);
    fs.chmodSync(exe, 0o755);
    const udp = udpTo ? `udp-port=${await freeUdpPort()}\nudp-addrs=127.0.0.1:${udpTo}\n` : '';
    fs.writeFileSync(
      exe + '.ini',
      `com=${link}\nbaud=9600\ntimeout=100\njzs=2\njzkg=0,1,1\njzpl=0,5000,4500\n${udp}` +
        `redis=${redisUrl}\n\n[xzgs]\nt1=/10\n\n[modbus_rtu_read]\nmeter = 010300000002c40b=3-:h,2U:t1,2I:t2\n`,
    );
    st.service = procs.start('vesktx-' + code, exe, [], { cwd: dir });
    return st;
  }
}

// The board on free ports, fed by `redis` (and UDP when udpPort is given).
export class Board {
  static async start(procs, { redis, udpPort = 0, maxPages = 0, extra = [] }) {
    const b = new Board();
    const urlFile = path.join(procs.dir, 'redis-url');
    fs.writeFileSync(urlFile, redis.url + '\n', { mode: 0o600 });
    for (let attempt = 0; attempt < 5; ++attempt) {
      b.port = await freePort();
      const args = ['--listen', `127.0.0.1:${b.port}`, '--redis-url-file', urlFile, ...extra];
      if (udpPort) args.push('--udp', `127.0.0.1:${udpPort}`);
      if (maxPages) args.push('--max-pages', String(maxPages));
      b.child = procs.start('board', path.join(BUILD, 'vesktx-board'), args);
      b.base = `http://127.0.0.1:${b.port}`;
      // Any answer will do: with a login the API answers 401.
      const up = await eventually(async () => b.child.exitCode === null && (await b.get('/api/stations')).status > 0, 10000, 100);
      if (up) return b;
      await procs.stop(b.child);
    }
    throw new Error('could not start vesktx-board (see its log in ' + procs.dir + ')');
  }

  async get(p) {
    try {
      const r = await fetch(this.base + p);
      return { status: r.status, body: await r.json().catch(() => null) };
    } catch {
      return { status: 0, body: null };
    }
  }
}

export async function launchBrowser(dir) {
  const profile = fs.mkdtempSync(path.join(dir, 'chromium-'));
  return puppeteer.launch({
    executablePath: process.env.CHROMIUM || '/usr/bin/chromium',
    headless: true,
    args: [
      '--no-sandbox', '--disable-gpu', '--disable-background-networking', '--disable-component-update',
      '--disable-sync', '--no-first-run', '--user-data-dir=' + profile,
    ],
  });
}

export function tempDir() {
  return fs.mkdtempSync(path.join(os.tmpdir(), 'vesktx-board-browser-'));
}
