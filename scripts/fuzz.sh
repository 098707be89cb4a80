#!/usr/bin/env bash
# Fuzzes one target for a while: scripts/fuzz.sh <target> [seconds] [seed]
#
# Targets: json, config, journal_recovery, entry_path, archive (fuzz/*_fuzz.cpp).
#
# The targets are libFuzzer entry points, but the clang available here (14)
# cannot compile this code base: its libstdc++ <expected> needs conditionally
# trivial special members, which clang 14 lacks. So the script builds with
# the project's own compiler and AddressSanitizer + UndefinedBehaviorSanitizer
# into build-fuzz, and runs the target's replay program in its blind-mutation
# mode (fuzz/replay_main.cpp) over the seed corpus. An input that kills the
# target is saved as build-fuzz/findings/<target>/crash-<pid>.bin; replay it
# with: build-fuzz/fuzz/orvel_fuzz_<target> <file>
# ORVEL_FUZZ_BUILD_DIR and ORVEL_FUZZ_BUILD_TYPE choose another build.
set -euo pipefail

target=${1:?usage: scripts/fuzz.sh <target> [seconds] [seed]}
seconds=${2:-60}
seed=${3:-$RANDOM}
root=$(cd "$(dirname "$0")/.." && pwd)
build=${ORVEL_FUZZ_BUILD_DIR:-$root/build-fuzz}
build_type=${ORVEL_FUZZ_BUILD_TYPE:-RelWithDebInfo}
corpus=$root/fuzz/corpus/$target

if [[ ! -d $corpus ]]; then
  echo "unknown target '$target' (no $corpus)" >&2
  exit 2
fi

cmake -S "$root" -B "$build" -G Ninja -DORVEL_SANITIZE=ON -DCMAKE_BUILD_TYPE="$build_type" >/dev/null
cmake --build "$build" --target "orvel_fuzz_$target" -j2

findings=$build/findings/$target
mkdir -p "$findings"
cd "$findings"
if ! "$build/fuzz/orvel_fuzz_$target" --mutate "$seconds" --seed "$seed" "$corpus"; then
  echo "target $target failed; the input is in $findings" >&2
  exit 1
fi
