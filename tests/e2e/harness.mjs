// Shared set-up of the end-to-end runs: a virtual display, a session bus and a home folder of
// their own for each program start (so scenarios run side by side), screenshots, keys, and the
// state of the program's own pages as its test build writes it.
import { spawn, spawnSync, execFile } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import https from 'node:https';
import os from 'node:os';
import path from 'node:path';
import readline from 'node:readline';
import { promisify } from 'node:util';
import { setTimeout as sleep } from 'node:timers/promises';
import zlib from 'node:zlib';

const run = promisify(execFile);

export const PROGRAM = process.env.BV_PROGRAM;
export const TEST_PROGRAM = process.env.BV_TEST_PROGRAM;
export const ARTIFACTS = process.env.BV_E2E_ARTIFACTS;
export const PEERS = process.env.BV_PEERS_DIR;
if (!PROGRAM || !TEST_PROGRAM || !ARTIFACTS || !PEERS) {
  throw new Error('Run through CTest: BV_PROGRAM, BV_TEST_PROGRAM, BV_E2E_ARTIFACTS and ' +
    'BV_PEERS_DIR must be set');
}
fs.mkdirSync(ARTIFACTS, { recursive: true });

export const { startWebsite } = await import(path.join(PEERS, 'website-e2e.mjs'));
// Every deadline below is a bound for a hang, widened by BV_TEST_TIME_SCALE: a wait ends as soon
// as what it waits for happens.
export const { scaled, TIME_SCALE } = await import(path.join(PEERS, 'peer-kit.mjs'));
const { endProcess, exitedWithOutput, programSaid, startDisplay } =
  await import(path.join(PEERS, 'peer-kit.mjs'));

// The identity server's host of this build, where the website sends its visitors to sign in.
export const SIGN_IN_HOST = process.env.BV_SIGN_IN_HOST;

// The program's own texts that the runs look for.
export const NOT_LOOPBACK =
  'Use a localhost or loopback HTTP(S) origin without a path, credentials, query, or fragment';

// The titles of the program's two windows.
export const MAIN_TITLE = 'Brivano Vesk';
export const DEV_TITLE = 'Website connection - Brivano Vesk';

// The program starts of this test process: a wait that timed out shows what each had said.
const started = [];

export async function waitFor(what, fn, timeoutMs = 60000, everyMs = 100) {
  const end = Date.now() + scaled(timeoutMs);
  let last;
  for (;;) {
    try {
      last = await fn();
      if (last) return last;
    } catch (e) {
      last = e;
    }
    if (Date.now() > end) {
      const said = started.map((p) => programSaid(p.name, p.stderr, p.ended)).join('');
      throw new Error(`timed out waiting for ${what}; last: ${last}` + (said ? `\n${said}` : ''));
    }
    await sleep(everyMs);
  }
}

// Home folders made here go when the test process ends (a second start may reuse one).
const homes = [];
process.on('exit', () => {
  for (const home of homes) fs.rmSync(home, { recursive: true, force: true });
});

// A stand-in default browser for http(s) links in `home`: it only records what it is asked to
// open, one address a line, in the file whose path it returns.
export function fakeBrowser(home) {
  const log = path.join(home, 'browser.log');
  const script = path.join(home, 'fake-browser.sh');
  fs.writeFileSync(script, `#!/bin/sh\nprintf '%s\\n' "$1" >> '${log}'\n`, { mode: 0o755 });
  const apps = path.join(home, 'data', 'applications');
  fs.mkdirSync(apps, { recursive: true });
  fs.mkdirSync(path.join(home, 'config'), { recursive: true });
  fs.writeFileSync(path.join(apps, 'e2e-browser.desktop'), '[Desktop Entry]\nType=Application\n' +
    `Name=E2E Browser\nExec=${script} %u\nMimeType=x-scheme-handler/https;x-scheme-handler/http;\n`);
  fs.writeFileSync(path.join(home, 'config', 'mimeapps.list'), '[Default Applications]\n' +
    'x-scheme-handler/https=e2e-browser.desktop\nx-scheme-handler/http=e2e-browser.desktop\n');
  return log;
}

