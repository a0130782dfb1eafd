/*
 * Wraps libsecp256k1 behind fixed-size byte arrays: contexts, secret keys, full and x-only public
 * keys, ECDSA and BIP 340 Schnorr signatures, and ECDH. Each wrapper stores the library's opaque
 * 64-byte struct as raw bytes, copying it into a real struct with to_secp before a call and back
 * with from_secp after. Parsing and verification use the library's static context. Signing, key
 * derivation, tweaking and ECDH take a caller's Context, and shared() offers one randomized
 * instance. Bad outside input gives a SecpError, while a library failure on an already validated
 * key stops the program through broken().
 */
#include "crypto/keys.h"

#include <secp256k1.h>
#include <secp256k1_ecdh.h>
#include <secp256k1_extrakeys.h>
#include <secp256k1_schnorrsig.h>

#include <cstring>

#include "crypto/random.h"
#include "util/hex.h"
#include "util/panic.h"

namespace selvane::crypto {
namespace {

// to_secp and from_secp copy exactly 64 bytes, so these sizes must match the library's structs.
static_assert(sizeof(secp256k1_pubkey) == 64);
static_assert(sizeof(secp256k1_xonly_pubkey) == 64);
static_assert(sizeof(secp256k1_ecdsa_signature) == 64);

// libsecp256k1 refusing a valid key is a broken invariant, not an input error.
[[noreturn]] void broken(std::string_view what) {
  util::panic(std::string("libsecp256k1 failed: ") + std::string(what));
}

// The library's opaque structs are plain 64-byte arrays; copying them in and
// out keeps our types free of its headers.
template <class Secp>
Secp to_secp(const std::array<std::uint8_t, 64>& raw) {
  Secp out;
  std::memcpy(out.data, raw.data(), raw.size());
  return out;
}
template <class Secp>
std::array<std::uint8_t, 64> from_secp(const Secp& value) {
  std::array<std::uint8_t, 64> raw;
  std::memcpy(raw.data(), value.data, raw.size());
  return raw;
}

// Accepts both letter cases, and -1 marks a non-hex character.
int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Holds the keypair that BIP 340 signing needs. It wipes the keypair on destruction and forbids
// copies, so no unwiped duplicate of the secret is made.
struct Keypair {
  secp256k1_keypair value;
  Keypair(const Context& ctx, const SecretKey& key) {
    if (secp256k1_keypair_create(ctx.raw(), &value, key.secret_bytes().data()) != 1) {
      broken("keypair of a valid secret key");
    }
  }
  ~Keypair() { cleanse(&value, sizeof value); }
  Keypair(const Keypair&) = delete;
  Keypair& operator=(const Keypair&) = delete;
};

}  // namespace

// ---- Context ---------------------------------------------------------------

Context Context::create() { return Context(secp256k1_context_create(SECP256K1_CONTEXT_NONE)); }

// Seeds the context with fresh random bytes, which blinds its secret-dependent computations
// against side channels. The seed lives in a SecretArray.
Context Context::create_randomized() {
  Context ctx = create();
  SecretArray<32> seed;
  random_bytes(seed.mutable_bytes());
  ctx.randomize(seed.bytes());
  return ctx;
}

const Context& Context::shared() {
  // A function-local static is built once, on first use, with thread-safe initialization, and
  // lives until the program exits.
  static const Context instance = create_randomized();
  return instance;
}

Context::Context(const Context& other) : ctx_(secp256k1_context_clone(other.ctx_)) {}
// The clone is made before the old context is destroyed. The null check covers a moved-from
// object, which holds no context.
Context& Context::operator=(const Context& other) {
  if (this != &other) {
    secp256k1_context* copy = secp256k1_context_clone(other.ctx_);
    if (ctx_ != nullptr) secp256k1_context_destroy(ctx_);
    ctx_ = copy;
  }
  return *this;
}
// Moving leaves the source null, which the destructor and both assignments skip.
Context::Context(Context&& other) noexcept : ctx_(std::exchange(other.ctx_, nullptr)) {}
Context& Context::operator=(Context&& other) noexcept {
  if (this != &other) {
    if (ctx_ != nullptr) secp256k1_context_destroy(ctx_);
    ctx_ = std::exchange(other.ctx_, nullptr);
  }
  return *this;
}
Context::~Context() {
  if (ctx_ != nullptr) secp256k1_context_destroy(ctx_);
}

void Context::randomize(std::span<const std::uint8_t, 32> seed) {
  if (secp256k1_context_randomize(ctx_, seed.data()) != 1) broken("context randomisation");
}

// ---- SecretKey -------------------------------------------------------------

util::Result<SecretKey, SecpError> SecretKey::from_bytes(std::span<const std::uint8_t> bytes) {
  SecretKey key;
  // The size check comes first so memcpy never reads past a short span. seckey_verify then rejects
  // zero and any value at or above the group order.
  if (bytes.size() != 32) return util::err(secp_error::InvalidSecretKey{});
  std::memcpy(key.bytes_.data(), bytes.data(), 32);
  if (secp256k1_ec_seckey_verify(secp256k1_context_static, key.bytes_.data()) != 1) {
    return util::err(secp_error::InvalidSecretKey{});
  }
  return key;
}

util::Result<SecretKey, SecpError> SecretKey::from_hex(std::string_view text) {
  // Requires exactly 64 hex digits, read high nibble first; for example, "0f" gives byte 15.
  if (text.size() != 64) return util::err(secp_error::InvalidSecretKey{});
  SecretKey key;
  for (std::size_t i = 0; i < 32; ++i) {
    const int high = hex_digit(text[2 * i]);
    const int low = hex_digit(text[2 * i + 1]);
    if (high < 0 || low < 0) return util::err(secp_error::InvalidSecretKey{});
    key.bytes_.data()[i] = static_cast<std::uint8_t>(high << 4 | low);
  }
  if (secp256k1_ec_seckey_verify(secp256k1_context_static, key.bytes_.data()) != 1) {
    return util::err(secp_error::InvalidSecretKey{});
  }
  return key;
}

SecretKey SecretKey::random() {
  SecretKey key;
  // Redraws until the 32 bytes form a valid scalar. Out-of-range draws are so rare that the loop
  // almost always runs once.
  do {
    random_bytes(key.bytes_.mutable_bytes());
  } while (secp256k1_ec_seckey_verify(secp256k1_context_static, key.bytes_.data()) != 1);
  return key;
}

PublicKey SecretKey::public_key(const Context& ctx) const { return PublicKey::from_secret_key(*this, ctx); }

// ---- PublicKey -------------------------------------------------------------

util::Result<PublicKey, SecpError> PublicKey::parse(std::span<const std::uint8_t> bytes) {
  secp256k1_pubkey pk;
  // Only 33-byte and 65-byte encodings pass the size check before the library parses them.
  if ((bytes.size() != 33 && bytes.size() != 65) ||
      secp256k1_ec_pubkey_parse(secp256k1_context_static, &pk, bytes.data(), bytes.size()) != 1) {
    return util::err(secp_error::InvalidPublicKey{});
  }
  PublicKey out;
  out.raw_ = from_secp(pk);
  return out;
}

PublicKey PublicKey::from_secret_key(const SecretKey& key, const Context& ctx) {
  secp256k1_pubkey pk;
  if (secp256k1_ec_pubkey_create(ctx.raw(), &pk, key.secret_bytes().data()) != 1) {
    broken("public key of a valid secret key");
  }
  PublicKey out;
  out.raw_ = from_secp(pk);
  return out;
}

PublicKey PublicKey::from_x_only(const XOnlyPublicKey& key, Parity parity) {
  std::array<std::uint8_t, 33> encoded;
  // Prefix 0x02 for even y or 0x03 for odd y turns the x coordinate into a compressed key. Since
  // an x-only key already lies on the curve, the parse cannot fail.
  encoded[0] = parity == Parity::Odd ? 0x03 : 0x02;
  const auto x = key.serialize();
  std::copy(x.begin(), x.end(), encoded.begin() + 1);
  auto parsed = parse(encoded);
  if (!parsed) broken("lift of a valid x-only key");
  return *parsed;
}

std::array<std::uint8_t, 33> PublicKey::serialize() const {
  const auto pk = to_secp<secp256k1_pubkey>(raw_);
  std::array<std::uint8_t, 33> out;
  // Compressed serialization writes 33 bytes.
  std::size_t len = out.size();
  secp256k1_ec_pubkey_serialize(secp256k1_context_static, out.data(), &len, &pk,
                                SECP256K1_EC_COMPRESSED);
  return out;
}

std::pair<XOnlyPublicKey, Parity> PublicKey::x_only() const {
  const auto pk = to_secp<secp256k1_pubkey>(raw_);
  secp256k1_xonly_pubkey xonly;
  int parity = 0;
  // The library sets parity to 1 when the full key's y is odd. That flag is what from_x_only needs
  // to lift the key back.
  if (secp256k1_xonly_pubkey_from_pubkey(secp256k1_context_static, &xonly, &parity, &pk) != 1) {
    broken("x-only form of a valid key");
  }
  XOnlyPublicKey out;
  out.raw_ = from_secp(xonly);
  return {out, parity == 1 ? Parity::Odd : Parity::Even};
}

std::string PublicKey::debug(bool) const { return "PublicKey(" + util::to_hex(serialize()) + ")"; }

// ---- XOnlyPublicKey --------------------------------------------------------

util::Result<XOnlyPublicKey, SecpError> XOnlyPublicKey::parse(std::span<const std::uint8_t> bytes) {
  secp256k1_xonly_pubkey xonly;
  if (bytes.size() != 32 ||
      secp256k1_xonly_pubkey_parse(secp256k1_context_static, &xonly, bytes.data()) != 1) {
    return util::err(secp_error::InvalidPublicKey{});
  }
  XOnlyPublicKey out;
  out.raw_ = from_secp(xonly);
  return out;
}

std::array<std::uint8_t, 32> XOnlyPublicKey::serialize() const {
  const auto xonly = to_secp<secp256k1_xonly_pubkey>(raw_);
  std::array<std::uint8_t, 32> out;
  secp256k1_xonly_pubkey_serialize(secp256k1_context_static, out.data(), &xonly);
  return out;
}

util::Result<std::pair<XOnlyPublicKey, Parity>, SecpError> XOnlyPublicKey::tweak_add(
    std::span<const std::uint8_t, 32> tweak, const Context& ctx) const {
  const auto internal = to_secp<secp256k1_xonly_pubkey>(raw_);
  secp256k1_pubkey output;
  // Computes internal + tweak·G, failing when the tweak is not below the group order or the sum is
  // the point at infinity. The result is returned as an x-only key with its parity, the form used
  // for taproot output keys.
  if (secp256k1_xonly_pubkey_tweak_add(ctx.raw(), &output, &internal, tweak.data()) != 1) {
    return util::err(secp_error::InvalidTweak{});
  }
  PublicKey full;
  full.raw_ = from_secp(output);
  return full.x_only();
}

std::string XOnlyPublicKey::debug(bool) const {
  return "XOnlyPublicKey(" + util::to_hex(serialize()) + ")";
}

// ---- ECDSA -----------------------------------------------------------------

util::Result<EcdsaSignature, SecpError> EcdsaSignature::from_compact(
    std::span<const std::uint8_t> bytes) {
  secp256k1_ecdsa_signature sig;
  if (bytes.size() != 64 ||
      secp256k1_ecdsa_signature_parse_compact(secp256k1_context_static, &sig, bytes.data()) != 1) {
    return util::err(secp_error::InvalidSignature{});
  }
  EcdsaSignature out;
  out.raw_ = from_secp(sig);
  return out;
}

util::Result<EcdsaSignature, SecpError> EcdsaSignature::from_der(std::span<const std::uint8_t> bytes) {
  // Strict DER. Numbers at or above n parse (as zero) into a signature that
  // no key verifies, as libsecp256k1 defines it.
  secp256k1_ecdsa_signature sig;
  if (bytes.empty() ||
      secp256k1_ecdsa_signature_parse_der(secp256k1_context_static, &sig, bytes.data(),
                                          bytes.size()) != 1) {
    return util::err(secp_error::InvalidSignature{});
  }
  EcdsaSignature out;
  out.raw_ = from_secp(sig);
  return out;
}

std::array<std::uint8_t, 64> EcdsaSignature::compact() const {
  const auto sig = to_secp<secp256k1_ecdsa_signature>(raw_);
  std::array<std::uint8_t, 64> out;
  secp256k1_ecdsa_signature_serialize_compact(secp256k1_context_static, out.data(), &sig);
  return out;
}

std::vector<std::uint8_t> EcdsaSignature::der() const {
  const auto sig = to_secp<secp256k1_ecdsa_signature>(raw_);
  // 72 bytes is the longest DER encoding of a secp256k1 signature, and the vector is shrunk to the
  // written length.
  std::vector<std::uint8_t> out(72);
  std::size_t len = out.size();
  if (secp256k1_ecdsa_signature_serialize_der(secp256k1_context_static, out.data(), &len, &sig) != 1) {
    broken("DER form of a signature");
  }
  out.resize(len);
  return out;
}

bool EcdsaSignature::is_low_s() const {
  const auto sig = to_secp<secp256k1_ecdsa_signature>(raw_);
  // With a null output, normalize only reports whether s was in the upper half, returning 1 in
  // that case. A result of 0 therefore means s is already low.
  return secp256k1_ecdsa_signature_normalize(secp256k1_context_static, nullptr, &sig) == 0;
}

// Signs a 32-byte digest deterministically, so the same key and digest always give the same
// signature, and libsecp256k1 emits it with low s.
EcdsaSignature ecdsa_sign(const Digest& digest, const SecretKey& key, const Context& ctx) {
  secp256k1_ecdsa_signature sig;
  // A null nonce function selects RFC 6979 with no extra data.
  if (secp256k1_ecdsa_sign(ctx.raw(), &sig, digest.data(), key.secret_bytes().data(), nullptr,
                           nullptr) != 1) {
    broken("ECDSA signing with a valid key");
  }
  EcdsaSignature out;
  out.raw_ = from_secp(sig);
  return out;
}

bool ecdsa_verify(const EcdsaSignature& signature, const Digest& digest, const PublicKey& key,
                  const Context& ctx) {
  const auto sig = to_secp<secp256k1_ecdsa_signature>(signature.raw_);
  const auto pk = to_secp<secp256k1_pubkey>(key.raw());
  // libsecp256k1 rejects an s in the upper half.
  return secp256k1_ecdsa_verify(ctx.raw(), &sig, digest.data(), &pk) == 1;
}

// ---- Schnorr ---------------------------------------------------------------

util::Result<SchnorrSignature, SecpError> SchnorrSignature::from_bytes(
    std::span<const std::uint8_t> bytes) {
  // Only the length is checked here. Whether the bytes form a valid signature is decided when
  // schnorr_verify runs.
  if (bytes.size() != 64) return util::err(secp_error::InvalidSignature{});
  std::array<std::uint8_t, 64> out;
  std::copy(bytes.begin(), bytes.end(), out.begin());
  return SchnorrSignature(out);
}

bool schnorr_verify(const SchnorrSignature& signature, std::span<const std::uint8_t> message,
                    const XOnlyPublicKey& key, const Context& ctx) {
  const auto xonly = to_secp<secp256k1_xonly_pubkey>(key.raw());
  // Takes the message with its length, so messages of any size are verified as BIP 340 allows.
  return secp256k1_schnorrsig_verify(ctx.raw(), signature.bytes().data(), message.data(),
                                     message.size(), &xonly) == 1;
}

SchnorrSignature schnorr_sign(std::span<const std::uint8_t> message, const SecretKey& key,
                              std::span<const std::uint8_t, 32> aux_rand, const Context& ctx) {
  Keypair keypair(ctx, key);
  secp256k1_schnorrsig_extraparams params = SECP256K1_SCHNORRSIG_EXTRAPARAMS_INIT;
  std::array<std::uint8_t, 32> aux;
  // The auxiliary randomness is copied into a local buffer because ndata takes a non-const
  // pointer. The library mixes it into the nonce derivation.
  std::copy(aux_rand.begin(), aux_rand.end(), aux.begin());
  params.ndata = aux.data();
  std::array<std::uint8_t, 64> sig;
  if (secp256k1_schnorrsig_sign_custom(ctx.raw(), sig.data(), message.data(), message.size(),
                                       &keypair.value, &params) != 1) {
    broken("BIP 340 signing with a valid key");
  }
  return SchnorrSignature(sig);
}

// ---- ECDH ------------------------------------------------------------------

SecretArray<32> ecdh(const PublicKey& point, const SecretKey& key, const Context& ctx) {
  // Copies the point into the library's struct. The 32-byte result is kept in a SecretArray
  // because it is shared key material.
  const auto pk = to_secp<secp256k1_pubkey>(point.raw());
  SecretArray<32> out;
  // A null hash function selects SHA-256 of the compressed shared point.
  if (secp256k1_ecdh(ctx.raw(), out.data(), &pk, key.secret_bytes().data(), nullptr, nullptr) != 1) {
    broken("ECDH with a valid key");
  }
  return out;
}

}  // namespace selvane::crypto
