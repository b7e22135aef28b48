// The program as the Debian package installs it, run by an ordinary user (scripts/package-test.sh
// installs the package as root, runs this file as another user, and removes the package): the
// website shown, the window matched to the package's launcher entry, links handled by that entry
// and handed to the running program, and a self-update that leaves the package's files alone.
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { test } from 'node:test';
import { promisify } from 'node:util';
import { PROGRAM, startProgram, startWebsite, waitFor } from './harness.mjs';

const run = promisify(execFile);
const APP_ID = process.env.BV_APP_ID;
const ENTRY = process.env.BV_INSTALLED_ENTRY;
if (!APP_ID || !ENTRY) {
  throw new Error('Run through scripts/package-test.sh: BV_APP_ID and BV_INSTALLED_ENTRY must be set');
}

const PACKAGED = "This copy of Brivano Vesk is updated by the system's package manager.";

test('the installed program shows the site, takes its links through the package entry, and leaves its update to the package manager', async (t) => {
  const site = await startWebsite({ mode: 'ok' });
  t.after(() => site.close());
  const loads = () => site.reports.filter((r) => r.what === 'loaded');

  // The program runs inside the session bus of its start; the wrapper leaves the bus's address
  // in the home folder, so that the desktop's tools and a second start below reach the same bus.
  const wrapperDir = fs.mkdtempSync(path.join(os.tmpdir(), 'bv-package-'));
  t.after(() => fs.rmSync(wrapperDir, { recursive: true, force: true }));
  const wrapper = path.join(wrapperDir, 'with-bus-address.sh');
  fs.writeFileSync(wrapper, '#!/bin/sh\nprintf %s "$DBUS_SESSION_BUS_ADDRESS" > "$HOME/bus.tmp"\n' +
    'mv "$HOME/bus.tmp" "$HOME/bus"\nexec "$@"\n', { mode: 0o755 });
  const p = await startProgram({ name: 'installed', program: wrapper, args: [PROGRAM],
    env: { BRIVANO_ENV: 'local', BRIVANO_LOCAL_URL: site.origin } });
  t.after(() => p.stop());
  await waitFor('the website', () => loads().length > 0);
  assert.equal(loads()[0].bridge, true, 'the site reaches the program');
  const bus = await waitFor('the bus address', () =>
    fs.existsSync(path.join(p.home, 'bus')) && fs.readFileSync(path.join(p.home, 'bus'), 'utf8'));
  const env = {
    PATH: process.env.PATH, HOME: p.home, DISPLAY: p.display, DBUS_SESSION_BUS_ADDRESS: bus,
    XDG_DATA_HOME: path.join(p.home, 'data'), XDG_CONFIG_HOME: path.join(p.home, 'config'),
    XDG_CACHE_HOME: path.join(p.home, 'cache'), XDG_RUNTIME_DIR: p.home, NO_AT_BRIDGE: '1',
    BRIVANO_ENV: 'local', BRIVANO_LOCAL_URL: site.origin,
  };

  // The desktop matches the window to the launcher entry by the window's class.
  const entry = fs.readFileSync(ENTRY, 'utf8');
  const wmClass = entry.match(/^StartupWMClass=(.*)$/m)?.[1];
  assert.ok(wmClass, entry);
  const [win] = await waitFor('the window', () => p.windows());
  const { stdout: prop } = await run('xprop', ['-display', p.display, '-id', win, 'WM_CLASS']);
  assert.equal(prop.trim().match(/^WM_CLASS\(STRING\) = "([^"]*)", "([^"]*)"$/)?.[2], wmClass, prop);

  // The package's entry handles the links; the program wrote no entry of its own that would hide
  // it from the menu.
  const { stdout: mime } = await run('gio', ['mime', 'x-scheme-handler/brivano-vesk'], { env });
  assert.match(mime, new RegExp(`^Default application for .x-scheme-handler/brivano-vesk.: ` +
    `${APP_ID.replaceAll('.', '\\.')}\\.desktop$`, 'm'), mime);
  assert.ok(!fs.existsSync(path.join(p.home, 'data', 'applications', `${APP_ID}.desktop`)));

  // A second start hands its link over and ends; so does the start that the desktop makes for a
  // link through the package's entry.
  await run(PROGRAM, ['brivano-vesk://mods/e2e-mod'], { env });
  await waitFor('the mod page', () => site.seen.includes('/mods/e2e-mod'));
  await run('gio', ['open', 'brivano-vesk://mods/from-the-desktop/'], { env });
  await waitFor('the mod page opened by the desktop', () =>
    site.seen.includes('/mods/from-the-desktop'));
  assert.equal(p.running, true);

  // The first check of the self-update comes two minutes after the start: it finds the copy
  // installed by the package, says so once in plain words and asks nothing of the network (a
  // check would have failed on this build, which has no release signing key, and said that).
  const said = await waitFor('the self-update', () => p.stderr.includes(PACKAGED) && p.stderr,
                             240000, 500);
  assert.equal(said.split('\n').filter((l) => l === PACKAGED).length, 1, said);
  assert.ok(!/Not downloading|Permission denied|os error|Could not check for an app update|Downloaded Brivano Vesk|Installing Brivano Vesk/
    .test(said), said);

  // Quit through the window's own command.
  const closed = site.act({ kind: 'invoke', cmd: 'window:close' }).catch(() => null);
  await waitFor('the program to end', () => !p.running);
  await Promise.race([closed, new Promise((r) => setTimeout(r, 500))]);
  assert.equal(p.ended, 0, p.stderr);
});
