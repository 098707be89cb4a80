/*
 * Gives tests a scratch directory and whole-file helpers. TempDir makes a fresh, uniquely named
 * directory under the system temporary directory and removes it with all its contents when
 * destroyed. write_test_file and read_test_file move whole files in binary mode. describe_tree
 * flattens a tree into one sorted text listing, so a test can compare a whole tree with a single
 * string.
 */
#include "temp_dir.h"

#include <stdlib.h>

#include <fstream>
#include <set>
#include <sstream>
#include <stdexcept>

namespace orvel::testing {

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "orvel-test-XXXXXX").string();
  // mkdtemp rewrites the trailing XXXXXX in place, so the pattern must be a mutable string, and
  // its edited value becomes the path.
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  // Errors are ignored because a destructor must not throw.
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

void write_test_file(const std::filesystem::path& path, std::string_view contents) {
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

std::string describe_tree(const std::filesystem::path& root) {
  // The set sorts the lines, so the listing does not depend on the order of directory iteration.
  std::set<std::string> lines;
  for (auto it = std::filesystem::recursive_directory_iterator(root); it != std::filesystem::end(it); ++it) {
    // Lexical: relative() would resolve a link to its target.
    const auto relative = it->path().lexically_relative(root).generic_string();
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
