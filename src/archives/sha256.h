#pragma once

// SHA-256 through the platform's own cryptography: OpenSSL's EVP on POSIX
// (sha256_openssl.cpp), Windows CNG on Windows (sha256_bcrypt.cpp), chosen by
// CMake.

#include <cstddef>
#include <memory>
#include <span>
#include <string>

#include "core/error.h"

namespace orvel {

class Sha256 {
 public:
  [[nodiscard]] static Result<Sha256> start();

  [[nodiscard]] Status update(std::span<const std::byte> data);
  // The digest as 64 lower-case hexadecimal digits; the object is spent.
  [[nodiscard]] Result<std::string> finish();

  Sha256(Sha256&&) noexcept;
  Sha256& operator=(Sha256&&) noexcept;
  ~Sha256();

 private:
  struct State;
  explicit Sha256(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// Lower-case hexadecimal digits of `bytes`.
[[nodiscard]] inline std::string to_lower_hex(std::span<const unsigned char> bytes) {
  constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  text.reserve(bytes.size() * 2);
  for (unsigned char byte : bytes) {
    text.push_back(kDigits[byte >> 4]);
    text.push_back(kDigits[byte & 0x0F]);
  }
  return text;
}

}  // namespace orvel
