#!/usr/bin/env bash
# Installs every Debian package the project needs to build, test and run the
# demo. Safe to run more than once.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config git ca-certificates
  libcurl4-openssl-dev libzip-dev zlib1g-dev libssl-dev openssl
  nlohmann-json3-dev libgtest-dev libgmock-dev googletest libcpp-httplib-dev
  clang-format clang-16 libclang-rt-16-dev
  nginx-light curl unzip libarchive-tools
  dpkg-dev file
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done

if ((${#missing[@]})); then
  SUDO=""
  [[ $(id -u) -ne 0 ]] && SUDO="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
