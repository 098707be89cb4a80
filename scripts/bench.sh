#!/usr/bin/env bash
# The benchmark: the updater's steps, and the updater end to end, against the
# tools an operator would script instead (curl, openssl, bsdtar, unzip, a
# per-file fsync loop, mv). All figures of one run are taken on the same
# machine and archives; ratios (ours / peer, lower is better) are what counts.
#
#   scripts/bench.sh [--scale S] [--reps N] [--busy TEXT] [--skip-setup]
#
#   --scale S   size of the archives relative to the full ones (default 1):
#               "big" 256 MiB x S in 50 files, "many" 10,000 x S small files,
#               the peak-size archives 64 MiB x S and 1 GiB x S (at least 8 MiB)
#   --reps N    repetitions of every measurement (default 5)
#   --busy TEXT note written with the results when other work shared the CPU
#
# Writes bench/results.md and prints the same table.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/lib/release_server.sh

scale=1
reps=5
busy=""
skip_setup=0
while (($#)); do
  case $1 in
    --scale) scale=$2; shift 2 ;;
    --reps) reps=$2; shift 2 ;;
    --busy) busy=$2; shift 2 ;;
    --skip-setup) skip_setup=1; shift ;;
    *) echo "usage: scripts/bench.sh [--scale S] [--reps N] [--busy TEXT] [--skip-setup]" >&2; exit 2 ;;
  esac
done

port=${ORVEL_BENCH_PORT:-18543}
build=$PWD/build-bench
work=$PWD/build-bench/run  # inside the build directory, which git ignores

results=$PWD/bench/results.md
base=https://127.0.0.1:$port
version=1.0.0
platform=linux_x64

((skip_setup)) || bash scripts/setup.sh
rm -rf "$work"
mkdir -p "$work"
make_certificates "$work/certs"
ca=$work/certs/ca.pem
# The updater trusts the system store and the extra authority together; for a
# download doing the same work, curl gets both in one file.
ca_with_system=$work/certs/ca-with-system.pem
cat /etc/ssl/certs/ca-certificates.crt "$ca" >"$ca_with_system"

echo "== building in $build (endpoint $base) =="
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DORVEL_SANITIZE=OFF -DORVEL_BUILD_TESTS=OFF \
  -DORVEL_CONFIG_URL="$base/api/v2/updater-config" -DORVEL_CA_FILE="$ca" >/dev/null
cmake --build "$build" -j "$(nproc)" --target Orvel_Updater orvel_publish orvel_bench >/dev/null
tool=$build/orvel_bench

# --- archives ---------------------------------------------------------------

publish_site() {  # site node_kind node_amount server_kind server_amount
  local site=$1
  "$tool" generate "$2" "$work/modules/Orvel_Node" Orvel_Node "$3"
  "$tool" generate "$4" "$work/modules/Orvel_Server" Orvel_Server "$5"
  "$build/orvel_publish" --base-url "$base/" --out "$site" --version "$version" --platform "$platform" \
    "$work/modules/Orvel_Node" "$work/modules/Orvel_Server" >/dev/null
  rm -rf "$work/modules"
}

mib() { awk -v s="$scale" -v m="$1" 'BEGIN { v = m * s; if (v < 8) v = 8; printf "%d", v }'; }

echo "== publishing: big and many (scale $scale) =="
# Orvel_Node comes first in name order, so the updater installs "big" while it
# downloads "many".
publish_site "$work/site" big "$scale" many "$scale"
echo "== publishing: $(mib 64) MiB and $(mib 1024) MiB archives for the peak-size runs =="
publish_site "$work/site-small" random "$(mib 64)" random 1
publish_site "$work/site-large" random "$(mib 1024)" random 1

archive_dir=$work/site/$version/$platform
big=$archive_dir/Orvel_Node.zip
many=$archive_dir/Orvel_Server.zip
digest_of() { sed -n 's/.*"zipSha256": *"\([0-9a-f]*\)".*/\1/p' "$1.manifest.json"; }

server=$work/nginx
trap 'stop_release_server "$server"' EXIT
serve() {
  stop_release_server "$server"
  start_release_server "$server" "$1" "$port" "$work/certs"
}
serve "$work/site"

# --- measuring ----------------------------------------------------------------

times=$work/times
mkdir -p "$times"
scratch=$work/scratch

# run_timed NAME [time options] -- COMMAND...: one sample of NAME's wall time.
run_timed() {
  local name=$1
  shift
  local sample
  sample=$("$tool" time "$@")
  read -r seconds rss code <<<"$sample"
  if [[ $code != 0 ]]; then
    echo "bench: $name failed (exit $code)" >&2
    exit 1
  fi
  echo "$seconds" >>"$times/$name"
  echo "$rss" >>"$times/$name.rss"
}

