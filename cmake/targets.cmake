# Warning and sanitizer settings as INTERFACE targets, linked by every target
# of the project (never set globally, so dependencies are not affected).
add_library(orvel_warnings INTERFACE)
target_compile_options(orvel_warnings INTERFACE -Wall -Wextra -Wpedantic -Wshadow)
# Warnings stay on everywhere; they only stop the build where asked (dev, CI), so
# a packager's compiler with a new false positive still builds the release.
if(ORVEL_WERROR)
  target_compile_options(orvel_warnings INTERFACE -Werror)
endif()
# GCC 12's optimiser reports overlapping copies inside std::string's operator+
# at -O3 that cannot happen (GCC bug 105329, fixed in GCC 13); GoogleTest's
# parameterised-test macros expand to such code.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
  target_compile_options(orvel_warnings INTERFACE -Wno-restrict)
endif()

add_library(orvel_sanitizers INTERFACE)
if(ORVEL_SANITIZE)
  target_compile_options(orvel_sanitizers INTERFACE
    -fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
  target_link_options(orvel_sanitizers INTERFACE -fsanitize=address,undefined)
endif()

# Coverage instrumentation for libFuzzer on every project target; the fuzz
# programs themselves link the fuzzer runtime (fuzz/CMakeLists.txt).
if(ORVEL_LIBFUZZER)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "ORVEL_LIBFUZZER needs clang (for example -DCMAKE_CXX_COMPILER=clang++-16)")
  endif()
  target_compile_options(orvel_sanitizers INTERFACE -fsanitize=fuzzer-no-link)
endif()

# Clang before 19 implements conditionally trivial special members but still
# announces the C++20 concepts level below what libstdc++'s <expected> checks
# for, which hides std::expected. Announce the level it implements.
add_library(orvel_compiler_compat INTERFACE)
if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang" AND CMAKE_CXX_COMPILER_VERSION VERSION_GREATER_EQUAL 16
   AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 19)
  target_compile_options(orvel_compiler_compat INTERFACE
    -Wno-builtin-macro-redefined -U__cpp_concepts -D__cpp_concepts=202002L)
endif()

add_library(orvel_defaults INTERFACE)
target_link_libraries(orvel_defaults INTERFACE orvel_warnings orvel_sanitizers orvel_compiler_compat)

# orvel_add_test(NAME name SOURCES ... [POSIX_SOURCES ...] [WINDOWS_SOURCES ...]
# LIBS ...): one GoogleTest executable, registered with CTest test by test.
# POSIX_SOURCES are tests that need POSIX-only machinery (fork, signals,
# sockets, FIFOs), WINDOWS_SOURCES tests of what only Windows has (its
# processes, file attributes, sharing); each platform builds the common
# sources and its own.
function(orvel_add_test)
  cmake_parse_arguments(ARG "" "NAME" "SOURCES;POSIX_SOURCES;WINDOWS_SOURCES;LIBS" ${ARGN})
  if(NOT ORVEL_BUILD_TESTS)
    return()
  endif()
  set(sources ${ARG_SOURCES})
  if(WIN32)
    list(APPEND sources ${ARG_WINDOWS_SOURCES})
  else()
    list(APPEND sources ${ARG_POSIX_SOURCES})
  endif()
  if(NOT sources)
    return()
  endif()
  add_executable(${ARG_NAME} ${sources})
  target_link_libraries(${ARG_NAME} PRIVATE ${ARG_LIBS} orvel_test_support GTest::gmock GTest::gtest_main orvel_defaults)
  gtest_discover_tests(${ARG_NAME} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
    PROPERTIES ENVIRONMENT "ORVEL_TEST_SOURCE_DIR=${PROJECT_SOURCE_DIR}")
endfunction()
