#pragma once
// The messages of the distributed key generation and their CBOR form.
//
// Members never talk to each other: each message travels as the payload of
// one DkgPayload through the members' chain nodes. The payload is one
// DkgMessage written as a one-entry map {variant name: {field: value, ...}},
// with identifiers, keys and byte sequences written as arrays of small
// unsigned integers and signatures as DER byte strings. The reader also takes
// the forms other CBOR writers produce (byte strings for byte arrays, the
// fields as an array, fields in any order, unknown fields), and checks the
// form only: membership, session and signatures are checked by the session.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <variant>

#include "cbor/cbor.h"
#include "crypto/keys.h"
#include "frost/dkg.h"
#include "frost/identifier.h"
#include "util/result.h"

namespace selvane::dkg {

using frost::Identifier;

// Round one: the initiator's FROST round-1 package, bound to the session
// (`context`, `nonce`) and to a fresh `ephemeral_pub` by the initiator's
// long-term ECDSA `signature`.
struct Round1 {
  Identifier initiator;
  cbor::Bytes context;
  std::uint64_t nonce = 0;  // the session nonce
  crypto::PublicKey ephemeral_pub;
  crypto::EcdsaSignature signature;
  frost::dkg::Round1Package package;
  friend bool operator==(const Round1& a, const Round1& b);
};

struct AckRound1 {
  Identifier initiator;
  friend bool operator==(const AckRound1&, const AckRound1&) = default;
};

// Round two: the initiator's share for `target`, sealed with
// ChaCha20-Poly1305 under their pairwise key; `nonce` is the message counter
// that forms the cipher's nonce.
struct Round2 {
  Identifier initiator;
  Identifier target;
  std::uint64_t nonce = 0;
  cbor::Bytes package;  // ciphertext followed by the 16-byte tag
  friend bool operator==(const Round2&, const Round2&) = default;
};

struct AckRound2 {
  Identifier initiator;
  Identifier target;
  friend bool operator==(const AckRound2&, const AckRound2&) = default;
};

// Round three: the initiator's ECDSA signature over its transcript's
// challenge, which covers the whole exchange and its public key package.
struct Round3 {
  Identifier initiator;
  crypto::EcdsaSignature signature;
  friend bool operator==(const Round3&, const Round3&) = default;
};

struct AckRound3 {
  Identifier initiator;
  friend bool operator==(const AckRound3&, const AckRound3&) = default;
};

// Variant order is the wire order of the variants.
using DkgMessage = std::variant<Round1, AckRound1, Round2, AckRound2, Round3, AckRound3>;

// "Round1", "AckRound1", ... as on the wire.
std::string_view variant_name(const DkgMessage& message);

// The canonical CBOR form. Fails only on a round-1 package holding the
// identity point, which part 1 of the DKG never makes.
util::Result<cbor::Bytes, cbor::EncodeError> serialize_dkg_message(const DkgMessage& message);

// Reads one message from the start of `payload`; what follows it is not
// examined. Nesting is limited to 256 levels; keys, variant names and
// signatures to 4096 bytes.
cbor::DecodeResult<DkgMessage> deserialize_dkg_message(cbor::ByteSpan payload);

// The length of the CBOR form of the message's `package` field written on its
// own (Round1 and Round2), for the package-size metrics; nullopt for the
// other variants.
util::Result<std::optional<std::size_t>, cbor::EncodeError> encoded_package_size(const DkgMessage& message);

}  // namespace selvane::dkg
