// What bounding an answer's structure costs: reading a node's answer
// through the bounded parse (a counting pass, then the document) as a
// multiple of parsing it into a document at once ("x_unbounded", measured
// in the same run), for the answers the scheduler reads most: a block at
// verbosity 0 (one long hex string) and a verbose block listing the txids
// of a full block.
#include <benchmark/benchmark.h>

#include <malloc.h>

#include <chrono>
#include <string>

#include <nlohmann/json.hpp>

#include "bitcoind/detail/bounded_json.h"
#include "bitcoind/rpc.h"

namespace selvane::bitcoind {
namespace {

using Clock = std::chrono::steady_clock;

std::string hex_block_answer() {
  // A block of 2 MB, as hex.
  return R"({"result":")" + std::string(4'000'000, 'a') + R"(","error":null,"id":1})";
}

std::string verbose_block_answer() {
  std::string txids;
  for (int i = 0; i < 16'000; ++i) txids += (i ? ",\"" : "\"") + std::string(64, 'c') + "\"";
  return R"({"result":{"hash":")" + std::string(64, 'b') +
         R"(","confirmations":1,"height":7,"time":1,"tx":[)" + txids + R"(]},"error":null,"id":1})";
}

const std::string& answer(int which) {
  static const std::string hex = hex_block_answer();
  static const std::string verbose = verbose_block_answer();
  return which == 0 ? hex : verbose;
}

double seconds_unbounded(const std::string& text, int rounds) {
  const auto start = Clock::now();
  for (int i = 0; i < rounds; ++i) benchmark::DoNotOptimize(nlohmann::json::parse(text));
  return std::chrono::duration<double>(Clock::now() - start).count() / rounds;
}

void BM_BoundedAnswerParse(benchmark::State& state) {
  const std::string& text = answer(static_cast<int>(state.range(0)));
  const double baseline = seconds_unbounded(text, 20);
  const detail::JsonBounds bounds{512, answer_values::kContents};
  const auto start = Clock::now();
  for (auto _ : state) {
    auto parsed = detail::parse_bounded(text, bounds);
    if (!parsed) state.SkipWithError("refused");
    benchmark::DoNotOptimize(parsed);
  }
  const double per_iteration =
      std::chrono::duration<double>(Clock::now() - start).count() / static_cast<double>(state.iterations());
  state.counters["x_unbounded"] = per_iteration / baseline;
  state.SetLabel(state.range(0) == 0 ? "hex block" : "verbose block");
}
BENCHMARK(BM_BoundedAnswerParse)->Arg(0)->Arg(1)->Iterations(20)->Unit(benchmark::kMillisecond)->UseRealTime();

// The largest transaction a block can hold, as getrawtransaction shows it at
// verbosity 2, is one of empty witness items: one JSON value per weight
// unit, up to the block's 4,000,000. Reading it within the transaction
// bound: its time as a multiple of parsing a verbose block ("x_verbose_block",
// measured in the same run), and the heap the parsed answer holds
// ("heap_mib", and "heap_x_text", a multiple of the answer's length).
std::string witness_heavy_answer() {
  constexpr std::size_t kItems = answer_values::kMaxBlockWeight - 4'000;
  std::string items;
  items.reserve(kItems * 3);
  for (std::size_t i = 0; i < kItems; ++i) items += i ? ",\"\"" : "\"\"";
  return R"({"result":{"txid":")" + std::string(64, 'a') + R"(","hex":")" + std::string(64, 'b') +
         R"(","vin":[{"txid":")" + std::string(64, 'c') +
         R"(","vout":0,"txinwitness":[)" + items +
         R"(],"prevout":{"value":0.001,"scriptPubKey":{"hex":"51"}},"sequence":0}],"vout":[]},"error":null,"id":1})";
}

std::size_t heap_in_use() {
  const struct mallinfo2 info = mallinfo2();
  return info.uordblks + info.hblkhd;
}

void BM_WitnessHeavyTransaction(benchmark::State& state) {
  const std::string text = witness_heavy_answer();
  const detail::JsonBounds bounds{512, answer_values::kTransaction};
  const std::string& block = answer(1);
  const auto block_start = Clock::now();
  for (int i = 0; i < 3; ++i) benchmark::DoNotOptimize(detail::parse_bounded(block, {512, answer_values::kContents}));
  const double block_seconds = std::chrono::duration<double>(Clock::now() - block_start).count() / 3;
  double heap = 0;
  const auto start = Clock::now();
  for (auto _ : state) {
    const std::size_t before = heap_in_use();
    auto parsed = detail::parse_bounded(text, bounds);
    if (!parsed) state.SkipWithError("refused");
    heap = static_cast<double>(heap_in_use() - before);
    benchmark::DoNotOptimize(parsed);
  }
  const double per_iteration =
      std::chrono::duration<double>(Clock::now() - start).count() / static_cast<double>(state.iterations());
  state.counters["x_verbose_block"] = per_iteration / block_seconds;
  state.counters["heap_mib"] = heap / (1024.0 * 1024.0);
  state.counters["heap_x_text"] = heap / static_cast<double>(text.size());
}
BENCHMARK(BM_WitnessHeavyTransaction)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace selvane::bitcoind
