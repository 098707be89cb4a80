#include "archives/read_ahead_file.h"

#include <gtest/gtest.h>

#include <string>

#include "testing/temp_dir.h"

namespace orvel {
namespace {

TEST(ReadAheadFileTest, ReadsTheFileAsItIsWhereverAReadStartsAndEnds) {
  testing::TempDir dir;
  std::string contents(2 * kReadAheadBytes + 100, '\0');
  for (std::size_t i = 0; i < contents.size(); ++i) contents[i] = static_cast<char>((i * 131) ^ (i >> 9));
  testing::write_test_file(dir / "file", contents);
  auto handle = env().open_file(dir / "file", OpenMode::Read);
  ASSERT_TRUE(handle.has_value());
  ReadAheadFile file(std::move(*handle), contents.size());

  struct Case {
    std::uint64_t offset;
    std::size_t length;
    std::size_t expected;  // bytes read
  };
  const Case cases[] = {
      {0, 30, 30},
      {30, 100, 100},                         // inside the block read for the first
      {kReadAheadBytes - 10, 30, 30},         // across the block's end
      {5, kReadAheadBytes, kReadAheadBytes},  // a block or more: straight from the file
      {contents.size() - 20, 30, 20},         // short only at the end of the file
      {contents.size(), 30, 0},               // at the end
      {contents.size() + 1000, 30, 0},        // beyond it
      {40, 10, 10},                           // back before the block last read
  };
  for (const Case& c : cases) {
    std::string buffer(c.length, '\x55');
    auto count = file.read_at(c.offset, std::as_writable_bytes(std::span(buffer)));
    ASSERT_TRUE(count.has_value()) << c.offset;
    ASSERT_EQ(*count, c.expected) << c.offset;
    EXPECT_EQ(buffer.substr(0, *count), contents.substr(std::min<std::size_t>(c.offset, contents.size()), *count))
        << c.offset;
  }
}

}  // namespace
}  // namespace orvel
