// Loopback stand-in of the website's mod API for the account, library and update tests.
//
//   node mod-api.mjs --cert server.pem --key server.key --ca ca.pem --identity https://localhost:P
//
// HTTPS on 127.0.0.1 with a port chosen by the system; URLs use the host name "localhost". Prints
// one line to stdout, {"port":P,"origin":"https://localhost:P"}, and ends when its standard input
// closes.
//
// Every API request is checked as the real server checks it, before anything else happens:
// "Authorization: DPoP <token>" names an access token that the identity server (--identity, its
// POST /control/introspect) knows and that is bound (cnf.jkt) to the key of the request's DPoP
// proof; the proof is a valid ES256 "dpop+jwt" signed by its embedded key, with `htm` the
// method, `htu` the request URL without query, `iat` within 60 s of now, a `jti` never seen
// before, and `ath` the SHA-256 of the token. A failed check answers 401 with
// {"error":code,"detail":reason} and `WWW-Authenticate: DPoP error="code"`, where the code is
// "invalid_dpop_proof" for a fault of the proof and "invalid_token" for one of the token (unknown,
// expired, or bound to another key), as RFC 9449 has it.
//
// Resources (the mod id and release id are single percent-decoded path segments):
//   GET  /api/mods/{mod}/releases/{release}/manifest   the manifest set by /control/release
//   POST /api/mods/{mod}/download?releaseId=R[&resume=true]
//                                     {"downloadUrl","fileId"} (or the array form) of that release
//   POST /api/mods/latest             the array set by /control/latest (default [])
// An unknown mod or release is 404 {"detail":"not found"}.
//
// Control (JSON bodies and answers):
//   POST /control/release  {modId, releaseId, manifest (object), downloadUrl, fileId?
//                           (the ticket's; default manifest.fileId), ticketArray?}
//   POST /control/latest   {answer: any JSON}           the answer of api/mods/latest
//   POST /control/script   {path, responses:[{status, headers?:[[name,value],...], body? or
//                           bodyBase64?, grow?, hold?, repeat?}]}   answers for a raw request path
//                           ("/api/mods/a%2Fb/download"), or "*" for any path, given after the
//                           checks above pass; each is used once, except one with repeat:true,
//                           which stays; when none is left the resources answer
//   GET  /control/held     {"held":n}        POST /control/release-held lets them go on
//   GET  /control/log      every API request, oldest first: {method, path, query, segments,
//                           authorization, proof (claims), body, status, rejected (reason)}
//   POST /control/log/clear
import https from 'node:https';
import crypto from 'node:crypto';
import { calculateJwkThumbprint, compactVerify, EmbeddedJWK, decodeProtectedHeader } from 'jose';
import { commonControl, holds, peerStartup, postJson, readBody, sendJson, sendScripted } from './peer-kit.mjs';

const { option, tls, ca } = peerStartup();
const identity = option('--identity');

const server = https.createServer(tls);
await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
const { port } = server.address();
const origin = `https://localhost:${port}`;

const releases = new Map();  // `${modId}\n${releaseId}` -> {manifest, downloadUrl, fileId, ticketArray}
let latest = [];
const scripts = new Map();    // raw path or "*" -> responses
const seenJti = new Set();
const log = [];
const held = holds();

function introspect(token) {
  return postJson(new URL('/control/introspect', identity), ca, { token });
}

// The reason a request fails the resource server's checks, or null. A reason starting with
// "proof" is a fault of the proof.
async function check(req, rawPath, entry) {
  const auth = req.headers.authorization || '';
  if (!auth.startsWith('DPoP ')) return 'no DPoP authorization';
  const token = auth.slice(5);
  const proof = req.headers.dpop;
  if (typeof proof !== 'string') return 'proof missing';
  let header;
  let claims;
  try {
    header = decodeProtectedHeader(proof);
    if (header.typ !== 'dpop+jwt') return 'proof typ';
    const verified = await compactVerify(proof, EmbeddedJWK, { algorithms: ['ES256'] });
    claims = JSON.parse(new TextDecoder().decode(verified.payload));
  } catch (e) {
    return `proof signature: ${e.code || e}`;
  }
  entry.proof = claims;
  if (claims.htm !== req.method) return 'proof htm';
  if (claims.htu !== `${origin}${rawPath}`) return `proof htu ${claims.htu}`;
  const now = Math.floor(Date.now() / 1000);
  if (!Number.isInteger(claims.iat) || Math.abs(now - claims.iat) > 60) return 'proof iat';
  if (typeof claims.jti !== 'string' || !claims.jti) return 'proof jti';
  if (seenJti.has(claims.jti)) return 'proof replayed';
  seenJti.add(claims.jti);
  const ath = crypto.createHash('sha256').update(token, 'ascii').digest('base64url');
  if (claims.ath !== ath) return 'proof ath';
  const info = await introspect(token);
  if (!info.active) return 'unknown or expired token';
  const thumbprint = await calculateJwkThumbprint(header.jwk, 'sha256');
  if (info.jkt !== thumbprint) return 'token not bound to the proof key';
  entry.sub = info.sub;
  return null;
}

