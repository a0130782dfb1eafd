#pragma once
// FROST threshold Schnorr signatures (RFC 9591) over secp256k1 with SHA-256,
// in the taproot variant: signatures are BIP 340 signatures, the challenge is
// BIP 340's tagged "BIP0340/challenge" hash over x-only points, and a group
// commitment or group key with odd y is handled by negating the nonces or
// the shares. Ciphersuite context string "FROST-secp256k1-SHA256-TR-v1".
//
// Keys come from the three-part DKG of frost/dkg.h. Before signing for a
// taproot output, the key package and public key package are tweaked
// (`tweak`): the group key with even y, plus t1·G for an optional 20-byte EVM
// address, plus the BIP 341 TapTweak with no script tree.
//
// All values are plain structs with public fields so that other layers can
// store and transmit them; the byte forms below are the library's own.
#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "crypto/point.h"
#include "crypto/scalar.h"
#include "frost/error.h"
#include "frost/identifier.h"
#include "util/ids.h"
#include "util/result.h"

namespace selvane::frost {

template <class T>
using Result = util::Result<T, FrostError>;

inline constexpr std::string_view kContextString = "FROST-secp256k1-SHA256-TR-v1";
// CRC-32 of the context string, most significant byte first.
inline constexpr std::array<std::uint8_t, 4> kCiphersuiteTag = {0x23, 0x0f, 0x8a, 0xb3};
inline constexpr std::uint8_t kSerializationVersion = 0;

using EvmAddress = util::EvmAddress;

// Fills its argument with uniformly random bytes.
using RandomSource = std::function<void(std::span<std::uint8_t>)>;
// The operating system's random source (OpenSSL RAND_bytes); a failure of the
// source is a broken invariant (panic).
RandomSource os_random();

// ---- byte forms ------------------------------------------------------------
// A single element that is the identity fails with GroupError; a package
// holding one fails with Serialization ("Error serializing value.").

// 32 bytes big-endian.
std::array<std::uint8_t, 32> serialize_scalar(const crypto::Scalar& s);
// Exactly 32 bytes below n; MalformedScalar otherwise.
Result<crypto::Scalar> deserialize_scalar(std::span<const std::uint8_t> bytes);
// 33 bytes compressed SEC1; the identity fails with GroupError.
Result<std::array<std::uint8_t, 33>> serialize_element(const crypto::Point& p);
// 33 bytes of a compressed point on the curve; MalformedElement otherwise.
Result<crypto::Point> deserialize_element(std::span<const std::uint8_t> bytes);
// The 5-byte header of the packages: version 0 and the ciphersuite tag.
std::array<std::uint8_t, 5> header_bytes();
// Checks a version byte and 4 ciphersuite bytes (SerializationVersion, Ciphersuite).
Result<void> check_header(std::uint8_t version, std::span<const std::uint8_t> ciphersuite);

// ---- keys --------------------------------------------------------------

// The local member's share of the group key. Secret: `signing_share`.
struct KeyPackage {
  Identifier identifier;
  crypto::Scalar signing_share;
  crypto::Point verifying_share;
  crypto::Point verifying_key;
  std::uint16_t min_signers = 0;
};

// The group's public data: every member's verifying share and the group key.
struct PublicKeyPackage {
  std::map<Identifier, crypto::Point> verifying_shares;
  crypto::Point verifying_key;

  // header, LEB128 count, (identifier 32 bytes, share 33 bytes) in
  // identifier order, group key 33 bytes.
  Result<std::vector<std::uint8_t>> serialize() const;
  static Result<PublicKeyPackage> deserialize(std::span<const std::uint8_t> bytes);
};

// ---- signing ----------------------------------------------------------------

struct SigningCommitments {
  crypto::Point hiding;
  crypto::Point binding;

  // 71 bytes: version 0, ciphersuite tag, hiding (33), binding (33).
  Result<std::array<std::uint8_t, 71>> serialize() const;
  static Result<SigningCommitments> deserialize(std::span<const std::uint8_t> bytes);
  friend bool operator==(const SigningCommitments&, const SigningCommitments&) = default;
};

// One signer's nonce pair for one signature. Secret; use once (`sign`
// consumes it) and never store it.
struct SigningNonces {
  crypto::Scalar hiding;
  crypto::Scalar binding;
  SigningCommitments commitments;
};

// What the coordinator sends to each signer: the commitments of every
// participating signer and the message.
struct SigningPackage {
  std::map<Identifier, SigningCommitments> signing_commitments;
  std::vector<std::uint8_t> message;
};

struct SignatureShare {
  crypto::Scalar share;

