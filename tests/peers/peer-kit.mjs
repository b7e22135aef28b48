// Small pieces shared by the loopback peers: bodies, JSON answers, scripted answers, requests
// held until the test lets them go, and a JSON POST to another peer over HTTPS.
import fs from 'node:fs';
import https from 'node:https';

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
      method: 'POST', ca, headers: { 'content-type': 'application/json', 'content-length': Buffer.byteLength(data) },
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
