#pragma once

// libsodium, started once for this folder's sodium files.

#include <sodium.h>

namespace orvel::signing {

// sodium_init picks the fastest implementations and opens the random source;
// it is safe to call from several threads and more than once. False only when
// the library cannot start, and then nothing of it may be used.
[[nodiscard]] inline bool sodium_ready() {
  static const bool ready = sodium_init() >= 0;
  return ready;
}

}  // namespace orvel::signing