// A fresh home folder, removed when the test process ends.
export function makeHome(name) {
  const home = fs.mkdtempSync(path.join(os.tmpdir(), `bv-e2e-${name}-`));
  homes.push(home);
  return home;
}

// The web processes below a process, oldest first.
export async function webProcesses(rootPid) {
  const { stdout } = await run('ps', ['-e', '-o', 'pid=,ppid=,etimes=,comm=']);
  const rows = stdout.split('\n').filter(Boolean).map((l) => {
    const [pid, ppid, age, ...comm] = l.trim().split(/\s+/);
    return { pid: Number(pid), ppid: Number(ppid), age: Number(age), comm: comm.join(' ') };
  });
  const below = new Set([rootPid]);
  for (let grew = true; grew;) {
    grew = false;
    for (const r of rows) if (below.has(r.ppid) && !below.has(r.pid)) { below.add(r.pid); grew = true; }
  }
  return rows.filter((r) => below.has(r.pid) && r.comm.startsWith('WebKitWebProces'))
    .sort((a, b) => b.age - a.age || a.pid - b.pid);
}

// One program start: its own display, session bus (the single-instance guard lives there) and
// home folder. `home` may be given to start again on the same folders.
export async function startProgram({ name, program = TEST_PROGRAM, env = {}, args = [], home }) {
  const x = await startDisplay();
  if (!home) {
    home = fs.mkdtempSync(path.join(os.tmpdir(), `bv-e2e-${name}-`));
    homes.push(home);
  }
  const pagesDir = path.join(home, 'pages');
  fs.mkdirSync(pagesDir, { recursive: true });
  const childEnv = {
    PATH: process.env.PATH,
    DISPLAY: x.display,
    HOME: home,
    XDG_DATA_HOME: path.join(home, 'data'),
    XDG_CONFIG_HOME: path.join(home, 'config'),
    XDG_CACHE_HOME: path.join(home, 'cache'),
    XDG_RUNTIME_DIR: home,
    NO_AT_BRIDGE: '1',
    BRIVANO_TEST_PAGES_DIR: pagesDir,
    ...env,
  };
  // The bus's address goes to a file of the home folder, for the programs that a case starts on
  // the same bus (a second start, a tray host, a screen reader).
  const busFile = path.join(home, 'bus-address');
  fs.rmSync(busFile, { force: true });
  const child = spawn('dbus-run-session', ['--', 'sh', '-c',
                                           'printf %s "$DBUS_SESSION_BUS_ADDRESS" > "$0.tmp" && ' +
                                           'mv "$0.tmp" "$0" && exec "$@"', busFile, program, ...args],
                      { env: childEnv, detached: true, stdio: ['ignore', 'ignore', 'pipe'] });
  let stderr = '';
  child.stderr.on('data', (d) => { stderr += d; });
  const helpers = [];
  const exited = exitedWithOutput(child);
  let done = false;
  let ended = null;
  exited.then(({ code, signal }) => { done = true; ended = code ?? signal; });

  const p = {
    name, home, display: x.display,
    pid: child.pid,  // the session bus wrapper; the program is its child
    get stderr() { return stderr; },
    get running() { return !done; },
    get ended() { return ended; },  // the exit code or signal, null while it runs
    exited,
    // The state of an own page ("main" or "dev"), or null while it has none.
    page(label) {
      try {
        return JSON.parse(fs.readFileSync(path.join(pagesDir, `${label}.json`), 'utf8'));
      } catch (_) {
        return null;
      }
    },
    // Starts `command` on the program's display, session bus and home folder (the environment
    // the program has, with `extra`); { child, stdout, stderr, exited } with `exited` the exit
    // code or signal. Ended with the program's display when the case ends.
    async onDesktop(command, args = [], extra = {}, stdin = 'ignore') {
      const address = await waitFor(`${name}: its session bus`, () => {
        try { return fs.readFileSync(busFile, 'utf8'); } catch (_) { return null; }
      });
      const env = { ...childEnv, DBUS_SESSION_BUS_ADDRESS: address, ...extra };
      for (const [key, value] of Object.entries(env)) if (value === undefined) delete env[key];
      const other = spawn(command, args, { env, stdio: [stdin, 'pipe', 'pipe'] });
      helpers.push(other);
      const out = { child: other, stdout: '', stderr: '' };
      other.stdout.on('data', (d) => { out.stdout += d; });
      other.stderr.on('data', (d) => { out.stderr += d; });
      out.exited = exitedWithOutput(other).then(({ code, signal }) => code ?? signal);
      return out;
    },
    // Runs a script once in an own page.
    script(label, js) {
      // Each script in a block of its own: they share the page's global scope.
      fs.writeFileSync(path.join(pagesDir, `${label}.js.tmp`), `{\n${js}\n}`);
      fs.renameSync(path.join(pagesDir, `${label}.js.tmp`), path.join(pagesDir, `${label}.js`));
    },
    async waitPage(label, what, pred, timeoutMs = 60000) {
      return waitFor(`${name}: ${what}`, () => {
        const s = p.page(label);
        return s && pred(s) ? s : null;
      }, timeoutMs);
    },
    // Waits (a few seconds at most) until the screen shows more than one flat colour: a fresh
    // start paints its first frame late under software rendering.
    async screenshot(file, { timeoutMs = 8000 } = {}) {
      const out = path.join(ARTIFACTS, file);
      const end = Date.now() + scaled(timeoutMs);
      for (;;) {
        await run('import', ['-display', x.display, '-window', 'root', out]);
        const { stdout } = await run('convert', [out, '-format', '%[fx:standard_deviation]', 'info:']);
        if (Number(stdout) > 0.01 || Date.now() > end) return out;
        await sleep(250);
      }
    },
    async xdotool(...args) {
      await run('xdotool', args, { env: { ...process.env, DISPLAY: x.display } });
    },
    // Ids of the visible top-level windows whose title matches `name` (the program's by default).
    async windows(name = '^Brivano Vesk$') {
      try {
        const { stdout } = await run('xdotool', ['search', '--onlyvisible', '--name', name],
                                     { env: { ...process.env, DISPLAY: x.display } });
        return stdout.split('\n').filter(Boolean);
      } catch (_) {
        return [];  // xdotool exits 1 when nothing matches
      }
    },
    // What the display server knows of the program's windows: one entry per top-level window
    // whose title names the program, { title, shown, focused }. Cases ask about windows only
    // through this and `focusWindow`, which a Wayland compositor can answer from its own tree.
    async windowFacts() {
      const env = { ...process.env, DISPLAY: x.display };
      const ids = async (...args) => {
        try {
          const { stdout } = await run('xdotool', args, { env });
          return stdout.split('\n').filter(Boolean);
        } catch (_) {
          return [];  // xdotool exits 1 when nothing matches
        }
      };
      const [all, shown, [focused]] = await Promise.all([ids('search', '--name', 'Brivano Vesk'),
        ids('search', '--onlyvisible', '--name', 'Brivano Vesk'), ids('getwindowfocus')]);
      return Promise.all(all.map(async (id) => ({
        title: (await ids('getwindowname', id))[0] ?? '',
        shown: shown.includes(id),
        focused: id === focused,
      })));
    },
    // Gives the keyboard focus to the shown window titled `title`, and waits until it has it.
    async focusWindow(title) {
      const env = { ...process.env, DISPLAY: x.display };
      const { stdout } = await run('xdotool', ['search', '--onlyvisible', '--name', `^${title}$`],
                                   { env });
      const [id] = stdout.split('\n').filter(Boolean);
      // Without a window manager the keys go where the pointer is.
      await run('xdotool', ['mousemove', '--window', id, '20', '20', 'windowfocus', id], { env });
      await waitFor(`${name}: the focus in ${title}`,
                    async () => (await p.windowFacts()).some((w) => w.title === title && w.focused));
    },
    // Ends the program and then its display, and waits until both have gone: an X server still
    // ending holds its display number, which the next start could otherwise be given.
    async stop() {
      for (const other of helpers) await endProcess(other);
      await endProcess(child, { group: true });
      await x.stop();
    },
  };
  started.push(p);
  return p;
}