  std::array<std::uint8_t, 32> serialize() const { return serialize_scalar(share); }
  static Result<SignatureShare> deserialize(std::span<const std::uint8_t> bytes);
};

// A BIP 340 signature: x(R), then z, 32 bytes each.
struct Signature {
  std::array<std::uint8_t, 64> bytes{};
};

// RFC 9591 nonce_generate: H3(random_bytes || signing share).
crypto::Scalar generate_nonce(std::span<const std::uint8_t, 32> random_bytes,
                              const crypto::Scalar& signing_share);
// A nonce pair from two 32-byte random strings (commit() draws them).
SigningNonces nonces_from_randomness(const crypto::Scalar& signing_share,
                                     std::span<const std::uint8_t, 32> hiding_randomness,
                                     std::span<const std::uint8_t, 32> binding_randomness);
// Round 1: fresh nonces for one signature, with their public commitments.
SigningNonces commit(const crypto::Scalar& signing_share, const RandomSource& random);

// The binding factor of each signer (RFC 9591 compute_binding_factors) for
// the given group key.
std::map<Identifier, crypto::Scalar> compute_binding_factors(const SigningPackage& package,
                                                             const crypto::Point& verifying_key);
// The input to the binding factor hash of one signer (test vectors show it).
std::vector<std::uint8_t> binding_factor_input(const SigningPackage& package,
                                               const crypto::Point& verifying_key,
                                               const Identifier& identifier);

// Round 2: the signer's share. Consumes the nonces (they are zero afterwards).
Result<SignatureShare> sign(const SigningPackage& package, SigningNonces&& nonces,
                            const KeyPackage& key_package);

// Checks one signer's share against its commitments in `package` and its
// verifying share, as aggregation does: InvalidSignatureShare naming the
// signer when it does not verify; UnknownIdentifier when the signer has no
// commitments in the package or no verifying share.
Result<void> verify_signature_share(const SigningPackage& package, const Identifier& signer,
                                    const SignatureShare& share, const PublicKeyPackage& public_key_package);

// Verifies every share, then sums them into the signature; a share that does
// not verify fails with InvalidSignatureShare naming its signer. The result is
// checked as a BIP 340 signature under the group key.
Result<Signature> aggregate(const SigningPackage& package,
                            const std::map<Identifier, SignatureShare>& shares,
                            const PublicKeyPackage& public_key_package);

// ---- taproot tweak ------------------------------------------------------------

// The output key Q of group key P: P0 = P with even y; with an address A,
// t1 = SHA-256(x(P) || A) mod n, else t1 = 0; t2 = TapTweak(x(P0 + t1·G)) mod n;
// Q = P0 + (t1 + t2)·G. The parity of P0 + t1·G is deliberately not
// normalised: Q must equal the gateway key that deposits were paid to.
// The identity (as P or Q) fails with GroupError.
Result<crypto::Point> tweaked_output_key(const crypto::Point& verifying_key,
                                         const std::optional<EvmAddress>& evm_address);
// The packages moved by the same steps: shares negated when P has odd y, plus
// t1 + t2; verifying shares likewise; the group key becomes Q.
Result<KeyPackage> tweak(const KeyPackage& key_package, const std::optional<EvmAddress>& evm_address);
Result<PublicKeyPackage> tweak(const PublicKeyPackage& public_key_package,
                               const std::optional<EvmAddress>& evm_address);

// Round 2 and aggregation under the tweak of `evm_address`.
Result<SignatureShare> sign_with_tweak(const SigningPackage& package, SigningNonces&& nonces,
                                       const KeyPackage& key_package,
                                       const std::optional<EvmAddress>& evm_address);
Result<void> verify_signature_share_with_tweak(const SigningPackage& package, const Identifier& signer,
                                               const SignatureShare& share,
                                               const PublicKeyPackage& public_key_package,
                                               const std::optional<EvmAddress>& evm_address);
Result<Signature> aggregate_with_tweak(const SigningPackage& package,
                                       const std::map<Identifier, SignatureShare>& shares,
                                       const PublicKeyPackage& public_key_package,
                                       const std::optional<EvmAddress>& evm_address);

}  // namespace selvane::frost
