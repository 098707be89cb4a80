#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace orvel::testing {

// A fresh directory for one test, removed with everything in it afterwards.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  [[nodiscard]] const std::filesystem::path& path() const { return path_; }
  [[nodiscard]] std::filesystem::path operator/(std::string_view name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// Paths as the tests write them: UTF-8 with "/" between names on every
// platform, so faults and call logs match the same texts everywhere.
[[nodiscard]] std::string generic_text(const std::filesystem::path& path);

// Test-side file helpers (they bypass Env on purpose: they set up and inspect
// the disk the code under test works on).
void write_test_file(const std::filesystem::path& path, std::string_view contents);
[[nodiscard]] std::string read_test_file(const std::filesystem::path& path);

enum class LinkTo { File, Directory };
// Makes a symbolic link at `link` that points to `target`. False when links
// cannot be made here, for the test to skip with kNoSymlinks: Wine makes
// none, Windows only with a privilege, and the C++ library of the Windows
// build has no links at all. Any other failure throws.
[[nodiscard]] bool try_create_symlink(const std::filesystem::path& target, const std::filesystem::path& link,
                                      LinkTo kind = LinkTo::File);
inline constexpr const char* kNoSymlinks = "this system makes no symbolic links";

// Every file below `root` with its contents, as "relative/path=contents\n"
// lines in sorted order; directories as "relative/dir/". For comparing trees.
[[nodiscard]] std::string describe_tree(const std::filesystem::path& root);

}  // namespace orvel::testing
