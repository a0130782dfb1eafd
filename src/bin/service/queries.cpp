// Health and wallet queries: they read the store or the node, write nothing
// and take no lock.
#include <chrono>

#include "bin/service/errors.h"
#include "bin/service/service.h"
#include "database/conversions.h"

namespace selvane::service {

namespace {

template <class M>
rpc::Response<M> answer(M message) {
  return rpc::Response<M>{{}, std::move(message)};
}

// "Failed to ...: {e}" is logged on its own before internal_error's line.
rpc::Status failed_read(std::string text) {
  service_log()->error("{}", text);
  return internal_status(text);
}

}  // namespace

rpc::Reply<Empty> SelvaneService::health_check(rpc::Request<Empty> request) {
  if (auto refused = authenticate(request.metadata)) return *refused;
  service_log()->info("Health check request received");
  if (!telemetry_) return answer(Empty{});
  // One check of the node at a time: a probe that finds one running answers
  // at once and leaves the node's status as that check will set it.
  if (health_check_running_.exchange(true)) return answer(Empty{});
  struct CheckDone {
    std::atomic<bool>& running;
    ~CheckDone() { running.store(false); }
  } done{health_check_running_};
  // A failed or late node call counts as syncing; the answer does not
  // depend on it, and a node that does not answer cannot hold the probe
  // longer than the node check's own limit per call.
  const auto syncing = pegout_scheduler::is_node_syncing(bitcoind_.with_time_limit(kHealthNodeCallLimit),
                                                         telemetry_, network_, config_.identifier);
  const std::string node_status = syncing.has_value() && !*syncing ? "up" : "syncing";
  const auto elapsed = Clock::now() - start_time_;
  const auto uptime = elapsed.count() < 0
                          ? 0
                          : static_cast<std::uint64_t>(
                                std::chrono::duration_cast<std::chrono::seconds>(elapsed).count());
  telemetry::SelvaneMetrics::set_health(telemetry_, network_, config_.identifier, uptime,
                                        {{"bitcoind", node_status}});
  return answer(Empty{});
}

rpc::Reply<GetPendingPegoutsResponse> SelvaneService::get_pending_pegouts(rpc::Request<Empty> request) {
  if (auto refused = authenticate(request.metadata)) return *refused;
  auto pending = db_.get_pending_pegouts();
  if (!pending) return internal_error(std::move(pending).error());
  GetPendingPegoutsResponse response;
  const auto now = std::chrono::system_clock::now();
  for (const auto& record : *pending) {
    *response.add_pending_pegouts() = database::pegout_request_to_proto(record, now);
  }
  return answer(std::move(response));
}

rpc::Reply<GetAllUtxosResponse> SelvaneService::get_all_utxos(rpc::Request<Empty> request) {
  if (auto refused = authenticate(request.metadata)) return *refused;
  auto utxos = db_.get_all_utxos();
  if (!utxos) return internal_error(std::move(utxos).error());
  GetAllUtxosResponse response;
  for (const auto& utxo : *utxos) {
    auto message = database::utxo_to_proto(utxo);
    if (!message) return internal_error(std::move(message).error());
    *response.add_utxos() = std::move(*message);
  }
  return answer(std::move(response));
}

rpc::Reply<WalletStateResponse> SelvaneService::get_wallet_state(rpc::Request<Empty> request) {
  if (auto refused = authenticate(request.metadata)) return *refused;
  auto state = database::wallet_state(db_);
  if (!state) return failed_read("Failed to get wallet state commitment: " + state.error().display());
  auto bytes = [](const merkle::Hash& hash) { return std::string(hash.begin(), hash.end()); };
  WalletStateResponse response;
  response.set_utxo_root(bytes(state->utxo_root));
  response.set_tracked_tx_root(bytes(state->tracked_tx_root));
  response.set_pending_pegouts_root(bytes(state->pending_pegouts_root));
  response.set_wallet_state_commitment(bytes(state->wallet_state_commitment));
  return answer(std::move(response));
}

rpc::Reply<GetTrackedTxsResponse> SelvaneService::get_tracked_txs(rpc::Request<Empty> request) {
  if (auto refused = authenticate(request.metadata)) return *refused;
  auto txs = db_.get_tracked_txs();
  if (!txs) return failed_read("Failed to get tracked txs: " + txs.error().display());
  GetTrackedTxsResponse response;
  const auto now = std::chrono::system_clock::now();
  for (const auto& tx : *txs) {
    auto message = database::tracked_tx_to_proto(tx, now);
    if (!message) return failed_read("Failed to get tracked txs: " + message.error().text);
    *response.add_tracked_txs() = std::move(*message);
  }
  return answer(std::move(response));
}

}  // namespace selvane::service
