#pragma once
// The coordinator's side of a signing session.
//
// The coordinator builds the session PSBT, gathers every member's round-1
// commitments and round-2 shares into the copy stored under the session id,
// hands out the PSBT to sign, and finally aggregates each input's shares
// into its taproot key-path signature. Handing out the PSBT to sign freezes
// the session at the members that committed by then, all of whom sign, so a
// late committer can never make the shares that were signed unusable, and a
// package only ever adds its own sender's entries, so one member cannot
// spoil or take over another's part. It keeps no state in memory: the
// stored session PSBT is the session, so any number of sessions may run.
// Every step that takes a PSBT from outside checks it against the store
// (wallet::validate_outputs) first.
#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "bitcoin/psbt.h"
#include "bitcoin/script.h"
#include "bitcoind/rpc.h"
#include "crypto/keys.h"
#include "database/database.h"
#include "database/records.h"
#include "frost/frost.h"
#include "frost/identifier.h"
#include "pegout_scheduler/pegout_scheduler.h"
#include "util/error.h"
#include "util/ids.h"
#include "util/result.h"
#include "wallet/coin_selection.h"
#include "wallet/keys.h"
#include "wallet/psbt_fields.h"
#include "wallet/session_funds.h"
#include "wallet/validation.h"

namespace selvane::coordinator {

namespace coordinator_error {
using MissingKeyPackage = util::Unit<"MissingKeyPackage", "missing key package">;
// Names the identifier and why it cannot take part.
using InvalidFrostPeerId =
    util::Wrap<"InvalidFrostPeerId", "invalid frost peer id: ", util::Message, util::NoCause>;
using NotEnoughSigners = util::Unit<"NotEnoughSigners", "not enough signers">;
using InvalidSigningPackage =
    util::Wrap<"InvalidSigningPackage", "invalid signing package: ", util::Message, util::NoCause>;
using FailedToConvertVerifyingKeyToSecpPk =
    util::Fixed<"FailedToConvertVerifyingKeyToSecpPk", "failed to convert verifying key to secp pk",
                wallet::KeyConversionError>;
using FailedToCalculateSighash =
    util::Wrap<"FailedToCalculateSighash", "Failed to calculate sighash: ", wallet::PsbtSighashError>;
using Pbst = util::Wrap<"Pbst", "Pbst error: ", bitcoin::FinalizeError>;
using FrostError = util::Wrap<"FrostError", "internal FROST error: ", frost::FrostError>;
using Db = util::Fixed<"Db", "internal DB error", database::DbError>;
using PbstFinalizationFailed =
    util::Wrap<"PbstFinalizationFailed", "PSBT finalization failed : ",
               std::vector<bitcoin::FinalizeError>, util::NoCause>;
using InvaildResultingTx = util::Unit<"InvaildResultingTx", "Invalid resulting transaction">;
using PsbtToSigningPackageConversionError =
    util::Wrap<"PsbtToSigningPackageConversionError", "Failed parse out to sign package: ",
               wallet::SigningPackageConversionError>;
using CouldNotFindPsbt = util::Unit<"CouldNotFindPsbt", "Could not find psbt">;
using FailedToBroadcastTx =
    util::Wrap<"FailedToBroadcastTx", "Failed to broadcast tx: ", bitcoind::ClientError, util::NoCause>;
using CouldNotFindParticipantInformation =
    util::Unit<"CouldNotFindParticipantInformation", "Could not find participant information">;
using FailedToValidatePsbt =
    util::Wrap<"FailedToValidatePsbt", "Failed to validate psbt: ", wallet::PsbtValidationError>;
using ExtractTxError = util::Wrap<"ExtractTxError", "extract tx error: ", bitcoin::ExtractTxError>;
using PegoutMgrSync =
    util::Wrap<"PegoutMgrSync", "pegout mgr sync: ", pegout_scheduler::PegoutSchedulerSyncError>;
// "utxo merkle root mismatch: expected <hex>, actual 0x<hex>".
struct UtxoMerkleRootMismatch {
  static constexpr std::string_view name = "UtxoMerkleRootMismatch";
  std::array<std::uint8_t, 32> expected{};
  std::array<std::uint8_t, 32> actual{};
  std::string display() const;
  void debug_fields(util::DebugStruct& d) const;
};
using Secp256k1Error = util::Wrap<"Secp256k1Error", "Secp256k1 error: ", crypto::SecpError>;
using MissingFinalScript = util::Unit<"MissingFinalScript", "Missing final script">;
using MissingSigningPackageAtIndex =
    util::Wrap<"MissingSigningPackageAtIndex", "missing signing package at index: ", std::uint64_t,
               util::NoCause>;
using CoinSelectionErr =
    util::Wrap<"CoinSelectionErr", "coin selection error: ", wallet::CoinSelectionError>;
using NoConflictingInputs = util::Unit<"NoConflictingInputs", "No conflicting inputs exist">;
using MissingUtxoForConflictingInput =
    util::Unit<"MissingUtxoForConflictingInput", "Missing utxo for conflicting input">;
}  // namespace coordinator_error

struct CoordinatorError
    : util::ErrorEnum<
          CoordinatorError, coordinator_error::MissingKeyPackage, coordinator_error::InvalidFrostPeerId,
          coordinator_error::NotEnoughSigners, coordinator_error::InvalidSigningPackage,
          coordinator_error::FailedToConvertVerifyingKeyToSecpPk,
          coordinator_error::FailedToCalculateSighash, coordinator_error::Pbst,
          coordinator_error::FrostError, coordinator_error::Db,
          coordinator_error::PbstFinalizationFailed, coordinator_error::InvaildResultingTx,
          coordinator_error::PsbtToSigningPackageConversionError,
          coordinator_error::CouldNotFindPsbt, coordinator_error::FailedToBroadcastTx,
          coordinator_error::CouldNotFindParticipantInformation,
          coordinator_error::FailedToValidatePsbt, coordinator_error::ExtractTxError,
          coordinator_error::PegoutMgrSync, coordinator_error::UtxoMerkleRootMismatch,
          coordinator_error::Secp256k1Error, coordinator_error::MissingFinalScript,
          coordinator_error::MissingSigningPackageAtIndex, coordinator_error::CoinSelectionErr,
          coordinator_error::NoConflictingInputs, coordinator_error::MissingUtxoForConflictingInput> {
  using ErrorEnum::ErrorEnum;
};

struct Coordinator {
  // Check set of each step (wallet::ValidationFlags bits).
  static constexpr std::uint8_t kMakeTxChecks = 0;
  static constexpr std::uint8_t kRound1Checks = wallet::ValidationFlags::UTXOS;
  static constexpr std::uint8_t kToSignChecks =
      wallet::ValidationFlags::UTXOS | wallet::ValidationFlags::COMMITMENTS;
  static constexpr std::uint8_t kRound2Checks = wallet::ValidationFlags::UTXOS |
                                                wallet::ValidationFlags::COMMITMENTS |
                                                wallet::ValidationFlags::SHARES;

