/*
 * Runs this member's part of a two-round FROST signing session over a PSBT. Round 1 checks the
 * PSBT and its fee, then makes one nonce pair per input, writes their commitments into the PSBT
 * and returns the secret nonces as HeldNonces. Round 2 runs the same kind of checks through
 * check_package. It then builds each input's signing package from the commitments and key-path
 * sighash in the PSBT, and checks that the commitments listed for this member match the held
 * nonces. Only after every input is signed does it write the shares into the PSBT. NonceSlot wraps
 * both rounds around one optional HeldNonces, so round 2 needs a prior round 1 and only one
 * session's nonces are held at a time.
 */
#include "signer/signer.h"

#include <algorithm>
#include <utility>

#include "wallet/coin_selection.h"
#include "wallet/psbt_fields.h"

namespace selvane::signer {

// Packages come out in input order, so round 2 pairs package i with input i and with held nonce i.
util::Result<std::vector<frost::SigningPackage>, wallet::SigningPackageConversionError>
psbt_signing_packages(const bitcoin::Psbt& psbt) {
  std::vector<frost::SigningPackage> packages;
  // A PSBT with no inputs gives an empty vector, not an error; round 2 catches count mismatches by
  // comparing its nonce count with the extracted transaction's inputs.
  if (psbt.inputs.empty()) return packages;
  // Every input's hash commits to the outputs spent by all inputs, so one
  // input without its witness UTXO leaves every input without a hash.
  auto hashes = wallet::psbt_key_spend_sighashes(psbt);
  if (!hashes) return wallet::SigningPackageConversionError{std::move(hashes).error()};
  packages.reserve(psbt.inputs.size());
  for (std::size_t i = 0; i < psbt.inputs.size(); ++i) {
    auto commitments = wallet::get_signing_commitments(psbt.inputs[i]);
    // An input with no commitments at all fails the whole conversion. An input that lists other
    // members but not this one passes here and is caught by round 2's per-input search.
    if (commitments.empty())
      return wallet::SigningPackageConversionError{
          wallet::signing_package_conversion_error::MissingSigningCommitments{}};
    const crypto::Digest& hash = (*hashes)[i];
    packages.push_back(frost::SigningPackage{std::move(commitments),
                                             std::vector<std::uint8_t>(hash.begin(), hash.end())});
  }
  return packages;
}

namespace {

// The fee check's refusal in each round's own variants.
template <class RoundError, class Unreadable, class TooGreat>
util::Result<void, RoundError> fee_within(const bitcoin::Psbt& psbt, const FeePolicy& fee) {
  auto checked = check_fee_rate(psbt, fee);
  if (checked) return {};
  // Only the too-great refusal keeps its meaning. Every other fee-check failure becomes the
  // round's unreadable-fee variant.
  if (checked.error().template is<fee_check_error::FeeRateDifferenceTooGreat>()) return RoundError{TooGreat{}};
  return RoundError{Unreadable{}};
}

bool lists_signer(const std::vector<frost::SigningPackage>& packages, const frost::Identifier& id) {
  // Round 2 uses this to tell a member left out of the whole session apart from one missing on a
  // single input; only the first case drops the nonces.
  return std::any_of(packages.begin(), packages.end(),
                     [&](const frost::SigningPackage& p) { return p.signing_commitments.contains(id); });
}

}  // namespace

util::Result<HeldNonces, Round1Error> Signer::round1(bitcoin::Psbt& psbt, std::uint16_t min_signers,
                                                     const database::Database& db,
                                                     const frost::Identifier& local_id, const FeePolicy& fee,
                                                     const wallet::ConfirmedOutput& confirmed) {
  // The pegout count is checked before validation, so a PSBT paying no pegout is refused without
  // reading the store.
  if (wallet::pegout_output_count(psbt) == 0)
    return Round1Error{round1_error::InvalidSigningPackage{util::Message(kNoPegouts)}};
  if (auto valid =
          wallet::validate_outputs(psbt, wallet::ValidationFlags{kRound1Checks}, min_signers, db, confirmed);
      !valid)
    return Round1Error{round1_error::FailedToValidatePsbt{std::move(valid).error()}};
  // Before any nonce exists: a commitment to an overpaying PSBT is all a
  // relayer needs to build its package to sign.
  SELVANE_TRY((fee_within<Round1Error, round1_error::FailedToGetFeeRateFromPsbt,
                          round1_error::FeeRateDifferenceTooGreat>(psbt, fee)));

  // The key package is read only after every check has passed.
  auto stored = db.get_key_package();
  if (!stored) return Round1Error{round1_error::Db{std::move(stored).error()}};
  if (!*stored) return Round1Error{round1_error::MissingKeyPackage{}};
  const frost::KeyPackage& key_package = **stored;

  const frost::RandomSource random = frost::os_random();
  std::vector<frost::SigningNonces> nonces;
  nonces.reserve(psbt.inputs.size());
  // Commitments are written into psbt only here, after every step that can fail, which keeps the
  // promise that a failed round 1 leaves psbt unchanged.
  for (auto& input : psbt.inputs) {
    nonces.push_back(frost::commit(key_package.signing_share, random));
    wallet::put_signing_commitment(input, local_id, nonces.back().commitments);
  }
  return HeldNonces(std::move(nonces));
}

util::Result<void, Round2Error> Signer::check_package(const bitcoin::Psbt& psbt, std::uint16_t min_signers,
                                                      const database::Database& db, const FeePolicy& fee,
                                                      const wallet::ConfirmedOutput& confirmed) {
  // Checked before anything else, so before any share exists: a share handed
  // out for a transaction the member then refuses to track could still be
  // aggregated.
  const std::size_t pegouts = wallet::pegout_output_count(psbt);
  // Only round 2 caps the pegout count; round 1 checks just that there is at least one.
  if (pegouts > kMaxPsbtPegouts)
    return Round2Error{round2_error::InvalidSigningPackage{util::Message(kTooManyPegouts)}};
  if (pegouts == 0) return Round2Error{round2_error::InvalidSigningPackage{util::Message(kNoPegouts)}};

  if (auto valid =
          wallet::validate_outputs(psbt, wallet::ValidationFlags{kRound2Checks}, min_signers, db, confirmed);
      !valid)
    return Round2Error{round2_error::FailedToValidatePsbt{std::move(valid).error()}};

  // The extracted transaction is discarded; extraction only has to succeed under kMaxTxFeeRate
  // before the fee is checked.
  if (auto tx = psbt.extract_tx(wallet::kMaxTxFeeRate); !tx) return Round2Error{round2_error::ExtractTxError{tx.error()}};
  // Checked again in round 2: round 1 committed to a PSBT of the same inputs,
  // not to these outputs.
  return fee_within<Round2Error, round2_error::FailedToGetFeeRateFromPsbt, round2_error::FeeRateDifferenceTooGreat>(
      psbt, fee);
}

util::Result<void, Round2Error> Signer::round2(bitcoin::Psbt& psbt, std::uint16_t min_signers,
                                              const database::Database& db,
                                              const frost::Identifier& local_id, const FeePolicy& fee,
                                              HeldNonces& nonces, const wallet::ConfirmedOutput& confirmed) {
  SELVANE_TRY(check_package(psbt, min_signers, db, fee, confirmed));
  // The transaction is extracted again because check_package keeps nothing; its input count is
  // what the nonce count must match.
  const auto tx = psbt.extract_tx(wallet::kMaxTxFeeRate);
  if (!tx) return Round2Error{round2_error::ExtractTxError{tx.error()}};

  auto packages = psbt_signing_packages(psbt);
  if (!packages)
    return Round2Error{round2_error::PsbtToSigningPackageConversionError{std::move(packages).error()}};

  // For example, nonces made for a 3-input PSBT are refused against a 4-input one before any
  // commitment is compared, and they are kept.
  if (nonces.size() != tx->inputs.size())
    return Round2Error{round2_error::InvalidSigningPackage{util::Message(kNonceCountMismatch)}};

  // This is the only failure that clears the nonces. Index 0 is reported because no input lists
  // this member.
  if (!lists_signer(*packages, local_id)) {
    nonces.clear();
    return Round2Error{round2_error::SignerNotFound{0}};
  }
  for (std::size_t i = 0; i < packages->size(); ++i) {
    const auto& listed = (*packages)[i].signing_commitments;
    const auto mine = listed.find(local_id);
    // Reached when this member is listed on some inputs but not on input i; the nonces are kept.
    if (mine == listed.end()) return Round2Error{round2_error::SignerNotFound{i}};
    // The nonces sign only the session they were made for: any other PSBT
    // lists other commitments under this member.
    if (!(mine->second == nonces.commitments(i)))
      return Round2Error{round2_error::InvalidSigningPackage{util::Message(kInvalidNoncePair)}};
  }

  auto stored = db.get_key_package();
  if (!stored) return Round2Error{round2_error::Db{std::move(stored).error()}};
  if (!*stored) return Round2Error{round2_error::MissingKeyPackage{}};
  const frost::KeyPackage& key_package = **stored;

  // Shares are collected first and written only once every input is signed,
  // so a failure never hands out a share made with nonces that stay held.
  std::vector<frost::SignatureShare> shares;
  shares.reserve(packages->size());
  for (std::size_t i = 0; i < packages->size(); ++i) {
    // A copy of the held pair is consumed, so the originals survive a failure on a later input.
    // They are dropped only by clear() once everything succeeds.
    frost::SigningNonces one_use = nonces.nonces_[i];
    auto share = frost::sign_with_tweak((*packages)[i], std::move(one_use), key_package,
                                        wallet::get_input_eth_address(psbt.inputs[i]));
    if (!share) return Round2Error{round2_error::FrostError{std::move(share).error()}};
    shares.push_back(std::move(*share));
  }

  // Shares go into a copy, and the copy must extract before it replaces psbt, so any failure
  // leaves the caller's psbt free of this member's shares.
  bitcoin::Psbt signed_psbt = psbt;
  for (std::size_t i = 0; i < shares.size(); ++i)
    wallet::put_signature_share(signed_psbt.inputs[i], local_id, shares[i]);
  if (auto extracted = signed_psbt.extract_tx(wallet::kMaxTxFeeRate); !extracted)
    return Round2Error{round2_error::ExtractTxError{std::move(extracted).error()}};

  psbt = std::move(signed_psbt);
  nonces.clear();
  return {};
}

util::Result<void, Round1Error> NonceSlot::round1(bitcoin::Psbt& psbt, std::uint16_t min_signers,
                                                  const database::Database& db,
                                                  const frost::Identifier& local_id, const FeePolicy& fee,
                                                  const wallet::ConfirmedOutput& confirmed) {
  // The refusal comes before any check, so a second session's round 1 can never overwrite held
  // nonces.
  if (held_) return Round1Error{round1_error::AlreadyInSigningSession{}};
  // held_ is set only when round 1 succeeds; a failed round 1 leaves the slot empty, ready for a
  // retry.
  held_ = SELVANE_TRY(Signer::round1(psbt, min_signers, db, local_id, fee, confirmed));
  return {};
}

util::Result<void, Round2Error> NonceSlot::round2(bitcoin::Psbt& psbt, std::uint16_t min_signers,
                                                  const database::Database& db,
                                                  const frost::Identifier& local_id, const FeePolicy& fee,
                                                  const wallet::ConfirmedOutput& confirmed) {
  if (!held_) return Round2Error{round2_error::MissingRound1SigningNonce{}};
  auto signed_ = Signer::round2(psbt, min_signers, db, local_id, fee, *held_, confirmed);
  // The slot is reset on success, or when Signer::round2 emptied the nonces on the no-listing
  // failure; any other failure keeps them for a corrected PSBT.
  if (signed_ || held_->empty()) held_.reset();
  return signed_;
}

}  // namespace selvane::signer
