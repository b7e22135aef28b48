// The program's own sign-in through the real program: the website (a loopback site that the
// test build judges as the staging site) asks through the bridge for a sign-in, the default
// browser (a headless stand-in) signs in at the loopback identity server and hands the
// brivano-vesk://oauth/callback link back as a second start would; the account is then saved in
// the session's keyring, survives a restart, and sign-out revokes its refresh token.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';

import {
  TEST_PROGRAM, desktopForSignIn, homeForPrograms, makePki, startIdentityServer, startProgram,
  startWebsite, waitFor,
} from './harness.mjs';

test('sign-in through the default browser, the saved account after a restart, sign-out',
  async (t) => {
    const { home, programs } = homeForPrograms(t, 'bv-e2e-account-');
    const pki = await makePki(fs.mkdtempSync(path.join(home, 'pki-')));
    const identity = await startIdentityServer(t, pki);

    // The session's keyring, unlocked as a desktop login would, and the default browser.
    const { wrapper, browserLog } = desktopForSignIn(home, identity, pki, 'e2e-user');

    const site = await startWebsite({ mode: 'ok' });
    t.after(() => site.close());
    const env = {
      BRIVANO_ENV: 'local',
      BRIVANO_LOCAL_URL: site.origin,
      BRIVANO_TEST_LOCAL_SITE_AS_STAGING: '1',
      BRIVANO_TEST_IDENTITY_ORIGIN: identity.origin,
      BRIVANO_TEST_CA_FILE: pki.ca,
    };
    const loads = () => site.reports.filter((r) => r.what === 'loaded').length;
    const start = async () => {
      const before = loads();
      const p = await startProgram({ name: 'account', program: wrapper, args: [TEST_PROGRAM], env,
        home });
      programs.push(p);
      await waitFor('the website in the new start', () => loads() > before);
      return p;
    };
    // The command's answer as the website sees it: "ok <json>" or "error <text>".
    const invoke = async (cmd) => {
      const r = await site.act({ kind: 'invoke', cmd });
      return r.ok ? `ok ${JSON.stringify(r.value)}` : `error ${r.error}`;
    };

    const first = await start();
    assert.equal(await invoke('desktop_account'), 'ok null');
    assert.equal(await invoke('desktop_sign_in'), 'ok null');
    await waitFor('the sign-in', () => first.stderr.includes(
      'Signed in for background updates as e2e-user.'));
    // The browser notes the hand-over once the second start has ended, which may come after.
    await waitFor('the hand-over', () => fs.readFileSync(browserLog, 'utf8').includes('handed over'));
    assert.deepEqual(fs.readFileSync(browserLog, 'utf8').split('\n').filter(Boolean),
      ['opened', 'handed over']);
    assert.equal(await invoke('desktop_account'), 'ok {"sub":"e2e-user","name":"e2e-user"}');
    // Nothing of the link, the code, the state or a token reaches the error stream.
    assert.ok(!/oauth\/callback|code=|state=|nonce=|eyJ/.test(first.stderr), first.stderr);
    await first.stop();

    // A new start reads the saved sign-in from the keyring, without asking the server.
    await identity.control('POST', '/control/log/clear');
    const second = await start();
    assert.equal(await invoke('desktop_account'), 'ok {"sub":"e2e-user","name":"e2e-user"}');
    assert.deepEqual(await identity.control('GET', '/control/log'), []);

    // Sign-out forgets the account and the provider no longer honours its refresh token.
    assert.equal(await invoke('desktop_sign_out'), 'ok null');
    assert.equal(await invoke('desktop_account'), 'ok null');
    const revocations = (await identity.control('GET', '/control/log'))
      .filter((r) => r.path.endsWith('/token/revocation'));
    assert.equal(revocations.length, 1);
    assert.match(revocations[0].path, /^\/realms\/brivano-vesk-staging\//);
    assert.equal(revocations[0].status, 200);
    assert.deepEqual(Object.keys(revocations[0].form), ['token', 'token_type_hint', 'client_id']);
    assert.deepEqual(await identity.control('POST', '/control/introspect',
      { token: revocations[0].form.token, kind: 'refresh' }), { active: false });
    assert.ok(!second.stderr.includes('Could not revoke'), second.stderr);
  });
