/*
 * Tests loading, saving and writing the updater configuration against a real temporary directory.
 * The ConfigTest fixture routes file system, environment and console calls through a FaultEnv, so
 * failures and the platform_arch variable can be injected, and it opens a logger so that ERROR
 * lines can be checked. Broken or unreadable files must come back from load_config as the exact
 * "preserving it" message, logged, with the file left byte for byte. Accepted files must be
 * rewritten into the form config_to_text produces, and a file already in that form must not be
 * written again. Failed saves must return the durable write's error unchanged, with no log line.
 */
#include "config/config.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <optional>
#include <string>

#include "testing/fault_env.h"
#include "testing/os_error.h"
#include "testing/temp_dir.h"

namespace orvel {
namespace {

namespace fs = std::filesystem;
using testing::EnvCall;
using testing::FaultEnv;
using testing::read_test_file;
using testing::TempDir;
using testing::write_test_file;

// The exact written form of default_config(): two-space indentation, modules in byte order, and no
// line end after the closing brace.
const std::string kDefaultText =
    "{\n"
    "  \"platform_arch\": \"default\",\n"
    "  \"modules\": {\n"
    "    \"Orvel_Node\": {\n"
    "      \"enabled\": true,\n"
    "      \"requiredVersion\": \"latest\",\n"
    "      \"currentVersion\": \"\"\n"
    "    },\n"
    "    \"Orvel_Server\": {\n"
    "      \"enabled\": true,\n"
    "      \"requiredVersion\": \"latest\",\n"
    "      \"currentVersion\": \"\"\n"
    "    }\n"
    "  }\n"
    "}";

// Doubles each backslash so that a path matches its JSON-escaped form inside an error message; a
// path without backslashes is returned unchanged.
std::string escaped_backslashes(const Path& path) {
  std::string text;
  for (const char c : path_to_utf8(path)) {
    if (c == '\\') text += '\\';
    text += c;
  }
  return text;
}

// A temp directory with the configuration path inside it, a FaultEnv that
// captures the console and hides the real environment, and a logger.
class ConfigTest : public ::testing::Test {
 protected:
  // The member initialisers have already run, so the ScopedEnv is active here and the logger's
  // files go through fault_env_. Unsetting platform_arch keeps the real environment from
  // overriding the platform the tests expect.
  ConfigTest() {
    fault_env_.set_environment("platform_arch", std::nullopt);
    auto logger = Logger::open(dir_ / "logs" / "Orvel_Updater_Log.txt", 10);
    EXPECT_TRUE(logger) << logger.error().text();
    logger_ = *logger;
  }

  Result<UpdaterConfig> load() { return load_config(config_path_, *logger_); }
  std::string log_text() const { return read_test_file(dir_ / "logs" / "Orvel_Updater_Log.txt"); }
  // Builds the same text load_config returns and logs for a file it refuses to touch.
  std::string preserve_message(const std::string& error) const {
    return "Cannot load config " + config_path_.string() + "; preserving it: " + error +
           ". Fix the file, or delete it to use defaults";
  }
  // Checks all three effects of a refusal: the returned message, the ERROR line in the log, and
  // the file left exactly as it was written.
  void expect_preserved(const std::string& contents, const std::string& error) {
    write_test_file(config_path_, contents);
    auto loaded = load();
    // The message is built only when the assertion fails, which is when a config did load, so
    // *loaded is valid there.
    ASSERT_FALSE(loaded.has_value()) << "accepted: " << config_to_text(*loaded);
    const std::string message = preserve_message(error);
    EXPECT_EQ(loaded.error().text(), message);
    EXPECT_NE(log_text().find("[ERROR] Orvel_Updater - " + message + "\n"), std::string::npos) << log_text();
    EXPECT_EQ(read_test_file(config_path_), contents);
  }

