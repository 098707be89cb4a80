#!/usr/bin/env bash
# Installs the Windows cross toolchain (MinGW-w64 GCC, posix threads) and Wine,
# then cross-builds static curl (Schannel, HTTP/HTTPS only), libzip, libsodium
# (Ed25519: Windows' own cryptography has none) and GoogleTest, and installs
# nlohmann-json's headers, from Debian's own sources
# into a prefix outside the checkout, keyed by the source versions. Safe to
# run more than once: with the prefix complete it only says so. Prints the
# prefix on the last line of its output.
#
# Environment: ORVEL_WINDOWS_CACHE (default /var/cache/orvel/mingw-w64),
# WINEPREFIX (default /var/cache/orvel/wine).
set -euo pipefail
cd "$(dirname "$0")/.."
repo=$(pwd)

cache=${ORVEL_WINDOWS_CACHE:-/var/cache/orvel/mingw-w64}
export WINEPREFIX=${WINEPREFIX:-/var/cache/orvel/wine}
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml="
toolchain=$repo/cmake/mingw-w64-x86_64.cmake
sysroot=/usr/x86_64-w64-mingw32
jobs=$(nproc)

SUDO=""
[[ $(id -u) -ne 0 ]] && SUDO="sudo"
export DEBIAN_FRONTEND=noninteractive
apt_get() { $SUDO apt-get -o DPkg::Lock::Timeout=600 "$@"; }
log() { printf '== %s\n' "$*" >&2; }