// A test CA and a certificate for localhost and 127.0.0.1.
export async function makePki(dir) {
  const f = (name) => path.join(dir, name);
  fs.writeFileSync(f('ext.cnf'), 'subjectAltName=DNS:localhost,IP:127.0.0.1\n' +
    'basicConstraints=CA:FALSE\nkeyUsage=digitalSignature\nextendedKeyUsage=serverAuth\n');
  await run('openssl', ['req', '-x509', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:prime256v1',
    '-nodes', '-keyout', f('ca.key'), '-out', f('ca.pem'), '-days', '2', '-subj', '/CN=E2E Root',
    '-addext', 'basicConstraints=critical,CA:TRUE', '-addext', 'keyUsage=critical,keyCertSign']);
  await run('openssl', ['req', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:prime256v1',
    '-nodes', '-keyout', f('server.key'), '-out', f('server.csr'), '-subj', '/CN=localhost']);
  await run('openssl', ['x509', '-req', '-in', f('server.csr'), '-CA', f('ca.pem'), '-CAkey',
    f('ca.key'), '-CAcreateserial', '-out', f('server.pem'), '-days', '2', '-extfile', f('ext.cnf')]);
  return { ca: f('ca.pem'), cert: f('server.pem'), key: f('server.key') };
}

// A peer of tests/peers/ that prints its origin as the first line and ends with its standard
// input; its /control calls go over HTTPS trusting the test CA.
export async function startPeer(t, script, args, pki) {
  const server = spawn('node', [path.join(PEERS, script), ...args],
                       { stdio: ['pipe', 'pipe', 'ignore'] });
  t.after(() => server.stdin.end());
  const line = await new Promise((resolve, reject) => {
    let text = '';
    server.stdout.on('data', (d) => {
      text += d;
      if (text.includes('\n')) resolve(text.slice(0, text.indexOf('\n')));
    });
    server.on('exit', (code) => reject(new Error(`${script} ended with ${code}`)));
  });
  const { origin } = JSON.parse(line);
  const ca = fs.readFileSync(pki.ca);
  const control = (method, p, body) => new Promise((resolve, reject) => {
    const data = body ? JSON.stringify(body) : '';
    const r = https.request(new URL(p, origin), {
      // A connection of its own: a kept-alive one that the peer closes as it idles (5 s) can be
      // taken for this call at that very moment, which ends it in "socket hang up".
      method, ca, agent: false,
      headers: { 'content-type': 'application/json', 'content-length': Buffer.byteLength(data) },
    }, (resp) => {
      const chunks = [];
      resp.on('data', (c) => chunks.push(c));
      resp.on('end', () => resolve(JSON.parse(Buffer.concat(chunks).toString('utf8') || 'null')));
    });
    r.on('error', reject);
    r.end(data);
  });
  return { origin, control };
}

