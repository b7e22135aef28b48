// The library commands through the program's bridge: a loopback site, judged as the staging site
// by the test build, lists the library and chooses the first simulator's folder with the folder
// picker answered by the test build's hook, in a home folder with a fake Steam installation.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { test } from 'node:test';
import { makeGame, startProgram, startWebsite } from './harness.mjs';

const APP_ID = process.env.BV_APP_ID;
const EVO_APP_ID = process.env.BV_EVO_APP_ID;
const START_EVO_ONCE =
  'Start EVO once through Steam, then try again: its Saved Games folder does not exist yet.';

test('sync_library and sync_select_root from the website', async (t) => {
  const home = fs.realpathSync(fs.mkdtempSync(path.join(os.tmpdir(), 'bv-e2e-library-')));
  const steamGame = path.join(home, 'data/Steam/steamapps/common/brivanovelta');
  makeGame(steamGame);
  const chosen = path.join(home, 'My Games/Brivano Velta');
  makeGame(chosen);
  const appData = path.join(home, 'data', APP_ID);
  // The second simulator's Proton prefix gets its Saved Games folder at the game's first start,
  // made below while the program runs.
  const savedGames = path.join(home, 'data/Steam/steamapps/compatdata', EVO_APP_ID,
                               'pfx/drive_c/users/steamuser/Saved Games');
  const evoMods = path.join(savedGames, 'BVE/mods');

  const site = await startWebsite({ mode: 'ok' });
  t.after(() => site.close());
  const p = await startProgram({
    name: 'library', home,
    env: { BRIVANO_ENV: 'local', BRIVANO_LOCAL_URL: site.origin, BRIVANO_TEST_LOCAL_SITE_AS_STAGING: '1' },
  });
  t.after(async () => {
    await p.stop();
    fs.rmSync(home, { recursive: true, force: true });
  });
  await site.report((r) => r.what === 'loaded');
  const invoke = (cmd, args) => site.act({ kind: 'invoke', cmd, args });
  const pickerAnswers = (answer) => fs.writeFileSync(path.join(home, 'pages/picker-answer'), answer);

  const first = await invoke('sync_library');
  assert.equal(first.ok, true, first.error);
  assert.deepEqual(first.value, {
    automaticRoots: true, evoExternalLiveries: true,
    roots: { BV: steamGame }, installed: [], jobs: [], error: null,
  });

  pickerAnswers('cancel');
  assert.deepEqual(await invoke('sync_select_root', { simulator: 'BV' }),
                   { what: 'answer', id: 2, ok: true, value: null });
  const early = await invoke('sync_select_root', { simulator: 'BV_EVO' });
  assert.deepEqual([early.ok, early.error], [false, START_EVO_ONCE]);
  fs.mkdirSync(savedGames, { recursive: true });
  assert.equal(fs.readFileSync(path.join(home, 'pages/picker-title'), 'utf8'),
               'Select the Brivano Velta installation folder');
  assert.equal(fs.existsSync(path.join(appData, 'game-folders.json')), false);

  pickerAnswers('https://example.com/games');
  const web = await invoke('sync_select_root', { simulator: 'BV' });
  assert.deepEqual([web.ok, web.error], [false, 'URL is not a valid path']);

  pickerAnswers('file://' + chosen.split('/').map(encodeURIComponent).join('/'));
  const picked = await invoke('sync_select_root', { simulator: 'BV' });
  assert.equal(picked.ok, true, picked.error);
  assert.equal(picked.value, chosen);
  assert.equal(fs.readFileSync(path.join(appData, 'game-folders.json'), 'utf8'),
               JSON.stringify({ BV: chosen }));

  const after = await invoke('sync_library');
  assert.deepEqual(after.value.roots, { BV: chosen, BV_EVO: evoMods });
  const evo = await invoke('sync_select_root', { simulator: 'BV_EVO' });
  assert.deepEqual([evo.ok, evo.value], [true, evoMods]);
  const bad = await invoke('sync_select_root', { simulator: 'bv' });
  assert.equal(bad.ok, false);
  assert.match(bad.error, /^invalid args `simulator` for command `sync_select_root`/);
});
