// The program among its desktop neighbours: links handed over by a second start and by the
// desktop's URL opener, the website's browser sign-in through a stand-in default browser, the
// start in the tray with a stand-in tray host, the ways the program ends, and a broken settings
// file that stops start-up. Each test has its own virtual display, session bus and home folder.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import readline from 'node:readline';
import { test } from 'node:test';
import { setTimeout as sleep } from 'node:timers/promises';

const PROGRAM = process.env.BV_TEST_PROGRAM;
const REAL_PROGRAM = process.env.BV_PROGRAM;
const SOURCE_DIR = process.env.BV_SOURCE_DIR;
const TRAY_HOST = process.env.BV_TRAY_HOST;
const APP_ID = process.env.BV_APP_ID;
const SIGN_IN_HOST = process.env.BV_SIGN_IN_HOST;
const ARTIFACTS = process.env.BV_E2E_ARTIFACTS;
if (!PROGRAM || !REAL_PROGRAM || !SOURCE_DIR || !TRAY_HOST || !APP_ID || !SIGN_IN_HOST ||
  !ARTIFACTS) {
  throw new Error('Run through CTest: BV_TEST_PROGRAM, BV_PROGRAM, BV_SOURCE_DIR, BV_TRAY_HOST, ' +
    'BV_APP_ID, BV_SIGN_IN_HOST and BV_E2E_ARTIFACTS must be set');
}

async function until(what, check, limit = 20000) {
  const end = Date.now() + limit;
  for (;;) {
    const value = await check();
    if (value) return value;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await sleep(100);
  }
}

// Reads the first line of a child's stream.
function firstLine(stream) {
  return new Promise((resolve, reject) => {
    let text = '';
    stream.on('data', (chunk) => {
      text += chunk;
      const end = text.indexOf('\n');
      if (end >= 0) resolve(text.slice(0, end).trim());
    });
    stream.on('end', () => reject(new Error('stream ended without a line')));
  });
}

// Each child leads a process group of its own, so that stopping it also stops the web
// processes that the program starts.
function run(program, args, env, input = 'ignore') {
  const child = spawn(program, args, { env, stdio: [input, 'pipe', 'pipe'], detached: true });
  const out = { stdout: '', stderr: '' };
  child.stdout.on('data', (c) => (out.stdout += c));
  child.stderr.on('data', (c) => (out.stderr += c));
  out.exited = new Promise((resolve) => child.on('exit', (code, signal) => resolve(code ?? signal)));
  out.child = child;
  return out;
}

// A virtual display, a private session bus and a home folder with its own XDG folders.
class Desktop {
  static async start(t) {
    const d = new Desktop();
    d.home = fs.mkdtempSync(path.join(os.tmpdir(), 'bv-e2e-links-'));
    for (const dir of ['data', 'config', 'cache', 'runtime']) {
      fs.mkdirSync(path.join(d.home, dir), { recursive: true, mode: 0o700 });
    }
    d.xvfb = spawn('Xvfb', ['-displayfd', '3', '-screen', '0', '1280x800x24', '-nolisten', 'tcp'],
      { stdio: ['ignore', 'ignore', 'ignore', 'pipe'] });
    d.display = ':' + (await firstLine(d.xvfb.stdio[3]));
    // Services that the bus starts on demand (the keyring among them) get the test's folders.
    d.bus = spawn('dbus-daemon', ['--session', '--nofork', '--print-address=1'],
      { stdio: ['ignore', 'pipe', 'ignore'], env: d.env() });
    d.address = await firstLine(d.bus.stdout);
    d.children = [];
    t.after(() => d.stop());
    return d;
  }

  get dataDir() { return path.join(this.home, 'data', APP_ID); }

