// load_config on arbitrary file contents. Either a configuration comes back
// and the file now holds exactly its written form (so loading again gives
// the same record and the same bytes), or the error is the
// "Cannot load config …" text and the file is byte for byte as it was.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "config/config.h"
#include "fuzz/fuzz_check.h"
#include "testing/fault_env.h"
#include "testing/temp_dir.h"

namespace {

using orvel::fuzz::check;
using orvel::testing::read_test_file;
using orvel::testing::write_test_file;

// One directory for the whole process: libFuzzer calls the entry point
// millions of times, and each call only rewrites the one file.
struct Workspace {
  orvel::testing::TempDir dir;
  orvel::Path config_path = dir / "configs" / "Orvel_Updater_Config.json";
  orvel::SharedLogger logger;

  Workspace() {
    auto opened = orvel::Logger::open(dir / "logs" / "Orvel_Updater_Log.txt", 1);
    check(opened.has_value(), "the fuzz logger opens");
    logger = *opened;
  }
};

Workspace& workspace() {
  static Workspace instance;
  return instance;
}

void check_preserve_message(const std::string& text, const orvel::Path& path) {
  const std::string head = "Cannot load config " + path.string() + "; preserving it: ";
  const std::string tail = ". Fix the file, or delete it to use defaults";
  check(text.starts_with(head) && text.ends_with(tail) && text.size() > head.size() + tail.size(),
        "a refused file is reported with the preserve message", text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Workspace& work = workspace();
  const std::string contents(reinterpret_cast<const char*>(data), size);
  write_test_file(work.config_path, contents);

  // Console output is captured (a fuzz run would drown in it) and the
  // platform override of the real environment must not leak in.
  orvel::testing::FaultEnv fault_env;
  fault_env.set_environment("platform_arch", std::nullopt);
  orvel::ScopedEnv scoped(fault_env);

  auto loaded = orvel::load_config(work.config_path, *work.logger);
  if (!loaded) {
    check_preserve_message(loaded.error().text(), work.config_path);
    check(read_test_file(work.config_path) == contents, "a refused file is left untouched");
    return 0;
  }
  const std::string written = read_test_file(work.config_path);
  check(written == orvel::config_to_text(*loaded), "an accepted file is rewritten in the written form", written);
  auto again = orvel::load_config(work.config_path, *work.logger);
  check(again.has_value(), "the written form loads again", again ? "" : again.error().text());
  check(*again == *loaded, "the written form loads as the same record", written);
  check(read_test_file(work.config_path) == written, "loading the written form leaves its bytes alone", written);
  return 0;
}
