#!/usr/bin/env bash
# The drop-files page in CI: installs its pinned packages, builds the single
# file, runs the browser tests in Debian's Chromium from file://, checks that
# the packages carry it (the .deb under share/m2lk/, the Windows zip beside
# the executables), and makes a page benchmark smoke run.
#
# Needs the native programs (build/default, from cmake --workflow --preset
# test), the npm package's WebAssembly (npm/dist/m2lk_core.js, from cmake
# --workflow --preset wasm) and /usr/bin/chromium (apt-get install chromium).
set -euo pipefail
cd "$(dirname "$0")"
# The build folders, as absolute paths (the tests take the first one too).
export M2LK_NATIVE_DIR=$(realpath "${M2LK_NATIVE_DIR:-../build/default}")
windows=$(realpath "${M2LK_WINDOWS_BUILD_DIR:-../build/windows}")

echo "-- npm ci, build"
npm ci --no-audit --no-fund
npm run build

echo "-- browser tests"
node --test test/

echo "-- the page in the packages"
(cd "$M2LK_NATIVE_DIR" && cpack -G DEB >/dev/null)
deb=$(ls "$M2LK_NATIVE_DIR"/m2lk_*_amd64.deb)
tree=$(mktemp -d)
trap 'rm -rf "$tree"' EXIT
dpkg-deb -x "$deb" "$tree"
cmp dist/m2lk.html "$tree/usr/share/m2lk/m2lk.html"
echo "$deb: usr/share/m2lk/m2lk.html"
if [ -f "$windows/CPackConfig.cmake" ]; then
  (cd "$windows" && cpack -G ZIP >/dev/null)
  zip=$(ls "$windows"/m2lk-*-windows-*.zip)
  python3 - "$zip" <<'PY'
import sys, zipfile
names = zipfile.ZipFile(sys.argv[1]).namelist()
page = [n for n in names if n.endswith('/m2lk.html')]
# The zip holds one folder; the page lies in it beside the executables.
if not page or page[0].rsplit('/', 1)[0] + '/m2lk.exe' not in names:
    sys.exit(f'{sys.argv[1]}: no m2lk.html beside m2lk.exe: {names}')
print(f'{sys.argv[1]}: {page[0]}')
PY
fi

echo "-- page benchmark smoke run"
node bench/page-bench.mjs --runs 1 --mib 32
