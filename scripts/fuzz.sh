#!/usr/bin/env bash
# Fuzzes one target for a while: scripts/fuzz.sh <target> [seconds] [seed]
#
# Targets: json, config, journal_recovery, entry_path, archive (fuzz/*_fuzz.cpp).
#
# Builds the targets as libFuzzer programs with clang 16, AddressSanitizer and
# UndefinedBehaviorSanitizer into build-fuzz (every project target is
# coverage-instrumented), then runs one for the given time. New inputs go to
# build-fuzz/corpus/<target>; the seed corpus fuzz/corpus/<target> is only
# read. An input that breaks the target is saved as
# build-fuzz/findings/<target>/crash-<hash>; replay it with
#   build-fuzz/fuzz/orvel_fuzz_<target> <file>
#
# ORVEL_FUZZ_ENGINE=blind uses the project's own compiler instead and the
# replay program's blind-mutation mode (fuzz/replay_main.cpp): no coverage
# feedback, for a machine without clang 16.
# ORVEL_FUZZ_BUILD_DIR and ORVEL_FUZZ_BUILD_TYPE choose another build.
set -euo pipefail

target=${1:?usage: scripts/fuzz.sh <target> [seconds] [seed]}
seconds=${2:-60}
seed=${3:-$RANDOM}
engine=${ORVEL_FUZZ_ENGINE:-libfuzzer}
root=$(cd "$(dirname "$0")/.." && pwd)
build=${ORVEL_FUZZ_BUILD_DIR:-$root/build-fuzz}
build_type=${ORVEL_FUZZ_BUILD_TYPE:-RelWithDebInfo}
seeds=$root/fuzz/corpus/$target

if [[ ! -d $seeds ]]; then
  echo "unknown target '$target' (no $seeds)" >&2
  exit 2
fi

bash "$root/scripts/setup.sh"

compiler_flags=()
if [[ $engine == libfuzzer ]]; then
  compiler_flags=(-DCMAKE_C_COMPILER=clang-16 -DCMAKE_CXX_COMPILER=clang++-16 -DORVEL_LIBFUZZER=ON)
fi
cmake -S "$root" -B "$build" -G Ninja -DORVEL_SANITIZE=ON -DCMAKE_BUILD_TYPE="$build_type" \
  "${compiler_flags[@]}" >/dev/null
cmake --build "$build" --target "orvel_fuzz_$target" -j"$(nproc)"

findings=$build/findings/$target
corpus=$build/corpus/$target
mkdir -p "$findings" "$corpus"
cd "$findings"
program=$build/fuzz/orvel_fuzz_$target
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
if [[ $engine == libfuzzer ]]; then
  status=0
  "$program" -max_total_time="$seconds" -seed="$seed" -timeout=10 -rss_limit_mb=2048 \
    -artifact_prefix="$findings/" -print_final_stats=1 "$corpus" "$seeds" || status=$?
else
  status=0
  "$program" --mutate "$seconds" --seed "$seed" "$seeds" || status=$?
fi
if ((status != 0)); then
  echo "target $target failed; the input is in $findings" >&2
  exit 1
fi
