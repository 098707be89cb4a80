#include "archives/zip_layout.h"

#include <algorithm>
#include <limits>
#include <optional>
#include <span>
#include <string_view>

namespace orvel {
namespace {

constexpr std::string_view kEndRecordSignature("PK\x05\x06", 4);
constexpr std::uint32_t kZip64LocatorSignature = 0x07064b50;
constexpr std::uint32_t kZip64EndRecordSignature = 0x06064b50;
constexpr std::uint32_t kCentralHeaderSignature = 0x02014b50;
constexpr std::uint32_t kLocalHeaderSignature = 0x04034b50;

constexpr std::size_t kEndRecordBytes = 22;
constexpr std::size_t kMaxCommentBytes = 0xFFFF;
constexpr std::size_t kZip64LocatorBytes = 20;
constexpr std::size_t kZip64EndRecordBytes = 56;
constexpr std::size_t kCentralHeaderBytes = 46;
constexpr std::size_t kLocalHeaderBytes = 30;

constexpr std::uint16_t kZip64ExtraFieldId = 0x0001;
// A 32-bit size or offset of all ones says the ZIP64 extra field holds it.
constexpr std::uint32_t kInZip64Field = 0xFFFFFFFF;

constexpr std::uint64_t kNoEnd = std::numeric_limits<std::uint64_t>::max();

// The caller has checked that the record holds the field.
std::uint64_t little_endian(std::string_view bytes, std::size_t at, std::size_t width) {
  std::uint64_t value = 0;
  for (std::size_t i = width; i-- > 0;) value = (value << 8) | static_cast<unsigned char>(bytes[at + i]);
  return value;
}

std::uint16_t u16(std::string_view bytes, std::size_t at) {
  return static_cast<std::uint16_t>(little_endian(bytes, at, 2));
}
std::uint32_t u32(std::string_view bytes, std::size_t at) {
  return static_cast<std::uint32_t>(little_endian(bytes, at, 4));
}
std::uint64_t u64(std::string_view bytes, std::size_t at) { return little_endian(bytes, at, 8); }

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) { return a > kNoEnd - b ? kNoEnd : a + b; }

// `length` bytes at `offset`; a file that ends before them is not a whole
// archive. The caller keeps `length` within the file.
Result<std::string> read_bytes(ReadAheadFile& file, std::uint64_t offset, std::uint64_t length) {
  std::string bytes(length, '\0');
  auto count = file.read_at(offset, std::as_writable_bytes(std::span(bytes)));
  if (!count) return fail(count.error());
  if (*count < bytes.size()) return fail(invalid_zip_archive("unexpected end of data"));
  return bytes;
}

// The end record whose comment reaches exactly to the end of the file. A
// comment can hold bytes that look like another such record; which of the two
// the library took cannot be known, so such an archive is refused.
Result<std::uint64_t> find_end_record(ReadAheadFile& file) {
  const std::uint64_t file_size = file.size();
  if (file_size < kEndRecordBytes) return fail(invalid_zip_archive("not a Zip archive"));
  const std::uint64_t tail_start = file_size - std::min<std::uint64_t>(file_size, kEndRecordBytes + kMaxCommentBytes);
  auto tail = read_bytes(file, tail_start, file_size - tail_start);
  if (!tail) return fail(tail.error());
  std::optional<std::uint64_t> found;
  for (std::size_t at = tail->find(kEndRecordSignature); at != std::string::npos;
       at = tail->find(kEndRecordSignature, at + 1)) {
    if (tail->size() - at < kEndRecordBytes || tail->size() - at - kEndRecordBytes != u16(*tail, at + 20)) continue;
    if (found) return fail(invalid_zip_archive("more than one end of central directory record"));
    found = tail_start + at;
  }
  if (!found) return fail(invalid_zip_archive("not a Zip archive"));
  return *found;
}

struct DirectoryPlace {
  std::uint64_t offset = 0;
  std::uint64_t size = 0;
  std::uint64_t limit = 0;  // where the end records begin
};

// The end record's narrow fields either say "in the ZIP64 record" (all ones)
// or hold the ZIP64 record's value, so that a reader trusting either record
// finds the same directory.
bool end_records_agree(std::string_view end, std::string_view zip64_end) {
  auto agrees = [](std::uint64_t narrow, std::uint64_t all_ones, std::uint64_t wide) {
    return narrow == all_ones || narrow == wide;
  };
  return agrees(u16(end, 8), 0xFFFF, u64(zip64_end, 24)) && agrees(u16(end, 10), 0xFFFF, u64(zip64_end, 32)) &&
         agrees(u32(end, 12), kInZip64Field, u64(zip64_end, 40)) &&
         agrees(u32(end, 16), kInZip64Field, u64(zip64_end, 48));
}

// Where the ZIP64 end record puts the central directory, when a locator
// right before the end record announces one.
Result<std::optional<DirectoryPlace>> find_zip64_place(ReadAheadFile& file, std::uint64_t end_at,
                                                       std::string_view end) {
  if (end_at < kZip64LocatorBytes) return std::nullopt;
  const std::uint64_t locator_at = end_at - kZip64LocatorBytes;
  auto locator = read_bytes(file, locator_at, kZip64LocatorBytes);
  if (!locator) return fail(locator.error());
  if (u32(*locator, 0) != kZip64LocatorSignature) return std::nullopt;
  const std::uint64_t record_at = u64(*locator, 8);
  if (locator_at < kZip64EndRecordBytes || record_at > locator_at - kZip64EndRecordBytes) {
    return fail(malformed_central_directory());
  }
  auto record = read_bytes(file, record_at, kZip64EndRecordBytes);
  if (!record) return fail(record.error());
  if (u32(*record, 0) != kZip64EndRecordSignature) return fail(malformed_central_directory());
  if (!end_records_agree(end, *record)) return fail(invalid_zip_archive("end of central directory records disagree"));
  return DirectoryPlace{.offset = u64(*record, 48), .size = u64(*record, 40), .limit = record_at};
}

// Where the central directory lies: the ZIP64 end record, when there is one,
// holds the full-width values.
Result<DirectoryPlace> find_central_directory(ReadAheadFile& file) {
  auto end_at = find_end_record(file);
  if (!end_at) return fail(end_at.error());
  auto end = read_bytes(file, *end_at, kEndRecordBytes);
  if (!end) return fail(end.error());
  auto zip64_place = find_zip64_place(file, *end_at, *end);
  if (!zip64_place) return fail(zip64_place.error());
  const DirectoryPlace place =
      zip64_place->value_or(DirectoryPlace{.offset = u32(*end, 16), .size = u32(*end, 12), .limit = *end_at});
  if (place.offset > place.limit || place.size > place.limit - place.offset) return fail(malformed_central_directory());
  return place;
}

std::optional<std::string_view> find_extra_field(std::string_view extra, std::uint16_t id) {
  while (extra.size() >= 4) {
    const std::size_t length = u16(extra, 2);
    if (extra.size() - 4 < length) return std::nullopt;
    if (u16(extra, 0) == id) return extra.substr(4, length);
    extra.remove_prefix(4 + length);
  }
  return std::nullopt;
}

// The ZIP64 extra field holds, in this order, the full values of the
// uncompressed size, compressed size and local header offset whose 32-bit
// fields say so, and only those.
bool take_zip64_values(std::string_view extra, std::uint32_t uncompressed_size, ZipEntryLayout& entry) {
  const bool size_there = uncompressed_size == kInZip64Field;
  const bool compressed_size_there = entry.compressed_size == kInZip64Field;
  const bool offset_there = entry.local_header_offset == kInZip64Field;
  if (!size_there && !compressed_size_there && !offset_there) return true;
  const auto field = find_extra_field(extra, kZip64ExtraFieldId);
  if (!field) return false;
  std::size_t at = 0;
  auto take = [&](bool there, std::uint64_t& value) {
    if (!there) return true;
    if (field->size() - at < 8) return false;
    value = u64(*field, at);
    at += 8;
    return true;
  };
  std::uint64_t full_size = 0;
  return take(size_there, full_size) && take(compressed_size_there, entry.compressed_size) &&
         take(offset_there, entry.local_header_offset);
}

Result<std::vector<ZipEntryLayout>> parse_central_directory(std::string_view directory) {
  std::vector<ZipEntryLayout> entries;
  while (!directory.empty()) {
    if (directory.size() < kCentralHeaderBytes || u32(directory, 0) != kCentralHeaderSignature) {
      return fail(malformed_central_directory());
    }
    const std::size_t name_bytes = u16(directory, 28);
    const std::size_t extra_bytes = u16(directory, 30);
    const std::size_t record_bytes = kCentralHeaderBytes + name_bytes + extra_bytes + u16(directory, 32);
    if (directory.size() < record_bytes) return fail(malformed_central_directory());
    ZipEntryLayout entry{.stored_name = std::string(directory.substr(kCentralHeaderBytes, name_bytes)),
                         .local_header_offset = u32(directory, 42),
                         .compressed_size = u32(directory, 20)};
    const std::string_view extra = directory.substr(kCentralHeaderBytes + name_bytes, extra_bytes);
    if (!take_zip64_values(extra, u32(directory, 24), entry)) return fail(malformed_central_directory());
    entries.push_back(std::move(entry));
    directory.remove_prefix(record_bytes);
  }
  return entries;
}

}  // namespace

