// The legacy archive check and the extraction on arbitrary archive bytes.
// Each must end with success or an error, and the extraction must write
// nothing outside its destination: a canary directory beside the destination,
// and everything else around it, stay exactly as they were. An extraction
// that succeeds has produced at least one regular file and no link.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>

#include "archives/extraction.h"
#include "archives/manifest.h"
#include "archives/zip_check.h"
#include "fuzz/fuzz_check.h"
#include "testing/fault_env.h"
#include "testing/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using orvel::fuzz::check;
using orvel::testing::describe_tree;
using orvel::testing::write_test_file;

// work/archive.zip, work/out/staging (the destination), work/out/canary.
struct Workspace {
  orvel::testing::TempDir dir;
  fs::path archive = dir / "archive.zip";
  fs::path destination = dir / "out" / "staging";
  fs::path canary = dir / "out" / "canary";

  Workspace() { write_test_file(canary / "canary.txt", "must never change"); }
};

Workspace& workspace() {
  static Workspace instance;
  return instance;
}

// Everything in the workspace except the destination's contents.
std::string surroundings(const Workspace& work) {
  std::string text;
  for (auto it = fs::recursive_directory_iterator(work.dir.path()); it != fs::end(it); ++it) {
    if (it->path() == work.destination) {
      it.disable_recursion_pending();
      continue;
    }
    text += it->path().string() + (it->is_symlink() ? " link" : "") + "\n";
  }
  return text + describe_tree(work.canary);
}

bool holds_link_or_special(const fs::path& root) {
  for (auto it = fs::recursive_directory_iterator(root); it != fs::end(it); ++it) {
    if (!it->is_symlink() && (it->is_regular_file() || it->is_directory())) continue;
    return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Workspace& work = workspace();
  fs::remove_all(work.destination);
  fs::create_directories(work.destination);
  write_test_file(work.archive, std::string(reinterpret_cast<const char*>(data), size));
  const std::string before = surroundings(work);

  orvel::testing::FaultEnv fault_env;
  orvel::ScopedEnv scoped(fault_env);
  // Either outcome is fine; what matters is that it ends and writes nothing.
  (void)orvel::validate_archive_legacy(work.archive);
  check(surroundings(work) == before, "the legacy check writes nothing");
  check(fs::is_empty(work.destination), "the legacy check writes nothing");

  // Extraction runs whatever the check said: the pipeline never extracts an
  // unchecked archive, but extraction must stay safe on its own.
  const auto extracted = orvel::extract_archive(work.archive, work.destination);
  check(surroundings(work) == before, "extraction writes nothing outside its destination");
  check(!holds_link_or_special(work.destination), "extraction never creates a link");
  if (extracted) {
    auto found = orvel::contains_regular_file(work.destination);
    check(found && *found, "a successful extraction produced a regular file");
  }
  return 0;
}