export function startIdentityServer(t, pki) {
  return startPeer(t, 'identity-server.mjs',
                   ['--cert', pki.cert, '--key', pki.key, '--ca', pki.ca], pki);
}

// The mod API stand-in, checking tokens at `identity`.
export function startModApi(t, pki, identity) {
  return startPeer(t, 'mod-api.mjs', ['--cert', pki.cert, '--key', pki.key, '--ca', pki.ca,
                                      '--identity', identity.origin], pki);
}

// A folder that the library takes for the first game's installation.
export function makeGame(dir) {
  fs.mkdirSync(path.join(dir, 'content'), { recursive: true });
  fs.writeFileSync(path.join(dir, 'bvs.exe'), 'MZ');
  return dir;
}

// A desktop for a sign-in in `home`: a wrapper that unlocks the session's keyring as a desktop
// login would and then runs its arguments, and a default browser (a headless stand-in) that signs
// `login` in at the identity server and hands the callback link to the test program. The
// browser's steps go to `browserLog`.
export function desktopForSignIn(home, identity, pki, login) {
  const wrapper = path.join(home, 'with-keyring.sh');
  const unlock = path.join(PEERS, 'unlock-keyring.sh');
  fs.writeFileSync(wrapper, `#!/bin/sh\n'${unlock}' || exit 1\nexec "$@"\n`, { mode: 0o755 });
  const browserLog = signInBrowser(home,
    ['--identity', identity.origin, '--ca', pki.ca, '--login', login]);
  return { wrapper, browserLog };
}

