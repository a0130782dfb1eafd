/*
 * Wraps OpenSSL's ChaCha20-Poly1305 in two one-shot calls. Each builds a fresh context through
 * start, feeds the associated data first, then the message, and finishes. Seal appends the 16-byte
 * tag after the ciphertext. Open splits the tag back off and hands it to OpenSSL before the final
 * step, which is where it is checked. Every failing step collapses to the same AeadError, and the
 * unique_ptr frees the context on every return path.
 */
#include "crypto/aead.h"

#include <openssl/evp.h>

#include <climits>
#include <memory>

namespace selvane::crypto {
namespace {

struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;

// EVP counts lengths in int.
bool fits_int(std::size_t n) { return n <= static_cast<std::size_t>(INT_MAX) - kAeadTagSize; }

// Creates a context set up for `encrypt` with key and nonce; null on failure.
CipherCtx start(const AeadKey& key, const AeadNonce& nonce, bool encrypt) {
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return nullptr;
  const int enc = encrypt ? 1 : 0;
  // Set up in three steps: pick the cipher, set the nonce length to the 12 bytes of AeadNonce,
  // then load key and nonce. The length has to be set before the nonce is given.
  if (EVP_CipherInit_ex(ctx.get(), EVP_chacha20_poly1305(), nullptr, nullptr, nullptr, enc) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_SET_IVLEN, static_cast<int>(nonce.size()),
                          nullptr) != 1 ||
      EVP_CipherInit_ex(ctx.get(), nullptr, nullptr, key.data(), nonce.data(), enc) != 1) {
    return nullptr;
  }
  return ctx;
}

bool add_associated_data(EVP_CIPHER_CTX* ctx, std::span<const std::uint8_t> aad) {
  // Empty associated data needs no call. A null output pointer makes OpenSSL authenticate these
  // bytes without encrypting or emitting anything.
  if (aad.empty()) return true;
  int len = 0;
  return EVP_CipherUpdate(ctx, nullptr, &len, aad.data(), static_cast<int>(aad.size())) == 1;
}

}  // namespace

util::Result<std::vector<std::uint8_t>, AeadError> chacha20poly1305_seal(
    const AeadKey& key, const AeadNonce& nonce, std::span<const std::uint8_t> plaintext,
    std::span<const std::uint8_t> associated_data) {
  if (!fits_int(plaintext.size()) || !fits_int(associated_data.size())) return AeadError{};
  CipherCtx ctx = start(key, nonce, true);
  if (!ctx || !add_associated_data(ctx.get(), associated_data)) return AeadError{};

  // Sized for ciphertext plus tag, and fits_int keeps that sum within int. For example, a 100-byte
  // plaintext gives 116 bytes, with the tag in the last 16.
  std::vector<std::uint8_t> out(plaintext.size() + kAeadTagSize);
  int len = 0;
  if (!plaintext.empty() &&
      EVP_EncryptUpdate(ctx.get(), out.data(), &len, plaintext.data(),
                        static_cast<int>(plaintext.size())) != 1) {
    return AeadError{};
  }
  int final_len = 0;
  // ChaCha20 is a stream cipher, so the final step adds no bytes and len must already equal the
  // plaintext size. Only then is the tag read into the space after the ciphertext.
  if (EVP_EncryptFinal_ex(ctx.get(), out.data() + len, &final_len) != 1 ||
      static_cast<std::size_t>(len + final_len) != plaintext.size() ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_GET_TAG, static_cast<int>(kAeadTagSize),
                          out.data() + plaintext.size()) != 1) {
    return AeadError{};
  }
  return out;
}

util::Result<SecureBytes, AeadError> chacha20poly1305_open(
    const AeadKey& key, const AeadNonce& nonce, std::span<const std::uint8_t> sealed,
    std::span<const std::uint8_t> associated_data) {
  if (sealed.size() < kAeadTagSize || !fits_int(sealed.size()) ||
      !fits_int(associated_data.size())) {
    return AeadError{};
  }
  const auto ciphertext = sealed.first(sealed.size() - kAeadTagSize);
  const auto tag = sealed.last(kAeadTagSize);
  CipherCtx ctx = start(key, nonce, false);
  if (!ctx || !add_associated_data(ctx.get(), associated_data)) return AeadError{};

  SecureBytes out(ciphertext.size());
  int len = 0;
  if (!ciphertext.empty() &&
      EVP_DecryptUpdate(ctx.get(), out.data(), &len, ciphertext.data(),
                        static_cast<int>(ciphertext.size())) != 1) {
    return AeadError{};
  }
  // OpenSSL takes the expected tag through a non-const pointer but only reads it.
  std::array<std::uint8_t, kAeadTagSize> expected;
  std::copy(tag.begin(), tag.end(), expected.begin());
  int final_len = 0;
  // The expected tag must be set before DecryptFinal, which performs the comparison. A mismatch
  // fails there after the decrypted bytes were written to out.
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_SET_TAG, static_cast<int>(kAeadTagSize),
                          expected.data()) != 1 ||
      EVP_DecryptFinal_ex(ctx.get(), out.data() + len, &final_len) != 1) {
    return AeadError{};  // `out` is wiped as it goes
  }
  return out;
}

}  // namespace selvane::crypto
