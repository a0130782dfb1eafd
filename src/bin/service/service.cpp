#include "bin/service/service.h"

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

}  // namespace selvane::service
