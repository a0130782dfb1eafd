/*
 * Implements every Selvane operation by recording the call and then answering with whatever the
 * test has put in the public fields. Each unary operation comes from the SELVANE_FAKE macro and
 * goes through answer, which calls record first. It then returns the configured status if one is
 * set, and otherwise a response carrying response_metadata and the message stored in responses
 * under the operation's name. The finalized-pegout stream is recorded the same way, but it returns
 * a stream that copies stream_items and before_stream_item at the moment of the call. record
 * appends to calls_ under mutex_ and runs the during hook only after releasing the lock, so a hook
 * that blocks never holds up calls().
 */
#pragma once
// A stand-in for the service handlers: records every call it gets and
// answers with what the test configured.
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "rpc/selvane.h"

namespace selvane::rpc::testing {

// One recorded call: the operation name that record was given, the request's metadata, the request
// message serialized again, and the peer string.
struct SeenCall {
  std::string operation;
  Metadata metadata;
  std::string request;  // the decoded request, encoded again
  std::string peer;
};

class FakeSelvane : public Selvane {
 public:
  // When set, every operation answers with this status.
  std::optional<Status> status;
  // Encoded response message by operation name; default: the empty message.
  std::map<std::string, std::string> responses;
  // Sent with every successful answer and with the stream's opening; it is not used when status is
  // set, because the status is returned instead.
  Metadata response_metadata;
  // Items of the finalized-pegout stream.
  std::vector<std::variant<GetFinalizedPegoutIdsResponse, Status>> stream_items;
  // Runs before each item of the finalized-pegout stream is handed over.
  std::function<void()> before_stream_item;
  // Runs inside every operation before it answers.
  std::function<void(const std::string& operation, std::stop_token stop)> during;

  // Returns a copy taken under the lock, so a test can look at it while handlers on other threads
  // keep appending.
  std::vector<SeenCall> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }

// Each expansion overrides one operation and forwards to answer with the operation's name as text,
// for example "get_public_key", which is also the key looked up in responses.
#define SELVANE_FAKE(op, Req, Resp)                          \
  Reply<Resp> op(Request<Req> request) override {            \
    return answer<Req, Resp>(#op, std::move(request));       \
  }
  SELVANE_FAKE(health_check, Empty, Empty)
  SELVANE_FAKE(get_pending_pegouts, Empty, GetPendingPegoutsResponse)
  SELVANE_FAKE(get_gateway_address, GetGatewayAddressRequest, GetGatewayAddressResponse)
  SELVANE_FAKE(get_public_key, Empty, GetPublicKeyResponse)
  SELVANE_FAKE(get_dkg_payloads, Empty, DkgPayloads)
  SELVANE_FAKE(new_dkg_payload, DkgPayload, DkgPayloads)
  SELVANE_FAKE(get_round1_signing_package, SigningPackageRequest, SigningPackage)
  SELVANE_FAKE(get_round2_signing_package, SigningPackageRequest, SigningPackage)
  SELVANE_FAKE(signer_finalize, FinalizeSignerRequest, FinalizeSigningResponse)
  SELVANE_FAKE(abort_signing, Empty, Empty)
  SELVANE_FAKE(new_round1_signing_package, SigningPackage, Empty)
  SELVANE_FAKE(new_round2_signing_package, SigningPackage, Empty)
  SELVANE_FAKE(get_psbt, MakeTxRequest, SigningPackage)
  SELVANE_FAKE(get_to_sign_package, ToSignRequest, SigningPackage)
  SELVANE_FAKE(finalize_signing, FinalizeSigningRequest, FinalizeSigningResponse)
  SELVANE_FAKE(get_all_utxos, Empty, GetAllUtxosResponse)
  SELVANE_FAKE(get_wallet_state, Empty, WalletStateResponse)
  SELVANE_FAKE(reset_all_utxos, ResetAllUtxosRequest, Empty)
  SELVANE_FAKE(recover_missing_utxos, RecoverMissingUtxosRequest, RecoverMissingUtxosResponse)
  SELVANE_FAKE(get_signing_status, GetSigningStatusRequest, GetSigningStatusResponse)
  SELVANE_FAKE(get_session_ids, GetSessionIdsRequest, GetSessionIdsResponse)
  SELVANE_FAKE(get_tracked_txs, Empty, GetTrackedTxsResponse)
  SELVANE_FAKE(reset_wallet_state, ResetWalletStateRequest, Empty)
  SELVANE_FAKE(new_consensus_checkpoint, ConsensusCheckpointRequest, Empty)
#undef SELVANE_FAKE

  StreamReply<GetFinalizedPegoutIdsResponse> get_finalized_pegout_ids(
      Request<GetFinalizedPegoutIdsRequest> request) override {
    record("get_finalized_pegout_ids", request);
    // A configured status ends the call before any stream exists, so no item is read and
    // before_stream_item never runs.
    if (status) return *status;
    struct Items : MessageStream<GetFinalizedPegoutIdsResponse> {
      std::vector<Item> items;
      std::function<void()> before_item;
      std::size_t next_index = 0;
      // before_item runs on every pull, including the last one that finds the end; three items
      // therefore cause four runs of the hook.
      std::optional<Item> next() override {
        if (before_item) before_item();
        if (next_index == items.size()) return std::nullopt;
        return items[next_index++];
      }
    };
    auto stream = std::make_unique<Items>();
    // Both values are copied now, so changing stream_items or before_stream_item after the call
    // has begun does not change this stream.
    stream->items = stream_items;
    stream->before_item = before_stream_item;
    return StreamResponse<GetFinalizedPegoutIdsResponse>{response_metadata, std::move(stream)};
  }

 private:
  template <class Req>
  void record(const std::string& operation, const Request<Req>& request) {
    {
      std::lock_guard lock(mutex_);
      calls_.push_back(
          {operation, request.metadata, request.message.SerializeAsString(), request.peer});
    }
    // The call is already in calls_ when the hook runs, so it stays recorded even if the hook
    // blocks or never returns.
    if (during) during(operation, request.stop);
  }

  template <class Req, class Resp>
  Reply<Resp> answer(const std::string& operation, Request<Req> request) {
    record(operation, request);
    if (status) return *status;
    // An operation with no entry in responses answers with a default-constructed message.
    Response<Resp> response;
    response.metadata = response_metadata;
    if (auto it = responses.find(operation); it != responses.end()) {
      response.message.ParseFromString(it->second);
    }
    return response;
  }

  mutable std::mutex mutex_;
  std::vector<SeenCall> calls_;
};

}  // namespace selvane::rpc::testing
