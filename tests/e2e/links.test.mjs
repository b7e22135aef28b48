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
import { endProcess, exitedWithOutput, programSaid, scaled } from '../peers/peer-kit.mjs';
import { startSession } from './backends.mjs';

const PROGRAM = process.env.BV_TEST_PROGRAM;
const REAL_PROGRAM = process.env.BV_PROGRAM;
const SOURCE_DIR = process.env.BV_SOURCE_DIR;
const TRAY_HOST = process.env.BV_TRAY_HOST;
const RESTART_RECORDER = process.env.BV_RESTART_RECORDER;
const SILENT_NAMES = process.env.BV_SILENT_NAMES;
const APP_ID = process.env.BV_APP_ID;
const SIGN_IN_HOST = process.env.BV_SIGN_IN_HOST;
const ARTIFACTS = process.env.BV_E2E_ARTIFACTS;
if (!PROGRAM || !REAL_PROGRAM || !SOURCE_DIR || !TRAY_HOST || !RESTART_RECORDER || !SILENT_NAMES ||
  !APP_ID || !SIGN_IN_HOST || !ARTIFACTS) {
  throw new Error('Run through CTest: BV_TEST_PROGRAM, BV_PROGRAM, BV_SOURCE_DIR, BV_TRAY_HOST, ' +
    'BV_RESTART_RECORDER, BV_SILENT_NAMES, BV_APP_ID, BV_SIGN_IN_HOST and BV_E2E_ARTIFACTS must ' +
    'be set');
}

// The desktops of the running test: a wait that timed out shows what their programs said.
const desktops = new Set();

