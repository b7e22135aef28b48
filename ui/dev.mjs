// The developer window's page: choose the website environment. It connects only on the user's
// action and saves the choice only after the program accepted it.
import { environments, loadSelection, saveSelection } from './status.mjs';

const POLL_INTERVAL_MS = 500;

const { invoke } = window.__BRIVANO__;

const form = document.getElementById('connection-form');
const select = document.getElementById('environment');
const input = document.getElementById('local-url');
const button = document.getElementById('connect');
const state = document.getElementById('state');
const detail = document.getElementById('detail');

const errorText = (error) => (typeof error === 'string' ? error : (error?.message ?? String(error)));

async function refreshStatus() {
  let status;
  try {
    status = await invoke('connection_status');
  } catch (error) {
    status = errorText(error);
  }
  if (status == null || typeof status === 'string') {
    state.textContent = status ?? 'Not connected';
    return;
  }
  const label = Object.hasOwn(environments, status.environment)
    ? environments[status.environment].label
    : status.environment;
  state.textContent = `${label} \u00b7 ${status.phase} \u00b7 ${status.url}`;
  detail.textContent = status.message ?? '';
}

function setControlsDisabled(disabled) {
  select.disabled = disabled;
  input.disabled = disabled;
  button.disabled = disabled;
}

async function connect() {
  const environment = select.value;
  const localUrl = input.value;
  setControlsDisabled(true);
  let refusal;
  try {
    await invoke('connect', { environment, localUrl });
    saveSelection({ environment, localUrl });
  } catch (error) {
    refusal = errorText(error);
  } finally {
    setControlsDisabled(false);
  }
  // A disabled control takes no part in validation, so the text is reported once it is enabled.
  if (refusal !== undefined) {
    input.setCustomValidity(refusal);
    input.reportValidity();
  }
}

function showInputFor(environment) {
  input.hidden = environment !== 'local';
}

select.addEventListener('change', () => {
  showInputFor(select.value);
  input.setCustomValidity('');
  if (select.value === 'local') input.focus();
  else connect();
});

input.addEventListener('input', () => input.setCustomValidity(''));

form.addEventListener('submit', (event) => {
  event.preventDefault();
  connect();
});

// F10 toggles the window from every page of the program; Escape closes this one, unless a control
// used the key first (a list that was open closes on it instead).
window.addEventListener('keydown', (event) => {
  if (event.key !== 'F10' && (event.key !== 'Escape' || event.defaultPrevented)) return;
  event.preventDefault();
  if (!event.repeat) invoke('toggle_dev').catch(() => {});
});

async function start() {
  try {
    const selection = loadSelection(await invoke('settings'));
    select.value = selection.environment;
    input.value = selection.localUrl;
    showInputFor(selection.environment);
  } catch (error) {
    state.textContent = errorText(error);
  }
  refreshStatus();
  setInterval(refreshStatus, POLL_INTERVAL_MS);
}

start();
