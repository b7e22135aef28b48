// A website stand-in for the end-to-end runs of the program, served on 127.0.0.1 (port chosen by
// the system). Import it: `const site = await startWebsite({ mode })`.
//
// Mod pages (/mods/<id>) are the "ok" page too: the test's actions reach them.
//
// Modes of the start page "/":
//   ok     a page that reports to the server and runs the actions the test queues for it
//   down   every request answers 503
//   stall  the page loads, but one of its images never arrives, so the page never finishes
//   plain  a page of one flat colour (PLAIN_COLOUR) with no script, frame or image: what the
//          start-up benchmark waits to see on screen, and a page that does nothing while idle
//   sign-in  a visitor without the site's session cookie is answered with a 302 to the site's
//          sign-in request at `signInHost` (the authorization page of the staging realm, which
//          local sites use too, with a new state each time); the site's callback page
//          /api/auth/callback/keycloak takes a code with a state it gave out, sets the cookie and
//          sends the visitor back to "/", which is then the "ok" page
//
// `site.arrivals` lists every request as { path, at, browser }: `at` in milliseconds of the
// monotonic clock (process.hrtime), `browser` when a web view asked (text/html accepted).
// The page's reports arrive as JSON objects (`site.reports`, `await site.report(pred)`); the
// test gives the page work with `await site.act(action)`, which resolves with the page's answer.
// Work goes only to the page served last of those that have reported, through its newest poll: a
// poll of a page that was replaced, or one that its page gave up, may stay open here for a while
// (its connection is closed late on a busy machine) and would swallow the work. Each served page
// is numbered; it names its number, its poll's number and the last work it got in every poll.
// The program's probe (no "text/html" in its Accept header) is always answered at once; the web
// view's first request of "/" waits `firstPageDelayMs`, so the loading screen can be seen.
import crypto from 'node:crypto';
import http from 'node:http';
import { scaled } from './peer-kit.mjs';


// Runs `count` bridge calls of `cmd`, at most `inFlight` at a time, and checks every answer: an
// allowed command must resolve with `expect`, a refused one must reject with the ACL text.
const BURST = `async function burst(cmd, count, inFlight, expect) {
  const refusal = 'Command ' + cmd + ' not allowed by ACL';
  const tally = { ok: 0, refused: 0, wrong: 0, firstWrong: null };
  let started = 0;
  const one = async () => {
    while (started < count) {
      started++;
      try {
        const v = await window.__BRIVANO__.invoke(cmd);
        if (expect !== undefined && JSON.stringify(v) === JSON.stringify(expect)) tally.ok++;
        else { tally.wrong++; tally.firstWrong ??= 'resolved ' + JSON.stringify(v); }
      } catch (e) {
        if (String(e) === refusal) tally.refused++;
        else { tally.wrong++; tally.firstWrong ??= 'rejected ' + String(e); }
      }
    }
  };
  await Promise.all(Array.from({ length: inFlight }, one));
  return tally;
}`;

