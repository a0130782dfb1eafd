// Methods not served yet: each moves to the file of its group when built.
#include "bin/service/service.h"

namespace selvane::service {

// Answers with a status only, so no stream object is created and the router has nothing to pull.
rpc::StreamReply<GetFinalizedPegoutIdsResponse> SelvaneService::get_finalized_pegout_ids(rpc::Request<GetFinalizedPegoutIdsRequest> /*request*/) {
  return rpc::Status(grpc::StatusCode::UNIMPLEMENTED, "not served yet");
}

rpc::Reply<GetGatewayAddressResponse> SelvaneService::get_gateway_address(rpc::Request<GetGatewayAddressRequest> /*request*/) {
  return rpc::Status(grpc::StatusCode::UNIMPLEMENTED, "not served yet");
}

rpc::Reply<GetPublicKeyResponse> SelvaneService::get_public_key(rpc::Request<Empty> /*request*/) {
  return rpc::Status(grpc::StatusCode::UNIMPLEMENTED, "not served yet");
}

// The DKG methods read and write nothing.
rpc::Reply<DkgPayloads> SelvaneService::get_dkg_payloads(rpc::Request<Empty> /*request*/) {
  return rpc::Status(grpc::StatusCode::UNIMPLEMENTED, "not served yet");
}

rpc::Reply<DkgPayloads> SelvaneService::new_dkg_payload(rpc::Request<DkgPayload> /*request*/) {
  return rpc::Status(grpc::StatusCode::UNIMPLEMENTED, "not served yet");
}

// No lock is taken and the store is left as it was.
rpc::Reply<Empty> SelvaneService::reset_all_utxos(rpc::Request<ResetAllUtxosRequest> /*request*/) {
  return rpc::Status(grpc::StatusCode::UNIMPLEMENTED, "not served yet");
}

// Every item in the request is left unexamined.
rpc::Reply<RecoverMissingUtxosResponse> SelvaneService::recover_missing_utxos(rpc::Request<RecoverMissingUtxosRequest> /*request*/) {
  return rpc::Status(grpc::StatusCode::UNIMPLEMENTED, "not served yet");
}

rpc::Reply<Empty> SelvaneService::reset_wallet_state(rpc::Request<ResetWalletStateRequest> /*request*/) {
  return rpc::Status(grpc::StatusCode::UNIMPLEMENTED, "not served yet");
}

// The checkpoint request is discarded unread. No authentication or logging happens here either.
rpc::Reply<Empty> SelvaneService::new_consensus_checkpoint(rpc::Request<ConsensusCheckpointRequest> /*request*/) {
  return rpc::Status(grpc::StatusCode::UNIMPLEMENTED, "not served yet");
}

}  // namespace selvane::service
