#!/usr/bin/env bash
# Runs the GUI stage of the tests (scripts/gui-tests.sh) on a machine made busy on purpose: a
# from-scratch parallel build of another preset in a temporary build folder (ccache off) and five
# busy loops per core run beside it. Prints each test's time against its CTest bound and the load
# average seen meanwhile. Extra arguments go to ctest (after --, e.g. -- -R e2e_).
#
#   scripts/stress-test.sh [-f FACTOR] [-p PRESET] [-- ctest arguments...]
#
#   -f FACTOR  BV_TEST_TIME_SCALE for this run (default: the build's own, else 1)
#   -p PRESET  the preset built from scratch beside the tests (default bench)
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"

factor=""
preset=bench
while getopts "f:p:" opt; do
  case "$opt" in
    f) factor="$OPTARG" ;;
    p) preset="$OPTARG" ;;
    *) echo "usage: $0 [-f FACTOR] [-p PRESET] [ctest arguments...]" >&2; exit 2 ;;
  esac
done
shift $((OPTIND - 1))
if [[ -n "$factor" ]] && ! [[ "$factor" =~ ^[0-9]+(\.[0-9]+)?$ ]]; then
  echo "-f takes a number of at least 1" >&2
  exit 2
fi

cores="$(nproc)"
work="$(mktemp -d)"
pids=()
stop_load() {
  for pid in "${pids[@]}"; do kill -- "-$pid" 2>/dev/null || kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  pids=()
}
# The build keeps the time scale it had before this run.
previous="$(sed -n 's/^BV_TEST_TIME_SCALE:STRING=//p' build/gui/CMakeCache.txt 2>/dev/null || true)"
restore() {
  if [[ -n "$factor" ]]; then
    cmake --preset gui -DBV_TEST_TIME_SCALE="${previous:-1}" >/dev/null || true
  fi
}
trap 'stop_load; restore; rm -rf "$work"' EXIT

# The tests under load are built first, on a quiet machine.
if [[ -n "$factor" ]]; then
  BV_TEST_TIME_SCALE="$factor" cmake --preset gui >/dev/null
else
  cmake --preset gui >/dev/null
fi
cmake --build --preset gui -j "$cores"

# The load: each part leads a process group of its own so that it stops whole.
setsid bash -c 'cmake --preset "$1" -B "$2/build" >/dev/null &&
  CCACHE_DISABLE=1 cmake --build "$2/build" -j "$3"' _ "$preset" "$work" "$cores" \
  >"$work/build.log" 2>&1 &
pids+=("$!")
for _ in $(seq 1 $((5 * cores))); do
  setsid bash -c 'while :; do :; done' &
  pids+=("$!")
done
setsid bash -c 'while :; do cut -d" " -f1 /proc/loadavg; sleep 5; done' >"$work/load.txt" &
pids+=("$!")

started="$(date +%s)"
status=0
bash scripts/gui-tests.sh --output-junit "$work/results.xml" "$@" || status=$?
elapsed=$(( $(date +%s) - started ))
build_state="still running"
kill -0 "${pids[0]}" 2>/dev/null || build_state="finished"
stop_load

ctest --preset gui --show-only=json-v1 >"$work/tests.json"
python3 - "$work/tests.json" "$work/results.xml" "$work/load.txt" <<'PY'
import json, sys, xml.etree.ElementTree as ET
tests, results, load = sys.argv[1:]
bounds = {}
for t in json.load(open(tests))["tests"]:
    for p in t.get("properties", []):
        if p["name"] == "TIMEOUT":
            bounds[t["name"]] = float(p["value"])
print(f"{'test':60} {'time s':>8} {'bound s':>8} {'share':>6}  result")
try:
    cases = ET.parse(results).getroot().iter("testcase")
except (OSError, ET.ParseError):
    cases = []
for c in cases:
    name, time = c.get("name"), float(c.get("time", 0))
    bound = bounds.get(name)
    share = f"{time / bound:6.0%}" if bound else "     ?"
    if c.find("failure") is not None:
        result = "FAILED"
    else:
        result = {"run": "passed"}.get(c.get("status"), c.get("status") or "passed")
    print(f"{name:60} {time:8.1f} {bound or 0:8.0f} {share}  {result}")
loads = [float(l) for l in open(load) if l.strip()]
if loads:
    print(f"load average (1 min) during the run: min {min(loads):.1f}, "
          f"mean {sum(loads) / len(loads):.1f}, max {max(loads):.1f}")
PY
echo "GUI stage: ${elapsed} s; the ${preset} build beside it ${build_state}; $((5 * cores)) busy loops" \
  "(${cores} cores); time scale ${factor:-${previous:-1}}"
exit "$status"