settle() { sync; }  # dirty pages of one sample must not be written during the next

stat_of() {  # NAME -> "min median"
  sort -g "$times/$1" | awk '{ v[NR] = $1 } END {
    m = (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2
    printf "%.4f %.4f", v[1], m }'
}
median_of() { stat_of "$1" | cut -d' ' -f2; }

# Ours and the peers take turns within each repetition, so that load from
# other work on the machine falls on all of them alike.
measure_stage() {  # archive_name archive_path
  local name=$1 archive=$2 sha
  sha=$(digest_of "$archive")
  local url=$base/$version/$platform/$(basename "$archive")
  echo "== $name: download, digest, ZIP check, extraction, flush ($reps repetitions) =="
  for ((r = 0; r < reps; r++)); do
    rm -rf "$scratch"; mkdir -p "$scratch"; settle
    run_timed "download.ours.$name" --out pipe -- "$tool" download "$url" "$scratch/ours" "$ca"
    settle
    run_timed "download.curl.$name" --out null -- curl -sS --fail --cacert "$ca" -o "$scratch/curl.zip" "$url"
    settle
    # The same work as ours: the same trusted certificates, and the file synced.
    run_timed "download.curl-synced.$name" --out null -- bash -c \
      'curl -sS --fail --cacert "$1" -o "$2" "$3" && sync "$2"' _ "$ca_with_system" "$scratch/curl-synced.zip" "$url"

    run_timed "digest.ours.$name" --out null -- "$tool" digest "$archive" "$sha"
    run_timed "digest.openssl.$name" --out null -- openssl dgst -sha256 "$archive"

    run_timed "check.ours.$name" --out null -- "$tool" check "$archive"
    run_timed "check.bsdtar.$name" --out null -- bsdtar -xOf "$archive"
    run_timed "check.unzip.$name" --out null -- unzip -tq "$archive"

    rm -rf "$scratch"; mkdir -p "$scratch"; settle
    run_timed "extract.ours.$name" --out null -- "$tool" extract "$archive" "$scratch/ours"
    settle
    run_timed "extract.bsdtar.$name" --out null -- bsdtar -xf "$archive" -C "$scratch" --no-same-owner
    rm -rf "$scratch"; mkdir -p "$scratch"; settle
    run_timed "extract.unzip.$name" --out null -- unzip -q "$archive" -d "$scratch/unzip"

    # The flush is measured on a freshly extracted tree, as the updater meets it.
    rm -rf "$scratch"; settle
    "$tool" extract "$archive" "$scratch/tree"
    run_timed "flush.ours.$name" --out null -- "$tool" flush "$scratch/tree"
    rm -rf "$scratch"; settle
    "$tool" extract "$archive" "$scratch/tree"
    run_timed "flush.fsync-loop.$name" --out null -- "$tool" fsync-loop "$scratch/tree"
    rm -rf "$scratch"; settle
    "$tool" extract "$archive" "$scratch/tree"
    run_timed "flush.sync-cmd.$name" --out null -- bash -c 'find "$1" -type f -print0 | xargs -0 sync --' _ "$scratch/tree"
  done
  rm -rf "$scratch"
}

# What an operator's script does for one module, step after step.
cat >"$work/pipeline.sh" <<'SCRIPT'
#!/usr/bin/env bash
set -euo pipefail
base=$1 ca=$2 root=$3 version=$4 platform=$5
mkdir -p "$root/cache"
for module in Orvel_Node Orvel_Server; do
  url=$base/$version/$platform/$module.zip
  zip=$root/cache/$module.zip
  curl -sS --fail --cacert "$ca" -o "$zip.part" "$url"
  expected=$(curl -sS --fail --cacert "$ca" "$url.manifest.json" | sed -n 's/.*"zipSha256": *"\([0-9a-f]*\)".*/\1/p')
  sync "$zip.part"
  mv "$zip.part" "$zip"
  actual=$(openssl dgst -sha256 -r "$zip" | cut -d' ' -f1)
  [[ $actual == "$expected" ]]
  bsdtar -xOf "$zip" >/dev/null
  rm -rf "$root/$module.new"
  mkdir -p "$root/$module.new"
  bsdtar -xf "$zip" -C "$root/$module.new" --no-same-owner
  find "$root/$module.new" -type f -print0 | xargs -0 sync --
  [[ ! -e $root/$module ]] || mv "$root/$module" "$root/$module.old"
  mv "$root/$module.new" "$root/$module"
  sync "$root"
  rm -rf "$root/$module.old" "$zip"
done
SCRIPT

