#pragma once

// What every in-process whole-run test stands on: the fault env places the
// executable in "install", which thereby becomes the installation root; a
// release server answers the endpoint; the run trusts the server's test
// certificate; the log is read back per run.

#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "testing/fault_env.h"
#include "testing/https_test_server.h"
#include "testing/temp_dir.h"
#include "testing/test_certificates.h"
#include "testing/test_helpers.h"
#include "updater/update_cycle.h"

namespace orvel::testing {

inline constexpr std::string_view kConfigUrlPath = "/api/v2/updater-config";
inline constexpr std::uint64_t kMinArchiveBytes = 4096;

inline const std::vector<std::string> kIdentity = {"INFO Orvel_Updater | v3.11.00",
                                                   "INFO Orvel_Updater | Required platform_arch:linux_x64"};

template <typename TestEnv = FaultEnv>
class WholeRunTest : public ::testing::Test {
 protected:
  WholeRunTest() {
    env_.set_current_directory(dir_.path());
    env_.set_executable_path(install_ / "Orvel_Updater");
    for (const char* variable : {"rootDataPath", "maxLogSizeMB", "platform_arch"}) {
      env_.set_environment(variable, std::nullopt);
    }
    write_test_file(dir_ / "ca.pem", test_authority().certificate_pem());
    options_.config_url = server_.url(kConfigUrlPath);
    options_.index_attempts = 2;
    options_.index_retry_pause = std::chrono::seconds(3);
    options_.min_archive_bytes = kMinArchiveBytes;
    options_.extra_ca_file = dir_ / "ca.pem";
  }

  // The endpoint's answer, naming the server's index and download base.
  [[nodiscard]] ScriptedResponse endpoint_reply() const {
    return answer(200,
                  "{\"pkgIndex\": \"" + server_.url("/index.json") + "\", \"url\": \"" + server_.url("/dl/") + "\"}");
  }

  [[nodiscard]] Status run() {
    log_mark_ = logged(log_path_).size();
    return run_update(options_);
  }
  // The lines of the last run.
  [[nodiscard]] std::vector<std::string> log() const {
    std::vector<std::string> messages = logged(log_path_);
    return {messages.begin() + static_cast<std::ptrdiff_t>(log_mark_), messages.end()};
  }

  TempDir dir_;
  TestEnv env_;
  ScopedEnv scoped_{env_};
  HttpsTestServer server_;
  RunOptions options_;
  const Path install_ = dir_ / "install";
  const Path config_path_ = install_ / "configs" / "Orvel_Updater_Config.json";
  const Path log_path_ = install_ / "logs" / "Orvel_Updater_Log.txt";
  std::size_t log_mark_ = 0;
};

}  // namespace orvel::testing
