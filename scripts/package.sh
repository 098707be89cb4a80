#!/usr/bin/env bash
# Builds a release package into dist/.
#
#   bash scripts/package.sh windows [-DNAME=VALUE ...]
#       dist/Orvel_Updater-<version>-win32_x64.zip: Orvel_Updater.exe (static,
#       cross-built with MinGW-w64), README.txt and Orvel_Updater_Task.xml (a
#       Task Scheduler definition of a daily unattended run).
#
# Cache settings fix what the program is built with, as for any build, e.g.
#   -DORVEL_CONFIG_URL=https://updates.example.com/api/v2/updater-config
#   -DORVEL_CA_FILE='C:\ProgramData\Orvel\ca.pem'
set -euo pipefail
cd "$(dirname "$0")/.."

usage() { echo "usage: $0 windows [-DNAME=VALUE ...]" >&2; exit 2; }
(($# >= 1)) || usage
kind=$1; shift
version=$(sed -n 's/^project(Orvel_Updater VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
[[ -n $version ]] || { echo "no version in CMakeLists.txt" >&2; exit 1; }

package_windows() {
  local build=build-package-windows
  bash scripts/build-windows.sh "$build" -DCMAKE_BUILD_TYPE=Release -DORVEL_BUILD_TESTS=OFF "$@"
  local name=Orvel_Updater-$version-win32_x64
  local stage
  stage=$(mktemp -d)
  trap 'rm -rf "$stage"' RETURN
  mkdir -p "$stage/$name" dist
  cp "$build/Orvel_Updater.exe" "$stage/$name/"
  # Windows tools expect CRLF line ends; Task Scheduler reads the definition
  # in UTF-16 with a byte-order mark, as it writes it itself.
  sed 's/$/\r/' packaging/windows/README.txt >"$stage/$name/README.txt"
  { printf '\xff\xfe'; sed -e 's/encoding="UTF-8"/encoding="UTF-16"/' -e 's/$/\r/' \
      packaging/windows/Orvel_Updater_Task.xml | iconv -f UTF-8 -t UTF-16LE; } \
    >"$stage/$name/Orvel_Updater_Task.xml"
  rm -f "dist/$name.zip"
  (cd "$stage" && bsdtar --format zip -cf "$OLDPWD/dist/$name.zip" "$name")
  echo "dist/$name.zip"
  bsdtar -tvf "dist/$name.zip"
}

case $kind in
  windows) package_windows "$@" ;;
  *) usage ;;
esac
