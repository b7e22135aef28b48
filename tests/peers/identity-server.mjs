// Loopback OpenID provider for the account, library and update tests.
//
//   node identity-server.mjs --cert server.pem --key server.key --ca ca.pem
//
// HTTPS on 127.0.0.1 with a port chosen by the system; every URL uses the host name "localhost"
// (the DPoP `htu` check and the endpoints follow the Host header). Prints one line to stdout:
//   {"port":P,"origin":"https://localhost:P","issuers":{"production":...,"staging":...}}
// and ends when its standard input closes, so it never outlives the test that started it.
//
// Realms (one oidc-provider each, with its own store and cookie names):
//   /realms/brivano-vesk  /realms/brivano-vesk-staging
// The public native client "brivano-vesk-desktop" (redirect brivano-vesk://oauth/callback) uses
// PKCE S256 and DPoP-bound tokens; `offline_access` gives a refresh token without a consent prompt.
// The login page at {issuer}/interaction/{uid} is a plain form: `login` (the subject) and
// optional `preferred_username`, `name`, `email`, which become claims of the ID token.
//
// Scripted mode, for what a well-behaved server never does: any path below /scripted/ answers
// with the responses queued for it by POST /control/script (the last one repeats); without a
// script, /scripted/{name}/.well-known/openid-configuration is a correct discovery document for
// the issuer https://localhost:P/scripted/{name}, and everything else is 404.
//
// Faults of a server in service, for the account's error handling:
//   clockOffset   seconds added to the server's clock (its token times, proof checks and Date
//                 header); the whole process shares one clock, so it holds for both realms
//   dpopNonces    false: the realm neither hands out nor accepts DPoP nonces, so every proof is
//                 judged by its `iat` (300 s either way), as a server without nonce support does
//   tokenFaults   answers the realm's token endpoint gives before the provider sees requests
//                 again, one per request, in order: {status, error?, description?, nonce?}
//                 (`error` and `description` make the OAuth JSON body; `nonce` true sends a fresh
//                 valid DPoP-Nonce, a number sends a nonce of that many bytes)
//   nonceBytes    n > 0: every other answer of the realm's token endpoint carries a DPoP-Nonce of
//                 n bytes in place of the provider's (use with dpopNonces false)
//
// Control (JSON bodies and answers):
//   POST /control/switches  {realm?, requireNonce?, rotateRefreshTokens?, refuseOfflineAccess?,
//                            accessTokenTtl?, holdTokenRequests?, dpopNonces?, tokenFaults?,
//                            nonceBytes?, clockOffset?}   realm absent: both realms
//   POST /control/script    {path, responses:[{status, headers?:[[name,value],...], body? or
//                            bodyBase64? (any bytes), hold?}]}
//   GET  /control/held      {"held":n}: requests waiting for POST /control/release
//   POST /control/release   lets every held request go on
//   GET  /control/log       every request to a realm or scripted path, oldest first:
//                           {method, path, query, dpop, dpopNonce, dpopAth, authorization,
//                            form, status}
//   POST /control/log/clear
//   POST /control/introspect {token, kind?} -> {active:false} or {active:true, realm, sub, jkt,
//                           exp}: what a resource server learns of an access token (the mod API
//                           stand-in asks here), or with kind "refresh" of a refresh token
//   POST /control/login     {authorize, login, claims?} walks the authorization URL with a fresh
//                           cookie jar through the login form and answers {"callback": URL} (the
//                           brivano-vesk:// redirect) or {"status":n,"body":text} when the
//                           server stopped elsewhere.
import Provider from 'oidc-provider';
import https from 'node:https';
import crypto from 'node:crypto';
import { commonControl, holds, peerStartup, readBody, sendJson, sendScripted } from './peer-kit.mjs';

const { option, tls, ca } = peerStartup();

// The server's clock: the provider and the token library read Date.now.
let clockOffsetMs = 0;
const realNow = Date.now;
Date.now = () => realNow() + clockOffsetMs;

const CLIENT_ID = 'brivano-vesk-desktop';
const REDIRECT = 'brivano-vesk://oauth/callback';
const REALMS = ['brivano-vesk', 'brivano-vesk-staging'];

const server = https.createServer(tls);
const port = await new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve(server.address().port)));
const origin = `https://localhost:${port}`;

// ---- shared helpers ----

const log = [];
const held = holds();

function proofClaims(proof) {
  try {
    return JSON.parse(Buffer.from(proof.split('.')[1], 'base64url').toString('utf8'));
  } catch {
    return {};
  }
}