  TempDir dir_;
  FaultEnv fault_env_;
  ScopedEnv scoped_env_{fault_env_};
  SharedLogger logger_;
  // Declared after dir_ because its initialiser reads dir_, and members are initialised in
  // declaration order.
  Path config_path_ = dir_ / "configs" / "Orvel_Updater_Config.json";
};

// With no file and no configs directory, load_config creates both with the defaults and logs
// nothing.
TEST_F(ConfigTest, MissingFileAndDirectoryAreCreatedWithDefaults) {
  auto loaded = load();
  ASSERT_TRUE(loaded.has_value()) << loaded.error().text();
  EXPECT_EQ(*loaded, default_config());
  EXPECT_EQ(read_test_file(config_path_), kDefaultText);
  EXPECT_EQ(log_text(), "");
}

TEST_F(ConfigTest, DefaultRecord) {
  const ModuleConfig wanted{.enabled = true, .requiredVersion = "latest", .currentVersion = ""};
  const std::map<std::string, ModuleConfig> modules = {{"Orvel_Node", wanted}, {"Orvel_Server", wanted}};
  EXPECT_EQ(default_modules(), modules);
  EXPECT_EQ(default_config().platform_arch, "default");
  EXPECT_EQ(default_config().modules, modules);
  EXPECT_TRUE(default_config().extra.empty());
  EXPECT_EQ(config_to_text(default_config()), kDefaultText);
}

struct BrokenCase {
  std::string contents;
  std::string error;
};

TEST_F(ConfigTest, BrokenFilesArePreservedWithTheReadersMessage) {
  // The object plus 127 arrays open 128 levels. The string is 5 + 127 = 132 characters long, so
  // the reported column 132 is its last '['.
  std::string deep = "{\"x\":" + std::string(127, '[');
  // Byte-order marks are skipped before parsing, so a lone mark reads as empty input. Duplicate
  // fields, wrong types, trailing text and bad keys all report a line and column, while invalid
  // UTF-8 is caught before parsing and has no position.
  const BrokenCase cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"\xEF\xBB\xBF", "EOF while parsing a value at line 1 column 0"},
      {"\xEF\xBB\xBF{", "EOF while parsing an object at line 1 column 1"},
      {"{\n  \"platform_arch\": \"a\",\n  \"platform_arch\": \"b\"\n}",
       "duplicate field `platform_arch` at line 3 column 17"},
      {R"({"modules":{},"modules":{}})", "duplicate field `modules` at line 1 column 23"},
      {R"({"modules":{"A":{"enabled":true,"enabled":false}}})", "duplicate field `enabled` at line 1 column 41"},
      {R"({"modules":{"A":{"enabled":1}}})", "invalid type: integer `1`, expected a boolean at line 1 column 28"},
      {R"({"modules":{"A":{"currentVersion":null}}})", "invalid type: null, expected a string at line 1 column 38"},
      {R"({"modules":{"A":[true,"1",2]}})", "invalid type: integer `2`, expected a string at line 1 column 27"},
      {R"({"platform_arch":null})", "invalid type: null, expected a string at line 1 column 21"},
      {R"({"modules":"x"})", "invalid type: string \"x\", expected a map at line 1 column 14"},
      {R"({"modules":null})", "invalid type: null, expected a map at line 1 column 15"},
      {R"({"modules":{"A":5}})", "invalid type: integer `5`, expected struct ModuleConfig at line 1 column 17"},
      {R"({"modules":{"A":[true,"1","2","3"]}})", "trailing characters at line 1 column 31"},
      {"[]", "invalid type: sequence, expected struct UpdaterConfig at line 1 column 1"},
      {"\"x\"", "invalid type: string \"x\", expected struct UpdaterConfig at line 1 column 3"},
      {"{} x", "trailing characters at line 1 column 4"},
      {"{}\n{}", "trailing characters at line 2 column 1"},
      {R"({"platform_arch":"a",})", "trailing comma at line 1 column 22"},
      {"{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 8"},
      {"{a:1}", "key must be a string at line 1 column 2"},
      {deep, "recursion limit exceeded at line 1 column 132"},
      {"{\"platform_arch\":\"\xff\"}", "stream did not contain valid UTF-8"},
      {"\xFF\xFE{}", "stream did not contain valid UTF-8"},
  };
  for (const BrokenCase& c : cases) {
    SCOPED_TRACE(c.contents);
    expect_preserved(c.contents, c.error);
  }
}

TEST_F(ConfigTest, UnreadableFilesArePreserved) {
  struct Case {
    EnvCall call;
    Error error;
    std::string path_part;  // reads of open files are matched by any path
  };
  // Injected open and read errors are preserved, not replaced by defaults. The NotFound case still
  // preserves because the file exists: defaults are used only when NotFound comes with no file at
  // the path.
  const Case cases[] = {
      {EnvCall::OpenFile, Error(ErrorKind::PermissionDenied, "Access is denied. (os error 5)"), "Config.json"},
      {EnvCall::Read, Error(ErrorKind::Other, "Input/output error (os error 5)"), ""},
      // Not found although the file is there: something else is wrong.
      {EnvCall::OpenFile, Error(ErrorKind::NotFound, "No such file or directory (os error 2)"), "Config.json"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error.text());
    fault_env_.clear_faults();
    fault_env_.fail_call(c.call, c.error, c.path_part);
    expect_preserved("{}", c.error.text());
  }
}

