// Soak run of the program (not part of the test command): it stays on one screen for a long
// time under a virtual display, and the run reports whether it is still alive at the end.
//   node tests/soak/soak.mjs idle [SECONDS]    the default settings: the production site cannot
//                                              be reached, so the "Can't connect" screen stays
//   node tests/soak/soak.mjs calls [SECONDS]   the loopback website fixture, making 50 bridge
//                                              calls a second the whole time
// Run through tests/soak.sh, which points it at a build.
import path from 'node:path';
import { setTimeout as sleep } from 'node:timers/promises';
import { PROGRAM, startProgram, startWebsite } from '../e2e/harness.mjs';

const mode = process.argv[2] || 'idle';
const seconds = Number(process.argv[3] || 900);
const started = Date.now();
const elapsed = () => ((Date.now() - started) / 1000).toFixed(0) + ' s';

let site = null;
let env = {};
if (mode === 'calls') {
  site = await startWebsite({ mode: 'ok' });
  env = { BRIVANO_ENV: 'local', BRIVANO_LOCAL_URL: site.origin };
} else if (mode !== 'idle') {
  console.error('usage: soak.mjs idle|calls [SECONDS]');
  process.exit(2);
}
const p = await startProgram({ name: `soak-${mode}`, program: PROGRAM, env });
const died = p.exited.then((end) => ({ died: end }));

let outcome;
if (mode === 'calls') {
  await site.report((r) => r.what === 'loaded', 60000);
  const pace = site.act({ kind: 'pace', cmd: 'window:is_maximized', perSecond: 50, seconds,
                          expect: false }, (seconds + 120) * 1000).then((a) => ({ answer: a }));
  outcome = await Promise.race([pace, died]);
} else {
  outcome = await Promise.race([sleep(seconds * 1000).then(() => ({})), died]);
}

const alive = p.running && !outcome.died;
let windows = [];
if (alive) {
  windows = await p.windows();
  await p.screenshot(`soak-${mode}.png`);
}
console.log(JSON.stringify({
  mode, seconds, elapsed: elapsed(), alive,
  end: outcome.died ?? null,
  windows: windows.length,
  calls: outcome.answer?.value ?? null,
  screenshot: alive ? path.join(process.env.BV_E2E_ARTIFACTS, `soak-${mode}.png`) : null,
}));
if (!alive) console.log(p.stderr.split('\n').filter((l) => !/dbus-daemon/.test(l)).slice(-20).join('\n'));
await p.stop();
if (site) await site.close();
const callsOk = !outcome.answer || (outcome.answer.ok && outcome.answer.value.wrong === 0);
process.exit(alive && callsOk ? 0 : 1);
