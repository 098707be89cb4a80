// Entry names under the installation's name rules: an archive whose names
// Windows cannot hold, or whose entries Windows would fold onto one another,
// is refused on a Windows installation and accepted as before on a POSIX one.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "archives/extraction.h"
#include "archives/zip_check.h"
#include "archives/zip_reader.h"
#include "json/text.h"
#include "testing/temp_dir.h"
#include "testing/zip_builder.h"

namespace orvel {
namespace {

using testing::build_zip;
using testing::describe_tree;
using testing::read_test_file;
using testing::TempDir;
using testing::ZipTestEntry;

constexpr const char* kWindows = "win32";  // the Windows Env's name for its system
constexpr const char* kLinux = "Linux";

// The real system under the given name, so that the name rules can be tried
// on every platform.
class NamedSystemEnv : public EnvWrapper {
 public:
  explicit NamedSystemEnv(std::string os) : EnvWrapper(system_env()), os_(std::move(os)) {}
  SystemName system_name() override { return {os_, target().system_name().machine}; }

 private:
  std::string os_;
};

std::vector<ZipTestEntry> files_named(const std::vector<std::string>& names) {
  std::vector<ZipTestEntry> entries;
  for (const std::string& name : names) entries.emplace_back(name, name.ends_with('/') ? "" : "content of " + name);
  return entries;
}

class WindowsNamesTest : public ::testing::Test {
 protected:
  Status check_as(const char* os) {
    NamedSystemEnv named(os);
    ScopedEnv scoped(named);
    return validate_archive_legacy(archive);
  }
  Status extract_as(const char* os) {
    std::filesystem::create_directories(destination);
    NamedSystemEnv named(os);
    ScopedEnv scoped(named);
    return extract_archive(archive, destination);
  }

