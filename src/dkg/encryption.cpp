/*
 * Takes one member through three sealing rounds, each held in its own object. Each round is built
 * from the one before by copying the context, secret and member map, plus a longer transcript.
 * `create` seeds the transcript from the session context and nonce. `seal_package` and
 * `open_package` store one challenge per member from a private copy of it, and `into_round_two`
 * folds those in, in identifier order, before deriving each pair's keys. `RoundTwoSealing` counts
 * successful encryptions and decryptions, and `RoundThreeSealing` signs one challenge over the
 * public key package and gathers matching signatures until `final_commit`. The transitions are
 * const, so a failed one leaves the earlier round usable.
 */
#include "dkg/encryption.h"

#include "crypto/aead.h"
#include "util/panic.h"

namespace selvane::dkg {
namespace {

namespace pe = dkg_protocol_error;

void append_u64(crypto::Transcript& transcript, std::string_view label, std::uint64_t value) {
  std::array<std::uint8_t, 8> le{};
  // Byte i holds bits 8i to 8i+7, so 258 (0x0102) is appended as 02 01 00 00 00 00 00 00.
  for (std::size_t i = 0; i < le.size(); ++i) le[i] = static_cast<std::uint8_t>(value >> (8 * i));
  transcript.append_message(label, le);
}

crypto::Digest challenge(crypto::Transcript& transcript, std::string_view label) {
  crypto::Digest out{};
  // The transcript is taken by reference because drawing a challenge changes its state, so two
  // draws with the same label give different bytes.
  transcript.challenge_bytes(label, out);
  return out;
}

crypto::AeadKey secret_challenge(crypto::Transcript& transcript, std::string_view label) {
  crypto::AeadKey key;
  transcript.challenge_bytes(label, key.mutable_bytes());
  return key;
}

// The counter as the cipher's 12-byte nonce: 8 bytes little-endian, then zeros.
crypto::AeadNonce aead_nonce(std::uint64_t counter) {
  crypto::AeadNonce nonce{};
  // Counter 1 gives 01 followed by eleven zero bytes; bytes 8 to 11 stay zero from the value
  // initialisation, so every 64-bit counter maps to its own nonce.
  for (std::size_t i = 0; i < 8; ++i) nonce[i] = static_cast<std::uint8_t>(counter >> (8 * i));
  return nonce;
}

DkgProtocolError internal_frost(const frost::FrostError& error) { return pe::InternalFrostError{error}; }

}  // namespace

// ---- round one ----------------------------------------------------------------

RoundOneSealing::RoundOneSealing(crypto::Context ctx, crypto::Transcript transcript, const Identifier& own_id,
                                 const crypto::SecretKey& own_secret, const crypto::SecretKey& ephemeral_secret,
                                 Members members)
    : ctx_(std::move(ctx)),
      transcript_(std::move(transcript)),
      own_id_(own_id),
      own_secret_(own_secret),
      ephemeral_secret_(ephemeral_secret),
      ephemeral_public_(ephemeral_secret.public_key(ctx_)),
      members_(std::move(members)) {
  // The own ephemeral key is registered at once, so after every peer is opened `ephemeral_keys_`
  // covers all members.
  ephemeral_keys_.emplace(own_id_, ephemeral_public_);
}

SealResult<RoundOneSealing> RoundOneSealing::create(std::span<const std::uint8_t> context,
                                                    std::uint64_t session_nonce, const Identifier& own_id,
                                                    const crypto::SecretKey& own_secret, Members members) {
  if (!members.contains(own_id)) return util::err(pe::SelfNotInFederation{});
  crypto::Transcript transcript(kProtocolLabel, kSetupLabel);
  // Context, then nonce, under fixed labels: members given the same context bytes and session
  // nonce start from identical transcripts, and another nonce changes every later challenge.
  transcript.append_message("context", context);
  append_u64(transcript, "nonce", session_nonce);
  crypto::Context ctx = crypto::Context::create_randomized();
  const crypto::SecretKey ephemeral = crypto::SecretKey::random();
  return RoundOneSealing(std::move(ctx), std::move(transcript), own_id, own_secret, ephemeral, std::move(members));
}

SealResult<Challenge> RoundOneSealing::round_one_challenge(const Identifier& member,
                                                           const crypto::PublicKey& ephemeral_pub,
                                                           const frost::dkg::Round1Package& package) const {
  auto package_bytes = package.serialize();
  if (!package_bytes) return internal_frost(package_bytes.error());
  // A copy keeps the shared transcript unchanged, so each challenge depends only on the setup and
  // that member's own fields, not on the order packages arrive in.
  crypto::Transcript copy = transcript_;
  copy.append_message("frost_id", member.serialize());
  copy.append_message("eph_pub", ephemeral_pub.serialize());
  copy.append_message("round1_package", *package_bytes);
  return challenge(copy, "round1_commit");
}

SealResult<std::pair<crypto::PublicKey, crypto::EcdsaSignature>> RoundOneSealing::seal_package(
    const frost::dkg::Round1Package& package) {
  const Challenge c = SELVANE_TRY(round_one_challenge(own_id_, ephemeral_public_, package));
  crypto::EcdsaSignature signature = crypto::ecdsa_sign(c, own_secret_, ctx_);
  // Storing the own commitment is what lets `into_round_two` count this member; without a
  // `seal_package` call it reports `InsufficientSamples`.
  round_one_commitments_.insert_or_assign(own_id_, c);
  return std::pair{ephemeral_public_, signature};
}

SealResult<void> RoundOneSealing::open_package(const Identifier& sender, const crypto::PublicKey& ephemeral_pub,
                                               const crypto::EcdsaSignature& signature,
                                               const frost::dkg::Round1Package& package) {
  auto member = members_.find(sender);
  if (member == members_.end()) return util::err(pe::NotAFedMember{});
  // The challenge is recomputed from the received fields and checked against the sender's
  // long-term key in `members_`, so an altered ephemeral key or package fails.
  const Challenge c = SELVANE_TRY(round_one_challenge(sender, ephemeral_pub, package));
  if (!crypto::ecdsa_verify(signature, c, member->second, ctx_)) {
    return util::err(pe::SignatureVerificationFailed{});
  }
  // Both maps change only after the signature verifies; a later valid package from the same sender
  // replaces the earlier one instead of counting twice.
  ephemeral_keys_.insert_or_assign(sender, ephemeral_pub);
  round_one_commitments_.insert_or_assign(sender, c);
  return {};
}

SealResult<RoundTwoSealing> RoundOneSealing::into_round_two() const {
  // Commitments are kept only for members, so equal counts mean all of them.
  if (round_one_commitments_.size() != members_.size()) return util::err(pe::InsufficientSamples{});
  crypto::Transcript transcript = transcript_;
  // Map iteration is in identifier order, so every member appends the commitments in the same
  // sequence and the transcripts stay equal.
  for (const auto& [id, commitment] : round_one_commitments_) transcript.append_message("round1_commit", commitment);

  std::map<Identifier, PairwiseKeys> keys;
  for (const auto& [peer, long_term] : members_) {
    if (crypto::constant_time_equal(peer.serialize(), own_id_.serialize())) continue;
    auto ephemeral = ephemeral_keys_.find(peer);
    // Unreachable while the count check holds, since `open_package` stores a peer's commitment
    // only together with its ephemeral key.
    if (ephemeral == ephemeral_keys_.end()) util::panic("ephemeral key must exist");
    // For the pair (A lower, B higher) both sides compute ss1 from A's
    // long-term and B's ephemeral key, and ss2 from A's ephemeral and B's
    // long-term key.
    const bool own_lower = own_id_ < peer;
    const crypto::SecretArray<32> ss1 = own_lower ? crypto::ecdh(ephemeral->second, own_secret_, ctx_)
                                                  : crypto::ecdh(long_term, ephemeral_secret_, ctx_);
    const crypto::SecretArray<32> ss2 = own_lower ? crypto::ecdh(long_term, ephemeral_secret_, ctx_)
                                                  : crypto::ecdh(ephemeral->second, own_secret_, ctx_);
    crypto::Transcript copy = transcript;
    copy.append_message("ss1", ss1.bytes());
    copy.append_message("ss2", ss2.bytes());
    crypto::AeadKey k1 = secret_challenge(copy, "sym_key1");
    crypto::AeadKey k2 = secret_challenge(copy, "sym_key2");
    // The lower member sends with k1 and receives with k2, the higher one the reverse, so one
    // side's sending key is the other's receiving key; counters start at zero.
    keys.emplace(peer, own_lower ? PairwiseKeys{std::move(k1), std::move(k2), 0}
                                 : PairwiseKeys{std::move(k2), std::move(k1), 0});
  }
  return RoundTwoSealing(ctx_, std::move(transcript), own_id_, own_secret_, members_, std::move(keys));
}

// ---- round two ----------------------------------------------------------------

RoundTwoSealing::RoundTwoSealing(crypto::Context ctx, crypto::Transcript transcript, const Identifier& own_id,
                                 const crypto::SecretKey& own_secret, Members members,
                                 std::map<Identifier, PairwiseKeys> keys)
    : ctx_(std::move(ctx)),
      transcript_(std::move(transcript)),
      own_id_(own_id),
      own_secret_(own_secret),
      members_(std::move(members)),
      pairwise_keys_(std::move(keys)) {}

SealResult<std::pair<cbor::Bytes, std::uint64_t>> RoundTwoSealing::encrypt_for(
    const Identifier& peer, const frost::dkg::Round2Package& package) {
  auto keys = pairwise_keys_.find(peer);
  if (keys == pairwise_keys_.end()) return util::err(pe::NotAFedMember{});
  // The post-increment hands out 0, 1, 2, and so on per peer, so no counter, and thus no nonce, is
  // given out twice under one sending key.
  const std::uint64_t counter = keys->second.counter++;
  crypto::SecretArray<37> plaintext(package.serialize());
  auto sealed = crypto::chacha20poly1305_seal(keys->second.sending_key, aead_nonce(counter), plaintext.bytes());
  if (!sealed) return util::err(pe::InternalAeadError{sealed.error()});
  // Only the own identifier is recorded here; with the senders added by `decrypt_from`,
  // `completions_` reaches the member count once this member has sent a share and heard from every
  // peer.
  completions_.insert(own_id_);
  return std::pair{std::move(*sealed), counter};
}

SealResult<frost::dkg::Round2Package> RoundTwoSealing::decrypt_from(const Identifier& sender, std::uint64_t counter,
                                                                    std::span<const std::uint8_t> ciphertext) {
  auto keys = pairwise_keys_.find(sender);
  if (keys == pairwise_keys_.end()) return util::err(pe::NotAFedMember{});
  // The nonce comes from the counter the message carries; a wrong counter or key, or an altered
  // ciphertext, fails the tag check.
  auto plaintext = crypto::chacha20poly1305_open(keys->second.receiving_key, aead_nonce(counter), ciphertext);
  if (!plaintext) return util::err(pe::DecryptionFailed{});
  auto package = frost::dkg::Round2Package::deserialize(*plaintext);
  if (!package) return util::err(pe::DeserializationFailed{});
  completions_.insert(sender);
  return std::move(*package);
}

SealResult<RoundThreeSealing> RoundTwoSealing::into_round_three() const {
  // `completions_` holds only the own identifier and keys of `pairwise_keys_`, so an equal size
  // means every peer was heard.
  if (completions_.size() != members_.size()) return util::err(pe::InsufficientSamples{});
  crypto::Transcript transcript = transcript_;
  transcript.append_message("round2_commit", {});
  return RoundThreeSealing(ctx_, std::move(transcript), own_id_, own_secret_, members_);
}

// ---- round three --------------------------------------------------------------

RoundThreeSealing::RoundThreeSealing(crypto::Context ctx, crypto::Transcript transcript, const Identifier& own_id,
                                     const crypto::SecretKey& own_secret, Members members)
    : ctx_(std::move(ctx)),
      transcript_(std::move(transcript)),
      own_id_(own_id),
      own_secret_(own_secret),
      members_(std::move(members)) {}

SealResult<crypto::EcdsaSignature> RoundThreeSealing::sign_public_key_package(
    const frost::PublicKeyPackage& package) {
  auto bytes = package.serialize();
  if (!bytes) return internal_frost(bytes.error());
  // This extends the round's own transcript, not a copy, so `final_commit` also commits to the
  // package; a second call would append again and change the challenge.
  transcript_.append_message("round3_package", *bytes);
  const crypto::Digest c3 = challenge(transcript_, "round3_commit");
  crypto::EcdsaSignature signature = crypto::ecdsa_sign(c3, own_secret_, ctx_);
  // Kept for `verify_signature`; until it is set, verification reports
  // `AwaitingChallengeGeneration`.
  own_challenge_ = c3;
  signatures_.insert_or_assign(own_id_, signature);
  return signature;
}

SealResult<void> RoundThreeSealing::verify_signature(const Identifier& sender,
                                                     const crypto::EcdsaSignature& signature) {
  if (!own_challenge_) return util::err(pe::AwaitingChallengeGeneration{});
  auto member = members_.find(sender);
  if (member == members_.end()) return util::err(pe::NotAFedMember{});
  // Checked against our own challenge: it verifies only when the sender's
  // transcript, and so everything it saw and computed, equals ours.
  if (!crypto::ecdsa_verify(signature, *own_challenge_, member->second, ctx_)) {
    return util::err(pe::SignatureVerificationFailed{});
  }
  signatures_.insert_or_assign(sender, signature);
  return {};
}

SealResult<Challenge> RoundThreeSealing::final_commit() {
  if (signatures_.size() != members_.size()) return util::err(pe::InsufficientSamples{});
  // Moving the map out empties `signatures_`; the size check above returns earlier on failure and
  // keeps the signatures.
  const std::map<Identifier, crypto::EcdsaSignature> signatures = std::exchange(signatures_, {});
  // Compact signatures go in, in identifier order, the same at every member, before the closing
  // challenge is drawn.
  for (const auto& [id, signature] : signatures) transcript_.append_message("round3_commit", signature.compact());
  return challenge(transcript_, "final_commit");
}

}  // namespace selvane::dkg
