#!/usr/bin/env bash
# Real kills of the real program: the updater is started against releases
# served by nginx over HTTPS on loopback, killed with SIGKILL after a random
# (seeded) delay, then run again normally, and the installation is checked.
#
#   scripts/kill_test.sh [kills] [seed]      (default 200 kills, seed from the clock)
#
# Two modules are published at 1.0.0 and 2.0.0, a few MiB and a few hundred
# files each, with different file sets and contents. Each round prepares one
# of three installations, in turn:
#   fresh    - an empty installation, killed while it installs 2.0.0;
#   update   - installed at 1.0.0, then asked for 2.0.0, killed while updating;
#   twice    - as update, and the run that picks up the killed one is killed too.
# The delays are spread over the whole duration of such a run, measured first.
# After the kill (and again after the follow-up run) the invariants are checked:
#   - each module tree is wholly the old or wholly the new version (names and
#     SHA-256 of every file), and a replaced old tree is never lost;
#   - the configuration parses and, after the follow-up, names the version of
#     every installed tree;
#   - the follow-up run gets the lock, prints "Finished!" and exits with 0;
#   - no ".orvel-update-*" directory, no ".tmp*" or ".downloading" file and no
#     cached archive is left after the follow-up run;
#   - the run after that is a no-op: "Up to date! Version: 2.0.0!" for both
#     modules and nothing requested but the endpoint and the index.
# Prints where the kills landed (the last log line the killed run wrote) and
# every violation; exits with 1 on any violation. A violating installation is
# kept below build-kills/kill-run/violations/.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/lib/release_server.sh

kills=${1:-200}
seed=${2:-$(date +%s)}
if ! [[ $kills =~ ^[0-9]+$ && $seed =~ ^[0-9]+$ ]]; then
  echo "usage: scripts/kill_test.sh [kills] [seed]" >&2
  exit 2
fi

port=${ORVEL_KILL_PORT:-18643}
build=$PWD/build-kills
work=$build/kill-run  # inside the build directory, which git ignores
site=$work/site
modules=$work/modules
manifests=$work/manifests
server=$work/nginx
certs=$work/certs
base=https://127.0.0.1:$port
old=1.0.0
new=2.0.0
module_names=(Orvel_Node Orvel_Server)

((${ORVEL_KILL_SKIP_SETUP:-0})) || bash scripts/setup.sh >/dev/null
mkdir -p "$work"
rm -rf "$site" "$modules" "$manifests" "$work/rounds" "$work/violations" "$work/snapshot-$old"
mkdir -p "$manifests" "$work/rounds"
make_certificates "$certs"

echo "== building in $build (endpoint $base) =="
nice -n 5 cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DORVEL_SANITIZE=OFF \
  -DORVEL_CONFIG_URL="$base/api/v2/updater-config" -DORVEL_CA_FILE="$certs/ca.pem" >/dev/null
nice -n 5 cmake --build "$build" -j 2 --target Orvel_Updater orvel_publish >/dev/null
program=$build/Orvel_Updater

# --- releases ---------------------------------------------------------------

# The file set differs between versions: parts 0-19 exist only in 1.0.0,
# parts 220-239 only in 2.0.0; every shared name has new contents.
make_module() {  # name version first_part last_part
  local dir=$modules/$2/$1 part
  mkdir -p "$dir/data/parts" "$dir/lib"
  printf '#!/bin/sh\necho "%s %s"\n' "$1" "$2" >"$dir/$1"
  chmod +x "$dir/$1"
  echo "$1 version $2" >"$dir/VERSION.txt"
  echo "release notes of $2" >"$dir/notes-$2.txt"
  head -c 1048576 /dev/urandom >"$dir/lib/core.bin"
  for ((part = $3; part <= $4; part++)); do
    head -c $((1024 + RANDOM % 24576)) /dev/urandom >"$dir/data/parts/part-$part.bin"
  done
}

