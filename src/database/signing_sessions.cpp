// Signing sessions: their PSBTs ("psbt"), frozen packages ("frozen") and
// signing status, and the kept session transactions ("sessionhints").
#include "database/database.h"

#include "bitcoin/sighash.h"
#include "crypto/keys.h"
#include "database/detail/lmdb.h"
#include "database/detail/operations.h"
#include "database/detail/session_txs.h"

#include <cstring>

namespace selvane::database {
namespace {

using detail::kPresenceMarker;
using detail::read;
using detail::Trees;
using detail::Txn;
using detail::write;
using ByteSpan = std::span<const std::uint8_t>;

// For a key both hold, `given`'s value wins.
template <class Map>
void overlay(Map& into, const Map& given) {
  // The assignment replaces existing keys, so `given` overwrites and never merges values within a
  // key.
  for (const auto& [key, value] : given) into[key] = value;
}

// The stored session PSBT with `given` combined into it.
DbResult<btc::Psbt> combined(btc::Psbt stored, const btc::Psbt& given) {
  // Any combine failure aborts the whole store as a Psbt error. In that case the stored PSBT is
  // left as it was.
  auto merged = stored.combine(given);
  if (!merged) return util::err(DbError{db_error::Psbt{std::move(merged).error()}});
  // The version is kept at the highest of the two. A given PSBT without a version never clears a
  // stored one.
  if (given.version && (!stored.version || *given.version > *stored.version)) stored.version = given.version;
  overlay(stored.proprietary, given.proprietary);
  overlay(stored.other, given.other);
  for (std::size_t i = 0; i < stored.inputs.size(); ++i) {
    overlay(stored.inputs[i].proprietary, given.inputs[i].proprietary);
    overlay(stored.inputs[i].other, given.inputs[i].other);
    // Once combining makes an input final, its partial signing data is dropped. Only the finalized
    // fields are then stored for that input.
    if (stored.inputs[i].is_final()) stored.inputs[i].clear_signing_data();
  }
  for (std::size_t i = 0; i < stored.outputs.size(); ++i) {
    overlay(stored.outputs[i].proprietary, given.outputs[i].proprietary);
    overlay(stored.outputs[i].other, given.outputs[i].other);
  }
  return stored;
}

DbResult<std::optional<btc::Psbt>> read_psbt(const Txn& txn, const Trees& trees, const util::SessionId& session) {
  auto stored = SELVANE_TRY(txn.get(trees.psbt, session.bytes));
  if (!stored) return std::optional<btc::Psbt>{};
  auto psbt = decode_psbt(*stored);
  // Bytes that fail to decode are reported as corruption, since only this file's encoder writes
  // this tree.
  if (!psbt) return util::err(DbError{db_error::DataCorruption{std::move(psbt).error()}});
  return std::optional<btc::Psbt>{std::move(*psbt)};
}

// Whether input `index` of a finalized PSBT is a valid taproot key-path
// spend of its previous output.
bool key_path_spend_verifies(const btc::Psbt& psbt, std::size_t index, btc::SighashCache& sighashes) {
  const btc::PsbtInput& in = psbt.inputs[index];
  // Only a witness spend of a P2TR output with a final witness can pass. Anything else is not a
  // key-path spend.
  if (!in.final_script_witness || !in.witness_utxo || !in.witness_utxo->script_pubkey.is_p2tr()) return false;
  // A key-path spend carries nothing in scriptSig. An absent or empty one is accepted, a non-empty
  // one rejected.
  if (in.final_script_sig && !in.final_script_sig->empty()) return false;
  const btc::Witness& witness = *in.final_script_witness;
  std::optional<btc::ByteSpan> annex;
  // Under BIP341 a two-element witness whose last element starts with 0x50 is signature plus
  // annex. Any other shape except a lone signature is rejected.
  if (witness.size() == 2 && !witness[1].empty() && witness[1][0] == 0x50) {
    annex = witness[1];
  } else if (witness.size() != 1) {
    return false;
  }
  auto signature = btc::split_taproot_signature(witness[0]);
  if (!signature) return false;
  auto digest = sighashes.taproot_key_spend_signature_hash(index, signature->type, annex);
  if (!digest) return false;
  const auto& script = in.witness_utxo->script_pubkey.bytes();
  // A P2TR script is OP_1, a 32-byte push, then the key. Bytes 2 through 33 are therefore the
  // x-only output key.
  auto key = crypto::XOnlyPublicKey::parse(btc::ByteSpan(script).subspan(2, 32));
  auto sig = crypto::SchnorrSignature::from_bytes(signature->signature);
  return key && sig && crypto::schnorr_verify(*sig, *digest, *key);
}

}  // namespace

// ---- session transactions ---------------------------------------------------

DbResult<void> Database::keep_session_tx(const SessionTx& tx) const {
  const Trees& trees = env_->trees();
  return write(*env_, [&](Txn& txn) -> DbResult<void> {
    // The store is bounded by kMaxSessionTxs, passed to the helper within the same write
    // transaction.
    SELVANE_TRY(detail::put_session_tx(txn, trees, tx, kMaxSessionTxs));
    return {};
  });
}

DbResult<std::optional<SessionTx>> Database::get_session_tx(const btc::Txid& txid) const {
  return read(*env_, [&](const Txn& txn) -> DbResult<std::optional<SessionTx>> {
    return SELVANE_TRY(detail::get_session_tx(txn, env_->trees(), txid));
  });
}

// ---- session PSBTs --------------------------------------------------------

DbResult<std::size_t> Database::store_psbt(const util::SessionId& session, const btc::Psbt& psbt) const {
  const Trees& trees = env_->trees();
  return write(*env_, [&](Txn& txn) -> DbResult<std::size_t> {
    auto stored = SELVANE_TRY(read_psbt(txn, trees, session));
    // The first store for a session keeps the PSBT as given. Later stores combine into what is
    // held, so contributions accumulate.
    const btc::Psbt result = stored ? SELVANE_TRY(combined(std::move(*stored), psbt)) : psbt;
    const cbor::Bytes encoded = encode_psbt(result);
    SELVANE_TRY(txn.put(trees.psbt, session.bytes, encoded));
    // The size returned is that of the combined encoding actually written, not that of `psbt`.
    return encoded.size();
  });
}

DbResult<std::optional<btc::Psbt>> Database::get_psbt(const util::SessionId& session) const {
  return read(*env_, [&](const Txn& txn) { return read_psbt(txn, env_->trees(), session); });
}

DbResult<void> Database::replace_psbt(const util::SessionId& session, const btc::Psbt& psbt) const {
  // The updater ignores what is stored and whether it is frozen. Replacing therefore overwrites
  // even a frozen session but never freezes it.
  return update_psbt(session, [&](const std::optional<btc::Psbt>&, bool) {
    return std::optional<PsbtUpdate>{PsbtUpdate{psbt, false}};
  });
}

DbResult<void> Database::freeze_psbt(const util::SessionId& session, const btc::Psbt& psbt) const {
  return update_psbt(session, [&](const std::optional<btc::Psbt>&, bool) {
    return std::optional<PsbtUpdate>{PsbtUpdate{psbt, true}};
  });
}

DbResult<bool> Database::is_psbt_frozen(const util::SessionId& session) const {
  return read(*env_, [&](const Txn& txn) -> DbResult<bool> {
    return SELVANE_TRY(txn.get(env_->trees().frozen, session.bytes)).has_value();
  });
}

DbResult<void> Database::update_psbt(const util::SessionId& session, const PsbtUpdater& update) const {
  const Trees& trees = env_->trees();
  return write(*env_, [&](Txn& txn) -> DbResult<void> {
    const auto stored = SELVANE_TRY(read_psbt(txn, trees, session));
    // The frozen state is read in the same transaction as the PSBT, so the updater sees a
    // consistent pair.
    const bool frozen = SELVANE_TRY(txn.get(trees.frozen, session.bytes)).has_value();
    const std::optional<PsbtUpdate> next = update(stored, frozen);
    // An empty result from the updater writes nothing and keeps the session unchanged.
    if (!next) return {};
    SELVANE_TRY(txn.put(trees.psbt, session.bytes, encode_psbt(next->psbt)));
    // The marker is only ever added here. Once frozen, a session stays frozen whatever later
    // updates return.
    if (next->freeze && !frozen) SELVANE_TRY(txn.put(trees.frozen, session.bytes, kPresenceMarker));
    return {};
  });
}

DbResult<std::vector<util::SessionId>> Database::list_session_ids(std::uint32_t max_results) const {
  return read(*env_, [&](const Txn& txn) -> DbResult<std::vector<util::SessionId>> {
    std::vector<util::SessionId> ids;
    std::optional<DbError> failure;
    // max_results - 1 ids are listed; 0 wraps to no limit.
    std::uint32_t remaining = max_results - 1;
    SELVANE_TRY(txn.for_each(env_->trees().psbt, [&](ByteSpan key, ByteSpan) {
      // A key that is not 32 bytes stops iteration and fails the whole listing, rather than
      // skipping the key.
      if (key.size() != 32) {
        failure = DbError{db_error::Serialization{SliceToArrayError{}}};
        return false;
      }
      // For example, a max_results of 3 leaves remaining at 2. The third key stops iteration with
      // two ids listed.
      if (remaining == 0) return false;
      --remaining;
      util::SessionId id;
      std::memcpy(id.bytes.data(), key.data(), 32);
      ids.push_back(id);
      return true;
    }));
    if (failure) return util::err(std::move(*failure));
    return ids;
  });
}

DbResult<SigningStatus> Database::get_signing_status(const util::SessionId& session) const {
  auto stored = SELVANE_TRY(get_psbt(session));
  // A session with no stored PSBT reports Failed, not Running.
  if (!stored) return SigningStatus::Failed;
  btc::Psbt psbt = std::move(*stored);
  if (psbt.inputs.empty()) return SigningStatus::Finalized;
  // Finalizing works on this local copy only, so the stored PSBT is unchanged by a status query.
  if (!psbt.finalize_key_path()) return SigningStatus::Running;
  auto prevouts = psbt.witness_prevouts();
  if (!prevouts) return SigningStatus::Running;
  // One sighash cache serves all inputs, since every taproot digest commits to the same previous
  // outputs.
  btc::SighashCache sighashes(psbt.unsigned_tx, std::move(*prevouts));
  // Every input must verify for Finalized. A single failing input keeps the session Running.
  for (std::size_t i = 0; i < psbt.inputs.size(); ++i) {
    if (!key_path_spend_verifies(psbt, i, sighashes)) return SigningStatus::Running;
  }
  return SigningStatus::Finalized;
}

}  // namespace selvane::database