const PAGE = `<!doctype html>
<html lang="en"><meta charset="utf-8"><title>Loopback website</title>
<style>
  body { margin: 0; font: 28px sans-serif; color: #111; background: #f4e04d; }
  header { height: 40px; background: #333; color: #fff; font-size: 14px; padding: 10px; }
  main { padding: 40px; }
  iframe { width: 420px; height: 120px; border: 2px dashed #111; }
  #open-window { position: fixed; right: 0; bottom: 0; width: 300px; height: 150px; font: 18px sans-serif; }
</style>
<header data-brivano-drag-region>Loopback website title bar</header>
<main>
  <h1>Loopback website</h1>
  <p id="state">starting</p>
  <iframe sandbox="allow-scripts" src="/frame.html"></iframe>
  __EXTRA__
</main>
<button id="open-window" type="button">window.open</button>
<script>
  const PAGE = __PAGE__;
  const report = (what, data = {}) =>
    fetch('/report?page=' + PAGE, { method: 'POST', body: JSON.stringify({ what, ...data }) });
  const bridge = window.__BRIVANO__;
  report('loaded', { visibility: document.visibilityState, cookie: document.cookie,
                     stored: localStorage.getItem('brivano-e2e'), bridge: !!bridge,
                     origin: location.origin });
  document.cookie = 'visit=1; max-age=3600; path=/';
  localStorage.setItem('brivano-e2e', 'kept');
  document.addEventListener('visibilitychange',
    () => report('visibility', { visibility: document.visibilityState }));
  // The keys that reach the page, and where its focus was.
  window.addEventListener('keydown', (e) => report('key', { key: e.key,
    focus: document.activeElement ? document.activeElement.id || document.activeElement.tagName : null }));
  ${BURST}
  // A click on the button opens a window from script (the test clicks it for real: a script may
  // open windows only from a user's gesture).
  // With \`window.openFlood\` set, the one click goes on opening windows: that many at once, and
  // as many again from timers.
  document.getElementById('open-window').addEventListener('click', () => {
    const url = window.openUrl || 'https://window-open.example/from-script?n=1';
    const w = window.open(url);
    const flood = window.openFlood || 0;
    for (let i = 1; i < flood; i++) window.open(url + '&flood=' + i);
    let later = 0;
    const again = () => {
      if (later++ >= flood) return;
      window.open(url + '&later=' + later);
      setTimeout(again, 10);
    };
    again();
    report('opened', { result: w === null ? 'null' : 'window' });
  });
  const actions = {
    async invoke(a) { return bridge.invoke(a.cmd, a.args); },
    // Calls from this page and, at the same time, from a sandboxed frame of its own (opaque)
    // origin, which reports its tally back by message.
    async burst(a) {
      const frameDone = new Promise((resolve) => {
        if (!a.frame) { resolve(null); return; }
        const onMessage = (e) => {
          if (!e.data || e.data.kind !== 'burst') return;
          window.removeEventListener('message', onMessage);
          resolve(e.data.tally);
        };
        window.addEventListener('message', onMessage);
        const f = document.createElement('iframe');
        f.sandbox = 'allow-scripts';
        f.src = '/frame.html?' + new URLSearchParams({ burst: JSON.stringify(a.frame) });
        document.body.appendChild(f);
      });
      const page = [];
      for (const b of a.page || []) page.push(await burst(b.cmd, b.count, b.inFlight, b.expect));
      return { page, frame: await frameDone };
    },
    // Calls at a steady pace for a while (the soak run), with every answer checked.
    async pace(a) {
      const tally = { ok: 0, refused: 0, wrong: 0, firstWrong: null };
      const end = Date.now() + a.seconds * 1000;
      while (Date.now() < end) {
        const t = await burst(a.cmd, a.perSecond, a.perSecond, a.expect);
        for (const k of ['ok', 'refused', 'wrong']) tally[k] += t[k];
        tally.firstWrong ??= t.firstWrong;
        await new Promise((r) => setTimeout(r, 1000));
      }
      return tally;
    },
    // Calls a command every \`everyMs\` until its answer's JSON contains \`until\` (or \`seconds\`
    // pass); the answers in order, each one that differs from the one before.
    async watch(a) {
      const seen = [];
      const end = Date.now() + a.seconds * 1000;
      for (;;) {
        const value = await bridge.invoke(a.cmd, a.args);
        const text = JSON.stringify(value);
        if (!seen.length || JSON.stringify(seen[seen.length - 1]) !== text) seen.push(value);
        if (text.includes(a.until) || Date.now() > end) return seen;
        await new Promise((r) => setTimeout(r, a.everyMs));
      }
    },
    async visibility() { return document.visibilityState; },
    async arm(a) { window.openUrl = a.url; window.openFlood = a.flood || 0; return null; },
    // Starts a call and answers at once; the call's outcome comes later as a report "settled".
    async start(a) {
      bridge.invoke(a.cmd, a.args).then(
        (value) => report('settled', { tag: a.tag, ok: true, value }),
        (error) => report('settled', { tag: a.tag, ok: false, error: String(error) }));
      return null;
    },
    // \`count\` calls at once; how many ended each way ("ok <value>" or the rejection text).
    async many(a) {
      const ends = await Promise.allSettled(
        Array.from({ length: a.count }, () => bridge.invoke(a.cmd, a.args)));
      const tally = {};
      for (const e of ends) {
        const key = e.status === 'fulfilled' ? 'ok ' + JSON.stringify(e.value) : String(e.reason);
        tally[key] = (tally[key] || 0) + 1;
      }
      return tally;
    },
    // A message written by hand past the bridge's invoke function: its name and argument text
    // exactly as given (a lone surrogate, text after the JSON).
    async raw(a) {
      const id = 'raw-' + a.id;
      return new Promise((resolve, reject) => {
        document.addEventListener('brivano-ipc-reply', function answered(e) {
          const m = JSON.parse(e.detail);
          if (m.id !== id) return;
          document.removeEventListener('brivano-ipc-reply', answered);
          if (m.ok) resolve(m.value); else reject(m.error);
        });
        document.dispatchEvent(new CustomEvent('brivano-ipc', {
          detail: JSON.stringify({ id, cmd: a.cmd, payload: a.payload, bytes: false }) }));
      });
    },
    // Writes the page anew with document.open(), which drops every listener of the document,
    // then makes \`count\` calls at once; how many ended each way, as \`many\` gives it.
    async reopen(a) {
      document.open();
      document.write('<!doctype html><p id="state">written again</p>');
      document.close();
      return actions.many(a);
    },
    // The page leaves only once its answer is recorded: leaving cancels the page's requests.
    async navigate(a) { afterAnswer = () => { location.href = a.url; }; return null; },
    // Stops the navigation, again later until the server had its request before the stop (a
    // stop that comes first cancels a request never sent). While the navigation is under way the
    // page's own requests are cancelled: the server is asked only once it has been stopped.
    async stop(a) {
      afterAnswer = async () => {
        for (let wait = 300; ; wait *= 2) {
          location.href = a.url;
          await new Promise((r) => setTimeout(r, wait));
          window.stop();
          for (let tries = 0; tries < 5; tries++) {
            try {
              const seen = await (await fetch('/seen?' + new URLSearchParams({ path: a.url }))).json();
              if (seen) return;
              break;
            } catch (_) {
              await new Promise((r) => setTimeout(r, 100));
            }
          }
        }
      };
      return null;
    },
  };
  let afterAnswer = null;
  (async function next() {
    let poll = 0;
    let got = 0;
    for (;;) {
      let a;
      // A cancelled navigation or window.stop() may abort the poll, and a poll that the server
      // takes for stale is answered with no work: ask again.
      try {
        const r = await fetch('/next?' + new URLSearchParams({ page: PAGE, poll: ++poll, got }));
        if (r.status !== 200) throw new Error('no work');
        a = await r.json();
      } catch (_) {
        await new Promise((r) => setTimeout(r, 200));
        continue;
      }
      got = a.id;
      document.getElementById('state').textContent = 'running ' + a.kind;
      let answer;
      try {
        const value = await actions[a.kind](a);
        answer = { id: a.id, ok: true, value: value === undefined ? null : value };
      } catch (e) {
        answer = { id: a.id, ok: false, error: String(e) };
      }
      // window.stop() may cancel the report too: send it again (the server keeps the first).
      for (let tries = 0; tries < 50; tries++) {
        try {
          await report('answer', answer);
          break;
        } catch (_) {
          await new Promise((r) => setTimeout(r, 200));
        }
      }
      const then = afterAnswer;
      afterAnswer = null;
      if (then) then();
    }
  })();
</script>
</html>`;

