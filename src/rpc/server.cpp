#include "rpc/server.h"

#include <arpa/inet.h>
#include <grpcpp/grpcpp.h>
#include <grpcpp/health_check_service_interface.h>
#include <grpcpp/resource_quota.h>
#include <sys/resource.h>

#include <algorithm>
#include <charconv>
#include <climits>
#include <limits>
#include <mutex>
#include <thread>

#include "rpc/detail/acceptor.h"
#include "rpc/detail/health.h"
#include "rpc/detail/reflection.h"
#include "rpc/detail/relay.h"
#include "rpc/detail/router.h"
#include "util/log.h"

namespace selvane::rpc {

std::optional<std::string> Metadata::get(std::string_view key) const {
  // The first of equal keys: find may give any of them.
  auto it = entries_.lower_bound(std::string(key));
  if (it == entries_.end() || it->first != key) return std::nullopt;
  return it->second;
}

SelvaneServer::SelvaneServer(std::shared_ptr<Selvane> handler)
    : handler_(std::move(handler)),
      workers_(std::max<std::size_t>(8, std::thread::hardware_concurrency())) {}

namespace {

std::chrono::nanoseconds to_nanoseconds(const config::Duration& d) {
  // Beyond two centuries is as good as forever, and fits the clock.
  constexpr std::uint64_t kMaxSecs = 200ull * 365 * 24 * 3600;
  auto secs = std::min(d.secs, kMaxSecs);
  return std::chrono::seconds(secs) + std::chrono::nanoseconds(d.nanos);
}

int to_milliseconds(const config::Duration& d) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(to_nanoseconds(d)).count();
  return static_cast<int>(std::min<std::int64_t>(ms, INT_MAX));
}

// gRPC takes in a request message whole, whatever length its frame
// announces, before the router or gRPC's own receive limit can look at it:
// a client could make it buffer gigabytes before being refused. The memory
// quota is what bounds that: when the connections hold more than it, gRPC
// resets streams to get the memory back. Requests within the decoding
// limit, a few at a time, stay well under it.
std::optional<std::size_t> memory_quota(std::uint64_t decoding_limit) {
  constexpr std::uint64_t kWorkingMemory = 32u << 20;
  constexpr std::uint64_t kMessagesInFlight = 4;
  constexpr std::uint64_t kLargest = std::numeric_limits<std::size_t>::max();
  if (decoding_limit > (kLargest - kWorkingMemory) / kMessagesInFlight) return std::nullopt;
  return static_cast<std::size_t>(kMessagesInFlight * decoding_limit + kWorkingMemory);
}

int clamp_int(std::uint32_t v) { return static_cast<int>(std::min<std::uint32_t>(v, INT_MAX)); }

// Read after start-up has raised the soft limit to the hard one.
std::size_t default_connection_cap() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return detail::connection_cap(1024);
  return detail::connection_cap(limit.rlim_cur);
}

}  // namespace

SelvaneServer SelvaneServer::from_config(std::shared_ptr<Selvane> handler,
                                         const config::GrpcConfig& config) {
  SelvaneServer server(std::move(handler));
  if (config.accepts_gzip()) server.accept_compressed_gzip();
  if (config.sends_gzip()) server.send_compressed_gzip();
  server.max_decoding_message_size(config.max_decoding_message_size);
  server.max_encoding_message_size(config.max_encoding_message_size);
  if (config.timeout) server.timeout(to_nanoseconds(*config.timeout));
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
  workers_ = std::max<std::size_t>(1, count);
  return *this;
}
SelvaneServer& SelvaneServer::max_connections(std::size_t count) {
  connection_cap_ = std::max<std::size_t>(1, count);
  return *this;
}