  env(extra = {}) {
    const env = { ...process.env };
    for (const key of Object.keys(env)) {
      if (key.startsWith('XDG_') || key.startsWith('BRIVANO_') || key === 'DBUS_SESSION_BUS_ADDRESS') {
        delete env[key];
      }
    }
    return {
      ...env,
      HOME: this.home,
      XDG_DATA_HOME: path.join(this.home, 'data'),
      XDG_CONFIG_HOME: path.join(this.home, 'config'),
      XDG_CACHE_HOME: path.join(this.home, 'cache'),
      XDG_RUNTIME_DIR: path.join(this.home, 'runtime'),
      ...(this.display ? { DISPLAY: this.display } : {}),
      ...(this.address ? { DBUS_SESSION_BUS_ADDRESS: this.address } : {}),
      NO_AT_BRIDGE: '1',
      GTK_A11Y: 'none',
      ...extra,
    };
  }

  spawn(program, args = [], extra = {}, input = 'ignore') {
    const p = run(program, args, this.env(extra), input);
    this.children.push(p);
    return p;
  }

  // Window ids of the main window; visible ones only when asked.
  async windows(onlyVisible) {
    const args = ['search', ...(onlyVisible ? ['--onlyvisible'] : []), '--name', '^Brivano Vesk$'];
    const p = run('xdotool', args, this.env());
    await p.exited;
    return p.stdout.split('\n').filter(Boolean);
  }

  async screenshot(name) {
    fs.mkdirSync(ARTIFACTS, { recursive: true });
    const p = run('import', ['-window', 'root', path.join(ARTIFACTS, `links-${name}.png`)], this.env());
    await p.exited;
  }

  async stop() {
    for (const p of this.children) {
      try {
        process.kill(-p.child.pid, 'SIGKILL');
      } catch {
        // The group has ended already.
      }
    }
    await Promise.all(this.children.map((p) => p.exited));
    this.bus.kill();
    this.xvfb.kill();
    fs.rmSync(this.home, { recursive: true, force: true, maxRetries: 10, retryDelay: 100 });
  }
}