  // The unsigned session PSBT paying `pegouts` (in order) at `fee_rate`
  // (sat/kwu), change to `change_script`. A pegout already paid by a tracked
  // transaction makes the new transaction spend that transaction's first
  // input, so that at most one of the two can ever confirm; the UTXOs that
  // tracked transactions spend are offered for nothing else. Writes nothing
  // (except what validate_outputs removes: a pending pegout found finalized).
  static util::Result<bitcoin::Psbt, CoordinatorError> make_tx(
      const std::vector<wallet::PegoutOutput>& pegouts, std::uint64_t fee_rate,
      const bitcoin::Script& change_script, const database::Database& db,
      std::uint16_t min_signers, const std::vector<database::Tx>& tracked_txs);

  // A member's round-1 package: every input must carry the sender's
  // decodable commitments (CouldNotFindParticipantInformation), the sender
  // must be a member of the federation (InvalidFrostPeerId), and the package
  // may carry commitments of no one else (InvalidSigningPackage). Only the
  // sender's commitments are added to the stored session PSBT; every other
  // field of the package is ignored. A package for a session not stored yet
  // becomes its PSBT, stripped to those commitments. Resending the same
  // commitments is accepted; different ones for a member already stored, or
  // any package once the session is frozen, are refused (InvalidSigningPackage).
  static util::Result<void, CoordinatorError> store_round1_package(
      const util::SessionId& session, const frost::Identifier& sender, const bitcoin::Psbt& psbt,
      const database::Database& db, std::uint16_t min_signers);

  // A member's round-2 package: accepted only for a frozen session whose
  // package to sign holds the sender's commitments, with a share of the
  // sender (and of no one else) on every input that verifies against that
  // package and the sender's verifying share under the input's tweak. A
  // share that does not verify is refused at once and its member logged as
  // the culprit. Only the sender's shares are added; resends as in round 1.
  static util::Result<void, CoordinatorError> store_round2_package(
      const util::SessionId& session, const frost::Identifier& sender, const bitcoin::Psbt& psbt,
      const database::Database& db, std::uint16_t min_signers);

  // The package every signer signs in round 2. The first call freezes the
  // session: it keeps, on every input, the commitments of every member that
  // committed on every input (NotEnoughSigners when fewer than `min_signers`
  // did), checks the result against the store, writes it as the session PSBT
  // and marks the session frozen. Later calls give the same package as it
  // was frozen, unchecked (the shares collected since are not part of it),
  // also once FinalizeSigning has removed the pegouts it pays.
  static util::Result<bitcoin::Psbt, CoordinatorError> to_sign_package(
      const util::SessionId& session, const database::Database& db, std::uint16_t min_signers);

  // Aggregates every input's shares into its key-path signature (under the
  // group key tweaked for the input's EVM address, or the plain taproot
  // tweak without one) and finalizes the inputs. Gives the PSBT with every
  // field it had plus the signatures and final witnesses. A share that does
  // not verify fails with FrostError(InvalidSignatureShare) naming its member.
  static util::Result<bitcoin::Psbt, CoordinatorError> aggregate(
      bitcoin::Psbt psbt, const frost::PublicKeyPackage& public_key_package);

  // aggregate() over the stored session PSBT and public key package.
  static util::Result<bitcoin::Psbt, CoordinatorError> finalize(const util::SessionId& session,
                                                                const database::Database& db);
};

}  // namespace selvane::coordinator
