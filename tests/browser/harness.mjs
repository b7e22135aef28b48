// Shared set-up of the browser tests: a static server on loopback that serves the staged local
// pages with the program's content security policy, one Chromium for the whole run, and a stub of
// the program's bridge that records every command and lets a test settle each call when it wants.
import fs from 'node:fs/promises';
import http from 'node:http';
import path from 'node:path';
import { after } from 'node:test';
import { setTimeout as sleep } from 'node:timers/promises';
import { chromium } from 'playwright-core';

export const CSP =
  "default-src 'self'; script-src 'self'; style-src 'self'; font-src 'self'; img-src 'self'; " +
  "connect-src ipc: http://ipc.localhost; object-src 'none'; base-uri 'none'; frame-src 'none'";

export const SITE_DIR = process.env.BV_UI_SITE_DIR;
export const PRODUCTION_URL = process.env.BV_UI_PRODUCTION_URL;
export const STAGING_URL = process.env.BV_UI_STAGING_URL;
export const ARTIFACTS_DIR = process.env.BV_BROWSER_ARTIFACTS;
const CHROMIUM = process.env.BV_CHROMIUM ?? '/usr/lib/chromium/chromium';

if (!SITE_DIR || !PRODUCTION_URL || !STAGING_URL || !ARTIFACTS_DIR) {
  throw new Error('Run through CTest: BV_UI_SITE_DIR, BV_UI_PRODUCTION_URL, BV_UI_STAGING_URL and ' +
    'BV_BROWSER_ARTIFACTS must be set');
}

const TYPES = {
  '.html': 'text/html; charset=utf-8',
  '.mjs': 'text/javascript; charset=utf-8',
  '.css': 'text/css; charset=utf-8',
  '.woff2': 'font/woff2',
  '.svg': 'image/svg+xml',
};

// An empty page of the same origin, for tests that import status.mjs on their own.
const BLANK = '<!doctype html><html lang="en"><meta charset="utf-8"><title>blank</title></html>';

async function serve(req, res) {
  const { pathname } = new URL(req.url, 'http://localhost');
  const headers = { 'Content-Security-Policy': CSP, 'Cache-Control': 'no-store' };
  if (pathname === '/blank.html') {
    res.writeHead(200, { ...headers, 'Content-Type': TYPES['.html'] });
    res.end(BLANK);
    return;
  }
  const file = path.join(SITE_DIR, path.normalize(decodeURIComponent(pathname)));
  const type = TYPES[path.extname(file)];
  if (!file.startsWith(SITE_DIR + path.sep) || !type) {
    res.writeHead(404, headers).end();
    return;
  }
  try {
    const body = await fs.readFile(file);
    res.writeHead(200, { ...headers, 'Content-Type': type });
    res.end(body);
  } catch {
    res.writeHead(404, headers).end();
  }
}

