// The name rules: the one for module names and versions, and the Windows
// one that archive entries must meet on Windows installations.
#include <gtest/gtest.h>

#include <string>

#include "core/file_tree.h"

namespace orvel {
namespace {

struct NameCase {
  std::string text;
  bool path_component;  // validate_path_component accepts it
  bool windows_name;    // is_valid_windows_name
};

class NameRules : public ::testing::TestWithParam<NameCase> {};

TEST_P(NameRules, AcceptOnlySafeNames) {
  const NameCase& c = GetParam();
  const Status component = validate_path_component(c.text);
  if (c.path_component) {
    EXPECT_TRUE(component) << component.error().text();
  } else {
    ASSERT_FALSE(component);
    EXPECT_EQ(component.error().kind(), ErrorKind::InvalidInput);
    EXPECT_EQ(component.error().text(), "Invalid path component: " + c.text);
  }
  EXPECT_EQ(is_valid_windows_name(c.text), c.windows_name);
}

INSTANTIATE_TEST_SUITE_P(
    Table, NameRules,
    ::testing::Values(
        // Near misses of device names stay accepted.
        NameCase{"CONFIG", true, true}, NameCase{"COM0", true, true}, NameCase{"nul1", true, true},
        NameCase{"a.b", true, true}, NameCase{"con-tent", true, true}, NameCase{"LPT", true, true},
        NameCase{"COM10", true, true}, NameCase{"xAUX", true, true}, NameCase{"CONIN", true, true},
        NameCase{"prn_1.txt", true, true}, NameCase{"2.17.01", true, true},
        // Device names in any case, with or without an extension.
        NameCase{"CON", false, false}, NameCase{"con", false, false}, NameCase{"Prn", false, false},
        NameCase{"aux", false, false}, NameCase{"NUL.txt", false, false}, NameCase{"nul.tar.gz", false, false},
        NameCase{"COM1", false, false}, NameCase{"com9.log", false, false}, NameCase{"LPT1", false, false},
        NameCase{"lPt9", false, false}, NameCase{"CONIN$", false, false}, NameCase{"conout$.txt", false, false},
        // Spaces before the extension still name the device.
        NameCase{"CON .txt", false, false}, NameCase{"Aux  .c", false, false},
        // The superscript digits one to three (UTF-8), but not other ones.
        NameCase{"COM\xC2\xB9", false, false}, NameCase{"lpt\xC2\xB3.bin", false, false},
        NameCase{"COM\xC2\xB4", false, true}, NameCase{"COM\xE2\x81\xB4", false, true},
        // Endings Windows drops.
        NameCase{"trailing.", false, false}, NameCase{"trailing ", false, false}, NameCase{"...", false, false},
        NameCase{"NUL.", false, false},
        // Characters Windows refuses in names.
        NameCase{"a:b", false, false}, NameCase{"C:", false, false}, NameCase{"a<b", false, false},
        NameCase{"a>b", false, false}, NameCase{"a\"b", false, false}, NameCase{"a|b", false, false},
        NameCase{"a?b", false, false}, NameCase{"a*b", false, false}, NameCase{"a/b", false, false},
        NameCase{"a\\b", false, false}, NameCase{"tab\t", false, false}, NameCase{"\x1F", false, false},
        NameCase{"\x01x", false, false}, NameCase{std::string("nul\0byte", 8), false, false},
        NameCase{"", false, false},
        // Names Windows takes that module names and versions may not use.
        NameCase{".hidden", false, true}, NameCase{"with space", false, true}, NameCase{"caf\xC3\xA9", false, true},
        NameCase{"del\x7F", false, true}, NameCase{"price$", false, true}));

}  // namespace
}  // namespace orvel
