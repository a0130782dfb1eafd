// The member's program with a test handler around its service: the real
// start-up and stop, with HealthCheck made to misbehave on request so that
// tests can drive a panic in a handler, or a call that is still running
// while the member stops. SELVANE_TEST_HEALTH_CHECK picks the behaviour
// ("panic", "slow", or "stuck": never ends and ignores the stop); every
// other method is the real one. SELVANE_TEST_STOP_LIMIT_MS shortens the
// stop's time limit.
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <string>
#include <thread>

#include "bin/server/startup.h"
#include "util/panic.h"

namespace {

using namespace selvane;

// Stands for the process-wide state that exit() tears down (the loggers
// among it): it marks itself gone and, like a teardown with work to do,
// takes a moment about it.
struct ProcessState {
  std::atomic<bool> gone{false};
  ~ProcessState() {
    gone = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
  }
};
ProcessState process_state;

// A handler that never ends and keeps using the process state.
[[noreturn]] void run_stuck() {
  for (;;) {
    if (process_state.gone) {
      static const char kText[] = "stuck handler ran against torn-down process state\n";
      (void)!::write(2, kText, sizeof kText - 1);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

class TestHandler final : public rpc::Selvane {
 public:
  TestHandler(std::shared_ptr<service::SelvaneService> inner, std::string mode)
      : inner_(std::move(inner)), mode_(std::move(mode)) {}

  std::optional<rpc::Status> admit(const rpc::Metadata& metadata) const override { return inner_->admit(metadata); }

  rpc::Reply<Empty> health_check(rpc::Request<Empty> request) override {
    if (mode_ == "panic") util::panic("test handler panicked on purpose");
    if (mode_ == "slow") std::this_thread::sleep_for(std::chrono::seconds(3));
    if (mode_ == "stuck") run_stuck();
    return inner_->health_check(std::move(request));
  }

#define SELVANE_DELEGATE(op, Req, Resp) \
  rpc::Reply<Resp> op(rpc::Request<Req> request) override { return inner_->op(std::move(request)); }
  SELVANE_DELEGATE(get_pending_pegouts, Empty, GetPendingPegoutsResponse)
  SELVANE_DELEGATE(get_gateway_address, GetGatewayAddressRequest, GetGatewayAddressResponse)
  SELVANE_DELEGATE(get_public_key, Empty, GetPublicKeyResponse)
  SELVANE_DELEGATE(get_dkg_payloads, Empty, DkgPayloads)
  SELVANE_DELEGATE(new_dkg_payload, DkgPayload, DkgPayloads)
  SELVANE_DELEGATE(get_round1_signing_package, SigningPackageRequest, SigningPackage)
  SELVANE_DELEGATE(get_round2_signing_package, SigningPackageRequest, SigningPackage)
  SELVANE_DELEGATE(signer_finalize, FinalizeSignerRequest, FinalizeSigningResponse)
  SELVANE_DELEGATE(abort_signing, Empty, Empty)
  SELVANE_DELEGATE(new_round1_signing_package, SigningPackage, Empty)
  SELVANE_DELEGATE(new_round2_signing_package, SigningPackage, Empty)
  SELVANE_DELEGATE(get_psbt, MakeTxRequest, SigningPackage)
  SELVANE_DELEGATE(get_to_sign_package, ToSignRequest, SigningPackage)
  SELVANE_DELEGATE(finalize_signing, FinalizeSigningRequest, FinalizeSigningResponse)
  SELVANE_DELEGATE(get_all_utxos, Empty, GetAllUtxosResponse)
  SELVANE_DELEGATE(get_wallet_state, Empty, WalletStateResponse)
  SELVANE_DELEGATE(reset_all_utxos, ResetAllUtxosRequest, Empty)
  SELVANE_DELEGATE(recover_missing_utxos, RecoverMissingUtxosRequest, RecoverMissingUtxosResponse)
  SELVANE_DELEGATE(get_signing_status, GetSigningStatusRequest, GetSigningStatusResponse)
  SELVANE_DELEGATE(get_session_ids, GetSessionIdsRequest, GetSessionIdsResponse)
  SELVANE_DELEGATE(get_tracked_txs, Empty, GetTrackedTxsResponse)
  SELVANE_DELEGATE(reset_wallet_state, ResetWalletStateRequest, Empty)
  SELVANE_DELEGATE(new_consensus_checkpoint, ConsensusCheckpointRequest, Empty)
#undef SELVANE_DELEGATE

  rpc::StreamReply<GetFinalizedPegoutIdsResponse> get_finalized_pegout_ids(
      rpc::Request<GetFinalizedPegoutIdsRequest> request) override {
    return inner_->get_finalized_pegout_ids(std::move(request));
  }

 private:
  std::shared_ptr<service::SelvaneService> inner_;
  std::string mode_;
};

}  // namespace

int main(int argc, char** argv) {
  const char* mode = std::getenv("SELVANE_TEST_HEALTH_CHECK");
  std::chrono::milliseconds stop_limit = server::kStopTimeLimit;
  if (const char* limit = std::getenv("SELVANE_TEST_STOP_LIMIT_MS")) stop_limit = std::chrono::milliseconds(std::atoll(limit));
  return server::process_entry(
      argc, argv,
      [mode](std::shared_ptr<service::SelvaneService> state) {
        return std::make_shared<TestHandler>(std::move(state), mode ? mode : "");
      },
      stop_limit);
}