  TempDir dir;
  Path archive = dir / "m.zip";
  Path destination = dir / "staging";
};

void expect_refused(const Status& status, const std::string& error) {
  ASSERT_FALSE(status) << "expected: " << error;
  EXPECT_EQ(status.error().kind(), ErrorKind::InvalidInput);
  EXPECT_EQ(status.error().text(), error);
}

// ---------------------------------------------------------------------------
// One entry's name

struct EntryNameCase {
  std::string name;
  std::optional<std::string> windows_error;  // absent: accepted
  std::optional<std::string> posix_error;
};

class EntryNames : public WindowsNamesTest, public ::testing::WithParamInterface<EntryNameCase> {};

TEST_P(EntryNames, FollowTheInstallationsRules) {
  const EntryNameCase& c = GetParam();
  build_zip(archive, files_named({"first.txt", c.name}));
  const std::string before = describe_tree(dir.path());

  const Status on_windows = check_as(kWindows);
  if (c.windows_error) {
    expect_refused(on_windows, *c.windows_error);
  } else {
    EXPECT_TRUE(on_windows) << on_windows.error().text();
  }
  const Status on_linux = check_as(kLinux);
  if (c.posix_error) {
    expect_refused(on_linux, *c.posix_error);
  } else {
    EXPECT_TRUE(on_linux) << on_linux.error().text();
  }
  EXPECT_EQ(describe_tree(dir.path()), before);
}

EntryNameCase not_on_windows(const std::string& name) {
  return {name, "Zip entry name is not valid on Windows: " + name, std::nullopt};
}

EntryNameCase escapes(const std::string& name) {
  const std::string error = "Zip entry escapes destination directory: " + name;
  return {name, error, error};
}

const std::string kLongName = "bin/CON/" + std::string(600, 'x');

INSTANTIATE_TEST_SUITE_P(Table, EntryNames,
                         ::testing::Values(EntryNameCase{"bin/app.dll", std::nullopt, std::nullopt},
                                           EntryNameCase{"CONFIG/LPT/com0.txt", std::nullopt, std::nullopt},
                                           EntryNameCase{".hidden/caf\xC3\xA9 menu.txt", std::nullopt, std::nullopt},
                                           // Device names, in any component, a directory entry's included.
                                           not_on_windows("CON"), not_on_windows("docs/aux.txt"),
                                           not_on_windows("nul/readme.txt"), not_on_windows("logs/Com1 .log"),
                                           not_on_windows("LPT\xC2\xB2.txt"), not_on_windows("AUX/"),
                                           not_on_windows("conin$"),
                                           // A name Windows would open under another name, or not at all.
                                           not_on_windows("dir./x.txt"), not_on_windows("x.txt "),
                                           not_on_windows("file.txt:stream"), not_on_windows("a/b:c"),
                                           not_on_windows("q?.txt"), not_on_windows("a*b"), not_on_windows("pipe|x"),
                                           not_on_windows("lt<gt>"), not_on_windows("say\"so\""),
                                           not_on_windows("tab\tname.txt"), not_on_windows("line\nbreak"),
                                           // A component that a later ".." takes back is still opened on the way.
                                           not_on_windows("aux/../fine.txt"),
                                           // Escaping is judged first, under both rules.
                                           escapes("../CON"), escapes("C:x.txt"), escapes("\\\\server\\nul"),
                                           // Names are quoted shortened, as in every refusal.
                                           EntryNameCase{kLongName,
                                                         "Zip entry name is not valid on Windows: " +
                                                             json::shorten_text(kLongName, json::kMaxQuotedBytes),
                                                         std::nullopt}));

// ---------------------------------------------------------------------------
// Entries that Windows folds onto one another

struct CollisionCase {
  std::vector<std::string> names;
  std::optional<std::string> colliding;  // the file the error names; absent: accepted
};

class CaseCollisions : public WindowsNamesTest, public ::testing::WithParamInterface<CollisionCase> {};

TEST_P(CaseCollisions, AreRefusedOnlyUnderWindowsRules) {
  const CollisionCase& c = GetParam();
  build_zip(archive, files_named(c.names));

  const Status on_windows = check_as(kWindows);
  if (c.colliding) {
    expect_refused(on_windows, "Zip entries collide ignoring case: " + *c.colliding);
  } else {
    EXPECT_TRUE(on_windows) << on_windows.error().text();
  }
  const Status on_linux = check_as(kLinux);
  EXPECT_TRUE(on_linux) << on_linux.error().text();
}

INSTANTIATE_TEST_SUITE_P(
    Table, CaseCollisions,
    ::testing::Values(
        // A file with a file.
        CollisionCase{{"Readme.txt", "bin/x", "README.TXT"}, "Readme.txt"},
        CollisionCase{{"Bin/Tool.exe", "bin/tool.EXE"}, "Bin/Tool.exe"}, CollisionCase{{"a/x", "A/./X"}, "a/x"},
        // A file with a directory: an entry's own, or one above another entry.
        CollisionCase{{"a", "A/"}, "a"}, CollisionCase{{"a", "a-b", "a.txt", "A/x"}, "a"},
        CollisionCase{{"lib/A/x", "lib/a"}, "lib/a"},
        // A directory named as an entry and as a parent, in either order, is one directory.
        CollisionCase{{"A/", "a/x"}, std::nullopt}, CollisionCase{{"docs/x", "DOCS/", "Docs/y"}, std::nullopt},
        // A path written alike twice fares as on every system.
        CollisionCase{{"a/x", "a/./x"}, std::nullopt},
        // Near misses.
        CollisionCase{{"ab", "a/b", "a-b/x"}, std::nullopt}, CollisionCase{{"a.txt", "a.txt.bak"}, std::nullopt}));

// ---------------------------------------------------------------------------
// Extraction

TEST_F(WindowsNamesTest, ExtractionRefusesCollisionsBeforeWritingAnything) {
  build_zip(archive, files_named({"first.txt", "dir/a.txt", "more/b.txt", "DIR/A.TXT"}));
  expect_refused(extract_as(kWindows), "Zip entries collide ignoring case: dir/a.txt");
  EXPECT_EQ(describe_tree(destination), "");
}

TEST_F(WindowsNamesTest, ExtractionRefusesNamesWindowsCannotHold) {
  build_zip(archive, files_named({"first.txt", "second.txt", "bin/nul.dll"}));
  expect_refused(extract_as(kWindows), "Zip entry name is not valid on Windows: bin/nul.dll");
}

TEST_F(WindowsNamesTest, ExtractionMergesADirectoryNamedTwoWays) {
  build_zip(archive, files_named({"Data/", "data/x.txt", "top.txt"}));
  const Status extracted = extract_as(kWindows);
  ASSERT_TRUE(extracted) << extracted.error().text();
  EXPECT_EQ(read_test_file(destination / "data" / "x.txt"), "content of data/x.txt");
}

}  // namespace
}  // namespace orvel
