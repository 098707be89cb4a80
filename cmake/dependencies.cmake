# Third-party libraries. Each is reached through one project target, so every
# CMakeLists names it the same way on both platforms:
#   orvel_dep_curl    libcurl and the TLS library it is built on
#   orvel_dep_zip     libzip
#   orvel_dep_crypto  the platform's cryptography (SHA-256)
#   orvel_dep_ed25519 Ed25519 signatures: OpenSSL on Linux; libsodium on
#                     Windows, whose own cryptography has no Ed25519
# Linux: Debian packages installed by scripts/setup.sh. Windows: static
# libraries cross-built by scripts/setup-windows.sh (libcurl with Schannel, so
# TLS and the certificate store are Windows' own; CNG for the digests).
find_package(Threads REQUIRED)
find_package(nlohmann_json 3.10 REQUIRED)

add_library(orvel_dep_curl INTERFACE)
add_library(orvel_dep_zip INTERFACE)
add_library(orvel_dep_crypto INTERFACE)
add_library(orvel_dep_ed25519 INTERFACE)
if(WIN32)
  find_package(CURL CONFIG REQUIRED)
  find_package(libzip CONFIG REQUIRED)
  target_link_libraries(orvel_dep_curl INTERFACE CURL::libcurl)
  target_link_libraries(orvel_dep_zip INTERFACE libzip::zip)
  target_link_libraries(orvel_dep_crypto INTERFACE bcrypt)
  find_path(ORVEL_SODIUM_INCLUDE_DIR sodium.h REQUIRED)
  find_library(ORVEL_SODIUM_LIBRARY NAMES libsodium.a sodium REQUIRED)
  target_include_directories(orvel_dep_ed25519 INTERFACE ${ORVEL_SODIUM_INCLUDE_DIR})
  target_compile_definitions(orvel_dep_ed25519 INTERFACE SODIUM_STATIC)
  target_link_libraries(orvel_dep_ed25519 INTERFACE ${ORVEL_SODIUM_LIBRARY} advapi32)
else()
  find_package(PkgConfig REQUIRED)
  find_package(OpenSSL REQUIRED)
  pkg_check_modules(CURL REQUIRED IMPORTED_TARGET libcurl)
  pkg_check_modules(LIBZIP REQUIRED IMPORTED_TARGET libzip)
  target_link_libraries(orvel_dep_curl INTERFACE PkgConfig::CURL OpenSSL::SSL OpenSSL::Crypto)
  target_link_libraries(orvel_dep_zip INTERFACE PkgConfig::LIBZIP)
  target_link_libraries(orvel_dep_crypto INTERFACE OpenSSL::Crypto)
  target_link_libraries(orvel_dep_ed25519 INTERFACE OpenSSL::Crypto)
endif()

if(ORVEL_BUILD_TESTS)
  find_package(GTest REQUIRED)
  # The in-process HTTPS test servers are POSIX only.
  if(NOT WIN32)
    pkg_check_modules(HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
  endif()
endif()
