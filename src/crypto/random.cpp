#include "crypto/random.h"

#include <openssl/rand.h>

#include <algorithm>
#include <climits>

#include "util/panic.h"

namespace selvane::crypto {

void random_bytes(std::span<std::uint8_t> out) {
  while (!out.empty()) {
    const std::size_t chunk = std::min<std::size_t>(out.size(), INT_MAX);
    if (RAND_bytes(out.data(), static_cast<int>(chunk)) != 1) {
      // Keys and nonces drawn from a broken source would leak secrets;
      // carrying on is never an option.
      util::panic("the operating system's random source failed");
    }
    out = out.subspan(chunk);
  }
}

}  // namespace selvane::crypto
