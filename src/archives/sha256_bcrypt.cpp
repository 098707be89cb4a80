#include <windows.h>
// After windows.h, which it needs.
#include <bcrypt.h>

#include <array>

#include "archives/sha256.h"

namespace orvel {
namespace {

constexpr ULONG kDigestBytes = 32;

bool succeeded(NTSTATUS status) { return status >= 0; }

}  // namespace

struct Sha256::State {
  BCRYPT_ALG_HANDLE algorithm = nullptr;
  BCRYPT_HASH_HANDLE hash = nullptr;
  ~State() {
    if (hash) BCryptDestroyHash(hash);
    if (algorithm) BCryptCloseAlgorithmProvider(algorithm, 0);
  }
};

Sha256::Sha256(std::unique_ptr<State> state) : state_(std::move(state)) {}
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;
Sha256::~Sha256() = default;

// The MinGW headers lack the ready-made SHA-256 provider handle, so the
// provider is opened for each digest; that costs microseconds, a digest reads
// a whole archive.
Result<Sha256> Sha256::start() {
  auto state = std::make_unique<State>();
  if (!succeeded(BCryptOpenAlgorithmProvider(&state->algorithm, BCRYPT_SHA256_ALGORITHM, nullptr, 0)) ||
      !succeeded(BCryptCreateHash(state->algorithm, &state->hash, nullptr, 0, nullptr, 0, 0))) {
    return fail_other("SHA-256 digest cannot be started");
  }
  return Sha256(std::move(state));
}

Status Sha256::update(std::span<const std::byte> data) {
  // BCryptHashData takes at most 4 GiB per call.
  while (!data.empty()) {
    const std::size_t part = std::min<std::size_t>(data.size(), 0x40000000);
    auto* bytes = reinterpret_cast<PUCHAR>(const_cast<std::byte*>(data.data()));
    if (!succeeded(BCryptHashData(state_->hash, bytes, static_cast<ULONG>(part), 0))) {
      return fail_other("SHA-256 digest failed");
    }
    data = data.subspan(part);
  }
  return {};
}

Result<std::string> Sha256::finish() {
  std::array<unsigned char, kDigestBytes> digest{};
  if (!succeeded(BCryptFinishHash(state_->hash, digest.data(), kDigestBytes, 0))) {
    return fail_other("SHA-256 digest failed");
  }
  return to_lower_hex(digest);
}

}  // namespace orvel