# --- Debian packages -------------------------------------------------------
packages=(
  g++-mingw-w64-x86-64-posix libz-mingw-w64-dev mingw-w64-tools
  wine wine64 libgnutls30
  cmake ninja-build dpkg-dev
  autoconf automake libtool
)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
updated=0
if ((${#missing[@]})); then
  log "installing ${missing[*]}"
  apt_get update -qq
  updated=1
  apt_get install -y --no-install-recommends "${missing[@]}" >&2
fi

# --- deb-src for the archive the machine already uses ------------------------
# Adds a source entry beside every enabled Debian binary entry (one-line
# sources.list or deb822 .sources) that has no source counterpart yet.
srcfile_list=/etc/apt/sources.list.d/orvel-deb-src.list
srcfile_822=/etc/apt/sources.list.d/orvel-deb-src.sources
if [[ ! -e $srcfile_list && ! -e $srcfile_822 ]]; then
  have_src=0
  grep -hqsE '^[[:space:]]*deb-src[[:space:]].*debian' /etc/apt/sources.list /etc/apt/sources.list.d/*.list && have_src=1
  for f in /etc/apt/sources.list.d/*.sources; do
    [[ -e $f ]] || continue
    grep -qsiE '^Types:.*deb-src' "$f" && grep -qsiE '^URIs:.*debian' "$f" && have_src=1
  done
  if ((!have_src)); then
    lines=$(grep -hsE '^[[:space:]]*deb[[:space:]].*debian' /etc/apt/sources.list /etc/apt/sources.list.d/*.list \
            | sed -E 's/^[[:space:]]*deb[[:space:]]/deb-src /' || true)
    if [[ -n $lines ]]; then
      printf '%s\n' "$lines" | $SUDO tee "$srcfile_list" >/dev/null
    fi
    stanzas=""
    for f in /etc/apt/sources.list.d/*.sources; do
      [[ -e $f ]] || continue
      # Copy each stanza of a Debian archive with binary packages as a
      # deb-src stanza (comments dropped, other fields kept).
      stanzas+=$(awk '
        function flush() {
          if (types ~ /(^|[ \t])deb([ \t]|$)/ && body ~ /\nURIs:[^\n]*debian/ && !disabled)
            printf "Types: deb-src%s\n\n", body
          types = ""; body = ""; disabled = 0
        }
        /^[ \t]*#/ { next }
        /^[ \t]*$/ { flush(); next }
        tolower($1) == "types:" { sub(/^[^:]*:[ \t]*/, ""); types = $0; next }
        tolower($1) == "enabled:" && tolower($2) == "no" { disabled = 1 }
        { body = body "\n" $0 }
        END { flush() }' "$f")$'\n'
    done
    if [[ -n ${stanzas//[[:space:]]/} ]]; then
      printf '%s\n' "$stanzas" | $SUDO tee "$srcfile_822" >/dev/null
    fi
    [[ -n $lines || -n ${stanzas//[[:space:]]/} ]] || { echo "no Debian archive found in the APT sources" >&2; exit 1; }
    log "added deb-src entries: $(ls $srcfile_list $srcfile_822 2>/dev/null | tr '\n' ' ')"
    apt_get update -qq
    updated=1
  fi
fi

# Source version of a package as apt would fetch it (from the local lists).
source_version() {
  local dsc
  dsc=$(apt-get source --print-uris -qq "$1" 2>/dev/null | grep -oE "[^/' ]+\\.dsc'" | head -n1 || true)
  dsc=${dsc%.dsc\'}
  dsc=$(printf '%s' "$dsc" | sed -e 's/%2[bB]/+/g' -e 's/%3[aA]/:/g' -e 's/%7[eE]/~/g')
  [[ -n $dsc ]] && printf '%s\n' "${dsc#*_}"
}
v_curl=$(source_version curl || true)
if [[ -z $v_curl && $updated -eq 0 ]]; then
  apt_get update -qq
  v_curl=$(source_version curl || true)
fi
v_libzip=$(source_version libzip)
v_gtest=$(source_version googletest)
v_json=$(source_version nlohmann-json3)
v_sodium=$(source_version libsodium)
[[ -n $v_curl && -n $v_libzip && -n $v_gtest && -n $v_json && -n $v_sodium ]] \
  || { echo "cannot find the source packages" >&2; exit 1; }

key="curl-${v_curl}_libzip-${v_libzip}_libsodium-${v_sodium}_googletest-${v_gtest}_nlohmann-json3-${v_json}"
prefix=$cache/$key
work=$cache/work/$key

# --- Wine prefix ---------------------------------------------------------------
# Every Wine command runs without standard input and under a time limit, and
# the wine server is told to leave when its clients are gone.
wine_stop() { timeout 30 wineserver -k </dev/null >/dev/null 2>&1 || true; }
wine_run() { local t=$1; shift; timeout --kill-after=10 "$t" wine "$@" </dev/null; }
if [[ ! -f $WINEPREFIX/.orvel-ready ]]; then
  log "creating the Wine prefix $WINEPREFIX"
  $SUDO mkdir -p "$WINEPREFIX"
  if ! timeout --kill-after=10 600 wineboot -i </dev/null >&2; then
    wine_stop
    echo "wineboot failed" >&2; exit 1
  fi
  timeout 60 wineserver -w </dev/null || wine_stop
  ver=$(wine_run 120 cmd /c ver | tr -d '\r') || { wine_stop; echo "wine cmd /c ver failed" >&2; exit 1; }
  timeout 60 wineserver -w </dev/null || wine_stop
  log "wine: ${ver//$'\n'/ }"
  touch "$WINEPREFIX/.orvel-ready"
fi

if [[ -f $prefix/.orvel-complete ]]; then
  log "Windows prefix ready: $prefix"
  echo "$prefix"
  exit 0
fi

# --- Sources -------------------------------------------------------------------
$SUDO mkdir -p "$prefix" "$work"
fetch() {  # fetch PACKAGE VERSION -> prints the unpacked source directory
  local pkg=$1 ver=$2 upstream=${2#*:}
  upstream=${upstream%-*}
  local dir=$work/src/$pkg-$upstream
  if [[ ! -d $dir ]]; then
    mkdir -p "$work/src"
    (cd "$work/src" && apt-get source -qq "$pkg=$ver" >&2)
  fi
  [[ -d $dir ]] || { echo "source of $pkg not unpacked at $dir" >&2; exit 1; }
  printf '%s\n' "$dir"
}

cross_cmake() {  # cross_cmake NAME SOURCE_DIR [-D...]: configure, build, install
  local name=$1 src=$2; shift 2
  local build=$work/build-$name start=$SECONDS
  if [[ -f $prefix/.orvel-$name ]]; then
    log "$name already built"
    return
  fi
  log "building $name"
  cmake -S "$src" -B "$build" -G Ninja \
    -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DORVEL_WINDOWS_PREFIX="$prefix" \
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$prefix" \
    -DBUILD_SHARED_LIBS=OFF "$@" >"$work/$name-configure.log" 2>&1 \
    || { tail -n 40 "$work/$name-configure.log" >&2; exit 1; }
  cmake --build "$build" -j "$jobs" >"$work/$name-build.log" 2>&1 \
    || { tail -n 40 "$work/$name-build.log" >&2; exit 1; }
  cmake --install "$build" >"$work/$name-install.log" 2>&1 \
    || { tail -n 40 "$work/$name-install.log" >&2; exit 1; }
  touch "$prefix/.orvel-$name"
  log "$name built in $(( (SECONDS - start) / 60 )) min $(( (SECONDS - start) % 60 )) s"
}

src_libzip=$(fetch libzip "$v_libzip")
src_curl=$(fetch curl "$v_curl")
src_gtest=$(fetch googletest "$v_gtest")
src_json=$(fetch nlohmann-json3 "$v_json")
src_sodium=$(fetch libsodium "$v_sodium")

# libzip: zlib only (MinGW's static archive, named explicitly), Windows
# crypto (BCrypt) for encrypted archives, nothing else.
cross_cmake libzip "$src_libzip" \
  -DBUILD_TOOLS=OFF -DBUILD_REGRESS=OFF -DBUILD_EXAMPLES=OFF -DBUILD_DOC=OFF -DBUILD_OSSFUZZ=OFF \
  -DENABLE_BZIP2=OFF -DENABLE_LZMA=OFF -DENABLE_ZSTD=OFF \
  -DENABLE_COMMONCRYPTO=OFF -DENABLE_GNUTLS=OFF -DENABLE_MBEDTLS=OFF -DENABLE_OPENSSL=OFF \
  -DENABLE_WINDOWS_CRYPTO=ON \
  -DZLIB_LIBRARY="$sysroot/lib/libz.a" -DZLIB_INCLUDE_DIR="$sysroot/include"

# libzip's installed package names ZLIB::ZLIB without looking for it; make it
# look (the static archive: the toolchain file names it).
zip_config=$prefix/lib/cmake/libzip/libzip-config.cmake
[[ -f $zip_config ]] || { echo "libzip-config.cmake not installed" >&2; exit 1; }
if ! grep -q 'find_dependency(ZLIB)' "$zip_config"; then
  cat >>"$zip_config" <<'EOF'

# Added by setup-windows.sh: the static libzip links zlib.
if(NOT TARGET ZLIB::ZLIB)
  set(ZLIB_USE_STATIC_LIBS ON)
  include(CMakeFindDependencyMacro)
  find_dependency(ZLIB)
endif()
EOF
fi

# curl: libcurl only, Schannel TLS, HTTP and HTTPS only.
cross_cmake curl "$src_curl" \
  -DBUILD_CURL_EXE=OFF -DBUILD_TESTING=OFF -DENABLE_MANUAL=OFF -DBUILD_LIBCURL_DOCS=OFF -DBUILD_MISC_DOCS=OFF \
  -DCURL_USE_SCHANNEL=ON -DCURL_USE_OPENSSL=OFF -DCURL_USE_MBEDTLS=OFF -DCURL_USE_WOLFSSL=OFF \
  -DCURL_USE_BEARSSL=OFF -DCURL_USE_GNUTLS=OFF -DCURL_USE_NSS=OFF \
  -DHTTP_ONLY=ON -DCURL_DISABLE_LDAP=ON -DCURL_DISABLE_LDAPS=ON \
  -DCURL_USE_LIBSSH2=OFF -DCURL_USE_LIBSSH=OFF -DUSE_NGHTTP2=OFF -DUSE_NGTCP2=OFF -DUSE_QUICHE=OFF \
  -DCURL_BROTLI=OFF -DCURL_ZSTD=OFF -DCURL_ZLIB=OFF -DUSE_LIBIDN2=OFF -DUSE_WIN32_IDN=OFF \
  -DCURL_USE_LIBPSL=OFF -DUSE_LIBRTMP=OFF -DCURL_USE_GSSAPI=OFF -DENABLE_UNIX_SOCKETS=OFF \
  -DCURL_CA_BUNDLE=none -DCURL_CA_PATH=none

# The static libcurl needs CURL_STATICLIB in every user (libcurl.pc leaves it
# out); make the installed CMake package carry it.
curl_config=$(find "$prefix/lib/cmake" -name CURLConfig.cmake | head -n1)
[[ -n $curl_config ]] || { echo "CURLConfig.cmake not installed" >&2; exit 1; }
if ! grep -q CURL_STATICLIB "$(dirname "$curl_config")"/*.cmake; then
  cat >>"$curl_config" <<'EOF'

# Added by setup-windows.sh: the library is static.
if(TARGET CURL::libcurl)
  set_property(TARGET CURL::libcurl APPEND PROPERTY INTERFACE_COMPILE_DEFINITIONS CURL_STATICLIB)
endif()
EOF
fi

# libsodium: the minimal static library (signatures, hashes, random bytes).
# Its Debian source comes without a generated configure script.
if [[ ! -f $prefix/.orvel-libsodium ]]; then
  log "building libsodium"
  start=$SECONDS
  build=$work/build-libsodium
  rm -rf "$build" && cp -a "$src_sodium" "$build"
  (cd "$build" && ./autogen.sh -s && ./configure --host=x86_64-w64-mingw32 CC=x86_64-w64-mingw32-gcc-posix \
      --prefix="$prefix" --disable-shared --enable-static --enable-minimal --disable-pie --disable-ssp \
    && make -j "$jobs" && make install) >"$work/libsodium-build.log" 2>&1 \
    || { tail -n 40 "$work/libsodium-build.log" >&2; exit 1; }
  touch "$prefix/.orvel-libsodium"
  log "libsodium built in $(( (SECONDS - start) / 60 )) min $(( (SECONDS - start) % 60 )) s"
fi

# GoogleTest: static gtest and gmock.
cross_cmake googletest "$src_gtest" \
  -DBUILD_GMOCK=ON -DINSTALL_GTEST=ON -Dgtest_disable_pthreads=OFF -Dgtest_force_shared_crt=OFF

# nlohmann-json: headers and CMake package only.
cross_cmake nlohmann-json "$src_json" -DJSON_BuildTests=OFF -DJSON_Install=ON

touch "$prefix/.orvel-complete"
log "Windows prefix ready: $prefix ($(du -sh "$prefix" | cut -f1))"
echo "$prefix"
