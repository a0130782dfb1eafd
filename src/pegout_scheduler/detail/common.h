#pragma once
// What the scheduler's source files share: its logger, the texts its log
// lines use, and the timing of node calls.
#include <chrono>
#include <cstdint>
#include <limits>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "pegout_scheduler/pegout_scheduler.h"
#include "util/log.h"
#include "util/panic.h"

namespace selvane::pegout_scheduler::detail {

const std::shared_ptr<spdlog::logger>& log();

inline std::string hex(const BlockHash& h) { return h.to_display_hex(); }
inline std::string hex(const Txid& t) { return t.to_display_hex(); }

template <class T>
std::string debug_list(const std::vector<T>& items) {
  return util::debug_of(items, false);
}

// Txids as a debug list of quoted display texts.
std::string quoted_txids(const std::vector<Txid>& txids);
// Outpoints as a debug set: {txid:vout, ...}.
std::string outpoint_set_text(const std::set<OutPoint>& outpoints);

inline constexpr std::uint64_t kMaxHeaderTime = std::numeric_limits<std::uint32_t>::max();
bitcoind::ClientError header_time_error();
PegoutSchedulerSyncError cant_connect();
// A node call's failure as the synchronisation's: Stopped when the call was
// cut short because its caller left, else Rpc.
PegoutSchedulerSyncError node_error(bitcoind::ClientError error);

}  // namespace selvane::pegout_scheduler::detail

namespace selvane::pegout_scheduler {

template <class F>
auto PegoutScheduler::timed(std::string_view label, F&& call) const {
  const auto started = std::chrono::steady_clock::now();
  auto result = call();
  telemetry::SelvaneMetrics::observe_bitcoind_rpc_latency(metrics_, network_, self_id_, label,
                                                          telemetry::elapsed_ms(started));
  return result;
}

}  // namespace selvane::pegout_scheduler
