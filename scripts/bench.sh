#!/usr/bin/env bash
# Builds the optimised preset with the benchmarks and runs every benchmark of bench/, one program
# after the other, then the start-up benchmark. Each prints ratios against baselines measured in
# the same run and the load it ran at. Arguments go to every program (for example
# --benchmark_filter=FreshInstall).
#
#   bash scripts/bench.sh startup [--rounds N] [--idle-seconds S] [--settled-after S] [--busy N]
# runs the start-up benchmark alone (bench/startup_bench.mjs): the program against a minimal
# WebKitGTK window, built with the `gui` preset, under a virtual display with a session bus and
# an unlocked keyring of its own. Short idle windows without the settled one (--idle-seconds 5
# --settled-after 0) make a quick run. The
# idle CPU is counted by `perf stat` when it works here (Debian's linux-perf), else in 10 ms ticks.
# JOBS sets the build's parallelism (default 4).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"

startup() {
  cmake --preset gui >/dev/null
  cmake --build --preset gui -j "${JOBS:-4}" --target brivano-vesk bv-bench-minimal-window \
    bv-bench-screen-probe
  echo "== startup_bench (load: $(cat /proc/loadavg))"
  local home
  home="$(mktemp -d)"
  # The keyring daemon keeps its files in this HOME; each start gets a home folder of its own.
  HOME="$home" NO_AT_BRIDGE=1 dbus-run-session -- bash -c '
    tests/peers/unlock-keyring.sh || exit 1
    exec node bench/startup_bench.mjs --program build/gui/src/shell/brivano-vesk \
      --minimal build/gui/bench/window/bv-bench-minimal-window \
      --probe build/gui/bench/window/bv-bench-screen-probe "$@"' _ "$@"
  local status=$?
  rm -rf "$home"
  return "$status"
}

if [[ "${1:-}" == startup ]]; then
  shift
  startup "$@"
  exit
fi

cmake --preset bench >/dev/null
cmake --build --preset bench -j "${JOBS:-4}"

status=0
for src in bench/*_bench.cpp; do
  name="$(basename "$src" .cpp)"
  echo "== $name (load: $(cat /proc/loadavg))"
  if ! "build/bench/bench/$name" "$@"; then
    echo "== $name failed" >&2
    status=1
  fi
done
if ! startup; then
  echo "== startup_bench failed" >&2
  status=1
fi
exit "$status"
