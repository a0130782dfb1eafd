// Chain synchronisation of 1,000 blocks of 100 transactions each from the
// stand-in node: the time per block spent in our code (the whole
// synchronisation less the time spent waiting for the node's answers), the
// node calls per block, and that time as a ratio to parsing one such block
// measured in the same run.
#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <mutex>

#include "bitcoind/standin_node.h"
#include "pegout_scheduler/pegout_scheduler.h"
#include "util/log.h"

namespace {

using namespace selvane;
using Clock = std::chrono::steady_clock;

// Chain mines in calls of 100 blocks until at least kBlocks are mined, so kBlocks should stay a
// multiple of 100 for the per-block figures to divide correctly.
constexpr int kBlocks = 1000;
constexpr int kFillerPerBlock = 99;  // plus the coinbase: 100 transactions
// This is the depth given to the scheduler, and also how far the checkpoint sits below the final
// tip.
constexpr std::uint32_t kDepth = 18;

struct Chain {
  testing::StandinNode node;
  bitcoin::BlockHash start;
  bitcoin::BlockHash checkpoint;

  // start is the tip before any mining, which is where the scheduler begins.
  Chain() {
    start = *bitcoin::BlockHash::from_display_hex(node.tip());
    for (int mined = 0; mined < kBlocks; mined += 100) {
      node.mine(100, nlohmann::json::array(), nlohmann::json::array(), std::nullopt, kFillerPerBlock);
    }
    // The checkpoint leaves the window with the last block.
    checkpoint = *bitcoin::BlockHash::from_display_hex(
        node.call("getblockhash", nlohmann::json::array({node.height() - static_cast<int>(kDepth)})).get<std::string>());
  }
};

// Averages 200 parses, so that a single slow round barely moves the baseline.
double seconds_to_parse_one_block(const bitcoin::Bytes& raw) {
  constexpr int kRounds = 200;
  const auto started = Clock::now();
  for (int i = 0; i < kRounds; ++i) {
    auto block = bitcoin::Block::parse(raw);
    benchmark::DoNotOptimize(block);
  }
  return std::chrono::duration<double>(Clock::now() - started).count() / kRounds;
}

void BM_SyncThousandBlocks(benchmark::State& state) {
  util::set_log_directives({{"", spdlog::level::warn}});
  static Chain chain;
  auto client = std::move(bitcoind::BitcoindClient::create(chain.node.url(), chain.node.user(),
                                                           chain.node.password())).value();
  // The tip is the last mined block, so it has the full 100 transactions. Its parse time becomes
  // the unit for the ratio.
  const auto raw = client.get_block_bytes(*bitcoin::BlockHash::from_display_hex(chain.node.tip())).value();
  const double parse_seconds = seconds_to_parse_one_block(raw);

  double ours_seconds = 0;
  double calls = 0;
  int runs = 0;
  for (auto _ : state) {
    state.PauseTiming();
    // The directory is named after the process and cleared before opening, so a run that aborted
    // earlier cannot leave a store behind for this one.
    const auto dir = std::filesystem::temp_directory_path() / ("selvane-sync-bench-" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir);
    auto db = std::move(database::Database::open(dir)).value();
    pegout_scheduler::PegoutScheduler scheduler(kDepth, {}, chain.start, db, nullptr, 0, bitcoin::Network::Regtest);
    std::mutex lock;
    const auto calls_before = client.rpc().calls_made();
    const auto waited_before = client.rpc().time_in_calls();
    state.ResumeTiming();

    const auto started = Clock::now();
    auto result = pegout_scheduler::sync_pegout_scheduler(lock, scheduler, client, chain.checkpoint);
    const auto elapsed = Clock::now() - started;

    state.PauseTiming();
    if (!result) state.SkipWithError(result.error().display().c_str());
    // The client's time spent in calls is diffed across the run and subtracted from the wall time.
    // What remains is our own code's share.
    ours_seconds += std::chrono::duration<double>(elapsed - (client.rpc().time_in_calls() - waited_before)).count();
    calls += static_cast<double>(client.rpc().calls_made() - calls_before);
    ++runs;
    std::filesystem::remove_all(dir);
    state.ResumeTiming();
  }
  // With Iterations(1), runs is 1. For example, 2 s of our own time spread over 1,000 blocks gives
  // 2,000 µs per block.
  const double per_block = ours_seconds / runs / kBlocks;
  state.counters["ours_us_per_block"] = per_block * 1e6;
  state.counters["rpc_calls_per_block"] = calls / runs / kBlocks;
  state.counters["block_parse_us"] = parse_seconds * 1e6;
  state.counters["ratio_to_block_parse"] = per_block / parse_seconds;
}
BENCHMARK(BM_SyncThousandBlocks)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
