#!/usr/bin/env bash
# The demo: a local HTTPS package server with published releases, and the
# updater bringing an installation up to date.
#
#   1. installs what is needed and builds the publisher;
#   2. makes a demo release key with it, and builds the updater with the
#      public half pinned (signed mode: it installs only what that key signed);
#   3. makes a local certificate authority and a server certificate;
#   4. publishes Orvel_Node and Orvel_Server 1.0.0, signed, and serves them
#      with nginx;
#   5. runs the updater in a fresh installation (first install), publishes
#      1.1.0 and runs it again (update), then a third time (up to date);
#   6. publishes 1.2.0, then plays a compromised server: Orvel_Node's archive
#      is swapped for one the key never signed, with a matching manifest. The
#      fourth run refuses it (Orvel_Node stays at 1.1.0) and installs the
#      untouched Orvel_Server 1.2.0.
#
# The demo key lives in demo-run/keys beside everything else. A real release
# key is made once on an offline machine and never copied to a server; see
# docs/security.md.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/lib/release_server.sh

port=${ORVEL_DEMO_PORT:-18443}
demo=$PWD/demo-run
site=$demo/site
install_dir=$demo/installation
build=$PWD/build-demo

bash scripts/setup.sh
rm -rf "$demo"
mkdir -p "$demo"
make_certificates "$demo/certs"

configure() {  # extra cmake settings
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DORVEL_BUILD_TESTS=OFF \
    -DORVEL_CONFIG_URL="https://127.0.0.1:$port/api/v2/updater-config" \
    -DORVEL_CA_FILE="$demo/certs/ca.pem" "$@" >/dev/null
}

echo "== building the publisher =="
configure -DORVEL_TRUSTED_KEYS=
cmake --build "$build" -j "$(nproc)" --target orvel_publish
"$build/orvel_publish" keygen --out "$demo/keys"
signing_key=$demo/keys/signing-key.pem

echo "== building the updater (endpoint https://127.0.0.1:$port, extra CA $demo/certs/ca.pem," \
  "release key $demo/keys/signing-key.pub.pem) =="
configure -DORVEL_TRUSTED_KEYS="$demo/keys/signing-key.pub.pem"
cmake --build "$build" -j "$(nproc)" --target Orvel_Updater

publish() {  # version
  "$build/orvel_publish" --base-url "https://127.0.0.1:$port/" --out "$site" --version "$1" \
    --platform linux_x64 --signing-key "$signing_key" \
    "$(make_module_build "$demo/modules" Orvel_Node "$1")" "$(make_module_build "$demo/modules" Orvel_Server "$1")"
}

run_updater() {
  echo
  echo "== $1 =="
  local status=0
  (cd "$install_dir" && ./Orvel_Updater) || status=$?
  echo "== exit code $status =="
}

trap 'stop_release_server "$demo/nginx"' EXIT
publish 1.0.0
start_release_server "$demo/nginx" "$site" "$port" "$demo/certs"
echo "== serving $site at https://127.0.0.1:$port/ (nginx PID $(cat "$demo/nginx/nginx.pid")) =="

mkdir -p "$install_dir"
cp "$build/Orvel_Updater" "$install_dir/"
run_updater "first run: installs 1.0.0"
publish 1.1.0
run_updater "second run: updates to 1.1.0"
run_updater "third run: everything is up to date"

publish 1.2.0
# The impostor is a well-made release of its own, published without the key.
"$build/orvel_publish" --base-url "https://127.0.0.1:$port/" --out "$demo/impostor" --version 1.2.0 \
  --platform linux_x64 "$(make_module_build "$demo/modules" Orvel_Node 6.6.6)" >/dev/null
for file in Orvel_Node.zip Orvel_Node.zip.manifest.json; do
  cp "$demo/impostor/1.2.0/linux_x64/$file" "$site/1.2.0/linux_x64/$file"
done
run_updater "fourth run: 1.2.0 with Orvel_Node's archive swapped on the server (refused, exit code 1 expected)"

stop_release_server "$demo/nginx"
trap - EXIT
echo
echo "Installation:  $install_dir"
echo "Configuration: $install_dir/configs/Orvel_Updater_Config.json"
echo "Log:           $install_dir/logs/Orvel_Updater_Log.txt"
echo "Trust counter: $install_dir/configs/Orvel_Updater_Trust.json"
echo "Release key:   $demo/keys/signing-key.pub.pem (signatures: $site/**/*.sig)"