# "d path" for every directory, "<sha256>  path" for every file, "other path"
# for anything else; sorted, relative to the tree.
tree_manifest() {
  (
    cd "$1"
    find . -mindepth 1 -type d -printf 'd %p\n'
    find . -mindepth 1 ! -type d ! -type f -printf 'other %p\n'
    find . -mindepth 1 -type f -print0 | xargs -0 -r sha256sum
  ) | LC_ALL=C sort
}

echo "== publishing $old and $new =="
RANDOM=$seed
for name in "${module_names[@]}"; do
  make_module "$name" "$old" 0 199
  make_module "$name" "$new" 20 239
done
for version in "$old" "$new"; do
  "$build/orvel_publish" --base-url "$base/" --out "$site" --version "$version" --platform linux_x64 \
    "$modules/$version/Orvel_Node" "$modules/$version/Orvel_Server" >/dev/null
  for name in "${module_names[@]}"; do
    tree_manifest "$modules/$version/$name" >"$manifests/$name-$version"
  done
done
echo "   $(du -sh --apparent-size "$modules/$new/Orvel_Node" | cut -f1) and $(find "$modules/$new/Orvel_Node" -type f | wc -l) files per module"

trap 'stop_release_server "$server"' EXIT
stop_release_server "$server"
start_release_server "$server" "$site" "$port" "$certs"
access_log=$server/access.log

# --- runs -------------------------------------------------------------------

now_ms() { echo $(($(date +%s%N) / 1000000)); }
log_file() { echo "$1/logs/Orvel_Updater_Log.txt"; }
log_size() { if [[ -f $(log_file "$1") ]]; then stat -c %s "$(log_file "$1")"; else echo 0; fi; }

# The messages a run logged: "LEVEL message", no time stamps.
messages_since() {  # installation byte_offset
  [[ -f $(log_file "$1") ]] || return 0
  tail -c +$(($2 + 1)) "$(log_file "$1")" | sed 's/^\[[^]]*\] \[\([A-Z]*\)\] Orvel_Updater - /\1 /'
}

# Starts the program in its installation directory; its PID in $run_pid.
start_run() {  # installation output_prefix
  (cd "$1" && exec ./Orvel_Updater) >"$2.out" 2>"$2.err" &
  run_pid=$!
}

# Runs to the end; the exit code in $run_status.
full_run() {  # installation output_prefix
  start_run "$1" "$2"
  run_status=0
  wait "$run_pid" || run_status=$?
}

# Kills the run after `delay_ms`; "killed" or "finished" in $kill_outcome.
killed_run() {  # installation output_prefix delay_ms
  start_run "$1" "$2"
  sleep "$(printf '%d.%03d' $(($3 / 1000)) $(($3 % 1000)))"
  kill -KILL "$run_pid" 2>/dev/null || true
  local status=0
  # (The shell's own "Killed" notice would only clutter the output.)
  { wait "$run_pid"; } 2>/dev/null || status=$?
  if ((status == 128 + 9)); then kill_outcome=killed; else kill_outcome=finished; fi
}

new_installation() {  # dir
  rm -rf "$1"
  mkdir -p "$1"
  cp "$program" "$1/Orvel_Updater"
}

# An installation at 1.0.0, made once and copied for every round that needs it.
snapshot=$work/snapshot-$old
new_installation "$snapshot"
printf '{\n  "platform_arch": "default",\n  "modules": {\n    "Orvel_Node": {"requiredVersion": "%s"},\n    "Orvel_Server": {"requiredVersion": "%s"}\n  }\n}' \
  "$old" "$old" >"$snapshot/configs.json"
mkdir -p "$snapshot/configs"
mv "$snapshot/configs.json" "$snapshot/configs/Orvel_Updater_Config.json"
full_run "$snapshot" "$work/snapshot"
if ((run_status != 0)); then
  echo "kill_test: installing $old failed (exit $run_status):" >&2
  cat "$work/snapshot.err" >&2
  exit 1
fi

# The round's installation at 1.0.0, now asking for the latest release.
updatable_installation() {  # dir
  rm -rf "$1"
  cp -a "$snapshot" "$1"
  sed -i "s/\"requiredVersion\": \"$old\"/\"requiredVersion\": \"latest\"/" "$1/configs/Orvel_Updater_Config.json"
}