fresh_installation() {  # dir
  rm -rf "$1"
  mkdir -p "$1"
  cp "$build/Orvel_Updater" "$1/"
}

measure_end_to_end() {
  echo "== end to end: the updater vs the sequential pipeline, then the no-op run ($reps repetitions) =="
  local install=$work/installation
  for ((r = 0; r < reps; r++)); do
    fresh_installation "$install"; settle
    run_timed "e2e.ours" --out pipe --cwd "$install" -- ./Orvel_Updater
    run_timed "noop.ours" --out pipe --cwd "$install" -- ./Orvel_Updater
    # The same two documents the no-op run asks for, in one process with the
    # same trusted certificates (the system's and the extra authority).
    run_timed "noop.curl" --out null -- curl -sS --fail --cacert "$ca_with_system" \
      -o /dev/null "$base/api/v2/updater-config" -o /dev/null "$base/index.json"
    rm -rf "$install"; mkdir -p "$install"; settle
    run_timed "e2e.pipeline" --out null -- bash "$work/pipeline.sh" "$base" "$ca" "$install" "$version" "$platform"
  done
  rm -rf "$install"
}

measure_peak_size() {  # label site
  echo "== peak resident size: $1 =="
  serve "$2"
  local install=$work/installation
  for ((r = 0; r < 2; r++)); do
    fresh_installation "$install"; settle
    run_timed "rss.$1" --out pipe --cwd "$install" -- ./Orvel_Updater
  done
  rm -rf "$install"
}

measure_stage big "$big"
measure_stage many "$many"
measure_end_to_end
measure_peak_size small "$work/site-small"
measure_peak_size large "$work/site-large"
stop_release_server "$server"
trap - EXIT

# --- report -------------------------------------------------------------------

table=$work/table.md
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }
verdict() { awk -v r="$1" -v t="$2" 'BEGIN { print (r <= t) ? "met" : "missed" }'; }
best_peer() {  # names... -> the name with the lowest median
  local best="" best_median=""
  for peer in "$@"; do
    local m
    m=$(median_of "$peer")
    if [[ -z $best ]] || awk -v a="$m" -v b="$best_median" 'BEGIN { exit !(a < b) }'; then
      best=$peer best_median=$m
    fi
  done
  echo "$best"
}

