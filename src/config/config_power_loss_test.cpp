// The configuration across a power cut after every changing call of a save:
// the file is the old or the new record and loads, and once the save has
// reported success it is the new one.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "config/config.h"
#include "testing/power_loss_env.h"

namespace orvel {
namespace {

using testing::PowerLossEnv;

const Path kConfig = "/app/configs/Orvel_Updater_Config.json";
const Path kLog = "/app/logs/Orvel_Updater_Log.txt";

UpdaterConfig with_node_version(const std::string& version) {
  UpdaterConfig config = default_config();
  config.modules["Orvel_Node"].currentVersion = version;
  return config;
}

struct SaveCase {
  const char* name;
  std::optional<UpdaterConfig> before;  // absent: neither the file nor its directory exists
};

class ConfigPowerLoss : public ::testing::TestWithParam<SaveCase> {};

TEST_P(ConfigPowerLoss, TheFileIsTheOldOrTheNewRecordAfterACutAnywhere) {
  const UpdaterConfig saved = with_node_version("2.0.0");
  // Without a file, loading makes the defaults.
  const UpdaterConfig old_loaded = GetParam().before.value_or(default_config());
  auto lay_out = [&](PowerLossEnv& disk) {
    disk.put_durable_directory(kConfig.parent_path().parent_path());
    if (GetParam().before) disk.put_durable_file(kConfig, config_to_text(*GetParam().before));
  };
  auto save = [&](PowerLossEnv& disk) {
    ScopedEnv scoped(disk);
    return save_config(kConfig, saved).has_value();
  };
  PowerLossEnv counting;
  lay_out(counting);
  ASSERT_TRUE(save(counting));
  const int total = counting.changing_calls();

  for (int k = 0; k <= total; ++k) {
    SCOPED_TRACE("cut after call " + std::to_string(k) + " of " + std::to_string(total));
    PowerLossEnv disk;
    lay_out(disk);
    disk.stop_after_changing_calls(k);
    const bool reported = save(disk);
    disk.power_loss();

    const std::optional<std::string> text = disk.file_contents(kConfig);
    const std::optional<std::string> old_text =
        GetParam().before ? std::optional(config_to_text(*GetParam().before)) : std::nullopt;
    EXPECT_TRUE(text == old_text || text == config_to_text(saved)) << text.value_or("(no file)");
    if (reported) {
      EXPECT_EQ(text, config_to_text(saved));
    }
    // No temporary file survives next to it.
    EXPECT_EQ(disk.describe_tree(kConfig.parent_path()),
              text ? kConfig.filename().string() + "=" + *text + "\n" : std::string());

    ScopedEnv scoped(disk);
    auto logger = Logger::open(kLog, 10);
    ASSERT_TRUE(logger) << logger.error().text();
    auto loaded = load_config(kConfig, **logger);
    ASSERT_TRUE(loaded) << loaded.error().text();
    EXPECT_EQ(*loaded, text == config_to_text(saved) ? saved : old_loaded);
  }
}

INSTANTIATE_TEST_SUITE_P(Config, ConfigPowerLoss,
                         ::testing::Values(SaveCase{"Replacing", with_node_version("1.0.0")},
                                           SaveCase{"FirstSave", std::nullopt}),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

}  // namespace
}  // namespace orvel
