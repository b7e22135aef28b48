#!/usr/bin/env bash
# Runs the tests on a machine made busy on purpose: a from-scratch parallel build of another
# preset in a temporary build folder (ccache off) and five busy loops per core run beside them.
# Prints each test's time against its CTest bound and the load average seen meanwhile.
#
#   scripts/stress-test.sh [-a] [-f FACTOR] [-p PRESET] [-- ctest arguments...]
#
#   -a         run the whole test command (scripts/test.sh) instead of the GUI stage alone
#   -f FACTOR  BV_TEST_TIME_SCALE for this run (default: the build's own, else 1)
#   -p PRESET  the preset built from scratch beside the tests (default bench)
#
# The load runs in this script's own session, so the scheduler shares the cores among all
# runnable tasks, the load's and the tests' alike, as the load average counts them. (Started
# each in a session of its own, every busy loop would be an autogroup of its own, and the whole
# test run would get the share of one loop.)
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"

factor=""
preset=bench
whole=false
while getopts "af:p:" opt; do
  case "$opt" in
    a) whole=true ;;
    f) factor="$OPTARG" ;;
    p) preset="$OPTARG" ;;
    *) echo "usage: $0 [-a] [-f FACTOR] [-p PRESET] [-- ctest arguments...]" >&2; exit 2 ;;
  esac
done
shift $((OPTIND - 1))
if [[ -n "$factor" ]] && ! [[ "$factor" =~ ^[0-9]+(\.[0-9]+)?$ ]]; then
  echo "-f takes a number of at least 1" >&2
  exit 2
fi
if $whole && (($# > 0)); then
  echo "-a runs every test: it takes no ctest arguments" >&2
  exit 2
fi

cores="$(nproc)"
work="$(mktemp -d)"
pids=()
# Job control gives each background part a process group of its own, so that it stops whole.
set -m
stop_load() {
  for pid in "${pids[@]}"; do kill -- "-$pid" 2>/dev/null || kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  pids=()
}
# The builds keep the time scale they had before this run.
presets=(gui)
$whole && presets=(asan gui)
declare -A previous
for p in "${presets[@]}"; do
  previous[$p]="$(sed -n 's/^BV_TEST_TIME_SCALE:STRING=//p' "build/$p/CMakeCache.txt" 2>/dev/null || true)"
done
restore() {
  [[ -n "$factor" ]] || return 0
  for p in "${presets[@]}"; do
    [[ -d "build/$p" ]] && cmake --preset "$p" -DBV_TEST_TIME_SCALE="${previous[$p]:-1}" >/dev/null || true
  done
}
trap 'stop_load; restore; rm -rf "$work"' EXIT

if ! $whole; then
  # The tests under load are built first, on a quiet machine.
  if [[ -n "$factor" ]]; then
    BV_TEST_TIME_SCALE="$factor" cmake --preset gui >/dev/null
  else
    cmake --preset gui >/dev/null
  fi
  cmake --build --preset gui -j "$cores"
fi

bash -c 'cmake --preset "$1" -B "$2/build" >/dev/null &&
  CCACHE_DISABLE=1 cmake --build "$2/build" -j "$3"' _ "$preset" "$work" "$cores" \
  >"$work/build.log" 2>&1 &
pids+=("$!")
for _ in $(seq 1 $((5 * cores))); do
  bash -c 'while :; do :; done' &
  pids+=("$!")
done
bash -c 'while :; do cut -d" " -f1 /proc/loadavg; sleep 5; done' >"$work/load.txt" &
pids+=("$!")
set +m

started="$(date +%s)"
set +e
if $whole; then
  BV_TEST_TIME_SCALE="${factor:-${BV_TEST_TIME_SCALE:-}}" bash scripts/test.sh 2>&1 | tee "$work/run.log"
else
  bash scripts/gui-tests.sh "$@" 2>&1 | tee "$work/run.log"
fi
status="${PIPESTATUS[0]}"
set -e
elapsed=$(($(date +%s) - started))
build_state="still running"
kill -0 "${pids[0]}" 2>/dev/null || build_state="finished"
stop_load

for p in "${presets[@]}"; do
  ctest --preset "$p" --show-only=json-v1 >"$work/tests-$p.json"
done
python3 - "$work/run.log" "$work/load.txt" "$work"/tests-*.json <<'PY'
import json, re, sys
log, load, *lists = sys.argv[1:]
bounds = {}
for path in lists:
    for t in json.load(open(path))["tests"]:
        for p in t.get("properties", []):
            if p["name"] == "TIMEOUT":
                bounds[t["name"]] = float(p["value"])
# ctest prints "  3/29 Test  #7: name ......   Passed   12.34 sec" (or "***Failed", "***Timeout").
line = re.compile(r"Test\s+#\d+: (\S+) \.*\s*\**(\w+).*?\s([\d.]+) sec")
print(f"{'test':64} {'time s':>8} {'bound s':>8} {'share':>6}  result")
for text in open(log, errors="replace"):
    m = line.search(text)
    if not m or m.group(1) not in bounds:
        continue
    name, result, time = m.group(1), m.group(2), float(m.group(3))
    bound = bounds[name]
    print(f"{name:64} {time:8.1f} {bound:8.0f} {time / bound:6.0%}  {result}")
loads = [float(l) for l in open(load) if l.strip()]
if loads:
    print(f"load average (1 min) during the run: min {min(loads):.1f}, "
          f"mean {sum(loads) / len(loads):.1f}, max {max(loads):.1f}")
PY
what="GUI stage"
$whole && what="Test command"
echo "${what}: ${elapsed} s; the ${preset} build beside it ${build_state}; $((5 * cores)) busy loops" \
  "(${cores} cores); time scale ${factor:-${previous[gui]:-1}}"
exit "$status"