# Each kind of run timed uninterrupted; the delays are drawn below these.
echo "== measuring uninterrupted runs =="
measure() {  # kind
  local dir=$work/measure-$1 start
  if [[ $1 == fresh ]]; then new_installation "$dir"; else updatable_installation "$dir"; fi
  start=$(now_ms)
  full_run "$dir" "$work/measure-$1"
  duration[$1]=$(($(now_ms) - start))
  if ((run_status != 0)); then
    echo "kill_test: the uninterrupted $1 run failed (exit $run_status):" >&2
    cat "$work/measure-$1.err" >&2
    exit 1
  fi
  rm -rf "$dir"
  echo "   $1: ${duration[$1]} ms"
}
declare -A duration
measure fresh
measure update

# A random delay in [0, duration of `kind`) into $delay, from the seeded
# generator (in this shell: a subshell would not advance it).
draw_delay() {  # kind
  delay=$(((RANDOM * 32768 + RANDOM) % duration[$1]))
}

# --- checks -----------------------------------------------------------------

violations=()
round_violations=0
violation() {  # text
  violations+=("round $round ($kind, delays ${delays[*]} ms): $1")
  round_violations=$((round_violations + 1))
}

manifest_of() {  # tree -> file with its manifest, or empty when no tree
  [[ -d $1 ]] || return 0
  tree_manifest "$1" >"$work/tree.manifest"
  echo "$work/tree.manifest"
}

version_of_tree() {  # tree module -> old, new, absent or mixed
  local manifest
  manifest=$(manifest_of "$1")
  if [[ -z $manifest ]]; then
    echo absent
  elif cmp -s "$manifest" "$manifests/$2-$old"; then
    echo "$old"
  elif cmp -s "$manifest" "$manifests/$2-$new"; then
    echo "$new"
  else
    echo mixed
  fi
}

config_file() { echo "$1/configs/Orvel_Updater_Config.json"; }

# What a kill may leave: every live tree whole (old or new), the old tree
# either live or kept beside the transaction, and a configuration that parses.
check_after_kill() {  # installation had_old
  local dir=$1 name live
  for name in "${module_names[@]}"; do
    live=$(version_of_tree "$dir/$name" "$name")
    if [[ $live == mixed ]]; then
      violation "after the kill $name is neither $old nor $new"
    elif [[ $2 == yes && $live == absent && $(version_of_tree "$dir/.orvel-update-$name/old" "$name") != "$old" ]]; then
      violation "after the kill $name is not live and its $old tree is not kept either"
    fi
  done
  if [[ -e $(config_file "$dir") ]] && ! jq -e .modules "$(config_file "$dir")" >/dev/null 2>&1; then
    violation "after the kill the configuration does not parse"
  fi
}

# Leftovers anywhere in the installation: transaction directories, temporary
# and partial files, cached archives.
leftovers_in() {  # installation
  (cd "$1" && find . \( -name '.orvel-update-*' -o -name '.tmp*' -o -name '*.downloading' -o -path './.staging/*' \) \
    -printf '%P ')
}

check_follow_up() {  # installation output_prefix log_offset
  local dir=$1 name live recorded leftovers
  if ((run_status != 0)); then violation "follow-up run exited with $run_status: $(head -c 300 "$2.err")"; fi
  if [[ -s $2.err ]]; then violation "follow-up run wrote to standard error: $(head -c 300 "$2.err")"; fi
  grep -q 'Finished!' "$2.out" || violation "follow-up run did not print \"Finished!\""
  for name in "${module_names[@]}"; do
    live=$(version_of_tree "$dir/$name" "$name")
    [[ $live == "$new" ]] || violation "after the follow-up $name is $live, not $new"
    recorded=$(jq -r ".modules.$name.currentVersion" "$(config_file "$dir")" 2>/dev/null || echo unreadable)
    [[ $recorded == "$live" ]] || violation "after the follow-up the configuration names $name $recorded, the tree is $live"
  done
  leftovers=$(leftovers_in "$dir")
  [[ -z $leftovers ]] || violation "left after the follow-up: $leftovers"
}