// The website: records every request; in sign-in mode its home page starts the website's own
// sign-in by opening the identity server's authorization page.
async function startSite(t, { signIn = false } = {}) {
  const seen = [];
  const server = http.createServer((req, res) => {
    seen.push(req.url);
    const { pathname } = new URL(req.url, 'http://x');
    let body = `<!doctype html><title>site ${pathname}</title><h1>${pathname}</h1>`;
    if (signIn && pathname === '/') {
      body += `<script>
        const q = new URLSearchParams({ client_id: 'website', response_type: 'code',
          redirect_uri: location.origin + '/api/auth/callback/keycloak', scope: 'openid',
          state: 'e2e-state', code_challenge: 'e2e-challenge', code_challenge_method: 'S256' });
        setTimeout(() => { location.href = 'https://${SIGN_IN_HOST}/realms/brivano-vesk-staging' +
          '/protocol/openid-connect/auth?' + q; }, 200);
      </script>`;
    }
    res.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8', 'Cache-Control': 'no-store' });
    res.end(body);
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  t.after(() => new Promise((resolve) => server.close(resolve)));
  server.closeAllConnections?.();
  return { origin: `http://127.0.0.1:${server.address().port}`, seen };
}

function startProgram(desktop, site, args = [], extra = {}) {
  return desktop.spawn(PROGRAM, args,
    { BRIVANO_ENV: 'local', BRIVANO_LOCAL_URL: site.origin, ...extra });
}

function lines(text) {
  return text.split('\n').filter(Boolean);
}

test('links from a second start and from the desktop reach the running program', async (t) => {
  const desktop = await Desktop.start(t);
  const site = await startSite(t);
  // An autostart entry of an older version, moved to the product name at start.
  const autostart = path.join(desktop.home, 'config', 'autostart');
  fs.mkdirSync(autostart, { recursive: true });
  fs.writeFileSync(path.join(autostart, 'brivano-vesk.desktop'),
    '[Desktop Entry]\nType=Application\nName=Brivano Vesk\nExec=/old/brivano-vesk\n');
  const program = startProgram(desktop, site);
  await until('the website', () => site.seen.includes('/'));
  assert.ok(!fs.existsSync(path.join(autostart, 'brivano-vesk.desktop')));
  assert.match(fs.readFileSync(path.join(autostart, 'Brivano Vesk.desktop'), 'utf8'),
    /Exec=\/old\/brivano-vesk/);
  const launcher = path.join(desktop.home, 'data', 'applications', `${APP_ID}.desktop`);
  const entry = fs.readFileSync(launcher, 'utf8');
  assert.match(entry, /^MimeType=x-scheme-handler\/brivano-vesk;$/m);

  const second = startProgram(desktop, site, ['brivano-vesk://mods/e2e-mod?view=3d&x=1#top']);
  assert.equal(await second.exited, 0);
  await until('the mod page', () => site.seen.includes('/mods/e2e-mod?view=3d'));

  // Through the launcher entry that the program registered as the scheme's handler.
  const opened = desktop.spawn('gio', ['open', 'brivano-vesk://mods/from-gio/']);
  assert.equal(await opened.exited, 0, opened.stderr);
  await until('the mod page opened by gio', () => site.seen.includes('/mods/from-gio'));

  // Links that are not mod links open nothing.
  for (const link of ['brivano-vesk://mods/a%20b', 'brivano-vesk://MODS/abc']) {
    assert.equal(await startProgram(desktop, site, [link]).exited, 0);
  }
  assert.deepEqual(site.seen.filter((u) => u.startsWith('/mods/')),
    ['/mods/e2e-mod?view=3d', '/mods/from-gio']);
  await desktop.screenshot('mod-page');
  assert.equal(program.child.exitCode, null, 'the first program still runs');
});

test('the website sign-in goes through the default browser and back to the website', async (t) => {
  const desktop = await Desktop.start(t);
  const site = await startSite(t, { signIn: true });
  // A stand-in default browser that only records what it was asked to open.
  const browserLog = path.join(desktop.home, 'browser.log');
  const script = path.join(desktop.home, 'fake-browser.sh');
  fs.writeFileSync(script, `#!/bin/sh\nprintf '%s\\n' "$1" >> '${browserLog}'\n`, { mode: 0o755 });
  const apps = path.join(desktop.home, 'data', 'applications');
  fs.mkdirSync(apps, { recursive: true });
  fs.writeFileSync(path.join(apps, 'e2e-browser.desktop'), '[Desktop Entry]\nType=Application\n' +
    `Name=E2E Browser\nExec=${script} %u\nMimeType=x-scheme-handler/https;x-scheme-handler/http;\n`);
  fs.writeFileSync(path.join(desktop.home, 'config', 'mimeapps.list'), '[Default Applications]\n' +
    'x-scheme-handler/https=e2e-browser.desktop\nx-scheme-handler/http=e2e-browser.desktop\n');

  const program = startProgram(desktop, site);
  const asked = await until('the browser', () =>
    fs.existsSync(browserLog) && lines(fs.readFileSync(browserLog, 'utf8'))[0]);
  const request = new URL(asked);
  assert.equal(request.host, SIGN_IN_HOST);
  assert.equal(request.searchParams.get('redirect_uri'), 'brivano-vesk://auth/callback');
  assert.equal(request.searchParams.get('response_mode'), 'query');
  assert.equal(request.searchParams.get('state'), 'e2e-state');
  assert.equal(request.searchParams.get('code_challenge'), 'e2e-challenge');

  // A wrong state is refused; the right one, once, reaches the website's callback page.
  const wrong = startProgram(desktop, site, ['brivano-vesk://auth/callback?state=other&code=c1']);
  assert.equal(await wrong.exited, 0);
  const back = startProgram(desktop, site,
    ['brivano-vesk://auth/callback?state=e2e-state&code=e2e-code&session_state=s']);
  assert.equal(await back.exited, 0);
  await until('the callback page', () => site.seen.includes(
    '/api/auth/callback/keycloak?desktop=1&code=e2e-code&state=e2e-state&session_state=s'));
  await until('the refusal', () =>
    program.stderr.includes('Ignored an invalid or expired browser login callback.'));
  assert.equal(site.seen.filter((u) => u.startsWith('/api/auth/callback')).length, 1);
  assert.ok(!/e2e-code|code=c1|state=/.test(program.stderr), program.stderr);
});

test('a fresh start-in-tray marker keeps the window hidden; Quit ends the program', async (t) => {
  const desktop = await Desktop.start(t);
  const site = await startSite(t);
  const host = desktop.spawn(TRAY_HOST, [], {}, 'pipe');
  const hostIn = (line) => host.child.stdin.write(line + '\n');
  await until('the tray host', () => host.stdout.includes('ready'));
  fs.mkdirSync(desktop.dataDir, { recursive: true });
  const marker = path.join(desktop.dataDir, 'start-in-tray');
  fs.writeFileSync(marker, '');

  const program = startProgram(desktop, site);
  await until('the tray icon', () => host.stdout.includes('item '));
  await until('the website', () => site.seen.includes('/'));
  assert.ok(!fs.existsSync(marker), 'the marker is deleted');
  assert.deepEqual(await desktop.windows(true), [], 'the main window stays hidden');

  hostIn('click Open');
  await until('the window', async () => (await desktop.windows(true)).length === 1);
  await desktop.screenshot('opened-from-tray');
  hostIn('click Quit');
  assert.equal(await program.exited, 0);
  assert.deepEqual(lines(program.stderr).filter((l) => l.startsWith('test: install_on_exit')),
    ['test: install_on_exit calls: 1']);
});

test('closing the main window ends the program once through the exit path', async (t) => {
  const desktop = await Desktop.start(t);
  const site = await startSite(t);
  const pages = path.join(desktop.home, 'pages');
  fs.mkdirSync(pages);
  const program = startProgram(desktop, site, [], { BRIVANO_TEST_PAGES_DIR: pages });
  await until('the window', async () => (await desktop.windows(true)).length === 1);
  await until('the website', () => site.seen.includes('/'));
  fs.writeFileSync(path.join(pages, 'main.js'), 'window.__BRIVANO__.currentWindow.close()');
  assert.equal(await program.exited, 0);
  assert.deepEqual(lines(program.stderr).filter((l) => l.startsWith('test: install_on_exit')),
    ['test: install_on_exit calls: 1']);
});

test('a malformed game-folders.json stops start-up', async (t) => {
  const desktop = await Desktop.start(t);
  const site = await startSite(t);
  fs.mkdirSync(desktop.dataDir, { recursive: true });
  fs.writeFileSync(path.join(desktop.dataDir, 'game-folders.json'), '{"BV": ');
  const program = startProgram(desktop, site);
  const status = await program.exited;
  assert.notEqual(status, 0);
  assert.match(program.stderr, /^Failed to setup app: .+/m);
  assert.deepEqual(site.seen, [], 'the website was never opened');
});

test('the run command without a display starts the program and saves a screenshot', async (t) => {
  const home = fs.mkdtempSync(path.join(os.tmpdir(), 'bv-e2e-run-'));
  t.after(() => fs.rmSync(home, { recursive: true, force: true, maxRetries: 10, retryDelay: 100 }));
  const env = { ...process.env, HOME: home, BV_RUN_SCREENSHOT_AFTER: '5' };
  for (const key of ['DISPLAY', 'WAYLAND_DISPLAY', 'DBUS_SESSION_BUS_ADDRESS', 'XDG_DATA_HOME',
    'XDG_CONFIG_HOME', 'XDG_CACHE_HOME', 'XDG_RUNTIME_DIR']) delete env[key];
  const shot = path.join(ARTIFACTS, 'links-run-command.png');
  fs.rmSync(shot, { force: true });
  const p = run('bash', [path.join(SOURCE_DIR, 'scripts', 'run-headless.sh'), REAL_PROGRAM, shot],
    env);
  assert.equal(await p.exited, 0, p.stderr);
  const png = fs.readFileSync(shot);
  assert.equal(png.subarray(1, 4).toString(), 'PNG');
});
