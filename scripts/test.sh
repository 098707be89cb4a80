#!/usr/bin/env bash
# Installs what is missing, then builds and runs the whole suite: a Release
# build (what packagers and users build), an AddressSanitizer +
# UndefinedBehaviorSanitizer build, the Debian package installed, run and
# removed for real (scripts/package-test.sh, as root), and the Windows build
# (MinGW-w64) with its tests under Wine, followed by the Windows program's
# end-to-end runs under Wine against nginx. Warnings are errors in every build.
#
# ORVEL_SKIP_WINDOWS=1 leaves out the Windows stage for a quick local loop;
# CI (CI=true) never skips it.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh

jobs=$(nproc)
run_suite() {
  local dir=$1; shift
  cmake -S . -B "$dir" -G Ninja "$@" >/dev/null
  cmake --build "$dir" -j "$jobs"
  (cd "$dir" && ctest --output-on-failure -j "$jobs" --timeout 600 </dev/null)
}

echo "== release build =="
run_suite build -DCMAKE_BUILD_TYPE=Release -DORVEL_SANITIZE=OFF -DORVEL_WERROR=ON
echo "== sanitizer build (ASan + UBSan) =="
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  run_suite build-asan -DCMAKE_BUILD_TYPE=Debug -DORVEL_SANITIZE=ON -DORVEL_WERROR=ON
echo "== Debian package: install, one run, upgrade, removal =="
bash scripts/package-test.sh

if [[ ${ORVEL_SKIP_WINDOWS:-} == 1 && ${CI:-} != true ]]; then
  echo "== Windows build skipped (ORVEL_SKIP_WINDOWS=1) =="
  exit 0
fi
echo "== Windows build (MinGW-w64), tests under Wine =="
export WINEPREFIX=${WINEPREFIX:-/var/cache/orvel/wine}
bash scripts/build-windows.sh build-windows -DCMAKE_BUILD_TYPE=Release -DORVEL_WERROR=ON \
  -DORVEL_WINE_PREFIX="$WINEPREFIX"
cmake --build build-windows -j "$jobs"
# Wine itself now and then loses a test program's connection to its server
# ("wine client error: recvmsg: Connection reset by peer") or leaves a
# finished program hanging; such a test gets one more run, in a fresh
# process. The suite takes about 3 minutes, so no test needs 5.
(cd build-windows && ctest --output-on-failure -j "$jobs" --timeout 300 --repeat until-pass:2 </dev/null)
echo "== the Windows program under Wine against nginx =="
ORVEL_WINDOWS_BUILD_DIR=$PWD/build-windows ORVEL_WINE_PREFIX=$WINEPREFIX \
  build/src/updater/orvel_updater_tests --gtest_filter='WineEndToEnd.*' </dev/null
# Nothing of Wine outlives the suite.
timeout 30 wineserver -k </dev/null >/dev/null 2>&1 || true
