// The program as keyboard and screen-reader users meet it, and on the desktop around it: keys
// from the website never reach the covered local page, a screen reader finds only the page that
// is shown, a second start hands its activation token on, and a desktop without a status area
// never leaves the program without a way back to its window.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';
import { fileURLToPath } from 'node:url';
import {
  DEV_TITLE, fakeBrowser, MAIN_TITLE, makeHome, startProgram, startWebsite, TEST_PROGRAM, waitFor,
  webProcesses,
} from './harness.mjs';

const HERE = path.dirname(fileURLToPath(import.meta.url));
const SCREEN_READER = path.join(HERE, '..', 'peers', 'screen-reader.py');
const TRAY_HOST = process.env.BV_TRAY_HOST;
const APP_ID = process.env.BV_APP_ID;
if (!TRAY_HOST || !APP_ID) throw new Error('Run through CTest: BV_TRAY_HOST and BV_APP_ID must be set');

const NO_AREA_TO_HIDE = 'No status area on this desktop: the window is minimised instead of hidden.';
const AREA_GONE = "The desktop's status area went away: the hidden window is shown minimised.";
const NO_AREA_AT_START =
  'No status area on this desktop: the window starts minimised instead of in the tray.';
const count = (text, line) => text.split('\n').filter((l) => l === line).length;

// The program with the website shown over its local page, the website's own links going to a
// stand-in browser.
async function withWebsite(t, name, env = {}, args = []) {
  const site = await startWebsite({ mode: 'ok' });
  t.after(() => site.close());
  const home = makeHome(name);
  fakeBrowser(home);
  const p = await startProgram({ name, home, args,
                                 env: { BRIVANO_ENV: 'local', BRIVANO_LOCAL_URL: site.origin, ...env } });
  t.after(() => p.stop());
  await site.report((r) => r.what === 'loaded');
  await p.waitPage('main', 'the website shown', (s) => s.phase === 'ready');
  await waitFor('the site shown', async () =>
    (await site.act({ kind: 'visibility' })).value === 'visible');
  return { site, p };
}

test('keys from the website never reach the covered local page, and are its own once shown', async (t) => {
  const { site, p } = await withWebsite(t, 'keys');
  await p.focusWindow(MAIN_TITLE);
  // No click into the website first: the first key is the website's. Over the covered page, Tab
  // went to its hidden title-bar buttons: Tab, Return minimised the window and Tab ×3, Return
  // ended the program.
  await p.key('Tab');
  await site.report((r) => r.what === 'key' && r.key === 'Tab');
  for (const presses of [1, 3, 5]) {
    await p.key(...Array(presses).fill('Tab'), 'Return');
  }
  await site.report((r) => r.what === 'key' && r.key === 'Enter');
  await new Promise((r) => setTimeout(r, 500));
  assert.equal(p.running, true, 'the program runs on');
  assert.ok((await p.windowFacts()).some((w) => w.title === MAIN_TITLE && w.shown && w.focused),
            'the window is shown and keeps the focus');
  assert.equal(p.page('main').phase, 'ready');

  // The website stops working (its web process, the newest, ends): the local page is shown
  // again, and the keys are its own.
  const processes = await webProcesses(p.pid);
  process.kill(processes[processes.length - 1].pid, 'SIGKILL');
  await p.waitPage('main', 'the problem screen', (s) => s.phase === 'problem');
  const keys = site.reports.filter((r) => r.what === 'key').length;
  await p.key('Tab');
  await p.waitPage('main', 'the focus on a button of the local page',
                   (s) => ['minimize', 'maximize', 'close', 'retry'].includes(s.focus));
  assert.equal(site.reports.filter((r) => r.what === 'key').length, keys);
});

test('a screen reader finds only the page that is shown', async (t) => {
  // The toolkit's bridge to the accessibility bus, which the other cases leave out.
  const { p } = await withWebsite(t, 'reader', { NO_AT_BRIDGE: undefined });
  const tree = async () => {
    const reader = await p.onDesktop('/usr/bin/python3', [SCREEN_READER]);
    const code = await reader.exited;
    if (code !== 0) throw new Error(`the screen reader ended with ${code}: ${reader.stderr}`);
    return JSON.parse(reader.stdout);
  };
  // The website's document comes into the tree once its web process has built it.
  const found = await waitFor('the website in the accessibility tree', async () => {
    const t1 = await tree();
    return t1.documents.some((d) => d.showing && d.name === 'Loopback website') && t1;
  });
  assert.deepEqual(found.documents.filter((d) => d.showing).map((d) => d.name), ['Loopback website'],
                   JSON.stringify(found));
  for (const hidden of ['Minimize', 'Maximize', 'Close']) {
    assert.ok(!found.buttons.includes(hidden), `${hidden} is not shown: ${JSON.stringify(found)}`);
  }
});