// Records the request, and its status once answered.
function record(req, url, body) {
  const form = {};
  if ((req.headers['content-type'] || '').startsWith('application/x-www-form-urlencoded')) {
    for (const [k, v] of new URLSearchParams(body.toString('utf8'))) form[k] = v;
  }
  const proof = req.headers.dpop;
  const claims = proof ? proofClaims(proof) : {};
  const entry = {
    method: req.method,
    path: url.pathname,
    query: url.search,
    dpop: proof ?? null,
    dpopNonce: claims.nonce ?? null,
    dpopAth: claims.ath ?? null,
    authorization: req.headers.authorization ?? null,
    form,
    status: null,
  };
  log.push(entry);
  return entry;
}

// ---- the two realms ----

// A store per realm: the package's own memory store is shared by every provider in the process.
class MapAdapter {
  constructor(store, model) {
    this.store = store;
    this.model = model;
  }
  key(id) { return `${this.model}:${id}`; }
  async upsert(id, payload) {
    this.store.set(this.key(id), payload);
    if (payload.grantId) {
      const g = `grant:${payload.grantId}`;
      this.store.set(g, [...(this.store.get(g) || []), this.key(id)]);
    }
    if (payload.uid) this.store.set(`uid:${payload.uid}`, id);
    if (payload.userCode) this.store.set(`userCode:${payload.userCode}`, id);
  }
  async find(id) { return this.store.get(this.key(id)); }
  async findByUid(uid) { const id = this.store.get(`uid:${uid}`); return id && this.find(id); }
  async findByUserCode(code) { const id = this.store.get(`userCode:${code}`); return id && this.find(id); }
  async consume(id) { const p = this.store.get(this.key(id)); if (p) p.consumed = Math.floor(Date.now() / 1000); }
  async destroy(id) { this.store.delete(this.key(id)); }
  async revokeByGrantId(grantId) {
    for (const k of this.store.get(`grant:${grantId}`) || []) this.store.delete(k);
    this.store.delete(`grant:${grantId}`);
  }
}

