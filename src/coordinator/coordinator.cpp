#include "coordinator/coordinator.h"

#include <map>
#include <set>
#include <string>
#include <utility>

#include "util/hex.h"
#include "util/log.h"

namespace selvane::coordinator {

namespace coordinator_error {

namespace {
struct PrefixedHash {
  const std::array<std::uint8_t, 32>& bytes;
  std::string debug(bool) const { return "0x" + util::to_hex(bytes); }
};
}  // namespace

std::string UtxoMerkleRootMismatch::display() const {
  return "utxo merkle root mismatch: expected " + util::to_hex(expected) + ", actual 0x" +
         util::to_hex(actual);
}

void UtxoMerkleRootMismatch::debug_fields(util::DebugStruct& d) const {
  d.field("expected", PrefixedHash{expected}).field("actual", PrefixedHash{actual});
}

}  // namespace coordinator_error

namespace {

using database::Database;
using wallet::ValidationFlags;

std::shared_ptr<spdlog::logger> log() { return util::logger("selvanelib::coordinator"); }

util::Result<void, CoordinatorError> validate(const bitcoin::Psbt& psbt, std::uint8_t checks,
                                              std::uint16_t min_signers, const Database& db) {
  if (auto valid = wallet::validate_outputs(psbt, ValidationFlags{checks}, min_signers, db); !valid)
    return CoordinatorError{coordinator_error::FailedToValidatePsbt{std::move(valid).error()}};
  return {};
}

util::Result<void, CoordinatorError> store_and_flush(const util::SessionId& session,
                                                     const bitcoin::Psbt& psbt, const Database& db) {
  // The store reads, combines and writes the session PSBT in one
  // transaction, so packages of several members may arrive at once.
  if (auto stored = db.store_psbt(session, psbt); !stored)
    return CoordinatorError{coordinator_error::Db{std::move(stored).error()}};
  if (auto flushed = db.flush(); !flushed)
    return CoordinatorError{coordinator_error::Db{std::move(flushed).error()}};
  return {};
}

template <class Range, class Show>
std::string listed(const Range& range, Show show, char open = '[', char close = ']') {
  std::string out(1, open);
  bool first = true;
  for (const auto& element : range) {
    if (!first) out += ", ";
    first = false;
    out += show(element);
  }
  out += close;
  return out;
}

std::string utxo_map_text(const wallet::UtxoMap& map) {
  return listed(
      map, [](const auto& entry) { return entry.first.display() + ": " + entry.second.debug(false); },
      '{', '}');
}

std::string outpoints_text(const auto& outpoints) {
  return listed(outpoints, [](const bitcoin::OutPoint& o) { return o.display(); });
}

std::string pegout_ids_text(const auto& ids) {
  return listed(ids, [](const util::PegoutId& id) { return id.display(); });
}

}  // namespace

util::Result<bitcoin::Psbt, CoordinatorError> Coordinator::make_tx(
    const std::vector<wallet::PegoutOutput>& pegouts, std::uint64_t fee_rate,
    const bitcoin::Script& change_script, const Database& db, std::uint16_t min_signers,
    const std::vector<database::Tx>& tracked_txs) {
  const auto logger = log();

  auto entries = db.iter_utxos();
  if (!entries) return CoordinatorError{coordinator_error::Db{std::move(entries).error()}};
  wallet::UtxoMap utxos;
  for (auto& entry : *entries) {
    if (!entry) return CoordinatorError{coordinator_error::Db{std::move(entry).error()}};
    utxos.emplace(entry->outpoint, std::move(*entry));
  }
  logger->debug("utxos len = {}", utxos.size());
  logger->debug("utxos = {}", utxo_map_text(utxos));

  std::set<bitcoin::OutPoint> tracked_inputs;
  for (const auto& tracked : tracked_txs)
    for (const auto& input : tracked.tx.inputs) tracked_inputs.insert(input.previous_output);
  logger->debug("tracked_inputs len = {}", tracked_inputs.size());
  logger->debug("tracked_inputs = {}", outpoints_text(tracked_inputs));

  wallet::UtxoMap optional_utxos;
  for (const auto& [outpoint, utxo] : utxos)
    if (!tracked_inputs.contains(outpoint)) optional_utxos.emplace(outpoint, utxo);
  logger->debug("optional_utxos len = {}", optional_utxos.size());
  logger->debug("optional_utxos = {}", utxo_map_text(optional_utxos));

  std::set<util::PegoutId> tracked_pegout_request_ids;
  for (const auto& tracked : tracked_txs)
    for (const auto& request : tracked.pegout_requests) tracked_pegout_request_ids.insert(request.id);
  logger->debug("tracked_pegout_request_ids = {}", pegout_ids_text(tracked_pegout_request_ids));

  std::vector<util::PegoutId> matching_pegouts_ids;
  for (const auto& pegout : pegouts)
    if (tracked_pegout_request_ids.contains(pegout.id)) matching_pegouts_ids.push_back(pegout.id);
  logger->debug("matching_pegouts_ids = {}", pegout_ids_text(matching_pegouts_ids));

  const std::set<util::PegoutId> matching(matching_pegouts_ids.begin(), matching_pegouts_ids.end());
  std::vector<bitcoin::OutPoint> matching_tracked_inputs;
  for (const auto& tracked : tracked_txs) {
    bool pays_matching = false;
    for (const auto& request : tracked.pegout_requests) pays_matching |= matching.contains(request.id);
    if (!pays_matching) continue;
    if (tracked.tx.inputs.empty()) return CoordinatorError{coordinator_error::NoConflictingInputs{}};
    matching_tracked_inputs.push_back(tracked.tx.inputs.front().previous_output);
  }
  logger->debug("matching_tracked_inputs = {}", outpoints_text(matching_tracked_inputs));

  // A tracked transaction whose first input has left the UTXO set cannot be
  // replaced through it; the new transaction then simply does not spend it.
  wallet::UtxoMap conflicting_utxos;
  for (const auto& outpoint : matching_tracked_inputs)
    if (auto found = utxos.find(outpoint); found != utxos.end())
      conflicting_utxos.emplace(outpoint, found->second);
  logger->debug("conflicting_utxos = {}", utxo_map_text(conflicting_utxos));

  auto psbt = wallet::select_coins(optional_utxos, conflicting_utxos, pegouts, fee_rate, change_script);
  if (!psbt) return CoordinatorError{coordinator_error::CoinSelectionErr{std::move(psbt).error()}};

  SELVANE_TRY(validate(*psbt, kMakeTxChecks, min_signers, db));
  return std::move(*psbt);
}

util::Result<void, CoordinatorError> Coordinator::store_round1_package(const util::SessionId& session,
                                                                       const frost::Identifier& sender,
                                                                       const bitcoin::Psbt& psbt,
                                                                       const Database& db,
                                                                       std::uint16_t min_signers) {
  SELVANE_TRY(validate(psbt, kRound1Checks, min_signers, db));
  const auto logger = log();
  logger->info("psbt() = {}", util::to_hex(psbt.serialize()));
  for (const auto& input : psbt.inputs) {
    const auto commitments = wallet::get_signing_commitment(input, sender);
    logger->info("Adding signing commitment for frost id: {}", sender.display());
    logger->info("sc.keys() = {}",
                 commitments ? "[" + sender.debug(false) + "]" : std::string("None"));
    if (!commitments) return CoordinatorError{coordinator_error::CouldNotFindParticipantInformation{}};
  }
  SELVANE_TRY(store_and_flush(session, psbt, db));
  logger->debug("Stored round1 signing from peer: {}", sender.display());
  return {};
}

util::Result<void, CoordinatorError> Coordinator::store_round2_package(const util::SessionId& session,
                                                                       const frost::Identifier& sender,
                                                                       const bitcoin::Psbt& psbt,
                                                                       const Database& db,
                                                                       std::uint16_t min_signers) {
  SELVANE_TRY(validate(psbt, kRound2Checks, min_signers, db));
  SELVANE_TRY(store_and_flush(session, psbt, db));
  log()->debug("Stored round2 signing from peer: {}", sender.display());
  return {};
}

util::Result<bitcoin::Psbt, CoordinatorError> Coordinator::to_sign_package(
    const util::SessionId& session, const Database& db, std::uint16_t min_signers) {
  auto stored = db.get_psbt(session);
  if (!stored) return CoordinatorError{coordinator_error::Db{std::move(stored).error()}};
  if (!*stored) return CoordinatorError{coordinator_error::CouldNotFindPsbt{}};
  const bitcoin::Psbt& psbt = **stored;
  const auto logger = log();
  for (const auto& input : psbt.inputs) {
    const auto count = wallet::get_signing_commitments(input).size();
    logger->info("sc.len() = {}", count);
    if (count < min_signers) return CoordinatorError{coordinator_error::NotEnoughSigners{}};
  }
  SELVANE_TRY(validate(psbt, kToSignChecks, min_signers, db));
  return std::move(**stored);
}

util::Result<bitcoin::Psbt, CoordinatorError> Coordinator::aggregate(
    bitcoin::Psbt psbt, const frost::PublicKeyPackage& public_key_package) {
  auto materials = wallet::psbt_signature_shares(psbt);
  if (!materials)
    return CoordinatorError{
        coordinator_error::PsbtToSigningPackageConversionError{std::move(materials).error()}};

  for (std::size_t i = 0; i < psbt.inputs.size(); ++i) {
    if (i >= materials->size()) return CoordinatorError{coordinator_error::MissingSigningPackageAtIndex{i}};
    const wallet::InputSignatureShares& material = (*materials)[i];
    bitcoin::PsbtInput& input = psbt.inputs[i];
    const frost::SigningPackage package{
        wallet::get_signing_commitments(input),
        std::vector<std::uint8_t>(material.message.begin(), material.message.end())};
    auto signature = frost::aggregate_with_tweak(package, material.shares, public_key_package,
                                                 wallet::get_input_eth_address(input));
    if (!signature) return CoordinatorError{coordinator_error::FrostError{std::move(signature).error()}};
    // Default hash type: the bare 64 bytes.
    input.tap_key_sig = bitcoin::Bytes(signature->bytes.begin(), signature->bytes.end());
  }

  bitcoin::Psbt finalized = psbt;
  if (auto done = finalized.finalize_key_path(); !done) {
    const auto& errors = done.error();
    const auto logger = log();
    logger->error("Had {} PSBT finalization errors:", errors.size());
    for (const auto& e : errors) logger->error("PSBT finalization error: {}", e.display());
    return CoordinatorError{coordinator_error::PbstFinalizationFailed{errors}};
  }
  // The answer keeps every field of the session PSBT and gains the witnesses.
  for (std::size_t i = 0; i < psbt.inputs.size(); ++i) {
    if (!finalized.inputs[i].final_script_witness)
      return CoordinatorError{coordinator_error::MissingFinalScript{}};
    psbt.inputs[i].final_script_witness = finalized.inputs[i].final_script_witness;
  }
  return psbt;
}

util::Result<bitcoin::Psbt, CoordinatorError> Coordinator::finalize(const util::SessionId& session,
                                                                    const Database& db) {
  auto stored = db.get_psbt(session);
  if (!stored) return CoordinatorError{coordinator_error::Db{std::move(stored).error()}};
  if (!*stored) return CoordinatorError{coordinator_error::CouldNotFindPsbt{}};
  auto public_key_package = db.get_public_key_package();
  if (!public_key_package)
    return CoordinatorError{coordinator_error::Db{std::move(public_key_package).error()}};
  if (!*public_key_package) return CoordinatorError{coordinator_error::MissingKeyPackage{}};
  return aggregate(std::move(**stored), **public_key_package);
}

}  // namespace selvane::coordinator
