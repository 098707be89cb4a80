// Archives built to attack the extraction: every way a name can point
// outside, links, names that collide, headers that lie, and archives meant to
// exhaust memory or disk. For each one the legacy check and the extraction
// either refuse it or write it wholly inside the destination; a canary
// directory beside the destination, and everything else around it, never
// change.

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "archives/extraction.h"
#include "archives/manifest.h"
#include "archives/zip_check.h"
#include "archives/zip_reader.h"
#include "testing/os_error.h"
#include "testing/temp_dir.h"
#include "testing/zip_builder.h"

namespace orvel {
namespace {

namespace fs = std::filesystem;
using testing::build_zip;
using testing::build_zip_naming_one_entry_many_times;
using testing::build_zip_of_overlapping_entries;
using testing::describe_tree;
using testing::read_test_file;
using testing::TempDir;
using testing::unix_mode_attributes;
using testing::write_test_file;
using testing::ZipCompression;
using testing::ZipTestEntry;

// A ZIP writer that writes whatever it is told, stored entries only, so that
// headers can disagree, counts can lie and names can hold any byte.
struct RawEntry {
  std::string name = {};
  std::string data = {};
  std::optional<std::string> local_name = {};  // the local header's own name, when it differs
  std::string local_extra = {};
  std::uint16_t method = 0;
  std::uint16_t flags = 0;
  std::uint8_t made_by_system = kZipMadeOnDos;
  std::uint32_t external_attributes = 0;
  std::optional<std::uint32_t> compressed_size = {};    // instead of data.size()
  std::optional<std::uint32_t> uncompressed_size = {};  // instead of data.size()
  std::optional<std::uint32_t> crc = {};                // instead of the real CRC-32
  std::string central_extra = {};
  std::optional<std::size_t> same_local_header_as = {};  // index of an earlier entry whose data to point at
  bool offset_in_zip64_field = false;                    // the local header's offset in a ZIP64 extra field
};

struct RawArchive {
  std::vector<RawEntry> entries = {};
  std::optional<std::uint16_t> entry_count = {};  // what the end record claims
  std::string prefix = {};                        // bytes before the first local header
  // A ZIP64 end record with the true values, and its locator, before the end
  // record; which may then claim another directory offset.
  bool zip64_end_records = false;
  std::optional<std::uint32_t> directory_offset = {};
};

std::uint32_t crc32_of(std::string_view data) {
  std::uint32_t crc = 0xFFFFFFFFu;
  for (unsigned char byte : data) {
    crc ^= byte;
    for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
  }
  return ~crc;
}

void put16(std::string& out, std::uint32_t value) {
  out += static_cast<char>(value & 0xFF);
  out += static_cast<char>((value >> 8) & 0xFF);
}

void put32(std::string& out, std::uint32_t value) {
  put16(out, value & 0xFFFF);
  put16(out, value >> 16);
}

void put64(std::string& out, std::uint64_t value) {
  put32(out, static_cast<std::uint32_t>(value));
  put32(out, static_cast<std::uint32_t>(value >> 32));
}

// The ZIP64 extra field with the local header's offset.
std::string zip64_offset(std::uint64_t offset) {
  std::string extra;
  put16(extra, 0x0001);
  put16(extra, 8);
  put64(extra, offset);
  return extra;
}

// The ZIP64 extra field with the two sizes.
std::string zip64_sizes(std::uint64_t uncompressed, std::uint64_t compressed) {
  std::string extra;
  put16(extra, 0x0001);
  put16(extra, 16);
  put64(extra, uncompressed);
  put64(extra, compressed);
  return extra;
}

std::string raw_zip(const RawArchive& archive) {
  std::string out = archive.prefix;
  std::vector<std::uint32_t> offsets;
  for (const RawEntry& entry : archive.entries) {
    if (entry.same_local_header_as) {
      offsets.push_back(offsets.at(*entry.same_local_header_as));
      continue;
    }
    offsets.push_back(static_cast<std::uint32_t>(out.size()));
    const std::string& name = entry.local_name.value_or(entry.name);
    put32(out, 0x04034b50);
    put16(out, 20);
    put16(out, entry.flags);
    put16(out, entry.method);
    put32(out, 0);  // time and date
    put32(out, entry.crc.value_or(crc32_of(entry.data)));
    put32(out, entry.compressed_size.value_or(static_cast<std::uint32_t>(entry.data.size())));
    put32(out, entry.uncompressed_size.value_or(static_cast<std::uint32_t>(entry.data.size())));
    put16(out, static_cast<std::uint32_t>(name.size()));
    put16(out, static_cast<std::uint32_t>(entry.local_extra.size()));
    out += name + entry.local_extra + entry.data;
  }
  const auto central_start = static_cast<std::uint32_t>(out.size());
  for (std::size_t i = 0; i < archive.entries.size(); ++i) {
    const RawEntry& entry = archive.entries[i];
    const std::string extra = entry.central_extra + (entry.offset_in_zip64_field ? zip64_offset(offsets[i]) : "");
    put32(out, 0x02014b50);
    put16(out, (static_cast<std::uint32_t>(entry.made_by_system) << 8) | 20);
    put16(out, 20);
    put16(out, entry.flags);
    put16(out, entry.method);
    put32(out, 0);
    put32(out, entry.crc.value_or(crc32_of(entry.data)));
    put32(out, entry.compressed_size.value_or(static_cast<std::uint32_t>(entry.data.size())));
    put32(out, entry.uncompressed_size.value_or(static_cast<std::uint32_t>(entry.data.size())));
    put16(out, static_cast<std::uint32_t>(entry.name.size()));
    put16(out, static_cast<std::uint32_t>(extra.size()));
    put16(out, 0);  // comment
    put16(out, 0);  // disk
    put16(out, 0);  // internal attributes
    put32(out, entry.external_attributes);
    put32(out, entry.offset_in_zip64_field ? 0xFFFFFFFF : offsets[i]);
    out += entry.name + extra;
  }
  const auto central_size = static_cast<std::uint32_t>(out.size()) - central_start;
  const auto count = archive.entry_count.value_or(static_cast<std::uint16_t>(archive.entries.size()));
  if (archive.zip64_end_records) {
    const auto record_start = static_cast<std::uint32_t>(out.size());
    put32(out, 0x06064b50);
    put64(out, 44);  // the record's size after this field
    put16(out, 45);  // made by
    put16(out, 45);  // needed
    put32(out, 0);   // disk numbers
    put32(out, 0);
    put64(out, archive.entries.size());
    put64(out, archive.entries.size());
    put64(out, central_size);
    put64(out, central_start);
    put32(out, 0x07064b50);
    put32(out, 0);
    put64(out, record_start);
    put32(out, 1);  // disks
  }
  put32(out, 0x06054b50);
  put32(out, 0);  // disk numbers
  put16(out, count);
  put16(out, count);
  put32(out, central_size);
  put32(out, archive.directory_offset.value_or(central_start));
  put16(out, 0);
  return out;
}

RawArchive one_entry(RawEntry entry) { return {.entries = {std::move(entry)}}; }

RawEntry stored(std::string name, std::string data = "payload") {
  return {.name = std::move(name), .data = std::move(data)};
}

RawEntry unix_link(std::string name, std::string target) {
  RawEntry entry = stored(std::move(name), std::move(target));
  entry.made_by_system = kZipMadeOnUnix;
  entry.external_attributes = unix_mode_attributes(0120777);
  return entry;
}

// The central directory of a builder-made archive starts at the first
// central header; its sizes sit 20 and 24 bytes in, the local header's 18
// and 22 bytes in.
void overwrite32(std::string& bytes, std::size_t at, std::uint32_t value) {
  std::string encoded;
  put32(encoded, value);
  bytes.replace(at, 4, encoded);
}

using Builder = std::function<void(const fs::path&)>;

Builder raw(RawArchive archive) {
  return [archive](const fs::path& path) { write_test_file(path, raw_zip(archive)); };
}

Builder built(std::vector<ZipTestEntry> entries) {
  return [entries](const fs::path& path) { build_zip(path, entries); };
}

// One deflated entry of `size` zero bytes, made only when the case runs (the
// table is built in every process of this test program).
Builder zeros(std::size_t size) {
  return [size](const fs::path& path) { build_zip(path, {ZipTestEntry("zeros.bin", std::string(size, '\0'))}); };
}

// A builder-made archive of one deflated entry of `size` bytes whose
// recorded uncompressed size (local and central) is replaced.
Builder deflated_with_recorded_size(std::size_t size, std::uint32_t recorded) {
  return [size, recorded](const fs::path& path) {
    build_zip(path, {ZipTestEntry("data.bin", std::string(size, 'z'), ZipCompression::Deflate)});
    std::string bytes = read_test_file(path);
    overwrite32(bytes, 22, recorded);
    overwrite32(bytes, bytes.find("PK\x01\x02") + 24, recorded);
    write_test_file(path, bytes);
  };
}

// A builder-made archive of one stored entry whose local header (at the start
// of the file) has `replacement` written `at` bytes in, so that it disagrees
// with the central directory.
Builder local_header_patched(std::size_t at, std::string replacement) {
  return [at, replacement](const fs::path& path) {
    build_zip(path, {ZipTestEntry("data.txt", "some content", ZipCompression::Store)});
    std::string bytes = read_test_file(path);
    bytes.replace(at, replacement.size(), replacement);
    write_test_file(path, bytes);
  };
}

// The end record's comment is a copy of the end record itself, which would
// do as the end record just as well.
Builder with_a_second_end_record_as_comment(RawArchive archive) {
  return [archive](const fs::path& path) {
    std::string bytes = raw_zip(archive);
    const std::string end_record = bytes.substr(bytes.size() - 22);
    bytes.replace(bytes.size() - 2, 2, std::string("\x16\x00", 2));
    write_test_file(path, bytes + end_record);
  };
}

Builder with_bytes_after_the_end_record(std::string junk) {
  return [junk](const fs::path& path) {
    build_zip(path, {ZipTestEntry("data.txt", "some content")});
    write_test_file(path, read_test_file(path) + junk);
  };
}

std::vector<std::string> numbered_names(std::string_view stem, int count) {
  std::vector<std::string> names;
  for (int i = 0; i < count; ++i) names.push_back(std::string(stem) + std::to_string(i));
  return names;
}

Builder one_entry_under_names(std::vector<std::string> names, std::size_t zero_bytes) {
  return [names, zero_bytes](const fs::path& path) {
    build_zip_naming_one_entry_many_times(path, names, std::string(zero_bytes, '\0'));
  };
}

Builder overlapping_entries(int count, std::size_t zero_bytes) {
  return [count, zero_bytes](const fs::path& path) {
    build_zip_of_overlapping_entries(path, count, std::string(zero_bytes, '\0'));
  };
}

enum class Outcome { Refused, Extracted };

struct HostileCase {
  std::string label;
  Builder build;
  Outcome outcome;
  // Refused: the error text (or its start, when `prefix_only`). Extracted:
  // describe_tree of the destination.
  std::string detail;
  bool prefix_only = false;
  bool legacy_check_passes = false;
  // Refused: what the extraction leaves in the destination (tree_summary),
  // where that matters; "" for an archive refused before anything is written.
  std::optional<std::string> left_in_destination = {};
};

void PrintTo(const HostileCase& c, std::ostream* out) { *out << c.label; }

std::string escapes(std::string_view name) { return "Zip entry escapes destination directory: " + std::string(name); }
std::string link_error(std::string_view name) { return "Zip contains an unsupported symlink: " + std::string(name); }

constexpr std::size_t kBombBytes = 32u << 20;
const std::string kNameWithNul("a.txt\0/../../x", 14);
constexpr std::uint16_t kUtf8NameFlag = 0x0800;
const std::string kInconsistent = "invalid Zip archive: inconsistent headers or sizes";
const std::string kNulInFirstName = "invalid Zip archive: entry 0 has a NUL byte in its name";
// Offsets in the local header.
constexpr std::size_t kLocalMethodAt = 8;
constexpr std::size_t kLocalCrcAt = 14;
constexpr std::size_t kLocalSizeAt = 22;
constexpr std::size_t kLocalNameAt = 30;

std::vector<HostileCase> hostile_cases() {
  const std::string bad_inflate = "invalid Zip archive: ";
  std::string deep_name;
  while (deep_name.size() <= kMaxEntryNameBytes) deep_name += "a/";
  deep_name += "x.txt";
  std::vector<HostileCase> cases = {
      // Names that point outside.
      {"leading_slash", raw(one_entry(stored("/x.txt"))), Outcome::Refused, escapes("/x.txt")},
      {"leading_backslash", raw(one_entry(stored("\\x.txt"))), Outcome::Refused, escapes("\\x.txt")},
      {"drive_slash", raw(one_entry(stored("C:/x.txt"))), Outcome::Refused, escapes("C:/x.txt")},
      {"drive_relative", raw(one_entry(stored("c:x.txt"))), Outcome::Refused, escapes("c:x.txt")},
      {"unc_share", raw(one_entry(stored("\\\\server\\share\\x.txt"))), Outcome::Refused,
       escapes("\\\\server\\share\\x.txt")},
      {"parent_at_start", raw(one_entry(stored("../canary/canary.txt"))), Outcome::Refused,
       escapes("../canary/canary.txt")},
      {"parent_at_depth_one", raw(one_entry(stored("a/../../x.txt"))), Outcome::Refused, escapes("a/../../x.txt")},
      {"parent_at_depth_three", raw(one_entry(stored("a/b/c/../../../../x.txt"))), Outcome::Refused,
       escapes("a/b/c/../../../../x.txt")},
      {"parent_with_backslashes", raw(one_entry(stored("a\\..\\..\\x.txt"))), Outcome::Refused,
       escapes("a\\..\\..\\x.txt")},
      {"parent_after_dot", raw(one_entry(stored("./../x.txt"))), Outcome::Refused, escapes("./../x.txt")},
      {"parent_as_directory_entry", raw(one_entry(stored("../newdir/", ""))), Outcome::Refused, escapes("../newdir/")},
      {"escape_after_good_entries", raw({.entries = {stored("ok.txt"), stored("../x.txt")}}), Outcome::Refused,
       escapes("../x.txt")},
      // A stored name holding a NUL (which the library would read as a blank)
      // is refused, as is an empty one.
      {"nul_then_parents", raw(one_entry(stored(kNameWithNul))), Outcome::Refused, kNulInFirstName, false, false, ""},
      {"nul_in_utf8_name",
       raw(one_entry({.name = std::string("a\0b.txt", 7), .data = "payload", .flags = kUtf8NameFlag})),
       Outcome::Refused, kNulInFirstName, false, false, ""},
      {"empty_name_after_a_good_entry", raw({.entries = {stored("ok.txt"), stored("")}}), Outcome::Refused,
       "invalid Zip archive: entry 1 has an empty name", false, false, ""},
      {"parent_that_stays_inside", raw(one_entry(stored("a/../b.txt"))), Outcome::Extracted, "b.txt=payload\n", false,
       true},
      // Links.
      {"file_link", raw(one_entry(unix_link("link", "../canary/canary.txt"))), Outcome::Refused, link_error("link")},
      {"directory_link", raw(one_entry(unix_link("linkdir/", "../canary"))), Outcome::Refused, link_error("linkdir/")},
      {"file_through_directory_link",
       raw({.entries = {stored("ok.txt"), unix_link("d", "../canary"), stored("d/canary.txt", "overwritten")}}),
       Outcome::Refused, link_error("d")},
      {"escaping_link", raw(one_entry(unix_link("../link", "/"))), Outcome::Refused, link_error("../link")},
      // Colliding names.
      {"same_name_twice", raw({.entries = {stored("f.txt", "one"), stored("f.txt", "two")}}), Outcome::Refused,
       "invalid Zip archive: two entries have the same name", false, false, ""},
      {"same_path_under_two_names", raw({.entries = {stored("f.txt", "one"), stored("./f.txt", "two")}}),
       Outcome::Extracted, "f.txt=two\n", false, true},
      // The system's own refusals, in its words.
      {"file_then_file_below_it", raw({.entries = {stored("a", "file"), stored("a/b", "below")}}), Outcome::Refused,
       testing::os_error(EEXIST).text(), false, true},
      {"file_then_directory_of_same_name", raw({.entries = {stored("a", "file"), stored("a/", "")}}), Outcome::Refused,
       testing::os_error(EEXIST).text(), false, true},
      {"directory_then_file_of_same_name", raw({.entries = {stored("a/", ""), stored("a", "file")}}), Outcome::Refused,
       testing::os_error(EISDIR).text(), false, true},
      {"name_resolving_to_the_destination", raw(one_entry(stored("a/.."))), Outcome::Refused,
       testing::os_error(EISDIR).text(), false, true},
      // Entries that share their bytes, so that one compressed stream is
      // inflated again and again: refused before anything is inflated.
      {"two_entries_sharing_one_local_header",
       raw({.entries = {stored("a.txt"), {.name = "b.txt", .data = "payload", .same_local_header_as = 0}}}),
       Outcome::Refused, kInconsistent, false, false, ""},
      {"one_entry_under_2000_names", one_entry_under_names(numbered_names("zeros-", 2000), 16u << 10), Outcome::Refused,
       kInconsistent, false, false, ""},
      {"one_entry_under_2000_copies_of_its_name",
       one_entry_under_names(std::vector<std::string>(2000, "zeros.bin"), 16u << 10), Outcome::Refused,
       "invalid Zip archive: two entries have the same name", false, false, ""},
      {"300_entries_inflating_one_stream", overlapping_entries(300, 64u << 10), Outcome::Refused,
       "invalid Zip archive: entries part-0000 and part-0001 overlap", false, false, ""},
      {"data_reaching_into_the_central_directory",
       raw(one_entry({.name = "a.txt",
                      .data = "payload",
                      .local_extra = std::string("\xFE\xCA\x04\x00xxxx", 8),
                      .compressed_size = 15,
                      .uncompressed_size = 15})),
       Outcome::Refused, "invalid Zip archive: entry a.txt overlaps the central directory", false, false, ""},
      // Headers that disagree or lie.
      {"local_name_escapes_central_name_does_not",
       raw(one_entry({.name = "ok.txt", .data = "payload", .local_name = "../x.txt"})), Outcome::Refused, kInconsistent,
       false, false, ""},
      {"local_name_differs", local_header_patched(kLocalNameAt, "D"), Outcome::Refused, kInconsistent, false, false,
       ""},
      {"local_crc_differs", local_header_patched(kLocalCrcAt, "\x01\x02\x03\x04"), Outcome::Refused, kInconsistent,
       false, false, ""},
      {"local_method_differs", local_header_patched(kLocalMethodAt, std::string("\x08\x00", 2)), Outcome::Refused,
       kInconsistent, false, false, ""},
      {"local_size_differs", local_header_patched(kLocalSizeAt, std::string("\xFF\x00", 2)), Outcome::Refused,
       kInconsistent, false, false, ""},
      {"bytes_after_the_end_record", with_bytes_after_the_end_record("trailing"), Outcome::Refused, kInconsistent,
       false, false, ""},
      {"count_larger_than_the_directory", raw({.entries = {stored("a.txt")}, .entry_count = 65535}), Outcome::Refused,
       bad_inflate, true},
      {"count_smaller_than_the_directory", raw({.entries = {stored("a.txt"), stored("../x.txt")}, .entry_count = 1}),
       Outcome::Refused, bad_inflate, true},
      {"stored_size_longer_than_the_file",
       raw(one_entry({.name = "a.txt", .data = "abc", .compressed_size = 1u << 30, .uncompressed_size = 1u << 30})),
       Outcome::Refused, bad_inflate, true},
      {"wrong_crc", raw(one_entry({.name = "a.txt", .data = "abc", .crc = 1})), Outcome::Refused,
       "Zip entry failed its CRC-32 check: a.txt"},
      {"zip64_sentinels_without_zip64_field",
       raw(one_entry({.name = "a.txt", .data = "abc", .compressed_size = 0xFFFFFFFF, .uncompressed_size = 0xFFFFFFFF})),
       Outcome::Refused, "Zip reader error: No such file"},
      {"zip64_field_claiming_exabytes",
       raw(one_entry({.name = "a.txt",
                      .data = "abc",
                      .compressed_size = 0xFFFFFFFF,
                      .uncompressed_size = 0xFFFFFFFF,
                      .central_extra = zip64_sizes(1ull << 62, 1ull << 62)})),
       Outcome::Refused, bad_inflate, true},
      {"zip64_offset_of_an_entry",
       raw({.entries = {stored("a.txt"), {.name = "b.txt", .data = "second", .offset_in_zip64_field = true}}}),
       Outcome::Extracted, "a.txt=payload\nb.txt=second\n", false, true},
      {"zip64_end_records_agreeing", raw({.entries = {stored("a.txt")}, .zip64_end_records = true}), Outcome::Extracted,
       "a.txt=payload\n", false, true},
      {"zip64_end_record_disagreeing_with_the_end_record",
       raw({.entries = {stored("a.txt")}, .zip64_end_records = true, .directory_offset = 1}), Outcome::Refused,
       "invalid Zip archive: end of central directory records disagree", false, false, ""},
      {"end_record_repeated_in_its_comment", with_a_second_end_record_as_comment({.entries = {stored("a.txt")}}),
       Outcome::Refused, "invalid Zip archive: more than one end of central directory record", false, false, ""},
      {"junk_before_the_archive", raw({.entries = {stored("a.txt")}, .prefix = std::string(100, 'J')}),
       Outcome::Extracted, "a.txt=payload\n", false, true},
      // Entries that cannot be read.
      {"traditional_encryption", raw(one_entry({.name = "a.txt", .data = "abc", .flags = 1})), Outcome::Refused,
       "unsupported Zip archive: entry a.txt is encrypted"},
      {"aes_encryption", built({ZipTestEntry("a.txt", "secret").encrypted()}), Outcome::Refused,
       "unsupported Zip archive: entry a.txt is encrypted"},
      {"unknown_method", raw(one_entry({.name = "a.txt", .data = "abc", .method = 99})), Outcome::Refused, bad_inflate,
       true},
      {"bzip2_method", built({ZipTestEntry("a.txt", "abc", ZipCompression::Bzip2)}), Outcome::Refused,
       "unsupported Zip archive: entry a.txt uses compression method 12"},
      // Size and ratio: content is streamed, never held whole, and a
      // recorded size that the content does not match is an error, no more
      // than the recorded size having been written.
      {"extreme_compression_ratio", zeros(kBombBytes), Outcome::Extracted, "zeros.bin (33554432 bytes)\n", false, true},
      {"content_longer_than_recorded", deflated_with_recorded_size(1u << 20, 16), Outcome::Refused,
       "invalid Zip archive: entry data.bin is larger than its recorded size", false, false,
       "data.bin=" + std::string(16, 'z') + "\n"},
      {"content_shorter_than_recorded", deflated_with_recorded_size(1000, 1u << 30), Outcome::Refused,
       "invalid Zip archive: entry data.bin is smaller than its recorded size", false, false,
       "data.bin (1000 bytes)\n"},
      // Left to the system, which knows its limits: POSIX says the name is
      // too long, and so does the Windows Env, whether the system called it
      // an invalid name (Windows) or a missing file (Wine).
      {"name_longer_than_the_system_allows", raw(one_entry(stored(std::string(300, 'n')))), Outcome::Refused,
       testing::os_error(ENAMETOOLONG).text(), false, true},
      // Thousands of levels in one name: refused before any directory is
      // made, not walked level by level.
      {"name_deeper_than_any_system_opens", raw(one_entry(stored(deep_name))), Outcome::Refused,
       "Zip entry name is too long: a/a/a/", true, false, ""},
  };
  return cases;
}

// The destination's files as "path=contents" lines, or "path (N bytes)" for
// large files, so that a failure never prints megabytes.
std::string tree_summary(const fs::path& root) {
  std::string text;
  std::vector<std::string> lines;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::end(it); ++it) {
    const std::string relative = it->path().lexically_relative(root).generic_string();
    if (it->is_directory()) {
      lines.push_back(relative + "/");
    } else if (it->file_size() > 64) {
      lines.push_back(relative + " (" + std::to_string(it->file_size()) + " bytes)");
    } else {
      lines.push_back(relative + "=" + read_test_file(it->path()));
    }
  }
  std::ranges::sort(lines);
  for (const std::string& line : lines) text += line + "\n";
  return text;
}

class HostileArchiveTest : public ::testing::TestWithParam<HostileCase> {
 protected:
  HostileArchiveTest() {
    fs::create_directories(destination());
    write_test_file(dir_ / "out" / "canary" / "canary.txt", "must never change");
  }