async function scripted(res, rawPath) {
  for (const key of [rawPath, '*']) {
    const queue = scripts.get(key);
    if (!queue || !queue.length) continue;
    const r = queue[0];
    if (!r.repeat) queue.shift();
    if (r.hold) await held.hold();
    sendScripted(res, r);
    return true;
  }
  return false;
}

function resource(req, res, segments, url, body) {
  const notFound = () => sendJson(res, 404, { detail: 'not found' });
  if (segments[0] !== 'api' || segments[1] !== 'mods') return notFound();
  if (segments.length === 3 && segments[2] === 'latest' && req.method === 'POST') {
    return sendJson(res, 200, latest);
  }
  if (segments.length === 6 && segments[3] === 'releases' && segments[5] === 'manifest' && req.method === 'GET') {
    const r = releases.get(`${segments[2]}\n${segments[4]}`);
    return r ? sendJson(res, 200, r.manifest) : notFound();
  }
  if (segments.length === 4 && segments[3] === 'download' && req.method === 'POST') {
    const r = releases.get(`${segments[2]}\n${url.searchParams.get('releaseId')}`);
    if (!r) return notFound();
    return sendJson(res, 200, r.ticketArray ? [r.downloadUrl, r.fileId] : { downloadUrl: r.downloadUrl, fileId: r.fileId });
  }
  return notFound();
}

async function control(req, res, url, body) {
  const input = body.length ? JSON.parse(body.toString('utf8')) : {};
  const key = `${req.method} ${url.pathname}`;
  if (commonControl(key, input, res, { scripts, held, log, release: '/control/release-held' })) return;
  switch (key) {
    case 'POST /control/release':
      releases.set(`${input.modId}\n${input.releaseId}`, {
        manifest: input.manifest,
        downloadUrl: input.downloadUrl,
        fileId: input.fileId ?? input.manifest?.fileId,
        ticketArray: !!input.ticketArray,
      });
      return sendJson(res, 200, {});
    case 'POST /control/latest':
      latest = input.answer;
      return sendJson(res, 200, {});
    default:
      return sendJson(res, 404, { error: 'unknown control' });
  }
}

server.on('request', async (req, res) => {
  try {
    const url = new URL(req.url, origin);
    const body = await readBody(req);
    if (url.pathname.startsWith('/control/')) return await control(req, res, url, body);
    const rawPath = req.url.split('?')[0];
    const segments = rawPath.split('/').slice(1).map((s) => {
      try { return decodeURIComponent(s); } catch { return s; }
    });
    const entry = {
      method: req.method,
      path: rawPath,
      query: url.search.slice(1),
      segments,
      authorization: req.headers.authorization ?? null,
      proof: null,
      body: body.toString('utf8'),
      status: null,
      rejected: null,
    };
    log.push(entry);
    res.on('finish', () => { entry.status = res.statusCode; });
    const reason = await check(req, rawPath, entry);
    if (reason) {
      entry.rejected = reason;
      const code = reason.startsWith('proof') ? 'invalid_dpop_proof' : 'invalid_token';
      return sendJson(res, 401, { error: code, detail: reason },
        { 'www-authenticate': `DPoP error="${code}", algs="ES256"` });
    }
    if (await scripted(res, rawPath)) return;
    return resource(req, res, segments, url, body);
  } catch (err) {
    console.error(err);
    if (!res.headersSent) res.writeHead(500, { 'content-type': 'text/plain' });
    res.end(String(err));
  }
});

process.stdout.write(JSON.stringify({ port, origin }) + '\n');

process.stdin.resume();
process.stdin.on('end', () => process.exit(0));
process.stdin.on('error', () => process.exit(0));
