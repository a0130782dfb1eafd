// Methods not served yet: each moves to the file of its group when built.
#include "bin/service/service.h"

namespace selvane::service {

// The answer is built directly. authenticate is never called, so any caller gets UNIMPLEMENTED
// rather than a refusal.
rpc::Reply<SigningPackage> SelvaneService::get_round1_signing_package(rpc::Request<SigningPackageRequest> /*request*/) {
  return rpc::Status(grpc::StatusCode::UNIMPLEMENTED, "not served yet");
}

// The request is ignored unread, as in every method of this group.
rpc::Reply<SigningPackage> SelvaneService::get_round2_signing_package(rpc::Request<SigningPackageRequest> /*request*/) {
  return rpc::Status(grpc::StatusCode::UNIMPLEMENTED, "not served yet");
}

// Gives UNIMPLEMENTED with "not served yet" and writes no log line, since rpc::Status is built
// without the status helper.
rpc::Reply<FinalizeSigningResponse> SelvaneService::signer_finalize(rpc::Request<FinalizeSignerRequest> /*request*/) {
  return rpc::Status(grpc::StatusCode::UNIMPLEMENTED, "not served yet");
}

rpc::Reply<Empty> SelvaneService::abort_signing(rpc::Request<Empty> /*request*/) {
  return rpc::Status(grpc::StatusCode::UNIMPLEMENTED, "not served yet");
}

// Nothing from the incoming signing package is stored or checked.
rpc::Reply<Empty> SelvaneService::new_round1_signing_package(rpc::Request<SigningPackage> /*request*/) {
  return rpc::Status(grpc::StatusCode::UNIMPLEMENTED, "not served yet");
}

rpc::Reply<Empty> SelvaneService::new_round2_signing_package(rpc::Request<SigningPackage> /*request*/) {
  return rpc::Status(grpc::StatusCode::UNIMPLEMENTED, "not served yet");
}

// No PSBT is built. Whatever the MakeTxRequest holds, the reply is UNIMPLEMENTED.
rpc::Reply<SigningPackage> SelvaneService::get_psbt(rpc::Request<MakeTxRequest> /*request*/) {
  return rpc::Status(grpc::StatusCode::UNIMPLEMENTED, "not served yet");
}

rpc::Reply<SigningPackage> SelvaneService::get_to_sign_package(rpc::Request<ToSignRequest> /*request*/) {
  return rpc::Status(grpc::StatusCode::UNIMPLEMENTED, "not served yet");
}

// Nothing is finalized or written to the store.
rpc::Reply<FinalizeSigningResponse> SelvaneService::finalize_signing(rpc::Request<FinalizeSigningRequest> /*request*/) {
  return rpc::Status(grpc::StatusCode::UNIMPLEMENTED, "not served yet");
}

rpc::Reply<GetSigningStatusResponse> SelvaneService::get_signing_status(rpc::Request<GetSigningStatusRequest> /*request*/) {
  return rpc::Status(grpc::StatusCode::UNIMPLEMENTED, "not served yet");
}

// No session ids are read.
rpc::Reply<GetSessionIdsResponse> SelvaneService::get_session_ids(rpc::Request<GetSessionIdsRequest> /*request*/) {
  return rpc::Status(grpc::StatusCode::UNIMPLEMENTED, "not served yet");
}

}  // namespace selvane::service