Error invalid_zip_archive(std::string detail) { return {ErrorKind::InvalidInput, "invalid Zip archive: " + detail}; }

Error malformed_central_directory() { return invalid_zip_archive("malformed central directory"); }

Error unsupported_zip_archive(std::string detail) {
  return {ErrorKind::InvalidInput, "unsupported Zip archive: " + detail};
}

Result<ZipLayout> read_zip_layout(ReadAheadFile& file) {
  auto place = find_central_directory(file);
  if (!place) return fail(place.error());
  auto directory = read_bytes(file, place->offset, place->size);
  if (!directory) return fail(directory.error());
  auto entries = parse_central_directory(*directory);
  if (!entries) return fail(entries.error());
  return ZipLayout{.central_directory_offset = place->offset, .entries = std::move(*entries)};
}

Result<std::uint64_t> local_entry_end(ReadAheadFile& file, const ZipEntryLayout& entry) {
  auto header = read_bytes(file, entry.local_header_offset, kLocalHeaderBytes);
  if (!header) return fail(header.error());
  if (u32(*header, 0) != kLocalHeaderSignature) return fail(invalid_zip_archive("inconsistent headers or sizes"));
  const std::uint64_t data_start = entry.local_header_offset + kLocalHeaderBytes + u16(*header, 26) + u16(*header, 28);
  return saturating_add(data_start, entry.compressed_size);
}

}  // namespace orvel
