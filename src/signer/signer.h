#pragma once
// The signer's side of a signing session. Every member signs, the
// coordinator included.
//
// Round 1 makes one FROST nonce pair per input of the session PSBT and
// writes the public commitments into that input under the member's FROST
// identifier; the secret nonces go back to the caller as `HeldNonces`, which
// the service keeps (in memory only) until round 2 or an abort. Round 2
// signs every input's BIP 341 key-path signature hash with those nonces and
// the key package tweaked for the input's EVM address, and writes the shares
// into the PSBT.
//
// Both rounds first check the PSBT against the member's own store
// (wallet::validate_outputs), then its fee against the member's own fee rate
// (check_fee_rate): nothing is signed or committed to for a PSBT that fails
// those checks.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "bitcoin/psbt.h"
#include "database/database.h"
#include "frost/frost.h"
#include "frost/identifier.h"
#include "signer/fee_check.h"
#include "util/error.h"
#include "util/result.h"
#include "wallet/psbt_fields.h"
#include "wallet/session_terms.h"
#include "wallet/validation.h"

namespace selvane::signer {

namespace round1_error {
using AlreadyInSigningSession = util::Unit<"AlreadyInSigningSession", "already in signing session">;
using MissingKeyPackage = util::Unit<"MissingKeyPackage", "missing key package">;
using InvalidNumberOfNoncesRequested =
    util::Unit<"InvalidNumberOfNoncesRequested", "invalid number of signing nonces requested">;
using InvalidSigningPackage =
    util::Wrap<"InvalidSigningPackage", "invalid signing package: ", util::Message, util::NoCause>;
using Db = util::Fixed<"Db", "internal DB error", database::DbError>;
using FailedToAddSigningCommitsToPsbt =
    util::Fixed<"FailedToAddSigningCommitsToPsbt", "failed to add signing commits to psbt",
                wallet::SigningPackageConversionError>;
using FailedToGetEstimateSmartFeeRate =
    util::Unit<"FailedToGetEstimateSmartFeeRate", "failed to get smart estimate fee rate">;
using FeeRateDifferenceTooGreat =
    util::Unit<"FeeRateDifferenceTooGreat", "fee rate difference is too great">;
using FailedToValidatePsbt =
    util::Wrap<"FailedToValidatePsbt", "failed to validate psbt: ", wallet::PsbtValidationError>;
using ExtractTxError = util::Wrap<"ExtractTxError", "extract tx error: ", bitcoin::ExtractTxError>;
using FailedToGetFeeRateFromPsbt =
    util::Unit<"FailedToGetFeeRateFromPsbt", "failed to get fee rate from psbt">;
using MissingSigningPackageAtIndex =
    util::Wrap<"MissingSigningPackageAtIndex", "missing signing package at index: ", std::uint64_t,
               util::NoCause>;
}  // namespace round1_error

// Why round 1 refused. Round 1 itself returns only InvalidSigningPackage,
// FailedToValidatePsbt, FailedToGetFeeRateFromPsbt, FeeRateDifferenceTooGreat,
// Db and MissingKeyPackage; the service uses AlreadyInSigningSession's text
// for its metric.
struct Round1Error
    : util::ErrorEnum<Round1Error, round1_error::AlreadyInSigningSession,
                      round1_error::MissingKeyPackage, round1_error::InvalidNumberOfNoncesRequested,
                      round1_error::InvalidSigningPackage, round1_error::Db,
                      round1_error::FailedToAddSigningCommitsToPsbt,
                      round1_error::FailedToGetEstimateSmartFeeRate,
                      round1_error::FeeRateDifferenceTooGreat, round1_error::FailedToValidatePsbt,
                      round1_error::ExtractTxError, round1_error::FailedToGetFeeRateFromPsbt,
                      round1_error::MissingSigningPackageAtIndex> {
  using ErrorEnum::ErrorEnum;
};

namespace round2_error {
using MissingKeyPackage = util::Unit<"MissingKeyPackage", "missing key package">;
using InvalidSigningPackage =
    util::Wrap<"InvalidSigningPackage", "invalid signing package: ", util::Message, util::NoCause>;
using FrostError = util::Wrap<"FrostError", "internal FROST error: ", frost::FrostError>;
using MissingRound1SigningNonce =
    util::Unit<"MissingRound1SigningNonce", "missing round 1 signing nonces">;
using Db = util::Fixed<"Db", "internal DB error", database::DbError>;
using SignerNotFound =
    util::Wrap<"SignerNotFound", "signer not found in signing package at index: ", std::uint64_t,
               util::NoCause>;
using FailedToCalculateSighash =
    util::Wrap<"FailedToCalculateSighash", "Failed to calculate sighash: ", wallet::PsbtSighashError>;
using PsbtToSigningPackageConversionError =
    util::Wrap<"PsbtToSigningPackageConversionError", "Failed parse out to sign package: ",
               wallet::SigningPackageConversionError>;
using FailedToValidatePsbt =
    util::Wrap<"FailedToValidatePsbt", "failed to validate psbt: ", wallet::PsbtValidationError>;
using ExtractTxError = util::Wrap<"ExtractTxError", "extract tx error: ", bitcoin::ExtractTxError>;
using FailedToDeserializePegoutId =
    util::Unit<"FailedToDeserializePegoutId", "Failed to deserialize pegout id from bytes">;
using FailedToGetFeeRateFromPsbt =
    util::Unit<"FailedToGetFeeRateFromPsbt", "failed to get fee rate from psbt">;
using FeeRateDifferenceTooGreat =
    util::Unit<"FeeRateDifferenceTooGreat", "fee rate difference is too great">;
}  // namespace round2_error

// Why round 2 refused.
struct Round2Error
    : util::ErrorEnum<Round2Error, round2_error::MissingKeyPackage,
                      round2_error::InvalidSigningPackage, round2_error::FrostError,
                      round2_error::MissingRound1SigningNonce, round2_error::Db,
                      round2_error::SignerNotFound, round2_error::FailedToCalculateSighash,
                      round2_error::PsbtToSigningPackageConversionError,
                      round2_error::FailedToValidatePsbt, round2_error::ExtractTxError,
                      round2_error::FailedToDeserializePegoutId,
                      round2_error::FailedToGetFeeRateFromPsbt,
                      round2_error::FeeRateDifferenceTooGreat> {
  using ErrorEnum::ErrorEnum;
};

namespace signing_error {
using Round1 = util::Wrap<"Round1", "round 1 error: ", Round1Error>;
using Round2 = util::Wrap<"Round2", "round 2 error: ", Round2Error>;
}  // namespace signing_error

// What the service reports for either round.
struct SigningError
    : util::ErrorEnum<SigningError, signing_error::Round1, signing_error::Round2> {
  using ErrorEnum::ErrorEnum;
};

inline constexpr std::string_view kNonceCountMismatch =
    "Number of signing nonces does not match number of inputs";
inline constexpr std::string_view kInvalidNoncePair = "Invalid nonce pair for this signer";
// One session pays at most this many pegouts; round 2 signs no PSBT with
// more outputs that carry a pegout id (the change output is not one).
inline constexpr std::size_t kMaxPsbtPegouts = 500;
inline constexpr std::string_view kTooManyPegouts = "Too many pegouts in the psbt";
// The most inputs a session transaction can spend (wallet/session_terms.h).
inline constexpr std::size_t kMaxSessionInputs = wallet::kMaxSessionInputs;
// A session exists to pay pegouts: a transaction paying none would only
// lock the inputs it spends while it is tracked. Neither round takes part
// in one.
inline constexpr std::string_view kNoPegouts = "The psbt pays no pegout";

// The round-1 nonces of one session: one nonce pair per PSBT input, in input
// order, with its commitments. Secret: the scalars are wiped when released;
// the type cannot be copied, so the one set of nonces lives in one place
// (the service's nonce slot) until round 2 uses it or an abort drops it.
class HeldNonces {
 public:
  HeldNonces() = default;
  explicit HeldNonces(std::vector<frost::SigningNonces> per_input) : nonces_(std::move(per_input)) {}
  HeldNonces(const HeldNonces&) = delete;
  HeldNonces& operator=(const HeldNonces&) = delete;
  HeldNonces(HeldNonces&& other) noexcept : nonces_(std::move(other.nonces_)) { other.nonces_.clear(); }
  HeldNonces& operator=(HeldNonces&& other) noexcept {
    if (this != &other) {
      nonces_ = std::move(other.nonces_);
      other.nonces_.clear();
    }
    return *this;
  }
  ~HeldNonces() = default;  // each scalar wipes itself

