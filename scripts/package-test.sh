#!/usr/bin/env bash
# The package stage of the test command: makes the Debian package from a build that has the
# program already (the `gui` preset's by default), checks it with lintian, desktop-file-validate
# and appstreamcli, installs it system-wide with apt-get, runs the installed program end to end as
# an ordinary user (tests/e2e/package.test.mjs), removes the package and checks that none of its
# files is left.
#   scripts/package-test.sh [BUILD_DIR]
# Runs as root. It installs into /usr for the whole machine, so one run at a time takes a lock,
# and the package is removed at the end whatever happened. A copy of the package installed
# before the stage is never touched: the stage refuses to run instead.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
build="$(realpath "${1:-build/gui}")"
package=brivano-vesk
user=nobody

if [[ $EUID -ne 0 ]]; then
  echo "The package stage installs a package for the whole machine: run it as root." >&2
  exit 1
fi
if [[ ! -f "$build/CPackConfig.cmake" ]]; then
  echo "No package configuration in $build: configure and build the gui preset first." >&2
  exit 1
fi

installed() { dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "installed"; }

exec 9>/run/lock/brivano-vesk-package-stage.lock
if ! flock -w 1800 9; then
  echo "Another package stage held the lock for 30 minutes." >&2
  exit 1
fi
if installed; then
  echo "$package is installed on this machine already; remove it before the package stage." >&2
  exit 1
fi

work="$(mktemp -d /tmp/bv-package-stage-XXXXXX)"
ours=false
cleanup() {
  local status=$?
  if $ours && installed; then
    echo "Removing $package" >&2
    apt-get -o DPkg::Lock::Timeout=600 purge -y -q "$package" >/dev/null || status=1
  fi
  rm -rf "$work"
  exit "$status"
}
trap cleanup EXIT

echo "== [${SECONDS}s] Making the package from $build"
cpack --config "$build/CPackConfig.cmake" -B "$work/out" >"$work/cpack.log" 2>&1 ||
  { cat "$work/cpack.log" >&2; exit 1; }
debs=("$work"/out/*.deb)
deb="${debs[0]}"
[[ ${#debs[@]} -eq 1 && -f "$deb" ]] || { echo "cpack made no single package" >&2; exit 1; }
echo "$(basename "$deb"): $(du -h "$deb" | cut -f1)"
depends="$(dpkg-deb -f "$deb" Depends)"
echo "Depends: $depends"
# What the program needs at run time, computed from its libraries: no compiler, no -dev package.
if tr ',' '\n' <<<"$depends" | grep -Eq '^ *(lib[^ ]*-dev|gcc|g\+\+|cpp|clang|build-essential)\b'; then
  echo "The package depends on a build tool or a -dev package." >&2
  exit 1
fi

echo "== [${SECONDS}s] lintian"
# Errors fail the stage; warnings are shown (the README names the ones that stay, and why).
chmod 755 "$work" "$work/out"
setpriv --reuid="$user" --regid="$(id -g "$user")" --clear-groups --reset-env \
  env PATH=/usr/bin:/bin HOME=/tmp lintian --fail-on error --tag-display-limit 0 "$deb"

echo "== [${SECONDS}s] desktop-file-validate, appstreamcli"
mkdir "$work/root"
dpkg-deb -x "$deb" "$work/root"
prefix="$(grep -m1 '^set(CPACK_PACKAGING_INSTALL_PREFIX ' "$build/CPackConfig.cmake" |
  sed -E 's/^set\(CPACK_PACKAGING_INSTALL_PREFIX "(.*)"\)$/\1/')"
app_id="$(basename "$work/root$prefix"/share/metainfo/*.metainfo.xml .metainfo.xml)"
desktop-file-validate "$work/root$prefix/share/applications/$app_id.desktop"
appstreamcli validate --no-net --pedantic "$work/root$prefix/share/metainfo/$app_id.metainfo.xml"

echo "== [${SECONDS}s] Installing"
dpkg-deb -c "$deb" | awk '$1 !~ /^d/ { print substr($6, 2) }' | sort >"$work/files"
ours=true
DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=600 install -y -q \
  --no-install-recommends "$deb" >"$work/apt.log" 2>&1 || { cat "$work/apt.log" >&2; exit 1; }
while read -r f; do
  [[ -e "$f" ]] || { echo "The package did not install $f" >&2; exit 1; }
done <"$work/files"

echo "== [${SECONDS}s] The installed program, run by $user"
artifacts="$work/artifacts"
mkdir -p "$artifacts"
chown "$user" "$artifacts"
# The user reads the test files and peers where they are; the program is the installed one.
setpriv --reuid="$user" --regid="$(id -g "$user")" --clear-groups --reset-env \
  env PATH=/usr/local/bin:/usr/bin:/bin HOME=/tmp \
  BV_PROGRAM="$prefix/bin/$package" BV_TEST_PROGRAM="$prefix/bin/$package" \
  BV_E2E_ARTIFACTS="$artifacts" BV_PEERS_DIR="$root/tests/peers" \
  BV_APP_ID="$app_id" BV_INSTALLED_ENTRY="$prefix/share/applications/$app_id.desktop" \
  BV_TEST_TIME_SCALE="${BV_TEST_TIME_SCALE:-1}" \
  node --test --test-reporter=spec "$root/tests/e2e/package.test.mjs"

echo "== [${SECONDS}s] Removing"
DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=600 purge -y -q "$package" \
  >"$work/apt.log" 2>&1 || { cat "$work/apt.log" >&2; exit 1; }
left=()
while read -r f; do
  [[ -e "$f" || -L "$f" ]] && left+=("$f")
done <"$work/files"
# The package's own folders go too (the theme's and the desktop's shared folders stay).
for d in "$prefix/share/doc/$package"; do
  [[ -e "$d" ]] && left+=("$d")
done
if ((${#left[@]})); then
  printf 'Left after the removal: %s\n' "${left[@]}" >&2
  exit 1
fi
echo "The package installed, ran and left nothing behind."
