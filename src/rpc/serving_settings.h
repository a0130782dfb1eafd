#pragma once
// The per-method serving settings of selvane.Selvane. Both the router that
// applies them and the server that builds it read them from here.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "config/toml.h"
#include "rpc/selvane.h"

namespace selvane::rpc {

// The per-method serving settings, shared by all 25 methods, and the handler
// object they are served over. A copy shares the handler object.
class SelvaneServer {
 public:
  static constexpr std::string_view kServiceName = "selvane.Selvane";
  static constexpr std::uint64_t kDefaultDecodingLimit = 4 * 1024 * 1024;

  explicit SelvaneServer(std::shared_ptr<Selvane> handler);

  // The settings a main TOML file (or its defaults) gives.
  static SelvaneServer from_config(std::shared_ptr<Selvane> handler,
                                   const config::GrpcConfig& config);

  // gzip is the only compression there is.
  SelvaneServer& accept_compressed_gzip();
  SelvaneServer& send_compressed_gzip();
  SelvaneServer& max_decoding_message_size(std::uint64_t bytes);
  SelvaneServer& max_encoding_message_size(std::uint64_t bytes);
  SelvaneServer& timeout(std::chrono::nanoseconds limit);
  SelvaneServer& concurrency_limit_per_connection(std::uint64_t limit);
  SelvaneServer& worker_threads(std::size_t count);
  // Connections open at once; by default a share of the descriptor limit
  // (rpc/port/acceptor.h).
  SelvaneServer& max_connections(std::size_t count);

  const std::shared_ptr<Selvane>& handler() const { return handler_; }
  bool accepts_gzip() const { return accept_gzip_; }
  bool sends_gzip() const { return send_gzip_; }
  std::uint64_t decoding_limit() const { return decoding_limit_.value_or(kDefaultDecodingLimit); }
  std::optional<std::uint64_t> encoding_limit() const { return encoding_limit_; }
  std::optional<std::chrono::nanoseconds> time_limit() const { return timeout_; }
  std::optional<std::uint64_t> connection_limit() const { return connection_limit_; }
  std::size_t workers() const { return workers_; }
  std::optional<std::size_t> connection_cap() const { return connection_cap_; }

 private:
  std::shared_ptr<Selvane> handler_;
  bool accept_gzip_ = false;
  bool send_gzip_ = false;
  std::optional<std::uint64_t> decoding_limit_;
  std::optional<std::uint64_t> encoding_limit_;
  std::optional<std::chrono::nanoseconds> timeout_;
  std::optional<std::uint64_t> connection_limit_;
  std::size_t workers_;
  std::optional<std::size_t> connection_cap_;
};

}  // namespace selvane::rpc
