#!/usr/bin/env bash
# Soak runs of the program, outside the test command: each leaves the program running for a
# long time (15 minutes by default) under a virtual display and reports whether it is alive.
#   tests/soak.sh [idle|calls|recover|both] [SECONDS]     (after `cmake --build --preset gui`)
# idle: the default settings, the "Can't connect" screen; calls: the loopback website fixture
# making 50 bridge calls a second; recover: the website fixture whose web process is killed every
# minute and recovered with "Try again", with the resident memory of every process of the program
# sampled each minute (the samples are in the JSON line at the end). `both` runs idle and calls
# side by side.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${BV_BUILD_DIR:-$root/build/gui}"
mode="${1:-both}"
seconds="${2:-900}"
export BV_PROGRAM="$build/src/shell/brivano-vesk"
export BV_TEST_PROGRAM="$build/tests/e2e/brivano-vesk-test-hooks"
export BV_E2E_ARTIFACTS="$build/tests/e2e/artifacts"
export BV_PEERS_DIR="$root/tests/peers"
for p in "$BV_PROGRAM" "$BV_TEST_PROGRAM"; do
  [[ -x "$p" ]] || { echo "missing $p: build the gui preset first" >&2; exit 2; }
done
home="$(mktemp -d)"
trap 'rm -rf "$home"' EXIT
export HOME="$home" NO_AT_BRIDGE=1
if [[ "$mode" == both ]]; then
  node "$root/tests/soak/soak.mjs" idle "$seconds" & idle=$!
  node "$root/tests/soak/soak.mjs" calls "$seconds" & calls=$!
  status=0
  wait "$idle" || status=1
  wait "$calls" || status=1
  exit "$status"
fi
exec node "$root/tests/soak/soak.mjs" "$mode" "$seconds"
