#!/usr/bin/env bash
# Installs what is missing, then builds and runs the whole suite twice: a
# Release build (what packagers and users build) and an AddressSanitizer +
# UndefinedBehaviorSanitizer build. Warnings are errors in both.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh

jobs=$(nproc)
run_suite() {
  local dir=$1; shift
  cmake -S . -B "$dir" -G Ninja "$@" >/dev/null
  cmake --build "$dir" -j "$jobs"
  (cd "$dir" && ctest --output-on-failure -j "$jobs" --timeout 600)
}

echo "== release build =="
run_suite build -DCMAKE_BUILD_TYPE=Release -DORVEL_SANITIZE=OFF -DORVEL_WERROR=ON
echo "== sanitizer build (ASan + UBSan) =="
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  run_suite build-asan -DCMAKE_BUILD_TYPE=Debug -DORVEL_SANITIZE=ON -DORVEL_WERROR=ON