// A frame of its own (opaque) origin: sandboxed without allow-same-origin.
const FRAME = `<!doctype html><meta charset="utf-8"><body style="font:16px sans-serif">frame
<script>
  ${BURST}
  const asked = new URLSearchParams(location.search).get('burst');
  if (asked) {
    const b = JSON.parse(asked);
    burst(b.cmd, b.count, b.inFlight, b.expect)
      .then((tally) => parent.postMessage({ kind: 'burst', tally }, '*'));
  }
  const send = (data) => fetch('/report', { method: 'POST', mode: 'no-cors',
                                            body: JSON.stringify({ what: 'frame', ...data }) });
  window.__BRIVANO__.invoke('window:is_maximized').then(
    (value) => send({ origin: self.origin, ok: true, value }),
    (error) => send({ origin: self.origin, ok: false, error: String(error) }));
</script></body>`;

const REDIRECTS = {
  '/to-data': 'data:text/html,redirected',
  '/to-blank': 'about:blank',
  '/to-ftp': 'ftp://127.0.0.1/mods/file.zip',
  '/to-javascript': 'javascript:void(0)',
};

const SIGNED_IN = 'site-session=e2e';

export const PLAIN_COLOUR = [0xf4, 0xe0, 0x4d];
const PLAIN_PAGE = `<!doctype html>
<html lang="en"><meta charset="utf-8"><title>Loopback website</title>
<style>html, body { margin: 0; height: 100%; background: #f4e04d; color: #111; font: 28px sans-serif; }</style>
<p>Loopback website</p>
`;

