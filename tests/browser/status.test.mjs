// status.mjs: the environments, the problem texts and the saved selection.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { openPage, PRODUCTION_URL, STAGING_URL } from './harness.mjs';

describe('status.mjs', () => {
  // One blank page of the pages' origin serves every case; each case sets the storage it needs.
  let session;
  before(async () => {
    session = await openPage('blank.html');
  });
  after(async () => {
    assert.deepEqual(session.errors, []);
    await session.close();
  });
  const withStatusModule = (_options, body) => body(session.page);

  test('environments carry the compiled-in origins and the labels', async () => {
    const environments = await withStatusModule({}, (page) =>
      page.evaluate(async () => {
        const { environments } = await import('/status.mjs');
        return JSON.parse(JSON.stringify(environments));
      }),
    );
    assert.deepEqual(environments, {
      production: { label: 'Production', url: PRODUCTION_URL },
      staging: { label: 'Staging', url: STAGING_URL },
      local: { label: 'Local' },
    });
    assert.match(PRODUCTION_URL, /^https?:\/\/[^/]+\/$/);
  });

  test('statusCopy gives the texts of each problem', async () => {
    const cases = [
      ['unavailable', 'production', 'https://example.test/', "Something's not right",
        "Brivano Vesk isn't responding properly. Try again in a moment."],
      ['unavailable', 'local', 'http://localhost:3000/', "Something's not right",
        "Brivano Vesk isn't responding properly. Try again in a moment."],
      ['timeout', 'local', 'http://localhost:3000/', 'That took too long', "Brivano Vesk didn't respond in time."],
      ['timeout', 'staging', 'https://example.test/', 'That took too long', "Brivano Vesk didn't respond in time."],
      ['unreachable', 'local', 'http://localhost:3000/', "Can't connect", 'Nothing is running at localhost:3000.'],
      ['unreachable', 'local', 'http://127.0.0.1:5173/', "Can't connect", 'Nothing is running at 127.0.0.1:5173.'],
      ['unreachable', 'local', 'http://LOCALHOST:80/', "Can't connect", 'Nothing is running at localhost.'],
      ['unreachable', 'local', 'https://[::1]:8443/', "Can't connect", 'Nothing is running at [::1]:8443.'],
      ['unreachable', 'production', 'https://example.test/', "Can't connect", 'Check your internet connection.'],
      ['something-new', 'staging', 'https://example.test/', "Can't connect", 'Check your internet connection.'],
      ['something-new', 'local', 'http://localhost:3000/', "Can't connect", 'Nothing is running at localhost:3000.'],
    ];
    const results = await withStatusModule({}, (page) =>
      page.evaluate(async (rows) => {
        const { statusCopy } = await import('/status.mjs');
        return rows.map(([phase, environment, url]) => statusCopy(phase, environment, url));
      }, cases),
    );
    cases.forEach(([phase, environment, url, title, description], i) => {
      assert.deepEqual(results[i], { title, description }, `${phase} ${environment} ${url}`);
    });
  });

  test('loadSelection uses a well-formed saved choice only when the settings allow it', async () => {
    const settings = { environment: 'staging', localUrl: 'http://localhost:3000', overridden: false };
    const overridden = { ...settings, overridden: true };
    const localChoice = JSON.stringify({ environment: 'local', localUrl: 'http://127.0.0.1:5173' });
    const cases = [
      ['nothing saved', undefined, settings, null],
      ['saved local choice', localChoice, settings, { environment: 'local', localUrl: 'http://127.0.0.1:5173' }],
      ['environment variables override', localChoice, overridden, null],
      ['hosted choice', JSON.stringify({ environment: 'production', localUrl: '' }), settings,
        { environment: 'production', localUrl: '' }],
      ['unknown environment word', JSON.stringify({ environment: 'dev', localUrl: 'x' }), settings, null],
      ['inherited key is no environment', JSON.stringify({ environment: 'toString', localUrl: 'x' }), settings, null],
      ['environment not a string', JSON.stringify({ environment: ['local'], localUrl: 'x' }), settings, null],
      ['localUrl missing', JSON.stringify({ environment: 'local' }), settings, null],
      ['localUrl not a string', JSON.stringify({ environment: 'local', localUrl: 3000 }), settings, null],
      ['unparsable text', '{"environment":', settings, null],
      ['JSON null', 'null', settings, null],
      ['JSON string', '"local"', settings, null],
    ];
    const outcomes = await withStatusModule({}, (page) =>
      page.evaluate(async (rows) => {
        const { loadSelection } = await import('/status.mjs');
        return rows.map(([, saved, given]) => {
          if (saved === null) window.localStorage.removeItem('brivano-connection');
          else window.localStorage.setItem('brivano-connection', saved);
          const result = loadSelection(given);
          return { same: result === given, result };
        });
      }, cases.map(([name, saved, given]) => [name, saved ?? null, given])),
    );
    cases.forEach(([name, , , expected], i) => {
      if (expected === null) assert.ok(outcomes[i].same, `${name}: the settings object itself`);
      else assert.deepEqual(outcomes[i].result, expected, name);
    });
  });

  test('saveSelection writes the key that loadSelection reads', async () => {
    const outcome = await withStatusModule({}, (page) =>
      page.evaluate(async () => {
        const { loadSelection, saveSelection } = await import('/status.mjs');
        window.localStorage.clear();
        saveSelection({ environment: 'local', localUrl: 'http://localhost:5173' });
        return {
          text: window.localStorage.getItem('brivano-connection'),
          loaded: loadSelection({ environment: 'production', localUrl: 'http://localhost:3000', overridden: false }),
        };
      }),
    );
    assert.deepEqual(JSON.parse(outcome.text), { environment: 'local', localUrl: 'http://localhost:5173' });
    assert.deepEqual(outcome.loaded, { environment: 'local', localUrl: 'http://localhost:5173' });
  });

  test('without storage nothing is saved and the settings decide', async () => {
    const outcome = await withStatusModule({}, (page) =>
      page.evaluate(async () => {
        const { loadSelection, saveSelection } = await import('/status.mjs');
        window.localStorage.setItem('brivano-connection', JSON.stringify({ environment: 'local', localUrl: 'x' }));
        const storage = Object.getOwnPropertyDescriptor(window, 'localStorage');
        Object.defineProperty(window, 'localStorage', {
          configurable: true,
          get() {
            throw new DOMException('The operation is insecure.', 'SecurityError');
          },
        });
        const settings = { environment: 'staging', localUrl: 'http://localhost:3000', overridden: false };
        try {
          saveSelection({ environment: 'local', localUrl: 'http://localhost:5173' });
          return loadSelection(settings) === settings;
        } finally {
          Object.defineProperty(window, 'localStorage', storage);
        }
      }),
    );
    assert.equal(outcome, true);
  });
});
