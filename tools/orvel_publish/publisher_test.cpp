/*
 * Runs publish against a scratch directory. Each module made by the fixture holds an executable
 * named like the module, a nested data file and a README. Requests go to work_/out with a fixed
 * https base address and the linux_x64 platform. The tests check the written release tree,
 * identical digests for identical trees, refusal to overwrite, the merging of versions in the
 * index, and the refusal of inputs and link-holding modules.
 */
#include "orvel_publish/publisher.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "testing/temp_dir.h"

namespace orvel::publish {
namespace {

using testing::read_test_file;
using testing::TempDir;
using testing::write_test_file;

class PublisherTest : public ::testing::Test {
 protected:
  // The top-level file named like the module is the one the publisher marks executable.
  std::filesystem::path make_module(const std::string& name, const std::string& contents = "payload") {
    const auto dir = work_ / "modules" / name;
    write_test_file(dir / name, "#!/bin/sh\necho " + name + "\n");
    write_test_file(dir / "data" / "content.txt", contents);
    write_test_file(dir / "README.txt", "read me");
    return dir;
  }

  // Unlisted fields keep their defaults: overwrite refused, no signing key, 30 days.
  PublishRequest request(std::vector<std::filesystem::path> modules, const std::string& version = "1.0.0") {
    return {
        .base_url = "https://127.0.0.1:8443/releases",
        .out_dir = work_ / "out",
        .version = version,
        .platform = "linux_x64",
        .module_dirs = std::move(modules),
    };
  }

  nlohmann::json read_json(const std::filesystem::path& path) { return nlohmann::json::parse(read_test_file(path)); }

  TempDir work_;
};

TEST_F(PublisherTest, WritesTheReleaseTree) {
  auto published = publish(request({make_module("Orvel_Node"), make_module("Orvel_Server")}));
  ASSERT_TRUE(published) << published.error().text();
  ASSERT_EQ(published->size(), 2u);

  const auto out = work_ / "out";
  EXPECT_EQ(read_json(out / "api" / "v2" / "updater-config"),
            (nlohmann::json{{"pkgIndex", "https://127.0.0.1:8443/releases/index.json"},
                            {"url", "https://127.0.0.1:8443/releases/"}}));
  const auto index = read_json(out / "index.json");
  EXPECT_TRUE(index["1.0.0"]["linux_x64"].contains("Orvel_Node"));
  EXPECT_TRUE(index["1.0.0"]["linux_x64"].contains("Orvel_Server"));
  const auto manifest = read_json(out / "1.0.0" / "linux_x64" / "Orvel_Node.zip.manifest.json");
  EXPECT_EQ(manifest["version"], "1.0.0");
  // Results come back in the order the module directories were given, so [0] is Orvel_Node.
  EXPECT_EQ(manifest["zipSha256"], (*published)[0].sha256);
  // The temporary archive must have been renamed away, not left beside the real one.
  EXPECT_FALSE(std::filesystem::exists(out / "1.0.0" / "linux_x64" / "Orvel_Node.zip.publishing"));
}

TEST_F(PublisherTest, SameTreeGivesTheSameDigest) {
  const auto module = make_module("Orvel_Node");
  auto first = publish(request({module}));
  ASSERT_TRUE(first) << first.error().text();
  // Touch the files: times must not leak into the archive.
  std::filesystem::last_write_time(module / "README.txt", std::filesystem::file_time_type::clock::now());
  auto req = request({module});
  req.overwrite = Overwrite::Allow;
  auto second = publish(req);
  ASSERT_TRUE(second) << second.error().text();
  EXPECT_EQ((*first)[0].sha256, (*second)[0].sha256);
}

TEST_F(PublisherTest, RefusesToOverwriteUnlessAllowed) {
  const auto module = make_module("Orvel_Node");
  ASSERT_TRUE(publish(request({module})));
  // The refusal depends on the existing archive, not on whether the contents changed.
  write_test_file(module / "README.txt", "changed");
  auto refused = publish(request({module}));
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().text().find("is already published"), std::string::npos);
  auto req = request({module});
  req.overwrite = Overwrite::Allow;
  EXPECT_TRUE(publish(req));
}

TEST_F(PublisherTest, NewVersionKeepsTheOldOnesInTheIndex) {
  ASSERT_TRUE(publish(request({make_module("Orvel_Node")}, "1.0.0")));
  // A different version goes to a new directory, so no overwrite is needed even though the module
  // directory is rewritten.
  ASSERT_TRUE(publish(request({make_module("Orvel_Node", "newer")}, "1.1.0")));
  const auto index = read_json(work_ / "out" / "index.json");
  EXPECT_TRUE(index.contains("1.0.0"));
  EXPECT_TRUE(index.contains("1.1.0"));
}

TEST_F(PublisherTest, RefusesInputsTheUpdaterWouldRefuse) {
  const auto good = make_module("Orvel_Node");
  struct Case {
    const char* name;
    PublishRequest req;
    const char* message_part;
  };
  // Orvel_Server must hold its executable, and this directory does not.
  auto no_exe = work_ / "modules" / "Orvel_Server";
  write_test_file(no_exe / "lib.txt", "x");
  auto bad_name = work_ / "modules" / "bad name";
  write_test_file(bad_name / "x.txt", "x");

  std::vector<Case> cases = {
      {"missing executable", request({no_exe}), "Archive is missing its executable: "},
      {"invalid module name", request({bad_name}), "Invalid path component: bad name"},
      {"invalid version", request({good}, "1.0.0."), "Invalid path component: 1.0.0."},
  };
  // Only a system that is not Windows can hold such a file to publish.
  auto device_file = work_ / "modules" / "Tools";
  write_test_file(device_file / "aux.c", "x");
  // Where the file system refuses the device name "aux.c", the file does not exist and the case is
  // left out.
  if (std::filesystem::is_regular_file(device_file / "aux.c")) {
    auto for_windows = request({device_file});
    for_windows.platform = "win32_x64";
    cases.push_back({"Windows device name in a Windows release", for_windows,
                     "Cannot publish for win32_x64: Zip entry name is not valid on Windows: aux.c"});
  }
  // Refused even though the platform here is linux_x64.
  cases.push_back({"device name as version", request({good}, "CON"), "Invalid path component: CON"});
  auto plain_http = request({good});
  plain_http.base_url = "http://127.0.0.1/releases/";
  cases.push_back({"plain http", plain_http, "must start with https://"});
  // Every case must fail, and its message must contain the expected part.
  for (const auto& c : cases) {
    auto result = publish(c.req);
    ASSERT_FALSE(result) << c.name;
    EXPECT_NE(result.error().text().find(c.message_part), std::string::npos) << c.name << ": " << result.error().text();
  }
}

TEST_F(PublisherTest, RefusesAModuleHoldingALink) {
  auto with_link = make_module("Linked");
  write_test_file(work_ / "secret.txt", "not part of any module");
  // Skipped where the system cannot create symbolic links.
  if (!testing::try_create_symlink(work_ / "secret.txt", with_link / "passwd")) {
    GTEST_SKIP() << testing::kNoSymlinks;
  }
  auto result = publish(request({with_link}));
  ASSERT_FALSE(result);
  EXPECT_NE(result.error().text().find("Refusing to publish a link or special file: "), std::string::npos)
      << result.error().text();
}

}  // namespace
}  // namespace orvel::publish
