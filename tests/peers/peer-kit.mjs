// Small pieces shared by the loopback peers: bodies, JSON answers, scripted answers, requests
// held until the test lets them go, and a JSON POST to another peer over HTTPS. Also the
// end-to-end runs' own pieces: a virtual display of their own, ending a process and waiting for
// it, and the tail of what a program said.
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import https from 'node:https';
import { setTimeout as sleep } from 'node:timers/promises';

export const MAX_BODY = 1 << 20;

// The factor by which every test deadline is widened (BV_TEST_TIME_SCALE, at least 1): a loaded
// machine gets more time, while the waits still end as soon as what they wait for happens.
export const TIME_SCALE = Math.max(1, Number(process.env.BV_TEST_TIME_SCALE) || 1);
export const scaled = (ms) => Math.round(ms * TIME_SCALE);

export function readBody(req) {
  return new Promise((resolve, reject) => {
    const chunks = [];
    let size = 0;
    req.on('data', (c) => {
      size += c.length;
      if (size > MAX_BODY) reject(new Error('body too large'));
      else chunks.push(c);
    });
    req.on('end', () => resolve(Buffer.concat(chunks)));
    req.on('error', reject);
  });
}

export function sendJson(res, status, value, headers = {}) {
  const body = JSON.stringify(value);
  res.writeHead(status, { 'content-type': 'application/json', 'content-length': Buffer.byteLength(body), ...headers });
  res.end(body);
}

// One scripted answer {status, headers?:[[name,value],...], body? or bodyBase64?, grow?}; repeated
// header names stay separate lines. grow {at, text, times} puts `text` repeated `times` times in
// place of the first `at` in the body: an answer larger than a control request may be.
export function sendScripted(res, r) {
  const headers = r.headers || [];
  let text = r.body ?? '';
  if (r.grow) text = text.replace(r.grow.at, () => r.grow.text.repeat(r.grow.times));
  const body = r.bodyBase64 !== undefined ? Buffer.from(r.bodyBase64, 'base64') : Buffer.from(text, 'utf8');
  const raw = [];
  for (const [k, v] of headers) raw.push(k, v);
  if (!headers.some(([k]) => k.toLowerCase() === 'content-length')) raw.push('content-length', String(body.length));
  res.writeHead(r.status, raw);
  res.end(body);
}

// Requests that wait until the test releases them.
export function holds() {
  let waiting = [];
  return {
    hold: () => new Promise((resolve) => waiting.push(resolve)),
    count: () => waiting.length,
    releaseAll() {
      const going = waiting;
      waiting = [];
      going.forEach((go) => go());
      return going.length;
    },
  };
}

// POSTs `body` as JSON to `url`, trusting `ca`; the parsed JSON answer.
export function postJson(url, ca, body) {
  return new Promise((resolve, reject) => {
    const data = JSON.stringify(body);
    const r = https.request(url, {
      // A connection of its own: a kept-alive one that the server closes as it idles can be
      // taken for this call at that very moment, which ends it in "socket hang up".
      method: 'POST', ca, agent: false,
      headers: { 'content-type': 'application/json', 'content-length': Buffer.byteLength(data) },
    }, (resp) => {
      const chunks = [];
      resp.on('data', (c) => chunks.push(c));
      resp.on('end', () => {
        try { resolve(JSON.parse(Buffer.concat(chunks).toString('utf8'))); } catch (e) { reject(e); }
      });
    });
    r.on('error', reject);
    r.end(data);
  });
}

// The control calls every peer has: POST /control/script (answers per path), GET /control/held,
// `release` (lets the held requests go on), GET /control/log and POST /control/log/clear.
// True when `key` ("METHOD /path") was one of them and is answered.
export function commonControl(key, input, res, { scripts, held, log, release }) {
  switch (key) {
    case 'POST /control/script':
      scripts.set(input.path, [...input.responses]);
      sendJson(res, 200, {});
      return true;
    case 'GET /control/held':
      sendJson(res, 200, { held: held.count() });
      return true;
    case `POST ${release}`:
      sendJson(res, 200, { released: held.releaseAll() });
      return true;
    case 'GET /control/log':
      sendJson(res, 200, log);
      return true;
    case 'POST /control/log/clear':
      log.length = 0;
      sendJson(res, 200, {});
      return true;
    default:
      return false;
  }
}

// The start of every HTTPS peer: standard output carries only the one start-up line (its reader
// closes it after that), so everything else printed goes to standard error; `--name value`
// options; the server's certificate and key and the test CA from the files the test made.
export function peerStartup() {
  console.log = console.info = (...a) => console.error(...a);
  process.stdout.on('error', () => {});
  const args = process.argv.slice(2);
  const option = (name) => {
    const i = args.indexOf(name);
    return i >= 0 ? args[i + 1] : undefined;
  };
  const tls = { cert: fs.readFileSync(option('--cert')), key: fs.readFileSync(option('--key')) };
  const ca = fs.readFileSync(option('--ca'));
  return { option, tls, ca };
}

// The last lines of what a program wrote, for a wait that timed out to show.
export function lastLines(text, count = 30) {
  const lines = text.split('\n');
  if (lines.at(-1) === '') lines.pop();
  return lines.slice(-count).join('\n');
}