// Reading a directory fails with EISDIR, not NotFound, so nothing is created in its place and the
// directory stays empty.
TEST_F(ConfigTest, DirectoryAtThePathIsPreserved) {
  fs::create_directories(config_path_);
  auto loaded = load();
  ASSERT_FALSE(loaded.has_value());
  EXPECT_EQ(loaded.error().text(), preserve_message(testing::os_error(EISDIR).text()));
  EXPECT_TRUE(fs::is_directory(config_path_));
  EXPECT_TRUE(fs::is_empty(config_path_));
}

TEST_F(ConfigTest, AcceptedFilesAreRewrittenInTheWrittenForm) {
  struct Case {
    std::string contents;
    std::string written;
  };
  // "{}" fills in every default, and leading marks and surrounding whitespace are dropped. An
  // empty modules map stays empty. The array form [false,"2.17.01"] sets enabled and
  // requiredVersion, and "bogus" is dropped. A module name given twice keeps its later value, so
  // "A":[] leaves A at its defaults. Extra top-level keys are written in byte order (Z, a, b,
  // maxLogSizeMB), and the repeated "b" keeps its later null.
  const Case cases[] = {
      {"{}", kDefaultText},
      {"\xEF\xBB\xBF\xEF\xBB\xBF\xEF\xBB\xBF {} \r\n", kDefaultText},
      {R"({"modules":{}})", "{\n  \"platform_arch\": \"default\",\n  \"modules\": {}\n}"},
      {R"({"modules":{"B":{"currentVersion":"1.0","bogus":[1,2],"enabled":false},"A":[false,"2.17.01"]}})",
       "{\n"
       "  \"platform_arch\": \"default\",\n"
       "  \"modules\": {\n"
       "    \"A\": {\n"
       "      \"enabled\": false,\n"
       "      \"requiredVersion\": \"2.17.01\",\n"
       "      \"currentVersion\": \"\"\n"
       "    },\n"
       "    \"B\": {\n"
       "      \"enabled\": false,\n"
       "      \"requiredVersion\": \"latest\",\n"
       "      \"currentVersion\": \"1.0\"\n"
       "    }\n"
       "  }\n"
       "}"},
      {R"({"modules":{"A":{"requiredVersion":"1"},"A":[]},"platform_arch":"x64"})",
       "{\n"
       "  \"platform_arch\": \"x64\",\n"
       "  \"modules\": {\n"
       "    \"A\": {\n"
       "      \"enabled\": true,\n"
       "      \"requiredVersion\": \"latest\",\n"
       "      \"currentVersion\": \"\"\n"
       "    }\n"
       "  }\n"
       "}"},
      {R"({"maxLogSizeMB":50,"b":[],"a":{"k":1},"modules":{},"b":null,"Z":"z"})",
       "{\n"
       "  \"platform_arch\": \"default\",\n"
       "  \"modules\": {},\n"
       "  \"Z\": \"z\",\n"
       "  \"a\": {\n"
       "    \"k\": 1\n"
       "  },\n"
       "  \"b\": null,\n"
       "  \"maxLogSizeMB\": 50\n"
       "}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.contents);
    write_test_file(config_path_, c.contents);
    auto loaded = load();
    ASSERT_TRUE(loaded.has_value()) << loaded.error().text();
    EXPECT_EQ(read_test_file(config_path_), c.written);
    EXPECT_EQ(config_to_text(*loaded), c.written);
  }
  // Rewriting an accepted file is routine and logs nothing.
  EXPECT_EQ(log_text(), "");
}

TEST_F(ConfigTest, LoadThenSaveKeepsTheBytesOfTheWrittenForm) {
  // Doubles round-trip through the positional or exponent layout. 100.0 is scientific 1e+02: its
  // one digit sits before the point, so two zeros and ".0" are added. 0.001 puts the point two
  // places before the digit, giving "0.", two zeros and "1". 1e20 needs 21 digits before the
  // point, which is above 16, so it keeps an exponent. 1.5e-7 falls below the positional range and
  // becomes "1.5e-7".
  const std::string written =
      "{\n"
      "  \"platform_arch\": \"linux \\\"x\\\" \\\\ /é\",\n"
      "  \"modules\": {\n"
      "    \"Orvel_Node\": {\n"
      "      \"enabled\": false,\n"
      "      \"requiredVersion\": \"2.17.01\",\n"
      "      \"currentVersion\": \"tab\\there\\u0001\\u001f\"\n"
      "    },\n"
      "    \"Ünicode 😀\": {\n"
      "      \"enabled\": true,\n"
      "      \"requiredVersion\": \"latest\",\n"
      "      \"currentVersion\": \"\"\n"
      "    }\n"
      "  },\n"
      "  \"doubles\": [\n"
      "    1.5,\n"
      "    100.0,\n"
      "    -0.0,\n"
      "    0.001,\n"
      "    1e20,\n"
      "    1.5e-7,\n"
      "    5e-324\n"
      "  ],\n"
      "  \"integers\": [\n"
      "    18446744073709551615,\n"
      "    -9223372036854775808,\n"
      "    0\n"
      "  ],\n"
      "  \"maxLogSizeMB\": 50,\n"
      "  \"nested\": {\n"
      "    \"a\": [\n"
      "      {},\n"
      "      [],\n"
      "      {\n"
      "        \"b\": [\n"
      "          true,\n"
      "          null,\n"
      "          \"\\b\\f\\n\\r\"\n"
      "        ]\n"
      "      }\n"
      "    ]\n"
      "  }\n"
      "}";
  write_test_file(config_path_, written);
  auto loaded = load();
  ASSERT_TRUE(loaded.has_value()) << loaded.error().text();
  EXPECT_EQ(read_test_file(config_path_), written);
  // Integers and doubles keep their number types through the round trip, so 50 stays an integer
  // and 100.0 stays a double.
  EXPECT_EQ(loaded->extra.at("maxLogSizeMB").type(), nlohmann::json::value_t::number_unsigned);
  EXPECT_EQ(loaded->extra.at("doubles").at(1).type(), nlohmann::json::value_t::number_float);
  ASSERT_TRUE(save_config(config_path_, *loaded).has_value());
  EXPECT_EQ(read_test_file(config_path_), written);
}

// A file already in the written form is only read: a run with nothing to
// change writes and flushes nothing. Any other byte (here a byte-order mark)
// is written back.
TEST_F(ConfigTest, FileInTheWrittenFormIsNotWrittenAgain) {
  const std::string written = config_to_text(default_config());
  write_test_file(config_path_, written);
  // Any save would fail at the rename, so a successful load proves that nothing was written.
  fault_env_.fail_call(EnvCall::Rename, Error(ErrorKind::PermissionDenied, "Access is denied. (os error 5)"),
                       "configs");
  auto loaded = load();
  ASSERT_TRUE(loaded.has_value()) << loaded.error().text();
  EXPECT_EQ(read_test_file(config_path_), written);

  write_test_file(config_path_, "\xEF\xBB\xBF" + written);
  // With a byte-order mark the text differs from the written form, so load tries to save and hits
  // the injected rename failure.
  EXPECT_FALSE(load().has_value());
  fault_env_.clear_faults();
  ASSERT_TRUE(load().has_value());
  EXPECT_EQ(read_test_file(config_path_), written);
}

// The library writer is used where it already writes what the file needs
// (strings, integers, literals); this pins the places where it does not.
TEST(ConfigText, AgreesWithTheLibraryWriterExceptMemberOrderAndDoubles) {
  // The same value is written through config_to_text and through the library's dump(2); apart from
  // member order and doubles, the two must match byte for byte.
  const nlohmann::json value = nlohmann::json::parse(R"({"s":"q\"b\\/\u0001\u001f\b\f\n\r\t\u007fé😀",
      "n":[18446744073709551615,-9223372036854775808,0,true,false,null],"e":{},"a":[],"o":{"x":[{"y":[]}]}})");
  UpdaterConfig config;
  config.modules = {};
  config.extra = {{"v", value}};
  const std::string text = config_to_text(config);
  std::string library = "\"v\": " + value.dump(2);
  // The extra member sits at level 1, so every line after the first gets two more spaces.
  for (std::size_t at = library.find('\n'); at != std::string::npos; at = library.find('\n', at + 1)) {
    library.insert(at + 1, "  ");
  }
  EXPECT_EQ(text, "{\n  \"platform_arch\": \"default\",\n  \"modules\": {},\n  " + library + "\n}");

  // The library writes the exponent with a '+', and it sorts keys by name, which moves
  // platform_arch behind "a". This is why the configuration uses its own writer for member order
  // and doubles.
  EXPECT_EQ(nlohmann::json(1e20).dump(), "1e+20");  // ours: 1e20
  EXPECT_EQ(nlohmann::json::parse(R"({"platform_arch":"","a":1})").dump(), R"({"a":1,"platform_arch":""})");
}

