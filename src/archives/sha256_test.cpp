/*
 * Checks that Sha256 gives the same standard digests whether an input arrives in one update or in
 * many uneven ones.
 */
#include "archives/sha256.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace orvel {
namespace {

std::span<const std::byte> bytes_of(std::string_view text) { return std::as_bytes(std::span(text)); }

// FIPS 180-4 examples, fed whole and in uneven pieces.
TEST(Sha256, GivesTheStandardDigestsWhateverThePieces) {
  struct Case {
    std::string input;
    std::string digest;
  };
  const Case cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {std::string(1'000'000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const Case& c : cases) {
    // A piece of 1,000,000 bytes feeds every input in one update. A piece of 7 bytes splits the
    // million 'a's into 142,858 updates, and the last one holds 1 byte.
    for (std::size_t piece : {std::size_t{1'000'000}, std::size_t{7}}) {
      auto digest = Sha256::start();
      ASSERT_TRUE(digest) << digest.error().text();
      // For the empty input the loop never runs, so finish is called with no update before it;
      // substr shortens the last piece at the end of the input.
      for (std::size_t at = 0; at < c.input.size(); at += piece) {
        ASSERT_TRUE(digest->update(bytes_of(std::string_view(c.input).substr(at, piece))));
      }
      auto text = digest->finish();
      ASSERT_TRUE(text) << text.error().text();
      EXPECT_EQ(*text, c.digest) << c.input.size() << " bytes in pieces of " << piece;
    }
  }
}

}  // namespace
}  // namespace orvel
