// The two display servers an end-to-end case can run the program on, behind one face: the X
// server (Xvfb) and a headless Wayland compositor (sway). A session gives the variables that put
// a program on it, the facts of its top-level windows as a user's desktop would show them, keys,
// text, focus and screenshots.
//
//   const s = await startSession('wayland');   // or 'x11'
//   spawn(program, args, { env: { ...base, ...s.env } });
//   await s.windowFacts();  // [{ id, title, appId, x, y, width, height, focused, minimised, ... }]
//   await s.key('ctrl+w', 'Escape'); await s.click(640, 12, { count: 2 }); await s.stop();
//
// Pointer positions are logical pixels of the screen (1280 x 800), buttons are numbered as X
// numbers them (1 primary, 2 middle, 3 secondary).
import { execFile, spawn, spawnSync } from 'node:child_process';
import readline from 'node:readline';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { setTimeout as sleep } from 'node:timers/promises';
import { promisify } from 'node:util';
import { endProcess, lastLines, scaled, startDisplay } from '../peers/peer-kit.mjs';

const run = promisify(execFile);

export const BACKENDS = ['x11', 'wayland'];

// The backend of the cases that do not ask for one (BV_E2E_BACKEND, by default the X server).
export const BACKEND = process.env.BV_E2E_BACKEND || 'x11';
if (!BACKENDS.includes(BACKEND)) {
  throw new Error(`BV_E2E_BACKEND must be one of ${BACKENDS.join(', ')}, not '${BACKEND}'`);
}

// The compositor's screen, the same size as the X server's.
const SCREEN = { width: 1280, height: 800 };
const OUTPUT = 'HEADLESS-1';

// `screen` is the X server's size ("1280x800"); `windowManager` runs one on it (openbox), which
// maximises, moves and resizes windows as a desktop does and keeps dialogs over their windows.
// The compositor is a window manager of its own, at its own size.
export async function startSession(backend = BACKEND, { screen, windowManager = false } = {}) {
  let s;
  if (backend === 'x11') {
    s = x11Session(await startDisplay(undefined, screen ? { size: screen } : {}));
    if (windowManager) {
      try {
        await s.startWindowManager();
      } catch (e) {
        await s.stop();
        throw e;
      }
    }
  } else if (backend === 'wayland') {
    s = await startWayland();
  } else {
    throw new Error(`no such backend: ${backend}`);
  }
  // A click (or `count` clicks in a row, a double click with 2) of `button` at (px, py).
  s.click = async (px, py, { button = 1, count = 1 } = {}) => {
    await s.moveTo(px, py);
    for (let i = 0; i < count; i++) {
      await s.mouseDown(button);
      await s.mouseUp(button);
    }
  };
  // Presses `button` at `from` ([x, y]), holds it `holdMs`, moves to `to` in `steps` moves, and
  // lets it go there. The hold is a guess, the one fixed wait here: a page starts a window move
  // or resize from its press handler, a little later, and a Wayland compositor takes that request
  // only while the button is still down. A case that can see the start (a page's state) presses
  // with mouseDown, waits for it, and moves itself.
  s.drag = async (from, to, { button = 1, steps = 10, holdMs = 500 } = {}) => {
    await s.moveTo(...from);
    await s.mouseDown(button);
    await sleep(scaled(holdMs));
    for (let i = 1; i <= steps; i++) {
      await s.moveTo(Math.round(from[0] + (to[0] - from[0]) * i / steps),
                     Math.round(from[1] + (to[1] - from[1]) * i / steps));
    }
    await s.mouseUp(button);
  };
  return s;
}

// The pointer of a headless compositor (tests/e2e/wl_pointer.cpp, BV_WL_POINTER): a virtual
// pointer that lives as long as the session, so that the program binds its pointer before the
// first press. Each command resolves once the compositor has taken it.
const LINUX_BUTTONS = { 1: 272, 2: 274, 3: 273 };

