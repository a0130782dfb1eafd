#pragma once
// ChaCha20-Poly1305 authenticated encryption (RFC 8439).
#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "crypto/secure.h"
#include "util/error.h"
#include "util/result.h"

namespace selvane::crypto {

using AeadKey = SecretArray<32>;
using AeadNonce = std::array<std::uint8_t, 12>;
inline constexpr std::size_t kAeadTagSize = 16;

// The cipher's failure. It says nothing about why (a wrong tag, a short
// ciphertext, a failure inside the library), so that a forger learns nothing.
class AeadError final : public util::Error {
 public:
  std::string display() const override { return "aead::Error"; }
  std::string debug(bool = false) const override { return "Error"; }
  friend bool operator==(const AeadError&, const AeadError&) { return true; }
};

// Encrypts `plaintext`; returns the ciphertext followed by the 16-byte tag.
util::Result<std::vector<std::uint8_t>, AeadError> chacha20poly1305_seal(
    const AeadKey& key, const AeadNonce& nonce, std::span<const std::uint8_t> plaintext,
    std::span<const std::uint8_t> associated_data = {});

// Authenticates and decrypts ciphertext-with-tag. Fails on a wrong tag, on
// input shorter than the tag, and when key, nonce, data or tag were altered;
// no plaintext is released on failure.
util::Result<SecureBytes, AeadError> chacha20poly1305_open(
    const AeadKey& key, const AeadNonce& nonce, std::span<const std::uint8_t> sealed,
    std::span<const std::uint8_t> associated_data = {});

}  // namespace selvane::crypto
