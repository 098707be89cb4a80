// Disk faults during a whole run: a full disk while downloading, extracting,
// writing the journal, saving the configuration and writing the log; a
// failing flush; a rename refused for a while or for good. Each run must end
// with a clear error (or, for the log, not fail at all), leave the
// configuration and the live tree as they were, and the next run, with the
// disk healthy again, must settle whatever was left and finish the update.

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "testing/fault_env.h"
#include "testing/https_test_server.h"
#include "testing/os_error.h"
#include "testing/temp_dir.h"
#include "testing/test_certificates.h"
#include "testing/test_helpers.h"
#include "testing/zip_builder.h"
#include "updater/update_cycle.h"

namespace orvel {
namespace {

namespace fs = std::filesystem;
using testing::answer;
using testing::describe_tree;
using testing::EnvCall;
using testing::FaultEnv;
using testing::HttpsTestServer;
using testing::read_test_file;
using testing::ScriptedResponse;
using testing::sha256_hex;
using testing::TempDir;
using testing::write_test_file;
using testing::ZipTestEntry;

// A FaultEnv that can also break writes and flushes of chosen files: it
// remembers which path each open file has, which the plain FaultEnv does not
// know for writes.
class DiskFaultEnv : public FaultEnv {
 public:
  // Writes (or flushes) of files whose path contains `path_part` fail with
  // `error`, after `skip` of them went through.
  void fail_file(EnvCall call, std::string path_part, Error error, int skip = 0) {
    std::lock_guard lock(file_mutex_);
    file_faults_.push_back({call, std::move(path_part), std::move(error), skip});
  }
  void heal() {
    std::lock_guard lock(file_mutex_);
    file_faults_.clear();
    clear_faults();
  }

  Result<FileHandle> open_file(const Path& p, OpenMode m) override {
    auto file = FaultEnv::open_file(p, m);
    if (file) {
      std::lock_guard lock(file_mutex_);
      paths_[file->native()] = p.string();
    }
    return file;
  }
  Status write(FileHandle& f, std::span<const std::byte> d) override {
    if (auto error = injected(EnvCall::Write, f)) return fail(*error);
    return FaultEnv::write(f, d);
  }
  Status sync(FileHandle& f) override {
    if (auto error = injected(EnvCall::Sync, f)) return fail(*error);
    return FaultEnv::sync(f);
  }

 private:
  struct FileFault {
    EnvCall call;
    std::string path_part;
    Error error;
    int skip;
  };

  std::optional<Error> injected(EnvCall call, const FileHandle& file) {
    std::lock_guard lock(file_mutex_);
    const std::string& path = paths_[file.native()];
    for (FileFault& fault : file_faults_) {
      if (fault.call != call || path.find(fault.path_part) == std::string::npos) continue;
      if (fault.skip > 0) {
        --fault.skip;
        continue;
      }
      return fault.error;
    }
    return std::nullopt;
  }

  std::mutex file_mutex_;
  std::vector<FileFault> file_faults_;
  std::map<NativeHandle, std::string> paths_;
};

const Error kDiskFull = testing::os_error(ENOSPC);
const Error kIoError = testing::os_error(EIO);
const Error kAccessDenied = testing::os_error(EACCES);

// One installation with Orvel_Node 1.0.0 live and 1.2.0 published: every run
// here is an update over an existing live tree.
class DiskFaultTest : public ::testing::Test {
 protected:
  DiskFaultTest() {
    env_.set_current_directory(dir_.path());
    env_.set_executable_path(install_ / "Orvel_Updater");
    for (const char* variable : {"rootDataPath", "maxLogSizeMB", "platform_arch"}) {
      env_.set_environment(variable, std::nullopt);
    }
    write_test_file(dir_ / "ca.pem", testing::test_authority().certificate_pem());
    options_.config_url = server_.url("/api/v2/updater-config");
    options_.index_attempts = 1;
    options_.min_archive_bytes = 1;
    options_.extra_ca_file = dir_ / "ca.pem";
    server_.respond("/api/v2/updater-config", answer(200, R"({"pkgIndex": ")" + server_.url("/index.json") +
                                                              R"(", "url": ")" + server_.url("/dl/") + R"("})"));
    server_.respond("/index.json", answer(200, R"({"1.2.0": {"linux_x64": {"Orvel_Node": ""}}})"));
    publish();

    UpdaterConfig config = default_config();
    config.platform_arch = "linux_x64";
    config.modules = {{"Orvel_Node", {true, "latest", "1.0.0"}}};
    fs::create_directories(config_path_.parent_path());
    EXPECT_TRUE(save_config(config_path_, config));
    write_test_file(install_ / "Orvel_Node" / "Orvel_Node", "old program");
    write_test_file(install_ / "Orvel_Node" / "VERSION.txt", "1.0.0");
    config_before_ = read_test_file(config_path_);
    live_before_ = describe_tree(install_ / "Orvel_Node");
  }

