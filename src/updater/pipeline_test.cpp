/*
 * Tests update_modules end to end against a local HTTPS release server, a temporary installation
 * root and PipelineEnv, which is installed as the environment so thread starts, file-status
 * queries, renames and sleeps can be refused, made to throw or counted. Each test publishes
 * archives and manifests with publish(), calls run(), then checks the log lines written since
 * forget_log(), the trees on disk, the in-memory and saved configuration, the server's request
 * counts and the thread counters. Loops over cases reset the install root, the log mark and the
 * request baselines themselves, because the fixture, server and environment live for the whole
 * test.
 */
#include "updater/pipeline.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <atomic>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "archives/download.h"
#include "testing/fault_env.h"
#include "testing/https_test_server.h"
#include "testing/temp_dir.h"
#include "testing/test_certificates.h"
#include "testing/test_helpers.h"
#include "testing/zip_builder.h"
#include "updater/recovery.h"

namespace orvel {
namespace {

namespace fs = std::filesystem;
using testing::answer;
using testing::describe_tree;
using testing::EnvCall;
using testing::FaultEnv;
using testing::HttpsTestServer;
using testing::lines_about;
using testing::logged;
using testing::read_test_file;
using testing::ScriptedResponse;
using testing::sha256_hex;
using testing::TempDir;
using testing::write_test_file;
using testing::ZipCompression;
using testing::ZipTestEntry;

constexpr std::string_view kPlatform = "linux_x64";
// Every archive must be larger than this, or the download counts as "No module" (the 100-byte body
// case below); module_entries' 6000-byte payload keeps real archives above it, and publish()
// asserts that.
constexpr std::uint64_t kMinArchiveBytes = 4096;

// A module tree: the executable the check looks for (unless left out) and a
// stored payload that keeps the archive above the minimum size.
std::vector<ZipTestEntry> module_entries(const std::string& module, const std::string& version,
                                         bool with_executable = true) {
  std::vector<ZipTestEntry> entries;
  if (with_executable) entries.emplace_back(module, "#!/bin/sh\necho " + module + "\n");
  entries.emplace_back("VERSION.txt", module + " " + version);
  // Stored rather than deflated: 6000 repeated bytes would compress to a few dozen and leave the
  // archive under kMinArchiveBytes.
  entries.emplace_back("data/payload.bin", std::string(6000, 'p'), ZipCompression::Store);
  return entries;
}

// The fault env with control over the download threads: it can refuse the
// n-th start, make a file-status query of one path throw inside the thread,
// and counts threads started and bodies that ran to their end.
class PipelineEnv : public FaultEnv {
 public:
  void refuse_thread(int number) { refused_thread_ = number; }
  void throw_on_status(std::string path_part) { throw_on_status_ = std::move(path_part); }

  [[nodiscard]] int started() const { return started_; }
  [[nodiscard]] int finished() const { return finished_; }

  // requested_ counts every start request, refused or not, so refuse_thread(2) refuses the second
  // call even though only one thread started; the default 0 never matches because the first
  // increment gives 1.
  Result<std::thread> start_thread(std::function<void()> body) override {
    if (++requested_ == refused_thread_) {
      return fail(ErrorKind::WouldBlock, "Resource temporarily unavailable (os error 11)");
    }
    ++started_;
    // The wrapper captures this, so the env must outlive each thread; finished_ only counts bodies
    // that returned, and spawn_download's body catches everything, so a finished count equal to
    // started means every thread has ended.
    return FaultEnv::start_thread([this, body = std::move(body)] {
      body();
      ++finished_;
    });
  }

  Result<FileStatus> status(const Path& p, FollowLinks f) override {
    // The exception is thrown on the download thread for any status query of a path containing the
    // given text; spawn_download's catch(...) swallows it, leaving the result empty so wait()
    // reports "Download thread panicked".
    if (!throw_on_status_.empty() && p.string().find(throw_on_status_) != std::string::npos) {
      throw std::runtime_error("injected fault");
    }
    return FaultEnv::status(p, f);
  }