// The default browser of `home` for https pages: the headless stand-in of tests/peers/ with
// `standinArgs`, which hands the sign-in's callback link to the test program as a second start.
// Gives the file of the browser's steps.
export function signInBrowser(home, standinArgs) {
  const browserLog = path.join(home, 'browser.log');
  const apps = path.join(home, 'data', 'applications');
  fs.mkdirSync(apps, { recursive: true });
  fs.mkdirSync(path.join(home, 'config'), { recursive: true });
  fs.writeFileSync(path.join(apps, 'e2e-browser.desktop'), '[Desktop Entry]\nType=Application\n' +
    `Name=E2E Browser\nExec=${process.execPath} ${path.join(PEERS, 'browser-standin.mjs')} ` +
    `${standinArgs.join(' ')} --program ${TEST_PROGRAM} ` +
    `--log ${browserLog} %u\nMimeType=x-scheme-handler/https;\n`);
  fs.writeFileSync(path.join(home, 'config', 'mimeapps.list'),
    '[Default Applications]\nx-scheme-handler/https=e2e-browser.desktop\n');
  return browserLog;
}

// A home folder for the programs that a test starts (push them to `programs`); the programs end
// before the folder goes.
export function homeForPrograms(t, prefix) {
  const home = fs.mkdtempSync(path.join(os.tmpdir(), prefix));
  const programs = [];
  t.after(async () => {
    for (const p of programs) await p.stop();
    fs.rmSync(home, { recursive: true, force: true, maxRetries: 10, retryDelay: 100 });
  });
  return { home, programs };
}

const LUMARET = process.env.BV_LUMARET;

// A release whose archive holds the files' bytes one after the other (stored, not deflated);
// `ids` may name its releaseId, fileId, version and roots.
export function release(modId, files, ids = {}) {
  const entries = [];
  const parts = [];
  let offset = 0;
  for (const [p, text] of Object.entries(files)) {
    const bytes = Buffer.from(text);
    entries.push({
      path: p, size: bytes.length, sha256: crypto.createHash('sha256').update(bytes).digest('hex'),
      crc32: zlib.crc32(bytes), offset, csize: bytes.length, method: 'store',
    });
    parts.push(bytes);
    offset += bytes.length;
  }
  return {
    archive: Buffer.concat(parts),
    manifest: { format: 1, modId, releaseId: ids.releaseId ?? 'rel-1', fileId: ids.fileId ?? 'file-1',
                version: ids.version ?? '1.0.0', archiveSize: offset, roots: ids.roots ?? [], entries },
  };
}

// tests/peers/range-server.mjs serving `archive` (written to `dir`).
export async function startRangeServer(dir, archive) {
  fs.writeFileSync(path.join(dir, 'archive.bin'), archive);
  const child = spawn(process.execPath, [path.join(PEERS, 'range-server.mjs'), '--file',
                                         path.join(dir, 'archive.bin')],
                      { stdio: ['ignore', 'pipe', 'inherit'] });
  const [line] = await readline.createInterface({ input: child.stdout })[Symbol.asyncIterator]()
    .next().then((r) => [r.value]);
  return { url: (mode) => `http://127.0.0.1:${line.trim()}/archive.bin?mode=${mode}`,
           stop: () => child.kill('SIGTERM') };
}

// Installs `rel` into the first game's folder `root` with the engine's tool from a range server
// in `mode`; the tool's exit status.
export async function engineInstall(dir, root, rel, mode) {
  if (!LUMARET) throw new Error('BV_LUMARET must name the lumaret tool');
  fs.mkdirSync(dir, { recursive: true });
  fs.writeFileSync(path.join(dir, 'manifest.json'), JSON.stringify(rel.manifest));
  const server = await startRangeServer(dir, rel.archive);
  try {
    const run = spawnSync(LUMARET, ['install', '--profile', 'bv', '--root', root, '--mod',
                                    rel.manifest.modId, '--url', server.url(mode), '--allow-host',
                                    '127.0.0.1', path.join(dir, 'manifest.json')], { encoding: 'utf8' });
    return run.status;
  } finally {
    server.stop();
  }
}
