// The program's windows as a desktop sees them, under a window manager: the name they go by
// (the launcher entry's), their first size and smallest size on small and highly scaled
// screens, resizing from the frameless window's edges, the title bar's double click and move,
// and the folder picker as a modal child of the main window.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';
import { startProgram, startWebsite, waitFor } from './harness.mjs';

const APP_ID = process.env.BV_APP_ID;
const ENTRY = process.env.BV_LAUNCHER_ENTRY;
if (!APP_ID || !ENTRY) throw new Error('Run through CTest: BV_APP_ID and BV_LAUNCHER_ENTRY must be set');

const PICKER_TITLE = '^Select the Brivano Velta installation folder$';

// The program against a loopback website, under a window manager, once the website is shown.
async function startWithSite(t, name, { screen = '1600x1000', env = {} } = {}) {
  const site = await startWebsite({ mode: 'ok' });
  t.after(() => site.close());
  const p = await startProgram({
    name, screen, windowManager: true,
    env: { BRIVANO_ENV: 'local', BRIVANO_LOCAL_URL: site.origin, ...env },
  });
  t.after(() => p.stop());
  await site.report((r) => r.what === 'loaded');
  await waitFor('the site shown', async () =>
    (await site.act({ kind: 'visibility' })).value === 'visible');
  const main = await waitFor('the main window', async () => (await p.windowFacts())[0]);
  return { site, p, main };
}

// The main window's facts once `pred` holds for them.
async function mainWhen(p, what, pred) {
  return waitFor(what, async () => {
    const [main] = await p.windowFacts();
    return main && pred(main) ? main : null;
  });
}

// Presses the primary button at `from` and moves the pointer, with the button held, by `by`
// (through a few points on the way) until the main window's facts satisfy `pred`, then lets go.
// The pointer goes on moving at the end, as a hand's does: the window manager may take it over
// only after the first moves (it follows only moves it sees), and the page starts a move only
// once it has seen the pointer go a few pixels.
async function dragUntil(p, from, by, what, pred) {
  const at = (f) => [Math.round(from[0] + by[0] * f), Math.round(from[1] + by[1] * f)].map(String);
  await p.xdotool('mousemove', ...at(0));
  await p.xdotool('mousedown', '1');
  for (const f of [0.1, 0.5]) await p.xdotool('mousemove', ...at(f));
  const reached = await waitFor(what, async () => {
    for (const f of [0.99, 1]) await p.xdotool('mousemove', ...at(f));
    const [main] = await p.windowFacts();
    return main && pred(main) ? main : null;
  });
  await p.xdotool('mouseup', '1');
  return reached;
}

test('the main window, the developer window and the folder picker go by the entry\'s name',
  async (t) => {
    // The launcher entry is named by the identifier and tells the desktop the same class.
    assert.equal(path.basename(ENTRY), `${APP_ID}.desktop`);
    assert.match(fs.readFileSync(ENTRY, 'utf8'), new RegExp(`^StartupWMClass=${APP_ID}$`, 'm'));

    const { site, p, main } = await startWithSite(t, 'window-identity',
      { env: { BRIVANO_TEST_LOCAL_SITE_AS_STAGING: '1' } });
    // The X server tells the class's two strings and the toolkit's id; a compositor the app_id.
    const x11 = p.backend === 'x11';
    const names = (w) => (x11 ? [w.appId, w.wmClass[0], w.gtkAppId] : [w.appId]);
    assert.deepEqual(names(main), x11 ? [APP_ID, APP_ID, APP_ID] : [APP_ID]);

    await p.key('F10');
    const both = await waitFor('the developer window', async () => {
      const windows = await p.windowFacts();
      return windows.length === 2 ? windows : null;
    });
    for (const w of both) assert.deepEqual(names(w), x11 ? [APP_ID, APP_ID, APP_ID] : [APP_ID], w.title);

    // The real picker: a modal child of the main window, with the same name.
    fs.writeFileSync(path.join(p.home, 'pages/picker-on-screen'), '');
    await site.act({ kind: 'start', tag: 'pick', cmd: 'sync_select_root', args: { simulator: 'BV' } });
    const picker = await waitFor('the folder picker',
      async () => (await p.windowFacts(PICKER_TITLE))[0]);
    // A compositor keeps the parent to itself: there the name alone is seen.
    assert.deepEqual([picker.appId, picker.parent, picker.modal],
                     x11 ? [APP_ID, main.id, true] : [APP_ID, null, null]);
    // Closed as its user would close it: Escape on the X server, the compositor's close there.
    if (x11) {
      await p.focus(picker.id);
      await p.key('Escape');
    } else {
      await p.swaymsg(`[con_id=${picker.id}]`, 'kill');
    }
    const settled = await site.report((r) => r.what === 'settled' && r.tag === 'pick');
    assert.deepEqual([settled.ok, settled.value], [true, null]);
  });

