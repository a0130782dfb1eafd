#pragma once
// Sealing of the DKG payloads between federation members.
//
// One Merlin (STROBE-128) transcript, built alike by every member from the
// same public data, binds the whole exchange to the session:
//   round one   each member signs (ECDSA, long-term key) a challenge over its
//               identifier, a fresh ephemeral key and its FROST round-1
//               package;
//   round two   the secret shares are encrypted with ChaCha20-Poly1305 under
//               pairwise keys drawn from two ECDH secrets (long-term with
//               ephemeral, both ways), so only the two members of a pair can
//               read them;
//   round three each member signs the transcript's challenge over its public
//               key package: a signature verifies at another member only when
//               both saw the same exchange and computed the same group key;
//   finally     a 32-byte commitment closes the session.
//
// The three states follow one another; each is built from the one before.
// Every failing operation leaves its state unchanged, except that
// `RoundTwoSealing::encrypt_for` has moved the peer's counter on.
#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string_view>
#include <utility>

#include "cbor/cbor.h"
#include "crypto/keys.h"
#include "crypto/merlin.h"
#include "crypto/secure.h"
#include "dkg/error.h"
#include "dkg/labels.h"
#include "frost/dkg.h"
#include "frost/frost.h"

namespace selvane::dkg {

using frost::Identifier;

// The federation: every member's long-term public key, in identifier order.
using Members = std::map<Identifier, crypto::PublicKey>;

using Challenge = std::array<std::uint8_t, 32>;

template <class T>
using SealResult = util::Result<T, DkgProtocolError>;

// The keys of one pair of members for round two. Messages from the lower
// identifier to the higher one use k1, the other direction k2.
struct PairwiseKeys {
  crypto::AeadKey sending_key;
  crypto::AeadKey receiving_key;
  std::uint64_t counter = 0;  // the next message counter of the sending key
};

class RoundTwoSealing;
class RoundThreeSealing;

// From the set-up of a session until the pairwise keys exist.
class RoundOneSealing {
 public:
  // Starts the session transcript and makes this member's ephemeral key.
  // SelfNotInFederation when `own_id` is not a member.
  static SealResult<RoundOneSealing> create(std::span<const std::uint8_t> context, std::uint64_t session_nonce,
                                            const Identifier& own_id, const crypto::SecretKey& own_secret,
                                            Members members);

  const crypto::PublicKey& ephemeral_public_key() const { return ephemeral_public_; }

  // Signs the own round-1 package: gives the ephemeral public key and the
  // signature of the own Round1.
  SealResult<std::pair<crypto::PublicKey, crypto::EcdsaSignature>> seal_package(
      const frost::dkg::Round1Package& package);

  // Accepts a peer's Round1 fields: NotAFedMember, SignatureVerificationFailed.
  SealResult<void> open_package(const Identifier& sender, const crypto::PublicKey& ephemeral_pub,
                                const crypto::EcdsaSignature& signature, const frost::dkg::Round1Package& package);

  // Derives the pairwise keys; InsufficientSamples unless every member's
  // round-one package (the own one included) was sealed or opened.
  SealResult<RoundTwoSealing> into_round_two() const;

 private:
  RoundOneSealing(crypto::Context ctx, crypto::Transcript transcript, const Identifier& own_id,
                  const crypto::SecretKey& own_secret, const crypto::SecretKey& ephemeral_secret, Members members);
  SealResult<Challenge> round_one_challenge(const Identifier& member, const crypto::PublicKey& ephemeral_pub,
                                            const frost::dkg::Round1Package& package) const;

  crypto::Context ctx_;
  crypto::Transcript transcript_;
  Identifier own_id_;
  crypto::SecretKey own_secret_;
  crypto::SecretKey ephemeral_secret_;
  crypto::PublicKey ephemeral_public_;
  Members members_;
  std::map<Identifier, crypto::PublicKey> ephemeral_keys_;
  std::map<Identifier, Challenge> round_one_commitments_;
};

// While the encrypted shares are exchanged.
class RoundTwoSealing {
 public:
  // Encrypts a share for `peer`: gives the ciphertext (with tag) and the
  // counter that forms its nonce. NotAFedMember, InternalAeadError.
  SealResult<std::pair<cbor::Bytes, std::uint64_t>> encrypt_for(const Identifier& peer,
                                                                const frost::dkg::Round2Package& package);
  // Decrypts a share from `sender` with the counter the message carries.
  // NotAFedMember, DecryptionFailed, DeserializationFailed.
  SealResult<frost::dkg::Round2Package> decrypt_from(const Identifier& sender, std::uint64_t counter,
                                                     std::span<const std::uint8_t> ciphertext);

  // InsufficientSamples unless this member has encrypted a share and
  // decrypted one from every peer.
  SealResult<RoundThreeSealing> into_round_three() const;

 private:
  friend class RoundOneSealing;
  RoundTwoSealing(crypto::Context ctx, crypto::Transcript transcript, const Identifier& own_id,
                  const crypto::SecretKey& own_secret, Members members, std::map<Identifier, PairwiseKeys> keys);

  crypto::Context ctx_;
  crypto::Transcript transcript_;
  Identifier own_id_;
  crypto::SecretKey own_secret_;
  Members members_;
  std::map<Identifier, PairwiseKeys> pairwise_keys_;
  std::set<Identifier> completions_;
};

// Round three and the end of the session.
class RoundThreeSealing {
 public:
  // Draws the own round-three challenge over the public key package and
  // signs it. Call once.
  SealResult<crypto::EcdsaSignature> sign_public_key_package(const frost::PublicKeyPackage& package);
  // AwaitingChallengeGeneration, NotAFedMember, SignatureVerificationFailed.
  SealResult<void> verify_signature(const Identifier& sender, const crypto::EcdsaSignature& signature);
  // InsufficientSamples unless every member's signature is held; the
  // signatures are used up, so a second call fails the same way.
  SealResult<Challenge> final_commit();

 private:
  friend class RoundTwoSealing;
  RoundThreeSealing(crypto::Context ctx, crypto::Transcript transcript, const Identifier& own_id,
                    const crypto::SecretKey& own_secret, Members members);

  crypto::Context ctx_;
  crypto::Transcript transcript_;
  Identifier own_id_;
  crypto::SecretKey own_secret_;
  Members members_;
  std::map<Identifier, crypto::EcdsaSignature> signatures_;
  std::optional<crypto::Digest> own_challenge_;
};

}  // namespace selvane::dkg