 private:
  // These two are set before run() starts any thread and only read afterwards, while the three
  // counters are changed on the download threads and are therefore atomic.
  int refused_thread_ = 0;
  std::string throw_on_status_;
  std::atomic<int> requested_{0};
  std::atomic<int> started_{0};
  std::atomic<int> finished_{0};
};

// An installation root, a release server, a shared client and logger, and
// the configuration that the pipeline records versions in.
class PipelineTest : public ::testing::Test {
 protected:
  // The client trusts the test authority's certificate so it accepts the HTTPS test server; the
  // configs directory is created because a successful save writes the configuration there.
  PipelineTest() {
    write_test_file(dir_ / "ca.pem", testing::test_authority().certificate_pem());
    fs::create_directories(config_path_.parent_path());
    HttpsClientSettings settings;
    settings.extra_ca_file = dir_ / "ca.pem";
    context_.client = HttpsClient::create(std::move(settings)).value();
    context_.logger = Logger::open(log_path_, 10).value();
    // Both known modules start at 1.0.0, which the failure tests check is left unchanged.
    config_.modules = {{"Orvel_Node", {true, "latest", "1.0.0"}}, {"Orvel_Server", {true, "latest", "1.0.0"}}};
  }

  // Must match the URL the pipeline builds from download_base "/dl/", or the server never sees the
  // request: ("Orvel_Node", "1.2.0") gives "/dl/1.2.0/linux_x64/Orvel_Node.zip", with the manifest
  // at that path plus ".manifest.json".
  static std::string archive_address_path(const std::string& module, const std::string& version) {
    return "/dl/" + version + "/" + std::string(kPlatform) + "/" + module + ".zip";
  }
  std::string url_of(const std::string& module, const std::string& version) const {
    return server_.url(archive_address_path(module, version));
  }
  Path cached(const std::string& module, const std::string& version) const {
    // Uses the same archive_path as fetch_module_archive, so tests can plant a cached archive or
    // check that it was removed.
    return archive_path(context_.download_dir, module, kPlatform, version);
  }

  // Builds the archive, and serves it with its release manifest.
  std::string publish(const std::string& module, const std::string& version, const std::vector<ZipTestEntry>& entries) {
    // Built under dir_/site, outside the install root, so publishing never plants a cache file
    // itself.
    const Path file = dir_ / "site" / (module + "_" + version + ".zip");
    fs::create_directories(file.parent_path());
    testing::build_zip(file, entries);
    std::string bytes = read_test_file(file);
    EXPECT_GT(bytes.size(), kMinArchiveBytes);
    // The digest covers exactly the published bytes; tests that later serve or cache different
    // bytes get "Archive checksum mismatch".
    serve_manifest(module, version, sha256_hex(bytes));
    server_.respond(archive_address_path(module, version), answer(200, bytes));
    return bytes;
  }
  std::string publish(const std::string& module, const std::string& version) {
    return publish(module, version, module_entries(module, version));
  }
  void serve_manifest(const std::string& module, const std::string& version, const std::string& digest) {
    server_.respond(archive_address_path(module, version) + ".manifest.json",
                    answer(200, "{\"zipSha256\": \"" + digest + "\", \"version\": \"" + version + "\"}"));
  }

  [[nodiscard]] std::expected<Status, Error> run(const std::vector<ModuleJob>& jobs) {
    // Cleared so that each call's report holds only that run's module outcomes when a test runs
    // several times.
    report_ = RunReport{};
    return update_modules(jobs, context_, config_, config_path_, report_);
  }
  // The lines logged since the last forget_log(); the logger keeps its file
  // open, so the file itself must stay.
  [[nodiscard]] std::vector<std::string> log() const {
    std::vector<std::string> messages = logged(log_path_);
    // log_mark_ is the count of lines present at the last forget_log(); the slice is what the most
    // recent actions logged.
    return {messages.begin() + static_cast<std::ptrdiff_t>(log_mark_), messages.end()};
  }
  void forget_log() { log_mark_ = logged(log_path_).size(); }
  [[nodiscard]] std::string saved_config() const { return read_test_file(config_path_); }

