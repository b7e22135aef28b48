// app.mjs: the main window's loading and problem screen.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { describe, test } from 'node:test';
import {
  accessibilityViolations, artifact, DEFAULT_SETTINGS, eventually, openPage, PRODUCTION_URL, settleMicrotasks,
  SITE_DIR,
} from './harness.mjs';

const screenState = (page) =>
  page.evaluate(() => {
    const screen = document.getElementById('screen');
    return {
      phase: screen.dataset.phase,
      busy: screen.getAttribute('aria-busy'),
      problemHidden: document.getElementById('problem').hidden,
      title: document.getElementById('title').textContent,
      description: document.getElementById('description').textContent,
    };
  });

// The main page with `connect` answered at once and `connection_status` left to the test.
async function openMain(options = {}) {
  const session = await openPage('index.html', {
    fakeClock: true,
    ...options,
    auto: { settings: { result: DEFAULT_SETTINGS }, connect: { result: null }, ...options.auto },
  });
  return session;
}

async function within(session, body) {
  try {
    await body(session);
    assert.deepEqual(session.errors, [], 'no script errors');
  } finally {
    await session.close();
  }
}

describe('main page', () => {
  test('starts with the settings: connects, then polls once at once and every 500 ms while loading', async () => {
    await within(await openMain(), async ({ page, calls, settle, pendingCount }) => {
      await eventually(async () => (await calls('connection_status')).length === 1, 'the poll after connect');
      const names = (await calls()).map((c) => c.cmd);
      assert.deepEqual(names, ['settings', 'connect', 'connection_status']);
      assert.deepEqual((await calls('connect'))[0].args, { environment: 'production', localUrl: 'http://localhost:3000' });
      assert.deepEqual(await screenState(page), {
        phase: 'loading', busy: 'true', problemHidden: true, title: '', description: '',
      });

      // A null status (no connection yet) changes nothing.
      await settle('connection_status', true, null);
      await settleMicrotasks(page);
      assert.equal((await screenState(page)).phase, 'loading');

      await page.clock.runFor(500);
      assert.equal((await calls('connection_status')).length, 2);
      assert.equal(await pendingCount('connection_status'), 1);
    });
  });

  // A module found only once app.mjs has arrived costs the start a further fetch before the first
  // call; the page names each one up front.
  test('fetches every module that app.mjs imports together with it', () => {
    const read = (name) => fs.readFileSync(path.join(SITE_DIR, name), 'utf8');
    const imported = [...read('app.mjs').matchAll(/^import[^'"]*['"]\.\/([^'"]+)['"]/gm)].map((m) => m[1]);
    const preloaded = [...read('index.html').matchAll(/<link rel="modulepreload" href="([^"]+)">/g)]
      .map((m) => m[1]);
    assert.ok(imported.length > 0);
    assert.deepEqual(preloaded.sort(), imported.sort());
  });

  test('renders each phase of the status', async () => {
    const cases = [
      [{ phase: 'ready', environment: 'production', url: PRODUCTION_URL, message: null },
        { phase: 'ready', busy: 'true', problemHidden: true }],
      [{ phase: 'loading', environment: 'production', url: PRODUCTION_URL, message: null },
        { phase: 'loading', busy: 'true', problemHidden: true }],
      [{ phase: 'unreachable', environment: 'local', url: 'http://localhost:3000/', message: 'x' },
        { phase: 'problem', busy: 'false', problemHidden: false, title: "Can't connect",
          description: 'Nothing is running at localhost:3000.' }],
      [{ phase: 'unreachable', environment: 'staging', url: 'https://staging.example/', message: 'x' },
        { phase: 'problem', busy: 'false', problemHidden: false, title: "Can't connect",
          description: 'Check your internet connection.' }],
      [{ phase: 'unavailable', environment: 'production', url: PRODUCTION_URL, message: 'HTTP 503' },
        { phase: 'problem', busy: 'false', problemHidden: false, title: "Something's not right",
          description: "Brivano Vesk isn't responding properly. Try again in a moment." }],
      [{ phase: 'timeout', environment: 'local', url: 'http://localhost:3000/', message: 'slow' },
        { phase: 'problem', busy: 'false', problemHidden: false, title: 'That took too long',
          description: "Brivano Vesk didn't respond in time." }],
    ];
    await within(await openMain(), async ({ page, calls, settle }) => {
      let polls = 1;
      await eventually(async () => (await calls('connection_status')).length === polls, 'first poll');
      for (const [status, expected] of cases) {
        await settle('connection_status', true, status);
        await settleMicrotasks(page);
        const state = await screenState(page);
        for (const [key, value] of Object.entries(expected)) assert.equal(state[key], value, `${status.phase}: ${key}`);
        // A loading connection is polled; a settled one is asked again only when the program tells.
        if (status.phase === 'loading') await page.clock.runFor(500);
        else await page.evaluate(() => window.dispatchEvent(new Event('brivano-status')));
        polls += 1;
        await eventually(async () => (await calls('connection_status')).length === polls, 'next poll');
        assert.equal((await calls('connection_status')).length, polls);
      }
      // Back from a problem to ready: the problem section hides again.
      await settle('connection_status', true, { phase: 'ready', environment: 'local', url: 'http://localhost:3000/' });
      await settleMicrotasks(page);
      assert.equal((await screenState(page)).problemHidden, true);
    });
  });

  test('never polls again while a poll is outstanding', async () => {
    await within(await openMain(), async ({ page, calls, settle }) => {
      await eventually(async () => (await calls('connection_status')).length === 1, 'first poll');
      await page.clock.runFor(2600);
      assert.equal((await calls('connection_status')).length, 1, 'five ticks, one outstanding poll');
      await settle('connection_status', true, { phase: 'loading', environment: 'production', url: PRODUCTION_URL });
      await settleMicrotasks(page);
      await page.clock.runFor(500);
      assert.equal((await calls('connection_status')).length, 2);
    });
  });

  test('while the website is shown or a problem stands it asks only when told', async () => {
    await within(await openMain(), async ({ page, calls, settle }) => {
      await eventually(async () => (await calls('connection_status')).length === 1, 'first poll');
      for (const phase of ['ready', 'unreachable']) {
        const before = (await calls('connection_status')).length;
        await settle('connection_status', true, { phase, environment: 'production', url: PRODUCTION_URL });
        await settleMicrotasks(page);
        await page.clock.runFor(10 * 60_000);
        assert.equal((await calls('connection_status')).length, before, `${phase}: no poll in ten minutes`);
        // The site navigates, or the user retried: the program tells the page, which polls fast
        // again while it loads.
        await page.evaluate(() => window.dispatchEvent(new Event('brivano-status')));
        await eventually(async () => (await calls('connection_status')).length === before + 1, 'the told poll');
        await settle('connection_status', true, { phase: 'loading', environment: 'production', url: PRODUCTION_URL });
        await settleMicrotasks(page);
        await page.clock.runFor(500);
        assert.equal((await calls('connection_status')).length, before + 2, `${phase}: polled while loading`);
      }
    });
  });

  test('polls at once when the program tells of a change, after an outstanding poll if one is out', async () => {
    await within(await openMain(), async ({ page, calls, settle }) => {
      await eventually(async () => (await calls('connection_status')).length === 1, 'first poll');
      // Told while the first poll is out: its answer may predate the change, so one more follows.
      await page.evaluate(() => window.dispatchEvent(new Event('brivano-status')));
      await settleMicrotasks(page);
      assert.equal((await calls('connection_status')).length, 1);
      await settle('connection_status', true, { phase: 'loading', environment: 'production', url: PRODUCTION_URL });
      await eventually(async () => (await calls('connection_status')).length === 2, 'the poll that follows');
      await settle('connection_status', true, { phase: 'timeout', environment: 'production', url: PRODUCTION_URL });
      await settleMicrotasks(page);
      assert.equal((await screenState(page)).phase, 'problem');
      // Told with no poll out: it asks at once, without the clock moving.
      await page.evaluate(() => window.dispatchEvent(new Event('brivano-status')));
      await eventually(async () => (await calls('connection_status')).length === 3, 'the told poll');
      await settle('connection_status', true, { phase: 'ready', environment: 'production', url: PRODUCTION_URL });
      await settleMicrotasks(page);
      assert.equal((await screenState(page)).phase, 'ready');
    });
  });

  test('ignores poll results while connecting and polls once right after the connect', async () => {
    await within(await openMain({ auto: { connect: null } }), async ({ page, calls, settle, setAuto }) => {
      await setAuto('connect', null);
      await eventually(async () => (await calls('connect')).length === 1, 'connect');
      await page.clock.runFor(500);
      assert.equal((await calls('connection_status')).length, 1);
      await settle('connection_status', true, { phase: 'unreachable', environment: 'production', url: PRODUCTION_URL });
      await settleMicrotasks(page);
      assert.equal((await screenState(page)).phase, 'loading', 'a stale status must not flip the screen');

      await settle('connect', true, null);
      await eventually(async () => (await calls('connection_status')).length === 2, 'the poll after connect');
      await settle('connection_status', true, { phase: 'ready', environment: 'production', url: PRODUCTION_URL });
      await settleMicrotasks(page);
      assert.equal((await screenState(page)).phase, 'ready');
    });
  });

  test('a second connect is refused while one is outstanding', async () => {
    await within(await openMain({ auto: { connect: null } }), async ({ page, calls, settle, setAuto }) => {
      await setAuto('connect', null);
      await eventually(async () => (await calls('connect')).length === 1, 'connect');
      // A failed poll shows the problem screen even during the connect; retry must not start another.
      await page.clock.runFor(500);
      await settle('connection_status', false, 'The website window is gone');
      await settleMicrotasks(page);
      assert.equal((await screenState(page)).phase, 'problem');
      await page.click('#retry');
      await page.evaluate(() => window.dispatchEvent(new Event('online')));
      await settleMicrotasks(page);
      assert.equal((await calls('connect')).length, 1);
      await settle('connect', true, null);
      await eventually(async () => (await calls('connection_status')).length === 2, 'the poll after connect');
    });
  });

  test('a refused connect or poll shows the "unavailable" texts with the last place', async () => {
    const refusal = 'Use a localhost or loopback HTTP(S) origin without a path, credentials, query, or fragment';
    await within(
      await openMain({
        saved: JSON.stringify({ environment: 'local', localUrl: 'http://192.168.1.10:3000' }),
        auto: { connect: { error: refusal } },
      }),
      async ({ page, calls, settle }) => {
        await eventually(async () => (await calls('connection_status')).length === 1, 'poll after connect');
        assert.deepEqual((await calls('connect'))[0].args, { environment: 'local', localUrl: 'http://192.168.1.10:3000' });
        const state = await screenState(page);
        assert.equal(state.phase, 'problem');
        assert.equal(state.title, "Something's not right");
        assert.ok(!state.description.includes(refusal), 'the refusal is only the status message');

        // A rejected poll keeps the last environment and URL: retry connects there again.
        await settle('connection_status', false, 'boom');
        await settleMicrotasks(page);
        assert.equal((await screenState(page)).title, "Something's not right");
        // The program did not say so itself: the page asks again soon.
        await page.clock.runFor(500);
        assert.equal((await calls('connection_status')).length, 2);
        await page.click('#retry');
        await eventually(async () => (await calls('connect')).length === 2, 'retry');
        assert.deepEqual((await calls('connect'))[1].args, { environment: 'local', localUrl: 'http://192.168.1.10:3000' });
      },
    );
  });

  test('retry and going online reconnect with the current place; online while loading does nothing', async () => {
    await within(await openMain(), async ({ page, calls, settle }) => {
      await eventually(async () => (await calls('connection_status')).length === 1, 'first poll');
      await page.evaluate(() => window.dispatchEvent(new Event('online')));
      await settleMicrotasks(page);
      assert.equal((await calls('connect')).length, 1, 'online while loading');

      await settle('connection_status', true, { phase: 'unreachable', environment: 'local', url: 'http://localhost:5173/', message: 'm' });
      await settleMicrotasks(page);
      await page.click('#retry');
      await eventually(async () => (await calls('connect')).length === 2, 'retry');
      assert.deepEqual((await calls('connect'))[1].args, { environment: 'local', localUrl: 'http://localhost:5173/' });
      assert.equal((await screenState(page)).phase, 'loading', 'retry shows the loading screen at once');

      await eventually(async () => (await calls('connection_status')).length === 2, 'poll after retry');
      await settle('connection_status', true, { phase: 'timeout', environment: 'staging', url: 'https://staging.example/', message: 'm' });
      await settleMicrotasks(page);
      await page.evaluate(() => window.dispatchEvent(new Event('online')));
      await eventually(async () => (await calls('connect')).length === 3, 'online reconnect');
      assert.deepEqual((await calls('connect'))[2].args, { environment: 'staging', localUrl: 'https://staging.example/' });
    });
  });

  test('F10 asks for the developer window once per press', async () => {
    await within(await openMain(), async ({ page, calls }) => {
      await eventually(async () => (await calls('connection_status')).length === 1, 'first poll');
      await page.evaluate(() => {
        window.__f10Prevented = [];
        window.addEventListener('keydown', (e) => e.key === 'F10' && window.__f10Prevented.push(e.defaultPrevented));
      });
      await page.keyboard.press('F10');
      await eventually(async () => (await calls('toggle_dev')).length === 1, 'toggle_dev');
      await page.keyboard.down('F10');
      await page.keyboard.down('F10'); // auto-repeat of a held key
      await page.keyboard.down('F10');
      await page.keyboard.up('F10');
      await page.keyboard.press('F9');
      await settleMicrotasks(page);
      assert.equal((await calls('toggle_dev')).length, 2);
      assert.deepEqual(await page.evaluate(() => window.__f10Prevented), [true, true, true, true]);
    });
  });

  test('the title bar drives the window and is the drag region', async () => {
    await within(await openMain(), async ({ page, windowCalls }) => {
      await page.click('#minimize');
      await page.click('#maximize');
      await page.click('#close');
      await eventually(async () => (await windowCalls()).length === 3, 'window calls');
      assert.deepEqual(await windowCalls(), ['minimize', 'toggleMaximize', 'close']);
      const marks = await page.evaluate(() =>
        [...document.querySelectorAll('[data-brivano-drag-region]')].map((e) => e.tagName + '.' + e.className),
      );
      assert.deepEqual(marks, ['HEADER.titlebar']);
    });
  });

  test('passes the accessibility check while loading and on the problem screen', async () => {
    await within(await openMain(), async ({ page, calls, settle }) => {
      await eventually(async () => (await calls('connection_status')).length === 1, 'first poll');
      assert.deepEqual(await accessibilityViolations(page), [], 'loading');
      await settle('connection_status', true,
        { phase: 'unreachable', environment: 'local', url: 'http://localhost:3000/', message: 'x' });
      await settleMicrotasks(page);
      assert.equal((await screenState(page)).phase, 'problem');
      assert.deepEqual(await accessibilityViolations(page), [], 'problem');
    });
  });

  test('without the bridge, or when start-up fails, the problem screen names production', async () => {
    for (const options of [{ bridge: false }, { auto: { settings: { error: 'no settings' } } }]) {
      await within(await openMain(options), async ({ page, calls }) => {
        await eventually(async () => (await screenState(page)).phase === 'problem', 'problem screen');
        assert.equal((await screenState(page)).title, "Something's not right");
        assert.equal((await calls('connect')).length, 0);
        await page.click('#retry');
        if (options.bridge !== false) {
          await eventually(async () => (await calls('connect')).length === 1, 'retry');
          assert.deepEqual((await calls('connect'))[0].args, { environment: 'production', localUrl: PRODUCTION_URL });
        }
      });
    }
  });
});

describe('main page looks', () => {
  test('loads its fonts and wordmark under the content security policy', async () => {
    await within(await openPage('index.html', { auto: { settings: { result: DEFAULT_SETTINGS }, connect: { result: null } } }),
      async ({ page, violations }) => {
        const loaded = await page.evaluate(async () => {
          await document.fonts.ready;
          const img = document.querySelector('.wordmark');
          await img.decode();
          return {
            fonts: ['400 15px Manrope', '700 13px Manrope', '700 24px Sora'].map((f) => document.fonts.check(f)),
            families: [...document.fonts].filter((f) => f.status === 'loaded').map((f) => `${f.family} ${f.weight}`).sort(),
            wordmark: [img.naturalWidth, img.naturalHeight],
          };
        });
        assert.deepEqual(loaded.wordmark, [4895, 1000]);
        // The problem text is shown only on demand: show it so that every face is used.
        await page.evaluate(() => {
          document.getElementById('problem').hidden = false;
          document.getElementById('title').textContent = 'Title';
          document.getElementById('description').textContent = 'Text';
        });
        await page.evaluate(() => document.fonts.ready);
        const families = await page.evaluate(() =>
          [...document.fonts].filter((f) => f.status === 'loaded').map((f) => `${f.family} ${f.weight}`).sort());
        assert.deepEqual(families, ['Manrope 400', 'Manrope 700', 'Sora 700']);
        assert.deepEqual(await violations(), []);
      });
  });

  test('animates while loading, stills the wordmark for a problem, and honours reduced motion', async () => {
    const looks = (page) =>
      page.evaluate(() => {
        const sweep = getComputedStyle(document.querySelector('.sweep'));
        const wordmark = getComputedStyle(document.querySelector('.wordmark'));
        return {
          sweep: sweep.display === 'none' ? 'none' : sweep.animationName,
          wordmark: wordmark.animationName,
          filter: wordmark.filter,
          problem: getComputedStyle(document.getElementById('problem')).animationName,
        };
      });
    await within(await openMain(), async ({ page, calls, settle }) => {
      await eventually(async () => (await calls('connection_status')).length === 1, 'first poll');
      const loading = await looks(page);
      assert.equal(loading.sweep, 'sweep');
      assert.equal(loading.wordmark, 'wordmark-in, wordmark-pulse');
      await settle('connection_status', true, { phase: 'timeout', environment: 'production', url: PRODUCTION_URL });
      await settleMicrotasks(page);
      assert.deepEqual(await looks(page), { sweep: 'none', wordmark: 'none', filter: 'none', problem: 'problem-in' });

      // Under the website the page is still: it draws nothing new while the site is shown.
      await page.evaluate(() => window.dispatchEvent(new Event('brivano-status')));
      await eventually(async () => (await calls('connection_status')).length === 2, 'told poll');
      await settle('connection_status', true, { phase: 'ready', environment: 'production', url: PRODUCTION_URL });
      await settleMicrotasks(page);
      const covered = await looks(page);
      assert.deepEqual([covered.sweep, covered.wordmark], ['none', 'none']);
      await page.evaluate(() => window.dispatchEvent(new Event('brivano-status')));
      await eventually(async () => (await calls('connection_status')).length === 3, 'told poll');
      await settle('connection_status', true, { phase: 'timeout', environment: 'production', url: PRODUCTION_URL });
      await settleMicrotasks(page);

      await page.emulateMedia({ reducedMotion: 'reduce' });
      assert.equal((await looks(page)).problem, 'none');
      await page.click('#retry');
      await eventually(async () => (await screenState(page)).phase === 'loading', 'loading again');
      const still = await looks(page);
      assert.equal(still.sweep, 'none');
      assert.equal(still.wordmark, 'none');
    });
  });

  test('screenshots of the loading and problem screens', async () => {
    await within(await openMain({ auto: { connection_status: { result: null } } }), async ({ page, setAuto }) => {
      await page.evaluate(() => document.fonts.ready);
      await page.screenshot({ path: artifact('main-loading.png'), animations: 'disabled' });
      await setAuto('connection_status', {
        result: { phase: 'unreachable', environment: 'local', url: 'http://localhost:3000/', message: 'm' },
      });
      await page.clock.runFor(500);
      await eventually(async () => (await screenState(page)).phase === 'problem', 'problem screen');
      await page.evaluate(() => document.fonts.ready);
      await page.screenshot({ path: artifact('main-problem.png'), animations: 'disabled' });
    });
  });
});
