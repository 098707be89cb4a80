#pragma once

// An archive file read through one block read ahead. Opening a ZIP archive
// reads every central-directory record and every local header on its own, a
// few dozen bytes at a time in rising order; served from a block, an archive
// of many entries costs a few system calls rather than several per entry.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "core/env.h"

namespace orvel {

inline constexpr std::size_t kReadAheadBytes = 65'536;

class ReadAheadFile {
 public:
  ReadAheadFile(FileHandle file, std::uint64_t size) : file_(std::move(file)), size_(size) {}

  [[nodiscard]] std::uint64_t size() const { return size_; }

  // Reads buffer.size() bytes at `offset`, fewer only where the file ends.
  // Reads of a block or more go straight to the file.
  [[nodiscard]] Result<std::size_t> read_at(std::uint64_t offset, std::span<std::byte> buffer);

 private:
  [[nodiscard]] bool holds(std::uint64_t offset, std::size_t length) const;
  [[nodiscard]] Status fill_block(std::uint64_t offset);
  [[nodiscard]] Result<std::size_t> read_from_file(std::uint64_t offset, std::span<std::byte> buffer);

  FileHandle file_;
  std::uint64_t size_ = 0;
  std::vector<std::byte> block_;  // the file's bytes from block_offset_ on
  std::uint64_t block_offset_ = 0;
};

}  // namespace orvel
