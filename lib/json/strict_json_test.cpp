/*
 * Tests for the strict JSON reader. They check each syntax error of parse() against its message
 * and position, the number kinds it builds, the nesting limit, duplicate keys, escapes, the UTF-8
 * check, and a round trip through the nlohmann writer. Reader tests then check the invalid-type
 * texts a scalar read gives. read_record is tested through the read_pair helper, which reads a
 * two-field record and then calls finish(), so trailing text fails too.
 */
#include "json/strict_json.h"

#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace orvel::json {
namespace {

// One input for parse() with the exact message and the 1-based line and column it must report.
struct ErrorCase {
  std::string text;
  std::string message;
  std::size_t line;
  std::size_t column;
};

// gtest finds this by argument-dependent lookup when it prints a failing parameter. The input is
// dumped as an ASCII-only JSON string with the replace handler, so invalid UTF-8 in a case prints
// instead of throwing.
void PrintTo(const ErrorCase& c, std::ostream* os) {
  *os << "input: " << nlohmann::json(c.text).dump(-1, ' ', true, nlohmann::json::error_handler_t::replace);
}

class ParseErrorTest : public ::testing::TestWithParam<ErrorCase> {};

// Each case must fail; a case that parses prints the dumped value, and both the message and the
// position must then match.
TEST_P(ParseErrorTest, ReportsMessageAndPosition) {
  const ErrorCase& c = GetParam();
  auto parsed = parse(c.text);
  ASSERT_FALSE(parsed.has_value()) << parsed->dump();
  EXPECT_EQ(parsed.error().message, c.message);
  EXPECT_EQ(parsed.error().position, (Position{c.line, c.column}));
}

INSTANTIATE_TEST_SUITE_P(
    Syntax, ParseErrorTest,
    ::testing::Values(
        ErrorCase{"", "EOF while parsing a value", 1, 0}, ErrorCase{"   ", "EOF while parsing a value", 1, 3},
        ErrorCase{"[1,", "EOF while parsing a value", 1, 3}, ErrorCase{"nul", "EOF while parsing a value", 1, 3},
        ErrorCase{"-", "EOF while parsing a value", 1, 1}, ErrorCase{"1.", "EOF while parsing a value", 1, 2},
        ErrorCase{"1e+", "EOF while parsing a value", 1, 3}, ErrorCase{"\"abc", "EOF while parsing a string", 1, 4},
        ErrorCase{"\"\\u12", "EOF while parsing a string", 1, 5},
        ErrorCase{"\"\\ud800", "EOF while parsing a string", 1, 7},
        ErrorCase{"\"\xc3", "EOF while parsing a string", 1, 2}, ErrorCase{"{", "EOF while parsing an object", 1, 1},
        ErrorCase{"{\"a\"", "EOF while parsing an object", 1, 4},
        ErrorCase{"{\"a\":1", "EOF while parsing an object", 1, 6}, ErrorCase{"[", "EOF while parsing a list", 1, 1},
        ErrorCase{"[1", "EOF while parsing a list", 1, 2}, ErrorCase{"x", "expected value", 1, 1},
        ErrorCase{"nux", "expected value", 1, 3}, ErrorCase{"[1,x]", "expected value", 1, 4},
        ErrorCase{"[1 2]", "expected `,` or `]`", 1, 4}, ErrorCase{"{\"a\":1 \"b\":2}", "expected `,` or `}`", 1, 8},
        ErrorCase{"{\"a\" 1}", "expected `:`", 1, 6}, ErrorCase{"{1:2}", "key must be a string", 1, 2},
        ErrorCase{"{\"a\":1,2:3}", "key must be a string", 1, 8}, ErrorCase{"{} x", "trailing characters", 1, 4},
        ErrorCase{"{}{}", "trailing characters", 1, 3}, ErrorCase{"[1,]", "trailing comma", 1, 4},
        ErrorCase{"{\"a\":1,}", "trailing comma", 1, 8}, ErrorCase{"\"\\x\"", "invalid escape", 1, 3},
        ErrorCase{"\"\\uZZZZ\"", "invalid escape", 1, 7}, ErrorCase{"01", "invalid number", 1, 2},
        ErrorCase{"-x", "invalid number", 1, 2}, ErrorCase{"1.x", "invalid number", 1, 3},
        ErrorCase{"1ex", "invalid number", 1, 3}, ErrorCase{"1e400", "number out of range", 1, 5},
        ErrorCase{"-1e400", "number out of range", 1, 6},
        ErrorCase{"1" + std::string(400, '0'), "number out of range", 1, 401},
        ErrorCase{"\"\x01\"", "control character (\\u0000-\\u001F) found while parsing a string", 1, 2},
        ErrorCase{"\"a\nb\"", "control character (\\u0000-\\u001F) found while parsing a string", 2, 0},
        ErrorCase{"\"\xff\"", "invalid unicode code point", 1, 2},
        ErrorCase{"\"\xc0\xaf\"", "invalid unicode code point", 1, 2},          // overlong "/"
        ErrorCase{"\"\xed\xa0\x80\"", "invalid unicode code point", 1, 3},      // encoded surrogate
        ErrorCase{"\"\xf4\x90\x80\x80\"", "invalid unicode code point", 1, 3},  // past U+10FFFF
        ErrorCase{"\"\\udc00\"", "lone leading surrogate in hex escape", 1, 7},
        ErrorCase{"\"\\ud800\\u0041\"", "lone leading surrogate in hex escape", 1, 13},
        ErrorCase{"\"\\ud800x\"", "unexpected end of hex escape", 1, 8},
        ErrorCase{"{\n  \"a\": 1,\n  \"b\" 2\n}", "expected `:`", 3, 7},
        ErrorCase{"[\r\n1,\r\n]", "trailing comma", 3, 1}));

// text() appends " at line L column C" to the message, using the same position the error holds.
TEST(ParseError, TextNamesLineAndColumn) {
  EXPECT_EQ(parse("").error().text(), "EOF while parsing a value at line 1 column 0");
  EXPECT_EQ(parse("[\n1 x]").error().text(), "expected `,` or `]` at line 2 column 3");
}

// The bounds around the 64-bit types: 2^64 - 1 stays unsigned and 2^64 becomes a double. -2^63
// stays signed and one below it becomes a double. 1E-400 underflows to 0.0 without an error, while
// 1e400 in the syntax cases is out of range.
TEST(Parse, NumberKinds) {
  struct Case {
    std::string text;
    nlohmann::json::value_t kind;
  };
  const Case cases[] = {
      {"0", nlohmann::json::value_t::number_unsigned},
      {"18446744073709551615", nlohmann::json::value_t::number_unsigned},
      {"18446744073709551616", nlohmann::json::value_t::number_float},
      {"-1", nlohmann::json::value_t::number_integer},
      {"-9223372036854775808", nlohmann::json::value_t::number_integer},
      {"-9223372036854775809", nlohmann::json::value_t::number_float},
      {"-0", nlohmann::json::value_t::number_float},
      {"1.0", nlohmann::json::value_t::number_float},
      {"1e2", nlohmann::json::value_t::number_float},
      {"1E-400", nlohmann::json::value_t::number_float},
  };
  for (const Case& c : cases) {
    auto parsed = parse(c.text);
    ASSERT_TRUE(parsed.has_value()) << c.text << ": " << parsed.error().text();
    EXPECT_EQ(parsed->type(), c.kind) << c.text;
  }
  EXPECT_EQ(parse("18446744073709551615")->get<std::uint64_t>(), std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(parse("-9223372036854775808")->get<std::int64_t>(), std::numeric_limits<std::int64_t>::min());
  EXPECT_EQ(parse("18446744073709551616")->get<double>(), 18446744073709551616.0);
  EXPECT_TRUE(std::signbit(parse("-0")->get<double>()));
  EXPECT_EQ(parse("1e2")->get<double>(), 100.0);
  EXPECT_EQ(parse("0.1")->get<double>(), 0.1);
  EXPECT_EQ(parse("1E-400")->get<double>(), 0.0);
}

// depth opening brackets followed by as many closing ones, e.g. 2 gives "[[]]".
std::string nested_arrays(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// 127 levels parse; the 128th "[" is refused right after it is consumed, hence column 128. Each
// "{\"a\":" is 5 bytes, so the 128th "{" ends at 127 * 5 + 1 = 636. The million-bracket input
// stops at the same 128th bracket, long before its end, so the message is the recursion error and
// not EOF.
TEST(Parse, NestingLimit) {
  EXPECT_TRUE(parse(nested_arrays(kMaxDepth)).has_value());
  auto too_deep = parse(nested_arrays(kMaxDepth + 1));
  ASSERT_FALSE(too_deep.has_value());
  EXPECT_EQ(too_deep.error().text(), "recursion limit exceeded at line 1 column 128");

  std::string objects;
  for (std::size_t i = 0; i <= kMaxDepth; ++i) objects += "{\"a\":";
  EXPECT_EQ(parse(objects).error().text(), "recursion limit exceeded at line 1 column 636");

  // Far deeper input than any stack could take is refused the same way.
  EXPECT_EQ(parse(std::string(1'000'000, '[')).error().message, "recursion limit exceeded");
}

// The later value replaces the earlier one whole: the nested object under "a" is dropped, not
// merged with [3].
TEST(Parse, LaterDuplicateKeyWins) {
  EXPECT_EQ(*parse(R"({"a":1,"b":true,"a":2})"), nlohmann::json::parse(R"({"a":2,"b":true})"));
  EXPECT_EQ(*parse(R"({"a":{"x":[1,2]},"a":[3]})"), nlohmann::json::parse(R"({"a":[3]})"));
}

TEST(Parse, StringsAndEscapes) {
  struct Case {
    std::string text;
    std::string value;
  };
  const Case cases[] = {
      {R"("\"\\\/\b\f\n\r\t")", "\"\\/\b\f\n\r\t"},
      {R"("\u0000\u001f\u00e9\u20AC")", std::string("\0\x1f", 2) + "\xc3\xa9\xe2\x82\xac"},
      {R"("\ud83d\ude00")", "\xf0\x9f\x98\x80"},
      {"\"\xc3\xa9\xf0\x9f\x98\x80\xf4\x8f\xbf\xbf\"", "\xc3\xa9\xf0\x9f\x98\x80\xf4\x8f\xbf\xbf"},
      {" \t\r\n\"\x7f\" \n", "\x7f"},
  };
  for (const Case& c : cases) {
    auto parsed = parse(c.text);
    ASSERT_TRUE(parsed.has_value()) << c.text << ": " << parsed.error().text();
    EXPECT_EQ(parsed->get<std::string>(), c.value) << c.text;
  }
}

// A byte-order mark is valid here as an ordinary character; the check only concerns well-formed
// encoding.
TEST(Utf8, WellFormedText) {
  struct Case {
    std::string text;
    bool valid;
  };
  const Case cases[] = {
      {"", true},
      {"plain ascii \x7f", true},
      {"\xc3\xa9\xe2\x82\xac\xef\xbb\xbf\xf0\x9f\x98\x80\xf4\x8f\xbf\xbf", true},
      {"\xff", false},
      {"\xc3", false},              // cut short
      {"\xc3(", false},             // bad continuation
      {"\xc0\xaf", false},          // overlong
      {"\xe0\x80\xaf", false},      // overlong
      {"\xed\xa0\x80", false},      // surrogate
      {"\xf4\x90\x80\x80", false},  // past U+10FFFF
      {"ok\xf0\x9f\x98", false},    // cut short at the end
  };
  for (const Case& c : cases) {
    EXPECT_EQ(is_valid_utf8(c.text), c.valid)
        << nlohmann::json(c.text).dump(-1, ' ', true, nlohmann::json::error_handler_t::replace);
  }
}

// Each document is reparsed from both compact (-1) and indented (2) output. Values such as -0.0,
// 5e-324 and 0.30000000000000004 check that the writer's text reads back as the same double.
TEST(Parse, RoundTripThroughWriter) {
  const char* documents[] = {
      R"({"b":[1,-2,3.5,-0.0,1e300,true,false,null],"a":{"":"x","y":{}}})",
      R"([[],[[]],{},"\u0001\"\\é😀",18446744073709551615,-9223372036854775808])",
      R"("just a string")",
      R"(0.30000000000000004)",
      R"({"z":{"y":{"x":[{"w":[0,0.5,5e-324]}]}}})",
  };
  for (const char* document : documents) {
    auto first = parse(document);
    ASSERT_TRUE(first.has_value()) << document << ": " << first.error().text();
    for (int indent : {-1, 2}) {
      auto second = parse(first->dump(indent));
      ASSERT_TRUE(second.has_value()) << first->dump(indent);
      EXPECT_EQ(*second, *first) << document;
      EXPECT_EQ(second->dump(), first->dump()) << document;  // kinds too: 1.0 stays a double
    }
  }
}

