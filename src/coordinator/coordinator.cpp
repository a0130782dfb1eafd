#include "coordinator/coordinator.h"

#include <algorithm>
#include <map>
#include <optional>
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

  if (logger->should_log(spdlog::level::debug)) {
    std::set<bitcoin::OutPoint> tracked_inputs;
    std::set<util::PegoutId> tracked_pegout_request_ids;
    for (const auto& tracked : tracked_txs) {
      for (const auto& input : tracked.tx.inputs) tracked_inputs.insert(input.previous_output);
      for (const auto& request : tracked.pegout_requests) tracked_pegout_request_ids.insert(request.id);
    }
    logger->debug("tracked_inputs len = {}", tracked_inputs.size());
    logger->debug("tracked_inputs = {}", outpoints_text(tracked_inputs));
    logger->debug("tracked_pegout_request_ids = {}", pegout_ids_text(tracked_pegout_request_ids));
  }

  std::set<util::PegoutId> pending;
  for (const auto& pegout : pegouts) pending.insert(pegout.id);
  // A transaction that pays again what a tracked one pays must conflict
  // with it, so that only one of them can confirm.
  auto released = db.get_released_txids();
  if (!released) return CoordinatorError{coordinator_error::Db{std::move(released).error()}};
  const wallet::SessionFunds funds =
      wallet::session_funds(utxos, tracked_txs, pending, std::set<bitcoin::Txid>(released->begin(), released->end()));
  for (const auto& txid : funds.unreplaceable)
    logger->warn("Tracked tx {} has no input left to replace it with; its pegouts wait", txid.display());
  logger->debug("optional_utxos len = {}", funds.optional.size());
  logger->debug("optional_utxos = {}", utxo_map_text(funds.optional));
  if (logger->should_log(spdlog::level::debug))
    logger->debug("conflicting_utxos = {}", utxo_map_text(wallet::conflicting_inputs(funds, pending)));

  std::vector<wallet::PegoutOutput> payable;
  for (const auto& pegout : pegouts)
    if (!funds.waiting.contains(pegout.id)) payable.push_back(pegout);

  auto psbt = wallet::select_session(funds, payable, fee_rate, change_script);
  if (!psbt) return CoordinatorError{coordinator_error::CoinSelectionErr{std::move(psbt).error()}};

  SELVANE_TRY(validate(*psbt, kMakeTxChecks, min_signers, db));
  return std::move(*psbt);
}