  std::size_t size() const { return nonces_.size(); }
  bool empty() const { return nonces_.empty(); }
  // The public commitments of input `index` (index < size()).
  const frost::SigningCommitments& commitments(std::size_t index) const {
    return nonces_.at(index).commitments;
  }
  // Drops (and so wipes) every nonce.
  void clear() { nonces_.clear(); }

 private:
  friend struct Signer;
  std::vector<frost::SigningNonces> nonces_;
};

// The FROST signing package of every input, in input order: the commitments
// found in the input (subtype 2, any identifier) and its key-path signature
// hash as the message. Fails at the first input without a hash
// (SighashError) or without any commitments (MissingSigningCommitments).
util::Result<std::vector<frost::SigningPackage>, wallet::SigningPackageConversionError>
psbt_signing_packages(const bitcoin::Psbt& psbt);

struct Signer {
  // Check set of each round (wallet::ValidationFlags bits).
  static constexpr std::uint8_t kRound1Checks = wallet::ValidationFlags::UTXOS;
  static constexpr std::uint8_t kRound2Checks = wallet::ValidationFlags::UTXOS |
                                                wallet::ValidationFlags::COMMITMENTS |
                                                wallet::ValidationFlags::SHARES;

  // Round 1: refuses a PSBT paying no pegout (InvalidSigningPackage with
  // kNoPegouts), checks `psbt` against the store, then its fee under `fee`
  // (check_fee_rate), reads the key package, and for
  // every input makes a fresh nonce pair (OS random source) and writes its
  // commitments under `local_id` (replacing an entry already there). Gives
  // the nonces, one per input; on failure `psbt` is unchanged.
  // `confirmed` decides which change outputs of tracked transactions an
  // input may spend (wallet::validate_outputs).
  static util::Result<HeldNonces, Round1Error> round1(bitcoin::Psbt& psbt, std::uint16_t min_signers,
                                                      const database::Database& db,
                                                      const frost::Identifier& local_id, const FeePolicy& fee,
                                                      const wallet::ConfirmedOutput& confirmed = {});
  // The checks of round 2 that need no nonces: the pegout count, the PSBT
  // against the store, the transaction extractable under the fee-rate
  // ceiling, its fee under `fee` (check_fee_rate).
  static util::Result<void, Round2Error> check_package(const bitcoin::Psbt& psbt, std::uint16_t min_signers,
                                                       const database::Database& db, const FeePolicy& fee,
                                                       const wallet::ConfirmedOutput& confirmed = {});