// Like ErrorCase but for Reader input on one line, so only the column is given.
struct TypeCase {
  std::string text;
  std::string message;
  std::size_t column;
};

TEST(Reader, InvalidTypeNamesWhatWasFound) {
  const TypeCase bool_cases[] = {
      {"1", "invalid type: integer `1`, expected a boolean", 1},
      {"-25 ", "invalid type: integer `-25`, expected a boolean", 3},
      {"null", "invalid type: null, expected a boolean", 4},
      {"1.5", "invalid type: floating point `1.5`, expected a boolean", 3},
      {"1e2", "invalid type: floating point `100.0`, expected a boolean", 3},
      {"1e20", "invalid type: floating point `100000000000000000000.0`, expected a boolean", 4},
      {"1.5e-7", "invalid type: floating point `0.00000015`, expected a boolean", 6},
      {"-0", "invalid type: floating point `-0.0`, expected a boolean", 2},
      {R"("text")", "invalid type: string \"text\", expected a boolean", 6},
      {R"("a\"b\\c\n\u0001")", R"(invalid type: string "a\"b\\c\n\u{1}", expected a boolean)", 17},
      {"  [true]", "invalid type: sequence, expected a boolean", 3},
      {"{}", "invalid type: map, expected a boolean", 1},
      {"tru", "EOF while parsing a value", 3},
      {"\"ab", "EOF while parsing a string", 3},
      {"?", "expected value", 1},
  };
  for (const TypeCase& c : bool_cases) {
    Reader reader(c.text);
    auto read = reader.read_bool();
    ASSERT_FALSE(read.has_value()) << c.text;
    EXPECT_EQ(read.error().message, c.message) << c.text;
    EXPECT_EQ(read.error().position, (Position{1, c.column})) << c.text;
  }

  Reader reader("false");
  EXPECT_EQ(reader.read_string().error().text(), "invalid type: boolean `false`, expected a string at line 1 column 5");
  Reader map_reader("\"x\"");
  EXPECT_EQ(map_reader.begin_object("a map").error().text(),
            "invalid type: string \"x\", expected a map at line 1 column 3");
}

