#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test: the non-GUI tests under AddressSanitizer
# and UndefinedBehaviorSanitizer, then the GUI and browser tests under a virtual display with a
# private session bus and keyring, then the Debian package installed and tried.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
bash scripts/deps.sh

werror=OFF
[[ "${CI:-}" == "true" ]] && werror=ON
jobs="$(nproc)"

# Includes point down the layers only (the rules are in the script).
python3 scripts/check_layers.py

# Every C++ file stays as clang-format writes it (.clang-format).
git ls-files -z '*.cpp' '*.h' | xargs -0 clang-format-19 --dry-run --Werror

# clang's thread-safety analysis checks the lock annotations of every non-GUI target; the build
# is the check (its tests are the ones run below).
cmake --preset tsa >/dev/null
cmake --build --preset tsa -j "$jobs"

# The optimised build (with the benchmarks) warns of what the Debug builds cannot see, such as
# values that may be used uninitialised: its warnings are errors everywhere.
cmake --preset bench -DBV_WERROR=ON >/dev/null
cmake --build --preset bench -j "$jobs"

cmake --preset asan -DBV_WERROR="$werror" >/dev/null
cmake --build --preset asan -j "$jobs"
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1" UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
ctest --preset asan -j "$jobs"

cmake --preset gui -DBV_WERROR="$werror" >/dev/null
cmake --build --preset gui -j "$jobs"
unset ASAN_OPTIONS UBSAN_OPTIONS
# Under a virtual display, a private session bus and keyring; as many at once as cores and memory
# allow (BV_GUI_TEST_JOBS overrides).
bash scripts/gui-tests.sh

# The Debian package, made from the gui build's program, checked, installed for the whole machine,
# tried end to end by an ordinary user, and removed (scripts/package-test.sh; a step of its own,
# one at a time on a machine, the package removed whatever happens).
bash scripts/package-test.sh build/gui

# ---------------------------------------------------------------------------------------------
# Fuzzing. The targets of fuzz/ are built by clang with libFuzzer and both sanitizers; every
# target's seed corpus is replayed (each input once, so that an input that once found a fault
# stays a test), then each target is fuzzed for ten seconds, eight at once (well under a
# minute). scripts/fuzz-campaign.sh runs a longer campaign on demand.
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz -j "$jobs"
ctest --test-dir build/fuzz -L fuzz -j "$jobs" --output-on-failure
bash scripts/fuzz-campaign.sh -t 10 -j 8
