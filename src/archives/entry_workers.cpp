/*
 * Runs one task per archive entry on the calling thread plus a few helper threads, each with its
 * own reader and copy buffer. Threads pull positions from a shared counter in EntryQueue instead
 * of being given fixed shares, so a thread that never starts or never opens its reader leaves no
 * entries undone. A failure lowers the recorded failure position and keeps its error; positions
 * after it are no longer handed out. run_entry_tasks joins every helper before it reads the
 * outcome.
 */
#include "archives/entry_workers.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace orvel {
namespace {

// The shared state of one run: the next position to take, and the first
// failure by position.
class EntryQueue {
 public:
  explicit EntryQueue(std::span<const std::uint64_t> indices) : indices_(indices), failed_at_(indices.size()) {}

  // The next position to work on, or nothing once every position is taken or
  // lies after a known failure.
  std::optional<std::size_t> take() {
    const std::size_t position = next_.fetch_add(1);
    // failed_at_ starts at the entry count, so until something fails only the end of the list
    // stops a thread. Positions below a known failure are still handed out, so a lower failure can
    // still replace it.
    if (position >= indices_.size() || position > failed_at_.load()) return std::nullopt;
    return position;
  }

  [[nodiscard]] std::uint64_t index_at(std::size_t position) const { return indices_[position]; }

  void record_failure(std::size_t position, Error error) {
    std::lock_guard lock(mutex_);
    // Only a lower position replaces the kept error. For example, if 52 fails and then 7, entry
    // 7's error wins; a failure at 52 reported after 7 is dropped. The lock keeps failed_at_ and
    // first_error_ in step.
    if (position >= failed_at_.load()) return;
    failed_at_.store(position);
    first_error_ = std::move(error);
  }

  [[nodiscard]] Status outcome() {
    std::lock_guard lock(mutex_);
    if (first_error_) return fail(*first_error_);
    return {};
  }

 private:
  std::span<const std::uint64_t> indices_;
  std::atomic<std::size_t> next_{0};
  std::atomic<std::size_t> failed_at_;
  std::mutex mutex_;
  std::optional<Error> first_error_;
};

void work_through(EntryQueue& queue, ZipArchive& archive, std::size_t buffer_bytes, const EntryTask& task) {
  std::vector<std::byte> buffer(buffer_bytes);
  while (auto position = queue.take()) {
    if (auto done = task(archive, queue.index_at(*position), buffer); !done) {
      queue.record_failure(*position, done.error());
    }
  }
}

}  // namespace

unsigned entry_worker_count() { return std::clamp(std::thread::hardware_concurrency(), 1u, kMaxEntryWorkers); }

Status run_entry_tasks(ZipArchive& archive, const Path& archive_path, std::span<const std::uint64_t> indices,
                       unsigned workers, std::size_t buffer_bytes, const EntryTask& task) {
  EntryQueue queue(indices);
  // For example, 60 indices give 60 / 8 = 7 threads worth running; with 4 workers, min(4, 7) - 1 =
  // 3 helpers. With 5 indices, 5 / 8 = 0 is raised to 1, so there are no helpers, and a workers
  // value of 0 counts as 1.
  const std::size_t threads_worth_it = std::max<std::size_t>(indices.size() / kEntriesPerWorker, 1);
  const std::size_t helpers = std::min<std::size_t>(std::max(workers, 1u), threads_worth_it) - 1;
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < helpers; ++i) {
    // The lambda holds references to queue, archive_path and task; they outlive it because every
    // started thread is joined before this function returns.
    auto started = env().start_thread([&queue, &archive_path, buffer_bytes, &task] {
      auto own = open_zip_archive(archive_path);
      if (own) work_through(queue, *own, buffer_bytes, task);
    });
    // After the first refusal no more helpers are tried; those already started keep pulling
    // positions.
    if (!started) break;
    threads.push_back(std::move(*started));
  }
  work_through(queue, archive, buffer_bytes, task);
  for (std::thread& thread : threads) thread.join();
  return queue.outcome();
}

}  // namespace orvel
