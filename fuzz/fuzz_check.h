#pragma once

// The one way a fuzz target reports a broken property: print what broke and
// abort, so that libFuzzer saves the input and the replay program fails.

#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace orvel::fuzz {

[[noreturn]] inline void property_broken(std::string_view what, std::string_view detail = {}) {
  std::fprintf(stderr, "fuzz property broken: %.*s\n", static_cast<int>(what.size()), what.data());
  if (!detail.empty()) std::fprintf(stderr, "  %.*s\n", static_cast<int>(detail.size()), detail.data());
  std::abort();
}

inline void check(bool holds, std::string_view what, std::string_view detail = {}) {
  if (!holds) property_broken(what, detail);
}

}  // namespace orvel::fuzz
