#include <gtest/gtest.h>

#include <string>

#include "signing/signing.h"

namespace orvel::signing {
namespace {

// RFC 4648's examples: every length of final group, padded and not.
TEST(Base64Test, EncodesAndDecodesTheStandardExamples) {
  const std::pair<std::string, std::string> examples[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
  };
  for (const auto& [bytes, text] : examples) {
    EXPECT_EQ(base64_encode(bytes), text);
    auto decoded = base64_decode(text);
    ASSERT_TRUE(decoded) << text << ": " << decoded.error().text();
    EXPECT_EQ(*decoded, bytes) << text;
  }
}

// Every byte value in every position of a group, so each character of the
// alphabet ("+" and "/" included) is written and read.
TEST(Base64Test, RoundTripsEveryByteValue) {
  std::string bytes;
  for (int round = 0; round < 3; ++round) {
    for (int value = 0; value < 256; ++value) bytes.push_back(static_cast<char>(value));
    bytes.push_back('x');  // shifts the next round by one place in the group
  }
  const std::string text = base64_encode(bytes);
  EXPECT_NE(text.find('+'), std::string::npos);
  EXPECT_NE(text.find('/'), std::string::npos);
  auto decoded = base64_decode(text);
  ASSERT_TRUE(decoded) << decoded.error().text();
  EXPECT_EQ(*decoded, bytes);
}

struct RefusedText {
  std::string name;
  std::string text;
  std::string error;
};

void PrintTo(const RefusedText& refused, std::ostream* out) { *out << refused.name; }

class Base64RefusalTest : public ::testing::TestWithParam<RefusedText> {};

TEST_P(Base64RefusalTest, RefusesTheText) {
  auto decoded = base64_decode(GetParam().text);
  ASSERT_FALSE(decoded) << "decoded to " << decoded->size() << " bytes";
  EXPECT_EQ(decoded.error().text(), GetParam().error);
}

INSTANTIATE_TEST_SUITE_P(
    , Base64RefusalTest,
    ::testing::Values(RefusedText{"PaddingMissing", "Zg", "invalid base64: length is not a multiple of 4"},
                      RefusedText{"PaddingShort", "Zm9vYg=", "invalid base64: length is not a multiple of 4"},
                      RefusedText{"TrailingLineFeed", "Zm9v\n", "invalid base64: length is not a multiple of 4"},
                      RefusedText{"ThreePaddingCharacters", "Z===", "invalid base64: misplaced padding"},
                      RefusedText{"PaddingInTheMiddle", "Zg==Zm9v", "invalid base64: misplaced padding"},
                      RefusedText{"PaddingFirst", "=Zm9", "invalid base64: misplaced padding"},
                      RefusedText{"Space", "Zm 9", "invalid base64: character outside the alphabet"},
                      RefusedText{"UrlSafeAlphabet", "-_-_", "invalid base64: character outside the alphabet"},
                      RefusedText{"NonAscii", "Zm9\xc3", "invalid base64: character outside the alphabet"},
                      // "Zh==" and "Zm9=" also decode to "f" and "fo" where
                      // the unused bits are ignored.
                      RefusedText{"NonCanonicalAfterOneByte", "Zh==", "invalid base64: non-canonical final bits"},
                      RefusedText{"NonCanonicalAfterTwoBytes", "Zm9=", "invalid base64: non-canonical final bits"}),
    [](const auto& param_info) { return param_info.param.name; });

}  // namespace
}  // namespace orvel::signing