// flag starts true, so a Defaulted flag that is absent shows the target kept its value.
struct Pair {
  std::string name;
  bool flag = true;
};

// The fields hold references to pair's members and must only be used while pair lives, which holds
// because read_record and finish() run before pair is returned. The pair is returned only when
// both succeed.
ParseResult<Pair> read_pair(std::string_view text, ArrayForm array_form, Presence flag_presence) {
  Pair pair;
  const Field fields[] = {string_field("name", pair.name), bool_field("flag", pair.flag, flag_presence)};
  Reader reader(text);
  auto read = read_record(reader, {.expected = "struct Pair", .fields = fields, .array_form = array_form});
  if (read) read = reader.finish();
  if (!read) return std::unexpected(read.error());
  return pair;
}

// The second case shows free white space, any key order and a repeated unknown key, which is
// allowed because it is skipped when other_key is empty. The last case shows ArrayForm::Accepted
// still takes the object form.
TEST(Record, AcceptedForms) {
  struct Case {
    std::string text;
    ArrayForm array_form;
    Presence flag_presence;
    std::string name;
    bool flag;
  };
  const Case cases[] = {
      {R"({"name":"x","flag":false})", ArrayForm::Rejected, Presence::Required, "x", false},
      {R"( { "flag" : false , "other": [1, {"deep": null}], "other": 2, "name": "y" } )", ArrayForm::Rejected,
       Presence::Required, "y", false},
      {R"({"name":"x"})", ArrayForm::Rejected, Presence::Defaulted, "x", true},
      {R"(["x",false])", ArrayForm::Accepted, Presence::Required, "x", false},
      {R"(["x"])", ArrayForm::Accepted, Presence::Defaulted, "x", true},
      {R"({"name":"z","flag":false})", ArrayForm::Accepted, Presence::Required, "z", false},
  };
  for (const Case& c : cases) {
    auto pair = read_pair(c.text, c.array_form, c.flag_presence);
    ASSERT_TRUE(pair.has_value()) << c.text << ": " << pair.error().text();
    EXPECT_EQ(pair->name, c.name) << c.text;
    EXPECT_EQ(pair->flag, c.flag) << c.text;
  }
}

