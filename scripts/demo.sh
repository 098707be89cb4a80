#!/usr/bin/env bash
# Builds the updater and runs it once in a fresh demo installation under
# ./demo-run. (The full demo with a local package server replaces this.)
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j "$(nproc)" --target Orvel_Updater

install_dir=$PWD/demo-run/installation
mkdir -p "$install_dir"
cp build/Orvel_Updater "$install_dir/"
echo "== running $install_dir/Orvel_Updater =="
status=0
(cd "$install_dir" && ./Orvel_Updater) || status=$?
echo "== exit code $status; installation: $install_dir; log: $install_dir/logs/Orvel_Updater_Log.txt =="
