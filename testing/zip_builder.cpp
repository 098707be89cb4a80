/*
 * Writes ZIP archives for tests in two ways. build_zip hands named entries to libzip with
 * per-entry compression, attributes and AES encryption, then rewrites the method field of any
 * bzip2 entries in the finished file. The hand-written builders assemble headers byte by byte
 * around data that libzip deflated, to make archives libzip itself would not write: one entry
 * listed under many names, or entries whose data contains the following entries' headers. A byte
 * patcher swaps equal-length strings in place.
 */
#include "testing/zip_builder.h"

#include <zip.h>

#include <array>
#include <cstdio>
#include <stdexcept>

#include "core/env.h"
#include "testing/temp_dir.h"

namespace orvel::testing {
namespace {

[[noreturn]] void fail_build(zip_t* archive, const std::string& what) {
  // The message is taken before zip_discard, which frees the archive the message belongs to and
  // writes nothing.
  const std::string text = what + ": " + zip_strerror(archive);
  zip_discard(archive);
  throw std::runtime_error(text);
}

// What the library writes; a bzip2 entry is stored and marked afterwards.
zip_int32_t method_of(ZipCompression compression) {
  switch (compression) {
    case ZipCompression::Store:
    // Bzip2 entries are stored so their bytes stay as given; mark_as_bzip2 later changes only the
    // method number, leaving uncompressed contents under a bzip2 mark.
    case ZipCompression::Bzip2:
      return ZIP_CM_STORE;
    case ZipCompression::Deflate:
      return ZIP_CM_DEFLATE;
  }
  return ZIP_CM_DEFLATE;
}

zip_int64_t add_entry(zip_t* archive, const ZipTestEntry& entry) {
  // A trailing slash makes a directory entry, which has no contents.
  if (!entry.name.empty() && entry.name.back() == '/')
    return zip_dir_add(archive, entry.name.c_str(), ZIP_FL_ENC_UTF_8);
  // With a last argument of 0 the library does not free the buffer, so entry.contents must stay
  // alive until zip_close, as the caller's vector does.
  zip_source_t* source = zip_source_buffer(archive, entry.contents.data(), entry.contents.size(), 0);
  if (source == nullptr) return -1;
  const zip_int64_t index = zip_file_add(archive, entry.name.c_str(), source, ZIP_FL_ENC_UTF_8);
  // The archive takes over the source only when adding succeeds, so a failed add frees it here.
  if (index < 0) zip_source_free(source);
  return index;
}

// Hand-written archives: just the fields the readers look at, all entries
// deflated, made on Unix as ordinary files, no extra fields.

std::uint32_t read_field(std::string_view bytes, std::size_t at, int width) {
  std::uint32_t value = 0;
  // Little-endian, read from the highest byte down: bytes 50 4b with width 2 give 0x4b50; at()
  // throws on a short file instead of reading past it.
  for (int i = width; i-- > 0;) value = (value << 8) | static_cast<unsigned char>(bytes.at(at + i));
  return value;
}

void put16(std::string& out, std::uint32_t value) {
  out += static_cast<char>(value & 0xFF);
  out += static_cast<char>((value >> 8) & 0xFF);
}

void put32(std::string& out, std::uint32_t value) {
  put16(out, value & 0xFFFF);
  put16(out, value >> 16);
}

std::uint32_t crc32_of(std::string_view data) {
  static const auto table = [] {
    std::array<std::uint32_t, 256> entries{};
    for (std::uint32_t n = 0; n < 256; ++n) {
      std::uint32_t c = n;
      // 0u - (c & 1u) is all ones when the low bit is set and zero otherwise, so the reflected
      // polynomial is applied without a branch.
      for (int bit = 0; bit < 8; ++bit) c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1u)));
      entries[n] = c;
    }
    return entries;
  }();
  // Starts at all ones and is inverted at the end, so an empty string gives 0.
  std::uint32_t crc = 0xFFFFFFFFu;
  for (unsigned char byte : data) crc = table[(crc ^ byte) & 0xFF] ^ (crc >> 8);
  return ~crc;
}

struct EntryFacts {
  std::string name;
  std::uint32_t crc = 0;
  std::size_t compressed_size = 0;
  std::size_t size = 0;
};

std::uint32_t checked32(std::size_t value) {
  // ZIP's size and offset fields are 32 bits and no ZIP64 records are written, so larger values
  // are refused.
  if (value > 0xFFFFFFFFu) throw std::runtime_error("hand-written archives stay below 4 GiB");
  return static_cast<std::uint32_t>(value);
}

std::string local_header(const EntryFacts& entry) {
  std::string out;
  // A local header is 30 fixed bytes then the name; flags 0 and sizes written up front mean no
  // data descriptor follows the data.
  put32(out, 0x04034b50);
  put16(out, 20);  // version needed
  put16(out, 0);   // flags
  put16(out, ZIP_CM_DEFLATE);
  put32(out, 0);  // time and date
  put32(out, entry.crc);
  put32(out, checked32(entry.compressed_size));
  put32(out, checked32(entry.size));
  put16(out, checked32(entry.name.size()));
  put16(out, 0);  // extra field
  return out + entry.name;
}

