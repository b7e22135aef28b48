// The developer connection window: opened by --dev under a title of its own, toggled by F10 (once
// per press, also held down, also with the website in front), closed by Escape, switching to Staging connects at once, and an invalid
// local URL shows the program's text at the input.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { DEV_TITLE, MAIN_TITLE, NOT_LOOPBACK, startProgram, startWebsite, waitFor } from './harness.mjs';

test('developer window', async (t) => {
  const site = await startWebsite({ mode: 'ok' });
  t.after(() => site.close());
  const p = await startProgram({ name: 'dev', args: ['--dev'],
                                 env: { BRIVANO_ENV: 'local', BRIVANO_LOCAL_URL: site.origin } });
  t.after(() => p.stop());

  const open = (what) => p.waitPage('dev', what, (s) => s.href.endsWith('/dev.html') && s.text.includes('·'));
  const closed = (what) => waitFor(what, async () => p.page('dev') === null &&
    (await p.windowFacts()).filter((w) => w.shown).map((w) => w.title).join() === MAIN_TITLE);

  // --dev opens it at start; the website is shown in the main window meanwhile.
  const dev = await open('the window opened by --dev');
  assert.match(dev.href, /^brivano-app:\/\/localhost\/dev\.html$/);
  await p.waitPage('main', 'the website shown', (s) => s.phase === 'ready');
  await p.waitPage('dev', 'the connection shown', (s) => s.text.includes('Local · ready · ' + site.origin + '/'));
  assert.deepEqual((await p.windowFacts()).filter((w) => w.shown).map((w) => w.title).sort(),
    [MAIN_TITLE, DEV_TITLE].sort());
  await new Promise((r) => setTimeout(r, 1000));  // painting lags under software rendering
  await p.screenshot('dev-1-open-over-website.png');

  // F10 with the pointer over the main window (the website in front) closes it, and opens it again.
  await p.xdotool('mousemove', '900', '600');
  await p.xdotool('key', 'F10');
  await closed('F10 to close the developer window');
  await p.xdotool('key', 'F10');
  await open('F10 to open the developer window again');

  // Held down: repeated presses without a release toggle once; the release toggles nothing.
  await p.xdotool('keydown', 'F10', 'keydown', 'F10', 'keydown', 'F10', 'keydown', 'F10');
  await p.xdotool('keyup', 'F10');
  await closed('a held F10 to close it once');
  await new Promise((r) => setTimeout(r, 700));
  assert.equal(p.page('dev'), null, 'a held F10 toggled more than once');
  await p.xdotool('key', 'F10');
  await open('F10 to open it again');

  // Escape with the developer window focused closes it; F10 opens it again.
  await p.focusWindow(DEV_TITLE);
  await p.xdotool('key', 'Escape');
  await closed('Escape to close the developer window');
  await p.xdotool('key', 'F10');
  await open('F10 to open it for the connection tests');

  // An invalid local URL: the connection stays, and the input shows the program's text.
  p.script('dev', `
    const env = document.getElementById('environment');
    env.value = 'local';
    env.dispatchEvent(new Event('change'));
    document.getElementById('local-url').value = 'http://192.168.1.10:3000';
    document.getElementById('connect').click();`);
  const invalid = await p.waitPage('dev', 'the validation text', (s) => s.validation === NOT_LOOPBACK);
  assert.equal(invalid.environment, 'local');
  assert.equal(p.page('main').phase, 'ready', 'the connection stays as it was');
  await new Promise((r) => setTimeout(r, 1000));
  await p.screenshot('dev-2-invalid-local-url.png');

  // Choosing Staging connects at once (the staging site is out of reach from here).
  p.script('dev', `
    const env = document.getElementById('environment');
    env.value = 'staging';
    env.dispatchEvent(new Event('change'));`);
  const staging = await p.waitPage('dev', 'a staging connection',
                                   (s) => /^Staging · (unreachable|timeout|unavailable|ready) · /m.test(s.text))
    .catch((e) => { throw new Error(e.message + ' ' + JSON.stringify(p.page('dev'))); });
  assert.match(staging.text, /Staging · \w+ · https:\/\//);
  await p.waitPage('main', 'the main page following it', (s) => s.phase === 'problem');
  await p.screenshot('dev-3-staging.png');
});
