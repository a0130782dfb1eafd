/*
 * Builds ServerError payloads: an I/O error's display and debug text, and a DKG BadConfig from a
 * message.
 */
#include "bin/server/server_error.h"

namespace selvane::server {

util::PlatformError io_payload(const config::IoError& error) {
  return util::PlatformError(error.display(), error.debug());
}

ServerError bad_dkg_config(std::string message) {
  return ServerError(
      server_error::DkgStateMachine{dkg::DkgError(dkg::dkg_error::BadConfig{util::Message(std::move(message))})});
}

}  // namespace selvane::server
