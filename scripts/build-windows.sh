#!/usr/bin/env bash
# Cross-builds the Windows programs (Orvel_Updater.exe, orvel_publish.exe)
# into BUILD_DIR with the MinGW-w64 toolchain and the static libraries of
# scripts/setup-windows.sh (run first when needed). Extra arguments are cache
# settings for the configure step, e.g. -DCMAKE_BUILD_TYPE=Release.
#
#   bash scripts/build-windows.sh build-windows -DCMAKE_BUILD_TYPE=Release
set -euo pipefail
cd "$(dirname "$0")/.."

if (($# < 1)) || [[ $1 == -* ]]; then
  echo "usage: $0 BUILD_DIR [-DNAME=VALUE ...]" >&2
  exit 2
fi
build_dir=$1; shift
for arg in "$@"; do
  [[ $arg == -D* ]] || { echo "not a cache setting: $arg" >&2; exit 2; }
done

# setup-windows.sh prints the prefix last; with everything in place it only
# checks and returns at once.
prefix=$(bash scripts/setup-windows.sh | tail -n1)
[[ -f $prefix/.orvel-complete ]] || { echo "no complete Windows prefix ($prefix)" >&2; exit 1; }

cmake -S . -B "$build_dir" -G Ninja \
  -DCMAKE_TOOLCHAIN_FILE="$(pwd)/cmake/mingw-w64-x86_64.cmake" \
  -DORVEL_WINDOWS_PREFIX="$prefix" \
  "$@"
cmake --build "$build_dir" -j "$(nproc)" --target Orvel_Updater orvel_publish
ls -l "$build_dir/Orvel_Updater.exe" "$build_dir/orvel_publish.exe"
