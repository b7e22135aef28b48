#!/usr/bin/env bash
# Builds the optimised preset with the benchmarks and runs every benchmark of bench/, one program
# after the other. Each prints ratios against baselines measured in the same run and the load it
# ran at. Arguments go to every program (for example --benchmark_filter=FreshInstall).
# JOBS sets the build's parallelism (default 4).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"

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
exit "$status"
