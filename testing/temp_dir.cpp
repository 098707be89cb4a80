/*
 * Gives each test its own scratch directory under the system temporary directory, removed with its
 * contents when the TempDir goes, plus helpers that write, read, link and list files there
 * directly through std::filesystem and file streams. Failures throw, except removal at destruction
 * and links the system cannot make.
 */
#include "testing/temp_dir.h"

#include <cstdio>
#include <fstream>
#include <random>
#include <set>
#include <sstream>
#include <stdexcept>
#include <system_error>

namespace orvel::testing {

TempDir::TempDir() {
  // A fresh random name until one is free: create_directory reports whether it
  // made the directory, so two tests never share one.
  std::random_device seed;
  std::mt19937_64 random(seed());
  const std::filesystem::path base = std::filesystem::temp_directory_path();
  // Up to 100 names of 48 random bits, printed as 12 hex digits; create_directory returns false
  // for a taken name and throws on other errors, and after 100 taken names the constructor throws.
  for (int attempt = 0; attempt < 100; ++attempt) {
    char name[32];
    std::snprintf(name, sizeof name, "orvel-test-%012llx",
                  static_cast<unsigned long long>(random() & 0xffffffffffffULL));
    if (std::filesystem::create_directory(base / name)) {
      path_ = base / name;
      return;
    }
  }
  throw std::runtime_error("cannot create a temporary directory in " + base.string());
}

TempDir::~TempDir() {
  std::error_code ignored;
  // Errors are dropped because a destructor must not throw, and a test may already have removed
  // the tree itself.
  std::filesystem::remove_all(path_, ignored);
}

std::string generic_text(const std::filesystem::path& path) {
  const std::u8string text = path.generic_u8string();
  // Copies the char8_t units byte for byte, so the result holds UTF-8 whatever the platform's
  // native path encoding.
  return std::string(text.begin(), text.end());
}

void write_test_file(const std::filesystem::path& path, std::string_view contents) {
  // Missing parents are made first so a test can write a deep path in one call; an existing file
  // is truncated.
  if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(contents.data(), static_cast<std::streamsize>(contents.size()));
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

std::string read_test_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path.string());
  std::ostringstream buffer;
  buffer << in.rdbuf();
  return buffer.str();
}

bool try_create_symlink(const std::filesystem::path& target, const std::filesystem::path& link, LinkTo kind) {
  std::error_code error;
  if (kind == LinkTo::Directory) {
    std::filesystem::create_directory_symlink(target, link, error);
  } else {
    std::filesystem::create_symlink(target, link, error);
  }
  if (!error) return true;
  // Only these three errors count as the system making no links; they return false so the caller
  // can skip.
  if (error == std::errc::function_not_supported || error == std::errc::operation_not_supported ||
      error == std::errc::operation_not_permitted) {
    return false;
  }
  throw std::filesystem::filesystem_error("cannot create a symbolic link", target, link, error);
}

std::string describe_tree(const std::filesystem::path& root) {
  std::set<std::string> lines;
  for (auto it = std::filesystem::recursive_directory_iterator(root); it != std::filesystem::end(it); ++it) {
    // Lexical: relative() would resolve a link to its target.
    const auto relative = it->path().lexically_relative(root).generic_string();
    // Checked before is_directory, which follows the link; the iterator does not descend into
    // linked directories, so each link is one line naming its stored target.
    if (it->is_symlink()) {
      lines.insert(relative + " -> " + std::filesystem::read_symlink(it->path()).string());
    } else if (it->is_directory()) {
      lines.insert(relative + "/");
    } else {
      lines.insert(relative + "=" + read_test_file(it->path()));
    }
  }
  std::string out;
  for (const auto& line : lines) out += line + "\n";
  return out;
}

}  // namespace orvel::testing
