// Installs, uninstall and cancel through the program's bridge, from a loopback site that the test
// build judges as the staging site, in a home folder with a fake Steam installation. First over
// mods installed (or left interrupted) by the engine's command-line tool, where the install
// command, without a signed-in device, is refused before any request leaves; then the whole
// path: the site signs in through the default browser (a headless stand-in at the identity
// server), asks for installs that the mod API stand-in answers with manifests and tickets, the
// range server serves the archives and the program's engine installs them, reviewed through the
// test build's dialog hook.
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { test } from 'node:test';
import {
  TEST_PROGRAM, desktopForSignIn, engineInstall, homeForPrograms, makeGame, makePki, release,
  startIdentityServer, startModApi, startProgram, startRangeServer, startWebsite, waitFor,
} from './harness.mjs';

test('sync_uninstall and sync_cancel from the website; sync_install needs a sign-in', async (t) => {
  const home = fs.realpathSync(fs.mkdtempSync(path.join(os.tmpdir(), 'bv-e2e-installs-')));
  const game = makeGame(path.join(home, 'data/Steam/steamapps/common/brivanovelta'));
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

// The mod's ids named after it; its root is its own folder below content/cars unless `roots`.
const car = (modId, files, roots = [`content/cars/${modId}`]) => release(modId, files, {
  releaseId: `r-${modId}`, fileId: `f-${modId}`, version: '1.0', roots,
});

test('a website install signed in through the default browser: progress, review, cancel, ' +
     'resume, discard, uninstall', async (t) => {
  const { home, programs } = homeForPrograms(t, 'bv-e2e-install-');
  const pki = await makePki(fs.mkdtempSync(path.join(home, 'pki-')));
  const identity = await startIdentityServer(t, pki);
  const api = await startModApi(t, pki, identity);
  const game = makeGame(path.join(home, 'data/Steam/steamapps/common/brivanovelta'));

  // Each release from a range server of its own, offered by the mod API.
  const scratch = fs.mkdtempSync(path.join(home, 'releases-'));
  const offer = async (rel, mode) => {
    const dir = path.join(scratch, rel.manifest.modId);
    fs.mkdirSync(dir, { recursive: true });
    const host = await startRangeServer(dir, rel.archive);
    t.after(() => host.stop());
    const set = (m) => api.control('POST', '/control/release', {
      modId: rel.manifest.modId, releaseId: rel.manifest.releaseId, manifest: rel.manifest,
      downloadUrl: host.url(m),
    });
    await set(mode);
    return set;
  };

  const site = await startWebsite({ mode: 'ok' });
  t.after(() => site.close());
  const { wrapper } = desktopForSignIn(home, identity, pki, 'e2e-user');
  const p = await startProgram({
    name: 'install', program: wrapper, args: [TEST_PROGRAM], home,
    env: {
      BRIVANO_ENV: 'local', BRIVANO_LOCAL_URL: site.origin, BRIVANO_TEST_LOCAL_SITE_AS_STAGING: '1',
      BRIVANO_TEST_IDENTITY_ORIGIN: identity.origin, BRIVANO_TEST_API_ORIGIN: api.origin,
      BRIVANO_TEST_CA_FILE: pki.ca, BRIVANO_TEST_DOWNLOAD_HOST: '127.0.0.1',
    },
  });
  programs.push(p);
  await site.report((r) => r.what === 'loaded');
  const invoke = async (cmd, args) => {
    const r = await site.act({ kind: 'invoke', cmd, args });
    return r.ok ? { ok: true, value: r.value } : { ok: false, error: r.error };
  };
  const install = (modId, resume = false) => invoke('sync_install', {
    simulator: 'BV', modId, releaseId: `r-${modId}`, fileId: `f-${modId}`, resume });
  const job = async (modId) => {
    const listing = await invoke('sync_library');
    assert.equal(listing.ok, true, listing.error);
    return listing.value.jobs.find((j) => j.modId === modId) ?? null;
  };
  const phase = async (modId, wanted) =>
    waitFor(`${modId} ${wanted}`, async () => (await job(modId))?.phase === wanted, 60000);
  const read = (rel) => fs.readFileSync(path.join(game, rel), 'utf8');

  // The sign-in, asked for by the website, completes through the default browser.
  assert.deepEqual(await invoke('desktop_account'), { ok: true, value: null });
  assert.deepEqual(await invoke('desktop_sign_in'), { ok: true, value: null });
  await waitFor('the sign-in', async () => (await invoke('desktop_account')).value?.sub === 'e2e-user');

  // An install followed through the listing: the bytes only grow, the phases only move on.
  const bodyA = crypto.randomBytes(3 << 20).toString('base64');
  // Its many parts keep the install phase long enough for the listing to show it.
  const parts = Object.fromEntries(Array.from({ length: 500 },
    (_, i) => [`content/cars/car-a/parts/${i}.txt`, `part ${i}`]));
  const carA = car('car-a', { 'content/cars/car-a/body.txt': bodyA,
                              'content/cars/car-a/skin.txt': 'skin a', ...parts });
  await offer(carA, 'slow&chunk=65536&delay=20');
  assert.deepEqual(await install('car-a'), { ok: true, value: null });
  const seen = await site.act({ kind: 'watch', cmd: 'sync_library', until: '"phase":"complete"',
                                everyMs: 10, seconds: 60 }, 70000);
  assert.equal(seen.ok, true, seen.error);
  const progress = seen.value.map((l) => l.jobs.find((j) => j.modId === 'car-a')).filter(Boolean);
  const phases = progress.map((j) => j.phase).filter((ph, i, all) => ph !== all[i - 1]);
  assert.deepEqual(phases, ['downloading', 'installing', 'complete']);
  const done = progress.map((j) => j.bytesDone);
  assert.ok(done.every((d, i) => i === 0 || d >= done[i - 1]), JSON.stringify(done));
  assert.ok(new Set(done).size > 2, JSON.stringify(done));
  assert.deepEqual(progress.at(-1), { simulator: 'BV', modId: 'car-a', fileId: 'f-car-a',
    phase: 'complete', bytesDone: carA.archive.length, bytesTotal: carA.archive.length,
    error: null, errorCode: null });
  assert.equal(read('content/cars/car-a/body.txt'), bodyA);
  const installed = seen.value.at(-1).installed.find((m) => m.modId === 'car-a');
  assert.deepEqual([installed.status, installed.releaseId, installed.fileId],
                   ['installed', 'r-car-a', 'f-car-a']);
  const tickets = (await api.control('GET', '/control/log')).filter((r) => r.path.endsWith('/download'));
  assert.deepEqual(tickets.map((r) => [r.path, r.query, r.status, r.proof.htm]),
                   [['/api/mods/car-a/download', 'releaseId=r-car-a', 200, 'POST']]);

  // A release that takes a file over from car-a and overwrites one of the user's is reviewed:
  // declined, it pauses; accepted, it installs.
  fs.mkdirSync(path.join(game, 'content/cars/shared'), { recursive: true });
  fs.writeFileSync(path.join(game, 'content/cars/shared/readme.txt'), 'the user\'s own');
  const carB = car('car-b', { 'content/cars/car-b/body.txt': 'body b',
                              'content/cars/car-a/skin.txt': 'skin b',
                              'content/cars/shared/readme.txt': 'readme b' }, []);
  await offer(carB, 'ok');
  const review = path.join(home, 'pages/review-request.json');
  // The request the review hook left (a failed job's error is thrown instead); `answer`, when
  // given, goes back through the hook's answer file.
  const answerReview = async (answer, screenshot) => {
    const request = await waitFor('the review', async () =>
      (fs.existsSync(review) && JSON.parse(fs.readFileSync(review, 'utf8'))) ||
      (await job('car-b'))?.error);
    if (typeof request === 'string') throw new Error(request);
    fs.rmSync(review);
    if (screenshot) await p.screenshot(screenshot);
    if (answer) fs.writeFileSync(path.join(home, 'pages/review-answer'), answer);
    return request;
  };
  // The first time the program's own dialog is shown, and the test declines it on the display.
  const onScreen = path.join(home, 'pages/review-on-screen');
  fs.writeFileSync(onScreen, '');
  assert.deepEqual(await install('car-b'), { ok: true, value: null });
  const dialog = await waitFor('the review dialog on screen',
    async () => (await p.windows('^Review mod install$'))[0]);
  // It belongs to the main window: kept over it, and the only window that takes input meanwhile.
  const [main] = await p.windowFacts();
  const [facts] = await p.windowFacts('^Review mod install$');
  assert.deepEqual([facts.parent, facts.modal], [main.id, true]);
  assert.deepEqual(await answerReview(null, 'installs-review.png'), {
    title: 'Review mod install', accept: 'Install', decline: 'Cancel',
    message: 'This install will overwrite 1 unmanaged or modified file(s), take over 1 file(s) ' +
      `from other mods, and delete 0 obsolete file(s) in ${game}.\n` +
      '\u2022 content/cars/car-a/skin.txt (owned by car-a)\n\n' +
      'Other mods that lose files will need repair. Continue?',
  });
  await p.xdotool('windowfocus', '--sync', dialog);
  await p.xdotool('key', 'Escape');
  await phase('car-b', 'paused');
  assert.equal(read('content/cars/shared/readme.txt'), 'the user\'s own');
  fs.rmSync(onScreen);
  assert.deepEqual(await install('car-b'), { ok: true, value: null });
  await answerReview('Install');
  await phase('car-b', 'complete');
  assert.deepEqual([read('content/cars/car-a/skin.txt'), read('content/cars/shared/readme.txt')],
                   ['skin b', 'readme b']);

  // Cancel pauses a download; resume asks for a resumed ticket and completes it.
  const bodyC = crypto.randomBytes(2 << 20).toString('base64');
  const carC = car('car-c', { 'content/cars/car-c/body.txt': bodyC });
  const offerC = await offer(carC, 'slow&chunk=16384&delay=50');
  assert.deepEqual(await install('car-c'), { ok: true, value: null });
  await waitFor('car-c downloading', async () => (await job('car-c'))?.bytesDone > 0);
  assert.deepEqual(await invoke('sync_cancel', { simulator: 'BV', modId: 'car-c', discard: false }),
                   { ok: true, value: null });
  await phase('car-c', 'paused');
  const pausedAt = (await job('car-c')).bytesDone;
  assert.ok(pausedAt < carC.archive.length, String(pausedAt));
  assert.equal(fs.existsSync(path.join(game, '.lumaret/jobs/car-c')), true);
  assert.equal(fs.existsSync(path.join(game, 'content/cars/car-c/body.txt')), false);
  await offerC('ok');
  await api.control('POST', '/control/log/clear');
  assert.deepEqual(await install('car-c', true), { ok: true, value: null });
  await phase('car-c', 'complete');
  assert.equal(read('content/cars/car-c/body.txt'), bodyC);
  assert.deepEqual((await api.control('GET', '/control/log')).map((r) => r.query),
                   ['', 'releaseId=r-car-c&resume=true']);

  // Discard forgets a paused job and removes its folder.
  const carD = car('car-d', { 'content/cars/car-d/body.txt': crypto.randomBytes(1 << 20).toString('hex') });
  await offer(carD, 'slow&chunk=16384&delay=50');
  assert.deepEqual(await install('car-d'), { ok: true, value: null });
  await waitFor('car-d downloading', async () => (await job('car-d'))?.bytesDone > 0);
  await invoke('sync_cancel', { simulator: 'BV', modId: 'car-d', discard: false });
  await phase('car-d', 'paused');
  assert.equal(fs.existsSync(path.join(game, '.lumaret/jobs/car-d')), true);
  assert.deepEqual(await invoke('sync_cancel', { simulator: 'BV', modId: 'car-d', discard: true }),
                   { ok: true, value: null });
  assert.equal(await job('car-d'), null);
  assert.equal(fs.existsSync(path.join(game, '.lumaret/jobs/car-d')), false);

  // Uninstall removes car-a's own files; the one car-b took over stays.
  assert.deepEqual(await invoke('sync_uninstall', { simulator: 'BV', modId: 'car-a' }),
                   { ok: true, value: null });
  assert.equal(fs.existsSync(path.join(game, 'content/cars/car-a/body.txt')), false);
  assert.equal(read('content/cars/car-a/skin.txt'), 'skin b');
  const left = (await invoke('sync_library')).value;
  assert.deepEqual(left.installed.map((m) => [m.modId, m.status]),
                   [['car-b', 'installed'], ['car-c', 'installed']]);
  assert.equal(await job('car-a'), null);
  await p.screenshot('installs-done.png');
});