// A duplicate is reported just after the repeated key: "{\"name\":\"x\",\"name\"" is 18 bytes. A
// missing field is reported after the "}", column 12 for "{\"name\":\"x\"}". In "[\"x\",true,1]"
// the trailing-characters error peeks at the "1" at column 11. "[\"x\",]" is a trailing comma at
// the "]" and not a length error, so the comma is judged before the count.
TEST(Record, Errors) {
  struct Case {
    std::string text;
    ArrayForm array_form;
    std::string error;
  };
  const Case cases[] = {
      {R"({"name":"x","name":"y","flag":true})", ArrayForm::Rejected, "duplicate field `name` at line 1 column 18"},
      {R"({"name":"x",  "flag" : true, "flag":true})", ArrayForm::Rejected,
       "duplicate field `flag` at line 1 column 35"},
      {R"({"flag":true, "name":"x" }  x)", ArrayForm::Rejected, "trailing characters at line 1 column 29"},
      {R"({"name":"x"})", ArrayForm::Rejected, "missing field `flag` at line 1 column 12"},
      {"{\n}", ArrayForm::Rejected, "missing field `name` at line 2 column 1"},
      {R"({"name":1})", ArrayForm::Rejected, "invalid type: integer `1`, expected a string at line 1 column 9"},
      {R"({"name":"x","flag":"true"})", ArrayForm::Rejected,
       "invalid type: string \"true\", expected a boolean at line 1 column 25"},
      {R"({"name":"x","other":[1,}],"flag":true})", ArrayForm::Rejected, "expected value at line 1 column 24"},
      {R"(["x",true])", ArrayForm::Rejected, "invalid type: sequence, expected struct Pair at line 1 column 1"},
      {R"("x")", ArrayForm::Accepted, "invalid type: string \"x\", expected struct Pair at line 1 column 3"},
      {R"(["x"])", ArrayForm::Accepted, "invalid length 1, expected struct Pair with 2 elements at line 1 column 5"},
      {R"([ ])", ArrayForm::Accepted, "invalid length 0, expected struct Pair with 2 elements at line 1 column 3"},
      {R"(["x",true,1])", ArrayForm::Accepted, "trailing characters at line 1 column 11"},
      {R"(["x",true,])", ArrayForm::Accepted, "trailing comma at line 1 column 11"},
      {R"(["x",])", ArrayForm::Accepted, "trailing comma at line 1 column 6"},
      {R"(["x",true)", ArrayForm::Accepted, "EOF while parsing a list at line 1 column 9"},
  };
  for (const Case& c : cases) {
    auto pair = read_pair(c.text, c.array_form, Presence::Required);
    ASSERT_FALSE(pair.has_value()) << c.text;
    EXPECT_EQ(pair.error().text(), c.error) << c.text;
  }
}

