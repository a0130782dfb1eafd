#pragma once
// The member's gRPC service: the shared server state and the handlers of the
// 25 methods of selvane.Selvane.
//
// One `SelvaneService` exists per process. Start-up assembles its parts
// (`ServiceParts`) and the gRPC router keeps it behind a shared handle for
// the life of the server. Every field outside the four locks is written
// once, at construction, and only read afterwards.
//
// Locks. `coordinator_lock_` (no data) keeps GetPsbt and FinalizeSigning
// from overlapping; `nonces_` guards the signer's nonce slot; `scheduler_`
// guards the pegout scheduler for a whole chain synchronisation or while a
// signed transaction is added; `dkg_` guards the DKG slot. The only nesting
// is coordinator lock, then scheduler lock; round 2 releases the nonce lock
// before it takes the scheduler lock; nothing is taken while the scheduler
// lock is held. Every wait for one of them ends when the call's stop token
// is requested (client gone, time limit passed), before the handler has
// changed anything. At most kMaxLockWaiters calls wait for each lock: each
// holds a worker thread meanwhile, and calls that need no lock must always
// find one; a call beyond that is answered busy at once (lock_not_taken).
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <stop_token>

#include "bin/service/log_rate.h"
#include "bitcoind/client.h"
#include "client/src/jwt.h"
#include "config/cli.h"
#include "database/database.h"
#include "dkg/session.h"
#include "frost/identifier.h"
#include "pegout_scheduler/pegout_scheduler.h"
#include "rpc/selvane.h"
#include "signer/signer.h"
#include "telemetry/metrics.h"
#include "util/network.h"
#include "util/stop_mutex.h"
#include "wallet/validation.h"

namespace selvane::service {

using Clock = std::chrono::steady_clock;

// Calls that may wait at once for one lock of the service. Four locks of
// this many stay within the spare threads the worker pool starts for them.
inline constexpr std::size_t kMaxLockWaiters = 16;

// The limit of each node call HealthCheck makes (it makes up to three): a
// health probe gets its answer within seconds whatever the node does.
inline constexpr std::chrono::milliseconds kHealthNodeCallLimit{1500};

// Lines written per second for requests refused by authentication.
inline constexpr std::size_t kRefusalLinesPerSecond = 10;

// The DKG slot while the member has no key package: the session and what of
// it was last written to the log (dkg::report_dkg_state keeps that up).
using DkgState = dkg::DkgState;

// Everything start-up assembles; the service takes it whole.
struct ServiceParts {
  config::CliConfig config;
  bitcoind::BitcoindClient bitcoind;
  database::Database db;
  pegout_scheduler::PegoutScheduler scheduler;
  frost::Identifier frost_id;
  std::optional<DkgState> dkg;            // present when no key package was stored
  std::uint64_t fall_back_fee_rate = 0;   // sat per 1000 weight units
  telemetry::TelemetryHandle telemetry;   // null: telemetry off
  std::uint16_t min_signers = 0;
  std::optional<client::JwtSecret> jwt_secret;  // none: authentication off
  util::Network network = util::Network::Regtest;
};

class SelvaneService final : public rpc::Selvane {
 public:
  // Takes the start instant as its last step.
  explicit SelvaneService(ServiceParts parts);

  rpc::Reply<Empty> health_check(rpc::Request<Empty> request) override;
  rpc::Reply<GetPendingPegoutsResponse> get_pending_pegouts(rpc::Request<Empty> request) override;
  rpc::StreamReply<GetFinalizedPegoutIdsResponse> get_finalized_pegout_ids(
      rpc::Request<GetFinalizedPegoutIdsRequest> request) override;
  rpc::Reply<GetGatewayAddressResponse> get_gateway_address(
      rpc::Request<GetGatewayAddressRequest> request) override;
  rpc::Reply<GetPublicKeyResponse> get_public_key(rpc::Request<Empty> request) override;
  rpc::Reply<DkgPayloads> get_dkg_payloads(rpc::Request<Empty> request) override;
  rpc::Reply<DkgPayloads> new_dkg_payload(rpc::Request<DkgPayload> request) override;
  rpc::Reply<SigningPackage> get_round1_signing_package(
      rpc::Request<SigningPackageRequest> request) override;
  rpc::Reply<SigningPackage> get_round2_signing_package(
      rpc::Request<SigningPackageRequest> request) override;
  rpc::Reply<FinalizeSigningResponse> signer_finalize(
      rpc::Request<FinalizeSignerRequest> request) override;
  rpc::Reply<Empty> abort_signing(rpc::Request<Empty> request) override;
  rpc::Reply<Empty> new_round1_signing_package(rpc::Request<SigningPackage> request) override;
  rpc::Reply<Empty> new_round2_signing_package(rpc::Request<SigningPackage> request) override;
  rpc::Reply<SigningPackage> get_psbt(rpc::Request<MakeTxRequest> request) override;
  rpc::Reply<SigningPackage> get_to_sign_package(rpc::Request<ToSignRequest> request) override;
  rpc::Reply<FinalizeSigningResponse> finalize_signing(
      rpc::Request<FinalizeSigningRequest> request) override;
  rpc::Reply<GetAllUtxosResponse> get_all_utxos(rpc::Request<Empty> request) override;
  rpc::Reply<WalletStateResponse> get_wallet_state(rpc::Request<Empty> request) override;
  rpc::Reply<Empty> reset_all_utxos(rpc::Request<ResetAllUtxosRequest> request) override;
  rpc::Reply<RecoverMissingUtxosResponse> recover_missing_utxos(
      rpc::Request<RecoverMissingUtxosRequest> request) override;
  rpc::Reply<GetSigningStatusResponse> get_signing_status(
      rpc::Request<GetSigningStatusRequest> request) override;
  rpc::Reply<GetSessionIdsResponse> get_session_ids(
      rpc::Request<GetSessionIdsRequest> request) override;
  rpc::Reply<GetTrackedTxsResponse> get_tracked_txs(rpc::Request<Empty> request) override;
  rpc::Reply<Empty> reset_wallet_state(rpc::Request<ResetWalletStateRequest> request) override;
  rpc::Reply<Empty> new_consensus_checkpoint(
      rpc::Request<ConsensusCheckpointRequest> request) override;

