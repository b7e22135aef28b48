// The program's start, idle and memory against a minimal WebKitGTK window (bench/window) showing
// the same loopback page in a frameless window of the same size. The two are started in turn,
// each round in the other order, on one virtual display, on the session bus (with its unlocked
// keyring) that scripts/bench.sh gives this process. Each round starts each of them twice: in a
// fresh home folder (a first start) and again in that folder (a returning start).
//
// Figures, each as the two medians, their ratio and the load the run met:
//   exec -> window mapped           the window named by its title is viewable on the display
//   exec -> first site request      the web view's first request of the site's page
//   exec -> site on screen          the centre of the screen shows the page's colour
//   idle CPU per 20 s               CPU time of the whole process tree while the site is shown
//                                   and nothing happens (first starts), counted by `perf stat`
//                                   (task-clock, every thread and child the tree has or starts),
//                                   else from /proc in 10 ms ticks; in two windows:
//                                   - from 10 s after the site showed: the start's tail, where the
//                                     engine still collects the garbage of the pages' first load
//                                     (in each web process that runs script) and frees what a
//                                     hidden page holds
//                                   - settled, from --settled-after seconds after the site showed
//                                     (90; 0 leaves it out): the idle that a program left open
//                                     for hours has. At the default it ends before the program's
//                                     first check for an update of itself, two minutes after its
//                                     start.
//   PSS / RSS                       of the tree and of each kind of process, at the end of each
//                                   idle window
//
// Usage: node bench/startup_bench.mjs --program P --minimal M --probe S [--rounds 7]
//        [--idle-seconds 20] [--settled-after 90] [--busy N]
// --busy N keeps N processes spinning (at nice 10) for the whole run: the busy machine's figures.
import { spawn, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { setTimeout as sleep } from 'node:timers/promises';
import { fileURLToPath } from 'node:url';

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..');
const { startWebsite, PLAIN_COLOUR } = await import(path.join(root, 'tests/peers/website-e2e.mjs'));
const { startDisplay, endProcess } = await import(path.join(root, 'tests/peers/peer-kit.mjs'));

function options(argv) {
  const o = { rounds: 7, idleSeconds: 20, settledAfter: 90, busy: 0 };
  for (let i = 0; i < argv.length; i += 2) {
    const [name, value] = [argv[i], argv[i + 1]];
    if (value === undefined) throw new Error(`${name} needs a value`);
    const key = { '--program': 'program', '--minimal': 'minimal', '--probe': 'probe',
                  '--rounds': 'rounds', '--idle-seconds': 'idleSeconds',
                  '--settled-after': 'settledAfter', '--busy': 'busy' }[name];
    if (!key) throw new Error(`unknown option ${name}`);
    o[key] = ['program', 'minimal', 'probe'].includes(key) ? value : Number(value);
  }
  for (const k of ['program', 'minimal', 'probe']) {
    if (!o[k]) throw new Error(`--${k} is required`);
  }
  if (!(o.rounds >= 1) || !(o.idleSeconds > 0) || !(o.busy >= 0) || !(o.settledAfter >= 0) ||
      (o.settledAfter > 0 && o.settledAfter < SETTLE_MS / 1000 + o.idleSeconds)) {
    throw new Error('bad number (the settled window starts after the first one ends)');
  }
  return o;
}

const SETTLE_MS = 10000;
const opts = options(process.argv.slice(2));
const WIDTH = 1280;
const HEIGHT = 820;
const CLK_TCK = 100;
const nowMs = () => Number(process.hrtime.bigint()) / 1e6;
const load = () => fs.readFileSync('/proc/loadavg', 'utf8').split(' ').slice(0, 3).join(' ');

// ---- the process tree, from /proc

function processes() {
  const rows = new Map();
  for (const name of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(name)) continue;
    try {
      const stat = fs.readFileSync(`/proc/${name}/stat`, 'utf8');
      const close = stat.lastIndexOf(')');
      const comm = stat.slice(stat.indexOf('(') + 1, close);
      const f = stat.slice(close + 2).split(' ');
      rows.set(Number(name), {
        pid: Number(name), comm, ppid: Number(f[1]),
        cpu: (Number(f[11]) + Number(f[12])) / CLK_TCK,
        reaped: (Number(f[13]) + Number(f[14])) / CLK_TCK,
      });
    } catch (_) {
      // ended meanwhile
    }
  }
  return rows;
}