namespace {

using CoordinatorResult = util::Result<void, CoordinatorError>;

CoordinatorError refusal(std::string text) {
  return coordinator_error::InvalidSigningPackage{util::Message(std::move(text))};
}

CoordinatorError db_failure(database::DbError error) { return coordinator_error::Db{std::move(error)}; }

// What a member's package of one round may bring: its own entries of one
// subtype, nothing else.
struct Round {
  std::string_view name;
  std::uint64_t subtype;
};
constexpr Round kCommitments{"round-1", wallet::kInputSigningCommitmentsSubtype};
constexpr Round kShares{"round-2", wallet::kInputSignatureShareSubtype};

bool is_entry_of(const bitcoin::ProprietaryKey& key, std::uint64_t subtype) {
  return key.subtype == subtype &&
         std::equal(key.prefix.begin(), key.prefix.end(), wallet::kQzrPrefix.begin(), wallet::kQzrPrefix.end());
}

bitcoin::ProprietaryKey entry_key(const Round& round, const frost::Identifier& member) {
  return wallet::qzr_key(round.subtype, member.serialize());
}

std::string package_of(const Round& round, const frost::Identifier& sender) {
  return std::string(round.name) + " package from " + sender.display();
}

// Only the federation's members take part; their verifying shares are what
// a share is checked against.
util::Result<frost::PublicKeyPackage, CoordinatorError> federation_of(const frost::Identifier& sender,
                                                                     const Round& round, const Database& db) {
  auto stored = db.get_public_key_package();
  if (!stored) return db_failure(std::move(stored).error());
  if (!*stored) return CoordinatorError{coordinator_error::MissingKeyPackage{}};
  if (!(*stored)->verifying_shares.contains(sender)) {
    const std::string why = sender.display() + " is not a member of the federation; " +
                            package_of(round, sender) + " refused";
    log()->warn("Refused {}: not a member of the federation", package_of(round, sender));
    return CoordinatorError{coordinator_error::InvalidFrostPeerId{util::Message(why)}};
  }
  return std::move(**stored);
}

// A member speaks only for itself: a package naming anyone else in the
// entries of its round is refused whole.
CoordinatorResult only_own_entries(const bitcoin::Psbt& psbt, const Round& round,
                                   const frost::Identifier& sender) {
  const auto own = sender.serialize();
  for (std::size_t i = 0; i < psbt.inputs.size(); ++i) {
    for (const auto& [key, value] : psbt.inputs[i].proprietary) {
      if (!is_entry_of(key, round.subtype) ||
          std::equal(key.key_data.begin(), key.key_data.end(), own.begin(), own.end()))
        continue;
      return refusal(package_of(round, sender) + " also carries entries under " + util::to_hex(key.key_data) +
                     " on input " + std::to_string(i) +
                     "; a package may carry only its sender's own entries");
    }
  }
  return {};
}

// The sender's entry on every input of its package, as stored bytes.
std::vector<bitcoin::Bytes> own_entries(const bitcoin::Psbt& psbt, const Round& round,
                                        const frost::Identifier& sender) {
  std::vector<bitcoin::Bytes> entries;
  for (const auto& input : psbt.inputs) entries.push_back(*input.find_proprietary(entry_key(round, sender)));
  return entries;
}

void drop_final_fields(bitcoin::PsbtInput& input) {
  input.final_script_sig.reset();
  input.final_script_witness.reset();
  input.tap_key_sig.reset();
}

// Keeps, of the members' entries (commitments and shares), those `keep`
// accepts; drops whatever would let the finalizer skip an input.
template <class Keep>
void filter_entries(bitcoin::Psbt& psbt, Keep keep) {
  for (auto& input : psbt.inputs) {
    std::erase_if(input.proprietary, [&](const auto& entry) {
      const auto& key = entry.first;
      return (is_entry_of(key, wallet::kInputSigningCommitmentsSubtype) ||
              is_entry_of(key, wallet::kInputSignatureShareSubtype)) &&
             !keep(key);
    });
    drop_final_fields(input);
  }
}

// A package that starts a session: the package stripped to its sender's
// entries of the round.
bitcoin::Psbt first_of_session(bitcoin::Psbt package, const Round& round, const frost::Identifier& sender) {
  const auto own = entry_key(round, sender);
  filter_entries(package, [&](const bitcoin::ProprietaryKey& key) { return key == own; });
  return package;
}

// Adds the sender's entries to the stored session PSBT. An entry already
// there must be the same (a resend); a different value is refused, never
// overwritten. Gives whether anything was added.
util::Result<bool, CoordinatorError> add_own_entries(bitcoin::Psbt& stored,
                                                     const std::vector<bitcoin::Bytes>& entries,
                                                     const Round& round, const frost::Identifier& sender,
                                                     const util::SessionId& session) {
  if (stored.inputs.size() != entries.size())
    return refusal(package_of(round, sender) + " is for another transaction than signing session " + session.hex());
  const auto key = entry_key(round, sender);
  bool added = false;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    auto& fields = stored.inputs[i].proprietary;
    const auto found = fields.find(key);
    if (found == fields.end()) {
      fields.emplace(key, entries[i]);
      added = true;
    } else if (found->second != entries[i]) {
      return refusal(package_of(round, sender) + " differs on input " + std::to_string(i) +
                     " from the one it sent before to signing session " + session.hex() +
                     "; stored entries are never replaced");
    }
  }
  return added;
}

// Writes the sender's entries into the session in one store transaction, so
// that no other package or freeze comes in between. `ready` refuses a
// session state the round cannot add to.
template <class Ready>
CoordinatorResult store_own_entries(const util::SessionId& session, const bitcoin::Psbt& package, const Round& round,
                                    const frost::Identifier& sender, const Database& db, Ready ready) {
  const std::vector<bitcoin::Bytes> entries = own_entries(package, round, sender);
  std::optional<CoordinatorError> refused;
  auto written = db.update_psbt(session, [&](const std::optional<bitcoin::Psbt>& stored, bool frozen)
                                             -> std::optional<Database::PsbtUpdate> {
    if (auto not_ready = ready(stored, frozen)) {
      refused = std::move(*not_ready);
      return std::nullopt;
    }
    if (!stored) return Database::PsbtUpdate{first_of_session(package, round, sender), false};
    if (!(stored->unsigned_tx == package.unsigned_tx)) {
      refused = refusal(package_of(round, sender) + " is for another transaction than signing session " +
                        session.hex());
      return std::nullopt;
    }
    bitcoin::Psbt next = *stored;
    auto added = add_own_entries(next, entries, round, sender, session);
    if (!added) {
      refused = std::move(added).error();
      return std::nullopt;
    }
    if (!*added) return std::nullopt;  // the same package again
    return Database::PsbtUpdate{std::move(next), false};
  });
  if (!written) return db_failure(std::move(written).error());
  if (refused) return util::err(std::move(*refused));
  if (auto flushed = db.flush(); !flushed) return db_failure(std::move(flushed).error());
  return {};
}

