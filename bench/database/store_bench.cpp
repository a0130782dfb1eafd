// Store costs, each also reported as a multiple of one BIP 340 signature
// measured in the same run ("x_bip340_sign").
#include "crypto/keys.h"
#include "database/database.h"

#include <benchmark/benchmark.h>
#include <lmdb.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace selvane::database {
namespace {

using Clock = std::chrono::steady_clock;

double baseline_seconds() {
  static const double seconds = [] {
    const auto key = *crypto::SecretKey::from_hex("0000000000000000000000000000000000000000000000000000000000000003");
    const std::array<std::uint8_t, 32> message{7}, aux{};
    constexpr int kRounds = 2000;
    const auto start = Clock::now();
    for (int i = 0; i < kRounds; ++i) benchmark::DoNotOptimize(crypto::schnorr_sign(message, key, aux));
    return std::chrono::duration<double>(Clock::now() - start).count() / kRounds;
  }();
  return seconds;
}

// Runs `body` per iteration, timing only it, and reports the ratio.
template <class Setup, class Body>
void measure(benchmark::State& state, Setup setup, Body body) {
  double total = 0;
  for (auto _ : state) {
    state.PauseTiming();
    setup();
    state.ResumeTiming();
    const auto start = Clock::now();
    body();
    const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    total += elapsed;
  }
  state.counters["x_bip340_sign"] = total / static_cast<double>(state.iterations()) / baseline_seconds();
}

class TempStore {
 public:
  TempStore() {
    std::string pattern = (std::filesystem::temp_directory_path() / "selvane-bench-XXXXXX").string();
    root_ = ::mkdtemp(pattern.data());
    db_.emplace(*Database::open(root_ / "db"));
  }
  ~TempStore() {
    db_.reset();
    std::filesystem::remove_all(root_);
  }
  const Database& db() const { return *db_; }
  const std::filesystem::path& root() const { return root_; }