// Only keys that are no field reach the handler, and they arrive in document order, repeats of "b"
// included. The handler must read (here with read_value) or skip each value itself.
TEST(Record, OtherKeysGoToTheirHandlerInOrder) {
  std::string name;
  const Field fields[] = {string_field("name", name)};
  std::vector<std::pair<std::string, nlohmann::json>> others;
  Reader reader(R"({"b":[1],"name":"n","a":{"x":null},"b":2})");
  auto read = read_record(reader, {.expected = "struct Named",
                                   .fields = fields,
                                   .other_key = [&](Reader& r, const std::string& key) -> ParseResult<void> {
                                     auto value = r.read_value();
                                     if (!value) return std::unexpected(value.error());
                                     others.emplace_back(key, *value);
                                     return {};
                                   }});
  ASSERT_TRUE(read.has_value()) << read.error().text();
  EXPECT_TRUE(reader.finish().has_value());
  EXPECT_EQ(name, "n");
  const std::vector<std::pair<std::string, nlohmann::json>> expected = {
      {"b", nlohmann::json::array({1})}, {"a", nlohmann::json{{"x", nullptr}}}, {"b", 2}};
  EXPECT_EQ(others, expected);
}

// The prefix "{\"name\":\"x\",\"other\":" is 20 bytes, so the 127th "[" ends at 20 + 127 = 147,
// where the limit is hit.
TEST(Record, NestingCountsFromTheDocumentTop) {
  // The record itself is level 1, so its member may hold 126 more levels.
  auto member_depth = [](std::size_t depth) { return R"({"name":"x","other":)" + nested_arrays(depth) + "}"; };
  EXPECT_TRUE(read_pair(member_depth(kMaxDepth - 1), ArrayForm::Rejected, Presence::Defaulted).has_value());
  EXPECT_EQ(read_pair(member_depth(kMaxDepth), ArrayForm::Rejected, Presence::Defaulted).error().text(),
            "recursion limit exceeded at line 1 column 147");
}

// The second next_key() skips the unread nested value of "a" first. The third consumes the "}" and
// yields nullopt, which leaves only white space for finish().
TEST(Reader, UnreadMemberValueIsSkipped) {
  Reader reader(R"({"a":{"b":[1,2]},"c":3})");
  ASSERT_TRUE(reader.begin_object("a map").has_value());
  EXPECT_EQ(reader.next_key().value(), "a");
  EXPECT_EQ(reader.next_key().value(), "c");
  EXPECT_EQ(reader.read_value().value(), 3);
  EXPECT_EQ(reader.next_key().value(), std::nullopt);
  EXPECT_TRUE(reader.finish().has_value());
}

}  // namespace
}  // namespace orvel::json
