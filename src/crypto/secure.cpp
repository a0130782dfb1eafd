/*
 * Backs the secret-memory helpers with OpenSSL, which wipes memory and compares bytes in time
 * independent of their contents.
 */
#include "crypto/secure.h"

#include <openssl/crypto.h>

namespace selvane::crypto {

void cleanse(void* data, std::size_t size) {
  if (data != nullptr && size != 0) OPENSSL_cleanse(data, size);
}

bool constant_time_equal(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
  if (a.size() != b.size()) return false;
  // Empty spans are equal without a call, so their possibly null data pointers never reach
  // CRYPTO_memcmp.
  if (a.empty()) return true;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace selvane::crypto
