#!/usr/bin/env bash
# Runs the program under a virtual display with a session bus of its own, saves a screenshot of
# the screen once the program has had time to draw, then ends the program.
#   scripts/run-headless.sh PROGRAM SCREENSHOT [ARGS...]
# BV_RUN_SCREENSHOT_AFTER sets the wait in seconds (default 8). Fails when the program ended
# before the screenshot.
set -euo pipefail
program="$1"
shot="$2"
shift 2
wait_s="${BV_RUN_SCREENSHOT_AFTER:-8}"
mkdir -p "$(dirname "$shot")"
NO_AT_BRIDGE=1 xvfb-run -a -s "-screen 0 1280x800x24" dbus-run-session -- bash -c '
  program="$1" shot="$2" wait_s="$3"
  shift 3
  "$program" "$@" &
  pid=$!
  sleep "$wait_s"
  if ! kill -0 "$pid" 2>/dev/null; then
    wait "$pid" || true
    echo "The program ended before the screenshot." >&2
    exit 1
  fi
  import -window root "$shot"
  kill "$pid"
  wait "$pid" || true
  echo "Screenshot saved to $shot"' _ "$program" "$shot" "$wait_s" "$@"