  // Round 2: refuses more than kMaxPsbtPegouts outputs carrying a pegout id,
  // or none (InvalidSigningPackage with kTooManyPegouts or kNoPegouts) first, checks `psbt` against the
  // store, requires the transaction to be extractable under the fee-rate ceiling and its fee to pass
  // check_fee_rate under `fee`, requires one held nonce pair per
  // input whose commitments are the ones the input lists under `local_id`,
  // signs every input under its tweak and writes the 32-byte shares under
  // `local_id`.
  //
  // Success uses the nonces up: `nonces` is left empty (wiped) and the
  // caller drops its slot. On failure nothing is written into `psbt` and the
  // nonces stay as they were, so a corrected PSBT of the same session can
  // be signed; no share made with them has left this function. The one
  // failure that drops them is a package listing this member on no input
  // (SignerNotFound): the session froze without it, so its nonces can never
  // sign, and keeping them would refuse its next round 1.
  static util::Result<void, Round2Error> round2(bitcoin::Psbt& psbt, std::uint16_t min_signers,
                                                const database::Database& db,
                                                const frost::Identifier& local_id, const FeePolicy& fee,
                                                HeldNonces& nonces, const wallet::ConfirmedOutput& confirmed = {});
};

// The service's nonce slot: the nonces of at most one session. Round 1 is
// refused while nonces are held (AlreadyInSigningSession), round 2 without
// them (MissingRound1SigningNonce); a successful round 2 empties the slot, a
// failed one keeps the nonces unless the package left this member out;
// clear() is the abort. The service keeps one
// slot behind its mutex and holds the mutex for each call.
class NonceSlot {
 public:
  bool holding() const { return held_.has_value(); }
  void clear() { held_.reset(); }

  util::Result<void, Round1Error> round1(bitcoin::Psbt& psbt, std::uint16_t min_signers,
                                         const database::Database& db, const frost::Identifier& local_id,
                                         const FeePolicy& fee, const wallet::ConfirmedOutput& confirmed = {});
  util::Result<void, Round2Error> round2(bitcoin::Psbt& psbt, std::uint16_t min_signers,
                                         const database::Database& db, const frost::Identifier& local_id,
                                         const FeePolicy& fee, const wallet::ConfirmedOutput& confirmed = {});

 private:
  std::optional<HeldNonces> held_;
};

}  // namespace selvane::signer
