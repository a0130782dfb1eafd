/*
 * Gives SHA-256, double SHA-256, BIP 340 tagged hashes and HMAC-SHA-256 over OpenSSL. Sha256 keeps
 * OpenSSL's context inside its own 128-byte buffer, so the header needs no OpenSSL types. Copying
 * it duplicates a partly fed hash byte for byte.
 */
#include "crypto/hash.h"

#include <openssl/hmac.h>
#include <openssl/sha.h>

#include <cstring>

// The low-level SHA256_* calls are deprecated in OpenSSL 3 but remain the
// cheapest incremental interface; the EVP variant allocates per hash.
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

namespace selvane::crypto {
namespace {
// Guards the buffer size that ctx() relies on when it reinterprets state_ as OpenSSL's context.
static_assert(sizeof(SHA256_CTX) <= 128);
SHA256_CTX* ctx(std::array<std::uint8_t, 128>& s) { return reinterpret_cast<SHA256_CTX*>(s.data()); }
}  // namespace

Sha256::Sha256() { SHA256_Init(ctx(state_)); }
// Wipes the buffered state, which may hold secret input.
Sha256::~Sha256() { OPENSSL_cleanse(state_.data(), state_.size()); }
Sha256::Sha256(const Sha256& other) = default;
Sha256& Sha256::operator=(const Sha256& other) = default;

Sha256& Sha256::update(Bytes data) {
  SHA256_Update(ctx(state_), data.data(), data.size());
  return *this;
}
Sha256& Sha256::update(std::string_view data) {
  SHA256_Update(ctx(state_), data.data(), data.size());
  return *this;
}
Digest Sha256::finish() {
  Digest out;
  SHA256_Final(out.data(), ctx(state_));
  return out;
}

Digest sha256(Bytes data) { return Sha256().update(data).finish(); }

Digest sha256d(Bytes data) {
  Digest first = sha256(data);
  return sha256(first);
}

// Returns the state after both tag digests, so a caller can copy it to hash many messages under
// one tag without rehashing the prefix.
Sha256 tagged_hasher(std::string_view tag) {
  Digest tag_hash = Sha256().update(tag).finish();
  Sha256 h;
  h.update(tag_hash).update(tag_hash);
  return h;
}

Digest tagged_hash(std::string_view tag, Bytes data) { return tagged_hasher(tag).update(data).finish(); }

Digest hmac_sha256(Bytes key, Bytes data) {
  Digest out;
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), data.data(), data.size(), out.data(), &len);
  return out;
}

}  // namespace selvane::crypto