  fs::path archive() const { return dir_ / "archive.zip"; }
  fs::path destination() const { return dir_ / "out" / "staging"; }

  // Every path in the temp directory outside the destination, with the
  // contents of the canary files.
  std::string surroundings() const {
    std::string text;
    for (auto it = fs::recursive_directory_iterator(dir_.path()); it != fs::end(it); ++it) {
      if (it->path() == destination()) {
        it.disable_recursion_pending();
        continue;
      }
      text += it->path().lexically_relative(dir_.path()).string() + (it->is_symlink() ? " (link)" : "") + "\n";
    }
    return text + describe_tree(dir_ / "out" / "canary");
  }

  TempDir dir_;
};

TEST_P(HostileArchiveTest, RefusedOrWrittenWhollyInsideTheDestination) {
  const HostileCase& c = GetParam();
  c.build(archive());
  const std::string before = surroundings();

  const Status checked = validate_archive_legacy(archive());
  EXPECT_EQ(checked.has_value(), c.legacy_check_passes) << (checked ? "passed" : checked.error().text());
  EXPECT_TRUE(fs::is_empty(destination())) << "the legacy check wrote something";

  const Status extracted = extract_archive(archive(), destination());
  EXPECT_EQ(surroundings(), before);
  if (c.outcome == Outcome::Refused) {
    ASSERT_FALSE(extracted) << tree_summary(destination());
    if (c.prefix_only) {
      EXPECT_TRUE(extracted.error().text().starts_with(c.detail)) << extracted.error().text();
    } else {
      EXPECT_EQ(extracted.error().text(), c.detail);
    }
    if (c.left_in_destination) {
      EXPECT_EQ(tree_summary(destination()), *c.left_in_destination);
    }
  } else {
    ASSERT_TRUE(extracted) << extracted.error().text();
    EXPECT_EQ(tree_summary(destination()), c.detail);
  }
}

INSTANTIATE_TEST_SUITE_P(Archives, HostileArchiveTest, ::testing::ValuesIn(hostile_cases()),
                         [](const ::testing::TestParamInfo<HostileCase>& param) { return param.param.label; });

}  // namespace
}  // namespace orvel