function startPointer(env) {
  const program = process.env.BV_WL_POINTER;
  if (!program) return null;
  const child = spawn(program, [String(SCREEN.width), String(SCREEN.height)],
                      { env, stdio: ['pipe', 'pipe', 'pipe'] });
  let said = '';
  child.stderr.on('data', (d) => (said += d));
  const waiting = [];
  const lines = readline.createInterface({ input: child.stdout });
  lines.on('line', () => waiting.shift()?.resolve());
  child.on('exit', () => {
    for (const w of waiting.splice(0)) w.reject(new Error(`the pointer ended: ${said}`));
  });
  const answer = () => new Promise((resolve, reject) => waiting.push({ resolve, reject }));
  const ready = answer();
  const send = (line) => {
    const done = answer();
    child.stdin.write(`${line}\n`);
    return done;
  };
  const button = (b) => {
    if (!LINUX_BUTTONS[b]) throw new Error(`no such button: ${b}`);
    return LINUX_BUTTONS[b];
  };
  return {
    child,
    ready,
    moveTo: (px, py) => send(`move ${Math.round(px)} ${Math.round(py)}`),
    mouseDown: (b) => send(`down ${button(b)}`),
    mouseUp: (b) => send(`up ${button(b)}`),
  };
}

// Key combinations are written as xdotool writes them: key names of XKB ("Tab", "Escape", "F10",
// "Return") joined to modifiers by "+" ("ctrl+shift+Tab").
const MODIFIERS = { ctrl: 'ctrl', control: 'ctrl', shift: 'shift', alt: 'alt', super: 'logo' };

function wtypeArgs(combos) {
  const args = [];
  for (const combo of combos) {
    const parts = combo.split('+');
    const key = parts.pop();
    const mods = parts.map((m) => {
      const mod = MODIFIERS[m.toLowerCase()];
      if (!mod) throw new Error(`unknown modifier '${m}' in '${combo}'`);
      return mod;
    });
    for (const m of mods) args.push('-M', m);
    args.push('-k', key);
    for (const m of mods.reverse()) args.push('-m', m);
  }
  return args;
}

// Waits until `screenshotOnce(out)` gives more than one flat colour (a fresh start paints its
// first frame late under software rendering), a few seconds at most.
async function screenshotUntilPainted(shoot, out, timeoutMs) {
  const end = Date.now() + scaled(timeoutMs);
  for (;;) {
    await shoot(out);
    const { stdout } = await run('convert', [out, '-format', '%[fx:standard_deviation]', 'info:']);
    if (Number(stdout) > 0.01 || Date.now() > end) return out;
    await sleep(250);
  }
}

// ---- The X server ----

function x11Session(x) {
  let wm = null;
  let wmHome = null;
  const env = { DISPLAY: x.display };
  const xenv = { ...process.env, ...env };
  const s = {
    backend: 'x11',
    display: x.display,
    env,
    async windowFacts() {
      return x11WindowFacts(xenv);
    },
    async key(...combos) {
      await run('xdotool', ['key', ...combos], { env: xenv });
    },
    async type(text) {
      await run('xdotool', ['type', '--', text], { env: xenv });
    },
    async focus(id) {
      await run('xdotool', ['windowfocus', '--sync', id], { env: xenv });
    },
    async moveTo(px, py) {
      await run('xdotool', ['mousemove', '--sync', String(px), String(py)], { env: xenv });
    },
    async mouseDown(button = 1) {
      await run('xdotool', ['mousedown', String(button)], { env: xenv });
    },
    async mouseUp(button = 1) {
      await run('xdotool', ['mouseup', String(button)], { env: xenv });
    },
    async xdotool(...args) {
      return (await run('xdotool', args, { env: xenv })).stdout;
    },
    async swaymsg() {
      throw new Error('swaymsg: this case runs on the X server');
    },
    // The X server gives no activation tokens: a case makes up its own DESKTOP_STARTUP_ID.
    async activationToken() {
      return null;
    },
    screenshot(out, { timeoutMs = 8000 } = {}) {
      return screenshotUntilPainted(
        (o) => run('import', ['-display', x.display, '-window', 'root', o]), out, timeoutMs);
    },
    async startWindowManager() {
      wmHome = fs.mkdtempSync(path.join(os.tmpdir(), 'bv-e2e-wm-'));
      wm = spawn('openbox', [], { env: { PATH: process.env.PATH, ...env, HOME: wmHome },
                                  stdio: 'ignore' });
      const end = Date.now() + scaled(20000);
      for (;;) {
        if (wm.exitCode !== null) throw new Error(`openbox ended with ${wm.exitCode}`);
        const { stdout } = await run('xprop', ['-root', '_NET_SUPPORTING_WM_CHECK'], { env: xenv })
          .catch(() => ({ stdout: '' }));
        if (/window id #/.test(stdout)) return;
        if (Date.now() > end) throw new Error('the window manager did not take the screen');
        await sleep(100);
      }
    },
    async stop() {
      if (wm) await endProcess(wm);
      if (wmHome) fs.rmSync(wmHome, { recursive: true, force: true });
      await x.stop();
    },
  };
  return s;
}

// xprop's value of one property line, or null when the window has none.
function xpropValue(text, name) {
  const m = new RegExp(`^${name}\\([^)]*\\)\\s*(?:=|:)\\s*(.*)$`, 'm').exec(text);
  return m ? m[1] : null;
}

const xpropStrings = (value) =>
  value === null ? [] : [...value.matchAll(/"((?:[^"\\]|\\.)*)"/g)].map((m) =>
    m[1].replace(/\\(.)/g, '$1'));