 private:
  std::filesystem::path root_;
  std::optional<Database> db_;
};

Utxo utxo(std::uint32_t n) {
  Utxo u;
  std::array<std::uint8_t, 32> txid{};
  for (int i = 0; i < 4; ++i) txid[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(n >> (8 * i));
  u.outpoint = btc::OutPoint{btc::Txid::from_bytes(txid), n % 3};
  btc::Bytes script = {0x51, 0x20};
  script.resize(34, 0xab);
  u.output = btc::TxOut{btc::Amount::from_sat(10'000 + n), btc::Script(script)};
  u.eth_address = EvmAddress{};
  return u;
}

std::vector<Utxo> utxos(std::uint32_t count, std::uint32_t first = 0) {
  std::vector<Utxo> out;
  out.reserve(count);
  for (std::uint32_t n = first; n < first + count; ++n) out.push_back(utxo(n));
  return out;
}

void BM_StoreUtxos10k(benchmark::State& state) {
  TempStore store;
  const auto batch = utxos(10'000);
  measure(
      state, [&] { (void)store.db().clear_utxos(); },
      [&] { benchmark::DoNotOptimize(store.db().store_utxos(batch)); });
}
BENCHMARK(BM_StoreUtxos10k)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_GetAllUtxos100k(benchmark::State& state) {
  TempStore store;
  (void)store.db().store_utxos(utxos(100'000));
  measure(
      state, [] {}, [&] { benchmark::DoNotOptimize(store.db().get_all_utxos()); });
}
BENCHMARK(BM_GetAllUtxos100k)->Unit(benchmark::kMillisecond)->UseRealTime();

// One recomputation of the UTXO root, as every UTXO write does once.
void BM_UtxoRootUpdate100k(benchmark::State& state) {
  TempStore store;
  (void)store.db().store_utxos(utxos(100'000));
  measure(
      state, [] {}, [&] { benchmark::DoNotOptimize(store.db().update_utxos_root()); });
}
BENCHMARK(BM_UtxoRootUpdate100k)->Unit(benchmark::kMillisecond)->UseRealTime();

// Storing one new UTXO among 100,000: the write, the root and the commit.
void BM_StoreOneUtxoAmong100k(benchmark::State& state) {
  TempStore store;
  (void)store.db().store_utxos(utxos(100'000));
  std::uint32_t next = 100'000;
  measure(
      state, [] {}, [&] { benchmark::DoNotOptimize(store.db().store_utxos(std::vector{utxo(next++)})); });
}
BENCHMARK(BM_StoreOneUtxoAmong100k)->Unit(benchmark::kMillisecond)->UseRealTime();

std::uint64_t unix_now() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
}

SystemTime at(std::uint64_t seconds) { return SystemTime(std::chrono::seconds(seconds)); }

// Distinct ids: n spread over the first four bytes of the hash, `tag` in the last.
PegoutId bench_pegout_id(std::uint32_t n, std::uint8_t tag = 0) {
  PegoutId id;
  for (int i = 0; i < 4; ++i) id.tx_hash[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(n >> (8 * i));
  id.tx_hash[31] = tag;
  id.index = n % 7;
  return id;
}

// A million ids finalized now, as the scheduler records them.
const TempStore& million_finalized() {
  static const TempStore* store = [] {
    auto* s = new TempStore();
    std::vector<FinalizedPegout> pegouts;
    pegouts.reserve(1'000'000);
    const std::uint64_t now = unix_now();
    for (std::uint32_t n = 0; n < 1'000'000; ++n) pegouts.push_back(FinalizedPegout{bench_pegout_id(n), n, now});
    (void)s->db().finalize_pegouts(pegouts, at(now));
    return s;
  }();
  return *store;
}

// Every finalized pegout, as the PSBT validation reads them.
void BM_FinalizedPegoutLookup1M(benchmark::State& state) {
  const auto& store = million_finalized();
  measure(
      state, [] {}, [&] { benchmark::DoNotOptimize(store.db().get_finalized_pegouts()); });
}
BENCHMARK(BM_FinalizedPegoutLookup1M)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// The prune that follows every finalized transaction, among a million ids of
// which `due` were finalized a day more than the retention period ago (put
// there untimed before each run).
void BM_PruneFinalized1M(benchmark::State& state) {
  const auto& store = million_finalized();
  std::vector<FinalizedPegout> due;
  for (std::uint32_t n = 0; n < static_cast<std::uint32_t>(state.range(0)); ++n) {
    due.push_back(FinalizedPegout{bench_pegout_id(n, 1), n, 0});
  }
  const std::uint64_t long_ago = unix_now() - kFinalizedPegoutRetentionSecs - 86'400;
  measure(
      state, [&] { (void)store.db().finalize_pegouts(due, at(long_ago)); },
      [&] { benchmark::DoNotOptimize(store.db().prune_finalized_pegouts()); });
  if (store.db().count_finalized_pegouts() != 1'000'000) state.SkipWithError("the due ids were not all pruned");
}
BENCHMARK(BM_PruneFinalized1M)
    ->ArgName("due")
    ->Arg(0)
    ->Arg(10)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(20);

void BM_Flush(benchmark::State& state) {
  TempStore store;
  std::uint32_t n = 0;
  measure(
      state, [&] { (void)store.db().store_utxos(std::vector{utxo(n++)}); },
      [&] { benchmark::DoNotOptimize(store.db().flush()); });
}
BENCHMARK(BM_Flush)->Unit(benchmark::kMillisecond)->UseRealTime();

// One small commit under each durability setting of the environment: full
// sync, data sync without the meta page (the store's choice), no sync.
void BM_CommitDurability(benchmark::State& state) {
  const unsigned flags = static_cast<unsigned>(state.range(0));
  std::string pattern = (std::filesystem::temp_directory_path() / "selvane-bench-XXXXXX").string();
  const std::filesystem::path dir = ::mkdtemp(pattern.data());
  MDB_env* env = nullptr;
  mdb_env_create(&env);
  mdb_env_set_mapsize(env, std::size_t{1} << 30);
  mdb_env_open(env, dir.c_str(), flags | MDB_NOTLS, 0600);
  MDB_dbi dbi = 0;
  MDB_txn* txn = nullptr;
  mdb_txn_begin(env, nullptr, 0, &txn);
  mdb_dbi_open(txn, nullptr, 0, &dbi);
  mdb_txn_commit(txn);
  std::uint64_t n = 0;
  std::array<std::uint8_t, 100> value{};
  measure(
      state, [] {},
      [&] {
        MDB_txn* t = nullptr;
        mdb_txn_begin(env, nullptr, 0, &t);
        MDB_val k{sizeof n, &n}, v{value.size(), value.data()};
        mdb_put(t, dbi, &k, &v, 0);
        mdb_txn_commit(t);
        ++n;
      });
  mdb_env_close(env);
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_CommitDurability)
    ->ArgName("flags")
    ->Arg(0)
    ->Arg(MDB_NOMETASYNC)
    ->Arg(MDB_NOSYNC)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
}  // namespace selvane::database
