#pragma once

// Finding the PEM blocks of a text by their marker lines. Decoding a block is
// left to the cryptography library: this only picks out which blocks there
// are, so that a damaged block is reported as such and not mistaken for the
// end of the text.

#include <string_view>
#include <vector>

#include "core/error.h"
#include "signing/signing.h"

namespace orvel::signing {

// Every "-----BEGIN {label}-----" ... "-----END {label}-----" block of `text`,
// marker lines included, in order; other text and blocks with other labels
// are passed over. Fails when a block has no end line before the next begin
// line or the end of the text.
[[nodiscard]] Result<std::vector<std::string_view>> pem_blocks(std::string_view text, std::string_view label);

// The key of one block, by the platform's cryptography library. Errors name
// what is wrong with the block, without saying which block it is.
[[nodiscard]] Result<PublicKey> public_key_of_block(std::string_view block);
[[nodiscard]] Result<PrivateKey> private_key_of_block(std::string_view block);

}  // namespace orvel::signing