export async function startWebsite({ mode = 'ok', firstPageDelayMs = 0, signInHost = '' } = {}) {
  if (mode === 'sign-in' && !signInHost) throw new Error('the sign-in mode needs signInHost');
  const reports = [];
  const states = [];    // the states of the sign-in requests given out, in order
  const waiters = [];
  const queue = [];
  let pollers = [];     // open polls: { res, page, poll }
  let nextId = 1;
  let pageRequests = 0;
  let pagesServed = 0;
  let current = 0;      // the newest page that has reported or polled
  const lastPoll = new Map();  // page -> the number of its newest poll
  const given = new Map();     // page -> the work given to it and not answered yet
  const held = new Set();
  const seen = [];      // the paths asked for, in order
  const arrivals = [];  // { path, at, browser } of every request, in order
  const holding = new Map();  // path -> the hold its next request waits on

  // Every page served gets the next number, which its reports and polls carry.
  const servePage = (res, extra) => {
    res.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8', 'Cache-Control': 'no-store' });
    res.end(PAGE.replace('__EXTRA__', extra).replace('__PAGE__', ++pagesServed));
  };
  // A page or poll number from a request of the page, 0 for none.
  const number = (url, name) => {
    const n = Number(url.searchParams.get(name));
    return Number.isSafeInteger(n) && n > 0 ? n : 0;
  };
  const heardFrom = (page) => { if (page > current) current = page; };
  const live = (p) => p.page === current && p.poll === lastPoll.get(current);
  const deliver = () => {
    // Stale polls get no work; answering them frees their connections.
    for (const p of pollers.filter((x) => !live(x))) {
      p.res.writeHead(204, { 'Cache-Control': 'no-store' });
      p.res.end();
    }
    pollers = pollers.filter(live);
    if (!queue.length || !pollers.length) return;
    const { res, page } = pollers.shift();
    const work = queue.shift();
    given.set(page, work);
    res.writeHead(200, { 'Content-Type': 'application/json', 'Cache-Control': 'no-store' });
    res.end(JSON.stringify(work));
  };
  const record = (r) => {
    if (r.what === 'answer') {
      if (reports.some((x) => x.what === 'answer' && x.id === r.id)) return;
      for (const [page, work] of given) if (work.id === r.id) given.delete(page);
    }
    reports.push(r);
    for (const w of [...waiters]) {
      if (w.pred(r)) {
        waiters.splice(waiters.indexOf(w), 1);
        w.resolve(r);
      }
    }
  };

  const server = http.createServer((req, res) => {
    const url = new URL(req.url, 'http://x');
    const { pathname } = url;
    seen.push(pathname);
    arrivals.push({ path: pathname, at: Number(process.hrtime.bigint()) / 1e6,
                    browser: (req.headers.accept || '').includes('text/html') });
    const chunks = [];
    req.on('data', (c) => chunks.push(c));
    req.on('end', async () => {
      const hold = holding.get(pathname);
      if (hold) {
        holding.delete(pathname);
        hold.arrive();
        await hold.released;
      }
      if (mode === 'down') {
        res.writeHead(503, { 'Content-Type': 'text/plain' });
        res.end('down for maintenance');
        return;
      }
      switch (pathname) {
        case '/': {
          const fromBrowser = (req.headers.accept || '').includes('text/html');
          const signedIn = (req.headers.cookie || '').split('; ').includes(SIGNED_IN);
          if (mode === 'sign-in' && fromBrowser && !signedIn) {
            const state = crypto.randomUUID();
            states.push(state);
            const q = new URLSearchParams({
              client_id: 'website', response_type: 'code', scope: 'openid', state,
              redirect_uri: `http://127.0.0.1:${port}/api/auth/callback/keycloak`,
              code_challenge: 'e2e-challenge', code_challenge_method: 'S256' });
            res.writeHead(302, { Location: `https://${signInHost}/realms/brivano-vesk-staging` +
                                           `/protocol/openid-connect/auth?${q}`,
                                 'Cache-Control': 'no-store' });
            res.end();
            return;
          }
          if (mode === 'plain') {
            res.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8', 'Cache-Control': 'no-store' });
            res.end(PLAIN_PAGE);
            return;
          }
          const extra = mode === 'stall' ? '<img src="/never" alt="">' : '';
          const send = () => servePage(res, extra);
          if (fromBrowser && pageRequests++ === 0 && firstPageDelayMs > 0) {
            setTimeout(send, firstPageDelayMs);
          } else {
            send();
          }
          return;
        }
        case '/api/auth/callback/keycloak': {
          const q = new URL(req.url, 'http://x').searchParams;
          if (mode !== 'sign-in' || !q.get('code') || !states.includes(q.get('state'))) {
            res.writeHead(400, { 'Content-Type': 'text/plain' });
            res.end('no sign-in under way');
            return;
          }
          res.writeHead(302, { Location: '/', 'Set-Cookie': `${SIGNED_IN}; path=/; max-age=3600`,
                               'Cache-Control': 'no-store' });
          res.end();
          return;
        }
        case '/frame.html':
          res.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8' });
          res.end(FRAME);
          return;
        case '/report': {
          res.writeHead(204, { 'Access-Control-Allow-Origin': '*' });
          res.end();
          heardFrom(number(url, 'page'));
          try { record(JSON.parse(Buffer.concat(chunks).toString('utf8'))); } catch (_) {}
          deliver();
          return;
        }
        case '/seen':
          res.writeHead(200, { 'Content-Type': 'application/json', 'Cache-Control': 'no-store' });
          res.end(JSON.stringify(seen.includes(url.searchParams.get('path'))));
          return;
        case '/next': {
          const page = number(url, 'page');
          const poll = number(url, 'poll');
          heardFrom(page);
          if (poll > (lastPoll.get(page) || 0)) lastPoll.set(page, poll);
          // The page polls again only after the last poll has ended: work given to that poll
          // and not named as got never reached the page, and goes to it again, first.
          const lost = given.get(page);
          if (lost && number(url, 'got') !== lost.id && poll === lastPoll.get(page)) {
            given.delete(page);
            queue.unshift(lost);
          }
          res.on('close', () => { pollers = pollers.filter((p) => p.res !== res); });
          pollers.push({ res, page, poll });
          deliver();
          return;
        }
        case '/to-data':
        case '/to-blank':
        case '/to-ftp':
        case '/to-javascript':
          // Server redirects to addresses that the program never opens as the website.
          res.writeHead(302, { Location: REDIRECTS[pathname] });
          res.end();
          return;
        case '/download':
          res.writeHead(200, { 'Content-Type': 'application/octet-stream',
                               'Content-Disposition': 'attachment; filename="mod.zip"' });
          res.end(Buffer.alloc(1024));
          return;
        case '/slow':
          held.add(res);  // answered never: window.stop() ends it
          return;
        case '/never':
          held.add(res);
          return;
        default:
          // The site's mod pages, which the program's mod links open.
          if (/^\/mods\/[A-Za-z0-9_-]+$/.test(pathname)) {
            servePage(res, '');
            return;
          }
          res.writeHead(404);
          res.end('not found');
      }
    });
  });
  server.keepAliveTimeout = 1000;
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const port = server.address().port;

  return {
    port,
    origin: `http://127.0.0.1:${port}`,
    reports,
    seen,
    arrivals,
    states,
    // The next request of `pathname` waits until `release()`; `arrived` resolves when it comes.
    hold(pathname) {
      let arrive;
      let release;
      const arrived = new Promise((r) => { arrive = r; });
      const released = new Promise((r) => { release = r; });
      holding.set(pathname, { arrive, released });
      return { arrived, release };
    },
    // Resolves with the first report (past or future) that `pred` accepts; the bound is widened
    // by the time scale.
    report(pred, timeoutMs = 60000) {
      const found = reports.find(pred);
      if (found) return Promise.resolve(found);
      return new Promise((resolve, reject) => {
        const w = { pred, resolve };
        waiters.push(w);
        setTimeout(() => {
          const i = waiters.indexOf(w);
          if (i >= 0) {
            waiters.splice(i, 1);
            reject(new Error('no matching report; got ' + JSON.stringify(reports)));
          }
        }, scaled(timeoutMs)).unref();
      });
    },
    // Queues an action for the page and resolves with its answer ({ok, value} or {ok, error}).
    async act(action, timeoutMs = 60000) {
      const id = nextId++;
      queue.push({ id, ...action });
      deliver();
      return this.report((r) => r.what === 'answer' && r.id === id, timeoutMs);
    },
    async close() {
      for (const { res } of pollers) res.destroy();
      pollers = [];
      for (const res of held) res.destroy();
      server.closeAllConnections();
      await new Promise((resolve) => server.close(resolve));
    },
  };
}