let shared;
async function setUp() {
  const server = http.createServer((req, res) => {
    serve(req, res).catch(() => res.destroy());
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const browser = await chromium.launch({
    executablePath: CHROMIUM,
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--no-first-run',
      '--disable-background-networking', '--disable-component-update', '--disable-sync'],
  });
  await fs.mkdir(ARTIFACTS_DIR, { recursive: true });
  return { server, browser, origin: `http://127.0.0.1:${server.address().port}` };
}

function environment() {
  shared ??= setUp();
  return shared;
}

after(async () => {
  if (!shared) return;
  const { server, browser } = await shared;
  await browser.close();
  server.closeAllConnections();
  await new Promise((resolve) => server.close(resolve));
});

// Runs in the page before any of its scripts. `auto` maps a command to {result} or {error} for an
// immediate answer; any other call stays pending until the test settles it.
function installStub(config) {
  const stub = {
    calls: [],
    pending: [],
    windowCalls: [],
    auto: config.auto ?? {},
    violations: [],
    settle(cmd, ok, value) {
      const index = stub.pending.findIndex((p) => p.cmd === cmd);
      if (index < 0) throw new Error(`no pending ${cmd} call`);
      const [call] = stub.pending.splice(index, 1);
      if (ok) call.resolve(value);
      else call.reject(value);
    },
  };
  window.__stub = stub;
  document.addEventListener('securitypolicyviolation', (e) => {
    stub.violations.push(`${e.violatedDirective} ${e.blockedURI}`);
  });
  if (config.saved !== undefined) window.localStorage.setItem('brivano-connection', config.saved);
  if (config.bridge === false) return;
  const windowMethod = (name) => () => {
    stub.windowCalls.push(name);
    return Promise.resolve(null);
  };
  window.__BRIVANO__ = {
    invoke(cmd, args) {
      stub.calls.push({ cmd, args: args === undefined ? null : JSON.parse(JSON.stringify(args)) });
      const answer = stub.auto[cmd];
      if (answer) return 'error' in answer ? Promise.reject(answer.error) : Promise.resolve(answer.result);
      return new Promise((resolve, reject) => stub.pending.push({ cmd, resolve, reject }));
    },
    currentWindow: Object.fromEntries(
      ['minimize', 'toggleMaximize', 'close', 'hide', 'isMaximized', 'startDragging'].map((n) => [n, windowMethod(n)]),
    ),
  };
}

export const DEFAULT_SETTINGS = { environment: 'production', localUrl: 'http://localhost:3000', overridden: false };

// Opens a page in a fresh context (fresh storage). Options: auto, saved, bridge,
// fakeClock (timers advance only through page.clock), viewport.
export async function openPage(file, options = {}) {
  const { browser, origin } = await environment();
  const context = await browser.newContext({ viewport: options.viewport ?? { width: 1280, height: 820 } });
  const page = await context.newPage();
  const errors = [];
  page.on('pageerror', (error) => errors.push(String(error)));
  await page.addInitScript(installStub, {
    auto: options.auto ?? { settings: { result: DEFAULT_SETTINGS } },
    saved: options.saved,
    bridge: options.bridge,
  });
  if (options.fakeClock) await page.clock.install();
  await page.goto(`${origin}/${file}`);
  return {
    page,
    errors,
    close: () => context.close(),
    calls: (cmd) => page.evaluate((c) => window.__stub.calls.filter((x) => !c || x.cmd === c), cmd),
    settle: (cmd, ok, value) => page.evaluate(([c, o, v]) => window.__stub.settle(c, o, v), [cmd, ok, value]),
    setAuto: (cmd, answer) =>
      page.evaluate(([c, a]) => {
        if (a === null) delete window.__stub.auto[c];
        else window.__stub.auto[c] = a;
      }, [cmd, answer]),
    pendingCount: (cmd) => page.evaluate((c) => window.__stub.pending.filter((x) => x.cmd === c).length, cmd),
    windowCalls: () => page.evaluate(() => window.__stub.windowCalls),
    violations: () => page.evaluate(() => window.__stub.violations),
  };
}

// Waits (in real time) until `probe` returns a truthy value; returns it.
export async function eventually(probe, what, timeoutMs = 3000) {
  const deadline = Date.now() + timeoutMs;
  for (;;) {
    const value = await probe();
    if (value) return value;
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
    await sleep(15);
  }
}

// Lets the page's pending promise callbacks run without moving its (fake) clock.
export async function settleMicrotasks(page) {
  await page.evaluate(() => new Promise((resolve) => queueMicrotask(resolve)));
  await page.evaluate(() => Promise.resolve());
}

export function artifact(name) {
  return path.join(ARTIFACTS_DIR, name);
}

const AXE_SOURCE = await fs.readFile(
  path.join(path.dirname(new URL(import.meta.url).pathname), '../../node_modules/axe-core/axe.min.js'),
  'utf8');

// The accessibility problems that axe-core finds in the page as it is now, one line each (rule,
// impact and the elements). The script is evaluated by the driver, which the page's content
// security policy does not restrict, so the page is checked as the program serves it.
export async function accessibilityViolations(page) {
  if (!(await page.evaluate(() => typeof window.axe === 'object'))) await page.evaluate(AXE_SOURCE);
  const violations = await page.evaluate(async () => {
    const result = await window.axe.run(document, { resultTypes: ['violations'] });
    return result.violations.map((v) =>
      `${v.id} (${v.impact}): ${v.nodes.map((n) => n.target.join(' ')).join(', ')}`);
  });
  return violations;
}