function tree(rootPid) {
  const rows = processes();
  const below = new Set([rootPid]);
  for (let grew = true; grew;) {
    grew = false;
    for (const r of rows.values()) {
      if (below.has(r.ppid) && !below.has(r.pid)) {
        below.add(r.pid);
        grew = true;
      }
    }
  }
  return [...below].map((pid) => rows.get(pid)).filter(Boolean);
}

// CPU seconds the tree spent between two snapshots: processes in both count their difference,
// new ones all of theirs; the root's reaped children count through its own counters.
function cpuBetween(before, after, rootPid) {
  const was = new Map(before.map((r) => [r.pid, r]));
  let total = 0;
  for (const r of after) {
    const old = was.get(r.pid);
    total += old ? r.cpu - old.cpu : r.cpu;
    if (r.pid === rootPid && old) total += r.reaped - old.reaped;
  }
  return total;
}

// Whether `perf stat` counts here (a missing tool or a kernel that forbids it: ticks instead).
const hasPerf = spawnSync('perf', ['stat', '-x,', '-e', 'task-clock', '--', 'true'],
                          { encoding: 'utf8' }).stderr?.includes('task-clock') ?? false;

// CPU seconds that `pids` (every thread, and every thread or process they start) spend in the
// next `seconds`, counted by `perf stat`; undefined without perf or its count.
function perfCpu(pids, seconds) {
  if (!hasPerf) return Promise.resolve(undefined);
  return new Promise((resolve) => {
    const p = spawn('perf', ['stat', '-x,', '-e', 'task-clock', '-p', pids.join(','), '--',
                             'sleep', String(seconds)], { stdio: ['ignore', 'ignore', 'pipe'] });
    let err = '';
    p.stderr.on('data', (d) => { err += d; });
    p.on('error', () => resolve(undefined));
    p.on('close', () => {
      const m = err.match(/^([\d.]+),msec,task-clock/m);
      if (!m) console.log(`  perf stat gave no count: ${err.trim().split('\n').pop()}`);
      resolve(m ? Number(m[1]) / 1000 : undefined);
    });
  });
}

function memory(procs) {
  const out = [];
  for (const r of procs) {
    try {
      const text = fs.readFileSync(`/proc/${r.pid}/smaps_rollup`, 'utf8');
      const kb = (field) => Number((text.match(new RegExp(`^${field}:\\s+(\\d+)`, 'm')) || [])[1] || 0);
      out.push({ comm: r.comm, pss: kb('Pss') / 1024, rss: kb('Rss') / 1024 });
    } catch (_) {
      // a process without mappings (a kernel-side helper) or one that ended
    }
  }
  return out;
}

// ---- one start

const TITLES = { program: 'Brivano Vesk', minimal: 'Minimal WebKitGTK window' };

