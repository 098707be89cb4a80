#pragma once

// Work on the entries of one archive spread over a few threads.
//
// Inflating and checking entries is processor-bound, and the entries of a ZIP
// archive are independent of each other, so several threads, each with its
// own reader of the archive, get through them in a fraction of the time. The
// outcome is the one a single pass in index order would give: success when
// every entry passes, otherwise the error of the first failing entry in the
// order given. Entries after a known failure are not started; entries before
// it always finish, so a lower failure is never missed.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>

#include "archives/zip_reader.h"
#include "core/env.h"

namespace orvel {

// The most threads one archive is worked on with; more buys nothing on the
// machines this runs on, and every thread holds its own copy of the
// archive's central directory.
inline constexpr unsigned kMaxEntryWorkers = 4;
// Fewer entries than this per thread are not worth a thread (and a second
// reading of the central directory).
inline constexpr std::size_t kEntriesPerWorker = 8;

// Threads worth using here: the processors the system offers, at most
// kMaxEntryWorkers, at least one.
[[nodiscard]] unsigned entry_worker_count();

// Does the work for one entry with the worker's own reader and buffer.
using EntryTask = std::function<Status(ZipArchive& archive, std::uint64_t index, std::span<std::byte> buffer)>;

// Runs `task` for every index of `indices` on up to `workers` threads, one
// per kEntriesPerWorker entries (the
// calling thread among them, with `archive`; the others open their own
// reader of `archive_path`). A thread that cannot be started, or whose reader
// cannot be opened, just leaves its share to the others.
[[nodiscard]] Status run_entry_tasks(ZipArchive& archive, const Path& archive_path,
                                     std::span<const std::uint64_t> indices, unsigned workers, std::size_t buffer_bytes,
                                     const EntryTask& task);

}  // namespace orvel
