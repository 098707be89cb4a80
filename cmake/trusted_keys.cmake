# The build's pinned release keys. orvel_write_built_in_keys(KEY_FILE OUTPUT)
# writes OUTPUT, a source defining signing::built_in_keys() with the Ed25519
# public keys of KEY_FILE (PEM "-----BEGIN PUBLIC KEY-----" blocks), or with
# none when KEY_FILE is empty. The keys are decoded by the build machine's
# `openssl` command; anything in the file that is not such a key stops the
# configure step, so a build never ships with fewer keys than its maker meant.

# The DER form of an Ed25519 SubjectPublicKeyInfo: this prefix (sequence,
# algorithm 1.3.101.112, bit string of 33 bytes) and the 32 raw key bytes.
set(ORVEL_ED25519_SPKI_PREFIX "302a300506032b6570032100")

function(orvel_trusted_keys_error key_file message)
  message(FATAL_ERROR "ORVEL_TRUSTED_KEYS file ${key_file}: ${message}")
endfunction()

# Appends to `out_bytes` the C++ initialiser of the raw key of one PEM block
# ("{0x.., ...}"); `index` numbers the block in messages.
function(orvel_raw_key_of_block key_file block index work_dir out_bytes)
  file(WRITE "${work_dir}/key${index}.pem" "${block}\n")
  execute_process(
    COMMAND "${ORVEL_OPENSSL_EXECUTABLE}" pkey -pubin -in "key${index}.pem" -outform DER -out "key${index}.der"
    WORKING_DIRECTORY "${work_dir}"
    RESULT_VARIABLE result
    OUTPUT_QUIET
    ERROR_VARIABLE openssl_error)
  if(NOT result EQUAL 0)
    # Its first line says what is wrong; the rest is OpenSSL's error stack.
    string(REGEX REPLACE "\n.*" "" openssl_error "${openssl_error}")
    orvel_trusted_keys_error("${key_file}" "public key ${index} cannot be read by openssl: ${openssl_error}")
  endif()
  file(READ "${work_dir}/key${index}.der" der HEX)
  string(LENGTH "${der}" der_digits)
  string(LENGTH "${ORVEL_ED25519_SPKI_PREFIX}" prefix_digits)
  string(SUBSTRING "${der}" 0 ${prefix_digits} prefix)
  if(NOT der_digits EQUAL 88 OR NOT prefix STREQUAL ORVEL_ED25519_SPKI_PREFIX)
    orvel_trusted_keys_error("${key_file}" "public key ${index} is not an Ed25519 public key")
  endif()
  string(SUBSTRING "${der}" ${prefix_digits} 64 raw)
  string(REGEX REPLACE "(..)" "0x\\1, " bytes "${raw}")
  string(REGEX REPLACE ", $" "" bytes "${bytes}")
  set(${out_bytes} "${${out_bytes}}    {${bytes}},\n" PARENT_SCOPE)
endfunction()

function(orvel_write_built_in_keys key_file output)
  set(ORVEL_BUILT_IN_KEY_COUNT 0)
  set(ORVEL_BUILT_IN_KEY_BYTES "{}")
  if(key_file)
    cmake_path(ABSOLUTE_PATH key_file BASE_DIRECTORY "${PROJECT_SOURCE_DIR}" NORMALIZE)
    if(NOT EXISTS "${key_file}" OR IS_DIRECTORY "${key_file}")
      orvel_trusted_keys_error("${key_file}" "no such file")
    endif()
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${key_file}")
    find_program(ORVEL_OPENSSL_EXECUTABLE openssl)
    if(NOT ORVEL_OPENSSL_EXECUTABLE)
      orvel_trusted_keys_error("${key_file}" "the openssl command, needed to read the keys, is not installed")
    endif()

    file(READ "${key_file}" text)
    string(REGEX MATCHALL "-----BEGIN PUBLIC KEY-----[^-]*-----END PUBLIC KEY-----" blocks "${text}")
    string(REGEX MATCHALL "-----BEGIN [^-]*-----" begin_lines "${text}")
    string(REGEX MATCHALL "-----END [^-]*-----" end_lines "${text}")
    list(LENGTH blocks block_count)
    list(LENGTH begin_lines begin_count)
    list(LENGTH end_lines end_count)
    if(begin_count EQUAL 0)
      orvel_trusted_keys_error("${key_file}" "no public key (no \"-----BEGIN PUBLIC KEY-----\" line)")
    endif()
    # Every marker line must belong to a whole public-key block: a private key
    # or certificate here, or a cut-off block, is a mistake to be fixed.
    foreach(begin_line IN LISTS begin_lines)
      if(NOT begin_line STREQUAL "-----BEGIN PUBLIC KEY-----")
        orvel_trusted_keys_error("${key_file}" "has a \"${begin_line}\" block; only public keys belong in it")
      endif()
    endforeach()
    if(NOT block_count EQUAL begin_count OR NOT block_count EQUAL end_count)
      orvel_trusted_keys_error("${key_file}"
        "malformed: a \"-----BEGIN PUBLIC KEY-----\" line without its \"-----END PUBLIC KEY-----\" line, or the reverse")
    endif()

    set(work_dir "${CMAKE_CURRENT_BINARY_DIR}/trusted_keys")
    file(REMOVE_RECURSE "${work_dir}")
    file(MAKE_DIRECTORY "${work_dir}")
    set(key_bytes "")
    set(index 0)
    foreach(block IN LISTS blocks)
      math(EXPR index "${index} + 1")
      orvel_raw_key_of_block("${key_file}" "${block}" ${index} "${work_dir}" key_bytes)
    endforeach()
    file(REMOVE_RECURSE "${work_dir}")
    set(ORVEL_BUILT_IN_KEY_COUNT ${block_count})
    set(ORVEL_BUILT_IN_KEY_BYTES "{{\n${key_bytes}}}")
    message(STATUS "Pinned release keys: ${block_count} from ${key_file}")
  else()
    message(STATUS "Pinned release keys: none (ORVEL_TRUSTED_KEYS is empty; updates are not signature-checked)")
  endif()
  configure_file("${PROJECT_SOURCE_DIR}/src/signing/built_in_keys.cpp.in" "${output}" @ONLY)
endfunction()