  TempDir dir_;
  PipelineEnv env_;
  // Declared after env_, so it is constructed after it and destroyed before it; every env() call
  // in the pipeline reaches env_ while the fixture lives.
  ScopedEnv scoped_{env_};
  HttpsTestServer server_;
  const Path install_root_ = dir_ / "install";
  const Path config_path_ = install_root_ / "configs" / "Orvel_Updater_Config.json";
  const Path log_path_ = dir_ / "logs" / "Orvel_Updater_Log.txt";
  std::size_t log_mark_ = 0;
  // Declared after server_ and install_root_ because its initializer reads both; client and logger
  // stay null until the constructor body creates them.
  PipelineContext context_{.install_root = install_root_,
                           .download_dir = install_root_ / ".staging",
                           .platform = std::string(kPlatform),
                           .download_base = server_.url("/dl/"),
                           .client = nullptr,
                           .logger = nullptr,
                           .min_archive_bytes = kMinArchiveBytes};
  UpdaterConfig config_;
  RunReport report_;  // of the last run()
};

// update_modules returns the empty summary before spawning anything, so there is no thread, no log
// line and no saved configuration.
TEST_F(PipelineTest, EmptyJobListStartsNoThreadAndSucceeds) {
  auto outcome = run({});
  ASSERT_TRUE(outcome.has_value()) << outcome.error().text();
  EXPECT_TRUE(outcome->has_value());
  EXPECT_EQ(env_.started(), 0);
  EXPECT_TRUE(log().empty());
  EXPECT_FALSE(fs::exists(config_path_));
}

// old.txt must vanish: the install replaces the live tree instead of merging into it.
TEST_F(PipelineTest, InstallReplacesTheLiveTreeRecordsTheVersionAndDropsTheArchive) {
  write_test_file(install_root_ / "Orvel_Node" / "old.txt", "1.0.0 leftover");
  publish("Orvel_Node", "1.2.0");

  auto outcome = run({{"Orvel_Node", "1.2.0"}});
  ASSERT_TRUE(outcome.has_value()) << outcome.error().text();
  ASSERT_TRUE(outcome->has_value()) << outcome->error().text();

  EXPECT_EQ(log(),
            (std::vector<std::string>{"INFO Orvel_Node | Downloaded and verified!", "INFO Orvel_Node | Unzipping!",
                                      "INFO Orvel_Node | Installing!", "INFO Orvel_Node | Updated!"}));
  EXPECT_EQ(describe_tree(install_root_ / "Orvel_Node"),
            "Orvel_Node=#!/bin/sh\necho Orvel_Node\n\nVERSION.txt=Orvel_Node 1.2.0\ndata/\ndata/payload.bin=" +
                std::string(6000, 'p') + "\n");
  EXPECT_EQ(config_.modules["Orvel_Node"].currentVersion, "1.2.0");
  EXPECT_EQ(config_.modules["Orvel_Server"].currentVersion, "1.0.0");
  EXPECT_NE(saved_config().find("\"currentVersion\": \"1.2.0\""), std::string::npos) << saved_config();
  // Cache emptied, transaction finished: nothing is left for the next run.
  EXPECT_EQ(describe_tree(context_.download_dir), "");
  // The per-module transaction directory is removed once the installation finishes.
  EXPECT_FALSE(fs::exists(install_root_ / ".orvel-update-Orvel_Node"));
  // One manifest fetch and one archive fetch show that a successful first attempt makes no
  // retries.
  const auto manifest_requests = server_.requests(archive_address_path("Orvel_Node", "1.2.0") + ".manifest.json");
  EXPECT_EQ(manifest_requests.size(), 1u);
  EXPECT_EQ(server_.request_count(archive_address_path("Orvel_Node", "1.2.0")), 1);
  EXPECT_EQ(env_.started(), 1);
}

// install_module saves the configuration only when the module already has an entry, so an unknown
// module is installed but nothing is written and no entry is added; it also has no executable,
// which only known modules need.
TEST_F(PipelineTest, ModuleWithoutConfigurationEntryIsInstalledWithoutSavingTheConfiguration) {
  publish("Extra_Tool", "3", {ZipTestEntry("payload.bin", std::string(6000, 'x'), ZipCompression::Store)});
  auto outcome = run({{"Extra_Tool", "3"}});
  ASSERT_TRUE(outcome.has_value() && outcome->has_value());
  EXPECT_TRUE(fs::is_regular_file(install_root_ / "Extra_Tool" / "payload.bin"));
  EXPECT_FALSE(fs::exists(config_path_));
  EXPECT_FALSE(config_.modules.contains("Extra_Tool"));
}

// What the download thread makes of an archive already in the cache: the
// manifest is asked for first in every case.
TEST_F(PipelineTest, CachedArchiveIsReusedOnlyWhileTheManifestVouchesForIt) {
  struct Case {
    const char* name;
    bool corrupt_cache;
    int manifest_status;
    std::vector<std::string> expected_log;  // "{cached}" stands for the cached archive's path
    int archive_requests;
    std::string failure;  // empty: installed
  };
  const std::string manifest_url = server_.url(archive_address_path("Orvel_Node", "1.2.0") + ".manifest.json");
  // "valid cache" makes no archive request; "corrupt cache" downloads once; "manifest refused"
  // fails before the cache is even looked at.
  const Case cases[] = {
      {"valid cache",
       false,
       200,
       {"INFO Orvel_Node | Orvel_Node_linux_x64_1.2.0.zip already exists!", "INFO Orvel_Node | Unzipping!",
        "INFO Orvel_Node | Installing!", "INFO Orvel_Node | Updated!"},
       0,
       ""},
      {"corrupt cache",
       true,
       200,
       {"WARN Orvel_Node | Existing zip is invalid, downloading again: Archive checksum mismatch: {cached}",
        "INFO Orvel_Node | Downloaded and verified!", "INFO Orvel_Node | Unzipping!", "INFO Orvel_Node | Installing!",
        "INFO Orvel_Node | Updated!"},
       1,
       ""},
      {"manifest refused",
       false,
       403,
       {"ERROR Orvel_Node | HTTP status client error (403 Forbidden) for url (" + manifest_url + ")"},
       0,
       "Orvel_Node: HTTP status client error (403 Forbidden) for url (" + manifest_url + ")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts without an install root, so a tree left by the previous case cannot satisfy
    // this one.
    fs::remove_all(install_root_);
    fs::create_directories(config_path_.parent_path());
    forget_log();
    const std::string bytes = publish("Orvel_Node", "1.2.0");
    if (c.manifest_status != 200) {
      server_.respond(archive_address_path("Orvel_Node", "1.2.0") + ".manifest.json", answer(c.manifest_status));
    }
    std::string cached_bytes = bytes;
    // Flipping one middle byte keeps the size but changes the digest; the archive is far below the
    // 4 MiB side-by-side threshold, so the digest is checked first and its mismatch is the warning
    // logged.
    if (c.corrupt_cache) cached_bytes[cached_bytes.size() / 2] ^= 0x55;
    write_test_file(cached("Orvel_Node", "1.2.0"), cached_bytes);
    // Server counts accumulate across cases, so expectations are taken relative to these
    // baselines.
    const int manifest_before = server_.request_count(archive_address_path("Orvel_Node", "1.2.0") + ".manifest.json");
    const int archive_before = server_.request_count(archive_address_path("Orvel_Node", "1.2.0"));

    auto outcome = run({{"Orvel_Node", "1.2.0"}});
    ASSERT_TRUE(outcome.has_value());

    std::vector<std::string> expected = c.expected_log;
    for (std::string& line : expected) {
      if (auto at = line.find("{cached}"); at != std::string::npos) {
        // 8 is the length of "{cached}".
        line.replace(at, 8, cached("Orvel_Node", "1.2.0").string());
      }
    }
    EXPECT_EQ(log(), expected);
    EXPECT_EQ(server_.request_count(archive_address_path("Orvel_Node", "1.2.0") + ".manifest.json"),
              manifest_before + 1);
    EXPECT_EQ(server_.request_count(archive_address_path("Orvel_Node", "1.2.0")), archive_before + c.archive_requests);
    if (c.failure.empty()) {
      EXPECT_TRUE(outcome->has_value()) << outcome->error().text();
      EXPECT_TRUE(fs::is_regular_file(install_root_ / "Orvel_Node" / "Orvel_Node"));
      EXPECT_FALSE(fs::exists(cached("Orvel_Node", "1.2.0")));
    } else {
      ASSERT_FALSE(outcome->has_value());
      EXPECT_EQ(outcome->error().text(), c.failure);
      // Nothing was checked, so nothing is thrown away.
      EXPECT_EQ(read_test_file(cached("Orvel_Node", "1.2.0")), cached_bytes);
      EXPECT_FALSE(fs::exists(install_root_ / "Orvel_Node"));
    }
  }
}

// Every attempt fails the same way: two warned retries, 2 seconds apart, then
// the third failure is the job's, logged once at ERROR.
TEST_F(PipelineTest, ThreeFailedAttemptsWarnTwiceThenFailTheJob) {
  const std::string archive_url = url_of("Orvel_Node", "1.2.0");
  struct Case {
    const char* name;
    ScriptedResponse archive;
    std::string error;
  };
  const std::string published = publish("Orvel_Node", "1.2.0");
  // All three cases fail every attempt: a 500 status, a body below the 4096-byte minimum, and a
  // body of the published length whose last byte is replaced, so its digest differs from the
  // manifest's.
  const Case cases[] = {
      {"server error", answer(500),
       "HTTP status server error (500 Internal Server Error) for url (" + archive_url + ")"},
      {"body under the minimum size", answer(200, std::string(100, 'x')),
       "Orvel_Node | No module for version 1.2.0 on linux_x64"},
      {"archive that does not match its manifest", answer(200, published.substr(0, published.size() - 1) + "!"),
       "Archive checksum mismatch: " + cached("Orvel_Node", "1.2.0").string()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    forget_log();
    // The env records sleeps for the whole test, so only those added by this run are compared.
    const std::size_t sleeps_before = env_.sleeps().size();
    server_.respond(archive_address_path("Orvel_Node", "1.2.0"), c.archive);
    const int requests_before = server_.request_count(archive_address_path("Orvel_Node", "1.2.0"));

    auto outcome = run({{"Orvel_Node", "1.2.0"}});
    ASSERT_TRUE(outcome.has_value());
    ASSERT_FALSE(outcome->has_value());
    EXPECT_EQ(outcome->error().text(), "Orvel_Node: " + c.error);
    EXPECT_EQ(log(), (std::vector<std::string>{"WARN Orvel_Node | Download attempt 1/3 failed: " + c.error,
                                               "WARN Orvel_Node | Download attempt 2/3 failed: " + c.error,
                                               "ERROR Orvel_Node | " + c.error}));
    const auto sleeps = env_.sleeps();
    // Two pauses of kDownloadRetryPause: the loop sleeps after attempts 1 and 2 and returns at
    // attempt 3 without sleeping.
    EXPECT_EQ(std::vector(sleeps.begin() + static_cast<std::ptrdiff_t>(sleeps_before), sleeps.end()),
              (std::vector<std::chrono::nanoseconds>{std::chrono::seconds(2), std::chrono::seconds(2)}));
    EXPECT_EQ(server_.request_count(archive_address_path("Orvel_Node", "1.2.0")), requests_before + 3);
    // Each failed attempt removes the archive, so the cache directory is left empty.
    EXPECT_EQ(describe_tree(context_.download_dir), "");
    EXPECT_FALSE(fs::exists(install_root_ / "Orvel_Node"));
    EXPECT_EQ(config_.modules["Orvel_Node"].currentVersion, "1.0.0");
  }
}

// Only the two known modules must carry their executable; a failed check
// empties the staging directory and drops the archive so the next run
// downloads afresh.
TEST_F(PipelineTest, ExecutableCheckGuardsOnlyTheKnownModules) {
  struct Case {
    std::string module;
    std::vector<ZipTestEntry> entries;
    bool installed;
  };
  // An entry named after the module but empty does not pass for Orvel_Server, while Extra_Tool
  // installs with no executable at all.
  const Case cases[] = {
      {"Orvel_Node", module_entries("Orvel_Node", "1.2.0", false), false},
      {"Orvel_Server",
       {ZipTestEntry("Orvel_Server", ""), ZipTestEntry("pad", std::string(6000, 'p'), ZipCompression::Store)},
       false},
      {"Extra_Tool", module_entries("Extra_Tool", "1.2.0", false), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.module);
    forget_log();
    write_test_file(install_root_ / c.module / "old.txt", "old");
    publish(c.module, "1.2.0", c.entries);

    auto outcome = run({{c.module, "1.2.0"}});
    ASSERT_TRUE(outcome.has_value());
    // The archive is gone either way: dropped after a failed check so the next run downloads
    // afresh, removed after a successful install.
    EXPECT_FALSE(fs::exists(cached(c.module, "1.2.0")));
    if (c.installed) {
      EXPECT_TRUE(outcome->has_value());
      EXPECT_TRUE(fs::is_regular_file(install_root_ / c.module / "VERSION.txt"));
      continue;
    }
    // The path points inside the staging directory ".orvel-update-{module}/new", where extraction
    // and the check happen.
    const std::string error = "Archive is missing its executable: " +
                              (install_root_ / (".orvel-update-" + c.module) / "new" / c.module).string();
    ASSERT_FALSE(outcome->has_value());
    EXPECT_EQ(outcome->error().text(), c.module + ": " + error);
    EXPECT_EQ(log(),
              (std::vector<std::string>{"INFO " + c.module + " | Downloaded and verified!",
                                        "INFO " + c.module + " | Unzipping!", "ERROR " + c.module + " | " + error}));
    // The check fails before install, so the previous live tree is untouched.
    EXPECT_EQ(describe_tree(install_root_ / c.module), "old.txt=old\n");
    const Path staging = install_root_ / (".orvel-update-" + c.module) / "new";
    EXPECT_TRUE(!fs::exists(staging) || fs::is_empty(staging));
    EXPECT_EQ(config_.modules[c.module].currentVersion, "1.0.0");
  }
}

// One job's failure neither stops nor spoils the other, whichever comes first.
TEST_F(PipelineTest, OneFailedJobLeavesTheOtherInstalled) {
  // Failing job 0 fails the job whose download was started before the loop; failing job 1 fails
  // the look-ahead download started while job 0 installed.
  for (const std::size_t failing : {0u, 1u}) {
    SCOPED_TRACE("failing job " + std::to_string(failing + 1));
    fs::remove_all(install_root_);
    fs::create_directories(config_path_.parent_path());
    config_.modules["Orvel_Node"].currentVersion = config_.modules["Orvel_Server"].currentVersion = "1.0.0";
    const std::vector<ModuleJob> jobs = {{"Orvel_Node", "1.2.0"}, {"Orvel_Server", "1.2.0"}};
    const std::string bad = jobs[failing].module;
    const std::string good = jobs[1 - failing].module;
    publish(good, "1.2.0");
    publish(bad, "1.2.0");
    // Overrides only the archive after publish(), so the manifest is still served and the failure
    // comes from the download.
    server_.respond(archive_address_path(bad, "1.2.0"), answer(404));
    const std::string error = "HTTP status client error (404 Not Found) for url (" + url_of(bad, "1.2.0") + ")";

    auto outcome = run(jobs);
    ASSERT_TRUE(outcome.has_value());
    ASSERT_FALSE(outcome->has_value());
    EXPECT_EQ(outcome->error().text(), bad + ": " + error);

    const std::vector<std::string> messages = log();
    EXPECT_EQ(
        lines_about(messages, good),
        (std::vector<std::string>{"INFO " + good + " | Downloaded and verified!", "INFO " + good + " | Unzipping!",
                                  "INFO " + good + " | Installing!", "INFO " + good + " | Updated!"}));
    // Only the last line is checked, because retry warnings come before it.
    EXPECT_EQ(lines_about(messages, bad).back(), "ERROR " + bad + " | " + error);
    EXPECT_TRUE(fs::is_regular_file(install_root_ / good / good));
    EXPECT_FALSE(fs::exists(install_root_ / bad));
    EXPECT_EQ(config_.modules[good].currentVersion, "1.2.0");
    EXPECT_EQ(config_.modules[bad].currentVersion, "1.0.0");
    EXPECT_EQ(env_.started(), env_.finished());
    forget_log();
  }
}

// The new tree is live but its version could not be recorded: the job fails,
// the archive stays, and the next recovery completes the installation.
TEST_F(PipelineTest, FailedSaveAfterInstallLeavesTheInstallationForRecovery) {
  write_test_file(install_root_ / "Orvel_Node" / "old.txt", "old");
  publish("Orvel_Node", "1.2.0");
  const Error denied(ErrorKind::PermissionDenied, "Permission denied (os error 13)", 13);
  // Renames of paths under the configs directory fail; the job fails after "Installing!" with no
  // configuration file, so the failure comes from saving the recorded version after the new tree
  // went live.
  env_.fail_call(EnvCall::Rename, denied, config_path_.parent_path().string() + "/");

  auto outcome = run({{"Orvel_Node", "1.2.0"}});
  ASSERT_TRUE(outcome.has_value());
  ASSERT_FALSE(outcome->has_value());
  EXPECT_EQ(outcome->error().text(), "Orvel_Node: Permission denied (os error 13)");
  EXPECT_EQ(log(), (std::vector<std::string>{"INFO Orvel_Node | Downloaded and verified!",
                                             "INFO Orvel_Node | Unzipping!", "INFO Orvel_Node | Installing!",
                                             "ERROR Orvel_Node | Permission denied (os error 13)"}));
  EXPECT_TRUE(fs::is_regular_file(install_root_ / "Orvel_Node" / "Orvel_Node"));
  // install_module returns before removing the archive, so it stays in the cache.
  EXPECT_TRUE(fs::is_regular_file(cached("Orvel_Node", "1.2.0")));
  EXPECT_TRUE(fs::exists(install_root_ / ".orvel-update-Orvel_Node" / "transaction.json"));
  EXPECT_FALSE(fs::exists(config_path_));

  env_.clear_faults();
  forget_log();
  // A fresh configuration still at 1.0.0 stands for the next run reading the unsaved file.
  UpdaterConfig next_run;
  next_run.modules = {{"Orvel_Node", {true, "latest", "1.0.0"}}};
  auto recovered = recover_interrupted_installations(install_root_);
  ASSERT_TRUE(recovered) << recovered.error().text();
  ASSERT_TRUE(record_recovered_installations(*recovered, next_run, config_path_, *context_.logger));
  EXPECT_EQ(log(), std::vector<std::string>{"INFO Orvel_Node | Recovered completed installation"});
  EXPECT_EQ(next_run.modules["Orvel_Node"].currentVersion, "1.2.0");
  EXPECT_NE(saved_config().find("\"currentVersion\": \"1.2.0\""), std::string::npos);
  EXPECT_FALSE(fs::exists(install_root_ / ".orvel-update-Orvel_Node"));
  EXPECT_TRUE(fs::is_regular_file(install_root_ / "Orvel_Node" / "Orvel_Node"));
}

TEST_F(PipelineTest, PanickedDownloadThreadFailsOnlyItsJob) {
  publish("Orvel_Node", "1.2.0");
  publish("Orvel_Server", "1.2.0");
  // Matches only the Orvel_Node archive path, so the Orvel_Server thread runs normally.
  env_.throw_on_status("Orvel_Node_linux_x64");

  auto outcome = run({{"Orvel_Node", "1.2.0"}, {"Orvel_Server", "1.2.0"}});
  ASSERT_TRUE(outcome.has_value());
  ASSERT_FALSE(outcome->has_value());
  EXPECT_EQ(outcome->error().text(), "Orvel_Node: Download thread panicked");
  const std::vector<std::string> messages = log();
  EXPECT_EQ(lines_about(messages, "Orvel_Node"),
            std::vector<std::string>{"ERROR Orvel_Node | Download thread panicked"});
  EXPECT_EQ(lines_about(messages, "Orvel_Server").back(), "INFO Orvel_Server | Updated!");
  EXPECT_EQ(config_.modules["Orvel_Server"].currentVersion, "1.2.0");
  // Two threads: the look-ahead for Orvel_Server starts even though Orvel_Node's thread left no
  // result.
  EXPECT_EQ(env_.started(), 2);
}

// A refused thread ends the pipeline at once with the outer error; no job
// after it is worked on, and every thread that did start has been joined.
TEST_F(PipelineTest, RefusedThreadEndsThePipelineAfterJoiningEveryStartedThread) {
  for (const int refused : {1, 2}) {
    SCOPED_TRACE("refused thread " + std::to_string(refused));
    // A fresh env per case so requested_ starts at zero and refuse_thread counts from this run's
    // first start.
    PipelineEnv env;
    ScopedEnv scoped(env);
    env.refuse_thread(refused);
    fs::remove_all(install_root_);
    fs::create_directories(config_path_.parent_path());
    publish("Orvel_Node", "1.2.0");
    publish("Orvel_Server", "1.2.0");

    auto outcome = run({{"Orvel_Node", "1.2.0"}, {"Orvel_Server", "1.2.0"}});
    ASSERT_FALSE(outcome.has_value());
    EXPECT_EQ(outcome.error().text(), "failed to spawn thread");
    // Refusing thread 2 ends the run during job 0, after its wait() but before its install, since
    // the look-ahead is spawned before installing; so neither module is installed in either case.
    EXPECT_EQ(env.started(), refused - 1);
    // The first thread was joined by wait() before the second spawn was attempted, so every
    // started body has finished.
    EXPECT_EQ(env.finished(), env.started());
    EXPECT_FALSE(fs::exists(install_root_ / "Orvel_Node"));
    EXPECT_FALSE(fs::exists(install_root_ / "Orvel_Server"));
    EXPECT_EQ(config_.modules["Orvel_Node"].currentVersion, "1.0.0");
  }
}

}  // namespace
}  // namespace orvel