std::string central_header(const EntryFacts& entry, std::size_t local_header_offset) {
  std::string out;
  put32(out, 0x02014b50);
  // High byte 3 names Unix as the system that made the entry, low byte 20 is version 2.0.
  put16(out, (3 << 8) | 20);  // made on Unix
  put16(out, 20);
  put16(out, 0);
  put16(out, ZIP_CM_DEFLATE);
  put32(out, 0);
  put32(out, entry.crc);
  put32(out, checked32(entry.compressed_size));
  put32(out, checked32(entry.size));
  put16(out, checked32(entry.name.size()));
  put16(out, 0);  // extra field
  put16(out, 0);  // comment
  put16(out, 0);  // disk
  put16(out, 0);  // internal attributes
  // External attributes built from the regular-file mode 0100644, permissions 644.
  put32(out, unix_mode_attributes(0100644));
  put32(out, checked32(local_header_offset));
  return out + entry.name;
}

std::string end_record(std::size_t entry_count, std::size_t directory_offset, std::size_t directory_size) {
  if (entry_count > 0xFFFF) throw std::runtime_error("hand-written archives hold at most 65535 entries");
  std::string out;
  put32(out, 0x06054b50);
  put32(out, 0);  // disk numbers
  put16(out, static_cast<std::uint32_t>(entry_count));
  put16(out, static_cast<std::uint32_t>(entry_count));
  put32(out, checked32(directory_size));
  put32(out, checked32(directory_offset));
  put16(out, 0);  // comment
  return out;
}

void patch16(std::string& bytes, std::size_t at, std::uint32_t value) {
  bytes.at(at) = static_cast<char>(value & 0xFF);
  bytes.at(at + 1) = static_cast<char>((value >> 8) & 0xFF);
}

// Marks the entries at `indices` of the archive the library wrote at `path`
// as bzip2-compressed, in the central directory and in their local headers.
void mark_as_bzip2(const std::filesystem::path& path, const std::vector<std::size_t>& indices) {
  constexpr std::size_t kEndRecordSize = 22;  // the library writes no archive comment
  constexpr std::size_t kEndDirectoryOffsetAt = 16;
  constexpr std::size_t kCentralFixedSize = 46;
  constexpr std::size_t kCentralMethodAt = 10;
  constexpr std::size_t kCentralNameLengthAt = 28;  // then the extra field's and the comment's lengths
  constexpr std::size_t kCentralLocalOffsetAt = 42;
  constexpr std::size_t kLocalMethodAt = 8;
  std::string bytes = read_test_file(path);
  if (bytes.size() < kEndRecordSize) throw std::runtime_error("no end record in " + path.string());
  // The directory offset sits 16 bytes into the end record, which without an archive comment is
  // the file's last 22 bytes.
  std::size_t record = read_field(bytes, bytes.size() - kEndRecordSize + kEndDirectoryOffsetAt, 4);
  std::size_t next_index = 0;
  // Indices must ascend, as build_zip collects them: the walk only moves forward, each central
  // record spanning 46 fixed bytes plus its name, extra field and comment.
  for (const std::size_t index : indices) {
    for (; next_index < index; ++next_index) {
      record += kCentralFixedSize + read_field(bytes, record + kCentralNameLengthAt, 2) +
                read_field(bytes, record + kCentralNameLengthAt + 2, 2) +
                read_field(bytes, record + kCentralNameLengthAt + 4, 2);
    }
    patch16(bytes, record + kCentralMethodAt, ZIP_CM_BZIP2);
    // The central record's offset leads to the entry's local header, so both copies of the method
    // field say bzip2.
    patch16(bytes, read_field(bytes, record + kCentralLocalOffsetAt, 4) + kLocalMethodAt, ZIP_CM_BZIP2);
  }
  write_test_file(path, bytes);
}

// `contents` deflated by the ZIP library's writer, taken out of a one-entry
// archive written to `path`.
std::string deflated(const std::filesystem::path& path, std::string_view contents) {
  // The archive written here only supplies deflated bytes; each caller afterwards overwrites path
  // with its own archive.
  build_zip(path, {ZipTestEntry("x", std::string(contents), ZipCompression::Deflate)});
  const std::string bytes = read_test_file(path);
  // The data starts after the 30-byte local header, the name and the extra field; the compressed
  // size sits 18 bytes into that header.
  const std::size_t data_start = 30 + read_field(bytes, 26, 2) + read_field(bytes, 28, 2);
  return bytes.substr(data_start, read_field(bytes, 18, 4));
}

