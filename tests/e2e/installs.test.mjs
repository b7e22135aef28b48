// Uninstall and cancel through the program's bridge, from a loopback site that the test build
// judges as the staging site: mods installed (or left interrupted) by the engine's command-line
// tool from the range server, in a home folder with a fake Steam installation. The install
// command itself needs a signed-in device, which this site has not: it is refused before any
// request leaves.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { test } from 'node:test';
import { engineInstall, release, startProgram, startWebsite } from './harness.mjs';

test('sync_uninstall and sync_cancel from the website; sync_install needs a sign-in', async (t) => {
  const home = fs.realpathSync(fs.mkdtempSync(path.join(os.tmpdir(), 'bv-e2e-installs-')));
  const game = path.join(home, 'data/Steam/steamapps/common/brivanovelta');
  fs.mkdirSync(path.join(game, 'content'), { recursive: true });
  fs.writeFileSync(path.join(game, 'bvs.exe'), 'MZ');
  const scratch = path.join(home, 'scratch');
  assert.equal(await engineInstall(path.join(scratch, 'a'), game,
                                   release('car-a', { 'content/cars/a/body.txt': 'car a' }), 'ok'), 0);
  assert.notEqual(await engineInstall(path.join(scratch, 'b'), game,
                                      release('car-b', { 'content/cars/b/body.txt': 'car b' }), '403'), 0);

  const site = await startWebsite({ mode: 'ok' });
  t.after(() => site.close());
  const p = await startProgram({
    name: 'installs', home,
    env: { BRIVANO_ENV: 'local', BRIVANO_LOCAL_URL: site.origin, BRIVANO_TEST_LOCAL_SITE_AS_STAGING: '1' },
  });
  t.after(async () => {
    await p.stop();
    fs.rmSync(home, { recursive: true, force: true });
  });
  await site.report((r) => r.what === 'loaded');
  const invoke = async (cmd, args) => {
    const r = await site.act({ kind: 'invoke', cmd, args });
    return r.ok ? { ok: true, value: r.value } : { ok: false, error: r.error };
  };
  const mods = async () => {
    const listing = await invoke('sync_library');
    assert.equal(listing.ok, true, listing.error);
    assert.equal(listing.value.error, null);
    return Object.fromEntries(listing.value.installed.map((m) => [m.modId, m.status]));
  };

  assert.deepEqual(await mods(), { 'car-a': 'installed', 'car-b': 'interrupted' });
  assert.deepEqual(await invoke('sync_install', { simulator: 'BV', modId: 'car-c', releaseId: 'r',
                                                  fileId: null, resume: false }),
                   { ok: false, error: 'Sign in to install mods.' });

  // Cancel: without discard nothing changes; with discard the interrupted install is gone.
  const jobFolder = path.join(game, '.lumaret/jobs/car-b');
  assert.deepEqual(await invoke('sync_cancel', { simulator: 'BV', modId: 'car-b', discard: false }),
                   { ok: true, value: null });
  assert.equal(fs.existsSync(jobFolder), true);
  assert.deepEqual(await invoke('sync_cancel', { simulator: 'BV', modId: 'car-b', discard: true }),
                   { ok: true, value: null });
  assert.equal(fs.existsSync(jobFolder), false);
  assert.deepEqual(await invoke('sync_cancel', { simulator: 'BV', modId: 'bad id', discard: true }),
                   { ok: false, error: 'Invalid mod id.' });

  // Uninstall removes the files and the state.
  assert.deepEqual(await invoke('sync_uninstall', { simulator: 'BV', modId: 'car-a' }),
                   { ok: true, value: null });
  assert.equal(fs.existsSync(path.join(game, 'content/cars/a/body.txt')), false);
  assert.deepEqual(await mods(), {});
  const bad = await invoke('sync_uninstall', { simulator: 'EVO', modId: 'car-a' });
  assert.equal(bad.ok, false);
  assert.match(bad.error, /^invalid args `simulator` for command `sync_uninstall`/);
});
