// Read-only views of the coordinator's session PSBTs.
#include <limits>

#include "bin/service/errors.h"
#include "bin/service/service.h"
#include "bin/service/signing_support.h"

namespace selvane::service {

rpc::Reply<GetSigningStatusResponse> SelvaneService::get_signing_status(
    rpc::Request<GetSigningStatusRequest> request) {
  if (auto refused = authenticate(request.metadata)) return *refused;
  // An id that does not parse is answered as an internal error, and the store is not read.
  auto session = util::parse_session_id(signing::bytes_of(request.message.signing_session_id()));
  if (!session) return internal_error(HandlerError{session.error()});
  auto status = db_.get_signing_status(*session);
  if (!status) return internal_error(HandlerError{status.error()});
  GetSigningStatusResponse answer;
  // The switch maps each of the store's three statuses one to one onto the wire enum.
  switch (*status) {
    case database::SigningStatus::Running: answer.set_status(SigningStatus::RUNNING); break;
    case database::SigningStatus::Finalized: answer.set_status(SigningStatus::FINALIZED); break;
    case database::SigningStatus::Failed: answer.set_status(SigningStatus::FAILED); break;
  }
  return rpc::Response<GetSigningStatusResponse>{{}, std::move(answer)};
}

rpc::Reply<GetSessionIdsResponse> SelvaneService::get_session_ids(rpc::Request<GetSessionIdsRequest> request) {
  if (auto refused = authenticate(request.metadata)) return *refused;
  const std::uint32_t max_results = request.message.max_results();
  // The store lists one id fewer than it is asked for (and all for 0); ask
  // for one more so that max_results ids come back.
  const std::uint32_t asked =
      max_results == 0 || max_results == std::numeric_limits<std::uint32_t>::max() ? 0 : max_results + 1;
  // For example, max_results 5 asks the store for 6 and the loop stops at 5 ids. Both 0 and the
  // largest uint32 ask for 0, meaning all ids; the largest is sent as 0 because adding one to it
  // would wrap to 0.
  auto ids = db_.list_session_ids(asked);
  if (!ids) return internal_error(HandlerError{ids.error()});
  GetSessionIdsResponse answer;
  for (const auto& id : *ids) {
    // Caps the answer at max_results even if the store returns more; with max_results 0, every
    // listed id is copied.
    if (max_results != 0 && static_cast<std::uint32_t>(answer.data_size()) == max_results) break;
    answer.add_data(signing::as_field(id.bytes));
  }
  return rpc::Response<GetSessionIdsResponse>{{}, std::move(answer)};
}

}  // namespace selvane::service
