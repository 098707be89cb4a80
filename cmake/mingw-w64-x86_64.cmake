# CMake toolchain file: x86-64 Windows with Debian's MinGW-w64 GCC (posix
# thread model), fully static executables, tests run through Wine.
#
#   cmake -S . -B build-win -G Ninja \
#     -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake \
#     -DORVEL_WINDOWS_PREFIX=/var/cache/orvel/mingw-w64/<key>
#
# ORVEL_WINDOWS_PREFIX is the prefix of the cross-built static libraries
# (curl, libzip, googletest) that scripts/setup-windows.sh builds.

set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(ORVEL_MINGW_TRIPLE x86_64-w64-mingw32)
set(ORVEL_MINGW_SYSROOT /usr/${ORVEL_MINGW_TRIPLE})

set(ORVEL_WINDOWS_PREFIX "" CACHE PATH
    "Prefix of the cross-built static libraries for Windows (scripts/setup-windows.sh)")
set(ORVEL_WINE_PREFIX "/var/cache/orvel/wine" CACHE PATH
    "Wine prefix the Windows test programs run in")
# Try-compile projects see the toolchain file again; hand them the prefix.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES ORVEL_WINDOWS_PREFIX ORVEL_WINE_PREFIX)

set(CMAKE_C_COMPILER ${ORVEL_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${ORVEL_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${ORVEL_MINGW_TRIPLE}-windres)

# Libraries and headers come only from the cross prefix and the MinGW sysroot;
# programs (wine, code generators) from the build machine.
set(CMAKE_FIND_ROOT_PATH ${ORVEL_MINGW_SYSROOT})
if(ORVEL_WINDOWS_PREFIX)
  list(PREPEND CMAKE_FIND_ROOT_PATH ${ORVEL_WINDOWS_PREFIX})
  list(APPEND CMAKE_PREFIX_PATH ${ORVEL_WINDOWS_PREFIX})
endif()
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# pkg-config (if a project uses it) reads only the cross prefix.
if(ORVEL_WINDOWS_PREFIX)
  set(ENV{PKG_CONFIG_LIBDIR} "${ORVEL_WINDOWS_PREFIX}/lib/pkgconfig:${ORVEL_WINDOWS_PREFIX}/share/pkgconfig")
  set(ENV{PKG_CONFIG_SYSROOT_DIR} "")
endif()

# Static everything: the .exe needs no libgcc, libstdc++, libwinpthread or
# zlib DLL. MinGW's zlib ships both libz.a and the import library libz.dll.a,
# and FindZLIB prefers the latter, so name the archive.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "-static-libgcc -static-libstdc++")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static-libgcc -static-libstdc++")
set(ZLIB_USE_STATIC_LIBS ON)
set(ZLIB_LIBRARY "${ORVEL_MINGW_SYSROOT}/lib/libz.a" CACHE FILEPATH "Static MinGW zlib")
set(ZLIB_INCLUDE_DIR "${ORVEL_MINGW_SYSROOT}/include" CACHE PATH "MinGW zlib headers")

# CTest (and GoogleTest's test discovery) run Windows programs through Wine;
# `wine` picks the 64-bit loader for a 64-bit program.
find_program(ORVEL_WINE wine)
if(ORVEL_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR
      env WINEDEBUG=-all WINEPREFIX=${ORVEL_WINE_PREFIX} WINEDLLOVERRIDES=mscoree,mshtml= ${ORVEL_WINE})
endif()
