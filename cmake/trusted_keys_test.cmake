# Runs orvel_write_built_in_keys as the configure step would, outside a build:
#   cmake -DSOURCE_DIR=... -DKEY_FILE=... -DOUTPUT=... -P trusted_keys_test.cmake
# The test around it matches what the step prints: the keys it pinned, or the
# refusal naming the file.
set(PROJECT_SOURCE_DIR "${SOURCE_DIR}")
get_filename_component(CMAKE_CURRENT_BINARY_DIR "${OUTPUT}" DIRECTORY)
include("${SOURCE_DIR}/cmake/trusted_keys.cmake")
orvel_write_built_in_keys("${KEY_FILE}" "${OUTPUT}")
file(READ "${OUTPUT}" written)
string(REGEX MATCHALL "\\{0x[0-9a-f][0-9a-f](, 0x[0-9a-f][0-9a-f])*\\}" raw_keys "${written}")
list(LENGTH raw_keys raw_key_count)
message(STATUS "Written raw keys: ${raw_key_count}")
