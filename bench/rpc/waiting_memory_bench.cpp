// What the relay keeps while token holders' connections send zero-length
// DATA frames on calls without a token that wait for a place: 64
// connections, each with an admitted call (so no frame budget applies) and
// 4 health Checks waiting, each Check sent `frames` empty frames. Reported
// as the heap the connections hold after the frames, as a multiple
// ("x_before") of what they held with their calls waiting before any frame,
// measured in the same run, and in bytes per waiting call
// ("kept_per_call_B"). A relay that keeps what it is sent grows with
// `frames`; one that bounds it stays near 1.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <memory>
#include <string>
#include <vector>

#include "rpc/h2_frames.h"
#include "rpc/port/relay_connection.h"

namespace selvane::rpc {
namespace {

namespace h2 = testing::h2;
constexpr int kConnections = 64;
constexpr std::uint32_t kWaitingPerConnection = 4;
const std::string kCheck = "/grpc.health.v1.Health/Check";

std::size_t heap_in_use() { return mallinfo2().uordblks; }

void drain(port::RelayConnection& c) {
  do {
    c.to_grpc().consume(c.to_grpc().size());
    c.to_client().consume(c.to_client().size());
  } while (c.resume_client());
}

std::unique_ptr<port::RelayConnection> connect(port::RelayShared& shared, std::uint64_t id) {
  auto c = std::make_unique<port::RelayConnection>(shared, id, "ipv4:127.0.0.1:1", port::RelayClock::now());
  c->from_client(std::string(h2::kPreface) + h2::frame(h2::kSettings, 0, 0, ""));
  c->from_grpc(h2::frame(h2::kSettings, 0, 0, h2::setting(0x6, 8192)));
  drain(*c);
  return c;
}

void BM_EmptyFramesOnWaitingCalls(benchmark::State& state) {
  const auto frames = static_cast<std::size_t>(state.range(0));
  port::RelayShared shared;
  shared.tokened_path = [](std::string_view path) { return path.starts_with("/selvane.Selvane/"); };
  shared.bounds.untokened_overall = 1;
  shared.bounds.untokened_grace = std::chrono::minutes(10);
  // The one place, held by a call whose request is arriving.
  auto holder = connect(shared, 1);
  holder->from_client(h2::frame(h2::kHeaders, h2::kEndHeaders, 1, h2::request_block(kCheck)));
  drain(*holder);

  double before = 0, after = 0;
  for (auto _ : state) {
    const auto empty = heap_in_use();
    std::vector<std::unique_ptr<port::RelayConnection>> connections;
    for (int i = 0; i < kConnections; ++i) {
      auto c = connect(shared, 2 + static_cast<std::uint64_t>(i));
      c->from_client(h2::frame(h2::kHeaders, h2::kEndHeaders, 1, h2::request_block("/selvane.Selvane/GetPendingPegouts")));
      for (std::uint32_t k = 0; k < kWaitingPerConnection; ++k) {
        c->from_client(h2::frame(h2::kHeaders, h2::kEndHeaders, 3 + 2 * k, h2::request_block(kCheck)));
      }
      drain(*c);
      connections.push_back(std::move(c));
    }
    const auto waiting = heap_in_use();
    std::string burst;
    for (std::uint32_t k = 0; k < kWaitingPerConnection; ++k) burst += h2::frame(h2::kData, 0, 3 + 2 * k, "");
    std::string read;
    while (read.size() < 16 * 1024) read += burst;
    const auto rounds = frames * burst.size() / read.size();
    for (std::size_t round = 0; round < rounds; ++round) {
      for (auto& c : connections) {
        c->from_client(read);
        drain(*c);
        if (c->ending()) return state.SkipWithError(c->ending());
      }
    }
    const auto flooded = heap_in_use();
    before = static_cast<double>(waiting - empty);
    after = static_cast<double>(flooded - empty);
  }
  state.counters["x_before"] = after / before;
  state.counters["kept_per_call_B"] = after / (kConnections * kWaitingPerConnection);
}
BENCHMARK(BM_EmptyFramesOnWaitingCalls)->Arg(1000)->Arg(100000)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace selvane::rpc
