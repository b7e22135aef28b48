// The main window's page: a loading screen while the website is reached, the problem screen when
// it cannot be, and the window's own title bar. Each `connection_status` call also has the program
// show or hide the website over this page and run the load limit's clock, so the page polls while
// a connection loads.
import { environments, loadSelection, statusCopy } from './status.mjs';

const POLL_INTERVAL_MS = 500;

const bridge = window.__BRIVANO__;
const invoke = typeof bridge?.invoke === 'function' ? bridge.invoke.bind(bridge) : undefined;

const screen = document.getElementById('screen');
const problem = document.getElementById('problem');
const title = document.getElementById('title');
const description = document.getElementById('description');

let connecting = false;
let polling = false;
let current;

const isFailed = (phase) => phase !== 'loading' && phase !== 'ready';
const errorText = (error) => (typeof error === 'string' ? error : (error?.message ?? String(error)));

// What the screen shows depends on these alone.
const shownAs = (s) => s && [s.phase, s.environment, s.url].join('\n');

function render(status) {
  // Most polls bring the status the screen already shows: the page is left as it is, so that it
  // does no style or layout work at all while the website is shown.
  const same = shownAs(status) === shownAs(current);
  current = status;
  if (same) return;
  const failed = isFailed(status.phase);
  screen.dataset.phase = failed ? 'problem' : status.phase;
  screen.setAttribute('aria-busy', failed ? 'false' : 'true');
  problem.hidden = !failed;
  if (failed) {
    const copy = statusCopy(status.phase, status.environment, status.url);
    title.textContent = copy.title;
    description.textContent = copy.description;
  }
}

// One poll at a time; while a connect is outstanding its result would be stale, so it is dropped.
// A poll asked for while one is out (`soon`: the program said the status changed) follows it, as
// the status it answers may predate the change.
let pollAgain = false;
let pollTimer;
// The program's last answer was a connection that is not loading (a rejected poll is not).
let settled = false;
// The program tells the page of every change of the connection ('brivano-status'). Only a
// loading connection has a clock that the poll must see (its load limit); the program re-checks
// a shown website on its own, and a failed connection waits for the user. Once settled, the page
// asks only when told: an idle program stays idle.
function schedulePoll() {
  clearTimeout(pollTimer);
  if (!settled) pollTimer = setTimeout(refreshStatus, POLL_INTERVAL_MS);
}

async function refreshStatus(soon = false) {
  if (polling) {
    pollAgain ||= soon;
    return;
  }
  polling = true;
  try {
    const status = await invoke('connection_status');
    if (status != null && !connecting) render(status);
    settled = status != null && status.phase !== 'loading';
  } catch (error) {
    settled = false;
    render({ ...current, phase: 'unavailable', message: errorText(error) });
  } finally {
    polling = false;
  }
  if (pollAgain) {
    pollAgain = false;
    await refreshStatus();
    return;
  }
  schedulePoll();
}

async function connect(environment, localUrl) {
  if (connecting) return;
  connecting = true;
  const url = Object.hasOwn(environments, environment)
    ? (environments[environment].url ?? localUrl)
    : localUrl;
  render({ environment, url, phase: 'loading' });
  try {
    await invoke('connect', { environment, localUrl });
  } catch (error) {
    render({ environment, url, phase: 'unavailable', message: errorText(error) });
  } finally {
    connecting = false;
  }
  await refreshStatus();
}

// For the hosted environments the program ignores the local address, so the status URL serves.
function reconnect() {
  if (current) connect(current.environment, current.url);
}

function windowCall(name) {
  const win = bridge?.currentWindow;
  if (typeof win?.[name] !== 'function') return;
  Promise.resolve()
    .then(() => win[name]())
    .catch(() => {});
}

document.getElementById('minimize').addEventListener('click', () => windowCall('minimize'));
document.getElementById('maximize').addEventListener('click', () => windowCall('toggleMaximize'));
document.getElementById('close').addEventListener('click', () => windowCall('close'));
document.getElementById('retry').addEventListener('click', reconnect);

window.addEventListener('online', () => {
  if (current && isFailed(current.phase)) reconnect();
});

// The program tells the page of each change of the connection (the website shown, failed or
// loading again, a new connection), so the screen does not wait for the next poll.
window.addEventListener('brivano-status', () => refreshStatus(true));

// A page the user cannot see holds its animations (styles.css).
const noteSeen = () => {
  document.documentElement.toggleAttribute('data-unseen', document.visibilityState === 'hidden');
};
document.addEventListener('visibilitychange', noteSeen);
noteSeen();

// A held key repeats its key-down events; the developer window toggles once per press.
window.addEventListener('keydown', (event) => {
  if (event.key !== 'F10') return;
  event.preventDefault();
  if (!event.repeat && invoke) invoke('toggle_dev').catch(() => {});
});

function renderStartFailure(message) {
  const status = { environment: 'production', url: environments.production.url, phase: 'unavailable' };
  render(message === undefined ? status : { ...status, message });
}

async function start() {
  if (!invoke) {
    renderStartFailure();
    return;
  }
  try {
    const selection = loadSelection(await invoke('settings'));
    schedulePoll();
    await connect(selection.environment, selection.localUrl);
  } catch (error) {
    renderStartFailure(errorText(error));
  }
}

start();