function makeRealm(name) {
  const prefix = `/realms/${name}`;
  const store = new Map();
  const accounts = new Map();  // sub -> extra claims
  const switches = {
    requireNonce: false,
    rotateRefreshTokens: false,
    refuseOfflineAccess: false,
    accessTokenTtl: 60,
    holdTokenRequests: false,
    dpopNonces: true,
    tokenFaults: [],
    nonceBytes: 0,
  };
  // Two providers over one store and one set of keys: one with DPoP nonces, one without; the
  // switch picks the one that answers.
  const nonceSecret = crypto.randomBytes(32);
  const cookieKeys = [crypto.randomBytes(32).toString('hex')];
  const makeProvider = (withNonces) => new Provider(`${origin}${prefix}`, {
    adapter: (model) => new MapAdapter(store, model),
    clients: [{
      client_id: CLIENT_ID,
      application_type: 'native',
      token_endpoint_auth_method: 'none',
      grant_types: ['authorization_code', 'refresh_token'],
      response_types: ['code'],
      redirect_uris: [REDIRECT],
      dpop_bound_access_tokens: true,
    }],
    features: {
      dPoP: withNonces
        ? { enabled: true, nonceSecret, requireNonce: () => switches.requireNonce }
        : { enabled: true },
      revocation: { enabled: true },
      devInteractions: { enabled: false },
    },
    scopes: ['openid', 'offline_access'],
    claims: { openid: ['sub', 'preferred_username', 'name', 'email'] },
    conformIdTokenClaims: false,
    pkce: { required: () => true },
    issueRefreshToken: async (ctx, client, code) =>
      !switches.refuseOfflineAccess && client.grantTypeAllowed('refresh_token') && code.scopes.has('offline_access'),
    rotateRefreshToken: () => switches.rotateRefreshTokens,
    ttl: { AccessToken: () => switches.accessTokenTtl },
    interactions: { url: (ctx, interaction) => `${prefix}/interaction/${interaction.uid}` },
    cookies: {
      keys: cookieKeys,
      names: { session: `_session_${name}`, interaction: `_interaction_${name}`, resume: `_resume_${name}` },
    },
    findAccount: async (ctx, sub) => ({
      accountId: sub,
      claims: async () => ({ sub, ...(accounts.get(sub) || {}) }),
    }),
  });
  const provider = makeProvider(true);
  const plain = makeProvider(false);
  for (const p of [provider, plain]) p.on('server_error', (ctx, err) => console.error('server_error', err));
  const callbacks = new Map([[provider, provider.callback()], [plain, plain.callback()]]);
  const current = () => (switches.dpopNonces ? provider : plain);

  // One queued fault, answered as an OAuth server answers.
  function sendFault(res, fault) {
    const headers = { 'cache-control': 'no-store' };
    if (fault.nonce === true) headers['dpop-nonce'] = crypto.randomBytes(16).toString('base64url');
    else if (typeof fault.nonce === 'number') headers['dpop-nonce'] = 'n'.repeat(fault.nonce);
    const body = {};
    if (fault.error) body.error = fault.error;
    if (fault.description) body.error_description = fault.description;
    sendJson(res, fault.status, body, headers);
  }

  async function interaction(req, res, url, body) {
    const active = current();
    const details = await active.interactionDetails(req, res);
    if (req.method === 'GET') {
      res.writeHead(200, { 'content-type': 'text/html; charset=utf-8' });
      res.end(`<!doctype html><form method="post" action="${url.pathname}">` +
        '<input name="login"><input name="preferred_username"><input name="name">' +
        '<input name="email"><button>Sign in</button></form>');
      return;
    }
    const fields = new URLSearchParams(body.toString('utf8'));
    const sub = fields.get('login');
    if (!sub) {
      res.writeHead(400, { 'content-type': 'text/plain' });
      res.end('login required');
      return;
    }
    const claims = {};
    for (const k of ['preferred_username', 'name', 'email']) if (fields.has(k)) claims[k] = fields.get(k);
    accounts.set(sub, claims);
    // Consent is given with the login: the program never shows a consent page.
    const grant = new active.Grant({ accountId: sub, clientId: details.params.client_id });
    grant.addOIDCScope(details.params.scope || 'openid');
    const grantId = await grant.save();
    await active.interactionFinished(req, res, { login: { accountId: sub }, consent: { grantId } },
      { mergeWithLastSubmission: false });
  }

  async function handle(req, res, url, body) {
    if (url.pathname.startsWith(`${prefix}/interaction/`)) return interaction(req, res, url, body);
    if (url.pathname === `${prefix}/token` && switches.holdTokenRequests) await held.hold();
    if (url.pathname === `${prefix}/token` && switches.tokenFaults.length) {
      return sendFault(res, switches.tokenFaults.shift());
    }
    if (url.pathname === `${prefix}/token` && switches.nonceBytes > 0) {
      // Set as the head goes out, so that it replaces whatever the provider put there.
      const writeHead = res.writeHead;
      const nonce = 'n'.repeat(switches.nonceBytes);
      res.writeHead = function (...args) {
        this.setHeader('dpop-nonce', nonce);
        return writeHead.apply(this, args);
      };
    }
    // oidc-provider drops offline_access unless the request asks for the consent prompt, which
    // this program never does; the login above grants consent, so no page is shown for it.
    if (url.pathname === `${prefix}/auth` && !url.searchParams.has('prompt') &&
        (url.searchParams.get('scope') || '').split(' ').includes('offline_access') &&
        !switches.refuseOfflineAccess) {
      url.searchParams.set('prompt', 'consent');
    }
    // Mounted below the prefix: the provider finds its mount path from originalUrl and url.
    req.originalUrl = url.pathname + url.search;
    req.url = url.pathname.slice(prefix.length) + url.search || '/';
    // The body was read for the log; the provider then takes it from here.
    req.body = body;
    return callbacks.get(current())(req, res);
  }

  async function introspect(token, kind) {
    const model = kind === 'refresh' ? provider.RefreshToken : provider.AccessToken;
    const found = await model.find(token);
    if (!found || found.isExpired) return null;
    return { active: true, realm: name, sub: found.accountId, jkt: found.jkt ?? null, exp: found.exp };
  }

  return { name, prefix, switches, handle, introspect };
}

const realms = REALMS.map(makeRealm);

// ---- scripted mode ----

const scripts = new Map();  // path -> queue of responses

function discoveryFor(issuer) {
  return {
    issuer,
    authorization_endpoint: `${issuer}/auth`,
    token_endpoint: `${issuer}/token`,
    revocation_endpoint: `${issuer}/token/revocation`,
  };
}

async function scripted(req, res, url) {
  const queue = scripts.get(url.pathname);
  if (!queue || !queue.length) {
    const m = url.pathname.match(/^\/scripted\/([^/]+)\/\.well-known\/openid-configuration$/);
    if (m) return sendJson(res, 200, discoveryFor(`${origin}/scripted/${m[1]}`));
    res.writeHead(404, { 'content-type': 'text/plain' });
    return res.end('no script');
  }
  const r = queue.length > 1 ? queue.shift() : queue[0];
  if (r.hold) await held.hold();
  sendScripted(res, r);
}

