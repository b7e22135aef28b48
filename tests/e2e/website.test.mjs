// The program against a loopback website: the loading screen, then the website over it; what
// the website may call through the bridge (and what its cross-origin frame may); a cancelled
// navigation that leaves the site shown; the window closed from the website; cookies and
// storage kept for the next start; a site whose first page sends the visitor to sign in.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import { test } from 'node:test';
import {
  SIGN_IN_HOST, makeHome, signInBrowser, startProgram, startWebsite, waitFor,
} from './harness.mjs';

test('website over the loading screen, its commands, and its data across starts', async (t) => {
  const site = await startWebsite({ mode: 'ok', firstPageDelayMs: 2500 });
  t.after(() => site.close());
  const env = { BRIVANO_ENV: 'local', BRIVANO_LOCAL_URL: site.origin };
  const first = await startProgram({ name: 'website', env });
  t.after(() => first.stop());

  // The local page shows the loading screen while the website's first page is on its way.
  await first.waitPage('main', 'the loading screen', (s) => s.phase === 'loading');
  await new Promise((r) => setTimeout(r, 1200));  // the wordmark's entry animation
  assert.equal(first.page('main').phase, 'loading');
  await first.screenshot('website-1-loading.png');

  const loaded = await site.report((r) => r.what === 'loaded');
  assert.equal(loaded.bridge, true);
  assert.equal(loaded.cookie, '', 'a fresh home has no cookie yet');
  await first.waitPage('main', 'the ready phase', (s) => s.phase === 'ready');
  // Asked, not awaited as a report: the page reports only changes, and may have been shown first.
  await waitFor('the site shown', async () =>
    (await site.act({ kind: 'visibility' })).value === 'visible');
  await new Promise((r) => setTimeout(r, 1000));  // painting lags under software rendering
  await first.screenshot('website-2-shown.png');

  // A loopback website may use the window commands and nothing else.
  const answers = {};
  for (const [cmd, args] of [['window:is_maximized'], ['window:toggle_maximize'],
                             ['window:internal_toggle_maximize'], ['window:minimize'],
                             ['sync_library'], ['autostart:enable'], ['connect',
                             { environment: 'local', localUrl: site.origin }], ['no_such_command'],
                             ['window:is_maximized\u0000']]) {
    answers[cmd] = await site.act({ kind: 'invoke', cmd, args });
  }
  assert.deepEqual([answers['window:is_maximized'].ok, answers['window:is_maximized'].value],
                   [true, false]);
  for (const cmd of ['window:toggle_maximize', 'window:internal_toggle_maximize', 'window:minimize']) {
    assert.equal(answers[cmd].ok, true, `${cmd}: ${answers[cmd].error}`);
    assert.equal(answers[cmd].value, null);
  }
  // A name holding a NUL is a name of its own, not the one before the NUL.
  for (const cmd of ['sync_library', 'autostart:enable', 'connect', 'no_such_command',
                     'window:is_maximized\u0000']) {
    assert.equal(answers[cmd].ok, false);
    assert.equal(answers[cmd].error, `Command ${cmd} not allowed by ACL`);
  }

  // A name with a lone UTF-16 surrogate is judged whole: never as the part before the surrogate,
  // never as a malformed message. A long one is refused, named by its first 253 bytes. Arguments
  // of a command that takes none are not read, whatever their length.
  const long = 'window:is_maximized' + 'x'.repeat(5000);
  for (const [cmd, named] of [['window:is_maximized\uD800junk', 'window:is_maximized\uFFFDjunk'],
                              ['window:is_maximized\uDC00', 'window:is_maximized\uFFFD'],
                              [long, long.slice(0, 253) + '\u2026']]) {
    const answer = await site.act({ kind: 'invoke', cmd });
    assert.deepEqual([answer.ok, answer.error], [false, `Command ${named} not allowed by ACL`]);
  }
  const padded = await site.act({ kind: 'invoke', cmd: 'window:is_maximized',
                                  args: { pad: 'x'.repeat(2 << 20) } });
  assert.deepEqual([padded.ok, padded.value], [true, false], padded.error);

  // The sandboxed frame has an origin of its own (opaque), and is judged by it, not by its parent.
  const frame = await site.report((r) => r.what === 'frame');
  assert.equal(frame.origin, 'null');
  assert.deepEqual([frame.ok, frame.error], [false, 'Command window:is_maximized not allowed by ACL']);

  // A download link and a stopped navigation start a main-frame load that is cancelled and
  // followed by nothing: the site comes back to ready and shown. The phase and the page's
  // visibility change on their own schedules, so the test waits for both.
  for (const [action, path] of [[{ kind: 'navigate', url: '/download' }, '/download'],
                                [{ kind: 'stop', url: '/slow' }, '/slow']]) {
    const held = path === '/download' ? site.hold(path) : null;
    await site.act(action);
    await waitFor(`the request of ${path}`, () => site.seen.includes(path));
    if (held) {
      // While the download is held the load is under way: the loading screen is up.
      await held.arrived;
      await first.waitPage('main', 'loading during the download', (s) => s.phase === 'loading');
      held.release();
    }
    // Ready again, and the page itself says it is shown (its reports of the change may lag).
    const seen = [];
    await waitFor(`ready and shown after ${action.kind}`, async () => {
      const phase = first.page('main')?.phase;
      const shown = (await site.act({ kind: 'visibility' })).value;
      seen.push(`${phase}/${shown}`);
      return phase === 'ready' && shown === 'visible';
    }).catch(() => {});
    assert.equal(seen.at(-1), 'ready/visible', `after ${action.kind}: ${seen.slice(-5)}`);
  }
  await first.screenshot('website-3-after-cancelled-loads.png');

  // The page written anew with document.open(): its calls still settle, each with its answer.
  const reopened = await site.act({ kind: 'reopen', cmd: 'window:is_maximized', count: 7 }, 20000);
  assert.deepEqual(reopened.value, { 'ok false': 7 }, reopened.error);

  // Closing the window from the website ends the program normally (the page may not live to
  // report the call's answer).
  site.act({ kind: 'invoke', cmd: 'window:close' }).catch(() => {});
  const end = await first.exited;
  assert.deepEqual(end, { code: 0, signal: null }, first.stderr);

  // The next start on the same folders finds the website's cookie and storage.
  site.reports.length = 0;
  const second = await startProgram({ name: 'website-again', env, home: first.home });
  t.after(() => second.stop());
  const again = await site.report((r) => r.what === 'loaded');
  assert.match(again.cookie, /visit=1/);
  assert.equal(again.stored, 'kept');
});

