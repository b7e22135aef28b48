// The problem screens, each case from its own program start: a start page that answers 503, a
// server that is not running, and a page that never finishes loading.
import assert from 'node:assert/strict';
import net from 'node:net';
import { test } from 'node:test';
import { startProgram, startWebsite } from './harness.mjs';

// A loopback port that nothing listens on.
async function closedPort() {
  const server = net.createServer();
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const { port } = server.address();
  await new Promise((resolve) => server.close(resolve));
  return port;
}

async function problemScreen(t, { name, origin, env = {} }) {
  const p = await startProgram({ name, env: { BRIVANO_ENV: 'local', BRIVANO_LOCAL_URL: origin, ...env } });
  t.after(() => p.stop());
  const state = await p.waitPage('main', 'the problem screen', (s) => s.phase === 'problem');
  await new Promise((r) => setTimeout(r, 400));  // the section's rise-in
  await p.screenshot(`problem-${name}.png`);
  return state.text.split('\n').map((l) => l.trim()).filter(Boolean);
}

test('a 503 start page', async (t) => {
  const site = await startWebsite({ mode: 'down' });
  t.after(() => site.close());
  const lines = await problemScreen(t, { name: 'unavailable', origin: site.origin });
  assert.deepEqual(lines, ["Something's not right",
    "Brivano Vesk isn't responding properly. Try again in a moment.", 'Try again']);
});

test('nothing running at the local address', async (t) => {
  const port = await closedPort();
  const lines = await problemScreen(t, { name: 'unreachable', origin: `http://127.0.0.1:${port}` });
  assert.deepEqual(lines, ["Can't connect", `Nothing is running at 127.0.0.1:${port}.`, 'Try again']);
});

test('a page that never finishes loading', async (t) => {
  const site = await startWebsite({ mode: 'stall' });
  t.after(() => site.close());
  // The test build's clock runs 15 times faster: the 30 s load limit passes in 2 s.
  const started = Date.now();
  const lines = await problemScreen(t, { name: 'timeout', origin: site.origin,
                                         env: { BRIVANO_TEST_CLOCK_SCALE: '15' } });
  assert.deepEqual(lines, ['That took too long', "Brivano Vesk didn't respond in time.", 'Try again']);
  // The page did load (and was never shown): only the limit ended it.
  await site.report((r) => r.what === 'loaded');
  assert.ok(Date.now() - started >= 1500, 'not before the load limit');
});
