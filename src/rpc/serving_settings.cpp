/*
 * Builds the per-method serving settings of selvane.Selvane. The constructor sets the worker
 * count, and `from_config` copies each field of a `config::GrpcConfig` into the chainable setters.
 * Each setter stores one value and returns `*this`. An optional left unset makes the getter fall
 * back to a default, or report that there is no limit.
 */
#include "rpc/serving_settings.h"

#include <algorithm>
#include <thread>

#include "rpc/detail/durations.h"

namespace selvane::rpc {

// At least 8 workers. `hardware_concurrency` may report 0 when unknown, so 4 cores still gives 8
// workers and 16 cores gives 16.
SelvaneServer::SelvaneServer(std::shared_ptr<Selvane> handler)
    : handler_(std::move(handler)),
      workers_(std::max<std::size_t>(8, std::thread::hardware_concurrency())) {}

SelvaneServer SelvaneServer::from_config(std::shared_ptr<Selvane> handler,
                                         const config::GrpcConfig& config) {
  SelvaneServer server(std::move(handler));
  if (config.accepts_gzip()) server.accept_compressed_gzip();
  if (config.sends_gzip()) server.send_compressed_gzip();
  // Both size limits are always stored here, so `kDefaultDecodingLimit` only applies to a server
  // built directly from the constructor.
  server.max_decoding_message_size(config.max_decoding_message_size);
  server.max_encoding_message_size(config.max_encoding_message_size);
  if (config.timeout) server.timeout(detail::to_nanoseconds(*config.timeout));
  // `kUnlimited` leaves the limit unset, so `connection_limit()` reports `nullopt` rather than
  // passing the sentinel on as a number.
  if (config.concurrency_limit_per_connection != config::GrpcConfig::kUnlimited) {
    server.concurrency_limit_per_connection(config.concurrency_limit_per_connection);
  }
  return server;
}

SelvaneServer& SelvaneServer::accept_compressed_gzip() {
  accept_gzip_ = true;
  return *this;
}
SelvaneServer& SelvaneServer::send_compressed_gzip() {
  send_gzip_ = true;
  return *this;
}
SelvaneServer& SelvaneServer::max_decoding_message_size(std::uint64_t bytes) {
  decoding_limit_ = bytes;
  return *this;
}
SelvaneServer& SelvaneServer::max_encoding_message_size(std::uint64_t bytes) {
  encoding_limit_ = bytes;
  return *this;
}
SelvaneServer& SelvaneServer::timeout(std::chrono::nanoseconds limit) {
  timeout_ = limit;
  return *this;
}
SelvaneServer& SelvaneServer::concurrency_limit_per_connection(std::uint64_t limit) {
  connection_limit_ = limit;
  return *this;
}
SelvaneServer& SelvaneServer::worker_threads(std::size_t count) {
  // A request for 0 workers still gets one.
  workers_ = std::max<std::size_t>(1, count);
  return *this;
}
SelvaneServer& SelvaneServer::max_connections(std::size_t count) {
  // Once set, this replaces the share of the descriptor limit that the server would otherwise
  // compute.
  connection_cap_ = std::max<std::size_t>(1, count);
  return *this;
}

}  // namespace selvane::rpc
