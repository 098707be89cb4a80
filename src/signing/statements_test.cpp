#include <gtest/gtest.h>

#include <cctype>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>

#include "signing/signing.h"
#include "signing/test_vector.h"

namespace orvel::signing {

// Readable failures of the statement tables.
void PrintTo(const IndexStatement& s, std::ostream* out) {
  *out << "{" << s.index_sha256 << ", " << s.counter << ", " << s.expires << ", " << s.expires_unix << "}";
}
void PrintTo(const ArchiveStatement& s, std::ostream* out) {
  *out << "{" << s.module << ", " << s.platform << ", " << s.version << ", " << s.sha256 << ", " << s.size << "}";
}

bool operator==(const IndexStatement& a, const IndexStatement& b) {
  return a.index_sha256 == b.index_sha256 && a.counter == b.counter && a.expires == b.expires &&
         a.expires_unix == b.expires_unix;
}

bool operator==(const ArchiveStatement& a, const ArchiveStatement& b) {
  return a.module == b.module && a.platform == b.platform && a.version == b.version && a.sha256 == b.sha256 &&
         a.size == b.size;
}

namespace {

using testing::test_data;

const std::string kDigest = "643f632ace34ba4d5e6d141ba29f8b1d614af49fbedebdac56532d129f39a605";

std::string upper(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

std::string index_json(std::string_view digest, std::string_view counter,
                       std::string_view expires = "\"2030-01-01T00:00:00Z\"") {
  return "{\"index_sha256\":\"" + std::string(digest) + "\",\"counter\":" + std::string(counter) +
         ",\"expires\":" + std::string(expires) + "}";
}

std::string archive_json(std::string_view version, std::string_view digest, std::string_view size) {
  return "{\"module\":\"core\",\"platform\":\"linux-x64\",\"version\":" + std::string(version) + ",\"sha256\":\"" +
         std::string(digest) + "\",\"size\":" + std::string(size) + "}";
}

// --- index statements --------------------------------------------------------

struct IndexCase {
  std::string name;
  std::string payload;
  std::optional<std::string> error = std::nullopt;  // absent: read as `expected`
  IndexStatement expected = {kDigest, 7, "2030-01-01T00:00:00Z", 1'893'456'000};
};

void PrintTo(const IndexCase& c, std::ostream* out) { *out << c.name; }

class IndexStatementTest : public ::testing::TestWithParam<IndexCase> {};

TEST_P(IndexStatementTest, ReadsOnlyAWellFormedStatement) {
  auto statement = parse_index_statement(GetParam().payload);
  if (GetParam().error) {
    ASSERT_FALSE(statement) << GetParam().payload;
    EXPECT_EQ(statement.error().text(), *GetParam().error);
  } else {
    ASSERT_TRUE(statement) << statement.error().text();
    EXPECT_EQ(*statement, GetParam().expected);
  }
}

std::string counter_error(int column) {
  return "malformed index statement: invalid value for `counter`: expected an integer of at least 1 at line 1 column " +
         std::to_string(column);
}

INSTANTIATE_TEST_SUITE_P(
    , IndexStatementTest,
    ::testing::Values(
        IndexCase{"Valid", index_json(kDigest, "7")},
        IndexCase{"UpperCaseDigestStoredLowerCase", index_json(upper(kDigest), "7")},
        IndexCase{"OtherKeysIgnoredEvenRepeated",
                  "{\"note\":[1,{\"a\":null}],\"index_sha256\":\"" + kDigest +
                      "\",\"counter\":7,\"expires\":\"2030-01-01T00:00:00Z\",\"note\":\"x\"}"},
        IndexCase{"LargestCounter",
                  index_json(kDigest, "18446744073709551615"),
                  std::nullopt,
                  {kDigest, std::numeric_limits<std::uint64_t>::max(), "2030-01-01T00:00:00Z", 1'893'456'000}},
        IndexCase{"MissingKey", "{\"index_sha256\":\"" + kDigest + "\",\"expires\":\"2030-01-01T00:00:00Z\"}",
                  "malformed index statement: missing field `counter` at line 1 column 116"},
        IndexCase{"DuplicateKey", index_json(kDigest, "7,\"counter\":8"),
                  "malformed index statement: duplicate field `counter` at line 1 column 104"},
        IndexCase{"CounterAsString", index_json(kDigest, "\"7\""), counter_error(96)},
        IndexCase{"CounterZero", index_json(kDigest, "0"), counter_error(94)},
        IndexCase{"CounterNegative", index_json(kDigest, "-1"), counter_error(95)},
        IndexCase{"CounterFractional", index_json(kDigest, "1.5"), counter_error(96)},
        IndexCase{"CounterWithPointZero", index_json(kDigest, "1.0"), counter_error(96)},
        IndexCase{"CounterWithExponent", index_json(kDigest, "1e3"), counter_error(96)},
        IndexCase{"CounterPastUint64", index_json(kDigest, "18446744073709551616"), counter_error(113)},
        IndexCase{
            "DigestOneDigitShort", index_json(kDigest.substr(1), "7"),
            "malformed index statement: invalid value for `index_sha256`: expected 64 hexadecimal digits at line 1 "
            "column 81"},
        IndexCase{
            "DigestNotHex", index_json("g" + kDigest.substr(1), "7"),
            "malformed index statement: invalid value for `index_sha256`: expected 64 hexadecimal digits at line 1 "
            "column 82"},
        IndexCase{"ExpiresNotADate", index_json(kDigest, "7", "\"2027-02-29T00:00:00Z\""),
                  "malformed index statement: invalid value for `expires`: invalid UTC time (expected "
                  "YYYY-MM-DDTHH:MM:SSZ): \"2027-02-29T00:00:00Z\" at line 1 column 127"},
        IndexCase{"NotAnObject", "[\"" + kDigest + "\",7,\"2030-01-01T00:00:00Z\"]",
                  "malformed index statement: invalid type: sequence, expected an index statement at line 1 column 1"},
        IndexCase{"TrailingText", index_json(kDigest, "7") + "x",
                  "malformed index statement: trailing characters at line 1 column 129"}),
    [](const auto& param_info) { return param_info.param.name; });

// --- archive statements ------------------------------------------------------

struct ArchiveCase {
  std::string name;
  std::string payload;
  std::optional<std::string> error = std::nullopt;  // absent: read as `expected`
  ArchiveStatement expected = {"core", "linux-x64", "2.5.01", kDigest, 1024};
};

void PrintTo(const ArchiveCase& c, std::ostream* out) { *out << c.name; }

class ArchiveStatementTest : public ::testing::TestWithParam<ArchiveCase> {};

TEST_P(ArchiveStatementTest, ReadsOnlyAWellFormedStatement) {
  auto statement = parse_archive_statement(GetParam().payload);
  if (GetParam().error) {
    ASSERT_FALSE(statement) << GetParam().payload;
    EXPECT_EQ(statement.error().text(), *GetParam().error);
  } else {
    ASSERT_TRUE(statement) << statement.error().text();
    EXPECT_EQ(*statement, GetParam().expected);
  }
}

std::string size_error(int column) {
  return "malformed archive statement: invalid value for `size`: expected a non-negative integer at line 1 column " +
         std::to_string(column);
}

INSTANTIATE_TEST_SUITE_P(
    , ArchiveStatementTest,
    ::testing::Values(
        ArchiveCase{"Valid", archive_json("\"2.5.01\"", kDigest, "1024")},
        ArchiveCase{"UpperCaseDigestStoredLowerCase", archive_json("\"2.5.01\"", upper(kDigest), "1024")},
        ArchiveCase{"EmptyArchive",
                    archive_json("\"2.5.01\"", kDigest, "0"),
                    std::nullopt,
                    {"core", "linux-x64", "2.5.01", kDigest, 0}},
        ArchiveCase{"OtherKeysIgnored",
                    "{\"signedBy\":\"release\"," + archive_json("\"2.5.01\"", kDigest, "1024").substr(1)},
        ArchiveCase{"MissingKey",
                    "{\"module\":\"core\",\"version\":\"2.5.01\",\"sha256\":\"" + kDigest + "\",\"size\":1}",
                    "malformed archive statement: missing field `platform` at line 1 column 121"},
        ArchiveCase{"DuplicateKey", archive_json("\"2.5.01\",\"version\":\"2.5.02\"", kDigest, "1024"),
                    "malformed archive statement: duplicate field `version` at line 1 column 68"},
        ArchiveCase{"VersionAsNumber", archive_json("2.5", kDigest, "1024"),
                    "malformed archive statement: invalid type: floating point `2.5`, expected a string at line 1 "
                    "column 53"},
        ArchiveCase{"SizeNegative", archive_json("\"2.5.01\"", kDigest, "-1"), size_error(144)},
        ArchiveCase{"SizeFractional", archive_json("\"2.5.01\"", kDigest, "10.5"), size_error(146)},
        ArchiveCase{"DigestOneDigitLong", archive_json("\"2.5.01\"", kDigest + "0", "1024"),
                    "malformed archive statement: invalid value for `sha256`: expected 64 hexadecimal digits at line 1 "
                    "column 135"}),
    [](const auto& param_info) { return param_info.param.name; });

// --- writing -------------------------------------------------------------------

TEST(StatementJsonTest, WritesTheIndexStatementOfTheTestVector) {
  const IndexStatement statement{kDigest, 7, "2030-01-01T00:00:00Z", 1'893'456'000};
  EXPECT_EQ(index_statement_json(statement), test_data("payload.json"));
}

TEST(StatementJsonTest, ArchiveStatementReadsBackWhateverItsTexts) {
  const ArchiveStatement statement{"core \"beta\"\n", "linux-x64", "2.5.01", kDigest, 18'446'744'073'709'551'615u};
  const std::string text = archive_statement_json(statement);
  EXPECT_EQ(text,
            "{\"module\":\"core \\\"beta\\\"\\n\",\"platform\":\"linux-x64\",\"version\":\"2.5.01\",\"sha256\":\"" +
                kDigest + "\",\"size\":18446744073709551615}");
  auto read = parse_archive_statement(text);
  ASSERT_TRUE(read) << read.error().text();
  EXPECT_EQ(*read, statement);
}

// --- UTC times -----------------------------------------------------------------

struct Instant {
  std::string text;
  std::int64_t unix_seconds;
};

void PrintTo(const Instant& instant, std::ostream* out) { *out << instant.text; }

class UtcTimestampTest : public ::testing::TestWithParam<Instant> {};

TEST_P(UtcTimestampTest, ReadsAndWritesTheInstant) {
  auto unix_seconds = parse_utc_timestamp(GetParam().text);
  ASSERT_TRUE(unix_seconds) << unix_seconds.error().text();
  EXPECT_EQ(*unix_seconds, GetParam().unix_seconds);
  EXPECT_EQ(format_utc_timestamp(GetParam().unix_seconds), GetParam().text);
}

// Values from `date -u -d TEXT +%s`.
INSTANTIATE_TEST_SUITE_P(, UtcTimestampTest,
                         ::testing::Values(Instant{"1970-01-01T00:00:00Z", 0}, Instant{"1969-12-31T23:59:59Z", -1},
                                           Instant{"1900-03-01T00:00:00Z", -2'203'891'200},
                                           Instant{"2000-02-29T00:00:00Z", 951'782'400},
                                           Instant{"2028-02-29T12:00:00Z", 1'835'438'400},
                                           Instant{"2030-01-01T00:00:00Z", 1'893'456'000},
                                           Instant{"2099-12-31T23:59:59Z", 4'102'444'799}));

struct RefusedTimestamp {
  std::string name;
  std::string text;
};

void PrintTo(const RefusedTimestamp& refused, std::ostream* out) { *out << refused.name; }

class RefusedTimestampTest : public ::testing::TestWithParam<RefusedTimestamp> {};

TEST_P(RefusedTimestampTest, RefusesTheText) {
  auto unix_seconds = parse_utc_timestamp(GetParam().text);
  ASSERT_FALSE(unix_seconds) << *unix_seconds;
  EXPECT_EQ(unix_seconds.error().text(),
            "invalid UTC time (expected YYYY-MM-DDTHH:MM:SSZ): \"" + GetParam().text + "\"");
}

INSTANTIATE_TEST_SUITE_P(
    , RefusedTimestampTest,
    ::testing::Values(
        RefusedTimestamp{"NotALeapYear", "2027-02-29T00:00:00Z"},
        RefusedTimestamp{"CenturyNotALeapYear", "1900-02-29T00:00:00Z"},
        RefusedTimestamp{"April31", "2024-04-31T00:00:00Z"}, RefusedTimestamp{"Month00", "2024-00-10T00:00:00Z"},
        RefusedTimestamp{"Month13", "2024-13-10T00:00:00Z"}, RefusedTimestamp{"Day00", "2024-01-00T00:00:00Z"},
        RefusedTimestamp{"Hour24", "2024-01-01T24:00:00Z"}, RefusedTimestamp{"Minute60", "2024-01-01T23:60:00Z"},
        RefusedTimestamp{"LeapSecond", "2024-12-31T23:59:60Z"}, RefusedTimestamp{"ZoneMissing", "2024-01-01T00:00:00"},
        RefusedTimestamp{"LowerCaseZ", "2024-01-01T00:00:00z"}, RefusedTimestamp{"LowerCaseT", "2024-01-01t00:00:00Z"},
        RefusedTimestamp{"SpaceForT", "2024-01-01 00:00:00Z"},
        RefusedTimestamp{"NumericOffset", "2024-01-01T00:00:00+00:00"},
        RefusedTimestamp{"FractionalSeconds", "2024-01-01T00:00:00.5Z"},
        RefusedTimestamp{"OneDigitMonth", "2024-1-01T00:00:00Z"},
        RefusedTimestamp{"SignedYear", "+024-01-01T00:00:00Z"},
        RefusedTimestamp{"TrailingSpace", "2024-01-01T00:00:00Z "}, RefusedTimestamp{"Empty", ""}),
    [](const auto& param_info) { return param_info.param.name; });

TEST(UtcTimestampClampTest, WritesInstantsOutsideFourDigitYearsAsTheNearestEnd) {
  EXPECT_EQ(format_utc_timestamp(std::numeric_limits<std::int64_t>::min()), "0000-01-01T00:00:00Z");
  EXPECT_EQ(format_utc_timestamp(std::numeric_limits<std::int64_t>::max()), "9999-12-31T23:59:59Z");
  auto first = parse_utc_timestamp("0000-01-01T00:00:00Z");
  auto last = parse_utc_timestamp("9999-12-31T23:59:59Z");
  ASSERT_TRUE(first && last);
  EXPECT_EQ(format_utc_timestamp(*first - 1), "0000-01-01T00:00:00Z");
  EXPECT_EQ(format_utc_timestamp(*last + 1), "9999-12-31T23:59:59Z");
  EXPECT_EQ(format_utc_timestamp(*first), "0000-01-01T00:00:00Z");
  EXPECT_EQ(format_utc_timestamp(*last), "9999-12-31T23:59:59Z");
}

}  // namespace
}  // namespace orvel::signing