// ---- control ----

async function control(req, res, url, body) {
  const input = body.length ? JSON.parse(body.toString('utf8')) : {};
  const key = `${req.method} ${url.pathname}`;
  if (commonControl(key, input, res, { scripts, held, log, release: '/control/release' })) return;
  switch (key) {
    case 'POST /control/switches': {
      const targets = input.realm ? realms.filter((r) => r.name === input.realm) : realms;
      for (const r of targets) {
        for (const k of Object.keys(r.switches)) {
          if (k in input) r.switches[k] = Array.isArray(input[k]) ? [...input[k]] : input[k];
        }
      }
      if ('clockOffset' in input) clockOffsetMs = input.clockOffset * 1000;
      return sendJson(res, 200, targets.map((r) => ({ realm: r.name, ...r.switches })));
    }
    case 'POST /control/login':
      return sendJson(res, 200, await walkLogin(input));
    case 'POST /control/introspect': {
      for (const r of realms) {
        const found = typeof input.token === 'string' ? await r.introspect(input.token, input.kind) : null;
        if (found) return sendJson(res, 200, found);
      }
      return sendJson(res, 200, { active: false });
    }
    default:
      return sendJson(res, 404, { error: 'unknown control' });
  }
}

// A small browser: follows redirects with its own cookie jar, fills the login form once.
async function walkLogin({ authorize, login, claims = {} }) {
  const jar = new Map();
  const fetchOnce = (target, method = 'GET', form = null) => new Promise((resolve, reject) => {
    const u = new URL(target, origin);
    const data = form ? new URLSearchParams(form).toString() : null;
    const headers = { cookie: [...jar].map(([k, v]) => `${k}=${v}`).join('; ') };
    if (data) {
      headers['content-type'] = 'application/x-www-form-urlencoded';
      headers['content-length'] = Buffer.byteLength(data);
    }
    // A connection per request, never one the server may be closing as it idles.
    const r = https.request(u, { method, headers, ca, agent: false }, (resp) => {
      for (const c of resp.headers['set-cookie'] || []) {
        const [kv] = c.split(';');
        const i = kv.indexOf('=');
        jar.set(kv.slice(0, i), kv.slice(i + 1));
      }
      const chunks = [];
      resp.on('data', (c) => chunks.push(c));
      resp.on('end', () => resolve({ status: resp.statusCode, location: resp.headers.location, body: Buffer.concat(chunks).toString('utf8'), url: u }));
    });
    r.on('error', reject);
    if (data) r.write(data);
    r.end();
  });
  let resp = await fetchOnce(authorize);
  let posted = false;
  for (let hop = 0; hop < 12; hop++) {
    if (resp.location) {
      const next = new URL(resp.location, resp.url);
      if (next.href.startsWith('brivano-vesk:')) return { callback: resp.location };
      resp = await fetchOnce(next.href);
    } else if (resp.status === 200 && resp.body.includes('name="login"') && !posted) {
      posted = true;
      resp = await fetchOnce(resp.url.href, 'POST', { login, ...claims });
    } else {
      break;
    }
  }
  return { status: resp.status, body: resp.body };
}

// ---- dispatch ----

server.on('request', async (req, res) => {
  try {
    const url = new URL(req.url, origin);
    const body = await readBody(req);
    if (url.pathname.startsWith('/control/')) return await control(req, res, url, body);
    const entry = record(req, url, body);
    res.on('finish', () => { if (entry.status === null) entry.status = res.statusCode; });
    const realm = realms.find((r) => url.pathname === r.prefix || url.pathname.startsWith(`${r.prefix}/`));
    if (realm) {
      // By the server's own clock (scripted answers name their Date themselves, if any).
      res.setHeader('date', new Date(Date.now()).toUTCString());
      return await realm.handle(req, res, url, body);
    }
    if (url.pathname.startsWith('/scripted/')) return await scripted(req, res, url);
    res.writeHead(404, { 'content-type': 'text/plain' });
    res.end('not found');
  } catch (err) {
    console.error(err);
    if (!res.headersSent) res.writeHead(500, { 'content-type': 'text/plain' });
    res.end(String(err));
  }
});

process.stdout.write(JSON.stringify({
  port,
  origin,
  issuers: { production: `${origin}/realms/brivano-vesk`, staging: `${origin}/realms/brivano-vesk-staging` },
}) + '\n');

process.stdin.resume();
process.stdin.on('end', () => process.exit(0));
process.stdin.on('error', () => process.exit(0));
