// Keeping the owners packages name for one transaction: four packages in a
// row, each naming a new owner for every input, the fourth timed against
// the first of the same run ("x_first"). Keeping grows with the package,
// not with what was kept before it: the ratio stays near the growth of the
// record itself, whatever the inputs.
#include "database/database.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

namespace selvane::database {
namespace {

using Clock = std::chrono::steady_clock;

class HintStore {
 public:
  HintStore() {
    std::string pattern = (std::filesystem::temp_directory_path() / "selvane-bench-XXXXXX").string();
    root_ = ::mkdtemp(pattern.data());
    db_.emplace(*Database::open(root_ / "db"));
  }
  ~HintStore() {
    db_.reset();
    std::filesystem::remove_all(root_);
  }
  HintStore(const HintStore&) = delete;
  HintStore& operator=(const HintStore&) = delete;
  const Database& db() const { return *db_; }

 private:
  std::filesystem::path root_;
  std::optional<Database> db_;
};

// Package `round` of one transaction spending `inputs` outputs the node no
// longer holds: each names an owner not named before, to be checked by the
// block that spends it.
SessionTx package(std::uint32_t inputs, std::uint8_t round) {
  btc::Txid::Array txid{};
  txid.fill(0x42);
  SessionTx tx{btc::Txid::from_bytes(txid), {}, {}};
  tx.unchecked.reserve(inputs);
  for (std::uint32_t vin = 0; vin < inputs; ++vin) {
    SessionInput owner{vin, {}};
    owner.address.bytes.fill(round);
    for (std::size_t i = 0; i < 4; ++i) owner.address.bytes[i] = static_cast<std::uint8_t>(vin >> (8 * i));
    tx.unchecked.push_back(owner);
  }
  return tx;
}

double timed_keep(const Database& db, const SessionTx& tx) {
  const auto start = Clock::now();
  benchmark::DoNotOptimize(db.keep_session_tx(tx));
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// range(0): inputs per package. 1,739 is the most a session spends; 32,000
// is what a 4 MB package could name before packages were bounded.
void BM_KeepFourPackagesOfNewOwners(benchmark::State& state) {
  const auto inputs = static_cast<std::uint32_t>(state.range(0));
  std::vector<SessionTx> packages;
  for (std::uint8_t round = 1; round <= 4; ++round) packages.push_back(package(inputs, round));
  double first = 0;
  double fourth = 0;
  for (auto _ : state) {
    HintStore store;
    first += timed_keep(store.db(), packages[0]);
    (void)store.db().keep_session_tx(packages[1]);
    (void)store.db().keep_session_tx(packages[2]);
    const double last = timed_keep(store.db(), packages[3]);
    fourth += last;
    state.SetIterationTime(last);
  }
  state.counters["x_first"] = fourth / first;
}
BENCHMARK(BM_KeepFourPackagesOfNewOwners)
    ->Arg(1'739)
    ->Arg(32'000)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(5);

}  // namespace
}  // namespace selvane::database