// The members that committed on every input.
std::set<frost::Identifier> committed_everywhere(const bitcoin::Psbt& psbt) {
  std::set<frost::Identifier> members;
  bool first = true;
  for (const auto& input : psbt.inputs) {
    std::set<frost::Identifier> here;
    for (const auto& [id, commitments] : wallet::get_signing_commitments(input)) here.insert(id);
    if (first) {
      members = std::move(here);
      first = false;
    } else {
      std::erase_if(members, [&](const frost::Identifier& id) { return !here.contains(id); });
    }
  }
  return members;
}

// The package to sign: on every input the commitments of every member that
// committed on every input, and no shares. Every committer signs, so every
// member that took part tracks the transaction; one that committed on some
// inputs only could not sign them all and is left out.
util::Result<bitcoin::Psbt, CoordinatorError> package_to_sign(bitcoin::Psbt psbt, std::uint16_t min_signers) {
  const std::set<frost::Identifier> everywhere = committed_everywhere(psbt);
  if (everywhere.size() < min_signers) return CoordinatorError{coordinator_error::NotEnoughSigners{}};
  std::set<bitcoin::ProprietaryKey> chosen;
  for (const auto& id : everywhere) chosen.insert(entry_key(kCommitments, id));
  filter_entries(psbt, [&](const bitcoin::ProprietaryKey& key) { return chosen.contains(key); });
  return psbt;
}

// The frozen package as handed out: the stored session without the shares
// collected since.
bitcoin::Psbt without_shares(bitcoin::Psbt psbt) {
  filter_entries(psbt, [](const bitcoin::ProprietaryKey& key) {
    return is_entry_of(key, wallet::kInputSigningCommitmentsSubtype);
  });
  return psbt;
}

std::string members_text(const bitcoin::PsbtInput& input) {
  return listed(wallet::get_signing_commitments(input),
                [](const auto& entry) { return entry.first.display(); });
}

// Checks every share of the sender against the frozen package: its
// commitments, the input's signature hash and the sender's verifying share
// under the input's tweak.
CoordinatorResult verify_shares(const bitcoin::Psbt& frozen, const std::vector<bitcoin::Bytes>& entries,
                                const frost::Identifier& sender, const frost::PublicKeyPackage& federation,
                                const util::SessionId& session) {
  auto hashes = wallet::psbt_key_spend_sighashes(frozen);
  if (!hashes)
    return CoordinatorError{coordinator_error::PsbtToSigningPackageConversionError{
        wallet::SigningPackageConversionError{std::move(hashes).error()}}};
  for (std::size_t i = 0; i < frozen.inputs.size(); ++i) {
    const auto& input = frozen.inputs[i];
    const frost::SigningPackage package{wallet::get_signing_commitments(input),
                                        std::vector<std::uint8_t>((*hashes)[i].begin(), (*hashes)[i].end())};
    const auto verified = [&]() -> util::Result<void, frost::FrostError> {
      const frost::SignatureShare share = SELVANE_TRY(frost::SignatureShare::deserialize(entries[i]));
      return frost::verify_signature_share_with_tweak(package, sender, share, federation,
                                                      wallet::get_input_eth_address(input));
    }();
    if (verified) continue;
    const frost::Identifier* culprit = frost::culprit(verified.error());
    log()->error("Refused {} for signing session {}: its signature share on input {} does not verify "
                 "({}); culprit: {}",
                 package_of(kShares, sender), session.hex(), i, verified.error().display(),
                 culprit ? culprit->display() : sender.display());
    return refusal(package_of(kShares, sender) + ": signature share on input " + std::to_string(i) +
                   " does not verify (" + verified.error().display() + ")");
  }
  return {};
}

}  // namespace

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
  SELVANE_TRY(federation_of(sender, kCommitments, db));
  SELVANE_TRY(only_own_entries(psbt, kCommitments, sender));
  SELVANE_TRY(store_own_entries(
      session, psbt, kCommitments, sender, db,
      [&](const std::optional<bitcoin::Psbt>&, bool frozen) -> std::optional<CoordinatorError> {
        if (!frozen) return std::nullopt;
        return refusal(package_of(kCommitments, sender) + " came too late: signing session " + session.hex() +
                       " is frozen at its package to sign");
      }));
  logger->debug("Stored round1 signing from peer: {}", sender.display());
  return {};
}