async function startOnce(kind, home, site, display, idle) {
  const env = {
    PATH: process.env.PATH,
    DISPLAY: display,
    HOME: home,
    XDG_DATA_HOME: path.join(home, 'data'),
    XDG_CONFIG_HOME: path.join(home, 'config'),
    XDG_CACHE_HOME: path.join(home, 'cache'),
    DBUS_SESSION_BUS_ADDRESS: process.env.DBUS_SESSION_BUS_ADDRESS,
    XDG_RUNTIME_DIR: process.env.XDG_RUNTIME_DIR || home,
    NO_AT_BRIDGE: '1',
    BRIVANO_ENV: 'local',
    BRIVANO_LOCAL_URL: site.origin,
  };
  const probe = spawn(opts.probe, [TITLES[kind], ...PLAIN_COLOUR.map(String), '60000'],
                      { env: { PATH: process.env.PATH, DISPLAY: display },
                        stdio: ['ignore', 'pipe', 'inherit'] });
  let probeOut = '';
  probe.stdout.on('data', (d) => { probeOut += d; });
  const probeDone = new Promise((resolve) => probe.on('exit', resolve));
  await sleep(50);  // the probe has its connection before the clock starts

  const sent = site.arrivals.length;
  const start = nowMs();
  const [cmd, args] = kind === 'program'
    ? [opts.program, []]
    : [opts.minimal, [site.origin + '/', String(WIDTH), String(HEIGHT)]];
  const child = spawn(cmd, args, { env, stdio: ['ignore', 'ignore', 'pipe'] });
  let stderr = '';
  child.stderr.on('data', (d) => { stderr += d; });

  const probeStatus = await probeDone;
  const at = (word) => {
    const m = probeOut.match(new RegExp(`^${word} (\\d+)$`, 'm'));
    return m ? Number(BigInt(m[1])) / 1e6 - start : undefined;
  };
  const result = { mapped: at('mapped'), shown: at('shown') };
  const request = site.arrivals.slice(sent).find((a) => a.browser && a.path === '/');
  result.request = request ? request.at - start : undefined;
  if (probeStatus !== 0 || result.shown === undefined) {
    await endProcess(child);
    throw new Error(`${kind}: the site never showed (probe said: ${probeOut.trim()})\n` +
                    stderr.split('\n').slice(-20).join('\n'));
  }

  if (idle) {
    // The CPU of the tree over the idle window that starts `afterMs` after the site showed, per
    // 20 s, and its memory at the window's end.
    const window = async (afterMs) => {
      await sleep(Math.max(0, start + result.shown + afterMs - nowMs()));
      const before = tree(child.pid);
      const counted = perfCpu(before.map((r) => r.pid), opts.idleSeconds);
      await sleep(opts.idleSeconds * 1000);
      const after = tree(child.pid);
      const precise = await counted;
      return { cpu: (precise ?? cpuBetween(before, after, child.pid)) * 20 / opts.idleSeconds,
               memory: memory(after) };
    };
    // The engine's first frames settle: the website's web process draws for some seconds after
    // the page first shows (software GL compiling its shaders and filling its tiles; about 5 s on
    // a quiet machine of 8 cores), with or without anything on the page.
    result.tail = await window(SETTLE_MS);
    if (opts.settledAfter) result.settled = await window(opts.settledAfter * 1000);
  }
  const family = tree(child.pid).map((r) => r.pid);
  await endProcess(child);
  // The web engine's helpers end once the program has: the next start must meet none of them.
  for (let i = 0; i < 100 && family.some((pid) => fs.existsSync(`/proc/${pid}`)); i++) {
    await sleep(50);
  }
  return result;
}

// ---- the run

const median = (xs) => {
  const s = xs.filter((x) => x !== undefined).sort((a, b) => a - b);
  if (!s.length) return NaN;
  return s.length % 2 ? s[(s.length - 1) / 2] : (s[s.length / 2 - 1] + s[s.length / 2]) / 2;
};

const busy = [];
for (let i = 0; i < opts.busy; i++) {
  busy.push(spawn('nice', ['-n', '10', process.execPath, '-e', 'for (;;) {}'], { stdio: 'ignore' }));
}
const stopBusy = () => { for (const b of busy) b.kill('SIGKILL'); };
process.on('exit', stopBusy);

const site = await startWebsite({ mode: 'plain' });
const x = await startDisplay();
const loads = [];
const results = { program: [], minimal: [] };
const homes = [];
console.log(`startup: ${opts.rounds} rounds, idle windows of ${opts.idleSeconds} s from ` +
            `${SETTLE_MS / 1000} s` +
            (opts.settledAfter ? ` and from ${opts.settledAfter} s` : '') +
            ` after the site showed (CPU counted by ` +
            `${hasPerf ? 'perf stat' : '10 ms ticks'}), ` +
            `${opts.busy} busy processes, ${os.cpus().length} cores, load ${load()}`);