TEST_F(ConfigTest, PlatformOverrideFromTheEnvironment) {
  struct Case {
    std::optional<std::string> value;
    std::string platform;
  };
  // A set value is taken as is, surrounding blanks included. An unset or empty value, one made
  // only of blanks (including Unicode spaces) and one that is not valid UTF-8 all leave the
  // platform from the file.
  const Case cases[] = {
      {" win32_x64 ", " win32_x64 "},  {"linux_arm64", "linux_arm64"},
      {std::nullopt, "file_platform"}, {"", "file_platform"},
      {"  \t\r\n", "file_platform"},   {"\xE3\x80\x80\xC2\xA0", "file_platform"},  // ideographic and no-break space
      {"x64\xFF", "file_platform"},                                                // not text
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value.value_or("(unset)"));
    write_test_file(config_path_, R"({"platform_arch":"file_platform","modules":{}})");
    fault_env_.set_environment("platform_arch", c.value);
    auto loaded = load();
    ASSERT_TRUE(loaded.has_value()) << loaded.error().text();
    EXPECT_EQ(loaded->platform_arch, c.platform);
    // Whenever the override changes the platform, the file is rewritten to store it.
    EXPECT_EQ(read_test_file(config_path_),
              "{\n  \"platform_arch\": " + nlohmann::json(c.platform).dump() + ",\n  \"modules\": {}\n}");
  }
}