// The window asks for 1280 × 820 and at least 900 × 600 logical pixels; on a smaller screen (or
// one whose scale leaves fewer logical pixels) both shrink to the screen. Sizes in screen pixels.
for (const c of [
  { screen: '1600x1000', scale: 1, size: [1280, 820], min: [900, 600] },
  { screen: '1280x800', scale: 1, size: [1280, 800], min: [900, 600] },
  { screen: '1024x600', scale: 1, size: [1024, 600], min: [900, 600] },
  { screen: '1920x1080', scale: 2, size: [1920, 1080], min: [1800, 1080] },
]) {
  test(`${c.screen} screen at ${c.scale}x: the first size and the smallest size fit`, async (t) => {
    const { main } = await startWithSite(t, 'window-fit',
      { screen: c.screen, env: { GDK_SCALE: String(c.scale) } });
    const [screenWidth, screenHeight] = c.screen.split('x').map(Number);
    assert.deepEqual([main.width, main.height], c.size, JSON.stringify(main));
    assert.deepEqual([main.minWidth, main.minHeight], c.min, JSON.stringify(main));
    // All of it on the screen, the title bar above all.
    assert.ok(main.x >= 0 && main.y >= 0 && main.x + main.width <= screenWidth &&
              main.y + main.height <= screenHeight, JSON.stringify(main));
  });
}

test('resized from its edges and corners, over the website', async (t) => {
  const { p, main } = await startWithSite(t, 'window-resize');
  assert.equal(main.maximised, false);
  // The right edge, pulled in by 100 pixels: only the width changes.
  const narrower = await dragUntil(p, [main.x + main.width - 2, main.y + main.height / 2],
    [-100, 0], 'the narrower window', (w) => w.width === main.width - 100);
  assert.deepEqual([narrower.x, narrower.y, narrower.height], [main.x, main.y, main.height]);

  // The top-left corner (inside the website's title bar), pulled in: the window shrinks towards
  // its bottom-right corner, which stays where it was.
  const smaller = await dragUntil(p, [main.x + 1, main.y + 1], [40, 30], 'the smaller window',
    (w) => w.height === main.height - 30);
  assert.deepEqual([smaller.x, smaller.y, smaller.width], [main.x + 40, main.y + 30,
                                                           main.width - 140]);

  // Never below the smallest size.
  const smallest = await dragUntil(p, [smaller.x + smaller.width - 2,
                                       smaller.y + smaller.height - 2], [-900, -900],
    'the smallest window', (w) => w.width < smaller.width && w.height < smaller.height);
  assert.deepEqual([smallest.width, smallest.height, smallest.minWidth, smallest.minHeight],
                   [900, 600, 900, 600]);
});

test('a double click on the title bar maximises and restores; a drag moves the window',
  async (t) => {
    const { site, p, main } = await startWithSite(t, 'window-title-bar');
    const maximized = async () =>
      (await site.act({ kind: 'invoke', cmd: 'window:is_maximized' })).value;
    // A point of the website's title bar in window `w`, `along` pixels from its left.
    const titleBar = (w, along = 300) => [w.x + along, w.y + 20];
    const doubleClick = async (at) => {
      await p.xdotool('mousemove', ...at.map(String));
      await p.xdotool('click', '--repeat', '2', '--delay', '80', '1');
    };

    await doubleClick(titleBar(main));
    const whole = await mainWhen(p, 'the maximised window', (w) => w.maximised);
    assert.deepEqual([whole.x, whole.y, whole.width, whole.height], [0, 0, 1600, 1000]);
    assert.equal(await maximized(), true);
    // A maximised window has no edges to resize it by: the press reaches the page.
    await p.xdotool('mousemove', '1598', '500');
    await p.xdotool('mousedown', '1');
    await p.xdotool('mousemove', '1400', '500');
    await p.xdotool('mouseup', '1');
    const clicked = await site.act({ kind: 'invoke', cmd: 'window:is_maximized' });
    assert.equal(clicked.value, true);
    const [still] = await p.windowFacts();
    assert.deepEqual([still.maximised, still.width], [true, 1600]);
    // Elsewhere on the title bar: presses at one spot of the page in quick succession count on
    // as a third and fourth click.
    await doubleClick(titleBar(whole, 600));
    const restored = await mainWhen(p, 'the restored window', (w) => !w.maximised);
    assert.deepEqual([restored.x, restored.y, restored.width, restored.height],
                     [main.x, main.y, main.width, main.height]);
    assert.equal(await maximized(), false);

    // A press held and moved a few pixels starts the move, as the page asks for it; from then
    // on the window follows the pointer.
    const moved = await dragUntil(p, titleBar(main), [60, 60], 'the window following the pointer',
      (w) => w.x === main.x + 60);
    assert.deepEqual([moved.x, moved.y, moved.width, moved.height],
                     [main.x + 60, main.y + 60, main.width, main.height]);
  });
