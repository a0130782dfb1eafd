/*
 * Decides whether a PSBT may be signed, through validate_outputs, which runs its checks in a fixed
 * order and stops at the first failure. The order is the input count, then conflicts with tracked
 * transactions, then the outputs (pegout ids, finalized or duplicate requests, each pegout output
 * against its request, the change), then the fee, and then, as the flags ask, signing counts,
 * extraction and inputs against the store. The tracked transactions are read from the database
 * once and passed to the conflict, output and input checks. Each helper's error is wrapped into a
 * PsbtValidationError.
 */
#include "wallet/validation.h"

#include <algorithm>
#include <optional>
#include <set>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "frost/frost.h"
#include "util/amount.h"
#include "util/log.h"
#include "util/panic.h"
#include "wallet/coin_selection.h"
#include "wallet/keys.h"
#include "wallet/psbt_fields.h"

namespace selvane::wallet {

std::string pegout_error::OutputCountMismatch::display() const {
  return "PSBT outputs length (" + std::to_string(psbt_outputs) +
         ") does not match unsigned_tx.output length (" + std::to_string(tx_outputs) + ")";
}

std::string pegout_error::OutputCountMismatch::debug(bool alt) const {
  return util::DebugTuple(name, alt).field(psbt_outputs).field(tx_outputs).finish();
}

std::string psbt_validation_error::FeeSanityCheck::display() const {
  return "fee cannot be greater than the total value of all outputs, fee = " + util::btc_text(fee) +
         ", total value = " + util::btc_text(total);
}

std::string psbt_validation_error::FeeSanityCheck::debug(bool alt) const {
  return util::DebugTuple(name, alt).field(bitcoin::Amount{fee}).field(bitcoin::Amount{total}).finish();
}

namespace {

using database::Database;

// Starts from the output index and folds in each byte of tx_hash with multiplier 131, so equal ids
// always hash alike; it keys the unordered set and map below.
struct PegoutIdHash {
  std::size_t operator()(const util::PegoutId& id) const noexcept {
    std::size_t h = id.index;
    for (std::uint8_t b : id.tx_hash) h = h * 131 + b;
    return h;
  }
};

using PegoutIdSet = std::unordered_set<util::PegoutId, PegoutIdHash>;

PsbtValidationError invalid_outputs(PegoutError error) {
  return PsbtValidationError{psbt_validation_error::InvalidOutputs{std::move(error)}};
}

// Every id a tracked transaction pays must share a spent outpoint with it.
util::Result<void, ConflictCheckError> check_conflicts(const std::vector<database::Tx>& tracked,
                                                       const bitcoin::Psbt& psbt) {
  // Collects the outpoints the PSBT spends and the ids it pays. A tracked transaction that pays
  // one of those ids but spends none of those outpoints could confirm beside this one and pay the
  // request twice. The returned error does not name the id.
  std::set<bitcoin::OutPoint> spent;
  for (const auto& input : psbt.unsigned_tx.inputs) spent.insert(input.previous_output);
  std::set<util::PegoutId> paid;
  for (const auto& output : psbt.outputs)
    if (auto id = get_output_pegout_id(output)) paid.insert(*id);

  for (const database::Tx& tx : tracked) {
    if (paid_without_conflict(tx, spent, paid)) return ConflictCheckError{conflict_check_error::NoConflictingInput{}};
  }
  return {};
}

// The pay-to-taproot script of the group key with no script tree.
bitcoin::Script federation_change_script(const frost::PublicKeyPackage& package) {
  // A verifying key that does not convert stops the process instead of returning an error.
  auto key = frost_to_secp_pk(package.verifying_key);
  if (!key) util::panic("valid secp pk: " + key.error().debug());
  return taproot_output_key(*key);
}

// Each output that carries a pegout id must pay the request with that id
// (pending, or paid by a tracked transaction): its script, and its value
// less the share of the PSBT's fee every pegout output carries alike.
util::Result<void, PegoutError> check_pegout_outputs(const bitcoin::Psbt& psbt,
                                                     const std::vector<std::size_t>& pegout_positions,
                                                     const std::vector<util::PegoutId>& paid,
                                                     const std::vector<database::Tx>& tracked,
                                                     const Database& db) {
  // With no pegout outputs there is nothing to match, and the database is not read.
  if (paid.empty()) return {};
  auto pending = db.get_pending_pegouts();
  if (!pending) return PegoutError{std::move(pending).error()};
  // Pending requests go in first. Because emplace keeps the first entry for an id, a pending
  // request wins over a tracked transaction's request with the same id, and among tracked
  // transactions the earliest one wins.
  std::unordered_map<util::PegoutId, const database::PegoutRequest*, PegoutIdHash> requests;
  for (const auto& request : *pending) requests.emplace(request.id, &request);
  for (const auto& tx : tracked)
    for (const auto& request : tx.pegout_requests) requests.emplace(request.id, &request);

  std::vector<const database::PegoutRequest*> matched;
  // matched stays parallel to paid and pegout_positions: entry k of each is the same output.
  for (const util::PegoutId& id : paid) {
    const auto found = requests.find(id);
    if (found == requests.end()) return PegoutError{pegout_error::MissingPsbtPegout{id}};
    matched.push_back(found->second);
  }

  // Every pegout output carries the same share of the fee, so the fee is a
  // multiple of their count. Without a fee the fee step fails anyway; the
  // scripts are still checked.
  std::optional<std::uint64_t> share;
  bool even = true;
  // paid is non-empty here, so the division is defined. Example: a fee of 900 over 3 pegout
  // outputs gives a share of 300, so a request of 10,000 needs an output of 9,700. A fee of 1,000
  // leaves a remainder of 1, so even is false and every output mismatches. When fee() fails, share
  // stays unset and only scripts are compared.
  if (auto fee = psbt.fee()) {
    even = fee->sat % paid.size() == 0;
    share = fee->sat / paid.size();
  }

  for (std::size_t k = 0; k < paid.size(); ++k) {
    const bitcoin::TxOut& out = psbt.unsigned_tx.outputs[pegout_positions[k]];
    const database::PegoutRequest& request = *matched[k];
    bool matches = even && out.script_pubkey.bytes() == request.spk;
    // The value comparison comes first so the subtraction cannot wrap below zero.
    if (matches && share) matches = out.value.sat <= request.value && request.value - out.value.sat == *share;
    if (!matches) return PegoutError{pegout_error::PegoutOutputMismatch{paid[k]}};
  }
  return {};
}

util::Result<void, PegoutError> check_outputs(const bitcoin::Psbt& psbt,
                                              const std::vector<database::Tx>& tracked,
                                              const Database& db) {
  // The mismatch is logged as well as returned.
  const std::size_t maps = psbt.outputs.size();
  const std::size_t tx_outputs = psbt.unsigned_tx.outputs.size();
  if (maps != tx_outputs) {
    util::logger("selvane::util::validate_outputs")
        ->error("psbt.outputs length ({}) does not match psbt.unsigned_tx.output length ({})", maps,
                tx_outputs);
    return PegoutError{pegout_error::OutputCountMismatch{maps, tx_outputs}};
  }

  // The key package is read before any output is looked at, so a missing package refuses the PSBT
  // even when it has no change output.
  auto package = db.get_public_key_package();
  if (!package) return PegoutError{std::move(package).error()};
  if (!*package) return PegoutError{pegout_error::MissingKeyPackage{}};

  std::vector<util::PegoutId> paid;
  std::vector<std::size_t> pegout_positions;
  std::optional<std::size_t> change_position;
  // Every output without a pegout id is taken as the change, and a second one refuses the PSBT.
  // Pegout positions are recorded in output order.
  for (std::size_t i = 0; i < maps; ++i) {
    if (auto id = get_output_pegout_id(psbt.outputs[i])) {
      paid.push_back(*id);
      pegout_positions.push_back(i);
    } else if (change_position) {
      return PegoutError{pegout_error::ExpectingOnlyOneChangeOutput{}};
    } else {
      change_position = i;
    }
  }

  // The first paid id that is already finalized, in output order, is named.
  for (const util::PegoutId& id : paid) {
    // Only the first finalized id is removed from the pending requests and named. Later finalized
    // ids in the same PSBT stay untouched.
    auto finalized = db.is_finalized_pegout(id);
    if (!finalized) return PegoutError{std::move(finalized).error()};
    if (!*finalized) continue;
    const util::PegoutId ids[] = {id};
    (void)db.remove_pegout_requests(ids);  // the refusal stands either way
    return PegoutError{pegout_error::AlreadyFinalizedPegouts{util::PegoutIdList{{id}}}};
  }

  // This runs after the finalized check, so a repeated id that is also finalized is reported as
  // finalized rather than as a duplicate.
  PegoutIdSet distinct(paid.begin(), paid.end());
  if (distinct.size() != paid.size()) return PegoutError{pegout_error::DuplicateOutputs{}};

  SELVANE_TRY(check_pegout_outputs(psbt, pegout_positions, paid, tracked, db));

  // The change must be the output that change_output_index picks for the group's key-path script,
  // and keeps_change must accept its value. Otherwise the change is refused.
  if (change_position) {
    // The change is where the builder puts it, last, and one Bitcoin Core
    // relays: learners take the last output at the change script for change.
    const bitcoin::Script expected = federation_change_script(**package);
    const auto& outputs = psbt.unsigned_tx.outputs;
    if (change_output_index(outputs, expected) != change_position ||
        !keeps_change(outputs[*change_position].value.sat, expected))
      return PegoutError{pegout_error::InvalidChangeOutput{}};
  }
  return {};
}

util::Result<void, PsbtValidationError> check_fee(const bitcoin::Psbt& psbt) {
  // A negative fee and a fee overflow each get their own error. Any other PSBT error is passed
  // through as it is.
  auto fee = psbt.fee();
  if (!fee) {
    const bitcoin::PsbtError& error = fee.error();
    if (error.is<bitcoin::psbt_error::NegativeFee>())
      return PsbtValidationError{psbt_validation_error::NegativeFee{}};
    if (error.is<bitcoin::psbt_error::FeeOverflow>())
      return PsbtValidationError{psbt_validation_error::FeeOverflow{}};
    return PsbtValidationError{psbt_validation_error::PsbtError{std::move(fee).error()}};
  }
  std::uint64_t total = 0;
  for (const auto& out : psbt.unsigned_tx.outputs) total += out.value.sat;  // fee() summed them
  // Example: inputs of 10,000 and outputs of 4,000 give a fee of 6,000, which is above 4,000 and
  // is refused. An output total of 0 with a fee of 0 passes.
  if (!fee_within_outputs(fee->sat, total)) return PsbtValidationError{psbt_validation_error::FeeSanityCheck{fee->sat, total}};
  return {};
}

util::Result<void, PsbtValidationError> check_signing_counts(const bitcoin::Psbt& psbt,
                                                             ValidationFlags flags,
                                                             std::uint16_t min_signers) {
  // Builds one commitment map and one share map per input, both ordered by FROST identifier.
  std::vector<std::map<frost::Identifier, frost::SigningCommitments>> commitments;
  std::vector<std::map<frost::Identifier, frost::SignatureShare>> shares;
  for (const auto& input : psbt.inputs) {
    commitments.push_back(get_signing_commitments(input));
    shares.push_back(get_signature_shares(input));
  }
  const std::size_t inputs = psbt.inputs.size();
  constexpr std::uint8_t kCommitted = ValidationFlags::UTXOS | ValidationFlags::COMMITMENTS;
  const PsbtValidationError wrong_shares{psbt_validation_error::InvalidNumberOfPartialSignatures{}};

  // With UTXOS and COMMITMENTS set, each input needs at least min_signers commitments.
  if (flags.has_all(kCommitted)) {
    if (commitments.size() != inputs ||
        std::any_of(commitments.begin(), commitments.end(),
                    [&](const auto& c) { return c.size() < min_signers; }))
      return PsbtValidationError{psbt_validation_error::InvalidNumberOfSigningCommitments{}};
  }
  // When SHARES is also set, no input may carry more than min_signers shares, though fewer are
  // allowed.
  if (flags.has_all(kCommitted | ValidationFlags::SHARES)) {
    if (std::any_of(shares.begin(), shares.end(), [&](const auto& s) { return s.size() > min_signers; }))
      return wrong_shares;
  }
  // When ALL_SHARES is also set, each input needs exactly min_signers shares, and their
  // identifiers must equal its commitment identifiers one for one.
  if (flags.has_all(kCommitted | ValidationFlags::ALL_SHARES)) {
    if (shares.size() != inputs ||
        std::any_of(shares.begin(), shares.end(), [&](const auto& s) { return s.size() != min_signers; }))
      return wrong_shares;
    for (std::size_t i = 0; i < std::min(inputs, commitments.size()); ++i) {
      // The four-iterator std::equal also requires equal lengths, so an input with more
      // commitments than shares fails. Example: min_signers 2, commitments {1,2,3} and shares
      // {1,2} give FrostIdMismatch.
      const bool same = std::equal(shares[i].begin(), shares[i].end(), commitments[i].begin(),
                                   commitments[i].end(),
                                   [](const auto& s, const auto& c) { return s.first == c.first; });
      if (!same) return PsbtValidationError{psbt_validation_error::FrostIdMismatch{}};
    }
  }
  return {};
}

// The change output a tracked transaction creates at `outpoint`, as a UTXO:
// a member that meets the block finalizing that transaction later than
// the coordinator knows it from the transaction itself. Only a transaction
// that is not released and that the node reports confirmed counts: one
// that may never confirm would leave a transaction spending its change
// tracked for good.
util::Result<std::optional<database::Utxo>, database::DbError> tracked_change(
    const std::vector<database::Tx>& tracked, const bitcoin::OutPoint& outpoint, const Database& db,
    const ConfirmedOutput& confirmed) {
  // Without a confirmation callback no tracked change is accepted.
  if (!confirmed) return std::optional<database::Utxo>{};
  for (const auto& record : tracked) {
    if (record.txid != outpoint.txid) continue;
    // The released txids are read only once an input is found to name a tracked transaction. Only
    // the first tracked record with that txid is judged.
    const auto released = SELVANE_TRY(db.get_released_txids());
    if (std::find(released.begin(), released.end(), record.txid) != released.end())
      return std::optional<database::Utxo>{};
    const bool change = std::find(record.change_idxs.begin(), record.change_idxs.end(), outpoint.vout) !=
                        record.change_idxs.end();
    if (!change || outpoint.vout >= record.tx.outputs.size() || !confirmed(outpoint))
      return std::optional<database::Utxo>{};
    // The UTXO is built from the tracked transaction's own output, with no eth address.
    return std::optional<database::Utxo>{database::Utxo{outpoint, record.tx.outputs[outpoint.vout], std::nullopt, 0}};
  }
  return std::optional<database::Utxo>{};
}

util::Result<void, PsbtValidationError> check_inputs_against_store(const bitcoin::Psbt& psbt,
                                                                   const std::vector<database::Tx>& tracked,
                                                                   const Database& db,
                                                                   const ConfirmedOutput& confirmed) {
  for (std::size_t i = 0; i < psbt.unsigned_tx.inputs.size(); ++i) {
    const bitcoin::OutPoint& outpoint = psbt.unsigned_tx.inputs[i].previous_output;
    // An outpoint missing from the store is looked up as tracked change. If it is found in neither
    // place, UtxoNotFound is returned.
    auto stored = db.get_utxo(outpoint);
    if (!stored) return PsbtValidationError{std::move(stored).error()};
    if (!*stored) {
      auto change = tracked_change(tracked, outpoint, db, confirmed);
      if (!change) return PsbtValidationError{std::move(change).error()};
      *stored = std::move(*change);
    }
    if (!*stored) return PsbtValidationError{psbt_validation_error::UtxoNotFound{}};
    const database::Utxo& utxo = **stored;
    const bitcoin::PsbtInput& input = psbt.inputs[i];
    // The eth address is compared only when the stored UTXO carries one.
    if (utxo.eth_address && get_input_eth_address(input) != utxo.eth_address)
      return PsbtValidationError{psbt_validation_error::EthTweakMismatch{}};
    if (!input.witness_utxo) return PsbtValidationError{psbt_validation_error::MissingWitnessUtxo{}};
    // The PSBT's witness UTXO must equal the stored output exactly, so its value and script are
    // both checked.
    if (*input.witness_utxo != utxo.output)
      return PsbtValidationError{psbt_validation_error::TxOutMismatch{}};
  }
  return {};
}

}  // namespace

std::optional<util::PegoutId> paid_without_conflict(const database::Tx& tracked,
                                                    const std::set<bitcoin::OutPoint>& spent,
                                                    const std::set<util::PegoutId>& paid) {
  // Returns the first request of the tracked transaction that the PSBT pays, but only when none of
  // its inputs is spent by the PSBT. A tracked transaction with no inputs never counts as
  // conflicting.
  const bool conflicts = std::any_of(tracked.tx.inputs.begin(), tracked.tx.inputs.end(),
                                     [&](const bitcoin::TxIn& in) { return spent.contains(in.previous_output); });
  if (conflicts) return std::nullopt;
  for (const auto& request : tracked.pegout_requests) {
    if (paid.contains(request.id)) return request.id;
  }
  return std::nullopt;
}

util::Result<void, ConflictCheckError> check_conflicting_inputs(const Database& db,
                                                                const bitcoin::Psbt& psbt) {
  // Reads the tracked transactions itself and runs the same conflict check that validate_outputs
  // runs.
  auto tracked = db.get_tracked_txs();
  if (!tracked) return ConflictCheckError{conflict_check_error::FailedToGetTrackedTxs{std::move(tracked).error()}};
  return check_conflicts(*tracked, psbt);
}

util::Result<void, PsbtValidationError> validate_outputs(const bitcoin::Psbt& psbt,
                                                         ValidationFlags flags,
                                                         std::uint16_t min_signers,
                                                         const Database& db,
                                                         const ConfirmedOutput& confirmed) {
  if (psbt.inputs.empty()) return PsbtValidationError{psbt_validation_error::NoInputs{}};
  // A parsed PSBT always has one map per input; one built in memory may not.
  if (psbt.inputs.size() != psbt.unsigned_tx.inputs.size())
    return PsbtValidationError{bitcoin::PsbtError{bitcoin::psbt_error::InputCountMismatch{}}};

  auto tracked = db.get_tracked_txs();
  if (!tracked)
    return PsbtValidationError{ConflictCheckError{
        conflict_check_error::FailedToGetTrackedTxs{std::move(tracked).error()}}};
  // Conflicts are judged before an empty output list is refused, so a PSBT with neither an output
  // nor a conflict reaches the NoOutputs error.
  if (auto conflicts = check_conflicts(*tracked, psbt); !conflicts)
    return PsbtValidationError{std::move(conflicts).error()};

  if (psbt.outputs.empty()) return PsbtValidationError{psbt_validation_error::NoOutputs{}};
  if (auto outputs = check_outputs(psbt, *tracked, db); !outputs)
    return invalid_outputs(std::move(outputs).error());

  SELVANE_TRY(check_fee(psbt));
  // With no flags, only the structural, output and fee checks apply.
  if (flags.empty()) return {};

  SELVANE_TRY(check_signing_counts(psbt, flags, min_signers));
  // Extraction is attempted at kMaxTxFeeRate, and any error it reports is passed through.
  if (auto extracted = psbt.extract_tx(kMaxTxFeeRate); !extracted)
    return PsbtValidationError{std::move(extracted).error()};
  // Only the UTXOS flag brings in the store lookup of every input.
  if (!flags.has_all(ValidationFlags::UTXOS)) return {};

  return check_inputs_against_store(psbt, *tracked, db, confirmed);
}

}  // namespace selvane::wallet
