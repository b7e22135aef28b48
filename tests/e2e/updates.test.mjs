// Background updates through the real program: a game folder with one mod that the engine's
// command-line tool installed, a sign-in through the default browser (which wakes the update
// loop), then updater_run_now from the website (a loopback site that the test build judges as
// the staging site, calling through the bridge) once the mod API offers a newer
// release; the pass downloads it from the range server and installs it, and updater_status shows
// the result.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';

import {
  TEST_PROGRAM, desktopForSignIn, engineInstall, homeForPrograms, makeGame, makePki, release,
  startIdentityServer, startModApi, startProgram, startRangeServer, startWebsite, waitFor,
} from './harness.mjs';

const APP_ID = process.env.BV_APP_ID;

// Version `version` of the mod, its ids named after it.
const carOne = (version, files) => release('car-one', files, {
  releaseId: `r-${version}`, fileId: `f-${version}`, version, roots: ['content/cars/car-one'],
});

test('a signed-in pass woken from the website updates an installed mod', async (t) => {
  const { home, programs } = homeForPrograms(t, 'bv-e2e-updates-');
  const pki = await makePki(fs.mkdtempSync(path.join(home, 'pki-')));
  const identity = await startIdentityServer(t, pki);
  const api = await startModApi(t, pki, identity);

  // The first game's folder, chosen before, with version 1.0 of the mod installed by the engine.
  const game = makeGame(path.join(home, 'game'));
  const appData = path.join(home, 'data', APP_ID);
  fs.mkdirSync(appData, { recursive: true });
  fs.writeFileSync(path.join(appData, 'game-folders.json'), JSON.stringify({ BV: game }));
  const scratch = fs.mkdtempSync(path.join(home, 'releases-'));
  assert.equal(await engineInstall(path.join(scratch, 'v1'), game,
    carOne('1.0', { 'content/cars/car-one/body.txt': 'one' }), 'ok'), 0);
  const v2 = carOne('2.0', {
    'content/cars/car-one/body.txt': 'two, longer', 'content/cars/car-one/extra.txt': 'new',
  });
  fs.mkdirSync(path.join(scratch, 'v2'));
  const host = await startRangeServer(path.join(scratch, 'v2'), v2.archive);
  t.after(() => host.stop());
  await api.control('POST', '/control/release', {
    modId: 'car-one', releaseId: 'r-2.0', manifest: v2.manifest, downloadUrl: host.url('ok'),
  });

  // The session's keyring, unlocked as a desktop login would; the default browser signs in.
  const { wrapper } = desktopForSignIn(home, identity, pki, 'e2e-user');

  const site = await startWebsite({ mode: 'ok' });
  t.after(() => site.close());
  const program = await startProgram({
    name: 'updates', program: wrapper, args: [TEST_PROGRAM], home,
    env: {
      BRIVANO_ENV: 'local',
      BRIVANO_LOCAL_URL: site.origin,
      BRIVANO_TEST_LOCAL_SITE_AS_STAGING: '1',
      BRIVANO_TEST_IDENTITY_ORIGIN: identity.origin,
      BRIVANO_TEST_API_ORIGIN: api.origin,
      BRIVANO_TEST_CA_FILE: pki.ca,
      BRIVANO_TEST_DOWNLOAD_HOST: '127.0.0.1',
    },
  });
  programs.push(program);
  await site.report((r) => r.what === 'loaded');
  const invoke = async (cmd) => {
    const r = await site.act({ kind: 'invoke', cmd });
    assert.equal(r.ok, true, r.error);
    return r.value;
  };

  // The loop publishes its first pass from a thread of its own, which a busy machine may run
  // after the page has loaded.
  const before = await waitFor('the first pass published', async () => {
    const status = await invoke('updater_status');
    return typeof status.nextRun === 'number' && status;
  });
  assert.equal(before.running, false);
  assert.equal(before.lastRun, null);

  // The sign-in wakes the loop; with nothing newer on offer the pass attempts nothing.
  assert.equal(await invoke('desktop_sign_in'), null);
  await waitFor('the pass after the sign-in', () => program.stderr.includes(
    'Background update check finished: 0 update(s) attempted.'), 60000);

  await api.control('POST', '/control/latest', {
    answer: [{ modId: 'car-one', releaseId: 'r-2.0', fileId: 'f-2.0', version: '2.0',
      available: true }],
  });
  assert.equal(await invoke('updater_run_now'), null);
  await waitFor('the update', () => program.stderr.includes(
    'Background update check finished: 1 update(s) attempted.'), 60000);
  assert.ok(program.stderr.includes('Background update of car-one to 2.0: Updated \n'),
    program.stderr);
  assert.equal(fs.readFileSync(path.join(game, 'content/cars/car-one/body.txt'), 'utf8'),
    'two, longer');
  assert.equal(fs.readFileSync(path.join(game, 'content/cars/car-one/extra.txt'), 'utf8'), 'new');

  const after = await invoke('updater_status');
  assert.deepEqual(after.results, [{ simulator: 'BV', modId: 'car-one', version: '2.0',
    outcome: 'updated', message: null }]);
  assert.equal(after.lastError, null);
  assert.equal(after.running, false);
  assert.equal(typeof after.lastRun, 'number');
  // The saved status is the same record; its nextRun is the one of the pass's own cycle.
  const saved = JSON.parse(fs.readFileSync(path.join(appData, 'updater.json'), 'utf8'));
  assert.deepEqual({ ...saved, nextRun: null }, { ...after, nextRun: null });
});
