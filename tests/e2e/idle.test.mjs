// The user's idle time where only the Wayland compositor can tell it (no idle service on the
// session bus): the compositor's idle notices, read by the program's own connection, through a
// probe of the program's code (tests/e2e/idle_probe.cpp) on a headless sway.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import readline from 'node:readline';
import { test } from 'node:test';
import { endProcess, scaled } from '../peers/peer-kit.mjs';
import { startSession } from './backends.mjs';

const PROBE = process.env.BV_IDLE_PROBE;
if (!PROBE) throw new Error('Run through CTest: BV_IDLE_PROBE must be set');

// The probe with the compositor's notices after `granularityMs`; ask() gives its two readings:
// the compositor's idle time and the session's as the program reads it (a number of ms, or null).
function startProbe(t, env, granularityMs) {
  const child = spawn(PROBE, [String(granularityMs)], { env, stdio: ['pipe', 'pipe', 'inherit'] });
  t.after(() => endProcess(child));
  const lines = readline.createInterface({ input: child.stdout })[Symbol.asyncIterator]();
  return async () => {
    child.stdin.write('\n');
    const { value } = await lines.next();
    return value.split(' ').map((v) => (v === 'none' ? null : Number(v)));
  };
}

async function until(what, check, limitMs = 30000) {
  const end = Date.now() + scaled(limitMs);
  let last;
  for (;;) {
    last = await check();
    if (last.ok) return last.value;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}; last: ${last.value}`);
    await new Promise((r) => setTimeout(r, 50));
  }
}

test('the compositor idle notices give the time since the last input', async (t) => {
  // No display and no session bus: nothing tells the idle time.
  const alone = startProbe(t, { PATH: process.env.PATH }, 1000);
  assert.deepEqual(await alone(), [null, null]);

  const session = await startSession('wayland');
  t.after(() => session.stop());
  const ask = startProbe(t, { PATH: process.env.PATH, WAYLAND_DISPLAY: session.env.WAYLAND_DISPLAY },
                         1000);
  // Known from the first question on: no notice yet reads as present.
  const [first, program] = await ask();
  assert.ok(first !== null && program !== null, `${first} ${program}`);

  // A second without input: idle, and the time grows from the notice's granularity on.
  const idle = await until('the user idle', async () => {
    const [ms] = await ask();
    return { ok: ms >= 1000, value: ms };
  });
  const longer = await until('the idle time to reach 3 s', async () => {
    const [ms] = await ask();
    return { ok: ms >= 3000 && ms > idle, value: ms };
  });

  // A key brings the user back: the time starts again below what it had reached.
  await session.key('Shift_L');
  await until('the user back', async () => {
    const [ms] = await ask();
    return { ok: ms < longer - 500, value: ms };
  });
});
