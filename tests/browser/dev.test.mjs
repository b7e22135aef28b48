// dev.mjs: the developer window's page.
import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import {
  accessibilityViolations, artifact, DEFAULT_SETTINGS, eventually, openPage, settleMicrotasks, STAGING_URL,
} from './harness.mjs';

const controls = (page) =>
  page.evaluate(() => {
    const select = document.getElementById('environment');
    const input = document.getElementById('local-url');
    return {
      environment: select.value,
      localUrl: input.value,
      inputHidden: input.hidden,
      disabled: [select, input, document.getElementById('connect')].map((e) => e.disabled),
      state: document.getElementById('state').textContent,
      detail: document.getElementById('detail').textContent,
      focused: document.activeElement?.id ?? null,
      validity: input.validationMessage,
    };
  });

async function openDev(options = {}) {
  return openPage('dev.html', {
    viewport: { width: 440, height: 200 },
    ...options,
    auto: { settings: { result: DEFAULT_SETTINGS }, connection_status: { result: null }, ...options.auto },
  });
}

async function within(session, body) {
  try {
    await body(session);
    assert.deepEqual(session.errors, [], 'no script errors');
    assert.deepEqual(await session.violations(), [], 'no content security policy violations');
  } finally {
    await session.close();
  }
}

describe('developer page', () => {
  test('starts from the settings or the saved choice and shows "Not connected"', async () => {
    const cases = [
      [{}, { environment: 'production', localUrl: 'http://localhost:3000', inputHidden: true }],
      [{ saved: JSON.stringify({ environment: 'local', localUrl: 'http://127.0.0.1:5173' }) },
        { environment: 'local', localUrl: 'http://127.0.0.1:5173', inputHidden: false }],
      [{
        saved: JSON.stringify({ environment: 'local', localUrl: 'http://127.0.0.1:5173' }),
        auto: { settings: { result: { environment: 'staging', localUrl: 'http://localhost:4000', overridden: true } } },
      }, { environment: 'staging', localUrl: 'http://localhost:4000', inputHidden: true }],
    ];
    for (const [options, expected] of cases) {
      await within(await openDev(options), async ({ page, calls }) => {
        await eventually(async () => (await controls(page)).state === 'Not connected', 'first status');
        const state = await controls(page);
        for (const [key, value] of Object.entries(expected)) assert.equal(state[key], value, key);
        assert.equal((await calls('connect')).length, 0, 'the page connects only when asked');
      });
    }
  });

  test('shows the status, its message, and a refused poll', async () => {
    await within(await openDev({ fakeClock: true }), async ({ page, setAuto }) => {
      await eventually(async () => (await controls(page)).state === 'Not connected', 'first status');
      await setAuto('connection_status', {
        result: { phase: 'unavailable', environment: 'staging', url: STAGING_URL, message: 'The website returned HTTP 503.' },
      });
      await page.clock.runFor(500);
      await eventually(async () => (await controls(page)).state === `Staging \u00b7 unavailable \u00b7 ${STAGING_URL}`, 'status');
      assert.equal((await controls(page)).detail, 'The website returned HTTP 503.');

      await setAuto('connection_status', { result: { phase: 'ready', environment: 'local', url: 'http://localhost:3000/', message: null } });
      await page.clock.runFor(500);
      await eventually(async () => (await controls(page)).state === 'Local \u00b7 ready \u00b7 http://localhost:3000/', 'ready');
      assert.equal((await controls(page)).detail, '');

      await setAuto('connection_status', { error: 'Could not show the website' });
      await page.clock.runFor(500);
      await eventually(async () => (await controls(page)).state === 'Could not show the website', 'refused poll');
    });
  });

  test('choosing Staging connects at once, with the controls disabled meanwhile, and saves it', async () => {
    await within(await openDev(), async ({ page, calls, settle }) => {
      await eventually(async () => (await controls(page)).state === 'Not connected', 'first status');
      await page.selectOption('#environment', 'staging');
      await eventually(async () => (await calls('connect')).length === 1, 'connect');
      assert.deepEqual((await calls('connect'))[0].args, { environment: 'staging', localUrl: 'http://localhost:3000' });
      assert.deepEqual((await controls(page)).disabled, [true, true, true]);
      assert.equal(await page.evaluate(() => localStorage.getItem('brivano-connection')), null, 'saved only after success');
      await settle('connect', true, null);
      await eventually(async () => !(await controls(page)).disabled[0], 'controls enabled');
      assert.deepEqual(JSON.parse(await page.evaluate(() => localStorage.getItem('brivano-connection'))),
        { environment: 'staging', localUrl: 'http://localhost:3000' });
    });
  });

  test('choosing Local reveals and focuses the input; Enter connects', async () => {
    await within(await openDev(), async ({ page, calls, settle }) => {
      await eventually(async () => (await controls(page)).state === 'Not connected', 'first status');
      await page.selectOption('#environment', 'local');
      const state = await controls(page);
      assert.equal(state.inputHidden, false);
      assert.equal(state.focused, 'local-url');
      assert.equal((await calls('connect')).length, 0);
      await page.fill('#local-url', 'http://localhost:5173');
      await page.press('#local-url', 'Enter');
      await eventually(async () => (await calls('connect')).length === 1, 'connect');
      assert.deepEqual((await calls('connect'))[0].args, { environment: 'local', localUrl: 'http://localhost:5173' });
      await settle('connect', true, null);
      await eventually(async () => page.evaluate(() => localStorage.getItem('brivano-connection')), 'saved');

      // Back to a hosted environment hides the input again and connects.
      await page.selectOption('#environment', 'production');
      assert.equal((await controls(page)).inputHidden, true);
      await eventually(async () => (await calls('connect')).length === 2, 'second connect');
    });
  });

  test("a refused local URL shows the program's text at the input until it is edited", async () => {
    const refusal = 'Use a localhost or loopback HTTP(S) origin without a path, credentials, query, or fragment';
    await within(await openDev({ auto: { connect: { error: refusal } } }), async ({ page, calls }) => {
      await eventually(async () => (await controls(page)).state === 'Not connected', 'first status');
      await page.evaluate(() => {
        window.__invalid = 0;
        document.getElementById('local-url').addEventListener('invalid', () => window.__invalid++);
      });
      await page.selectOption('#environment', 'local');
      await page.fill('#local-url', 'http://192.168.1.10:3000');
      await page.click('#connect');
      await eventually(async () => (await controls(page)).validity === refusal, 'validity message');
      const state = await controls(page);
      assert.deepEqual(state.disabled, [false, false, false]);
      assert.equal(await page.evaluate(() => window.__invalid), 1, 'reported while the input takes part in validation');
      assert.equal(await page.evaluate(() => localStorage.getItem('brivano-connection')), null);

      await page.type('#local-url', '1');
      assert.equal((await controls(page)).validity, '');
      await page.selectOption('#environment', 'staging');
      await eventually(async () => (await calls('connect')).length === 2, 'staging connect');
    });
  });

  test('F10 and Escape ask to close the developer window, once per press', async () => {
    for (const key of ['F10', 'Escape']) {
      await within(await openDev(), async ({ page, calls }) => {
        await eventually(async () => (await controls(page)).state === 'Not connected', 'first status');
        await page.keyboard.press(key);
        await eventually(async () => (await calls('toggle_dev')).length === 1, `toggle_dev on ${key}`);
        await page.keyboard.down(key);
        await page.keyboard.down(key); // auto-repeat of a held key
        await page.keyboard.up(key);
        await settleMicrotasks(page);
        assert.equal((await calls('toggle_dev')).length, 2, key);
      });
    }
  });

  test('passes the accessibility check, with the address field hidden and shown', async () => {
    const local = JSON.stringify({ environment: 'local', localUrl: 'http://localhost:3000' });
    const cases = [
      [{}, 'production'],
      [{ saved: local, auto: { connection_status: { result: {
        phase: 'ready', environment: 'local', url: 'http://localhost:3000/', message: null } } } }, 'local'],
    ];
    for (const [options, what] of cases) {
      await within(await openDev(options), async ({ page }) => {
        await eventually(async () => (await controls(page)).state !== '', 'first status');
        assert.deepEqual(await accessibilityViolations(page), [], what);
        assert.deepEqual(await page.evaluate(() => [document.title,
          document.querySelectorAll('main').length, document.querySelector('h1')?.textContent]),
        ['Website connection - Brivano Vesk', 1, 'Website connection']);
      });
    }
  });

  test('screenshot of the developer page', async () => {
    await within(await openDev({ auto: { connection_status: { result: {
      phase: 'ready', environment: 'local', url: 'http://localhost:3000/', message: null } } },
    saved: JSON.stringify({ environment: 'local', localUrl: 'http://localhost:3000' }) }), async ({ page }) => {
      await eventually(async () => (await controls(page)).state.startsWith('Local'), 'status');
      await page.screenshot({ path: artifact('dev.png') });
    });
  });
});