std::string SocketAddress::to_string() const {
  return (ipv6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

util::Result<SocketAddress, GrpcServerError> parse_socket_address(std::string_view text) {
  auto fail = [&](std::string_view why) {
    return GrpcServerError(grpc_server_error::Address{util::Message(std::string(why))});
  };
  SocketAddress address;
  std::string_view port_text;
  if (!text.empty() && text.front() == '[') {
    auto close = text.find(']');
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') {
      return fail("invalid socket address syntax");
    }
    address.host = std::string(text.substr(1, close - 1));
    address.ipv6 = true;
    port_text = text.substr(close + 2);
    in6_addr parsed{};
    if (inet_pton(AF_INET6, address.host.c_str(), &parsed) != 1) {
      return fail("invalid socket address syntax");
    }
  } else {
    auto colon = text.rfind(':');
    if (colon == std::string_view::npos) return fail("invalid socket address syntax");
    address.host = std::string(text.substr(0, colon));
    port_text = text.substr(colon + 1);
    in_addr parsed{};
    // inet_pton takes only the dotted-quad form, no host names.
    if (inet_pton(AF_INET, address.host.c_str(), &parsed) != 1) {
      return fail("invalid socket address syntax");
    }
  }
  auto [end, ec] =
      std::from_chars(port_text.data(), port_text.data() + port_text.size(), address.port);
  if (port_text.empty() || ec != std::errc() || end != port_text.data() + port_text.size()) {
    return fail("invalid socket address syntax");
  }
  return address;
}

util::Result<std::unique_ptr<GrpcServer>, GrpcServerError> GrpcServer::start(
    const SocketAddress& address, const config::GrpcConfig& config,
    std::shared_ptr<Selvane> handler) {
  return start(address, config, SelvaneServer::from_config(std::move(handler), config));
}

util::Result<std::unique_ptr<GrpcServer>, GrpcServerError> GrpcServer::start(
    const SocketAddress& address, const config::GrpcConfig& config, SelvaneServer service) {
  std::unique_ptr<GrpcServer> server(new GrpcServer);
  bool accept_gzip = service.accepts_gzip();
  const auto decoding_limit = service.decoding_limit();
  const auto cap = service.connection_cap().value_or(default_connection_cap());
  server->acceptor_ = SELVANE_TRY(detail::Acceptor::listen(address));
  server->port_ = server->acceptor_->port();
  server->router_ = std::make_unique<detail::Router>(std::move(service));

  // gRPC's own health service would read its requests without the
  // decoding limit; the setting is process-wide, so it is set every time.
  grpc::EnableDefaultHealthCheckService(false);
  grpc::ServerBuilder builder;
  // The port is ours (detail::Acceptor): gRPC's own listener stops for good
  // the first time the process runs out of descriptors.
  server->external_ = builder.experimental().AddExternalConnectionAcceptor(
      grpc::ServerBuilder::experimental_type::ExternalConnectionType::FROM_FD,
      grpc::InsecureServerCredentials());
  // The router applies its own message size limits, and inflates gzip
  // requests itself: gRPC would inflate them without any bound.
  builder.SetMaxReceiveMessageSize(-1);
  if (auto bytes = memory_quota(decoding_limit)) {
    grpc::ResourceQuota quota;
    quota.Resize(*bytes);
    builder.SetResourceQuota(quota);
  }
  builder.AddChannelArgument(GRPC_ARG_ENABLE_PER_MESSAGE_DECOMPRESSION, 0);
  builder.SetMaxSendMessageSize(-1);
  builder.SetCompressionAlgorithmSupportStatus(GRPC_COMPRESS_DEFLATE, false);
  builder.SetCompressionAlgorithmSupportStatus(GRPC_COMPRESS_GZIP, accept_gzip);
  if (config.initial_stream_window_size) {
    builder.AddChannelArgument(GRPC_ARG_HTTP2_STREAM_LOOKAHEAD_BYTES,
                               clamp_int(*config.initial_stream_window_size));
  }
  if (config.max_frame_size) {
    builder.AddChannelArgument(GRPC_ARG_HTTP2_MAX_FRAME_SIZE, clamp_int(*config.max_frame_size));
  }
  // Without a bound one connection could open streams until memory runs out.
  const auto streams = config.max_concurrent_streams.value_or(config::GrpcConfig::kDefaultMaxConcurrentStreams);
  builder.AddChannelArgument(GRPC_ARG_MAX_CONCURRENT_STREAMS, clamp_int(streams));
  if (config.http2_keepalive_interval) {
    builder.AddChannelArgument(GRPC_ARG_KEEPALIVE_TIME_MS,
                               to_milliseconds(*config.http2_keepalive_interval));
  }
  if (config.http2_keepalive_timeout) {
    builder.AddChannelArgument(GRPC_ARG_KEEPALIVE_TIMEOUT_MS,
                               to_milliseconds(*config.http2_keepalive_timeout));
  }
  if (config.http2_adaptive_window) {
    builder.AddChannelArgument(GRPC_ARG_HTTP2_BDP_PROBE, *config.http2_adaptive_window ? 1 : 0);
  }
  builder.RegisterCallbackGenericService(server->router_.get());
  if (config.enable_reflection) {
    server->health_ = std::make_unique<detail::HealthService>(decoding_limit);
    builder.RegisterService(server->health_.get());
    server->reflection_ = std::make_unique<detail::ReflectionService>(decoding_limit);
    builder.RegisterService(server->reflection_.get());
  }
  server->server_ = builder.BuildAndStart();
  if (!server->server_) {
    return GrpcServerError(grpc_server_error::Bind{util::Message(address.to_string())});
  }
  // Every connection reaches gRPC through the relay, which holds it to the
  // stream limit whether or not the client has acknowledged the settings
  // (gRPC enforces the limit only once it has).
  detail::RelayBounds bounds;
  bounds.max_streams = streams;
  auto admit = [handler = server->router_->settings().handler()](const Metadata& metadata) {
    return handler->admit(metadata);
  };
  const int listener = server->acceptor_->listening_fd();
  server->relay_ = std::make_unique<detail::Relay>(
      bounds, admit, detail::is_selvane_method, cap, [external = server->external_.get(), listener](int fd) {
        grpc::experimental::ExternalConnectionAcceptor::NewConnectionParameters connection;
        connection.listener_fd = listener;
        connection.fd = fd;
        external->HandleNewConnection(&connection);
      });
  server->acceptor_->start([relay = server->relay_.get()](int fd) { relay->take(fd); });
  server->set_serving(true);
  return server;
}

std::size_t GrpcServer::open_connections() { return relay_ ? relay_->open_connections() : 0; }

void GrpcServer::set_serving(bool serving) {
  if (health_) health_->set_serving(std::string(SelvaneServer::kServiceName), serving);
}

void GrpcServer::shutdown(std::chrono::nanoseconds grace) {
  if (!server_ || stopped_) return;
  stopped_ = true;
  acceptor_->stop();
  if (health_) health_->shut_down();
  const auto deadline = std::chrono::steady_clock::now() + grace;
  server_->Shutdown(std::chrono::system_clock::now() +
                    std::chrono::duration_cast<std::chrono::system_clock::duration>(grace));
  server_->Wait();
  relay_->stop();
  left_running_ = router_->stop_workers(deadline);
}

GrpcServer::~GrpcServer() {
  shutdown();
  server_.reset();
  reflection_.reset();
  health_.reset();
  router_.reset();
}

}  // namespace selvane::rpc
