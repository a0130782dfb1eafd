#include "rpc/server.h"

#include <grpcpp/grpcpp.h>
#include <grpcpp/health_check_service_interface.h>
#include <grpcpp/resource_quota.h>
#include <sys/resource.h>

#include <algorithm>
#include <climits>
#include <limits>
#include <mutex>
#include <thread>

#include "rpc/port/acceptor.h"
#include "rpc/detail/durations.h"
#include "rpc/detail/health.h"
#include "rpc/detail/reflection.h"
#include "rpc/port/relay.h"
#include "rpc/detail/router.h"
#include "util/log.h"

namespace selvane::rpc {

namespace {

int to_milliseconds(const config::Duration& d) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(detail::to_nanoseconds(d)).count();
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
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return port::connection_cap(1024);
  return port::connection_cap(limit.rlim_cur);
}

}  // namespace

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
  server->acceptor_ = SELVANE_TRY(port::Acceptor::listen(address));
  server->port_ = server->acceptor_->port();
  server->router_ = std::make_unique<detail::Router>(std::move(service));

  // gRPC's own health service would read its requests without the
  // decoding limit; the setting is process-wide, so it is set every time.
  grpc::EnableDefaultHealthCheckService(false);
  grpc::ServerBuilder builder;
  // The port is ours (port::Acceptor): gRPC's own listener stops for good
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
  port::RelayBounds bounds;
  bounds.max_streams = streams;
  auto admit = [handler = server->router_->settings().handler()](const Metadata& metadata) {
    return handler->admit(metadata);
  };
  const int listener = server->acceptor_->listening_fd();
  server->relay_ = std::make_unique<port::Relay>(
      bounds, admit, detail::is_selvane_method, cap, [external = server->external_.get(), listener](int fd) {
        grpc::experimental::ExternalConnectionAcceptor::NewConnectionParameters connection;
        connection.listener_fd = listener;
        connection.fd = fd;
        external->HandleNewConnection(&connection);
      });
  // Before the first connection: the workers read it only for connections.
  server->relay_->shared().long_lived_path = [](std::string_view path) {
    return path == detail::kHealthWatchPath || path == detail::kReflectionPath;
  };
  if (server->health_) {
    server->relay_->shared().health_status = [health = server->health_.get()](std::string_view service) {
      return health->serving_status(std::string(service));
    };
  }
  server->acceptor_->start([relay = server->relay_.get()](int fd) { relay->take(fd); },
                           [relay = server->relay_.get()](auto wait, std::size_t waiting) {
                             return relay->wait_for_room(wait, waiting);
                           });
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
  relay_->stop_handing_over();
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
