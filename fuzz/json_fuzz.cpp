// The strict JSON reader on arbitrary bytes. An accepted document, written
// out again by nlohmann and read back, must give the same value; anything
// else must be an error whose position lies inside the input. Never a crash
// or a hang (the reader does not recurse, so deep nesting is just input).

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <string>
#include <string_view>

#include "fuzz/fuzz_check.h"
#include "json/strict_json.h"

namespace {

using orvel::fuzz::check;

void check_error_position(std::string_view text, const orvel::json::ParseError& error) {
  const auto lines = static_cast<std::size_t>(std::ranges::count(text, '\n')) + 1;
  check(!error.message.empty(), "an error has a message");
  check(error.position.line >= 1 && error.position.line <= lines, "error line inside the input", error.text());
  // A column counts the bytes of its line, so it can never exceed the input.
  check(error.position.column <= text.size(), "error column inside the input", error.text());
}

void check_round_trip(const nlohmann::json& value) {
  std::string dumped;
  try {
    dumped = value.dump();
  } catch (const std::exception& e) {
    orvel::fuzz::property_broken("an accepted document can be written again", e.what());
  }
  auto again = orvel::json::parse(dumped);
  check(again.has_value(), "a written document reads back", again ? dumped : again.error().text() + " in " + dumped);
  check(*again == value, "a written document reads back as the same value", dumped);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto parsed = orvel::json::parse(text);
  if (parsed) {
    check_round_trip(*parsed);
  } else {
    check_error_position(text, parsed.error());
  }
  return 0;
}
