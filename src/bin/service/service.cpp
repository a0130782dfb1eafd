/*
 * Builds the service from its start-up parts and holds three helpers the handlers share: a chain
 * synchronisation run under the scheduler lock, and this member's fee rate and fee policy. The fee
 * rate comes from the node's estimate, with the call's latency recorded each time, and falls back
 * to the configured rate when no estimate comes.
 */
#include "bin/service/service.h"

#include "util/fee.h"

namespace selvane::service {

SelvaneService::SelvaneService(ServiceParts parts)
    : config_(std::move(parts.config)),
      bitcoind_(std::move(parts.bitcoind)),
      db_(std::move(parts.db)),
      scheduler_(std::move(parts.scheduler)),
      frost_id_(parts.frost_id),
      dkg_(std::move(parts.dkg)),
      fall_back_fee_rate_(parts.fall_back_fee_rate),
      telemetry_(std::move(parts.telemetry)),
      min_signers_(parts.min_signers),
      jwt_secret_(std::move(parts.jwt_secret)),
      network_(parts.network) {
  start_time_ = Clock::now();
}

std::optional<pegout_scheduler::SyncResult<void>> SelvaneService::sync_scheduler(
    const bitcoin::BlockHash& checkpoint, std::stop_token stop) {
  auto scheduler = util::lock_unless_stopped(scheduler_mutex_, stop);
  if (!scheduler) return std::nullopt;
  auto synced = pegout_scheduler::sync_and_store_tip(scheduler_, bitcoind_, checkpoint, stop);
  // A sync ended by the stop token returns nullopt, the same as a lock wait that ended, so callers
  // treat both as the caller having gone; any other sync error is returned to them.
  if (!synced && synced.error().is<pegout_scheduler::pegout_scheduler_sync_error::Stopped>()) return std::nullopt;
  return synced;
}

std::uint64_t SelvaneService::own_fee_rate(std::stop_token stop) const {
  const auto asked = Clock::now();
  auto estimate = bitcoind_.with_stop(std::move(stop)).estimate_smart_fee(1, bitcoind::EstimateMode::Conservative);
  telemetry::SelvaneMetrics::observe_bitcoind_rpc_latency(telemetry_, network_, config_.identifier,
                                                          "estimate_smart_fee", telemetry::elapsed_ms(asked));
  // A failed call and an answer that carries no rate both fall through to the fall-back rate.
  if (estimate && estimate->fee_rate_per_kvb)
    return util::fee_rate_from_btc_per_kvb(estimate->fee_rate_per_kvb->to_sat());
  return fall_back_fee_rate_;
}

signer::FeePolicy SelvaneService::fee_policy(std::stop_token stop) const {
  return signer::FeePolicy{own_fee_rate(std::move(stop)), config_.fee_rate_diff_percentage};
}

}  // namespace selvane::service