TEST_F(ConfigTest, FailedSaveIsReturnedUnchangedWithoutLogLine) {
  struct Case {
    std::optional<std::string> existing;
    EnvCall call;
    std::string path_part;   // writes to open files are matched by any path
    std::string error_text;  // as the durable write reports it
  };
  // Failures in the rename, in creating the missing directory and in the write each come back from
  // load unchanged. The files from earlier cases are removed first, so each case starts from its
  // own layout.
  const Case cases[] = {
      {"{}", EnvCall::Rename, "configs", "Access is denied. (os error 5)"},
      {std::nullopt, EnvCall::CreateDirectory, "configs", "Access is denied. (os error 5)"},
      // The durable write names its temporary file, whose name is random, in
      // quotes with its backslashes escaped.
      {"{}", EnvCall::Write, "",
       "Access is denied. (os error 5) at path \"" + escaped_backslashes(config_path_.parent_path() / ".tmp")},
  };
  const Error error(ErrorKind::PermissionDenied, "Access is denied. (os error 5)");
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.call));
    fs::remove_all(config_path_.parent_path());
    if (c.existing) write_test_file(config_path_, *c.existing);
    fault_env_.clear_faults();
    fault_env_.fail_call(c.call, error, c.path_part);
    auto loaded = load();
    ASSERT_FALSE(loaded.has_value());
    EXPECT_EQ(loaded.error().kind(), ErrorKind::PermissionDenied);
    // The temporary file's name is random, so only the prefix up to that name is compared.
    if (c.call == EnvCall::Write) {
      EXPECT_TRUE(loaded.error().text().starts_with(c.error_text)) << loaded.error().text();
    } else {
      EXPECT_EQ(loaded.error().text(), c.error_text);
    }
    if (c.existing) {
      EXPECT_EQ(read_test_file(config_path_), *c.existing);
    }
  }
  // A failed save is only returned: unlike a refused file, it writes nothing to the log or the
  // console.
  EXPECT_EQ(log_text(), "");
  EXPECT_EQ(fault_env_.console_out(), "");
}

TEST_F(ConfigTest, SaveCreatesMissingParents) {
  // Neither "a" nor "b" exists under the temporary directory, so save_config has to create both.
  const Path path = dir_ / "a" / "b" / "config.json";
  UpdaterConfig config = default_config();
  config.modules["Orvel_Node"].currentVersion = "1.2.3";
  ASSERT_TRUE(save_config(path, config).has_value());
  EXPECT_EQ(read_test_file(path), config_to_text(config));
  EXPECT_NE(read_test_file(path).find("\"currentVersion\": \"1.2.3\""), std::string::npos);
}

}  // namespace
}  // namespace orvel