check_no_op() {  # installation output_prefix log_offset requests_before
  local dir=$1 name messages requests leftovers
  if ((run_status != 0)); then violation "run after the follow-up exited with $run_status"; fi
  messages=$(messages_since "$dir" "$3")
  for name in "${module_names[@]}"; do
    grep -qxF "INFO $name | Up to date! Version: $new!" <<<"$messages" ||
      violation "run after the follow-up did not find $name up to date"
  done
  grep -qxF "INFO Finished!" <<<"$messages" || violation "run after the follow-up did not finish"
  requests=$(tail -n +$(($4 + 1)) "$access_log" | awk '{ print $7 }' | tr '\n' ' ')
  [[ $requests == "/api/v2/updater-config /index.json " ]] ||
    violation "run after the follow-up requested more than the endpoint and the index: $requests"
  leftovers=$(leftovers_in "$dir")
  [[ -z $leftovers ]] || violation "left after the run after the follow-up: $leftovers"
}

# Where a killed run was: its last log line, and whether a transaction was open.
landing_of() {  # installation log_offset
  local last
  last=$(messages_since "$1" "$2" | tail -n 1)
  [[ -n $last ]] || last="(no log line yet)"
  if compgen -G "$1/.orvel-update-*/transaction.json" >/dev/null; then last+="  [journal written]"; fi
  echo "$last"
}

# --- rounds -----------------------------------------------------------------

kinds=(fresh update twice)
landed=$work/landed
: >"$landed"
killed=0
finished_first=0
round=0
start_all=$(now_ms)
echo "== killing: $kills kills, seed $seed =="
while ((killed < kills)); do
  round=$((round + 1))
  kind=${kinds[$(((round - 1) % 3))]}
  round_violations=0
  dir=$work/rounds/installation
  out=$work/rounds/run
  if [[ $kind == fresh ]]; then
    new_installation "$dir"
    had_old=no
  else
    updatable_installation "$dir"
    had_old=yes
  fi

  delays=()
  kills_this_round=1
  [[ $kind == twice ]] && kills_this_round=2
  for ((k = 0; k < kills_this_round && killed < kills; k++)); do
    draw_delay "${kind/twice/update}"
    delays+=("$delay")
    offset=$(log_size "$dir")
    killed_run "$dir" "$out-killed-$k" "$delay"
    if [[ $kill_outcome == killed ]]; then
      killed=$((killed + 1))
      landing_of "$dir" "$offset" >>"$landed"
      check_after_kill "$dir" "$had_old"
    else
      finished_first=$((finished_first + 1))
    fi
  done

  offset=$(log_size "$dir")
  full_run "$dir" "$out-follow-up"
  check_follow_up "$dir" "$out-follow-up" "$offset"

  offset=$(log_size "$dir")
  requests_before=$(wc -l <"$access_log")
  full_run "$dir" "$out-no-op"
  check_no_op "$dir" "$out-no-op" "$offset" "$requests_before"

  if ((round_violations > 0)); then
    mkdir -p "$work/violations"
    cp -a "$dir" "$work/violations/round-$round"
    cp "$out"-* "$work/violations/round-$round/" 2>/dev/null || true
  fi
  if ((round % 10 == 0)); then
    echo "   round $round: $killed kills, ${#violations[@]} violations, $((($(now_ms) - start_all) / 1000)) s"
  fi
done
elapsed=$((($(now_ms) - start_all) / 1000))

echo
echo "== summary =="
echo "seed:              $seed"
echo "rounds:            $round (fresh, update and twice-killed update in turn)"
echo "kills:             $killed"
echo "runs that ended before their kill: $finished_first"
echo "uninterrupted run: fresh ${duration[fresh]} ms, update ${duration[update]} ms"
echo "time:              ${elapsed} s"
echo "where the kills landed (last log line of the killed run):"
sed -e 's/^/  /' "$landed" | LC_ALL=C sort | uniq -c | sort -rn
echo "violations:        ${#violations[@]}"
if ((${#violations[@]} > 0)); then
  printf '  %s\n' "${violations[@]}"
  echo "installations kept in $work/violations"
  exit 1
fi