// `describe`, when given, adds what it finds to the message of a wait that timed out.
async function until(what, check, limit = 60000, describe = null) {
  const end = Date.now() + scaled(limit);
  for (;;) {
    const value = await check();
    if (value) return value;
    if (Date.now() > end) {
      const said = [...desktops].flatMap((d) => d.children)
        .map((p) => programSaid(p.name, p.stderr, p.child.exitCode ?? p.child.signalCode))
        .join('');
      const found = describe ? `; ${await describe()}` : '';
      throw new Error(`timed out waiting for ${what}${found}` + (said ? `\n${said}` : ''));
    }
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
  const out = { name: path.basename(program), stdout: '', stderr: '' };
  child.stdout.on('data', (c) => (out.stdout += c));
  child.stderr.on('data', (c) => (out.stderr += c));
  out.exited = exitedWithOutput(child).then(({ code, signal }) => code ?? signal);
  out.child = child;
  return out;
}

// A display server (BV_E2E_BACKEND's: the X server or a Wayland compositor), a private session bus
// and a home folder with its own XDG folders.
class Desktop {
  static async start(t) {
    const d = new Desktop();
    d.home = fs.mkdtempSync(path.join(os.tmpdir(), 'bv-e2e-links-'));
    d.children = [];
    // Processes the test does not start itself (a program restarted by an install), ended
    // before the home folder goes: one still writing there would keep it from being removed.
    d.strays = [];
    desktops.add(d);
    t.after(() => d.stop());
    for (const dir of ['data', 'config', 'cache', 'runtime']) {
      fs.mkdirSync(path.join(d.home, dir), { recursive: true, mode: 0o700 });
    }
    d.session = await startSession();
    // Services that the bus starts on demand (the keyring among them) get the test's folders.
    d.bus = spawn('dbus-daemon', ['--session', '--nofork', '--print-address=1'],
      { stdio: ['ignore', 'pipe', 'ignore'], env: d.env() });
    d.address = await firstLine(d.bus.stdout);
    return d;
  }

  get dataDir() { return path.join(this.home, 'data', APP_ID); }

  env(extra = {}) {
    const env = { ...process.env };
    for (const key of Object.keys(env)) {
      // The test's display only: never the one the tests run under, nor a Wayland one.
      if (key.startsWith('XDG_') || key.startsWith('BRIVANO_') ||
          ['DBUS_SESSION_BUS_ADDRESS', 'DISPLAY', 'WAYLAND_DISPLAY', 'XAUTHORITY'].includes(key)) {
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
      ...(this.session ? this.session.env : {}),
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

  // Window ids of the main window, mapped or minimised; the shown ones only when asked.
  async windows(onlyVisible) {
    return (await this.session.windowFacts())
      .filter((w) => w.title === 'Brivano Vesk' && !(onlyVisible && w.minimised)).map((w) => w.id);
  }

  // Waits until the main window is the one visible window of its name.
  async shownWindow() {
    await until('the window', async () => (await this.windows(true)).length === 1, 60000,
      async () => `windows of its name: ${JSON.stringify(await this.windows(false))}, visible ` +
        `of them: ${JSON.stringify(await this.windows(true))}`);
  }

  async screenshot(name) {
    fs.mkdirSync(ARTIFACTS, { recursive: true });
    const backend = this.session.backend === 'x11' ? '' : `${this.session.backend}-`;
    await this.session.screenshot(path.join(ARTIFACTS, `links-${backend}${name}.png`),
                                  { timeoutMs: 0 });
  }

  async stop() {
    // Strays run in sessions of their own (a restarted program is started detached), so each is
    // ended by its own pid, and the home folder is removed only once none is left to write there.
    // Their web and network processes (and those of the programs the test started) write into
    // the home folder's cache too: they are ended with them, found before the kill takes them
    // away from their parent.
    try {
      const doomed = withDescendants([...this.strays.flatMap((find) => find()),
                                      ...this.children.map((p) => p.child.pid)]);
      for (const pid of doomed) {
        try {
          process.kill(pid, 'SIGKILL');
        } catch {
          // Gone already.
        }
      }
      await until('the stray programs to end', () => doomed.every((pid) => !alive(pid)), 10000);
      for (const p of this.children) {
        try {
          process.kill(-p.child.pid, 'SIGKILL');
        } catch {
          // The group has ended already.
        }
      }
      await Promise.all(this.children.map((p) => p.exited));
    } finally {
      // The bus and the display are gone before the next test starts its own: an X server still
      // ending holds its display number, which the next one could otherwise be given.
      if (this.bus) await endProcess(this.bus);
      if (this.session) await this.session.stop();
      desktops.delete(this);
      fs.rmSync(this.home, { recursive: true, force: true, maxRetries: 10, retryDelay: 100 });
    }
  }
}

// The website: records every request; in sign-in mode its home page starts the website's own
// sign-in by opening the identity server's authorization page: 'navigate' in the page itself,
// 'popup' in a new window, five times, after an await (no click behind it).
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
        const url = 'https://${SIGN_IN_HOST}/realms/brivano-vesk-staging' +
          '/protocol/openid-connect/auth?' + q;
        if (${JSON.stringify(signIn)} === 'popup') {
          (async () => {
            await new Promise((resolve) => setTimeout(resolve, 200));
            for (let i = 0; i < 5; i++) window.open(url);
          })();
        } else {
          setTimeout(() => { location.href = url; }, 200);
        }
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

// A stand-in default browser that only records what it was asked to open: the file it writes.
function fakeBrowser(desktop) {
  const browserLog = path.join(desktop.home, 'browser.log');
  const script = path.join(desktop.home, 'fake-browser.sh');
  fs.writeFileSync(script, `#!/bin/sh\nprintf '%s\\n' "$1" >> '${browserLog}'\n`, { mode: 0o755 });
  const apps = path.join(desktop.home, 'data', 'applications');
  fs.mkdirSync(apps, { recursive: true });
  fs.writeFileSync(path.join(apps, 'e2e-browser.desktop'), '[Desktop Entry]\nType=Application\n' +
    `Name=E2E Browser\nExec=${script} %u\nMimeType=x-scheme-handler/https;x-scheme-handler/http;\n`);
  fs.writeFileSync(path.join(desktop.home, 'config', 'mimeapps.list'), '[Default Applications]\n' +
    'x-scheme-handler/https=e2e-browser.desktop\nx-scheme-handler/http=e2e-browser.desktop\n');
  return browserLog;
}

test('the website sign-in goes through the default browser and back to the website', async (t) => {
  const desktop = await Desktop.start(t);
  const site = await startSite(t, { signIn: 'navigate' });
  const browserLog = fakeBrowser(desktop);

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

test('a sign-in window opened after an await reaches the browser, a few times at most', async (t) => {
  const desktop = await Desktop.start(t);
  const site = await startSite(t, { signIn: 'popup' });
  const browserLog = fakeBrowser(desktop);
  const program = startProgram(desktop, site);
  await until('the dropped requests', () =>
    /Dropped 1 sign-in request\(s\) of website-\d+: at most 3 in 10 s\./.test(program.stderr));
  const asked = await until('the browser', () => {
    const opened = fs.existsSync(browserLog) ? lines(fs.readFileSync(browserLog, 'utf8')) : [];
    return opened.length === 3 && opened;
  });
  for (const url of asked) {
    assert.equal(new URL(url).searchParams.get('redirect_uri'), 'brivano-vesk://auth/callback');
  }
  await sleep(500);
  assert.equal(lines(fs.readFileSync(browserLog, 'utf8')).length, 3);
  // One line for the two dropped, and none of the links' one-per-click rule.
  assert.equal(program.stderr.match(/sign-in request/g).length, 1, program.stderr);
  assert.ok(!/to open a window/.test(program.stderr), program.stderr);
});

test('a fresh start-in-tray marker keeps the window hidden; Quit ends the program', async (t) => {
  const desktop = await Desktop.start(t);
  const site = await startSite(t);
  const host = desktop.spawn(TRAY_HOST, [], {}, 'pipe');
  // Clicks a menu entry, again while the tray host answers that the menu is not there yet (it is
  // exported beside the icon and may answer a moment after it).
  const click = async (label) => {
    const end = Date.now() + scaled(60000);
    for (;;) {
      const from = host.stdout.length;
      host.child.stdin.write(`click ${label}\n`);
      const answer = await until(`the tray host's answer to ${label}`, () =>
        lines(host.stdout.slice(from)).find((l) => l.startsWith('clicked ') || l.startsWith('error ')));
      if (answer === `clicked ${label}`) return;
      if (Date.now() > end) throw new Error(`the tray host could not click ${label}: ${answer}`);
      await sleep(200);
    }
  };
  await until('the tray host', () => host.stdout.includes('ready'));
  fs.mkdirSync(desktop.dataDir, { recursive: true });
  const marker = path.join(desktop.dataDir, 'start-in-tray');
  fs.writeFileSync(marker, '');

  const program = startProgram(desktop, site);
  await until('the tray icon', () => host.stdout.includes('item '));
  await until('the website', () => site.seen.includes('/'));
  assert.ok(!fs.existsSync(marker), 'the marker is deleted');
  assert.deepEqual(await desktop.windows(true), [], 'the main window stays hidden');

  await click('Open');
  await desktop.shownWindow();
  await desktop.screenshot('opened-from-tray');
  host.child.stdin.write('click Quit\n');  // the menu answered Open; Quit may end it before it answers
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
  await desktop.shownWindow();
  await until('the website', () => site.seen.includes('/'));
  fs.writeFileSync(path.join(pages, 'main.js'), 'window.__BRIVANO__.currentWindow.close()');
  assert.equal(await program.exited, 0);
  assert.deepEqual(lines(program.stderr).filter((l) => l.startsWith('test: install_on_exit')),
    ['test: install_on_exit calls: 1']);
});

test('a damaged game-folders.json is kept aside and the program starts without it', async (t) => {
  const desktop = await Desktop.start(t);
  const site = await startSite(t);
  const pages = fs.mkdtempSync(path.join(desktop.home, 'pages-'));
  fs.mkdirSync(desktop.dataDir, { recursive: true });
  fs.writeFileSync(path.join(desktop.dataDir, 'game-folders.json'), '{"BV": ');
  const program = startProgram(desktop, site, [], { BRIVANO_TEST_PAGES_DIR: pages });
  await desktop.shownWindow();
  await until('the website', () => site.seen.includes('/'));
  assert.equal(fs.readFileSync(path.join(desktop.dataDir, 'game-folders.json.damaged'), 'utf8'),
    '{"BV": ');
  assert.ok(!fs.existsSync(path.join(desktop.dataDir, 'game-folders.json')));
  fs.writeFileSync(path.join(pages, 'main.js'), 'window.__BRIVANO__.currentWindow.close()');
  assert.equal(await program.exited, 0);
});

test('a damaged game-folders.json is kept beside earlier copies and never stops start-up', async (t) => {
  const desktop = await Desktop.start(t);
  const site = await startSite(t);
  const pages = fs.mkdtempSync(path.join(desktop.home, 'pages-'));
  fs.mkdirSync(path.join(desktop.dataDir, 'game-folders.json.damaged', 'occupied'),
    { recursive: true });
  fs.writeFileSync(path.join(desktop.dataDir, 'game-folders.json'), '{"BV": ');
  const program = startProgram(desktop, site, [], { BRIVANO_TEST_PAGES_DIR: pages });
  await desktop.shownWindow();
  await until('the website', () => site.seen.includes('/'));
  assert.ok(fs.existsSync(path.join(desktop.dataDir, 'game-folders.json.damaged', 'occupied')));
  assert.equal(fs.readFileSync(path.join(desktop.dataDir, 'game-folders.json.damaged.2'), 'utf8'),
    '{"BV": ');
  fs.writeFileSync(path.join(pages, 'main.js'), 'window.__BRIVANO__.currentWindow.close()');
  assert.equal(await program.exited, 0);
});

test('what the program can make again never stops start-up', async (t) => {
  // A launcher entry that is a link to nothing, and a damaged game-folders.json whose every name
  // for a kept copy is taken: the entry is written in the link's place, the list stays unread.
  const desktop = await Desktop.start(t);
  const site = await startSite(t);
  const pages = fs.mkdtempSync(path.join(desktop.home, 'pages-'));
  const entry = path.join(desktop.home, 'data', 'applications', `${APP_ID}.desktop`);
  fs.mkdirSync(path.dirname(entry), { recursive: true });
  fs.symlinkSync(path.join(desktop.home, 'dotfiles-gone', 'entry.desktop'), entry);
  fs.mkdirSync(desktop.dataDir, { recursive: true });
  for (let n = 1; n <= 1000; n++) {
    const suffix = n === 1 ? '' : `.${n}`;
    fs.writeFileSync(path.join(desktop.dataDir, `game-folders.json.damaged${suffix}`), '');
  }
  fs.writeFileSync(path.join(desktop.dataDir, 'game-folders.json'), '{"BV": ');
  const program = startProgram(desktop, site, [], { BRIVANO_TEST_PAGES_DIR: pages });
  await desktop.shownWindow();
  await until('the website', () => site.seen.includes('/'));
  assert.ok(fs.lstatSync(entry).isFile());
  assert.match(fs.readFileSync(entry, 'utf8'), /^MimeType=x-scheme-handler\/brivano-vesk;$/m);
  assert.equal(fs.readFileSync(path.join(desktop.dataDir, 'game-folders.json'), 'utf8'),
    '{"BV": ');
  assert.equal(lines(program.stderr).filter((l) => l.includes('could not be moved aside')).length, 1);
  fs.writeFileSync(path.join(pages, 'main.js'), 'window.__BRIVANO__.currentWindow.close()');
  assert.equal(await program.exited, 0);
});

test('entries of other programs are left alone, and every start succeeds with the user data ' +
  'folder among the system ones', async (t) => {
  // The launcher entry's name is a link to another program's entry, and XDG_DATA_DIRS lists the
  // user's own data folder first, as some sessions do: the other entry stays as it is, the link
  // gives way to the program's own entry with one line, and a second start takes that entry for
  // the program's own again, not for a package's.
  const desktop = await Desktop.start(t);
  const site = await startSite(t);
  const apps = path.join(desktop.home, 'data', 'applications');
  fs.mkdirSync(apps, { recursive: true });
  const other = path.join(apps, 'org.example.Other.desktop');
  const otherText = '[Desktop Entry]\nType=Application\nName=Other\nExec=/usr/bin/other %u\n' +
    'MimeType=x-scheme-handler/other;\n';
  fs.writeFileSync(other, otherText);
  const entry = path.join(apps, `${APP_ID}.desktop`);
  fs.symlinkSync(other, entry);
  const extra = { XDG_DATA_DIRS: `${path.join(desktop.home, 'data')}:/usr/local/share:/usr/share` };
  for (const start of [1, 2]) {
    const pages = fs.mkdtempSync(path.join(desktop.home, `pages-${start}-`));
    const loads = site.seen.filter((u) => u === '/').length;
    const program = startProgram(desktop, site, [], { BRIVANO_TEST_PAGES_DIR: pages, ...extra });
    await desktop.shownWindow();
    await until(`the website in start ${start}`,
      () => site.seen.filter((u) => u === '/').length > loads);
    assert.ok(fs.lstatSync(entry).isFile(), `start ${start}: the link is replaced`);
    assert.match(fs.readFileSync(entry, 'utf8'), /^MimeType=x-scheme-handler\/brivano-vesk;$/m);
    assert.equal(fs.readFileSync(other, 'utf8'), otherText);
    fs.writeFileSync(path.join(pages, 'main.js'), 'window.__BRIVANO__.currentWindow.close()');
    assert.equal(await program.exited, 0, program.stderr);
    assert.deepEqual(lines(program.stderr).filter((l) => l.startsWith('The launcher entry')),
      start === 1
        ? [`The launcher entry ${entry} was a link to ${other}, which is the launcher entry of ` +
          'another program: that file is left as it is, and the link is replaced by the entry']
        : []);
  }
});

test('a pipe where the desktop keeps its default applications stops start-up at once', async (t) => {
  // Opening it would wait for a writer for good; the program names it and ends instead.
  const desktop = await Desktop.start(t);
  const site = await startSite(t);
  const list = path.join(desktop.home, 'config', 'mimeapps.list');
  const made = run('mkfifo', [list], desktop.env());
  assert.equal(await made.exited, 0);
  const program = startProgram(desktop, site);
  await until('the program to end', () => program.child.exitCode !== null);
  assert.equal(await program.exited, 1);
  assert.match(program.stderr,
    new RegExp(`^Failed to setup app: Could not register the brivano-vesk links: ${list} is not ` +
      'a regular file$', 'm'));
});

// What the toolkit's libraries would open and never finish: a pipe waits for a writer, /dev/zero
// never ends. Each stops the start at once, named, whatever link or folder leads to it.
test('a pipe or an endless device where the toolkit reads as it starts stops it at once, named',
  async (t) => {
    const desktop = await Desktop.start(t);
    const site = await startSite(t);
    const h = (p) => path.join(desktop.home, p);
    const pipe = h('elsewhere/pipe');
    fs.mkdirSync(path.dirname(pipe), { recursive: true });
    assert.equal(await run('mkfifo', [pipe], desktop.env()).exited, 0);
    const cases = [
      ['.Xauthority'], ['.Xauthority', pipe], ['.Xauthority', '/dev/zero'],
      ['config/fontconfig/conf.d/10-x.conf'], ['config/fontconfig/conf.d/10-x.conf', '/dev/zero'],
      ['.fonts.conf.d/10-x.conf'], ['data/fonts/a/b/x.ttf'], ['.fonts/x'],
      // The compose tables, which the input method reads whole once the window takes keys.
      ['.XCompose'], ['config/gtk-3.0/Compose', '/dev/zero'],
    ];
    for (const [at, target] of cases) {
      fs.mkdirSync(path.dirname(h(at)), { recursive: true });
      if (target) fs.symlinkSync(target, h(at));
      else assert.equal(await run('mkfifo', [h(at)], desktop.env()).exited, 0);
      const program = startProgram(desktop, site);
      await until(`the program to end with ${at}`, () => program.child.exitCode !== null, 15000);
      assert.equal(await program.exited, 1, at);
      assert.match(program.stderr, new RegExp(
        `^failed to build Brivano Vesk: ${h(at)} is not a regular file$`, 'm'));
      fs.rmSync(h(at));
    }
    assert.deepEqual(site.seen, []);
  });

test('folders where the toolkit looks for a file do not stop the start', async (t) => {
  const desktop = await Desktop.start(t);
  const site = await startSite(t);
  for (const dir of ['config/fontconfig/fonts.conf', 'config/gtk-3.0/gtk.css',
    'data/applications/tools.desktop']) {
    fs.mkdirSync(path.join(desktop.home, dir), { recursive: true });
  }
  const program = startProgram(desktop, site);
  await until('the website', () => site.seen.includes('/'));
  assert.doesNotMatch(program.stderr, /is not a regular file|Could not register/);
  assert.equal(program.child.exitCode, null);
});

// Session services that have taken their bus names and never answer: `names` are owned on the
// desktop's bus by a stand-in that drops every call. Resolves once it owns them.
async function silentServices(desktop, names) {
  const peer = desktop.spawn(SILENT_NAMES, names, {}, 'pipe');
  await until(`the silent owner of ${names.join(', ')}`, () => peer.stdout.includes('ready\n'),
    30000);
  return peer;
}

test('a secrets service that never answers holds neither the window nor the start', async (t) => {
  const desktop = await Desktop.start(t);
  const site = await startSite(t);
  await silentServices(desktop, ['org.freedesktop.secrets']);
  const started = Date.now();
  const program = startProgram(desktop, site);
  await desktop.shownWindow();
  await until('the website', () => site.seen.includes('/'));
  const toWindow = Date.now() - started;
  // The three older names each get their line once the store's time to answer has passed.
  const said = 'Could not remove the saved sign-in: The secrets service does not answer.';
  await until('the three lines', () =>
    lines(program.stderr).filter((l) => l === said).length === 3, 60000);
  t.diagnostic(`window after ${toWindow} ms, lines after ${Date.now() - started} ms, load ` +
    `${os.loadavg()[0].toFixed(1)}`);
  assert.equal(program.child.exitCode, null);
});

test('a pipe at a salt of the web views is set aside with one line and the window comes',
  async (t) => {
    // The engine opens its salts by name as its processes start: the cache salt as the network
    // process starts, the storage salt as the website's data is first used.
    const desktop = await Desktop.start(t);
    const site = await startSite(t);
    const webview = (root) => path.join(desktop.home, root, APP_ID, 'webview');
    const salts = [path.join(webview('cache'), 'site', 'WebKitCache', 'Version 17', 'salt'),
      path.join(webview('data'), 'site', 'storage', 'salt')];
    for (const salt of salts) {
      fs.mkdirSync(path.dirname(salt), { recursive: true });
      assert.equal(await run('mkfifo', [salt], desktop.env()).exited, 0);
    }
    const started = Date.now();
    const program = startProgram(desktop, site);
    await desktop.shownWindow();
    await until('the website', () => site.seen.includes('/'));
    t.diagnostic(`window after ${Date.now() - started} ms, load ${os.loadavg()[0].toFixed(1)}`);
    for (const salt of salts) {
      assert.ok(fs.lstatSync(`${salt}.damaged`).isFIFO(), salt);
      assert.equal(lines(program.stderr).filter((l) => l === `The web views' file ${salt} is a ` +
        `pipe and was moved to ${salt}.damaged; the web views make it anew.`).length, 1, salt);
    }
    await until('the new cache salt', () => fs.existsSync(salts[0]) && fs.lstatSync(salts[0]).isFile());
    assert.equal(program.child.exitCode, null);
  });

test('an accessibility bus that never answers holds the start a few seconds, with one line',
  async (t) => {
    const desktop = await Desktop.start(t);
    const site = await startSite(t);
    await silentServices(desktop, ['org.a11y.Bus']);
    const started = Date.now();
    const program = startProgram(desktop, site);
    await desktop.shownWindow();
    await until('the website', () => site.seen.includes('/'));
    t.diagnostic(`window and website after ${Date.now() - started} ms, load ` +
      `${os.loadavg()[0].toFixed(1)}`);
    assert.deepEqual(lines(program.stderr).filter((l) => l.includes('accessibility bus')),
      ['The accessibility bus did not answer within 5 s; the program goes on without it, and ' +
       'screen readers cannot read its windows.']);
    assert.equal(program.child.exitCode, null);
  });

test('a screen reader finds the window and its web page when the accessibility bus answers',
  async (t) => {
    // The desktop's own bus launcher, started by the session bus on demand, and the toolkit's
    // bridge switched on as on a desktop with a screen reader.
    const desktop = await Desktop.start(t);
    const site = await startSite(t);
    const env = desktop.env({ BRIVANO_ENV: 'local', BRIVANO_LOCAL_URL: site.origin });
    delete env.NO_AT_BRIDGE;
    delete env.GTK_A11Y;
    const program = run(PROGRAM, [], env);
    desktop.children.push(program);
    await desktop.shownWindow();
    await until('the website', () => site.seen.includes('/'));
    const reader = desktop.spawn('/usr/bin/python3',
      [path.join(SOURCE_DIR, 'tests', 'peers', 'screen-reader.py'), 'Brivano Vesk',
        String(scaled(30000) / 1000)]);
    assert.equal(await reader.exited, 0, reader.stderr);
    const found = JSON.parse(reader.stdout);
    assert.deepEqual([found.window, found.document], [true, true], reader.stdout);
    assert.ok(!program.stderr.includes('accessibility bus'), program.stderr);
  });

// Names that no list foresees: what the user's own settings lead to. The start's watchdog names
// the file that holds it, whether the main thread waits on it or on a thread that does, once it
// has been held 10 s without progress, and within 15 s of the hold's beginning.
test('a start held by a file no list foresees ends within 15 s, named, and SIGTERM ends it',
  async (t) => {
    const desktop = await Desktop.start(t);
    const site = await startSite(t);
    const h = (p) => path.join(desktop.home, p);
    const pipe = h('elsewhere/pipe');
    fs.mkdirSync(path.dirname(pipe), { recursive: true });
    assert.equal(await run('mkfifo', [pipe], desktop.env()).exited, 0);
    const css = h('config/gtk-3.0/gtk.css');
    const fonts = h('config/fontconfig/fonts.conf');
    fs.mkdirSync(path.dirname(css), { recursive: true });
    fs.mkdirSync(path.dirname(fonts), { recursive: true });
    const cases = [
      [css, `@import url("file://${pipe}");\n`, `it has waited 1\\d s to open ${pipe} \\(`],
      [fonts, `<fontconfig><include>${pipe}</include></fontconfig>\n`,
        `it has waited 1\\d s to open ${pipe} \\(`],
      [css, '@import url("file:///dev/zero");\n', 'it keeps reading /dev/zero, which never ends$'],
    ];
    for (const [file, text, said] of cases) {
      fs.writeFileSync(file, text);
      const began = Date.now();
      const program = startProgram(desktop, site);
      await until(`the program to end with ${text}`, () => program.child.exitCode !== null, 40000);
      t.diagnostic(`${text.trim()}: ended after ${Date.now() - began} ms; ` +
        `load ${fs.readFileSync('/proc/loadavg', 'utf8').trim()}`);
      assert.equal(await program.exited, 1);
      assert.match(program.stderr, new RegExp(`^Brivano Vesk could not start: ${said}`, 'm'));
      assert.equal(lines(program.stderr).filter((l) => l.includes('could not start')).length, 1);
      fs.rmSync(file);
    }

    // SIGTERM while the main thread waits for the pipe (the watchdog told to wait longer than the
    // test does): the program still ends.
    fs.writeFileSync(css, `@import url("file://${pipe}");\n`);
    const program = startProgram(desktop, site, [], { BRIVANO_TEST_START_HELD_MS: '60000' });
    const wchan = `/proc/${program.child.pid}/wchan`;
    await until('the main thread to wait for the pipe', () => {
      try {
        return fs.readFileSync(wchan, 'utf8') === 'wait_for_partner';
      } catch {
        return false;
      }
    }, 10000);
    program.child.kill('SIGTERM');
    await until('the program to end after SIGTERM', () => program.child.signalCode !== null ||
      program.child.exitCode !== null, 5000);
    assert.equal(await program.exited, 'SIGTERM');
    assert.match(program.stderr,
      new RegExp(`^Brivano Vesk did not end within 3 s of SIGTERM; it waits to open ${pipe}$`, 'm'));
    assert.deepEqual(site.seen, []);
  });

// Slow is not held: a read that keeps answering, a stall shorter than the watchdog's bound and a
// big file read with a terminal and the random device open all start.
test('a slow read, a long stall and a big style sheet with a terminal do not stop the start',
  async (t) => {
    const desktop = await Desktop.start(t);
    const h = (p) => path.join(desktop.home, p);
    const pipe = h('elsewhere/pipe');
    fs.mkdirSync(path.dirname(pipe), { recursive: true });
    assert.equal(await run('mkfifo', [pipe], desktop.env()).exited, 0);
    const css = h('config/gtk-3.0/gtk.css');
    fs.mkdirSync(path.dirname(css), { recursive: true });
    const writers = {
      // One byte every 100 ms for 12 s, then the end.
      slow: `exec 3>'${pipe}'; printf '/*' >&3; for i in $(seq 120); do printf x >&3; ` +
        'sleep 0.1; done; printf \'*/\\n\' >&3',
      // Nothing for 6 s, then all of it.
      stalled: `exec 3>'${pipe}'; sleep 6; printf '/* late */\\n' >&3`,
    };
    const started = async (name, program, site) => {
      const began = Date.now();
      await until(`the website with ${name}`, () => site.seen.includes('/') ||
        program.child.exitCode !== null, 60000);
      assert.doesNotMatch(program.stdout + program.stderr, /could not start/, name);
      assert.equal(program.child.exitCode, null, name);
      t.diagnostic(`${name}: the website after ${Date.now() - began} ms; ` +
        `load ${fs.readFileSync('/proc/loadavg', 'utf8').trim()}`);
    };
    for (const [name, script] of Object.entries(writers)) {
      const site = await startSite(t);
      fs.writeFileSync(css, `@import url("file://${pipe}");\n`);
      const writer = desktop.spawn('bash', ['-c', script]);
      const program = startProgram(desktop, site);
      await started(name, program, site);
      assert.equal(await writer.exited, 0);
      await endProcess(program.child);
    }

    // 70 MiB of style sheet, read by a program whose standard streams are a terminal.
    const site = await startSite(t);
    fs.writeFileSync(css, `/*${'x'.repeat(70 << 20)}*/\n`);
    const program = desktop.spawn('script', ['-qefc', `exec '${PROGRAM}'`, '/dev/null'],
      { BRIVANO_ENV: 'local', BRIVANO_LOCAL_URL: site.origin });
    await started('a 70 MiB gtk.css with a terminal', program, site);
  });

// A web engine's process held at its start (here in its loader, on a pipe every one of them
// loads first): the main thread only waits in its loop, and the start still ends, named.
test('a web process held at its start ends the start, named', async (t) => {
  const desktop = await Desktop.start(t);
  const site = await startSite(t);
  const pipe = path.join(desktop.home, 'elsewhere', 'library.so');
  fs.mkdirSync(path.dirname(pipe), { recursive: true });
  assert.equal(await run('mkfifo', [pipe], desktop.env()).exited, 0);
  const began = Date.now();
  const program = startProgram(desktop, site, [], { BRIVANO_TEST_CHILD_PRELOAD: pipe });
  await until('the program to end', () => program.child.exitCode !== null, 40000);
  t.diagnostic(`ended after ${Date.now() - began} ms; ` +
    `load ${fs.readFileSync('/proc/loadavg', 'utf8').trim()}`);
  assert.equal(await program.exited, 1);
  t.diagnostic(lines(program.stderr).find((l) => l.includes('could not start')) ?? '');
  assert.match(program.stderr, new RegExp('^Brivano Vesk could not start: its (web|network) ' +
    `process has waited 1\\d s to open ${pipe} \\(`, 'm'));
});

test('--help, --version and an unknown option answer in the terminal, with no display', async (t) => {
  const home = fs.mkdtempSync(path.join(os.tmpdir(), 'bv-e2e-cli-'));
  t.after(() => fs.rmSync(home, { recursive: true, force: true }));
  // No display, no bus, and a website setting that would stop a start.
  const env = { PATH: process.env.PATH, HOME: home, BRIVANO_ENV: 'no-such-site' };
  const usage = 'Usage: brivano-vesk [--dev] [LINK]';
  for (const [args, code, out, err] of [
    [['--help'], 0, new RegExp(`^${usage.replace(/[[\]]/g, '\\$&')}\n[^]*--version`), /^$/],
    [['-h', 'brivano-vesk://mods/abc'], 0, /^Usage: /, /^$/],
    [['--dev', '--version'], 0, /^Brivano Vesk \d+\.\d+\.\d+\n$/, /^$/],
    [['--bogus', '--help'], 2, /^$/,
     /^brivano-vesk: unknown option '--bogus'\nUsage: brivano-vesk \[--dev\] \[LINK\]\n/],
    [['brivano-vesk://mods/abc', '-x\nforged line'], 2, /^$/,
     /^brivano-vesk: unknown option '-x\\nforged line'\n/],
  ]) {
    const p = run(REAL_PROGRAM, args, env);
    assert.equal(await p.exited, code, `${args}: ${p.stderr}`);
    assert.match(p.stdout, out, `${args}`);
    assert.match(p.stderr, err, `${args}`);
  }
});

test('with a copy running, --help, --version and an unknown option hand nothing over', async (t) => {
  const desktop = await Desktop.start(t);
  const site = await startSite(t);
  const program = startProgram(desktop, site);
  await until('the website', () => site.seen.includes('/'));
  for (const [args, code] of [[['--help', 'brivano-vesk://mods/from-help'], 0],
                              [['--version', 'brivano-vesk://mods/from-version'], 0],
                              [['--bogus', 'brivano-vesk://mods/from-bogus'], 2]]) {
    const second = startProgram(desktop, site, args);
    assert.equal(await second.exited, code, second.stderr);
    assert.ok(second.stdout || second.stderr, 'it answered itself');
  }
  // "--dev" is handed over as before (with it the running copy takes no link: three arguments),
  // and a link alone still reaches the running copy the same way.
  assert.equal(await startProgram(desktop, site, ['--dev', 'brivano-vesk://mods/after']).exited, 0);
  assert.equal(await startProgram(desktop, site, ['brivano-vesk://mods/after']).exited, 0);
  await until('the mod page', () => site.seen.includes('/mods/after'));
  assert.deepEqual(site.seen.filter((u) => u.startsWith('/mods/')), ['/mods/after']);
  assert.equal(program.child.exitCode, null, 'the first program still runs');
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

// ---- Self-update: a newer build signed at test time, served over HTTPS on loopback ----

function runQuiet(program, args, env = process.env) {
  const p = run(program, args, env);
  return p.exited.then((code) => {
    if (code !== 0) throw new Error(`${program} ${args.join(' ')}: ${code} ${p.stderr}`);
  });
}

// The platform name the program asks releases for, which their signatures must state.
const RELEASE_PLATFORM = { x64: 'linux-x86_64', arm64: 'linux-aarch64' }[process.arch];

// A test CA with a certificate for 127.0.0.1, a minisign key pair, and the shared HTTP fixture
// serving `files/`; the release endpoint is files/api/desktop/releases/latest.
async function startReleaseServer(t, dir) {
  const ext = path.join(dir, 'ext.cnf');
  fs.writeFileSync(ext, 'subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\n' +
    'keyUsage=digitalSignature\nextendedKeyUsage=serverAuth\n');
  const f = (name) => path.join(dir, name);
  await runQuiet('openssl', ['req', '-x509', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:prime256v1',
    '-nodes', '-keyout', f('ca.key'), '-out', f('ca.pem'), '-days', '2', '-subj', '/CN=E2E Root',
    '-addext', 'basicConstraints=critical,CA:TRUE', '-addext', 'keyUsage=critical,keyCertSign']);
  await runQuiet('openssl', ['req', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:prime256v1',
    '-nodes', '-keyout', f('server.key'), '-out', f('server.csr'), '-subj', '/CN=127.0.0.1']);
  await runQuiet('openssl', ['x509', '-req', '-in', f('server.csr'), '-CA', f('ca.pem'), '-CAkey',
    f('ca.key'), '-CAcreateserial', '-out', f('server.pem'), '-days', '2', '-extfile', ext]);
  await runQuiet('minisign', ['-G', '-W', '-p', f('release.pub'), '-s', f('release.key')]);
  const files = f('files');
  const endpoint = path.join(files, 'api', 'desktop', 'releases', 'latest');
  fs.mkdirSync(path.dirname(endpoint), { recursive: true });
  const server = spawn('node', [path.join(SOURCE_DIR, 'tests', 'peers', 'http-fixture.mjs'),
    '--cert', f('server.pem'), '--key', f('server.key'), '--files', files],
  { stdio: ['pipe', 'pipe', 'ignore'] });
  t.after(() => server.stdin.end());
  const ports = JSON.parse(await firstLine(server.stdout));
  const origin = `https://127.0.0.1:${ports.https}`;
  return {
    env: {
      BRIVANO_TEST_API_ORIGIN: `${origin}/files/`,
      BRIVANO_TEST_CA_FILE: f('ca.pem'),
      BRIVANO_TEST_UPDATE_PUBLIC_KEY: fs.readFileSync(f('release.pub'), 'utf8').split('\n')[1],
    },
    // Serves `bytes` as release `version`, signed for it and for this platform.
    async publish(version, bytes) {
      fs.writeFileSync(path.join(files, 'build'), bytes);
      fs.rmSync(path.join(files, 'build.minisig'), { force: true });
      await runQuiet('minisign', ['-S', '-s', f('release.key'), '-m', path.join(files, 'build'),
        '-t', `version:${version} platform:${RELEASE_PLATFORM}`]);
      const signature = fs.readFileSync(path.join(files, 'build.minisig'), 'utf8');
      fs.writeFileSync(endpoint, JSON.stringify({ version, url: `${origin}/files/build`, signature }));
    },
    withdraw() { fs.rmSync(endpoint, { force: true }); },
  };
}

// The program copied into a folder of the test's own, so that an install can replace it.
function programCopy(desktop) {
  const dir = path.join(desktop.home, 'install');
  fs.mkdirSync(dir);
  const copy = path.join(dir, 'brivano-vesk');
  fs.copyFileSync(PROGRAM, copy);
  fs.chmodSync(copy, 0o755);
  return copy;
}

// Processes whose executable is `file` (a restarted program runs in a session of its own).
// The pids and all processes below them.
function withDescendants(roots) {
  const parentOf = new Map();
  for (const pid of fs.readdirSync('/proc').filter((n) => /^\d+$/.test(n))) {
    try {
      const stat = fs.readFileSync(`/proc/${pid}/stat`, 'utf8');
      parentOf.set(Number(pid), Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]));
    } catch {
      // Gone already.
    }
  }
  const all = new Set(roots);
  for (let grew = true; grew;) {
    grew = false;
    for (const [pid, ppid] of parentOf) {
      if (all.has(ppid) && !all.has(pid)) { all.add(pid); grew = true; }
    }
  }
  return [...all];
}

// Running, and not only a zombie waiting for its parent.
function alive(pid) {
  try {
    const stat = fs.readFileSync(`/proc/${pid}/stat`, 'utf8');
    return stat.slice(stat.lastIndexOf(')') + 2)[0] !== 'Z';
  } catch {
    return false;
  }
}

function processesOf(file) {
  const pids = [];
  for (const pid of fs.readdirSync('/proc').filter((n) => /^\d+$/.test(n))) {
    try {
      // A starter forked from the replaced program waits under its old, deleted file.
      const exe = fs.readlinkSync(`/proc/${pid}/exe`);
      if (exe === file || exe === `${file} (deleted)`) pids.push(Number(pid));
    } catch {
      // Gone, or not ours to read.
    }
  }
  return pids;
}


const DOWNLOADED = 'Downloaded Brivano Vesk 9.9.9; it installs when the app quits or the PC is idle.';

// The program is started with a link and a file (two arguments: the link is not opened, so the
// page stays the fixture's), and with the variables that an application packaged as an AppImage
// leaves to the programs it starts: the install replaces the program's own file, never that
// image, and the restarted program gets neither argument again.
test('a newer signed build is downloaded and installed on command; the new file starts', async (t) => {
  const desktop = await Desktop.start(t);
  // The website fixture, judged as the staging site, calls the commands through the bridge.
  const { startWebsite } = await import(path.join(SOURCE_DIR, 'tests', 'peers', 'website-e2e.mjs'));
  const site = await startWebsite({ mode: 'ok' });
  t.after(() => site.close());
  const releases = await startReleaseServer(t, desktop.home);
  const out = path.join(desktop.home, 'stand-in.out');
  const newBuild = fs.readFileSync(RESTART_RECORDER);
  await releases.publish('9.9.9', newBuild);
  const copy = programCopy(desktop);
  const editor = path.join(desktop.home, 'Editor.AppImage');
  fs.writeFileSync(editor, 'an editor packaged as an image');
  const editorMount = path.join(desktop.home, 'editor-mount');
  fs.mkdirSync(editorMount);
  const program = desktop.spawn(copy, ['brivano-vesk://mods/e2e-mod', editor], {
    BRIVANO_ENV: 'local', BRIVANO_LOCAL_URL: site.origin, BRIVANO_TEST_LOCAL_SITE_AS_STAGING: '1',
    BRIVANO_TEST_CLOCK_SCALE: '200', APPIMAGE: editor, APPDIR: editorMount,
    BV_E2E_RESTART_LOG: out, ...releases.env,
  });
  await until('the download', () => program.stderr.includes(DOWNLOADED));
  assert.deepEqual(await site.act({ kind: 'invoke', cmd: 'app_update_status' }),
    { what: 'answer', id: 1, ok: true, value: '9.9.9' });
  // The program answers before it ends; the page may not live to report that answer.
  const answer = site.act({ kind: 'invoke', cmd: 'app_update_install' }).catch(() => null);
  assert.equal(await program.exited, 0, program.stderr);
  const installAnswer = await Promise.race([answer, sleep(1000).then(() => null)]);
  if (installAnswer) assert.deepEqual([installAnswer.ok, installAnswer.value], [true, null]);
  assert.match(program.stderr, /^Installing Brivano Vesk 9\.9\.9\.$/m);
  assert.ok(fs.readFileSync(copy).equals(newBuild), 'the copy was replaced');
  assert.equal(fs.statSync(copy).mode & 0o777, 0o755);
  assert.equal(fs.readFileSync(editor, 'utf8'), 'an editor packaged as an image', 'never touched');
  await until('the new file', () => fs.existsSync(out) && fs.readFileSync(out, 'utf8').endsWith('\n'));
  assert.equal(fs.readFileSync(out, 'utf8'), 'stand-in started:\n',
    'no link or file is handed over again');
  assert.deepEqual(fs.readdirSync(path.dirname(copy)), ['brivano-vesk'], 'no temporary file is left');
});

test('an idle install leaves the marker and the restarted program stays in the tray', async (t) => {
  const desktop = await Desktop.start(t);
  const site = await startSite(t);
  const releases = await startReleaseServer(t, desktop.home);
  await releases.publish('9.9.9', fs.readFileSync(PROGRAM));
  const copy = programCopy(desktop);
  desktop.strays.push(() => processesOf(copy));
  const pages = path.join(desktop.home, 'pages');
  fs.mkdirSync(pages);
  fs.mkdirSync(desktop.dataDir, { recursive: true });
  const marker = path.join(desktop.dataDir, 'start-in-tray');
  fs.writeFileSync(marker, '');  // the first start stays hidden too: nobody sees the window
  // The desktop has a status area: without one, a start in the tray shows the window minimised.
  const host = desktop.spawn(TRAY_HOST, [], {}, 'pipe');
  await until('the tray host', () => host.stdout.includes('ready'));
  const program = desktop.spawn(copy, [], {
    BRIVANO_ENV: 'local', BRIVANO_LOCAL_URL: site.origin, BRIVANO_TEST_PAGES_DIR: pages,
    BRIVANO_TEST_CLOCK_SCALE: '200', ...releases.env,
  });
  await until('the download', () => program.stderr.includes(DOWNLOADED));
  releases.withdraw();  // the restarted program, still of the old version, finds nothing newer
  // The display has had no input since it started; at 200 times the speed 900 s pass in 4.5 s.
  assert.equal(await program.exited, 0, program.stderr);
  assert.match(program.stderr, /^Installing Brivano Vesk 9\.9\.9\.$/m);
  fs.rmSync(path.join(pages, 'main.json'), { force: true });

  const restarted = await until('the restarted program', () => processesOf(copy)[0]);
  const state = await until('its main page', () => {
    try { return JSON.parse(fs.readFileSync(path.join(pages, 'main.json'), 'utf8')); } catch { return null; }
  });
  assert.ok(restarted > 0);
  assert.equal(state.visibility, 'hidden', JSON.stringify(state));
  assert.ok(!fs.existsSync(marker), 'the restarted program deleted the marker');
  assert.deepEqual(await desktop.windows(true), [], 'the main window stays hidden');
});
