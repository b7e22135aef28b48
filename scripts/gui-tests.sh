#!/usr/bin/env bash
# Runs the GUI stage of the tests (the `gui` preset, built beforehand) under a virtual display with
# a private session bus and an unlocked keyring, in a fresh HOME. Extra arguments go to ctest
# (e.g. -R e2e_website).
#
# How many tests run at once fits the machine: one end-to-end case (a program with its web
# processes, its own display and its peers) per 1.5 GB of available memory, and at most one per
# two cores. BV_GUI_TEST_JOBS=<n> sets that number instead.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"

cores="$(nproc)"
if [[ -n "${BV_GUI_TEST_JOBS:-}" ]]; then
  if ! [[ "$BV_GUI_TEST_JOBS" =~ ^[1-9][0-9]*$ ]]; then
    echo "BV_GUI_TEST_JOBS must be a positive whole number, not '$BV_GUI_TEST_JOBS'" >&2
    exit 2
  fi
  cases="$BV_GUI_TEST_JOBS"
else
  available_kb="$(awk '/^MemAvailable:/ { print $2 }' /proc/meminfo)"
  by_memory=$(( available_kb / (1536 * 1024) ))
  by_cores=$(( cores / 2 ))
  cases=$(( by_memory < by_cores ? by_memory : by_cores ))
  (( cases >= 1 )) || cases=1
fi
# Each end-to-end case asks CTest for two processors (PROCESSORS 2): CTest's -j counts those.
jobs=$(( cases * 2 ))
echo "GUI tests: up to ${cases} end-to-end case(s) at once (ctest -j ${jobs}; ${cores} cores)"

unset ASAN_OPTIONS UBSAN_OPTIONS
# The server never resets (see startDisplay in tests/peers/peer-kit.mjs): a test that starts
# just as the previous one ends would otherwise lose its connection in the handshake.
# A fresh HOME gives WebKit and the keyring clean folders; it must be set before the bus starts.
# The keyring is unlocked, and ready, before the first test (tests/peers/unlock-keyring.sh).
gui_home="$(mktemp -d)"
trap 'rm -rf "$gui_home"' EXIT
HOME="$gui_home" NO_AT_BRIDGE=1 xvfb-run -a -s "-screen 0 1280x800x24 -noreset" dbus-run-session -- bash -c '
  tests/peers/unlock-keyring.sh || exit 1
  jobs="$1"; shift
  ctest --preset gui -j "$jobs" "$@"' _ "$jobs" "$@"
