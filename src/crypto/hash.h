#pragma once
// SHA-256 family over OpenSSL: plain, double, BIP 340 tagged, HMAC.
#include <array>
#include <cstdint>
#include <span>
#include <string_view>

namespace selvane::crypto {

using Digest = std::array<std::uint8_t, 32>;
using Bytes = std::span<const std::uint8_t>;

// Incremental SHA-256.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&);
  Sha256& operator=(const Sha256&);
  Sha256& update(Bytes data);
  Sha256& update(std::string_view data);
  Digest finish();

 private:
  struct State;
  alignas(8) std::array<std::uint8_t, 128> state_;  // OpenSSL SHA256_CTX fits
};

Digest sha256(Bytes data);
// SHA-256 of SHA-256 (txids, block hashes).
Digest sha256d(Bytes data);
// BIP 340 tagged hash: SHA-256(SHA-256(tag) || SHA-256(tag) || data).
Digest tagged_hash(std::string_view tag, Bytes data);
// A SHA-256 state that has already absorbed the tag prefix of tagged_hash.
Sha256 tagged_hasher(std::string_view tag);
Digest hmac_sha256(Bytes key, Bytes data);

}  // namespace selvane::crypto
