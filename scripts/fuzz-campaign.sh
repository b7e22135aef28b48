#!/usr/bin/env bash
# Fuzzes the targets of fuzz/ for a fixed time each, several at once, and prints one line per
# target: executions, executions per second, coverage (libFuzzer's cov: and ft: at the end),
# corpus size and outcome.
#
#   scripts/fuzz-campaign.sh [-t seconds per target] [-l seconds per JSON target]
#                            [-j targets at once] [target ...]
#
# Defaults: 600 s, 4 at once, every target. The targets that read JSON documents reach their
# deeper paths slowly, so -l gives them a longer run than the others (by default the same).
# New inputs go to build/fuzz/campaign/<target>/new, never into the seed corpus; an input that
# finds a fault is kept under build/fuzz/campaign/<target>/artifacts/ and should become a file of
# fuzz/corpus/<target>/ (the corpus replay then tests it) once the fault is mended.
# Exits non-zero when a target failed.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"

seconds=600
json_seconds=""
parallel=4
while getopts "t:l:j:" opt; do
  case "$opt" in
    t) seconds="$OPTARG" ;;
    l) json_seconds="$OPTARG" ;;
    j) parallel="$OPTARG" ;;
    *) echo "usage: $0 [-t seconds] [-l JSON seconds] [-j parallel] [target ...]" >&2; exit 2 ;;
  esac
done
json_targets=" manifest records mod_api oidc bridge deep_links json game_folders status_file \
saved_sign_in self_update "
shift $((OPTIND - 1))

targets=("$@")
if [[ ${#targets[@]} -eq 0 ]]; then
  for f in fuzz/*.cpp; do targets+=("$(basename "$f" .cpp)"); done
fi

cmake --preset fuzz >/dev/null
cmake --build --preset fuzz -j "$parallel" >/dev/null

out="$root/build/fuzz/campaign"
mkdir -p "$out"

run_one() {
  local out="$1" target="$2" seconds="$3"
  local dir="$out/$target"
  rm -rf "$dir"
  mkdir -p "$dir/new" "$dir/artifacts"
  local dict=()
  [[ -f "fuzz/$target.dict" ]] && dict=("-dict=fuzz/$target.dict")
  local rc=0
  "build/fuzz/fuzz/fuzz_$target" "$dir/new" "fuzz/corpus/$target" "${dict[@]}" \
    -max_total_time="$seconds" -timeout=25 -rss_limit_mb=2048 -print_final_stats=1 \
    -artifact_prefix="$dir/artifacts/" >"$dir/log" 2>&1 || rc=$?
  echo "$rc" >"$dir/rc"
}
export -f run_one

for target in "${targets[@]}"; do
  if [[ -n "$json_seconds" && "$json_targets" == *" $target "* ]]; then
    echo "$target $json_seconds"
  else
    echo "$target $seconds"
  fi
done | xargs -P "$parallel" -L 1 bash -c 'run_one "$1" "$2" "$3"' _ "$out"

failed=0
printf '%-16s %12s %8s %7s %8s %8s  %s\n' target executions exec/s cov ft corpus outcome
for target in "${targets[@]}"; do
  dir="$out/$target"
  log="$dir/log"
  execs="$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)"
  rate="$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log" | tail -1)"
  last="$(grep -E '^#[0-9]+.*cov: ' "$log" | tail -1 || true)"
  cov="$(sed -n 's/.* cov: \([0-9]*\).*/\1/p' <<<"$last")"
  ft="$(sed -n 's/.* ft: \([0-9]*\).*/\1/p' <<<"$last")"
  corp="$(sed -n 's/.* corp: \([0-9]*\).*/\1/p' <<<"$last")"
  outcome=ok
  if [[ "$(cat "$dir/rc")" != 0 ]]; then
    outcome="FAILED (see $log)"
    failed=1
  fi
  printf '%-16s %12s %8s %7s %8s %8s  %s\n' "$target" "${execs:-?}" "${rate:-?}" "${cov:-?}" \
    "${ft:-?}" "${corp:-?}" "$outcome"
done
exit "$failed"