try {
  for (let round = 0; round < opts.rounds; round++) {
    const order = round % 2 ? ['minimal', 'program'] : ['program', 'minimal'];
    for (const kind of order) {
      const home = fs.mkdtempSync(path.join(os.tmpdir(), `bv-bench-${kind}-`));
      homes.push(home);
      loads.push(Number(load().split(' ')[0]));
      const first = await startOnce(kind, home, site, x.display, true);
      loads.push(Number(load().split(' ')[0]));
      const again = await startOnce(kind, home, site, x.display, false);
      results[kind].push({ first, again });
      console.log(`  round ${round + 1} ${kind.padEnd(7)} first: mapped ${first.mapped?.toFixed(0)} ` +
                  `request ${first.request?.toFixed(0)} shown ${first.shown.toFixed(0)} ms, ` +
                  `idle ${first.tail.cpu.toFixed(3)}` +
                  (first.settled ? `, settled ${first.settled.cpu.toFixed(3)}` : '') +
                  ` s; returning: shown ${again.shown.toFixed(0)} ms` +
                  ` (load ${load()})`);
    }
  }
} finally {
  await x.stop();
  await site.close();
  stopBusy();
  for (const h of homes) fs.rmSync(h, { recursive: true, force: true });
}

const loadText = `load ${Math.min(...loads).toFixed(1)}-${Math.max(...loads).toFixed(1)}`;
const rows = [];
const row = (name, pick, unit, digits = 0) => {
  const p = median(results.program.map(pick));
  const m = median(results.minimal.map(pick));
  rows.push([name, `${p.toFixed(digits)} ${unit}`, `${m.toFixed(digits)} ${unit}`,
             `${(p / m).toFixed(2)}x`, loadText]);
};
for (const [start, label] of [['first', 'first start'], ['again', 'returning start']]) {
  row(`exec -> window mapped, ${label}`, (r) => r[start].mapped, 'ms');
  row(`exec -> first site request, ${label}`, (r) => r[start].request, 'ms');
  row(`exec -> site on screen, ${label}`, (r) => r[start].shown, 'ms');
}
const sum = (list, field) => list.reduce((a, p) => a + p[field], 0);
const windows = [['tail', `${SETTLE_MS / 1000} s after shown`]];
if (opts.settledAfter) windows.push(['settled', `${opts.settledAfter} s after shown (settled)`]);
for (const [w, label] of windows) {
  row(`idle CPU of the tree per 20 s, ${label}`, (r) => r.first[w].cpu, 's', 3);
  row(`PSS of the tree, ${label}`, (r) => sum(r.first[w].memory, 'pss'), 'MB', 1);
  row(`RSS of the tree, ${label}`, (r) => sum(r.first[w].memory, 'rss'), 'MB', 1);
}

const widths = [0, 1, 2, 3].map((i) => Math.max(...rows.map((r) => r[i].length), 8));
const line = (r) => r.map((c, i) => (i < 4 ? c.padEnd(widths[i]) : c)).join('  ');
console.log(line(['figure', 'program', 'minimal', 'ratio', 'load (1 min)']));
for (const r of rows) console.log(line(r));

// Each kind of process: the median of its PSS and RSS (summed over processes of one kind), at the
// end of the last idle window.
const last = windows[windows.length - 1][0];
for (const kind of ['program', 'minimal']) {
  const comms = new Set(results[kind].flatMap((r) => r.first[last].memory.map((m) => m.comm)));
  const parts = [...comms].map((comm) => {
    const of = (r) => r.first[last].memory.filter((m) => m.comm === comm);
    const count = median(results[kind].map((r) => of(r).length));
    const pss = median(results[kind].map((r) => sum(of(r), 'pss')));
    const rss = median(results[kind].map((r) => sum(of(r), 'rss')));
    return `${comm}${count > 1 ? ` x${count}` : ''} PSS ${pss.toFixed(1)} MB RSS ${rss.toFixed(1)} MB`;
  });
  console.log(`${kind} processes: ${parts.join('; ')}`);
}
console.log(`load at the end: ${load()}`);
