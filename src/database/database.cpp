#include "database/database.h"

#include "bitcoin/sighash.h"
#include "crypto/keys.h"
#include "crypto/secure.h"
#include "database/detail/finalization_times.h"
#include "database/detail/lmdb.h"
#include "database/detail/session_txs.h"
#include "database/detail/settled_outputs.h"
#include "util/log.h"
#include "util/panic.h"

#include <algorithm>
#include <cstring>

namespace selvane::database {
namespace {

using detail::Env;
using detail::Trees;
using detail::Txn;
using ByteSpan = std::span<const std::uint8_t>;

constexpr std::string_view kUtxosRootKey = "root";
constexpr std::string_view kTrackedTxsRootKey = "troot";
constexpr std::string_view kPegoutsRootKey = "proot";
constexpr std::string_view kPegoutManagerTipKey = "pegoutmgrtip";
constexpr std::string_view kKeyPackageKey = "keypk";
constexpr std::string_view kPublicKeyPackageKey = "pubpk";
// The value under a key of a marker tree ("frozen", "released"): the key's
// presence is the marker.
constexpr std::array<std::uint8_t, 1> kPresenceMarker = {1};

ByteSpan key_bytes(std::string_view key) {
  return {reinterpret_cast<const std::uint8_t*>(key.data()), key.size()};
}

const std::shared_ptr<spdlog::logger>& log() {
  static const auto logger = util::logger("selvanelib::database");
  return logger;
}

// Store failures of the batch writes are reported as a failed transaction.
DbError transaction_error(const util::Error& error) {
  return DbError{db_error::Transaction{error.display()}};
}

// Runs `body` in one write transaction and commits when it succeeds.
template <class F>
auto write(const Env& env, F&& body) -> decltype(body(std::declval<Txn&>())) {
  Txn txn = SELVANE_TRY(Txn::begin(env, true));
  auto result = body(txn);
  if (!result.has_value()) return result;
  SELVANE_TRY(txn.commit());
  return result;
}

template <class F>
auto read(const Env& env, F&& body) -> decltype(body(std::declval<const Txn&>())) {
  const Txn txn = SELVANE_TRY(Txn::begin(env, false));
  return body(txn);
}

// ---- roots ----------------------------------------------------------------

enum class Rooted { Utxos, TrackedTxs, Pegouts };

std::string_view root_key(Rooted tree) {
  switch (tree) {
    case Rooted::Utxos:
      return kUtxosRootKey;
    case Rooted::TrackedTxs:
      return kTrackedTxsRootKey;
    case Rooted::Pegouts:
      return kPegoutsRootKey;
  }
  return {};
}

DbResult<std::vector<merkle::Hash>> leaves_of(const Txn& txn, const Trees& trees, Rooted tree) {
  std::vector<merkle::Hash> leaves;
  const MDB_dbi dbi = tree == Rooted::Utxos ? trees.utxos : tree == Rooted::Pegouts ? trees.pegouts : trees.trackedtxs;
  leaves.reserve(static_cast<std::size_t>(SELVANE_TRY(txn.count(dbi))));
  std::optional<DbError> failure;
  switch (tree) {
    case Rooted::Utxos:
      SELVANE_TRY(txn.for_each(trees.utxos, [&](ByteSpan key, ByteSpan value) {
        auto utxo = decode_utxo_entry(key, value);
        if (!utxo) {
          failure = std::move(utxo).error();
          return false;
        }
        // The entry's key is the outpoint's byte form.
        leaves.push_back(merkle::leaf(key));
        return true;
      }));
      break;
    case Rooted::TrackedTxs:
      SELVANE_TRY(txn.for_each(trees.trackedtxs, [&](ByteSpan, ByteSpan value) {
        auto tx = decode_tx(value);
        if (!tx) util::panic("corrupt db: pending tx");
        leaves.push_back(tracked_tx_leaf(tx->txid));
        return true;
      }));
      break;
    case Rooted::Pegouts:
      SELVANE_TRY(txn.for_each(trees.pegouts, [&](ByteSpan, ByteSpan value) {
        auto request = decode_pegout_request(value);
        if (!request) util::panic("corrupt db: pending tx");
        leaves.push_back(pending_pegout_leaf(request->id));
        return true;
      }));
      break;
  }
  if (failure) return util::err(std::move(*failure));
  return leaves;
}

// Recomputes one root inside a write transaction; an empty tree has none.
DbResult<void> update_root(Txn& txn, const Trees& trees, Rooted tree) {
  auto leaves = SELVANE_TRY(leaves_of(txn, trees, tree));
  const auto key = key_bytes(root_key(tree));
  auto root = merkle::root(std::move(leaves));
  if (!root) {
    SELVANE_TRY(txn.del(trees.fixed, key));
    return {};
  }
  SELVANE_TRY(txn.put(trees.fixed, key, *root));
  return {};
}

DbResult<std::optional<merkle::Hash>> read_root(const Txn& txn, const Trees& trees, Rooted tree) {
  auto stored = SELVANE_TRY(txn.get(trees.fixed, key_bytes(root_key(tree))));
  if (!stored) return std::optional<merkle::Hash>{};
  if (stored->size() != 32) util::panic("corrupt db: Merkle root should be 32 bytes");
  merkle::Hash root{};
  std::memcpy(root.data(), stored->data(), 32);
  return std::optional<merkle::Hash>{root};
}

// ---- listings -------------------------------------------------------------

template <class T, class Decode>
DbResult<std::vector<T>> list_tree(const Txn& txn, MDB_dbi dbi, Decode decode) {
  std::vector<T> out;
  out.reserve(static_cast<std::size_t>(SELVANE_TRY(txn.count(dbi))));
  SELVANE_TRY(txn.for_each(dbi, [&](ByteSpan, ByteSpan value) {
    auto record = decode(value);
    if (!record) util::panic("corrupt db: pending tx");
    out.push_back(std::move(*record));
    return true;
  }));
  return out;
}

// Writes each UTXO whose key is absent (the first of repeated outpoints).
DbResult<std::size_t> insert_absent_utxos(Txn& txn, const Trees& trees, std::span<const Utxo> utxos) {
  std::size_t written = 0;
  for (const Utxo& utxo : utxos) {
    const auto key = outpoint_key(utxo.outpoint);
    if (SELVANE_TRY(txn.get(trees.utxos, key))) continue;
    SELVANE_TRY(txn.put(trees.utxos, key, encode_utxo(utxo)));
    ++written;
  }
  return written;
}

enum class IfStored { Keep, Replace };

// Writes a finalized pegout; a record new to "pids" is finalized at `now`
// (a replaced one keeps its time). Whether the record was new.
DbResult<bool> put_finalized(Txn& txn, const Trees& trees, const FinalizedPegout& pegout, std::uint64_t now,
                             IfStored if_stored) {
  const auto key = pegout_key(pegout.id);
  const bool stored = SELVANE_TRY(txn.get(trees.pids, key)).has_value();
  if (stored && if_stored == IfStored::Keep) return false;
  SELVANE_TRY(txn.put(trees.pids, key, encode_finalized_pegout(pegout)));
  if (!stored) SELVANE_TRY(detail::set_finalized_at(txn, trees, key, now));
  return !stored;
}

// Stores the records whose id is absent (the first of repeated ids); how many.
DbResult<std::size_t> insert_absent_finalized(Txn& txn, const Trees& trees,
                                              std::span<const FinalizedPegout> pegouts, std::uint64_t now) {
  std::size_t stored = 0;
  for (const FinalizedPegout& pegout : pegouts) {
    if (SELVANE_TRY(put_finalized(txn, trees, pegout, now, IfStored::Keep))) ++stored;
  }
  return stored;
}

// Takes the ids of `pegouts` out of the pending pegouts.
DbResult<void> drop_finalized_from_pending(Txn& txn, const Trees& trees, std::span<const FinalizedPegout> pegouts) {
  bool removed = false;
  for (const FinalizedPegout& pegout : pegouts) removed |= SELVANE_TRY(txn.del(trees.pegouts, pegout_key(pegout.id)));
  if (removed) SELVANE_TRY(update_root(txn, trees, Rooted::Pegouts));
  return {};
}

// Stores absent requests as pending; whether any was written.
DbResult<bool> insert_absent_requests(Txn& txn, const Trees& trees, std::span<const PegoutRequest> requests) {
  bool written = false;
  for (const PegoutRequest& request : requests) {
    const auto key = pegout_key(request.id);
    if (SELVANE_TRY(txn.get(trees.pegouts, key))) continue;
    SELVANE_TRY(txn.put(trees.pegouts, key, encode_pegout_request(request)));
    written = true;
  }
  return written;
}

// Runs a batch body whose store failures are reported as a failed transaction.
template <class T>
DbResult<T> as_transaction(DbResult<T> result) {
  if (result.has_value()) return result;
  const DbError& error = result.error();
  if (const auto* store = error.get<db_error::Db>()) return util::err(transaction_error(store->value));
  return result;
}

// For a key both hold, `given`'s value wins.
template <class Map>
void overlay(Map& into, const Map& given) {
  for (const auto& [key, value] : given) into[key] = value;
}

// The stored session PSBT with `given` combined into it.
DbResult<btc::Psbt> combined(btc::Psbt stored, const btc::Psbt& given) {
  auto merged = stored.combine(given);
  if (!merged) return util::err(DbError{db_error::Psbt{std::move(merged).error()}});
  if (given.version && (!stored.version || *given.version > *stored.version)) stored.version = given.version;
  overlay(stored.proprietary, given.proprietary);
  overlay(stored.other, given.other);
  for (std::size_t i = 0; i < stored.inputs.size(); ++i) {
    overlay(stored.inputs[i].proprietary, given.inputs[i].proprietary);
    overlay(stored.inputs[i].other, given.inputs[i].other);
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
  if (!psbt) return util::err(DbError{db_error::DataCorruption{std::move(psbt).error()}});
  return std::optional<btc::Psbt>{std::move(*psbt)};
}

// Whether input `index` of a finalized PSBT is a valid taproot key-path
// spend of its previous output.
bool key_path_spend_verifies(const btc::Psbt& psbt, std::size_t index, btc::SighashCache& sighashes) {
  const btc::PsbtInput& in = psbt.inputs[index];
  if (!in.final_script_witness || !in.witness_utxo || !in.witness_utxo->script_pubkey.is_p2tr()) return false;
  if (in.final_script_sig && !in.final_script_sig->empty()) return false;
  const btc::Witness& witness = *in.final_script_witness;
  std::optional<btc::ByteSpan> annex;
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
  auto key = crypto::XOnlyPublicKey::parse(btc::ByteSpan(script).subspan(2, 32));
  auto sig = crypto::SchnorrSignature::from_bytes(signature->signature);
  return key && sig && crypto::schnorr_verify(*sig, *digest, *key);
}

DbResult<std::uint64_t> seconds_since_epoch(SystemTime now) {
  const auto since = now.time_since_epoch();
  if (since.count() < 0) return util::err(DbError{db_error::DurationSinceEpoch{ClockBeforeEpochError{}}});
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(since).count());
}

// Tracks `tx` (replacing a record under its txid; tracked again, it pays
// its pegouts again, so its released marker goes) and takes `paid` out of
// pending (absent ids are no error).
DbResult<void> put_tracked(Txn& txn, const Trees& trees, const Tx& tx, std::span<const PegoutId> paid) {
  auto encoded = encode_tx(tx);
  if (!encoded) return util::err(DbError{db_error::CborWrite{std::move(encoded).error()}});
  SELVANE_TRY(txn.put(trees.trackedtxs, tx.txid.bytes(), *encoded));
  SELVANE_TRY(txn.del(trees.released, tx.txid.bytes()));
  SELVANE_TRY(update_root(txn, trees, Rooted::TrackedTxs));
  bool removed = false;
  for (const auto& id : paid) removed |= SELVANE_TRY(txn.del(trees.pegouts, pegout_key(id)));
  if (removed) SELVANE_TRY(update_root(txn, trees, Rooted::Pegouts));
  return {};
}

DbResult<std::uint64_t> seconds_now() { return seconds_since_epoch(std::chrono::system_clock::now()); }

// Gives the finalized pegouts without a timestamp the timestamp `now`.
DbResult<void> stamp_finalized_pegouts(Txn& txn, const Trees& trees, std::uint64_t now) {
  std::vector<FinalizedPegout> unstamped;
  SELVANE_TRY(txn.for_each(trees.pids, [&](ByteSpan, ByteSpan value) {
    auto pegout = decode_finalized_pegout(value);
    // An undecodable record stays as it is: readers report it.
    if (pegout && !pegout->timestamp) unstamped.push_back(std::move(*pegout));
    return true;
  }));
  for (FinalizedPegout& pegout : unstamped) {
    pegout.timestamp = now;
    log()->info("Updating finalized pegout id with timestamp: {}", pegout.id.display());
    SELVANE_TRY(txn.put(trees.pids, pegout_key(pegout.id), encode_finalized_pegout(pegout)));
  }
  return {};
}

// A store written before finalization times were kept (or by a build that
// kept them without their "pidsdue" entries) is brought in step once; for
// any other the test costs three entry counts.
DbResult<void> complete_finalized_pegouts(const Env& env) {
  const Trees& trees = env.trees();
  const auto complete = [&](const Txn& txn) -> DbResult<bool> {
    return SELVANE_TRY(detail::finalization_times_complete(txn, trees));
  };
  if (SELVANE_TRY(read(env, complete))) return {};
  const std::uint64_t now = SELVANE_TRY(seconds_now());
  return write(env, [&](Txn& txn) -> DbResult<void> {
    // Another handle may have done it meanwhile.
    if (SELVANE_TRY(complete(txn))) return {};
    const std::uint64_t given = SELVANE_TRY(detail::complete_finalization_times(txn, trees, now));
    log()->info("Gave {} finalized pegout ids the finalization time {}", given, now);
    return stamp_finalized_pegouts(txn, trees, now);
  });
}

}  // namespace

// ---- handle -----------------------------------------------------------------

DbResult<Database> Database::open(const std::filesystem::path& dir) {
  auto env = SELVANE_TRY(Env::open(dir));
  SELVANE_TRY(complete_finalized_pegouts(*env));
  return Database(std::move(env));
}

DbResult<void> Database::flush() const {
  SELVANE_TRY(env_->sync());
  return {};
}

// ---- UTXO set -------------------------------------------------------------

DbResult<std::set<btc::OutPoint>> Database::stored_outpoints(std::span<const btc::OutPoint> outpoints) const {
  return read(*env_, [&](const Txn& txn) -> DbResult<std::set<btc::OutPoint>> {
    std::set<btc::OutPoint> stored;
    for (const auto& outpoint : outpoints) {
      if (SELVANE_TRY(txn.get(env_->trees().utxos, outpoint_key(outpoint)))) stored.insert(outpoint);
    }
    return stored;
  });
}

DbResult<Utxo> decode_utxo_entry(ByteSpan key, ByteSpan value) {
  auto utxo = decode_utxo(value);
  if (!utxo) return util::err(DbError{db_error::DataCorruption{std::move(utxo).error()}});
  auto outpoint = outpoint_from_key(key);
  if (!outpoint) util::panic("db very broken");
  utxo->outpoint = *outpoint;
  return std::move(*utxo);
}

DbResult<std::optional<Utxo>> Database::get_utxo(const btc::OutPoint& outpoint) const {
  return read(*env_, [&](const Txn& txn) -> DbResult<std::optional<Utxo>> {
    auto value = SELVANE_TRY(txn.get(env_->trees().utxos, outpoint_key(outpoint)));
    if (!value) return std::optional<Utxo>{};
    auto utxo = decode_utxo(*value);
    if (!utxo) return util::err(DbError{db_error::DataCorruption{std::move(utxo).error()}});
    utxo->outpoint = outpoint;
    return std::optional<Utxo>{std::move(*utxo)};
  });
}

DbResult<std::size_t> Database::store_utxos(std::span<const Utxo> utxos) const {
  if (utxos.empty()) return std::size_t{0};
  const Trees& trees = env_->trees();
  auto stored = write(*env_, [&](Txn& txn) -> DbResult<std::size_t> {
    auto written = insert_absent_utxos(txn, trees, utxos);
    if (!written) return utxos.size() == 1 ? std::move(written) : as_transaction(std::move(written));
    if (*written > 0) SELVANE_TRY(update_root(txn, trees, Rooted::Utxos));
    return written;
  });
  return stored;
}

DbResult<std::vector<Utxo>> Database::get_all_utxos() const {
  return read(*env_, [&](const Txn& txn) -> DbResult<std::vector<Utxo>> {
    std::vector<Utxo> out;
    SELVANE_TRY(txn.for_each(env_->trees().utxos, [&](ByteSpan key, ByteSpan value) {
      auto outpoint = outpoint_from_key(key);
      if (!outpoint) util::panic("corrupt db: outpoint");
      auto utxo = decode_utxo(value);
      if (!utxo) util::panic("corrupt db: utxo");
      utxo->outpoint = *outpoint;
      out.push_back(std::move(*utxo));
      return true;
    }));
    return out;
  });
}

DbResult<std::vector<DbResult<Utxo>>> Database::iter_utxos() const {
  return read(*env_, [&](const Txn& txn) -> DbResult<std::vector<DbResult<Utxo>>> {
    std::vector<DbResult<Utxo>> out;
    auto walked = txn.for_each(env_->trees().utxos, [&](ByteSpan key, ByteSpan value) {
      out.push_back(decode_utxo_entry(key, value));
      return out.back().has_value();
    });
    if (!walked) out.push_back(DbError{std::move(walked).error()});
    return out;
  });
}

DbResult<std::map<btc::OutPoint, Utxo>> Database::get_utxo_map() const {
  auto entries = SELVANE_TRY(iter_utxos());
  std::map<btc::OutPoint, Utxo> out;
  for (auto& entry : entries) {
    Utxo utxo = SELVANE_TRY(std::move(entry));
    auto outpoint = utxo.outpoint;
    out.emplace(outpoint, std::move(utxo));
  }
  return out;
}

DbResult<void> Database::remove_utxos(std::span<const btc::OutPoint> outpoints) const {
  const Trees& trees = env_->trees();
  return write(*env_, [&](Txn& txn) -> DbResult<void> {
    bool removed = false;
    for (const auto& outpoint : outpoints) removed |= SELVANE_TRY(txn.del(trees.utxos, outpoint_key(outpoint)));
    if (removed) SELVANE_TRY(update_root(txn, trees, Rooted::Utxos));
    return {};
  });
}

DbResult<void> Database::reset_utxos(std::span<const Utxo> utxos) const {
  const Trees& trees = env_->trees();
  return write(*env_, [&](Txn& txn) -> DbResult<void> {
    SELVANE_TRY(txn.clear(trees.utxos));
    SELVANE_TRY(insert_absent_utxos(txn, trees, utxos));
    SELVANE_TRY(update_root(txn, trees, Rooted::Utxos));
    return {};
  });
}

DbResult<void> Database::clear_utxos() const { return reset_utxos({}); }

// ---- pending pegouts ------------------------------------------------------

DbResult<void> Database::store_pegout_request(const PegoutRequest& request) const {
  const Trees& trees = env_->trees();
  return write(*env_, [&](Txn& txn) -> DbResult<void> {
    SELVANE_TRY(txn.put(trees.pegouts, pegout_key(request.id), encode_pegout_request(request)));
    SELVANE_TRY(update_root(txn, trees, Rooted::Pegouts));
    return {};
  });
}

DbResult<void> Database::store_pegout_requests(std::span<const PegoutRequest> requests) const {
  const Trees& trees = env_->trees();
  return write(*env_, [&](Txn& txn) -> DbResult<void> {
    auto inserted = [&]() -> DbResult<void> {
      for (const PegoutRequest& request : requests) {
        const auto key = pegout_key(request.id);
        if (SELVANE_TRY(txn.get(trees.pegouts, key))) continue;
        SELVANE_TRY(txn.put(trees.pegouts, key, encode_pegout_request(request)));
      }
      return {};
    }();
    SELVANE_TRY(as_transaction(std::move(inserted)));
    SELVANE_TRY(update_root(txn, trees, Rooted::Pegouts));
    return {};
  });
}

DbResult<std::vector<PegoutRequest>> Database::get_pending_pegouts() const {
  return read(*env_, [&](const Txn& txn) {
    return list_tree<PegoutRequest>(txn, env_->trees().pegouts, decode_pegout_request);
  });
}

DbResult<std::uint64_t> Database::count_pending_pegouts() const {
  return read(*env_, [&](const Txn& txn) -> DbResult<std::uint64_t> {
    return SELVANE_TRY(txn.count(env_->trees().pegouts));
  });
}

DbResult<std::vector<PegoutRequest>> Database::get_oldest_pegout_requests(std::size_t n) const {
  auto requests = SELVANE_TRY(get_pending_pegouts());
  std::stable_sort(requests.begin(), requests.end(), [](const PegoutRequest& a, const PegoutRequest& b) {
    return a.korvane_height < b.korvane_height;
  });
  if (requests.size() > n) requests.resize(n);
  return requests;
}

DbResult<void> Database::remove_pegout_requests(std::span<const PegoutId> ids) const {
  const Trees& trees = env_->trees();
  return write(*env_, [&](Txn& txn) -> DbResult<void> {
    bool removed = false;
    for (const auto& id : ids) removed |= SELVANE_TRY(txn.del(trees.pegouts, pegout_key(id)));
    if (removed) SELVANE_TRY(update_root(txn, trees, Rooted::Pegouts));
    return {};
  });
}

DbResult<void> Database::clear_pending_pegouts() const {
  const Trees& trees = env_->trees();
  return write(*env_, [&](Txn& txn) -> DbResult<void> {
    SELVANE_TRY(txn.clear(trees.pegouts));
    SELVANE_TRY(update_root(txn, trees, Rooted::Pegouts));
    return {};
  });
}

// ---- outputs of finalized payments -----------------------------------------

DbResult<std::size_t> Database::settle_payment(std::span<const FinalizedPegout> finalized,
                                               std::span<const SettledOutput> outputs, SystemTime now_time) const {
  const std::uint64_t now = SELVANE_TRY(seconds_since_epoch(now_time));
  std::vector<FinalizedPegout> stamped(finalized.begin(), finalized.end());
  for (FinalizedPegout& pegout : stamped) {
    if (!pegout.timestamp) pegout.timestamp = now;
  }
  const Trees& trees = env_->trees();
  return write(*env_, [&](Txn& txn) -> DbResult<std::size_t> {
    auto settled = [&]() -> DbResult<std::size_t> {
      const std::size_t stored = SELVANE_TRY(insert_absent_finalized(txn, trees, stamped, now));
      SELVANE_TRY(drop_finalized_from_pending(txn, trees, stamped));
      for (const auto& output : outputs) SELVANE_TRY(detail::put_settled(txn, trees, output, now));
      return stored;
    }();
    return as_transaction(std::move(settled));
  });
}

DbResult<bool> Database::is_settled_output(const btc::OutPoint& outpoint) const {
  return read(*env_, [&](const Txn& txn) -> DbResult<bool> {
    return SELVANE_TRY(detail::is_settled(txn, env_->trees(), outpoint));
  });
}

DbResult<std::vector<SettledOutput>> Database::get_unclaimed_outputs() const {
  return read(*env_, [&](const Txn& txn) -> DbResult<std::vector<SettledOutput>> {
    return SELVANE_TRY(detail::list_unclaimed(txn, env_->trees()));
  });
}

DbResult<std::vector<PegoutId>> Database::store_arriving_pegout_requests(std::span<const PegoutRequest> requests,
                                                                         SystemTime now_time) const {
  const std::uint64_t now = SELVANE_TRY(seconds_since_epoch(now_time));
  const Trees& trees = env_->trees();
  return write(*env_, [&](Txn& txn) -> DbResult<std::vector<PegoutId>> {
    auto stored = [&]() -> DbResult<std::vector<PegoutId>> {
      std::vector<PegoutId> paid;
      std::vector<FinalizedPegout> finalized;
      bool pending = false;
      for (const PegoutRequest& request : requests) {
        if (SELVANE_TRY(txn.get(trees.pids, pegout_key(request.id)))) continue;
        if (SELVANE_TRY(detail::claim_unclaimed(txn, trees, request))) {
          finalized.push_back(FinalizedPegout{request.id, request.korvane_height, request.timestamp.value_or(now)});
          paid.push_back(request.id);
          continue;
        }
        const auto key = pegout_key(request.id);
        if (requests.size() > 1 && SELVANE_TRY(txn.get(trees.pegouts, key))) continue;
        SELVANE_TRY(txn.put(trees.pegouts, key, encode_pegout_request(request)));
        pending = true;
      }
      SELVANE_TRY(insert_absent_finalized(txn, trees, finalized, now));
      SELVANE_TRY(drop_finalized_from_pending(txn, trees, finalized));
      if (pending) SELVANE_TRY(update_root(txn, trees, Rooted::Pegouts));
      return paid;
    }();
    return as_transaction(std::move(stored));
  });
}

// ---- finalized pegouts ----------------------------------------------------

DbResult<std::vector<FinalizedPegout>> Database::get_finalized_pegouts() const {
  return read(*env_, [&](const Txn& txn) {
    return list_tree<FinalizedPegout>(txn, env_->trees().pids, decode_finalized_pegout);
  });
}

DbResult<bool> Database::is_finalized_pegout(const PegoutId& id) const {
  return read(*env_, [&](const Txn& txn) -> DbResult<bool> {
    return SELVANE_TRY(txn.get(env_->trees().pids, pegout_key(id))).has_value();
  });
}

std::uint64_t Database::count_finalized_pegouts() const {
  auto count = read(*env_, [&](const Txn& txn) -> DbResult<std::uint64_t> {
    return SELVANE_TRY(txn.count(env_->trees().pids));
  });
  return count.has_value() ? *count : 0;
}

DbResult<void> Database::store_finalized_pegouts(std::span<const FinalizedPegout> pegouts) const {
  if (pegouts.empty()) return {};
  if (pegouts.size() > 1) return apply_finalized_pegouts_transaction(pegouts);
  const std::uint64_t now = SELVANE_TRY(seconds_now());
  const Trees& trees = env_->trees();
  return write(*env_, [&](Txn& txn) -> DbResult<void> {
    SELVANE_TRY(put_finalized(txn, trees, pegouts[0], now, IfStored::Replace));
    SELVANE_TRY(drop_finalized_from_pending(txn, trees, pegouts));
    return {};
  });
}

DbResult<void> Database::apply_finalized_pegouts_transaction(
    std::span<const FinalizedPegout> pegouts) const {
  const std::uint64_t now = SELVANE_TRY(seconds_now());
  const Trees& trees = env_->trees();
  return write(*env_, [&](Txn& txn) -> DbResult<void> {
    SELVANE_TRY(as_transaction(insert_absent_finalized(txn, trees, pegouts, now)));
    SELVANE_TRY(drop_finalized_from_pending(txn, trees, pegouts));
    return {};
  });
}

DbResult<std::size_t> Database::finalize_pegouts(std::span<const FinalizedPegout> pegouts,
                                                 SystemTime now_time) const {
  const std::uint64_t now = SELVANE_TRY(seconds_since_epoch(now_time));
  std::vector<FinalizedPegout> stamped(pegouts.begin(), pegouts.end());
  for (FinalizedPegout& pegout : stamped) {
    if (!pegout.timestamp) pegout.timestamp = now;
  }
  const Trees& trees = env_->trees();
  return write(*env_, [&](Txn& txn) -> DbResult<std::size_t> {
    auto finalized = [&]() -> DbResult<std::size_t> {
      const std::size_t stored = SELVANE_TRY(insert_absent_finalized(txn, trees, stamped, now));
      SELVANE_TRY(drop_finalized_from_pending(txn, trees, stamped));
      return stored;
    }();
    return as_transaction(std::move(finalized));
  });
}

DbResult<void> Database::reset_finalized_pegouts(std::span<const FinalizedPegout> pegouts) const {
  const std::uint64_t now = SELVANE_TRY(seconds_now());
  const Trees& trees = env_->trees();
  return write(*env_, [&](Txn& txn) -> DbResult<void> {
    SELVANE_TRY(txn.clear(trees.pids));
    SELVANE_TRY(detail::clear_finalization_times(txn, trees));
    SELVANE_TRY(insert_absent_finalized(txn, trees, pegouts, now));
    SELVANE_TRY(drop_finalized_from_pending(txn, trees, pegouts));
    return {};
  });
}

DbResult<void> Database::clear_finalized_pegouts() const { return reset_finalized_pegouts({}); }

DbResult<void> Database::prune_finalized_pegouts() const {
  return prune_finalized_pegouts(std::chrono::system_clock::now());
}

DbResult<void> Database::prune_finalized_pegouts(SystemTime now_time) const {
  const std::uint64_t now = SELVANE_TRY(seconds_since_epoch(now_time));
  const std::uint64_t cutoff = now >= kFinalizedPegoutRetentionSecs ? now - kFinalizedPegoutRetentionSecs : 0;
  const Trees& trees = env_->trees();
  return write(*env_, [&](Txn& txn) -> DbResult<void> {
    // Counted from the finalization, not from the request's timestamp: a
    // request stamped 0 or long delayed would be pruned at once, and the
    // chain node could then deliver it as pending again.
    auto pruned = [&]() -> DbResult<void> {
      SELVANE_TRY(detail::prune_finalized_before(txn, trees, cutoff, [](const PegoutKey& key) {
        log()->info("Pruning finalized pegout id: {}", PegoutId::from_bytes(key)->display());
      }));
      if (const std::size_t pruned_outputs = SELVANE_TRY(detail::prune_settled_before(txn, trees, cutoff)))
        log()->info("Pruned {} outputs of finalized payments", pruned_outputs);
      return {};
    }();
    return as_transaction(std::move(pruned));
  });
}

FinalizedPegoutsStream Database::finalized_pegouts_stream(std::uint64_t chunk_size) const {
  if (chunk_size == 0) util::panic("finalized pegout stream needs a chunk size of at least 1");
  return FinalizedPegoutsStream(*this, chunk_size);
}

FinalizedPegoutsStream::FinalizedPegoutsStream(Database db, std::uint64_t chunk_size)
    : db_(std::move(db)), chunk_size_(chunk_size) {}

std::optional<DbResult<FinalizedPegoutsChunk>> FinalizedPegoutsStream::next() {
  if (ended_) return std::nullopt;
  const auto& env = *db_.env();
  const MDB_dbi pids = env.trees().pids;
  if (!started_) {
    started_ = true;
    count_ = db_.count_finalized_pegouts();
    total_ = count_ / chunk_size_ + (count_ % chunk_size_ != 0 ? 1 : 0);
  }
  // Never more chunks than announced: ids finalized after the stream
  // started may be left to the next stream.
  if (chunk_index_ >= total_) {
    ended_ = true;
    return std::nullopt;
  }
  FinalizedPegoutsChunk chunk;
  chunk.pegouts.reserve(static_cast<std::size_t>(std::min(chunk_size_, count_)));
  auto read_chunk = read(env, [&](const Txn& txn) -> DbResult<void> {
    auto cursor = SELVANE_TRY(detail::Cursor::open(txn, pids));
    std::optional<ByteSpan> key;
    if (last_) {
      key = SELVANE_TRY(cursor.seek(*last_));
      if (key && std::equal(key->begin(), key->end(), last_->begin(), last_->end())) key = SELVANE_TRY(cursor.next());
    } else {
      key = SELVANE_TRY(cursor.first());
    }
    for (; key && chunk.pegouts.size() < chunk_size_; key = SELVANE_TRY(cursor.next())) {
      PegoutKey k{};
      std::memcpy(k.data(), key->data(), std::min(key->size(), k.size()));
      last_ = k;
      const auto value = SELVANE_TRY(txn.get(pids, *key));
      if (!value) continue;
      auto pegout = decode_finalized_pegout(*value);
      if (!pegout) return DbError{db_error::DataCorruption{std::move(pegout).error()}};
      chunk.pegouts.push_back(std::move(*pegout));
    }
    return {};
  });
  if (!read_chunk) {
    ended_ = true;
    return DbResult<FinalizedPegoutsChunk>(std::move(read_chunk).error());
  }
  if (chunk.pegouts.empty()) {
    ended_ = true;
    return std::nullopt;
  }
  chunk.chunk_index = chunk_index_++;
  chunk.total_chunks = total_;
  return DbResult<FinalizedPegoutsChunk>(std::move(chunk));
}

std::string FinalizedPegoutsChunk::debug(bool alt) const {
  return util::DebugStruct("FinalizedPegoutsChunk", alt)
      .field("pegouts", pegouts)
      .field("chunk_index", chunk_index)
      .field("total_chunks", total_chunks)
      .finish();
}

// ---- tracked transactions -------------------------------------------------

DbResult<void> Database::store_tracked_tx(const Tx& tx) const {
  const Trees& trees = env_->trees();
  return write(*env_, [&](Txn& txn) { return put_tracked(txn, trees, tx, {}); });
}

DbResult<std::vector<Tx>> Database::get_tracked_txs() const {
  return read(*env_, [&](const Txn& txn) { return list_tree<Tx>(txn, env_->trees().trackedtxs, decode_tx); });
}

DbResult<void> Database::remove_tracked_tx(const btc::Txid& txid) const {
  const Trees& trees = env_->trees();
  return write(*env_, [&](Txn& txn) -> DbResult<void> {
    SELVANE_TRY(txn.del(trees.released, txid.bytes()));
    if (SELVANE_TRY(txn.del(trees.trackedtxs, txid.bytes()))) {
      SELVANE_TRY(update_root(txn, trees, Rooted::TrackedTxs));
    }
    return {};
  });
}

DbResult<void> Database::release_tracked_tx(const btc::Txid& txid, std::span<const PegoutRequest> restored) const {
  const Trees& trees = env_->trees();
  return write(*env_, [&](Txn& txn) -> DbResult<void> {
    auto released = [&]() -> DbResult<void> {
      SELVANE_TRY(txn.put(trees.released, txid.bytes(), kPresenceMarker));
      SELVANE_TRY(insert_absent_requests(txn, trees, restored));
      return {};
    }();
    SELVANE_TRY(as_transaction(std::move(released)));
    SELVANE_TRY(update_root(txn, trees, Rooted::Pegouts));
    return {};
  });
}

DbResult<std::vector<btc::Txid>> Database::get_released_txids() const {
  return read(*env_, [&](const Txn& txn) -> DbResult<std::vector<btc::Txid>> {
    std::vector<btc::Txid> txids;
    SELVANE_TRY(txn.for_each(env_->trees().released, [&](ByteSpan key, ByteSpan) {
      auto txid = btc::Txid::from_bytes(key);
      if (!txid) util::panic("corrupt db: released txid should be 32 bytes");
      txids.push_back(*txid);
      return true;
    }));
    return txids;
  });
}

DbResult<void> Database::untrack_txs_and_restore_pegouts(std::span<const btc::Txid> txids,
                                                         std::span<const PegoutRequest> restored) const {
  const Trees& trees = env_->trees();
  return write(*env_, [&](Txn& txn) -> DbResult<void> {
    auto untracked = [&]() -> DbResult<void> {
      for (const auto& txid : txids) {
        SELVANE_TRY(txn.del(trees.released, txid.bytes()));
        SELVANE_TRY(txn.del(trees.trackedtxs, txid.bytes()));
      }
      SELVANE_TRY(insert_absent_requests(txn, trees, restored));
      return {};
    }();
    SELVANE_TRY(as_transaction(std::move(untracked)));
    SELVANE_TRY(update_root(txn, trees, Rooted::TrackedTxs));
    SELVANE_TRY(update_root(txn, trees, Rooted::Pegouts));
    return {};
  });
}

DbResult<std::optional<Tx>> Database::track_tx_paying(std::span<const PegoutId> paid,
                                                      const TrackedTxBuilder& build) const {
  const Trees& trees = env_->trees();
  return write(*env_, [&](Txn& txn) -> DbResult<std::optional<Tx>> {
    std::vector<std::optional<PegoutRequest>> pending;
    pending.reserve(paid.size());
    for (const auto& id : paid) {
      auto value = SELVANE_TRY(txn.get(trees.pegouts, pegout_key(id)));
      if (!value) {
        pending.emplace_back();
        continue;
      }
      auto request = decode_pegout_request(*value);
      if (!request) return util::err(DbError{db_error::DataCorruption{std::move(request).error()}});
      pending.emplace_back(std::move(*request));
    }
    std::optional<Tx> record = build(pending);
    if (!record) return std::optional<Tx>{};
    std::vector<PegoutId> ids;
    for (const auto& request : record->pegout_requests) ids.push_back(request.id);
    SELVANE_TRY(put_tracked(txn, trees, *record, ids));
    return record;
  });
}

DbResult<void> Database::untrack_and_restore_pegouts(const btc::Txid& txid,
                                                     std::span<const PegoutRequest> requests) const {
  const Trees& trees = env_->trees();
  return write(*env_, [&](Txn& txn) -> DbResult<void> {
    for (const PegoutRequest& request : requests) {
      const auto key = pegout_key(request.id);
      if (requests.size() > 1 && SELVANE_TRY(txn.get(trees.pegouts, key))) continue;
      SELVANE_TRY(txn.put(trees.pegouts, key, encode_pegout_request(request)));
    }
    if (!requests.empty()) SELVANE_TRY(update_root(txn, trees, Rooted::Pegouts));
    SELVANE_TRY(txn.del(trees.released, txid.bytes()));
    if (SELVANE_TRY(txn.del(trees.trackedtxs, txid.bytes()))) {
      SELVANE_TRY(update_root(txn, trees, Rooted::TrackedTxs));
    }
    return {};
  });
}

// ---- session transactions ---------------------------------------------------

DbResult<void> Database::keep_session_tx(const SessionTx& tx) const {
  const Trees& trees = env_->trees();
  return write(*env_, [&](Txn& txn) -> DbResult<void> {
    SELVANE_TRY(detail::put_session_tx(txn, trees, tx, kMaxSessionTxs));
    return {};
  });
}

DbResult<std::optional<SessionTx>> Database::get_session_tx(const btc::Txid& txid) const {
  return read(*env_, [&](const Txn& txn) -> DbResult<std::optional<SessionTx>> {
    return SELVANE_TRY(detail::get_session_tx(txn, env_->trees(), txid));
  });
}

DbResult<void> Database::drop_session_txs(std::span<const btc::Txid> txids) const {
  if (txids.empty()) return {};
  const Trees& trees = env_->trees();
  return write(*env_, [&](Txn& txn) -> DbResult<void> {
    for (const auto& txid : txids) SELVANE_TRY(detail::drop_session_tx(txn, trees, txid));
    return {};
  });
}

// ---- session PSBTs --------------------------------------------------------

DbResult<std::size_t> Database::store_psbt(const util::SessionId& session, const btc::Psbt& psbt) const {
  const Trees& trees = env_->trees();
  return write(*env_, [&](Txn& txn) -> DbResult<std::size_t> {
    auto stored = SELVANE_TRY(read_psbt(txn, trees, session));
    const btc::Psbt result = stored ? SELVANE_TRY(combined(std::move(*stored), psbt)) : psbt;
    const cbor::Bytes encoded = encode_psbt(result);
    SELVANE_TRY(txn.put(trees.psbt, session.bytes, encoded));
    return encoded.size();
  });
}

DbResult<std::optional<btc::Psbt>> Database::get_psbt(const util::SessionId& session) const {
  return read(*env_, [&](const Txn& txn) { return read_psbt(txn, env_->trees(), session); });
}

DbResult<void> Database::replace_psbt(const util::SessionId& session, const btc::Psbt& psbt) const {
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
    const bool frozen = SELVANE_TRY(txn.get(trees.frozen, session.bytes)).has_value();
    const std::optional<PsbtUpdate> next = update(stored, frozen);
    if (!next) return {};
    SELVANE_TRY(txn.put(trees.psbt, session.bytes, encode_psbt(next->psbt)));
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
      if (key.size() != 32) {
        failure = DbError{db_error::Serialization{SliceToArrayError{}}};
        return false;
      }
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
  if (!stored) return SigningStatus::Failed;
  btc::Psbt psbt = std::move(*stored);
  if (psbt.inputs.empty()) return SigningStatus::Finalized;
  if (!psbt.finalize_key_path()) return SigningStatus::Running;
  auto prevouts = psbt.witness_prevouts();
  if (!prevouts) return SigningStatus::Running;
  btc::SighashCache sighashes(psbt.unsigned_tx, std::move(*prevouts));
  for (std::size_t i = 0; i < psbt.inputs.size(); ++i) {
    if (!key_path_spend_verifies(psbt, i, sighashes)) return SigningStatus::Running;
  }
  return SigningStatus::Finalized;
}

// ---- key packages -----------------------------------------------------------

DbResult<std::optional<frost::KeyPackage>> Database::get_key_package() const {
  return read(*env_, [&](const Txn& txn) -> DbResult<std::optional<frost::KeyPackage>> {
    auto stored = SELVANE_TRY(txn.get(env_->trees().fixed, key_bytes(kKeyPackageKey)));
    if (!stored) return std::optional<frost::KeyPackage>{};
    auto package = decode_key_package(*stored);
    if (!package) return util::err(DbError{db_error::DataCorruption{std::move(package).error()}});
    return std::optional<frost::KeyPackage>{std::move(*package)};
  });
}

DbResult<void> Database::store_key_package(const frost::KeyPackage& package) const {
  auto encoded = encode_key_package(package);
  if (!encoded) util::panic("writing to buffer");
  cbor::Bytes bytes = std::move(*encoded);
  auto stored = write(*env_, [&](Txn& txn) -> DbResult<void> {
    SELVANE_TRY(txn.put(env_->trees().fixed, key_bytes(kKeyPackageKey), bytes));
    return {};
  });
  crypto::cleanse(bytes.data(), bytes.size());
  return stored;
}

DbResult<std::optional<frost::PublicKeyPackage>> Database::get_public_key_package() const {
  return read(*env_, [&](const Txn& txn) -> DbResult<std::optional<frost::PublicKeyPackage>> {
    auto stored = SELVANE_TRY(txn.get(env_->trees().fixed, key_bytes(kPublicKeyPackageKey)));
    if (!stored) return std::optional<frost::PublicKeyPackage>{};
    auto package = decode_public_key_package(*stored);
    if (!package) return util::err(DbError{db_error::DataCorruption{std::move(package).error()}});
    return std::optional<frost::PublicKeyPackage>{std::move(*package)};
  });
}

DbResult<void> Database::store_public_key_package(const frost::PublicKeyPackage& package) const {
  auto encoded = encode_public_key_package(package);
  if (!encoded) util::panic("writing to buffer");
  return write(*env_, [&](Txn& txn) -> DbResult<void> {
    SELVANE_TRY(txn.put(env_->trees().fixed, key_bytes(kPublicKeyPackageKey), *encoded));
    return {};
  });
}

DbResult<void> Database::store_key_packages(const frost::KeyPackage& key_package,
                                            const frost::PublicKeyPackage& public_key_package) const {
  auto key_encoded = encode_key_package(key_package);
  if (!key_encoded) util::panic("writing to buffer");
  auto public_encoded = encode_public_key_package(public_key_package);
  if (!public_encoded) util::panic("writing to buffer");
  cbor::Bytes key_bytes_value = std::move(*key_encoded);
  auto stored = write(*env_, [&](Txn& txn) -> DbResult<void> {
    SELVANE_TRY(txn.put(env_->trees().fixed, key_bytes(kKeyPackageKey), key_bytes_value));
    SELVANE_TRY(txn.put(env_->trees().fixed, key_bytes(kPublicKeyPackageKey), *public_encoded));
    return {};
  });
  crypto::cleanse(key_bytes_value.data(), key_bytes_value.size());
  return stored;
}

// ---- pegout scheduler tip -------------------------------------------------

DbResult<std::optional<btc::BlockHash>> Database::get_pegout_manager_tip() const {
  return read(*env_, [&](const Txn& txn) -> DbResult<std::optional<btc::BlockHash>> {
    auto stored = SELVANE_TRY(txn.get(env_->trees().fixed, key_bytes(kPegoutManagerTipKey)));
    if (!stored) return std::optional<btc::BlockHash>{};
    auto hash = btc::BlockHash::from_bytes(*stored);
    if (!hash) util::panic("corrupt db: pegout mgr block hash");
    return std::optional<btc::BlockHash>{*hash};
  });
}

DbResult<void> Database::store_pegout_manager_tip(const btc::BlockHash& hash) const {
  return write(*env_, [&](Txn& txn) -> DbResult<void> {
    SELVANE_TRY(txn.put(env_->trees().fixed, key_bytes(kPegoutManagerTipKey), hash.bytes()));
    return {};
  });
}

// ---- roots ------------------------------------------------------------------

DbResult<void> Database::update_utxos_root() const {
  return write(*env_, [&](Txn& txn) { return update_root(txn, env_->trees(), Rooted::Utxos); });
}

DbResult<void> Database::update_tracked_txs_root() const {
  return write(*env_, [&](Txn& txn) { return update_root(txn, env_->trees(), Rooted::TrackedTxs); });
}

DbResult<void> Database::update_pegouts_root() const {
  return write(*env_, [&](Txn& txn) { return update_root(txn, env_->trees(), Rooted::Pegouts); });
}

DbResult<std::optional<merkle::Hash>> Database::get_utxos_root() const {
  return read(*env_, [&](const Txn& txn) { return read_root(txn, env_->trees(), Rooted::Utxos); });
}

DbResult<std::optional<merkle::Hash>> Database::get_tracked_txs_root() const {
  return read(*env_, [&](const Txn& txn) { return read_root(txn, env_->trees(), Rooted::TrackedTxs); });
}

DbResult<std::optional<merkle::Hash>> Database::get_pegouts_root() const {
  return read(*env_, [&](const Txn& txn) { return read_root(txn, env_->trees(), Rooted::Pegouts); });
}

merkle::Hash utxo_leaf(const btc::OutPoint& outpoint) { return merkle::leaf(outpoint_key(outpoint)); }

merkle::Hash tracked_tx_leaf(const btc::Txid& txid) { return merkle::leaf(txid.bytes()); }

merkle::Hash pending_pegout_leaf(const PegoutId& id) { return merkle::leaf(pegout_key(id)); }

DbResult<merkle::Hash> utxo_root(const Database& db) {
  auto root = SELVANE_TRY(db.get_utxos_root());
  return root.value_or(merkle::Hash{});
}

DbResult<merkle::Hash> pending_pegouts_root(const Database& db) {
  auto root = SELVANE_TRY(db.get_pegouts_root());
  return root.value_or(merkle::Hash{});
}

DbResult<WalletState> wallet_state(const Database& db) {
  // One read transaction, so the three roots are of one moment.
  const auto& env = *db.env();
  return read(env, [&](const Txn& txn) -> DbResult<WalletState> {
    WalletState state;
    state.utxo_root = SELVANE_TRY(read_root(txn, env.trees(), Rooted::Utxos)).value_or(merkle::Hash{});
    state.tracked_tx_root =
        SELVANE_TRY(read_root(txn, env.trees(), Rooted::TrackedTxs)).value_or(merkle::Hash{});
    state.pending_pegouts_root =
        SELVANE_TRY(read_root(txn, env.trees(), Rooted::Pegouts)).value_or(merkle::Hash{});
    state.wallet_state_commitment = merkle::wallet_state_commitment(
        state.utxo_root, state.tracked_tx_root, state.pending_pegouts_root);
    return state;
  });
}

}  // namespace selvane::database