test('a second start hands its activation token to the running program', async (t) => {
  const { site, p } = await withWebsite(t, 'token', {}, ['--dev']);
  await p.waitPage('dev', 'the developer window', (s) => s.href.endsWith('/dev.html'));
  // A Wayland compositor focuses a window only with a token it made itself, as a launcher asks
  // for one; the X server takes any startup id.
  const wayland = p.backend === 'wayland';
  const made = async (fallback) => (wayland ? p.activationToken(APP_ID) : fallback);
  const cases = [];
  for (const [variable, fallback] of [['XDG_ACTIVATION_TOKEN', 'e2e-activation-1'],
                                      ['DESKTOP_STARTUP_ID', 'e2e-startup-2_TIME0']]) {
    cases.push(async () => {
      const token = await made(fallback);
      return [{ [variable]: token }, token];
    });
  }
  cases.push(async () => {
    const token = await made('e2e-activation-3');
    return [{ XDG_ACTIVATION_TOKEN: token, DESKTOP_STARTUP_ID: 'e2e-startup-3' }, token];
  });
  for (const [index, make] of cases.entries()) {
    const [given, token] = await make();
    // The other window has the focus; the second start brings the main window forward with the
    // token it was given, and opens the mod page of its link.
    await p.focusWindow(DEV_TITLE);
    const second = await p.onDesktop(TEST_PROGRAM, [`brivano-vesk://mods/raise-${index}`], given);
    assert.equal(await second.exited, 0, second.stderr);
    await waitFor(`the token ${token} at the running program`, () =>
      p.stderr.includes(`test: a second start with the activation token "${token}"`));
    await waitFor('the main window brought forward', async () =>
      (await p.windowFacts()).some((w) => w.title === MAIN_TITLE && w.shown && w.focused));
    await waitFor('the mod page', () => site.seen.includes(`/mods/raise-${index}`));
  }
});

test('without a status area the website cannot hide the window out of reach', async (t) => {
  const { site, p } = await withWebsite(t, 'no-tray');
  // Shown or minimised: within the user's reach either way (a hidden window is neither).
  const mainShown = async () => (await p.windowFacts()).some((w) => w.title === MAIN_TITLE);
  const hide = () => site.act({ kind: 'invoke', cmd: 'window:hide' });

  // No status area: the window is minimised instead (without a window manager, as here, it
  // stays as it was), with one line.
  assert.equal((await hide()).ok, true);
  await waitFor('the line', () => count(p.stderr, NO_AREA_TO_HIDE) === 1);
  assert.equal(await mainShown(), true);

  // A status area comes: the icon registers with it, and the window may hide.
  const host = await p.onDesktop(TRAY_HOST, [], {}, 'pipe');
  await waitFor('the tray icon', () => host.stdout.includes('item '));
  await waitFor('the window hidden', async () => {
    if (await mainShown()) await hide();  // the program may hear of the host a moment later
    return !(await mainShown());
  });
  const hiddenLines = count(p.stderr, NO_AREA_TO_HIDE);

  // The status area goes while the window is hidden: it comes back, with one line.
  host.child.stdin.end();
  await waitFor('the window back', mainShown);
  await waitFor('the line', () => count(p.stderr, AREA_GONE) === 1);
  assert.equal(count(p.stderr, NO_AREA_TO_HIDE), hiddenLines);
  assert.equal(p.running, true);
});

test('without a status area a start in the tray shows the window minimised', async (t) => {
  const site = await startWebsite({ mode: 'ok' });
  t.after(() => site.close());
  const home = makeHome('tray-start');
  const dataDir = path.join(home, 'data', APP_ID);
  fs.mkdirSync(dataDir, { recursive: true });
  fs.writeFileSync(path.join(dataDir, 'start-in-tray'), '');
  const p = await startProgram({ name: 'tray-start', home,
                                 env: { BRIVANO_ENV: 'local', BRIVANO_LOCAL_URL: site.origin } });
  t.after(() => p.stop());
  await waitFor('the line', () => count(p.stderr, NO_AREA_AT_START) === 1);
  await waitFor('the window, shown or minimised', async () =>
    (await p.windowFacts()).some((w) => w.title === MAIN_TITLE));
  assert.ok(!fs.existsSync(path.join(dataDir, 'start-in-tray')), 'the marker is deleted');
});