// What a wait that timed out tells of one program: its name, whether it still runs (or how it
// ended), and the end of its standard error. Empty when it has said nothing.
export function programSaid(name, stderr, ended) {
  if (!stderr) return '';
  const state = ended === null || ended === undefined ? 'running' : `ended with ${ended}`;
  return `--- ${name} (${state}) said:\n${lastLines(stderr)}\n`;
}

// Ends `child` (a process group of its own when `group`) with `signal` and waits until it has
// exited, with SIGKILL once `graceMs` have passed. What a test started must be gone before the
// next one takes its place: an X server still ending holds its display number.
export async function endProcess(child, { signal = 'SIGTERM', group = false, graceMs = 10000 } = {}) {
  const gone = () => child.exitCode !== null || child.signalCode !== null;
  if (gone()) return;
  const exited = new Promise((resolve) => child.once('exit', resolve));
  const send = (s) => {
    try {
      if (group) process.kill(-child.pid, s);
      else child.kill(s);
    } catch {
      // Ended meanwhile.
    }
  };
  send(signal);
  await Promise.race([exited, sleep(scaled(graceMs))]);
  if (!gone()) {
    send('SIGKILL');
    await exited;
  }
}

// Resolves with `child`'s { code, signal } once what it wrote before it ended has been read:
// Node may report the exit before the last output, which is still in the pipe then. The pipes
// are not waited on to their end (a process that the child started may hold them open); what
// was in them at the exit is read by the next turn of the event loop that polls them.
export function exitedWithOutput(child) {
  return new Promise((resolve) => child.once('exit', (code, signal) => {
    setImmediate(() => setImmediate(() => resolve({ code, signal })));
  }));
}

const DISPLAY_SIZE = '1280x800';

// The listening sockets that process `pid` holds, by their inode.
function socketsOf(pid) {
  const held = new Set();
  for (const fd of fs.readdirSync(`/proc/${pid}/fd`)) {
    try {
      const m = /^socket:\[(\d+)\]$/.exec(fs.readlinkSync(`/proc/${pid}/fd/${fd}`));
      if (m) held.add(m[1]);
    } catch {
      // Closed meanwhile.
    }
  }
  return held;
}

// Why `xvfb` cannot be taken for the server of display `number`, or null when it can: it runs,
// it holds the display's listening socket in the abstract namespace (the one that clients try
// first), and a client there gets its screen size. Display numbers go round quickly (a number is
// given again the moment its server lets it go), so a test checks that its programs will reach
// its own server before it starts them.
async function notOwnDisplay(xvfb, number, size) {
  if (xvfb.exitCode !== null || xvfb.signalCode !== null) return 'it ended';
  const name = `@/tmp/.X11-unix/X${number}`;
  const listening = fs.readFileSync('/proc/net/unix', 'utf8').split('\n').slice(1)
    .map((line) => line.trim().split(/\s+/))
    .filter((f) => f[7] === name && (parseInt(f[3], 16) & 0x10000) !== 0)
    .map((f) => f[6]);
  let held;
  try {
    held = socketsOf(xvfb.pid);
  } catch {
    return 'it ended';
  }
  if (!listening.some((inode) => held.has(inode))) return `another process listens on ${name}`;
  const probe = spawn('xdotool', ['getdisplaygeometry'], {
    env: { PATH: process.env.PATH, DISPLAY: `:${number}` }, stdio: ['ignore', 'pipe', 'pipe'],
  });
  let out = '';
  probe.stdout.on('data', (d) => (out += d));
  probe.stderr.on('data', (d) => (out += d));
  const code = await Promise.race([new Promise((resolve) => probe.on('exit', resolve)),
                                   sleep(scaled(10000)).then(() => 'no answer')]);
  if (code === 'no answer') await endProcess(probe, { signal: 'SIGKILL' });
  if (code !== 0 || out.trim() !== size.replace('x', ' ')) {
    return `a client on :${number} got ${code}: ${out.trim()}`;
  }
  return null;
}

// An Xvfb of the test's own on a display number it picks itself, checked to be the one that
// answers there (another try when it is not). `stop` ends it and waits until it has gone.
// The server never resets: by default it does when its last client leaves, and the reset drops
// every connection still in its handshake, so a program that starts just as the previous one
// (or the probe below) ends fails with "cannot open display". `size` is the screen's, in pixels
// ("1280x800").
export async function startDisplay(tries = 5, { size = DISPLAY_SIZE } = {}) {
  for (let attempt = 1; ; attempt++) {
    const xvfb = spawn('Xvfb', ['-displayfd', '3', '-screen', '0', `${size}x24`,
                                '-nolisten', 'tcp', '-noreset'],
                       { stdio: ['ignore', 'ignore', 'pipe', 'pipe'] });
    let said = '';
    xvfb.stderr.on('data', (d) => (said += d));
    const number = await new Promise((resolve, reject) => {
      let text = '';
      xvfb.stdio[3].on('data', (d) => {
        text += d;
        if (text.includes('\n')) resolve(text.trim());
      });
      xvfb.on('exit', (code, signal) => reject(new Error(
        `Xvfb ended with ${code ?? signal} before it had a display:\n${lastLines(said)}`)));
    });
    const stop = () => endProcess(xvfb);
    const why = await notOwnDisplay(xvfb, number, size);
    if (!why) return { display: `:${number}`, stop };
    await stop();
    if (attempt === tries) {
      throw new Error(`Xvfb found no display of its own in ${tries} tries; on :${number} ${why}`);
    }
  }
}