util::Result<void, CoordinatorError> Coordinator::store_round2_package(const util::SessionId& session,
                                                                       const frost::Identifier& sender,
                                                                       const bitcoin::Psbt& psbt,
                                                                       const Database& db,
                                                                       std::uint16_t min_signers) {
  SELVANE_TRY(validate(psbt, kRound2Checks, min_signers, db));
  const frost::PublicKeyPackage federation = SELVANE_TRY(federation_of(sender, kShares, db));
  SELVANE_TRY(only_own_entries(psbt, kShares, sender));
  for (const auto& input : psbt.inputs) {
    if (!input.find_proprietary(entry_key(kShares, sender)))
      return CoordinatorError{coordinator_error::CouldNotFindParticipantInformation{}};
  }
  const std::vector<bitcoin::Bytes> entries = own_entries(psbt, kShares, sender);

  // Shares are checked against the frozen package, which never changes once
  // frozen, so the check can run before the store transaction.
  auto stored = db.get_psbt(session);
  if (!stored) return db_failure(std::move(stored).error());
  auto frozen = db.is_psbt_frozen(session);
  if (!frozen) return db_failure(std::move(frozen).error());
  if (!*stored || !*frozen)
    return refusal(package_of(kShares, sender) + " came too early: signing session " + session.hex() +
                   " has no package to sign yet");
  const bitcoin::Psbt package = without_shares(std::move(**stored));
  if (!(package.unsigned_tx == psbt.unsigned_tx))
    return refusal(package_of(kShares, sender) + " is for another transaction than signing session " +
                   session.hex());
  for (const auto& input : package.inputs) {
    if (!input.find_proprietary(entry_key(kCommitments, sender)))
      return refusal(package_of(kShares, sender) + ": the member is not a signer of the package to sign of session " +
                     session.hex() + " (" + members_text(input) + ")");
  }
  SELVANE_TRY(verify_shares(package, entries, sender, federation, session));

  SELVANE_TRY(store_own_entries(session, psbt, kShares, sender, db,
                                [&](const std::optional<bitcoin::Psbt>& now, bool now_frozen)
                                    -> std::optional<CoordinatorError> {
                                  // Frozen as read above; the check guards the invariant that
                                  // a freeze is never undone.
                                  if (now && now_frozen) return std::nullopt;
                                  return refusal(package_of(kShares, sender) + " came too early: signing session " +
                                                 session.hex() + " has no package to sign yet");
                                }));
  log()->debug("Stored round2 signing from peer: {}", sender.display());
  return {};
}

util::Result<bitcoin::Psbt, CoordinatorError> Coordinator::to_sign_package(
    const util::SessionId& session, const Database& db, std::uint16_t min_signers) {
  // The marker first: a freeze writes the frozen PSBT and the marker together
  // and later writes only add shares, so a PSBT read after a set marker is the
  // frozen one, never a copy from before a concurrent freeze.
  auto frozen = db.is_psbt_frozen(session);
  if (!frozen) return db_failure(std::move(frozen).error());
  auto stored = db.get_psbt(session);
  if (!stored) return db_failure(std::move(stored).error());
  if (!*stored) return CoordinatorError{coordinator_error::CouldNotFindPsbt{}};
  const auto logger = log();
  for (const auto& input : (*stored)->inputs) {
    const auto count = wallet::get_signing_commitments(input).size();
    logger->info("sc.len() = {}", count);
    if (count < min_signers) return CoordinatorError{coordinator_error::NotEnoughSigners{}};
  }
  // A frozen package was checked when it froze. Checking it again would fail
  // once FinalizeSigning has removed the pegouts it pays, and every call is
  // to give the same package.
  if (*frozen) return without_shares(std::move(**stored));
  bitcoin::Psbt package = SELVANE_TRY(package_to_sign(std::move(**stored), min_signers));
  SELVANE_TRY(validate(package, kToSignChecks, min_signers, db));

  // A freeze by a concurrent call wins: every caller hands out one package.
  std::optional<bitcoin::Psbt> theirs;
  auto written = db.update_psbt(session, [&](const std::optional<bitcoin::Psbt>& now_stored, bool now_frozen)
                                             -> std::optional<Database::PsbtUpdate> {
    if (now_frozen && now_stored) {
      theirs = without_shares(*now_stored);
      return std::nullopt;
    }
    return Database::PsbtUpdate{package, true};
  });
  if (!written) return db_failure(std::move(written).error());
  if (theirs) return std::move(*theirs);
  if (auto flushed = db.flush(); !flushed) return db_failure(std::move(flushed).error());
  logger->info("Signing session {} frozen at its package to sign, signers: {}", session.hex(),
               package.inputs.empty() ? std::string("[]") : members_text(package.inputs.front()));
  return package;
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