// The site's first page answers with a redirect to its sign-in request. The request goes to the
// default browser once; the window shows no problem meanwhile; the browser's answer comes back
// as a second start, and the site's callback page, then the signed-in site, shows.
test('a first page that redirects to the sign-in opens the browser once, then shows the site',
  async (t) => {
    if (!SIGN_IN_HOST) throw new Error('Run through CTest: BV_SIGN_IN_HOST must be set');
    const site = await startWebsite({ mode: 'sign-in', signInHost: SIGN_IN_HOST });
    t.after(() => site.close());
    const home = makeHome('website-sign-in');
    // A browser where the user is signed in: it answers the request at once.
    const browserLog = signInBrowser(home, ['--answer']);
    const program = await startProgram({ name: 'website-sign-in', home,
      env: { BRIVANO_ENV: 'local', BRIVANO_LOCAL_URL: site.origin } });
    t.after(() => program.stop());
    // Each screen that the local page shows, in order.
    const screens = [];
    const watch = setInterval(() => {
      const phase = program.page('main')?.phase;
      if (phase && screens.at(-1) !== phase) screens.push(phase);
    }, 50);
    t.after(() => clearInterval(watch));

    const loaded = await site.report((r) => r.what === 'loaded');
    assert.equal(site.states.length, 1, 'one sign-in request');
    assert.ok(site.seen.includes('/api/auth/callback/keycloak'), site.seen.join(' '));
    assert.equal(loaded.cookie, 'site-session=e2e');
    await waitFor('the hand-over', () => fs.existsSync(browserLog) &&
      fs.readFileSync(browserLog, 'utf8').includes('handed over'));
    assert.deepEqual(fs.readFileSync(browserLog, 'utf8').split('\n').filter(Boolean),
      ['opened', 'handed over']);

    // The signed-in site is shown: ready, and the page itself says it is visible.
    const seen = [];
    await waitFor('the site shown after the sign-in', async () => {
      const phase = program.page('main')?.phase;
      const shown = (await site.act({ kind: 'visibility' })).value;
      seen.push(`${phase}/${shown}`);
      return phase === 'ready' && shown === 'visible';
    }).catch(() => {});
    assert.equal(seen.at(-1), 'ready/visible', `${seen.slice(-5)}; screens ${screens}`);
    assert.ok(!screens.includes('problem'), `screens ${screens}; ${program.stderr}`);
    assert.ok(!/left the website|Ignored an invalid/.test(program.stderr), program.stderr);
    await new Promise((r) => setTimeout(r, 1000));  // painting lags under software rendering
    await program.screenshot('website-4-signed-in.png');
  });