  void publish() {
    const fs::path file = dir_ / "site.zip";
    testing::build_zip(file, {ZipTestEntry("Orvel_Node", "new program"), ZipTestEntry("VERSION.txt", "1.2.0")});
    const std::string bytes = read_test_file(file);
    server_.respond("/dl/1.2.0/linux_x64/Orvel_Node.zip", answer(200, bytes));
    server_.respond("/dl/1.2.0/linux_x64/Orvel_Node.zip.manifest.json",
                    answer(200, R"({"zipSha256": ")" + sha256_hex(bytes) + R"(", "version": "1.2.0"})"));
  }

  // The run failed with an error that starts as expected and changed
  // nothing that matters.
  void expect_failed_run_left_everything(const Status& outcome, const std::string& error_start) {
    ASSERT_FALSE(outcome);
    EXPECT_TRUE(outcome.error().text().starts_with(error_start)) << outcome.error().text();
    EXPECT_EQ(read_test_file(config_path_), config_before_);
    EXPECT_EQ(describe_tree(install_ / "Orvel_Node"), live_before_);
  }

  // The durable writes name the file they could not write.
  std::string at_temporary_beside(const fs::path& file) const {
    return " at path \"" + (file.parent_path() / ".tmp").string();
  }

  // With the disk healthy again, the next run settles what was left and
  // brings the module to 1.2.0.
  void expect_next_run_settles() {
    env_.heal();
    auto outcome = run_update(options_);
    ASSERT_TRUE(outcome) << outcome.error().text();
    EXPECT_EQ(read_test_file(install_ / "Orvel_Node" / "VERSION.txt"), "1.2.0");
    EXPECT_NE(read_test_file(config_path_).find("\"currentVersion\": \"1.2.0\""), std::string::npos);
    EXPECT_FALSE(fs::exists(install_ / ".orvel-update-Orvel_Node"));
  }

