// Soak run of the program (not part of the test command): it stays on one screen for a long
// time under a virtual display, and the run reports whether it is still alive at the end.
//   node tests/soak/soak.mjs idle [SECONDS]    the default settings: the production site cannot
//                                              be reached, so the "Can't connect" screen stays
//   node tests/soak/soak.mjs calls [SECONDS]   the loopback website fixture, making 50 bridge
//                                              calls a second the whole time
//   node tests/soak/soak.mjs recover [SECONDS] the loopback website fixture, whose web process is
//                                              killed every minute and brought back with "Try
//                                              again"; the resident memory of every process of
//                                              the program is sampled after each recovery
// Run through tests/soak.sh, which points it at a build.
import path from 'node:path';
import { setTimeout as sleep } from 'node:timers/promises';
import fs from 'node:fs';
import { PROGRAM, TEST_PROGRAM, startProgram, startWebsite, webProcesses } from '../e2e/harness.mjs';

const mode = process.argv[2] || 'idle';
const seconds = Number(process.argv[3] || 900);
const started = Date.now();
const elapsed = () => ((Date.now() - started) / 1000).toFixed(0) + ' s';

let site = null;
let env = {};
if (mode === 'calls' || mode === 'recover') {
  site = await startWebsite({ mode: 'ok' });
  env = { BRIVANO_ENV: 'local', BRIVANO_LOCAL_URL: site.origin };
} else if (mode !== 'idle') {
  console.error('usage: soak.mjs idle|calls|recover [SECONDS]');
  process.exit(2);
}
// The recoveries watch the main window's page and press its "Try again": the build with the
// end-to-end hooks, which gives that view onto the program's own pages.
const p = await startProgram({ name: `soak-${mode}`, program: mode === 'recover' ? TEST_PROGRAM : PROGRAM,
                               env });
const died = p.exited.then((end) => ({ died: end }));

let outcome;
if (mode === 'calls') {
  await site.report((r) => r.what === 'loaded', 60000);
  const pace = site.act({ kind: 'pace', cmd: 'window:is_maximized', perSecond: 50, seconds,
                          expect: false }, (seconds + 120) * 1000).then((a) => ({ answer: a }));
  outcome = await Promise.race([pace, died]);
} else if (mode === 'recover') {
  // A recovery that fails ends the run with its reason; the program is stopped all the same.
  outcome = await Promise.race([
    recoveries(p, site, seconds).catch((error) => ({ failed: String(error?.message ?? error) })),
    died]);
} else {
  outcome = await Promise.race([sleep(seconds * 1000).then(() => ({})), died]);
}

// The processes below the program and their resident memory in MiB: the program itself, the
// web process of its own pages (the oldest), the website's, and WebKit's other helpers.
function residentMemory(rootPid) {
  const rows = [];
  for (const pid of fs.readdirSync('/proc').filter((d) => /^\d+$/.test(d))) {
    try {
      const status = fs.readFileSync(`/proc/${pid}/status`, 'utf8');
      const field = (name) => status.match(new RegExp(`^${name}:\\s*(.*)$`, 'm'))?.[1];
      const start = Number(fs.readFileSync(`/proc/${pid}/stat`, 'utf8').split(') ')[1].split(' ')[19]);
      rows.push({ pid: Number(pid), ppid: Number(field('PPid')), name: field('Name'), start,
                  rss: Math.round(Number((field('VmRSS') || '0 kB').split(' ')[0]) / 1024) });
    } catch (_) {}  // the process ended meanwhile
  }
  const below = new Set([rootPid]);
  for (let grew = true; grew;) {
    grew = false;
    for (const r of rows) if (below.has(r.ppid) && !below.has(r.pid)) { below.add(r.pid); grew = true; }
  }
  const mine = rows.filter((r) => below.has(r.pid) && r.pid !== rootPid).sort((a, b) => a.start - b.start);
  const web = mine.filter((r) => r.name.startsWith('WebKitWebProces'));
  const sum = (list) => list.reduce((n, r) => n + r.rss, 0);
  return {
    program: sum(mine.filter((r) => r.name.startsWith('brivano-vesk'))),
    ownPages: web[0]?.rss ?? 0,
    website: sum(web.slice(1)),
    network: sum(mine.filter((r) => r.name.startsWith('WebKitNetworkP'))),
    others: sum(mine.filter((r) => !/^(brivano-vesk|WebKitWebProces|WebKitNetworkP)/.test(r.name))),
    webProcesses: web.length,
  };
}

// Once a minute: kill the website's web process, wait for the problem screen, press "Try again",
// wait for the website, and sample every process. Ends after `seconds`; the samples are its answer.
async function recoveries(p, site, seconds) {
  await site.report((r) => r.what === 'loaded', 60000);
  await p.waitPage('main', 'the website shown', (s) => s.phase === 'ready', 60000);
  const samples = [{ minute: 0, recovered: 0, ...residentMemory(p.pid) }];
  const end = started + seconds * 1000;
  let recovered = 0;
  for (let minute = 1; Date.now() + 60000 <= end + 5000; minute++) {
    await sleep(Math.max(0, started + minute * 60000 - Date.now() - 20000));
    const processes = await webProcesses(p.pid);
    if (processes.length < 2) throw new Error('no web process of the website: ' + JSON.stringify(processes));
    process.kill(processes[processes.length - 1].pid, 'SIGKILL');
    await p.waitPage('main', 'the problem screen', (s) => s.phase === 'problem', 30000);
    const loads = site.reports.filter((r) => r.what === 'loaded').length;
    p.script('main', "document.getElementById('retry').click();");
    await p.waitPage('main', 'the website again', (s) => s.phase === 'ready', 60000);
    await site.report(() => site.reports.filter((r) => r.what === 'loaded').length > loads, 60000);
    recovered++;
    await sleep(Math.max(0, started + minute * 60000 - Date.now()));
    samples.push({ minute, recovered, ...residentMemory(p.pid) });
    console.error(JSON.stringify(samples[samples.length - 1]));
  }
  return { samples };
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
  samples: outcome.samples ?? null,
  failed: outcome.failed ?? null,
  screenshot: alive ? path.join(process.env.BV_E2E_ARTIFACTS, `soak-${mode}.png`) : null,
}));
if (!alive) console.log(p.stderr.split('\n').filter((l) => !/dbus-daemon/.test(l)).slice(-20).join('\n'));
await p.stop();
if (site) await site.close();
const callsOk = !outcome.answer || (outcome.answer.ok && outcome.answer.value.wrong === 0);
process.exit(alive && callsOk && !outcome.failed ? 0 : 1);