// A deflate block that holds `length` bytes as they are, not the last block.
std::string uncompressed_block_header(std::size_t length) {
  // First byte 0: not the last block, type stored; then LEN and its complement NLEN, both
  // little-endian, so length 3 gives 00 03 00 fc ff.
  std::string out(1, '\0');
  put16(out, checked32(length));
  put16(out, ~checked32(length) & 0xFFFF);
  return out;
}

}  // namespace

void build_zip(const std::filesystem::path& path, const std::vector<ZipTestEntry>& entries) {
  int code = 0;
  // ZIP_TRUNCATE replaces any archive already at path; the file is written only at zip_close.
  zip_t* archive = zip_open(path_to_utf8(path).c_str(), ZIP_CREATE | ZIP_TRUNCATE, &code);
  if (archive == nullptr) throw std::runtime_error("cannot create " + path.string());
  std::vector<std::size_t> bzip2_entries;
  for (const ZipTestEntry& entry : entries) {
    const zip_int64_t added = add_entry(archive, entry);
    if (added < 0) fail_build(archive, "cannot add " + entry.name);
    const auto index = static_cast<zip_uint64_t>(added);
    // The index is kept so the entry can be marked bzip2 after libzip has written the file.
    if (entry.compression == ZipCompression::Bzip2) bzip2_entries.push_back(index);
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
  // Patching needs the bytes zip_close has just written.
  if (!bzip2_entries.empty()) mark_as_bzip2(path, bzip2_entries);
}

int patch_file_bytes(const std::filesystem::path& path, std::string_view from, std::string_view to) {
  // Equal lengths keep every offset in the file valid; an empty pattern would match at every
  // position.
  if (from.size() != to.size() || from.empty()) throw std::runtime_error("patch_file_bytes needs equal lengths");
  std::string bytes = read_test_file(path);
  int count = 0;
  // The search resumes after each replacement, so matches never overlap and replaced bytes are not
  // matched again.
  for (std::size_t at = bytes.find(from); at != std::string::npos; at = bytes.find(from, at + to.size())) {
    bytes.replace(at, to.size(), to);
    ++count;
  }
  write_test_file(path, bytes);
  return count;
}

void build_zip_naming_one_entry_many_times(const std::filesystem::path& path, const std::vector<std::string>& names,
                                           std::string_view contents) {
  if (names.empty()) throw std::runtime_error("an archive naming one entry needs a name");
  // The data appears once, after the single local header, which carries the first name.
  const std::string data = deflated(path, contents);
  EntryFacts entry{
      .name = names.front(), .crc = crc32_of(contents), .compressed_size = data.size(), .size = contents.size()};
  std::string out = local_header(entry) + data;
  const std::size_t directory_offset = out.size();
  for (const std::string& name : names) {
    entry.name = name;
    // Every central record points at offset 0, the one local header, whatever name it lists; names
    // after the first differ from that header's.
    out += central_header(entry, 0);
  }
  out += end_record(names.size(), directory_offset, out.size() - directory_offset);
  write_test_file(path, out);
}

void build_zip_of_overlapping_entries(const std::filesystem::path& path, int count, std::string_view contents) {
  if (count < 1) throw std::runtime_error("an archive of overlapping entries needs an entry");
  const std::string kernel = deflated(path, contents);
  // From the last entry to the first, as each entry's content and data are
  // the next entry's local header followed by that entry's content and data.
  std::vector<EntryFacts> entries(static_cast<std::size_t>(count));
  std::vector<std::string> headers(entries.size());
  std::string content(contents);
  std::size_t compressed_size = kernel.size();
  // Built from the last entry back: with count 2, part-0001 holds contents with the kernel as
  // data, and part-0000 holds part-0001's header plus contents, its data larger by a 5-byte
  // stored-block header plus that header.
  for (std::size_t i = entries.size(); i-- > 0;) {
    char name[32];
    std::snprintf(name, sizeof name, "part-%04zu", i);
    entries[i] = {.name = name, .crc = crc32_of(content), .compressed_size = compressed_size, .size = content.size()};
    headers[i] = local_header(entries[i]);
    content = headers[i] + content;
    compressed_size += uncompressed_block_header(0).size() + headers[i].size();
  }

  std::string out;
  std::vector<std::size_t> offsets;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    // Each later header sits inside a stored, non-final deflate block, so inflating an earlier
    // entry yields that header as plain bytes and carries on through the following blocks to the
    // kernel's final block.
    if (i > 0) out += uncompressed_block_header(headers[i].size());
    // An entry's local header starts inside the previous entry's data, right after its
    // stored-block header.
    offsets.push_back(out.size());
    out += headers[i];
  }
  out += kernel;
  const std::size_t directory_offset = out.size();
  for (std::size_t i = 0; i < entries.size(); ++i) out += central_header(entries[i], offsets[i]);
  out += end_record(entries.size(), directory_offset, out.size() - directory_offset);
  write_test_file(path, out);
}

}  // namespace orvel::testing
