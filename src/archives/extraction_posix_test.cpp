// What the extraction makes of the modes an archive records, where the file
// system has permission bits to hold them.
#include <gtest/gtest.h>

#include <filesystem>

#include "archives/extraction.h"
#include "archives/zip_reader.h"
#include "testing/temp_dir.h"
#include "testing/zip_builder.h"

namespace orvel {
namespace {

namespace fs = std::filesystem;
using testing::build_zip;
using testing::TempDir;
using testing::unix_mode_attributes;
using testing::ZipTestEntry;

// Only the permission to run a program packed on Unix is carried over.
TEST(ExtractArchivePermissions, UnixProgramsStayRunnableAndNothingElseOfTheModeIsApplied) {
  TempDir dir;
  const fs::path destination = dir / "new";
  fs::create_directories(destination);
  build_zip(dir / "module.zip",
            {ZipTestEntry{"Orvel_Node", "#!/bin/sh\n"}.made_by(kZipMadeOnUnix, unix_mode_attributes(0104755)),
             ZipTestEntry{"data.txt", "x"}.made_by(kZipMadeOnUnix, unix_mode_attributes(0100644)),
             ZipTestEntry{"app.exe", "x"}.made_by(kZipMadeOnWindowsNtfs, 0x20)});

  const Status extracted = extract_archive(dir / "module.zip", destination);
  ASSERT_TRUE(extracted.has_value()) << extracted.error().text();
  const auto program = fs::status(destination / "Orvel_Node").permissions();
  EXPECT_NE(program & fs::perms::owner_exec, fs::perms::none);
  EXPECT_EQ(program & fs::perms::set_uid, fs::perms::none);
  for (const char* name : {"data.txt", "app.exe"}) {
    EXPECT_EQ(fs::status(destination / name).permissions() & fs::perms::owner_exec, fs::perms::none) << name;
  }
}

}  // namespace
}  // namespace orvel
