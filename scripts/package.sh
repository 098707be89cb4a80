#!/usr/bin/env bash
# Builds release packages into dist/.
#
#   bash scripts/package.sh linux [-DNAME=VALUE ...]
#       dist/orvel-updater_<version>_<arch>.deb: the Debian package (Release
#       build, hardening flags of dpkg-buildflags, run-time dependencies from
#       dpkg-shlibdeps): /opt/orvel/Orvel_Updater, /usr/bin/orvel_publish and
#       the systemd service and daily timer (enabled on installation);
#       dist/orvel-updater-<version>-linux_x64.tar.gz: the same files below one
#       top directory. Prints both files' contents. Built in
#       build-package-linux; ORVEL_PACKAGE_BUILD_DIR and ORVEL_PACKAGE_OUT
#       choose another build directory and output directory.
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

usage() { echo "usage: $0 linux|windows [-DNAME=VALUE ...]" >&2; exit 2; }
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

# The package's programs get the hardening a distribution's build gives them
# (stack protector, fortified calls, read-only relocations, ...), without its
# optimisation and debug settings: the Release settings stay.
debian_build_flags() {  # CFLAGS|CXXFLAGS|LDFLAGS
  DEB_BUILD_MAINT_OPTIONS=hardening=+all DEB_CFLAGS_MAINT_STRIP='-g -O2' DEB_CXXFLAGS_MAINT_STRIP='-g -O2' \
    dpkg-buildflags --get "$1"
}

package_linux() {
  local build=${ORVEL_PACKAGE_BUILD_DIR:-build-package-linux} out=${ORVEL_PACKAGE_OUT:-dist}
  bash scripts/setup.sh
  local cppflags
  cppflags=$(debian_build_flags CPPFLAGS)
  # A fresh cache: a package is built from this run's settings alone, never
  # from what an earlier run was given (the objects are still reused).
  rm -f "$build/CMakeCache.txt"
  # The system layout (prefix /): programs in usr/bin, the updater in
  # opt/orvel, the units in lib/systemd/system.
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DORVEL_BUILD_TESTS=OFF -DCMAKE_INSTALL_PREFIX=/ \
    -DCMAKE_C_FLAGS="$(debian_build_flags CFLAGS) $cppflags" \
    -DCMAKE_CXX_FLAGS="$(debian_build_flags CXXFLAGS) $cppflags" \
    -DCMAKE_EXE_LINKER_FLAGS="$(debian_build_flags LDFLAGS)" "$@" >/dev/null
  # The packages hold these two programs only.
  cmake --build "$build" -j "$(nproc)" --target Orvel_Updater orvel_publish
  # A fresh directory, so only this run's packages are picked up.
  rm -rf "$build/packages"
  (cd "$build" && cpack -B "$PWD/packages")
  mkdir -p "$out"
  local package listed=()
  for package in "$build"/packages/*.deb "$build"/packages/*.tar.gz; do
    [[ -f $package ]] || { echo "cpack made no ${package##*.} package in $build/packages" >&2; exit 1; }
    cp "$package" "$out/"
    listed+=("$out/${package##*/}")
  done
  for package in "${listed[@]}"; do
    echo
    echo "== $package =="
    case $package in
      *.deb) dpkg-deb -I "$package"; echo; dpkg-deb -c "$package" ;;
      *) tar -tvzf "$package" ;;
    esac
  done
  echo
  printf '%s\n' "${listed[@]}"
}

case $kind in
  linux) package_linux "$@" ;;
  windows) package_windows "$@" ;;
  *) usage ;;
esac
