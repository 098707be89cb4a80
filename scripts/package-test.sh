#!/usr/bin/env bash
# The Debian package, installed for real (a CI stage of scripts/test.sh; needs
# root). Builds the package as scripts/package.sh linux does, pointed at a
# local release server (endpoint on 127.0.0.1, a throwaway CA), then:
#   1. installs it with dpkg and checks the installed files, the units
#      (systemd-analyze verify, where that command exists) and the enabled
#      timer;
#   2. publishes a release with the installed /usr/bin/orvel_publish, serves
#      it with nginx and runs the installed /opt/orvel/Orvel_Updater once: it
#      must install both modules and exit with 0;
#   3. installs the package again (the upgrade path): the timer stays enabled,
#      the updater's data stays;
#   4. removes, then purges the package: its files go, the updater's data
#      (configuration, logs, modules) stays;
# and finally deletes what it made below /opt/orvel.
#
# It works only on an /opt/orvel of its own, marked by a file it puts there:
# an installation it did not make stops it before anything changes, and the
# leftovers of an interrupted run of its own are cleared first.
#
#   bash scripts/package-test.sh    (ORVEL_PACKAGE_TEST_PORT: the server's port, default 18643)
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/lib/release_server.sh

port=${ORVEL_PACKAGE_TEST_PORT:-18643}
build=$PWD/build-pkgtest
certs=$build/certs
work=$build/run
package=orvel-updater
install_root=/opt/orvel
marker=$install_root/.orvel-package-test
unit_dir=/lib/systemd/system
wants_link=/etc/systemd/system/timers.target.wants/orvel-updater.timer
# What the package installs besides directories.
package_files=(
  "$install_root/Orvel_Updater"
  "$unit_dir/orvel-updater.service"
  "$unit_dir/orvel-updater.timer"
  /usr/bin/orvel_publish
  /usr/share/doc/orvel-updater/README
)
# What the updater writes; a package operation must leave all of it.
updater_data=(
  "$install_root/configs/Orvel_Updater_Config.json"
  "$install_root/logs/Orvel_Updater_Log.txt"
  "$install_root/Orvel_Node/Orvel_Node"
  "$install_root/Orvel_Server/Orvel_Server"
)

started=$SECONDS
step() { echo "-- $*"; }
fail() {
  echo "package test: FAILED: $*" >&2
  exit 1
}
show_log() {  # file: its last lines, on a failure
  [[ -f $1 ]] || return 0
  echo "---- last lines of $1:" >&2
  tail -n 40 "$1" >&2
}

# dpkg knows the package in some state: installed, half-installed, or removed
# with its enablement state kept.
package_known() {
  local status
  status=$(dpkg-query -W -f='${Status}' "$package" 2>/dev/null) || return 1
  [[ $status != *not-installed ]]
}

# Purges the package and deletes /opt/orvel, both only when they are this
# test's own.
clear_test_installation() {
  package_known || [[ -e $install_root ]] || return 0
  if [[ ! -f $marker ]]; then
    echo "package test: $install_root or the $package package is present but was not made by this test" \
      "(no $marker). An operator's installation is never touched: remove it first" \
      "(dpkg --purge $package; rm -rf $install_root) or run the test on another machine." >&2
    return 1
  fi
  step "clearing the test's installation ($package, $install_root)"
  if package_known; then
    timeout 300 dpkg --purge "$package" >"$work/dpkg-clear.log" 2>&1 || {
      show_log "$work/dpkg-clear.log"
      echo "package test: dpkg --purge $package failed" >&2
      return 1
    }
  fi
  rm -rf "$install_root"
}

finish() {
  local status=$?
  stop_release_server "$work/nginx"
  # Only what this run made: without the marker there is nothing of ours.
  if ((status != 0)) && [[ -f $marker ]]; then
    show_log "$install_root/logs/Orvel_Updater_Log.txt"
    show_log "$work/nginx/error.log"
    clear_test_installation || true
  fi
}

