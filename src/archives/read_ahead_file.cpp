/*
 * Serves small positioned reads from one cached block of up to kReadAheadBytes. The block is
 * refilled at the requested offset whenever the asked range is not wholly inside it. Reads of a
 * block or more go straight to the file and leave the block as it was.
 */
#include "archives/read_ahead_file.h"

#include <algorithm>

namespace orvel {

Result<std::size_t> ReadAheadFile::read_at(std::uint64_t offset, std::span<std::byte> buffer) {
  if (buffer.size() >= kReadAheadBytes) return read_from_file(offset, buffer);
  if (!holds(offset, buffer.size())) {
    if (auto filled = fill_block(offset); !filled) return fail(filled.error());
  }
  const auto start = static_cast<std::size_t>(offset - block_offset_);
  const std::size_t count = std::min(buffer.size(), block_.size() - start);
  std::copy_n(block_.begin() + static_cast<std::ptrdiff_t>(start), count, buffer.begin());
  return count;
}

bool ReadAheadFile::holds(std::uint64_t offset, std::size_t length) const {
  // Example: a block at 0 holding 65536 bytes does not hold 30 bytes at 65526, so it is refilled
  // from 65526.
  return offset >= block_offset_ && offset - block_offset_ <= block_.size() &&
         length <= block_.size() - (offset - block_offset_);
}

Status ReadAheadFile::fill_block(std::uint64_t offset) {
  block_.resize(kReadAheadBytes);
  auto count = read_from_file(offset, block_);
  if (!count) {
    // Cleared on failure so no stale bytes are served under the old block_offset_.
    block_.clear();
    return fail(count.error());
  }
  block_.resize(*count);
  block_offset_ = offset;
  return {};
}

// Short reads are continued: only the end of the file ends one early.
Result<std::size_t> ReadAheadFile::read_from_file(std::uint64_t offset, std::span<std::byte> buffer) {
  std::size_t done = 0;
  while (done < buffer.size()) {
    auto count = env().read_at(file_, offset + done, buffer.subspan(done));
    if (!count) return fail(count.error());
    if (*count == 0) break;
    done += *count;
  }
  return done;
}

}  // namespace orvel
