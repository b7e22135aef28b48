// The bridge under volume: 300,000 calls, counted rather than timed, from the website's page and
// at the same time from a sandboxed frame of its own (opaque) origin whose every call is refused.
// Every answer is checked, and afterwards the program still answers its own page and the site.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { startProgram, startWebsite } from './harness.mjs';

const REFUSED = 'sync_library';  // refused to a loopback site
const ALLOWED = 'window:is_maximized';

test('300,000 bridge calls from a page and a sandboxed frame', async (t) => {
  const site = await startWebsite({ mode: 'ok' });
  t.after(() => site.close());
  const p = await startProgram({ name: 'stress',
                                 env: { BRIVANO_ENV: 'local', BRIVANO_LOCAL_URL: site.origin } });
  t.after(() => p.stop());
  await site.report((r) => r.what === 'loaded');

  const rounds = 3;
  const per = { allowed: 40000, refused: 20000, frame: 40000 };
  let total = 0;
  for (let round = 1; round <= rounds; round++) {
    const answer = await Promise.race([site.act({
      kind: 'burst',
      page: [{ cmd: ALLOWED, count: per.allowed, inFlight: 64, expect: false },
             { cmd: REFUSED, count: per.refused, inFlight: 64 }],
      frame: { cmd: ALLOWED, count: per.frame, inFlight: 64 },
    }, 600000), p.exited.then((end) => {
      throw new Error(`round ${round}: the program ended (${JSON.stringify(end)}): ${p.stderr}`);
    })]);
    assert.equal(answer.ok, true, `round ${round}: ${answer.error}; ${p.stderr}`);
    const [allowed, refused] = answer.value.page;
    const frame = answer.value.frame;
    assert.deepEqual(allowed, { ok: per.allowed, refused: 0, wrong: 0, firstWrong: null });
    assert.deepEqual(refused, { ok: 0, refused: per.refused, wrong: 0, firstWrong: null });
    assert.deepEqual(frame, { ok: 0, refused: per.frame, wrong: 0, firstWrong: null });
    assert.ok(p.running, `round ${round}: the program ended: ${p.stderr}`);
    total += per.allowed + per.refused + per.frame;
  }
  assert.equal(total, 300000);

  // Still answering: the site's own call, and the program's page still polls its connection.
  const after = await site.act({ kind: 'invoke', cmd: ALLOWED });
  assert.deepEqual([after.ok, after.value], [true, false]);
  await p.waitPage('main', 'the ready phase after the calls', (s) => s.phase === 'ready');
  assert.ok(p.running, p.stderr);
});
