#include "signing/pem_blocks.h"

#include <string>

namespace orvel::signing {

Result<std::vector<std::string_view>> pem_blocks(std::string_view text, std::string_view label) {
  const std::string begin_line = "-----BEGIN " + std::string(label) + "-----";
  const std::string end_line = "-----END " + std::string(label) + "-----";
  std::vector<std::string_view> blocks;
  std::size_t from = 0;
  for (;;) {
    const std::size_t begin = text.find(begin_line, from);
    if (begin == std::string_view::npos) return blocks;
    const std::size_t end = text.find(end_line, begin);
    const std::size_t next_begin = text.find(begin_line, begin + begin_line.size());
    if (end == std::string_view::npos || next_begin < end) {
      return fail(ErrorKind::InvalidInput, "\"" + begin_line + "\" block " + std::to_string(blocks.size() + 1) +
                                               " has no \"" + end_line + "\" line");
    }
    from = end + end_line.size();
    blocks.push_back(text.substr(begin, from - begin));
  }
}

Result<std::vector<PublicKey>> parse_public_keys_pem(std::string_view pem) {
  auto blocks = pem_blocks(pem, "PUBLIC KEY");
  if (!blocks) return fail(blocks.error());
  if (blocks->empty()) return fail(ErrorKind::InvalidInput, "no public key: no \"-----BEGIN PUBLIC KEY-----\" line");
  std::vector<PublicKey> keys;
  for (std::size_t i = 0; i < blocks->size(); ++i) {
    auto key = public_key_of_block((*blocks)[i]);
    if (!key) return fail(ErrorKind::InvalidInput, "public key " + std::to_string(i + 1) + ": " + key.error().text());
    keys.push_back(std::move(*key));
  }
  return keys;
}

Result<PrivateKey> parse_private_key_pem(std::string_view pem) {
  auto blocks = pem_blocks(pem, "PRIVATE KEY");
  if (!blocks) return fail(blocks.error());
  if (blocks->empty()) return fail(ErrorKind::InvalidInput, "no private key: no \"-----BEGIN PRIVATE KEY-----\" line");
  if (blocks->size() > 1) return fail(ErrorKind::InvalidInput, "more than one private key");
  return private_key_of_block(blocks->front());
}

}  // namespace orvel::signing
