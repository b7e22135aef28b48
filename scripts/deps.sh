#!/usr/bin/env bash
# Installs what building, running and testing need on Debian 12, as root. Safe to run again:
# apt is only asked when a package is missing, npm only when the lock file changed.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"

packages=(
  build-essential cmake ninja-build pkg-config libfmt-dev
  libgtk-3-dev libwebkit2gtk-4.1-dev libayatana-appindicator3-dev libsecret-1-dev libx11-dev libxss-dev
  # The idle notices of Wayland compositors: the client library, wayland-scanner, the protocols.
  libwayland-dev libwayland-bin wayland-protocols
  libcurl4-openssl-dev libssl-dev libisal-dev libicu-dev libbrotli-dev brotli
  libgtest-dev libgmock-dev
  xvfb xauth dbus-x11 gnome-keyring libglib2.0-bin xdotool imagemagick minisign nginx chromium
  # The end-to-end cases' Wayland runs: a headless compositor, its keys and its screenshots.
  sway wtype grim
  openssl ca-certificates curl unzip zip
  # The include-direction check (scripts/check_layers.py).
  python3
  tpm2-openssl libtss2-tcti-device0 libtss2-tcti-swtpm0 swtpm swtpm-tools
  # The thread-safety build (preset tsa). Debian 12's default clang (14) cannot compile
  # std::expected from its libstdc++; clang 19 of the same release can.
  clang-19
  # The fuzz targets (preset fuzz): clang 19's libFuzzer runtime, and zlib, the reference that the
  # inflate target compares with.
  libclang-rt-19-dev zlib1g-dev
  # The formatting check of the test command.
  clang-format-19
  # The package stage: the Debian package's tools and the checks of what it installs.
  dpkg-dev lintian desktop-file-utils appstream x11-utils
  # A window manager for the window cases (maximise, resize and dialogs as a desktop handles them).
  openbox
  # Baselines of the install benchmark (scripts/bench.sh).
  libarchive-tools rsync
  # The accessibility bus and a screen reader's view of it (the end-to-end tests' stand-in screen
  # reader, tests/peers/screen-reader.py).
  at-spi2-core python3-pyatspi
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  echo "Installing: ${missing[*]}" >&2
  export DEBIAN_FRONTEND=noninteractive
  apt-get -o DPkg::Lock::Timeout=600 update
  apt-get -o DPkg::Lock::Timeout=600 install -y --no-install-recommends "${missing[@]}"
fi

# sway refuses to run as root: the Wayland runs start it as this user (tests/e2e/backends.mjs).
if [[ "$(id -u)" == 0 ]] && ! getent passwd bv-e2e >/dev/null; then
  useradd --system --no-create-home --home-dir /nonexistent --shell /usr/sbin/nologin bv-e2e
fi

if ! command -v node >/dev/null 2>&1; then
  echo "Node.js 20 and npm are expected on this machine image" >&2
  exit 1
fi
stamp="$root/node_modules/.package-lock.json"
if [[ ! -f "$stamp" || "$root/package-lock.json" -nt "$stamp" ]]; then
  (cd "$root" && npm ci --no-audit --no-fund --loglevel=error)
fi