expect_file() {  # path what
  [[ -f $1 ]] || fail "$2: $1 is missing"
}

expect_data_kept() {  # after what
  local path
  for path in "${updater_data[@]}"; do
    expect_file "$path" "the updater's data must survive $1"
  done
  cmp -s "$work/config-after-run.json" "$install_root/configs/Orvel_Updater_Config.json" ||
    fail "$1 changed the updater's configuration"
}

expect_timer_enabled() {  # after what
  [[ -L $wants_link && $(readlink -f "$wants_link") == "$(readlink -f "$unit_dir/orvel-updater.timer")" ]] ||
    fail "after $1 the timer is not enabled: $wants_link does not lead to $unit_dir/orvel-updater.timer"
}

[[ $(id -u) -eq 0 ]] || fail "needs root: it installs the package with dpkg and writes $install_root"
trap finish EXIT
trap 'exit 130' INT TERM

# A run killed outright may have left its server running.
stop_release_server "$work/nginx"
rm -rf "$work"
mkdir -p "$work"
clear_test_installation || fail "cannot start on this machine"

step "building the package (endpoint https://127.0.0.1:$port, throwaway CA $certs/ca.pem)"
# Fresh certificates at a fixed path: the path is built into the program.
rm -rf "$certs"
make_certificates "$certs"
rm -rf "$build/dist"
ORVEL_PACKAGE_BUILD_DIR=$build ORVEL_PACKAGE_OUT=$build/dist timeout 1800 bash scripts/package.sh linux \
  -DORVEL_WERROR=ON \
  -DORVEL_CONFIG_URL="https://127.0.0.1:$port/api/v2/updater-config" -DORVEL_CA_FILE="$certs/ca.pem" \
  </dev/null >"$work/package.log" 2>&1 || {
  show_log "$work/package.log"
  fail "scripts/package.sh linux failed"
}
debs=("$build"/dist/*.deb)
if ((${#debs[@]} != 1)) || [[ ! -f ${debs[0]} ]]; then
  fail "expected one .deb in $build/dist, found: ${debs[*]}"
fi
deb=${debs[0]}
echo "   $deb"

step "dpkg -i $(basename "$deb")"
mkdir -p "$install_root"
touch "$marker"
timeout 300 dpkg -i "$deb" </dev/null >"$work/dpkg-install.log" 2>&1 || {
  show_log "$work/dpkg-install.log"
  fail "dpkg -i failed"
}
[[ $(dpkg-query -W -f='${Status}' "$package") == "install ok installed" ]] || fail "$package is not installed after dpkg -i"

step "installed files"
# Everything but directories (a documentation file that the machine's dpkg
# settings leave out is still listed).
mapfile -t listed < <(dpkg -L "$package" | while IFS= read -r path; do [[ -d $path ]] || echo "$path"; done | sort)
mapfile -t expected < <(printf '%s\n' "${package_files[@]}" | sort)
[[ ${listed[*]} == "${expected[*]}" ]] ||
  fail "dpkg -L lists the files '${listed[*]}', expected '${expected[*]}'"
for path in "$unit_dir/orvel-updater.service" "$unit_dir/orvel-updater.timer"; do
  expect_file "$path" "dpkg -i"
done
[[ -f $install_root/Orvel_Updater && -x $install_root/Orvel_Updater ]] || fail "$install_root/Orvel_Updater is not an executable file"
/usr/bin/orvel_publish --help >/dev/null || fail "/usr/bin/orvel_publish --help failed"
[[ $(stat -c '%U:%G %a' "$install_root") == "root:root 755" ]] ||
  fail "$install_root is $(stat -c '%U:%G %a' "$install_root"), expected root:root 755"
grep -qx "ExecStart=$install_root/Orvel_Updater" "$unit_dir/orvel-updater.service" ||
  fail "orvel-updater.service does not start $install_root/Orvel_Updater"
[[ -n $(dpkg-query -W -f='${Depends}' "$package") ]] || fail "the package names no run-time dependencies"
expect_timer_enabled "dpkg -i"

if command -v systemd-analyze >/dev/null; then
  step "systemd-analyze verify"
  # Also checks that the program the service starts is there.
  verify_output=$(timeout 60 systemd-analyze verify "$unit_dir/orvel-updater.service" "$unit_dir/orvel-updater.timer" 2>&1) ||
    fail "systemd-analyze verify refused the units: $verify_output"
  if grep -i "orvel-updater" <<<"$verify_output"; then
    fail "systemd-analyze verify warns about the units (above)"
  fi
else
  step "systemd-analyze is not installed here: unit verification skipped"
fi

step "publishing release 1.0.0 with /usr/bin/orvel_publish and serving it on 127.0.0.1:$port"
/usr/bin/orvel_publish --base-url "https://127.0.0.1:$port/" --out "$work/site" --version 1.0.0 \
  --platform linux_x64 \
  "$(make_module_build "$work/modules" Orvel_Node 1.0.0)" "$(make_module_build "$work/modules" Orvel_Server 1.0.0)" \
  </dev/null >"$work/publish.log" 2>&1 || {
  show_log "$work/publish.log"
  fail "orvel_publish failed"
}
start_release_server "$work/nginx" "$work/site" "$port" "$certs" ||
  fail "nginx did not start on 127.0.0.1:$port (if the port is taken, ORVEL_PACKAGE_TEST_PORT chooses another)"

step "running $install_root/Orvel_Updater as the service does (its directory, umask 0022)"
run_status=0
(cd "$install_root" && umask 0022 &&
  timeout 300 env -u rootDataPath -u maxLogSizeMB -u platform_arch "$install_root/Orvel_Updater") \
  </dev/null >"$work/run.log" 2>&1 || run_status=$?
((run_status == 0)) || {
  show_log "$work/run.log"
  fail "$install_root/Orvel_Updater ended with exit code $run_status, expected 0"
}
for module in Orvel_Node Orvel_Server; do
  [[ -x $install_root/$module/$module ]] || fail "$module was not installed under $install_root"
  [[ $("$install_root/$module/$module") == "$module 1.0.0" ]] || fail "$install_root/$module is not release 1.0.0"
  cmp -s "$work/modules/1.0.0/$module/data/payload.bin" "$install_root/$module/data/payload.bin" ||
    fail "$install_root/$module differs from the published module"
done
for path in "${updater_data[@]}"; do
  expect_file "$path" "after the run"
done
cp "$install_root/configs/Orvel_Updater_Config.json" "$work/config-after-run.json"
stop_release_server "$work/nginx"

step "dpkg -i again (the upgrade path)"
timeout 300 dpkg -i "$deb" </dev/null >"$work/dpkg-reinstall.log" 2>&1 || {
  show_log "$work/dpkg-reinstall.log"
  fail "installing the package again failed"
}
expect_timer_enabled "an upgrade"
expect_data_kept "an upgrade"

step "dpkg -r"
timeout 300 dpkg -r "$package" </dev/null >"$work/dpkg-remove.log" 2>&1 || {
  show_log "$work/dpkg-remove.log"
  fail "dpkg -r failed"
}
for path in "${package_files[@]}"; do
  [[ ! -e $path ]] || fail "dpkg -r left the package's $path"
done
expect_data_kept "dpkg -r"

step "dpkg --purge"
timeout 300 dpkg --purge "$package" </dev/null >"$work/dpkg-purge.log" 2>&1 || {
  show_log "$work/dpkg-purge.log"
  fail "dpkg --purge failed"
}
! package_known || fail "dpkg still knows $package after the purge"
[[ ! -e $wants_link && ! -L $wants_link ]] || fail "the purge left the timer's link $wants_link"
expect_data_kept "dpkg --purge"

clear_test_installation || fail "could not delete the test's installation"
[[ ! -e $install_root ]] || fail "$install_root is still there"

echo "package test: passed in $((SECONDS - started)) s"
