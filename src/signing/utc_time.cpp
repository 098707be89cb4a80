// UTC times as statements write them, "YYYY-MM-DDTHH:MM:SSZ", converted by
// calendar arithmetic alone so that no time zone or locale of the machine
// can change the result.

#include <algorithm>
#include <charconv>

#include "json/text.h"
#include "signing/signing.h"

namespace orvel::signing {

namespace {

// Seconds in a UTC day. Leap seconds play no part, so every day has exactly this many and the
// seconds field stops at 59.
constexpr std::int64_t kSecondsPerDay = 86'400;

// Gregorian rule: 2024 and 2000 are leap years and 1900 is not. Year 0 is one too, since 0 % 400
// == 0.
constexpr bool is_leap_year(std::int64_t year) { return year % 4 == 0 && (year % 100 != 0 || year % 400 == 0); }

constexpr unsigned days_in_month(std::int64_t year, unsigned month) {
  constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // Expects a month from 1 to 12. parse_utc_timestamp checks that before calling, because
  // kDays[month - 1] has no other guard.
  return month == 2 && is_leap_year(year) ? 29 : kDays[month - 1];
}

// Days since 1970-01-01 of a date of the proleptic Gregorian calendar: years
// counted from March, so that the leap day ends a year, in 400-year eras.
constexpr std::int64_t days_from_civil(std::int64_t year, unsigned month, unsigned day) {
  // Moves January and February to the end of the year before, so that 1970-01-01 is counted as
  // month 11 of 1969.
  year -= month <= 2 ? 1 : 0;
  // Floor division for negative years: year -1 gives (-1 - 399) / 400 = -1, so era -1 rather than
  // 0.
  const std::int64_t era = (year >= 0 ? year : year - 399) / 400;
  const std::int64_t year_of_era = year - era * 400;                                               // [0, 399]
  // (153 * m + 2) / 5 is the offset of each month's first day, counted from March. m = 0 gives 0,
  // m = 1 (April) gives 31 and m = 10 (January) gives 306.
  const std::int64_t day_of_year = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5 + day - 1;  // [0, 365]
  const std::int64_t day_of_era = year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;
  // Trace of 1970-01-01: year 1969, era 4, year_of_era 369, day_of_year 306, day_of_era 135080.
  // Then 4 * 146097 + 135080 = 719468, so the subtraction makes the Unix epoch day 0. 146'097 is
  // the day count of 400 Gregorian years.
  return era * 146'097 + day_of_era - 719'468;
}

struct CivilDate {
  std::int64_t year;
  unsigned month;
  unsigned day;
};

// The inverse of days_from_civil.
constexpr CivilDate civil_from_days(std::int64_t days) {
  days += 719'468;
  const std::int64_t era = (days >= 0 ? days : days - 146'096) / 146'097;
  const std::int64_t day_of_era = days - era * 146'097;  // [0, 146096]
  // Removes the leap days so far, so that dividing by 365 gives the year. For day 0, day_of_era is
  // 135080 and (135080 - 92 + 3 - 0) / 365 = 369.
  const std::int64_t year_of_era = (day_of_era - day_of_era / 1460 + day_of_era / 36'524 - day_of_era / 146'096) / 365;
  const std::int64_t day_of_year = day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);  // [0, 365]
  const std::int64_t month_index = (5 * day_of_year + 2) / 153;  // [0, 11], March first
  const auto day = static_cast<unsigned>(day_of_year - (153 * month_index + 2) / 5 + 1);
  const auto month = static_cast<unsigned>(month_index < 10 ? month_index + 3 : month_index - 9);
  // Trace of day 0: day_of_year 306, month_index 10, day 1, month 1. The year is 369 + 1600 + 1 =
  // 1970, because January belongs to the following calendar year.
  return {year_of_era + era * 400 + (month <= 2 ? 1 : 0), month, day};
}

// The clamp range of format_utc_timestamp, which keeps every formatted year at exactly four
// digits.
constexpr std::int64_t kEarliest = days_from_civil(0, 1, 1) * kSecondsPerDay;  // 0000-01-01T00:00:00Z
constexpr std::int64_t kLatest =
    days_from_civil(9999, 12, 31) * kSecondsPerDay + kSecondsPerDay - 1;  // 9999-12-31T23:59:59Z

// The number written by the `width` decimal digits at `at`, or -1.
int digits_at(std::string_view text, std::size_t at, std::size_t width) {
  int value = 0;
  for (char c : text.substr(at, width)) {
    if (c < '0' || c > '9') return -1;
    value = value * 10 + (c - '0');
  }
  return value;
}

void append_padded(std::string& text, std::int64_t value, int width) {
  char digits[24];
  auto [end, ec] = std::to_chars(digits, digits + sizeof digits, value);
  // Pads with leading zeros up to `width`: 7 with width 2 gives "07". A value that is already as
  // wide or wider gets none.
  text.append(static_cast<std::size_t>(std::max<std::ptrdiff_t>(0, width - (end - digits))), '0');
  text.append(digits, end);
}

}  // namespace

Result<std::int64_t> parse_utc_timestamp(std::string_view text) {
  auto invalid = [text] {
    return fail(ErrorKind::InvalidInput,
                "invalid UTC time (expected YYYY-MM-DDTHH:MM:SSZ): \"" +
                    json::escape_control_characters(json::shorten_text(text, json::kMaxQuotedBytes)) + "\"");
  };
  // The fixed layout is checked first, so the digit fields sit at fixed offsets. Any other length,
  // a lower-case separator or an offset suffix fails here.
  if (text.size() != 20 || text[4] != '-' || text[7] != '-' || text[10] != 'T' || text[13] != ':' || text[16] != ':' ||
      text[19] != 'Z') {
    return invalid();
  }
  const int year = digits_at(text, 0, 4);
  const int month = digits_at(text, 5, 2);
  const int day = digits_at(text, 8, 2);
  const int hour = digits_at(text, 11, 2);
  const int minute = digits_at(text, 14, 2);
  const int second = digits_at(text, 17, 2);
  // A year of 0000 passes. Only the lower bound of the day is checked here, because its upper
  // bound depends on the month.
  if (year < 0 || month < 1 || month > 12 || day < 1 || hour < 0 || hour > 23 || minute < 0 || minute > 59 ||
      second < 0 || second > 59) {
    return invalid();
  }
  // 2023-02-29 fails here, while 2024-02-29 passes.
  if (static_cast<unsigned>(day) > days_in_month(year, static_cast<unsigned>(month))) return invalid();
  // "1970-01-02T00:00:01Z" gives 1 * 86400 + 1 = 86401.
  return days_from_civil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) * kSecondsPerDay +
         hour * 3600 + minute * 60 + second;
}

std::string format_utc_timestamp(std::int64_t unix_seconds) {
  // Out-of-range inputs are clamped rather than rejected, so the result always has 20 characters.
  unix_seconds = std::clamp(unix_seconds, kEarliest, kLatest);
  // Floor division: the seconds of a day before 1970 count up from midnight too.
  std::int64_t days = unix_seconds / kSecondsPerDay;
  std::int64_t second_of_day = unix_seconds % kSecondsPerDay;
  // With -1, truncation gives days 0 and second_of_day -1. The correction turns this into day -1
  // and second 86399, which formats as "1969-12-31T23:59:59Z".
  if (second_of_day < 0) {
    second_of_day += kSecondsPerDay;
    days -= 1;
  }
  const CivilDate date = civil_from_days(days);
  std::string text;
  text.reserve(20);
  append_padded(text, date.year, 4);
  text += '-';
  append_padded(text, date.month, 2);
  text += '-';
  append_padded(text, date.day, 2);
  text += 'T';
  append_padded(text, second_of_day / 3600, 2);
  text += ':';
  append_padded(text, second_of_day / 60 % 60, 2);
  text += ':';
  append_padded(text, second_of_day % 60, 2);
  text += 'Z';
  return text;
}

}  // namespace orvel::signing
