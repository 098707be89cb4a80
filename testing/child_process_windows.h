#pragma once

// A second process for the Windows tests that need one: the running test
// program started again for a single test, which learns from
// child_directory() that this time it plays the other process.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace orvel::testing {

class ChildProcess {
 public:
  // Starts this test program running only `test_name` (as a test filter
  // names it: "Suite.Test"), with `directory` for child_directory(). Throws
  // when the system refuses.
  ChildProcess(std::string_view test_name, const std::filesystem::path& directory);
  // Ends a child that is still running.
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // What the child passed to report_to_parent(); absent when the child ended
  // or `timeout` passed first.
  [[nodiscard]] std::optional<std::string> wait_for_report(std::chrono::milliseconds timeout);
  // The exit code of the child once it has ended on its own; absent when
  // `timeout` passed first.
  [[nodiscard]] std::optional<unsigned long> wait_for_exit(std::chrono::milliseconds timeout);
  // Ends the child at once, as a crash would, and waits until it is gone.
  void kill();
  // Lets the child's wait_for_parent() return.
  void signal();

 private:
  std::filesystem::path directory_;
  void* process_ = nullptr;  // the process HANDLE, kept free of <windows.h>
};

// In a child: the directory its parent gave it. Absent in a test program
// that was started any other way.
[[nodiscard]] std::optional<std::filesystem::path> child_directory();

// In a child: hands `text` to the parent's wait_for_report(), all at once.
void report_to_parent(std::string_view text);

// In a child: waits for the parent's signal(); false when `timeout` passed
// first.
[[nodiscard]] bool wait_for_parent(std::chrono::milliseconds timeout);

}  // namespace orvel::testing