  TempDir dir_;
  DiskFaultEnv env_;
  ScopedEnv scoped_{env_};
  HttpsTestServer server_;
  RunOptions options_;
  const fs::path install_ = dir_ / "install";
  const fs::path config_path_ = install_ / "configs" / "Orvel_Updater_Config.json";
  const fs::path log_path_ = install_ / "logs" / "Orvel_Updater_Log.txt";
  std::string config_before_;
  std::string live_before_;
};

TEST_F(DiskFaultTest, FullOrFailingDiskFailsTheModuleAndTheNextRunFinishesIt) {
  const std::string disk_full = kDiskFull.text();
  const std::string journal_temporary = at_temporary_beside(install_ / ".orvel-update-Orvel_Node" / "transaction.json");
  struct Case {
    std::string label;
    EnvCall call;
    std::string path_part;
    Error error;
    std::string failure_start;
  };
  const Case cases[] = {
      {"download", EnvCall::Write, ".zip.downloading", kDiskFull, "Update failed: Orvel_Node: " + disk_full},
      {"extraction", EnvCall::Write, "/new/", kDiskFull, "Update failed: Orvel_Node: " + disk_full},
      {"journal", EnvCall::Write, ".orvel-update-Orvel_Node/.tmp", kDiskFull,
       "Update failed: Orvel_Node: " + disk_full + journal_temporary},
      {"flush of the staged tree", EnvCall::Sync, "/new/", kIoError, "Update failed: Orvel_Node: " + kIoError.text()},
      {"flush of the journal", EnvCall::Sync, ".orvel-update-Orvel_Node/.tmp", kIoError,
       "Update failed: Orvel_Node: " + kIoError.text()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    env_.fail_file(c.call, c.path_part, c.error);

    expect_failed_run_left_everything(run_update(options_), c.failure_start);
    // Only a complete, verified archive ever carries the final name.
    if (c.call == EnvCall::Write && c.path_part == ".zip.downloading") {
      EXPECT_FALSE(fs::exists(install_ / ".staging" / "Orvel_Node_linux_x64_1.2.0.zip"));
    }
    expect_next_run_settles();

    // Back to 1.0.0 for the next case.
    fs::remove_all(install_ / "Orvel_Node");
    write_test_file(install_ / "Orvel_Node" / "Orvel_Node", "old program");
    write_test_file(install_ / "Orvel_Node" / "VERSION.txt", "1.0.0");
    write_test_file(config_path_, config_before_);
  }
}

// Saving the configuration when the run loads it: the run ends at once
// with the system's error, before anything is installed.
TEST_F(DiskFaultTest, FullDiskWhileLoadingTheConfigurationEndsTheRunUntouched) {
  // A file in the written form is not written back; one with a line end
  // after it is.
  write_test_file(config_path_, config_before_ + "\n");
  config_before_ = read_test_file(config_path_);
  env_.fail_file(EnvCall::Write, "configs/.tmp", kDiskFull);

  expect_failed_run_left_everything(run_update(options_), kDiskFull.text() + at_temporary_beside(config_path_));
  EXPECT_FALSE(fs::exists(install_ / ".orvel-update-Orvel_Node"));
  expect_next_run_settles();
}

// Saving the new version after the tree went live: the installation stays
// journalled, and the next run's recovery records it as completed.
TEST_F(DiskFaultTest, FullDiskWhenRecordingTheVersionIsRecoveredByTheNextRun) {
  // The configuration is already in the written form, so recording the
  // version is the run's first write of it.
  env_.fail_file(EnvCall::Write, "configs/.tmp", kDiskFull);

  auto outcome = run_update(options_);

  ASSERT_FALSE(outcome);
  EXPECT_TRUE(outcome.error().text().starts_with("Update failed: Orvel_Node: " + kDiskFull.text() +
                                                 at_temporary_beside(config_path_)))
      << outcome.error().text();
  EXPECT_EQ(read_test_file(config_path_), config_before_);
  EXPECT_EQ(read_test_file(install_ / "Orvel_Node" / "VERSION.txt"), "1.2.0");
  EXPECT_TRUE(fs::exists(install_ / ".orvel-update-Orvel_Node" / "transaction.json"));
  EXPECT_EQ(read_test_file(install_ / ".orvel-update-Orvel_Node" / "old" / "VERSION.txt"), "1.0.0");
  expect_next_run_settles();
}

// Logging never fails the run: a full disk under the log only loses lines.
TEST_F(DiskFaultTest, FullDiskUnderTheLogDoesNotFailTheRun) {
  env_.fail_file(EnvCall::Write, "Orvel_Updater_Log.txt", kDiskFull);

  auto outcome = run_update(options_);

  ASSERT_TRUE(outcome) << outcome.error().text();
  EXPECT_EQ(read_test_file(install_ / "Orvel_Node" / "VERSION.txt"), "1.2.0");
  EXPECT_NE(env_.console_out().find("Orvel_Node | Updated!"), std::string::npos);
}

// A live directory that cannot be moved for a while is retried (the pauses
// are recorded, not slept); one that never can be leaves it in place and
// discards the transaction.
TEST_F(DiskFaultTest, RefusedRenameOfTheLiveTreeIsRetriedThenGivenUp) {
  env_.fail_call(EnvCall::Rename, kAccessDenied, (install_ / "Orvel_Node").string() + "", 3);
  auto transient = run_update(options_);
  ASSERT_TRUE(transient) << transient.error().text();
  EXPECT_EQ(read_test_file(install_ / "Orvel_Node" / "VERSION.txt"), "1.2.0");
  std::size_t rename_pauses = 0;
  for (auto pause : env_.sleeps()) rename_pauses += pause == std::chrono::seconds(2) ? 1 : 0;
  EXPECT_EQ(rename_pauses, 3u);

  // Back to 1.0.0, and now the rename never succeeds.
  fs::remove_all(install_ / "Orvel_Node");
  write_test_file(install_ / "Orvel_Node" / "Orvel_Node", "old program");
  write_test_file(install_ / "Orvel_Node" / "VERSION.txt", "1.0.0");
  write_test_file(config_path_, config_before_);
  env_.fail_call(EnvCall::Rename, kAccessDenied, (install_ / "Orvel_Node").string());

  expect_failed_run_left_everything(run_update(options_), "Update failed: Orvel_Node: " + kAccessDenied.text());
  EXPECT_FALSE(fs::exists(install_ / ".orvel-update-Orvel_Node"));
  expect_next_run_settles();
}

// The entries' recorded sizes must fit beside the staging directory before
// anything is extracted; the verified archive stays for a later run.
TEST_F(DiskFaultTest, TooLittleRoomToExtractFailsTheModuleBeforeWritingAnything) {
  const fs::path file = dir_ / "big.zip";
  testing::build_zip(file, {ZipTestEntry("Orvel_Node", std::string(3'000'000, '\0'), testing::ZipCompression::Deflate),
                            ZipTestEntry("VERSION.txt", "1.2.0")});
  const std::string bytes = read_test_file(file);
  server_.respond("/dl/1.2.0/linux_x64/Orvel_Node.zip", answer(200, bytes));
  server_.respond("/dl/1.2.0/linux_x64/Orvel_Node.zip.manifest.json",
                  answer(200, R"({"zipSha256": ")" + sha256_hex(bytes) + R"(", "version": "1.2.0"})"));
  env_.set_free_space(2'097'152);

  expect_failed_run_left_everything(
      run_update(options_),
      "Update failed: Orvel_Node: Not enough free space to extract Orvel_Node: 4048581 bytes needed, 2097152 free");
  EXPECT_EQ(describe_tree(install_ / ".orvel-update-Orvel_Node" / "new"), "");
  EXPECT_TRUE(fs::exists(install_ / ".staging" / "Orvel_Node_linux_x64_1.2.0.zip"));

  env_.set_free_space(std::nullopt);
  expect_next_run_settles();
}

}  // namespace
}  // namespace orvel
