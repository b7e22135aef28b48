// The library commands through the program's bridge: a loopback site, judged as the staging site
// by the test build, lists the library and chooses the first simulator's folder with the folder
// picker answered by the test build's hook, in a home folder with a fake Steam installation.
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { test } from 'node:test';
import { makeGame, scaled, startProgram, startWebsite, waitFor } from './harness.mjs';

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

  // Arguments that are no valid Unicode or too long are refused whole, in the argument texts: a
  // lone surrogate inside the JSON or after it (where it once cut the text short, and the call
  // ran), and a megabyte of padding.
  const refusal = 'invalid args `simulator` for command `sync_select_root`: ';
  for (const [args, detail] of [
    [{ simulator: 'BV\uD800' }, /hex escape/],
    [{ simulator: 'BV', pad: 'x'.repeat(1 << 20) }, /^the arguments are longer than the limit of 65536 bytes$/],
  ]) {
    const answer = await invoke('sync_select_root', args);
    assert.equal(answer.ok, false);
    assert.ok(answer.error.startsWith(refusal), answer.error);
    assert.match(answer.error.slice(refusal.length), detail);
  }
  const cut = await site.act({ kind: 'raw', cmd: 'sync_select_root',
                               payload: '{"simulator":"BV_EVO"}\uD800junk' });
  assert.equal(cut.ok, false, JSON.stringify(cut));
  assert.ok(cut.error.startsWith(refusal), cut.error);

  // One folder dialog at a time: while the real one is on screen, 600 more calls are refused at
  // once, the library still answers, and the dialog's answer reaches the first call.
  fs.writeFileSync(path.join(home, 'pages/picker-on-screen'), '');
  const dialogTitle = '^Select the Brivano Velta installation folder$';
  await site.act({ kind: 'start', tag: 'dialog', cmd: 'sync_select_root', args: { simulator: 'BV' } });
  const dialog = await waitFor('the folder dialog', async () => (await p.windows(dialogTitle))[0]);
  const flood = await site.act({ kind: 'many', count: 600, cmd: 'sync_select_root',
                                 args: { simulator: 'BV' } });
  assert.deepEqual(flood.value, {
    'A folder dialog is already open: choose the folder there or close it first.': 600 });
  const listed = Date.now();
  assert.equal((await invoke('sync_library')).ok, true);
  assert.ok(Date.now() - listed < scaled(5000), `sync_library took ${Date.now() - listed} ms`);
  assert.equal((await p.windows(dialogTitle)).length, 1);
  await p.screenshot('library-folder-dialog.png');
  await p.xdotool('windowfocus', '--sync', dialog);
  await p.xdotool('key', 'Escape');
  const settled = await site.report((r) => r.what === 'settled' && r.tag === 'dialog');
  assert.deepEqual([settled.ok, settled.value], [true, null]);

  // A pipe at the user's copy of a sidebar icon, which the dialog would draw on the main thread:
  // the dialog is refused at once, named, and the window goes on answering.
  const icon = path.join(home, 'data/icons/Adwaita/16x16/places/user-home-symbolic.symbolic.png');
  fs.mkdirSync(path.dirname(icon), { recursive: true });
  assert.equal(spawnSync('mkfifo', [icon]).status, 0);
  const asked = Date.now();
  const refused = await invoke('sync_select_root', { simulator: 'BV' });
  t.diagnostic(`refused after ${Date.now() - asked} ms, load ${os.loadavg()[0].toFixed(1)}`);
  assert.deepEqual([refused.ok, refused.error], [false, `${icon} is not a regular file`]);
  assert.ok(p.stderr.split('\n').includes(
    `Could not open the folder chooser: ${icon} is not a regular file`), p.stderr);
  assert.equal((await p.windows(dialogTitle)).length, 0);
  assert.equal((await invoke('sync_library')).ok, true);
});
