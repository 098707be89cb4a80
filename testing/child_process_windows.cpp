/*
 * Starts the running test program again as a child that runs one test, and lets parent and child
 * talk through files in a directory they share. The parent sets an environment variable just
 * before CreateProcessW, so the child inherits it, and removes it right after; child_directory()
 * reads it back in the child. The child hands over text with report_to_parent(), which
 * wait_for_report() polls for. The parent's signal() creates a file that wait_for_parent() polls
 * for. The destructor kills a child that is still running before it closes the handle.
 */
#include "testing/child_process_windows.h"

#include <windows.h>

#include <stdexcept>
#include <thread>

#include "core/env.h"
#include "core/error_windows.h"
#include "testing/temp_dir.h"

namespace orvel::testing {
namespace {

// The child's directory travels in its environment, which it inherits.
constexpr const char* kDirectoryVariable = "ORVEL_TEST_CHILD_DIRECTORY";
// SetEnvironmentVariableW needs the wide form; it must spell the same name as kDirectoryVariable,
// which the child reads through the Env.
constexpr const wchar_t* kDirectoryVariableWide = L"ORVEL_TEST_CHILD_DIRECTORY";
constexpr std::string_view kReportName = "child-report";
constexpr std::string_view kSignalName = "parent-signal";
constexpr std::chrono::milliseconds kPollInterval{10};
// TerminateProcess gives a killed child this exit code, so wait_for_exit() after kill() reports 3.
constexpr DWORD kKilledExitCode = 3;
constexpr DWORD kLongestWaitForAKilledChild = 30'000;

std::wstring this_program() {
  // GetModuleFileNameW returns the buffer size when it had to cut the path short. A length below
  // the size therefore means the whole path fit; otherwise the buffer doubles (260, 520, …) and
  // the call is tried again.
  std::wstring program(MAX_PATH, L'\0');
  for (;;) {
    const DWORD length = ::GetModuleFileNameW(nullptr, program.data(), static_cast<DWORD>(program.size()));
    if (length == 0) throw std::runtime_error("cannot name this program: " + last_windows_error().text());
    if (length < program.size()) {
      program.resize(length);
      return program;
    }
    program.resize(program.size() * 2);
  }
}

HANDLE handle_of(void* process) { return static_cast<HANDLE>(process); }

bool has_ended(void* process, DWORD milliseconds = 0) {
  return ::WaitForSingleObject(handle_of(process), milliseconds) == WAIT_OBJECT_0;
}

}  // namespace

ChildProcess::ChildProcess(std::string_view test_name, const std::filesystem::path& directory) : directory_(directory) {
  const std::wstring program = this_program();
  // The quotes keep a program path with spaces as one argument; the test name goes to the filter
  // as given.
  std::wstring command = L"\"" + program + L"\" --gtest_filter=" + path_from_utf8(test_name).native();
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION started{};
  ::SetEnvironmentVariableW(kDirectoryVariableWide, directory.c_str());
  const BOOL created = ::CreateProcessW(program.c_str(), command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                                        &startup, &started);
  // Taken before SetEnvironmentVariableW runs, because that call may replace the last error.
  const Error refusal = last_windows_error();
  ::SetEnvironmentVariableW(kDirectoryVariableWide, nullptr);
  if (!created) throw std::runtime_error("cannot start the child process: " + refusal.text());
  ::CloseHandle(started.hThread);
  process_ = started.hProcess;
}

ChildProcess::~ChildProcess() {
  kill();
  ::CloseHandle(handle_of(process_));
}

std::optional<std::string> ChildProcess::wait_for_report(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // Read before the child's end is checked: it may report and end at once.
    // The read shares everything, so the handle of the child's rename, which
    // may still be open, does not refuse it.
    if (auto report = read_whole_file(directory_ / kReportName)) return *report;
    // The deadline is checked after a read, so even a zero timeout reads once.
    if (has_ended(process_) || std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(kPollInterval);
  }
}

std::optional<unsigned long> ChildProcess::wait_for_exit(std::chrono::milliseconds timeout) {
  // has_ended() is true only on WAIT_OBJECT_0, so a failed wait also yields absent.
  if (!has_ended(process_, static_cast<DWORD>(timeout.count()))) return std::nullopt;
  DWORD code = 0;
  if (!::GetExitCodeProcess(handle_of(process_), &code)) return std::nullopt;
  return code;
}

void ChildProcess::kill() {
  // A child that already ended keeps its own exit code; the destructor relies on this.
  if (has_ended(process_)) return;
  ::TerminateProcess(handle_of(process_), kKilledExitCode);
  (void)has_ended(process_, kLongestWaitForAKilledChild);
}

// An empty file: only its existence is the signal.
void ChildProcess::signal() { write_test_file(directory_ / kSignalName, ""); }

std::optional<std::filesystem::path> child_directory() {
  auto directory = system_env().get_environment(kDirectoryVariable);
  if (!directory) return std::nullopt;
  return path_from_utf8(*directory);
}

void report_to_parent(std::string_view text) {
  const auto directory = child_directory();
  if (!directory) throw std::runtime_error("not a child process: nobody to report to");
  // Written beside and renamed into place, so the parent never reads half of it.
  const std::filesystem::path partial = *directory / (std::string(kReportName) + ".partial");
  write_test_file(partial, text);
  // The report appears under its final name only once it is complete.
  std::filesystem::rename(partial, *directory / kReportName);
}

bool wait_for_parent(std::chrono::milliseconds timeout) {
  const auto directory = child_directory();
  if (!directory) throw std::runtime_error("not a child process: no parent to wait for");
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // Polls every kPollInterval for the file that signal() creates.
  while (!path_exists(*directory / kSignalName)) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(kPollInterval);
  }
  return true;
}

}  // namespace orvel::testing
