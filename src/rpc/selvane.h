#pragma once
// The handler interface of the service selvane.Selvane: one operation per
// method of the schema, in the schema's order. Each operation runs on a
// worker thread of the server, may block, and gives either a response or a
// gRPC status; the router turns either into the reply.
#include <grpcpp/support/status.h>

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <variant>

#include "proto/selvane.pb.h"
#include "rpc/port/call_status.h"
#include "util/result.h"

namespace selvane::rpc {

template <class M>
struct Request {
  Metadata metadata;
  M message;
  // The client's address as gRPC reports it ("ipv4:127.0.0.1:5000").
  std::string peer;
  // Requested when the client goes away or the request's time runs out; the
  // reply is discarded from then on.
  std::stop_token stop;
};

template <class M>
struct Response {
  Metadata metadata;  // sent as response headers
  M message;
};

template <class M>
using Reply = util::Result<Response<M>, Status>;

// The items of a server-streaming reply. `next` may block until an item is
// ready; nothing means the stream has ended. It is called from worker
// threads, one call at a time, each time the previous item has been
// written and `pause_after_item` has passed. The router waits that pause
// on a timer: a stream that paces its items holds no thread meanwhile.
template <class M>
class MessageStream {
 public:
  using Item = std::variant<M, Status>;
  virtual ~MessageStream() = default;
  virtual std::optional<Item> next() = 0;
  virtual std::chrono::milliseconds pause_after_item() const { return std::chrono::milliseconds(0); }
};

template <class M>
struct StreamResponse {
  Metadata metadata;
  std::unique_ptr<MessageStream<M>> stream;
};

template <class M>
using StreamReply = util::Result<StreamResponse<M>, Status>;

class Selvane {
 public:
  virtual ~Selvane() = default;

  // Judges a call from its headers alone, before anything else is done for
  // it (it is not counted, queued or read before): nothing lets it
  // through, else the answer it gets at once. Called on the port's own
  // threads, so it must not wait on anything.
  virtual std::optional<Status> admit(const Metadata& metadata) const {
    (void)metadata;
    return std::nullopt;
  }

  virtual Reply<Empty> health_check(Request<Empty> request) = 0;
  virtual Reply<GetPendingPegoutsResponse> get_pending_pegouts(Request<Empty> request) = 0;
  virtual StreamReply<GetFinalizedPegoutIdsResponse> get_finalized_pegout_ids(
      Request<GetFinalizedPegoutIdsRequest> request) = 0;
  virtual Reply<GetGatewayAddressResponse> get_gateway_address(
      Request<GetGatewayAddressRequest> request) = 0;
  virtual Reply<GetPublicKeyResponse> get_public_key(Request<Empty> request) = 0;
  virtual Reply<DkgPayloads> get_dkg_payloads(Request<Empty> request) = 0;
  virtual Reply<DkgPayloads> new_dkg_payload(Request<DkgPayload> request) = 0;
  virtual Reply<SigningPackage> get_round1_signing_package(
      Request<SigningPackageRequest> request) = 0;
  virtual Reply<SigningPackage> get_round2_signing_package(
      Request<SigningPackageRequest> request) = 0;
  virtual Reply<FinalizeSigningResponse> signer_finalize(
      Request<FinalizeSignerRequest> request) = 0;
  virtual Reply<Empty> abort_signing(Request<Empty> request) = 0;
  virtual Reply<Empty> new_round1_signing_package(Request<SigningPackage> request) = 0;
  virtual Reply<Empty> new_round2_signing_package(Request<SigningPackage> request) = 0;
  virtual Reply<SigningPackage> get_psbt(Request<MakeTxRequest> request) = 0;
  virtual Reply<SigningPackage> get_to_sign_package(Request<ToSignRequest> request) = 0;
  virtual Reply<FinalizeSigningResponse> finalize_signing(
      Request<FinalizeSigningRequest> request) = 0;
  virtual Reply<GetAllUtxosResponse> get_all_utxos(Request<Empty> request) = 0;
  virtual Reply<WalletStateResponse> get_wallet_state(Request<Empty> request) = 0;
  virtual Reply<Empty> reset_all_utxos(Request<ResetAllUtxosRequest> request) = 0;
  virtual Reply<RecoverMissingUtxosResponse> recover_missing_utxos(
      Request<RecoverMissingUtxosRequest> request) = 0;
  virtual Reply<GetSigningStatusResponse> get_signing_status(
      Request<GetSigningStatusRequest> request) = 0;
  virtual Reply<GetSessionIdsResponse> get_session_ids(Request<GetSessionIdsRequest> request) = 0;
  virtual Reply<GetTrackedTxsResponse> get_tracked_txs(Request<Empty> request) = 0;
  virtual Reply<Empty> reset_wallet_state(Request<ResetWalletStateRequest> request) = 0;
  virtual Reply<Empty> new_consensus_checkpoint(Request<ConsensusCheckpointRequest> request) = 0;
};

}  // namespace selvane::rpc