  // Read-only views for start-up and tests.
  const config::CliConfig& config() const { return config_; }
  const database::Database& db() const { return db_; }
  const frost::Identifier& frost_id() const { return frost_id_; }
  const telemetry::TelemetryHandle& telemetry() const { return telemetry_; }
  bool authentication_on() const { return jwt_secret_.has_value(); }
  // The token check, when there is a secret to check against.
  std::optional<rpc::Status> admit(const rpc::Metadata& metadata) const override;

 private:
  // Authentication: the first step of every method. Nothing means the call
  // may proceed.
  std::optional<rpc::Status> authenticate(const rpc::Metadata& metadata) const;
  // The chain synchronisation of NewConsensusCheckpoint and GetPsbt, under
  // the scheduler lock; nothing when the call ended while it waited for it.
  std::optional<pegout_scheduler::SyncResult<void>> sync_scheduler(const bitcoin::BlockHash& checkpoint,
                                                                   std::stop_token stop);
  // Keeps what a session PSBT this member was handed or built names (the
  // pegout of each output, the owner of each pegin input) as a hint for
  // learning the payment from the finalized block: it may choose between
  // requests an output pays alike and name a pegin not met here, nothing
  // more, as anyone can hand a member a package. An owner is kept only when
  // its gateway script is the script of the output its input spends, as
  // the wallet or the node shows it; one whose output the node no longer
  // holds waits unchecked for the block that spends it. Takes no lock and
  // costs time linear in the PSBT's inputs; a store failure is logged.
  void keep_session_tx(const bitcoin::Psbt& psbt, std::stop_token stop = {}) const;
  // The owners `psbt` names for its inputs, checked (see keep_session_tx).
  void check_owners(const bitcoin::Psbt& psbt, database::SessionTx& kept, const std::stop_token& stop) const;
  // Which change outputs of tracked transactions a session may spend: those
  // the node holds as confirmed outputs of its active chain. A call ended
  // by `stop` (the caller left) accepts none.
  wallet::ConfirmedOutput confirmed_output(std::stop_token stop) const;
  rpc::Reply<SigningPackage> take_package_without_nonces(const SigningPackageRequest& message);
  // The refusal of a session PSBT beyond the session limits or charging a
  // request beyond what it bears (signer::exceeded_charge under `fee`);
  // nothing when it is within them.
  std::optional<rpc::Status> refused_terms(const bitcoin::Psbt& psbt, const signer::FeePolicy& fee) const;
  // This member's fee rate (sat per 1000 weight units): its node's estimate
  // for the next block (conservative), else the fall-back rate when the node
  // gives none or fails to answer. GetPsbt builds at it; the signers pay no
  // more than it allows (fee_policy).
  std::uint64_t own_fee_rate(std::stop_token stop) const;
  signer::FeePolicy fee_policy(std::stop_token stop) const;

  config::CliConfig config_;
  Clock::time_point start_time_;
  util::StopMutex coordinator_lock_{kMaxLockWaiters};
  util::StopMutex nonces_mutex_{kMaxLockWaiters};
  signer::NonceSlot nonces_;
  bitcoind::BitcoindClient bitcoind_;
  database::Database db_;
  util::StopMutex scheduler_mutex_{kMaxLockWaiters};
  pegout_scheduler::PegoutScheduler scheduler_;
  frost::Identifier frost_id_;
  util::StopMutex dkg_mutex_{kMaxLockWaiters};
  std::optional<DkgState> dkg_;
  std::uint64_t fall_back_fee_rate_;
  telemetry::TelemetryHandle telemetry_;
  std::uint16_t min_signers_;
  std::optional<client::JwtSecret> jwt_secret_;
  util::Network network_;
  std::atomic<bool> health_check_running_{false};
  mutable LogRate refusal_log_{kRefusalLinesPerSecond};
};

}  // namespace selvane::service
