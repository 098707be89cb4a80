#include "testing/zip_builder.h"

#include <zip.h>

#include <stdexcept>

#include "testing/temp_dir.h"

namespace orvel::testing {
namespace {

[[noreturn]] void fail_build(zip_t* archive, const std::string& what) {
  const std::string text = what + ": " + zip_strerror(archive);
  zip_discard(archive);
  throw std::runtime_error(text);
}

zip_int32_t method_of(ZipCompression compression) {
  switch (compression) {
    case ZipCompression::Store:
      return ZIP_CM_STORE;
    case ZipCompression::Deflate:
      return ZIP_CM_DEFLATE;
    case ZipCompression::Bzip2:
      return ZIP_CM_BZIP2;
  }
  return ZIP_CM_DEFLATE;
}

zip_int64_t add_entry(zip_t* archive, const ZipTestEntry& entry) {
  if (!entry.name.empty() && entry.name.back() == '/')
    return zip_dir_add(archive, entry.name.c_str(), ZIP_FL_ENC_UTF_8);
  zip_source_t* source = zip_source_buffer(archive, entry.contents.data(), entry.contents.size(), 0);
  if (source == nullptr) return -1;
  const zip_int64_t index = zip_file_add(archive, entry.name.c_str(), source, ZIP_FL_ENC_UTF_8);
  if (index < 0) zip_source_free(source);
  return index;
}

}  // namespace

void build_zip(const std::filesystem::path& path, const std::vector<ZipTestEntry>& entries) {
  int code = 0;
  zip_t* archive = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &code);
  if (archive == nullptr) throw std::runtime_error("cannot create " + path.string());
  for (const ZipTestEntry& entry : entries) {
    const zip_int64_t added = add_entry(archive, entry);
    if (added < 0) fail_build(archive, "cannot add " + entry.name);
    const auto index = static_cast<zip_uint64_t>(added);
    if (zip_set_file_compression(archive, index, method_of(entry.compression), 0) != 0) {
      fail_build(archive, "cannot set compression of " + entry.name);
    }
    if (entry.attributes && zip_file_set_external_attributes(archive, index, 0, entry.attributes->made_by_system,
                                                             entry.attributes->external_attributes) != 0) {
      fail_build(archive, "cannot set attributes of " + entry.name);
    }
    if (entry.encryption == ZipEncryption::Aes256 &&
        zip_file_set_encryption(archive, index, ZIP_EM_AES_256, "test password") != 0) {
      fail_build(archive, "cannot encrypt " + entry.name);
    }
  }
  if (zip_close(archive) != 0) fail_build(archive, "cannot write " + path.string());
}

int patch_file_bytes(const std::filesystem::path& path, std::string_view from, std::string_view to) {
  if (from.size() != to.size() || from.empty()) throw std::runtime_error("patch_file_bytes needs equal lengths");
  std::string bytes = read_test_file(path);
  int count = 0;
  for (std::size_t at = bytes.find(from); at != std::string::npos; at = bytes.find(from, at + to.size())) {
    bytes.replace(at, to.size(), to);
    ++count;
  }
  write_test_file(path, bytes);
  return count;
}

}  // namespace orvel::testing
