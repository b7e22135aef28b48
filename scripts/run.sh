#!/usr/bin/env bash
# Installs what is missing, builds the program and starts it. Without a display it runs under a
# virtual one and saves a screenshot to build/run-screenshot.png.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
bash scripts/deps.sh
cmake --preset dev >/dev/null
cmake --build --preset dev -j "$(nproc)" --target brivano-vesk
program="$root/build/dev/src/shell/brivano-vesk"
if [[ -z "${DISPLAY:-}" && -z "${WAYLAND_DISPLAY:-}" ]]; then
  exec bash "$root/scripts/run-headless.sh" "$program" "$root/build/run-screenshot.png" "$@"
fi
exec "$program" "$@"