// xwininfo walks the tree one window at a time and gives up when a window goes away under it
// (a tooltip, a program's helper window): the walk is tried again.
async function x11Tree(env) {
  for (let attempt = 1; ; attempt++) {
    try {
      return (await run('xwininfo', ['-root', '-tree'], { env })).stdout;
    } catch (error) {
      if (attempt === 5 || !/Bad (Window|Drawable)/.test(String(error.stderr ?? ''))) throw error;
    }
  }
}

// Every window that has a WM_CLASS (the clients' top-level windows, whether a window manager
// framed them or not) and that a user would find: mapped, or minimised.
async function x11WindowFacts(env) {
  const tree = await x11Tree(env);
  const ids = [...tree.matchAll(/^\s*(0x[0-9a-f]+) (?:"[^\n]*"|\(has no name\)): \("/gm)]
    .map((m) => m[1]);
  let focusedId = null;
  try {
    focusedId = (await run('xdotool', ['getwindowfocus'], { env })).stdout.trim();
  } catch {
    // No window has the focus.
  }
  const facts = [];
  for (const hex of ids) {
    let info;
    let props;
    try {
      info = (await run('xwininfo', ['-id', hex], { env })).stdout;
      props = (await run('xprop', ['-id', hex, '_NET_WM_NAME', 'WM_NAME', 'WM_CLASS',
        '_GTK_APPLICATION_ID', '_NET_WM_STATE', 'WM_STATE', '_GTK_FRAME_EXTENTS', '_NET_WM_PID',
        'WM_TRANSIENT_FOR', 'WM_NORMAL_HINTS'], { env })).stdout;
    } catch {
      continue;  // gone meanwhile
    }
    const num = (label) => Number(new RegExp(`${label}:\\s*(-?\\d+)`).exec(info)?.[1] ?? NaN);
    const state = xpropValue(props, '_NET_WM_STATE') ?? '';
    const wmState = /window state: (\w+)/.exec(props)?.[1] ?? null;
    const minimised = state.includes('_NET_WM_STATE_HIDDEN') || wmState === 'Iconic';
    if (!/Map State: IsViewable/.test(info) && !minimised) continue;
    // Client-side shadows lie outside the window as the user sees it.
    const [left, right, top, bottom] = (xpropValue(props, '_GTK_FRAME_EXTENTS') ?? '0, 0, 0, 0')
      .split(',').map(Number);
    const id = String(parseInt(hex, 16));
    const wmClass = xpropStrings(xpropValue(props, 'WM_CLASS'));
    const transient = /window id # (0x[0-9a-f]+)/.exec(xpropValue(props, 'WM_TRANSIENT_FOR') ?? '');
    const min = /program specified minimum size: (\d+) by (\d+)/.exec(props);
    facts.push({
      id,
      title: xpropStrings(xpropValue(props, '_NET_WM_NAME') ?? xpropValue(props, 'WM_NAME'))[0] ?? '',
      appId: wmClass[1] ?? null,
      wmClass,
      gtkAppId: xpropStrings(xpropValue(props, '_GTK_APPLICATION_ID'))[0] ?? null,
      x: num('Absolute upper-left X') + left,
      y: num('Absolute upper-left Y') + top,
      width: num('Width') - left - right,
      height: num('Height') - top - bottom,
      focused: id === focusedId,
      minimised,
      maximised: state.includes('_NET_WM_STATE_MAXIMIZED_VERT') &&
        state.includes('_NET_WM_STATE_MAXIMIZED_HORZ'),
      fullscreen: state.includes('_NET_WM_STATE_FULLSCREEN'),
      parent: transient ? String(parseInt(transient[1], 16)) : null,
      modal: state.includes('_NET_WM_STATE_MODAL'),
      minWidth: min ? Number(min[1]) : null,
      minHeight: min ? Number(min[2]) : null,
      pid: Number(xpropValue(props, '_NET_WM_PID')) || null,
    });
  }
  return facts;
}

// ---- The Wayland compositor ----

// sway refuses to start as root, and the tests run as root in CI: there it runs as this user
// (made by scripts/deps.sh). The program itself stays root and reaches the compositor's socket
// by its path.
const COMPOSITOR_USER = 'bv-e2e';

function compositorIds() {
  if (process.getuid() !== 0) return null;
  const r = spawnSync('getent', ['passwd', COMPOSITOR_USER], { encoding: 'utf8' });
  const fields = r.stdout.trim().split(':');
  if (r.status !== 0 || fields.length < 4) {
    throw new Error(`the Wayland cases run the compositor as the user '${COMPOSITOR_USER}', ` +
      'which is missing: run scripts/deps.sh');
  }
  return { uid: Number(fields[2]), gid: Number(fields[3]) };
}

// Windows float as on a stacking desktop (they keep the size they ask for, the compositor places
// them), without the compositor's borders, so that a window's rectangle is the program's own. A
// window that asks to be activated with a valid token gets the focus, as the main desktops do.
const SWAY_CONFIG = `xwayland disable
output ${OUTPUT} resolution ${SCREEN.width}x${SCREEN.height} position 0 0 scale 1
default_border none
default_floating_border none
focus_on_window_activation focus
for_window [app_id=".*"] floating enable
`;

async function startWayland() {
  const ids = compositorIds();
  const base = fs.mkdtempSync(path.join(os.tmpdir(), 'bv-e2e-sway-'));
  fs.chmodSync(base, 0o755);  // the compositor's user reads its configuration here
  const runtime = path.join(base, 'runtime');
  const home = path.join(base, 'home');
  for (const dir of [runtime, home]) {
    fs.mkdirSync(dir, { mode: 0o700 });
    if (ids) fs.chownSync(dir, ids.uid, ids.gid);
  }
  const config = path.join(base, 'sway.config');
  fs.writeFileSync(config, SWAY_CONFIG, { mode: 0o644 });
  const swayEnv = {
    PATH: process.env.PATH, HOME: home, XDG_RUNTIME_DIR: runtime,
    WLR_BACKENDS: 'headless', WLR_LIBINPUT_NO_DEVICES: '1', WLR_RENDERER: 'pixman',
  };
  const command = ids
    ? ['setpriv', ['--reuid', String(ids.uid), '--regid', String(ids.gid), '--clear-groups',
                   'sway', '-c', config]]
    : ['sway', ['-c', config]];
  const sway = spawn(command[0], command[1], { env: swayEnv, stdio: ['ignore', 'ignore', 'pipe'] });
  let said = '';
  sway.stderr.on('data', (d) => (said += d));
  const ended = () => sway.exitCode !== null || sway.signalCode !== null;
  const children = [];
  const cleanUp = async () => {
    for (const c of children) await endProcess(c);
    await endProcess(sway);
    fs.rmSync(base, { recursive: true, force: true, maxRetries: 10, retryDelay: 100 });
  };

  // Ready once its sockets are there and it answers with its output.
  let socket = null;
  let ipc = null;
  const end = Date.now() + scaled(30000);
  for (;;) {
    if (ended()) {
      await cleanUp();
      throw new Error(`sway ended with ${sway.exitCode ?? sway.signalCode} before it was ready:\n` +
        lastLines(said));
    }
    const names = fs.readdirSync(runtime);
    const display = names.find((n) => /^wayland-\d+$/.test(n));
    const sock = names.find((n) => /^sway-ipc\..*\.sock$/.test(n));
    if (display && sock) {
      socket = path.join(runtime, display);
      ipc = path.join(runtime, sock);
      try {
        const { stdout } = await run('swaymsg', ['-s', ipc, '-t', 'get_outputs', '-r']);
        if (JSON.parse(stdout).some((o) => o.name === OUTPUT && o.active)) break;
      } catch {
        // Not answering yet.
      }
    }
    if (Date.now() > end) {
      await cleanUp();
      throw new Error(`sway was not ready in time:\n${lastLines(said)}`);
    }
    await sleep(50);
  }

  const env = { WAYLAND_DISPLAY: socket, GDK_BACKEND: 'wayland' };
  const wenv = { PATH: process.env.PATH, WAYLAND_DISPLAY: socket, XDG_RUNTIME_DIR: runtime };
  const swaymsg = async (...args) => {
    const { stdout } = await run('swaymsg', ['-s', ipc, '-r', ...args]);
    return JSON.parse(stdout);
  };

  // A headless compositor has no keyboard: a virtual one stays for the whole session, so that
  // the program has bound its keyboard before the first key of a case is sent (keys sent by a
  // keyboard that has just appeared can reach the program before it listens).
  const keyboard = spawn('wtype', ['-s', '4000000'], { env: wenv, stdio: 'ignore' });
  children.push(keyboard);
  const pointer = startPointer(wenv);
  if (pointer) {
    children.push(pointer.child);
    try {
      await pointer.ready;
    } catch (e) {
      await cleanUp();
      throw e;
    }
  }
  const withPointer = () => {
    if (!pointer) throw new Error('no pointer on this compositor: BV_WL_POINTER is not set');
    return pointer;
  };

  return {
    backend: 'wayland',
    display: socket,
    ipc,
    env,
    swaymsg,
    async windowFacts() {
      return swayWindowFacts(await swaymsg('-t', 'get_tree'));
    },
    async key(...combos) {
      await run('wtype', wtypeArgs(combos), { env: wenv });
    },
    async type(text) {
      await run('wtype', ['--', text], { env: wenv });
    },
    async focus(id) {
      await swaymsg(`[con_id=${id}]`, 'focus');
    },
    moveTo: (px, py) => withPointer().moveTo(px, py),
    mouseDown: (button = 1) => withPointer().mouseDown(button),
    mouseUp: (button = 1) => withPointer().mouseUp(button),
    async xdotool() {
      throw new Error('xdotool: this case runs on the Wayland compositor');
    },
    // A token of xdg_activation_v1 as a launcher asks one, without an input event of its own
    // (tests/e2e/wl_token.cpp, BV_WL_TOKEN), for `appId` when given: what a second start gets as
    // XDG_ACTIVATION_TOKEN.
    async activationToken(appId) {
      const tool = process.env.BV_WL_TOKEN;
      if (!tool) throw new Error('no activation tokens: BV_WL_TOKEN is not set');
      const { stdout } = await run(tool, appId ? [appId] : [], { env: wenv });
      return stdout.trim();
    },
    screenshot(out, { timeoutMs = 8000 } = {}) {
      return screenshotUntilPainted((o) => run('grim', ['-o', OUTPUT, o], { env: wenv }), out,
                                    timeoutMs);
    },
    stop: cleanUp,
  };
}

// The views of sway's tree. A window in the scratchpad is out of sight as a minimised one is
// (sway itself does not minimise).
function swayWindowFacts(tree) {
  const facts = [];
  const walk = (node, workspace) => {
    if (node.type === 'workspace') workspace = node.name;
    if ((node.type === 'con' || node.type === 'floating_con') && node.app_id !== undefined &&
        node.nodes.length === 0) {
      const r = node.rect;
      const w = node.window_rect;
      facts.push({
        id: String(node.id),
        title: node.name ?? '',
        appId: node.app_id,
        wmClass: null,
        gtkAppId: null,
        x: r.x + w.x,
        y: r.y + w.y,
        width: w.width,
        height: w.height,
        focused: node.focused,
        minimised: workspace === '__i3_scratch' || node.visible === false,
        maximised: null,  // sway keeps no such state
        fullscreen: node.fullscreen_mode !== 0,
        parent: null,
        modal: null,
        minWidth: null,
        minHeight: null,
        pid: node.pid ?? null,
      });
    }
    for (const child of [...(node.nodes ?? []), ...(node.floating_nodes ?? [])]) walk(child, workspace);
  };
  walk(tree, null);
  return facts;
}