row() {  # label ours peer_names target
  local label=$1 ours=$2 target=$4
  local -a peers
  read -ra peers <<<"$3"
  local peer
  peer=$(best_peer "${peers[@]}")
  read -r omin omed <<<"$(stat_of "$ours")"
  read -r pmin pmed <<<"$(stat_of "$peer")"
  local r
  r=$(ratio "$omed" "$pmed")
  local peer_label=${peer#*.}
  printf '| %s | %s / %s | %s (%s / %s) | **%s** | <= %s | %s |\n' "$label" "$omin" "$omed" "${peer_label%.*}" \
    "$pmin" "$pmed" "$r" "$target" "$(verdict "$r" "$target")" >>"$table"
}

# A comparison for the record, without a target.
reference_row() {  # label ours peer
  read -r omin omed <<<"$(stat_of "$2")"
  read -r pmin pmed <<<"$(stat_of "$3")"
  local peer_label=${3#*.}
  printf '| %s | %s / %s | %s (%s / %s) | %s | (reference) | |\n' "$1" "$omin" "$omed" "${peer_label%.*}" \
    "$pmin" "$pmed" "$(ratio "$omed" "$pmed")" >>"$table"
}

sum_of_best_peers() {
  local total=0 stage name
  for name in big many; do
    for stage in "download.curl" "digest.openssl" "check.bsdtar check.unzip" "extract.bsdtar extract.unzip" \
      "flush.fsync-loop flush.sync-cmd"; do
      local -a list=()
      for s in $stage; do list+=("$s.$name"); done
      total=$(awk -v t="$total" -v m="$(median_of "$(best_peer "${list[@]}")")" 'BEGIN { printf "%.4f", t + m }')
    done
  done
  echo "$total"
}

size_mib() { awk -v b="$(stat -c %s "$1")" 'BEGIN { printf "%.1f", b / 1048576 }'; }
tree_mib() { awk -v k="$(du -sk --apparent-size "$1" | cut -f1)" 'BEGIN { printf "%.1f", k / 1024 }'; }

{
  echo "| Stage | ours min / median (s) | best peer (min / median, s) | ratio ours/peer (medians) | target | |"
  echo "|---|---|---|---|---|---|"
} >"$table"
for name in big many; do
  # Throughput at least 0.95x curl's is a time ratio of at most 1/0.95.
  row "download $name" "download.ours.$name" "download.curl.$name" 1.053
  reference_row "download $name, same work (system store + sync)" "download.ours.$name" "download.curl-synced.$name"
  row "digest $name" "digest.ours.$name" "digest.openssl.$name" 1.05
  row "ZIP check $name" "check.ours.$name" "check.bsdtar.$name check.unzip.$name" 1.00
  row "extraction $name" "extract.ours.$name" "extract.bsdtar.$name extract.unzip.$name" 1.00
done
row "staged flush big" "flush.ours.big" "flush.fsync-loop.big flush.sync-cmd.big" 1.00
row "staged flush many" "flush.ours.many" "flush.fsync-loop.many flush.sync-cmd.many" 0.60

read -r emin emed <<<"$(stat_of e2e.ours)"
peers_sum=$(sum_of_best_peers)
r=$(ratio "$emed" "$peers_sum")
printf '| end to end vs sum of best peers | %s / %s | sum of best peer medians %s | **%s** | <= 0.80 | %s |\n' \
  "$emin" "$emed" "$peers_sum" "$r" "$(verdict "$r" 0.80)" >>"$table"
read -r pmin pmed <<<"$(stat_of e2e.pipeline)"
r=$(ratio "$emed" "$pmed")
printf '| end to end vs sequential pipeline | %s / %s | pipeline (%s / %s) | **%s** | <= 0.45 | %s |\n' \
  "$emin" "$emed" "$pmin" "$pmed" "$r" "$(verdict "$r" 0.45)" >>"$table"
row "no-op run vs two requests of its documents" noop.ours noop.curl 1.50
read -r nmin nmed <<<"$(stat_of noop.ours)"
printf '| no-op run (absolute) | %s / %s | | | <= 0.050 | %s |\n' "$nmin" "$nmed" "$(verdict "$nmed" 0.050)" >>"$table"

rss_e2e=$(sort -n "$times/e2e.ours.rss" | tail -1)
rss_small=$(sort -n "$times/rss.small.rss" | tail -1)
rss_large=$(sort -n "$times/rss.large.rss" | tail -1)
rss_growth=$(awk -v a="$rss_large" -v b="$rss_small" 'BEGIN { printf "%.1f", (a / b - 1) * 100 }')
{
  echo
  echo "| Peak resident size of the updater | KiB | target | |"
  echo "|---|---|---|---|"
  echo "| end to end, \"big\" and \"many\" into an empty installation | $rss_e2e | <= 24576 | $(verdict "$rss_e2e" 24576) |"
  echo "| $(mib 64) MiB archive | $rss_small | <= 32768 | $(verdict "$rss_small" 32768) |"
  echo "| $(mib 1024) MiB archive | $rss_large | <= 32768, within 10 % of the small one ($rss_growth %) | $(awk -v a="$rss_large" -v b="$rss_small" 'BEGIN { print (a <= 32768 && a <= b * 1.10) ? "met" : "missed" }') |"
}>>"$table"

# The hand-written analysis below the figures survives a new run.
analysis=$work/analysis.md
if [[ -f $results ]]; then sed -n '/^## Analysis/,$p' "$results" >"$analysis"; else : >"$analysis"; fi

cpu=$(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2- | sed 's/^ //')
sha_ext=$(grep -q -m1 -w sha_ni /proc/cpuinfo && echo "yes (sha_ni)" || echo "no")
fs_type=$(df -T "$work" | awk 'NR == 2 { print $2 }')
{
  echo "# Benchmark results"
  echo
  echo "Produced by \`scripts/bench.sh --scale $scale --reps $reps\` on $(date -u '+%Y-%m-%d %H:%M UTC')."
  echo
  echo "- CPU: $cpu, $(nproc) cores; SHA extensions: $sha_ext"
  echo "- File system of the work directory: $fs_type"
  echo "- Archives: big $(size_mib "$big") MiB zipped, many $(size_mib "$many") MiB zipped" \
    "($(unzip -Z1 "$many" | grep -vc '/$') files); served by nginx over HTTPS on loopback"
  echo "- Machine load: ${busy:-no other work was known to run during the measurements}"
  echo
  echo "Times are wall-clock seconds of a whole process (start included, for ours and the peers alike)," \
    "$reps repetitions each, ours and the peers taking turns; the page cache is warm and \`sync\` runs" \
    "between samples. Ratios are ours / best peer on medians: below 1 is faster. Absolute times are" \
    "for the record only. The download target (throughput at least 0.95x curl's) is a time ratio of" \
    "at most 1.053; the staged flush of \"big\" has no target of its own and is shown at parity."
  echo
  cat "$table"
  if [[ -s $analysis ]]; then
    echo
    cat "$analysis"
  fi
} >"$results"
echo
cat "$results"
