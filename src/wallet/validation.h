#pragma once
// The check every member makes of a signing-session PSBT against its own
// store before it builds anything on it. The later the stage of the session,
// the more the caller asks for (ValidationFlags).
#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "bitcoin/psbt.h"
#include "database/database.h"
#include "util/error.h"
#include "util/ids.h"
#include "util/result.h"

namespace selvane::wallet {

// Which optional checks run. Empty: the structure, output and fee checks
// only.
struct ValidationFlags {
  std::uint8_t bits = 0;

  // Every input against the UTXO it spends.
  static constexpr std::uint8_t UTXOS = 1;
  // With UTXOS: at least min_signers round-1 commitments on every input.
  static constexpr std::uint8_t COMMITMENTS = 2;
  // With UTXOS and COMMITMENTS: at most min_signers shares on every input.
  static constexpr std::uint8_t SHARES = 4;
  // With UTXOS and COMMITMENTS: exactly min_signers shares on every input,
  // from exactly the members that committed.
  static constexpr std::uint8_t ALL_SHARES = 8;

  constexpr ValidationFlags() = default;
  constexpr explicit ValidationFlags(std::uint8_t b) : bits(b) {}
  constexpr bool empty() const { return bits == 0; }
  constexpr bool has_all(std::uint8_t wanted) const { return (bits & wanted) == wanted; }
};

namespace pegout_error {
using DbError = util::Wrap<"DbError", "missing key package ", database::DbError>;
using MissingKeyPackage = util::Unit<"MissingKeyPackage", "missing key package">;
using InvalidPegoutId = util::Unit<"InvalidPegoutId", "invalid pegout id">;
using MissingPsbtPegout =
    util::Wrap<"MissingPsbtPegout", "missing psbt pegout ", util::PegoutId, util::NoCause>;
using AlreadyFinalizedPegouts =
    util::Wrap<"AlreadyFinalizedPegouts", "found already finalized psbt pegouts in db ",
               util::PegoutIdList, util::NoCause>;
using PegoutIdTxHashNotFound = util::Wrap<"PegoutIdTxHashNotFound", "pegout id tx hash not found ",
                                          util::PegoutIdList, util::NoCause>;
using PegoutIdNotFoundInBlock = util::Wrap<"PegoutIdNotFoundInBlock", "pegout id not found in block ",
                                           util::PegoutIdList, util::NoCause>;
using ExpectingOnlyOneChangeOutput =
    util::Unit<"ExpectingOnlyOneChangeOutput", "expecting only one change output">;
using InvalidChangeOutput = util::Unit<"InvalidChangeOutput", "invalid change output">;
using ExtractTxError = util::Wrap<"ExtractTxError", "extract tx error ", bitcoin::ExtractTxError>;
using DuplicateOutputs = util::Unit<"DuplicateOutputs", "duplicate outputs">;
using PegoutIdTooOld =
    util::Wrap<"PegoutIdTooOld", "pegout id is too old ", util::PegoutIdList, util::NoCause>;
struct OutputCountMismatch {
  static constexpr std::string_view name = "OutputCountMismatch";
  std::uint64_t psbt_outputs = 0;
  std::uint64_t tx_outputs = 0;
  std::string display() const;
  std::string debug(bool alt) const;
  friend bool operator==(const OutputCountMismatch&, const OutputCountMismatch&) = default;
};
// An output carries a pegout id but does not pay that pegout's script, or
// not its value less its share of the fee.
using PegoutOutputMismatch = util::Wrap<"PegoutOutputMismatch",
                                        "pegout output does not match its request ",
                                        util::PegoutId, util::NoCause>;
}  // namespace pegout_error

// Failures of the output checks.
struct PegoutError
    : util::ErrorEnum<PegoutError, pegout_error::DbError, pegout_error::MissingKeyPackage,
                      pegout_error::InvalidPegoutId, pegout_error::MissingPsbtPegout,
                      pegout_error::AlreadyFinalizedPegouts, pegout_error::PegoutIdTxHashNotFound,
                      pegout_error::PegoutIdNotFoundInBlock,
                      pegout_error::ExpectingOnlyOneChangeOutput, pegout_error::InvalidChangeOutput,
                      pegout_error::ExtractTxError, pegout_error::DuplicateOutputs,
                      pegout_error::PegoutIdTooOld, pegout_error::OutputCountMismatch,
                      pegout_error::PegoutOutputMismatch> {
  using ErrorEnum::ErrorEnum;
};

namespace conflict_check_error {
using FailedToDeserializePegoutId =
    util::Unit<"FailedToDeserializePegoutId", "failed to deserialize pegout id">;
using FailedToGetTrackedTxs =
    util::Fixed<"FailedToGetTrackedTxs", "failed to get tracked txs", database::DbError>;
using NoConflictingInput = util::Unit<"NoConflictingInput", "no conflicting input">;
}  // namespace conflict_check_error

// Failures of the conflicting-input check.
struct ConflictCheckError
    : util::ErrorEnum<ConflictCheckError, conflict_check_error::FailedToDeserializePegoutId,
                      conflict_check_error::FailedToGetTrackedTxs,
                      conflict_check_error::NoConflictingInput> {
  using ErrorEnum::ErrorEnum;
};

namespace psbt_validation_error {
using DbError = util::Wrap<"DbError", "Db error ", database::DbError>;
using NoInputs = util::Unit<"NoInputs", "inputs cannot be 0">;
using NoOutputs = util::Unit<"NoOutputs", "outputs cannot be 0">;
using PsbtError = util::Wrap<"PsbtError", "psbt error ", bitcoin::PsbtError>;
using FeeRateCalculationError = util::Unit<"FeeRateCalculationError", "cannot calculate fee rate">;
struct FeeSanityCheck {
  static constexpr std::string_view name = "FeeSanityCheck";
  std::uint64_t fee = 0;    // satoshis
  std::uint64_t total = 0;  // satoshis
  std::string display() const;
  std::string debug(bool alt) const;
  friend bool operator==(const FeeSanityCheck&, const FeeSanityCheck&) = default;
};
using MissingWitnessUtxo = util::Unit<"MissingWitnessUtxo", "missing witness utxo">;
using UtxoNotFound = util::Unit<"UtxoNotFound", "cannot find UTXO in db">;
using InvalidNumberOfSigningCommitments =
    util::Unit<"InvalidNumberOfSigningCommitments", "invalid number of signing commitments">;
using InvalidNumberOfPartialSignatures =
    util::Unit<"InvalidNumberOfPartialSignatures", "invalid number of partial signatures">;
using FrostIdMismatch = util::Unit<"FrostIdMismatch", "frost id mismatch">;
using EthTweakMismatch = util::Unit<"EthTweakMismatch", "eth tweak mismatch">;
using TxOutMismatch = util::Unit<"TxOutMismatch", "txout mismatch">;
using ExtractTxError = util::Wrap<"ExtractTxError", "extract tx error: ", bitcoin::ExtractTxError>;
using InvalidOutputs = util::Wrap<"InvalidOutputs", "error validating outputs: ", PegoutError>;
using ConflictingInputError =
    util::Wrap<"ConflictingInputError", "error validating conflicting input: ", ConflictCheckError>;
using NegativeFee = util::Unit<"NegativeFee", "negative fee">;
using FeeOverflow = util::Unit<"FeeOverflow", "fee overflow">;
}  // namespace psbt_validation_error

// Why a session PSBT was refused.
struct PsbtValidationError
    : util::ErrorEnum<PsbtValidationError, psbt_validation_error::DbError,
                      psbt_validation_error::NoInputs, psbt_validation_error::NoOutputs,
                      psbt_validation_error::PsbtError,
                      psbt_validation_error::FeeRateCalculationError,
                      psbt_validation_error::FeeSanityCheck,
                      psbt_validation_error::MissingWitnessUtxo,
                      psbt_validation_error::UtxoNotFound,
                      psbt_validation_error::InvalidNumberOfSigningCommitments,
                      psbt_validation_error::InvalidNumberOfPartialSignatures,
                      psbt_validation_error::FrostIdMismatch,
                      psbt_validation_error::EthTweakMismatch,
                      psbt_validation_error::TxOutMismatch, psbt_validation_error::ExtractTxError,
                      psbt_validation_error::InvalidOutputs,
                      psbt_validation_error::ConflictingInputError,
                      psbt_validation_error::NegativeFee, psbt_validation_error::FeeOverflow> {
  using ErrorEnum::ErrorEnum;
};

// Whether an output that the store does not hold as a UTXO, the change of
// a tracked transaction that is not released, is spendable all the same:
// the caller asks the node whether that transaction is confirmed in the
// active chain (a transaction spending the change of an unconfirmed one
// could be left spending an output that never exists).
using ConfirmedOutput = std::function<bool(const bitcoin::OutPoint&)>;

// Checks a session PSBT against the store; the first failing check is
// returned. In order: inputs present; conflicting inputs; outputs present;
// the outputs (count, key package, at most one change output, no finalized
// pegout, no duplicate, each pegout output paying its pending or tracked
// request less its fee share, the change the last output, paying the federation's script and
// worth keeping by keeps_change); the fee (not negative, not above the outputs'
// total); with any flag the fee-rate ceiling and the flagged commitment and
// share counts; with UTXOS every input against its stored UTXO, or against
// the change output of a tracked transaction that `confirmed` accepts (an
// empty `confirmed` accepts none). The one write: a pending request whose
// pegout is already finalized is removed before failing.
util::Result<void, PsbtValidationError> validate_outputs(const bitcoin::Psbt& psbt,
                                                         ValidationFlags flags,
                                                         std::uint16_t min_signers,
                                                         const database::Database& db,
                                                         const ConfirmedOutput& confirmed = {});

// A pegout of `paid` that `tracked` pays while spending none of `spent`:
// a transaction spending `spent` and paying it again could confirm beside
// `tracked`, paying it twice.
std::optional<util::PegoutId> paid_without_conflict(const database::Tx& tracked,
                                                    const std::set<bitcoin::OutPoint>& spent,
                                                    const std::set<util::PegoutId>& paid);

// A PSBT that pays a pegout which a tracked transaction already pays must
// spend at least one outpoint that transaction spends, so that the two
// conflict.
util::Result<void, ConflictCheckError> check_conflicting_inputs(const database::Database& db,
                                                                const bitcoin::Psbt& psbt);

}  // namespace selvane::wallet
