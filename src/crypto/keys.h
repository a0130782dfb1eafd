#pragma once
// secp256k1 keys and the operations on them, over libsecp256k1: secret and
// public keys, x-only keys (BIP 340) and their taproot tweak (BIP 341), ECDSA
// (RFC 6979 nonces, low S), BIP 340 Schnorr signatures and ECDH.
//
// Every operation takes a Context; the default is the process-wide one, which
// is randomised once and then only read, so any thread may use it at once.
#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "crypto/hash.h"
#include "crypto/secure.h"
#include "util/error.h"
#include "util/result.h"

struct secp256k1_context_struct;

namespace selvane::crypto {

// libsecp256k1's failures, with the texts that operators and peers know.
namespace secp_error {
using IncorrectSignature = util::Unit<"IncorrectSignature", "signature failed verification">;
using InvalidPublicKey = util::Unit<"InvalidPublicKey", "malformed public key">;
using InvalidSignature = util::Unit<"InvalidSignature", "malformed signature">;
using InvalidSecretKey = util::Unit<"InvalidSecretKey", "malformed or out-of-range secret key">;
using InvalidTweak = util::Unit<"InvalidTweak", "bad tweak">;
}  // namespace secp_error
struct SecpError
    : util::ErrorEnum<SecpError, secp_error::IncorrectSignature, secp_error::InvalidPublicKey,
                      secp_error::InvalidSignature, secp_error::InvalidSecretKey,
                      secp_error::InvalidTweak> {
  using ErrorEnum::ErrorEnum;
};

// A libsecp256k1 context. Contexts used for signing should be randomised
// (blinding against side channels); verification and public-key work need
// no randomness.
class Context {
 public:
  // A fresh context, not randomised.
  static Context create();
  // A fresh context randomised with 32 bytes of the OS random source.
  static Context create_randomized();
  // The process-wide context: randomised at first use, read-only afterwards.
  static const Context& shared();

  Context(const Context& other);
  Context& operator=(const Context& other);
  Context(Context&& other) noexcept;
  Context& operator=(Context&& other) noexcept;
  ~Context();

  // Re-blinds the context with a 32-byte seed. Not for the shared context.
  void randomize(std::span<const std::uint8_t, 32> seed);
  secp256k1_context_struct* raw() const { return ctx_; }

 private:
  explicit Context(secp256k1_context_struct* ctx) : ctx_(ctx) {}
  secp256k1_context_struct* ctx_;
};

class PublicKey;

// A valid secp256k1 secret key: 32 bytes big-endian, 0 < k < n. Wiped on
// destruction; it has no text or debug form.
class SecretKey {
 public:
  // Exactly 32 bytes forming a valid key, else InvalidSecretKey.
  static util::Result<SecretKey, SecpError> from_bytes(std::span<const std::uint8_t> bytes);
  // Exactly 64 hexadecimal digits (either case) forming a valid key, else
  // InvalidSecretKey. The decoded bytes never sit in an unwiped buffer.
  static util::Result<SecretKey, SecpError> from_hex(std::string_view text);
  // Draws from the OS random source until the bytes form a valid key.
  static SecretKey random();

  const SecretArray<32>& secret_bytes() const { return bytes_; }
  PublicKey public_key(const Context& ctx = Context::shared()) const;
  friend bool operator==(const SecretKey&, const SecretKey&) = default;

 private:
  SecretKey() = default;
  SecretArray<32> bytes_;
};

enum class Parity : std::uint8_t { Even = 0, Odd = 1 };

class XOnlyPublicKey;

// A point of secp256k1 other than infinity.
class PublicKey {
 public:
  // SEC1 compressed (33 bytes) or uncompressed/hybrid (65 bytes), as
  // libsecp256k1 accepts them; the point must lie on the curve. Else
  // InvalidPublicKey.
  static util::Result<PublicKey, SecpError> parse(std::span<const std::uint8_t> bytes);
  static PublicKey from_secret_key(const SecretKey& key, const Context& ctx = Context::shared());
  // The point with x coordinate `key` and the given parity of y.
  static PublicKey from_x_only(const XOnlyPublicKey& key, Parity parity);

  // 0x02 or 0x03 (parity of y), then x as 32 bytes big-endian.
  std::array<std::uint8_t, 33> serialize() const;
  // The x-only form and the parity of y that it drops.
  std::pair<XOnlyPublicKey, Parity> x_only() const;

  friend bool operator==(const PublicKey& a, const PublicKey& b) {
    return a.serialize() == b.serialize();
  }
  // "PublicKey(" compressed hex ")".
  std::string debug(bool alternate = false) const;

  // libsecp256k1's opaque representation, for code that calls it directly.
  const std::array<std::uint8_t, 64>& raw() const { return raw_; }

