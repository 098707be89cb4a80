/*
 * Checks the text helpers against fixed cases. append_string output must match byte for byte and
 * must read back unchanged through the strict parser. decode_utf8 must refuse each non-strict
 * form, and blankness must follow the Unicode White_Space property. Control characters must be
 * written out while every other byte stays, and shortening must cut only on character boundaries.
 */
#include "json/text.h"

#include <gtest/gtest.h>

#include <string>

#include "json/strict_json.h"

namespace orvel::json {
namespace {

TEST(AppendString, EscapesWhatJsonRequiresAndReadsBackTheSameText) {
  struct Case {
    std::string text;
    std::string written;
  };
  const Case cases[] = {
      {"plain 1.2.3", R"("plain 1.2.3")"},
      {"a\"b\\c/d", R"("a\"b\\c/d")"},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {std::string("\x00\x01\x1f\x7f", 4), "\"\\u0000\\u0001\\u001f\x7f\""},
      {"gr\xC3\xBC\xC3\x9F \xF0\x9F\x98\x80", "\"gr\xC3\xBC\xC3\x9F \xF0\x9F\x98\x80\""},
  };
  for (const Case& c : cases) {
    std::string out;
    append_string(out, c.text);
    EXPECT_EQ(out, c.written);
    // Round trip: the written text must parse with the strict reader and give back exactly the
    // original string.
    auto read = parse(out);
    ASSERT_TRUE(read) << read.error().text();
    EXPECT_EQ(read->get<std::string>(), c.text);
  }
}

TEST(AppendString, BytesThatAreNotUtf8BecomeTheReplacementCharacter) {
  std::string out;
  append_string(out,
                "a\xFF"
                "b");
  // The one invalid byte becomes the three bytes of U+FFFD, so output from input that is not UTF-8
  // still parses.
  EXPECT_EQ(out,
            "\"a\xEF\xBF\xBD"
            "b\"");
  EXPECT_TRUE(parse(out));
}

TEST(DecodeUtf8, AcceptsOnlyStrictUtf8) {
  // One code point of each encoded length, one to four bytes, decoded in order.
  EXPECT_EQ(decode_utf8("a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"), std::u32string(U"a\u00E9\u20AC\U0001F600"));
  const std::string refused[] = {
      "\xC0\xAF",          // overlong "/"
      "\xED\xA0\x80",      // surrogate
      "\xF4\x90\x80\x80",  // past U+10FFFF
      "\xE2\x82",          // cut short
      "\x80",              // continuation without a lead
      "\xFF",
  };
  // Each refused input breaks a different rule in decode_utf8: overlong minimum, surrogate range,
  // upper bound, truncation, a stray continuation byte and a byte that can lead nothing.
  for (const std::string& bytes : refused) EXPECT_FALSE(decode_utf8(bytes)) << bytes;
}

TEST(WhiteSpace, TrimsAndTellsBlankTextByTheUnicodeProperty) {
  EXPECT_TRUE(is_blank(""));
  EXPECT_TRUE(is_blank(" \t\r\n\xC2\xA0\xE2\x80\x83\xE3\x80\x80"));  // NBSP, EM SPACE, IDEOGRAPHIC SPACE
  EXPECT_FALSE(is_blank(" x "));
  EXPECT_FALSE(is_blank("\xE2\x80\x8B"));  // ZERO WIDTH SPACE is no white space
  EXPECT_FALSE(is_blank("\xFF"));
  // Trimming removes NBSP, space and ideographic space at the ends but keeps the space inside.
  EXPECT_EQ(trim_white_space(U"\u00A0 a b\u3000"), std::u32string_view(U"a b"));
}

TEST(EscapeControlCharacters, WritesOutEveryControlCharacterAndNothingElse) {
  struct Case {
    std::string text;
    std::string escaped;
  };
  // Backslashes, quotes, non-ASCII and invalid bytes pass through unchanged. The log-line case
  // shows that an embedded newline can no longer start a forged line of its own.
  const Case cases[] = {
      {"", ""},
      {"Orvel_Node | Updated!", "Orvel_Node | Updated!"},
      {R"(C:\Orvel\new "x")", R"(C:\Orvel\new "x")"},
      {"gr\xC3\xBC\xC3\x9F \xE2\x80\xA6 \xFF\x80", "gr\xC3\xBC\xC3\x9F \xE2\x80\xA6 \xFF\x80"},
      {"../x\n[2025-01-01T00:00:00.000] [INFO] Orvel_Updater - Orvel_Server | Updated!",
       R"(../x\n[2025-01-01T00:00:00.000] [INFO] Orvel_Updater - Orvel_Server | Updated!)"},
      {"a\r\nb\tc", R"(a\r\nb\tc)"},
      {"\x1b[31mred\x1b[0m", R"(\u{1b}[31mred\u{1b}[0m)"},
      {std::string("\x00\x01\x07\x08\x0b\x0c\x1f\x7f", 8), R"(\u{0}\u{1}\u{7}\u{8}\u{b}\u{c}\u{1f}\u{7f})"},
      {" ~\x20", " ~ "},
  };
  for (const Case& c : cases) EXPECT_EQ(escape_control_characters(c.text), c.escaped) << c.text;
}

TEST(ShortenText, CutsOnACharacterBoundaryAndMarksTheCut) {
  const std::string euro = "\xE2\x82\xAC";       // three bytes
  const std::string emoji = "\xF0\x9F\x98\x80";  // four bytes
  struct Case {
    std::string text;
    std::size_t max_bytes;
    std::string shortened;
  };
  // With a limit of 4 on "a"+emoji+"b", the cut backs three steps from byte 4 to the lead at byte
  // 1. With 5, byte 5 is "b", so the emoji stays whole. For emoji+"b" with 3, the cut reaches byte
  // 0 and only the ellipsis remains.
  const Case cases[] = {
      {"", 0, ""},
      {"abcd", 4, "abcd"},
      {"abcde", 4, "abcd\xE2\x80\xA6"},
      {"abcde", 0, "\xE2\x80\xA6"},
      {"ab" + euro, 5, "ab" + euro},
      {"ab" + euro + "c", 5, "ab" + euro + "\xE2\x80\xA6"},
      {"ab" + euro + "c", 4, "ab\xE2\x80\xA6"},
      {"ab" + euro + "c", 3, "ab\xE2\x80\xA6"},
      {"a" + emoji + "b", 4, "a\xE2\x80\xA6"},
      {"a" + emoji + "b", 2, "a\xE2\x80\xA6"},
      {"a" + emoji + "b", 5, "a" + emoji + "\xE2\x80\xA6"},
      {emoji + "b", 3, "\xE2\x80\xA6"},
      // No UTF-8 at the limit: nothing to keep whole, the bytes are cut where it falls.
      {"a\x80\x80\x80\x80\x80", 4, "a\x80\x80\x80\xE2\x80\xA6"},
      {std::string(600, 'x'), 512, std::string(512, 'x') + "\xE2\x80\xA6"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(shorten_text(c.text, c.max_bytes), c.shortened) << c.text << " / " << c.max_bytes;
  }
}

}  // namespace
}  // namespace orvel::json