 private:
  friend class XOnlyPublicKey;
  PublicKey() = default;
  std::array<std::uint8_t, 64> raw_{};
};

// The x coordinate of a point whose y is taken even (BIP 340).
class XOnlyPublicKey {
 public:
  // 32 bytes: an x below the field size that lies on the curve, else
  // InvalidPublicKey.
  static util::Result<XOnlyPublicKey, SecpError> parse(std::span<const std::uint8_t> bytes);

  std::array<std::uint8_t, 32> serialize() const;

  // Q = lift_x(self) + tweak·G, as the BIP 341 output key is formed from an
  // internal key: gives x(Q) and the parity of Q's y. InvalidTweak when the
  // tweak is not below n or Q is the point at infinity.
  util::Result<std::pair<XOnlyPublicKey, Parity>, SecpError> tweak_add(
      std::span<const std::uint8_t, 32> tweak, const Context& ctx = Context::shared()) const;

  friend bool operator==(const XOnlyPublicKey& a, const XOnlyPublicKey& b) {
    return a.serialize() == b.serialize();
  }
  // "XOnlyPublicKey(" hex ")".
  std::string debug(bool alternate = false) const;

  const std::array<std::uint8_t, 64>& raw() const { return raw_; }

 private:
  friend class PublicKey;
  XOnlyPublicKey() = default;
  std::array<std::uint8_t, 64> raw_{};
};

// ---- ECDSA ----------------------------------------------------------------

// An ECDSA signature (r, s) with r and s below n.
class EcdsaSignature {
 public:
  // 64 bytes: r then s, 32 bytes big-endian each. InvalidSignature on a
  // wrong length or a value at or above n.
  static util::Result<EcdsaSignature, SecpError> from_compact(std::span<const std::uint8_t> bytes);
  // Strict DER, else InvalidSignature. An s in the upper half is kept as it
  // is (and fails verification), as is a number at or above n.
  static util::Result<EcdsaSignature, SecpError> from_der(std::span<const std::uint8_t> bytes);

  std::array<std::uint8_t, 64> compact() const;
  // DER form, at most 72 bytes.
  std::vector<std::uint8_t> der() const;
  // s in the lower half of the group order (the form signing produces).
  bool is_low_s() const;

  friend EcdsaSignature ecdsa_sign(const Digest&, const SecretKey&, const Context&);
  friend bool ecdsa_verify(const EcdsaSignature&, const Digest&, const PublicKey&, const Context&);
  friend bool operator==(const EcdsaSignature& a, const EcdsaSignature& b) {
    return a.compact() == b.compact();
  }

 private:
  EcdsaSignature() = default;
  std::array<std::uint8_t, 64> raw_{};
};

// Signs a 32-byte digest (used as it is, not hashed again) with the RFC 6979
// nonce and no extra data; s is always in the lower half.
EcdsaSignature ecdsa_sign(const Digest& digest, const SecretKey& key,
                          const Context& ctx = Context::shared());
// True when the signature is valid for the digest and key and s is in the
// lower half of the group order.
bool ecdsa_verify(const EcdsaSignature& signature, const Digest& digest, const PublicKey& key,
                  const Context& ctx = Context::shared());

// ---- BIP 340 Schnorr signatures -------------------------------------------

class SchnorrSignature {
 public:
  // Exactly 64 bytes, else InvalidSignature.
  static util::Result<SchnorrSignature, SecpError> from_bytes(std::span<const std::uint8_t> bytes);
  explicit SchnorrSignature(const std::array<std::uint8_t, 64>& bytes) : bytes_(bytes) {}
  const std::array<std::uint8_t, 64>& bytes() const { return bytes_; }
  friend bool operator==(const SchnorrSignature&, const SchnorrSignature&) = default;

 private:
  std::array<std::uint8_t, 64> bytes_;
};

// BIP 340 verification of a message of any length.
bool schnorr_verify(const SchnorrSignature& signature, std::span<const std::uint8_t> message,
                    const XOnlyPublicKey& key, const Context& ctx = Context::shared());
// BIP 340 signing with the given auxiliary randomness (32 bytes).
SchnorrSignature schnorr_sign(std::span<const std::uint8_t> message, const SecretKey& key,
                              std::span<const std::uint8_t, 32> aux_rand,
                              const Context& ctx = Context::shared());

// ---- ECDH -----------------------------------------------------------------

// SHA-256 of the compressed encoding of key·point (libsecp256k1's standard
// ECDH hash). Both sides of a pair obtain the same 32 bytes.
SecretArray<32> ecdh(const PublicKey& point, const SecretKey& key,
                     const Context& ctx = Context::shared());

}  // namespace selvane::crypto
