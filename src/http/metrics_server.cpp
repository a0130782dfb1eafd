#include "http/metrics_server.h"

#include <httplib.h>
#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <nlohmann/json.hpp>
#include <set>

#include "http/detail/buffered_stream.h"
#include "http/detail/connection_gate.h"
#include "util/log.h"

namespace selvane::http {
namespace {

constexpr std::string_view kTelemetryTarget = "selvanelib::telemetry";
constexpr std::string_view kStartupTarget = "selvane";

// Statistics older than this are sampled again, off the request path, when
// /metrics is served; the request gets the last samples.
constexpr auto kStatsMaxAge = std::chrono::seconds(1);

void log_error(const std::string& text) { util::logger(kTelemetryTarget)->error("{}", text); }

// Encodes the families of one registry that `written` does not name yet and
// adds their names to it: the text format allows one group per metric name,
// and the set's families sit in the default registry too. A part that fails
// or is not UTF-8 is logged and left out.
std::string registry_text(const telemetry::MetricRegistry& registry, std::set<std::string>& written,
                          std::string_view encode_failure, std::string_view utf8_failure) {
  std::string text;
  std::vector<prometheus::MetricFamily> families;
  try {
    families = registry.gather();
    std::erase_if(families, [&](const prometheus::MetricFamily& f) { return written.contains(f.name); });
    text = telemetry::encode_text(families);
  } catch (const std::exception& e) {
    log_error(std::string(encode_failure) + e.what());
    return {};
  }
  if (!telemetry::is_utf8(text)) {
    log_error(std::string(utf8_failure) + "invalid utf-8 sequence");
    return {};
  }
  for (const auto& family : families) written.insert(family.name);
  return text;
}

std::string system_text(const telemetry::LockedSystemStats& system) {
  return system.read([](const telemetry::SystemStats& stats) -> std::string {
    auto snapshot = telemetry::system_stats_snapshot(stats);
    if (!snapshot) {
      log_error("prometheus system metrics could not be stringified: " + snapshot.error().debug());
      return {};
    }
    auto rendered = telemetry::render_system_stats(*snapshot);
    if (!rendered) {
      log_error("could not encode system metrics: " + rendered.error().display());
      return {};
    }
    return std::move(rendered).value();
  });
}

std::string lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// A preflight's requested headers, each among the allowed ones.
bool headers_allowed(std::string_view requested) {
  static const std::set<std::string> kAllowed = {"authorization", "accept", "content-type"};
  while (!requested.empty()) {
    auto comma = requested.find(',');
    auto name = trim(requested.substr(0, comma));
    if (!name.empty() && !kAllowed.contains(lower(name))) return false;
    if (comma == std::string_view::npos) break;
    requested.remove_prefix(comma + 1);
  }
  return true;
}

void answer_preflight(const httplib::Request& req, httplib::Response& res) {
  const auto method = req.get_header_value("Access-Control-Request-Method");
  if (method != "GET" && method != "POST") {
    res.status = 400;
    res.set_content("Requested method is not allowed.", "text/plain");
    return;
  }
  if (!headers_allowed(req.get_header_value("Access-Control-Request-Headers"))) {
    res.status = 400;
    res.set_content("Requested header is not allowed.", "text/plain");
    return;
  }
  res.status = 200;
  res.set_header("Access-Control-Allow-Origin", req.get_header_value("Origin"));
  res.set_header("Access-Control-Allow-Methods", "GET, POST");
  res.set_header("Access-Control-Allow-Headers", "accept, authorization, content-type");
  res.set_header("Access-Control-Max-Age", "3600");
  res.set_header("Vary", "Origin, Access-Control-Request-Method, Access-Control-Request-Headers");
}

void send(httplib::Response& res, const Response& r) {
  res.status = r.status;
  res.set_content(r.body, r.content_type.c_str());
}

std::string os_error_kind(int code) {
  switch (code) {
    case EADDRINUSE: return "AddrInUse";
    case EADDRNOTAVAIL: return "AddrNotAvailable";
    case EACCES:
    case EPERM: return "PermissionDenied";
    default: return "Uncategorized";
  }
}

util::PlatformError os_error(int code) {
  std::string message = std::strerror(code);
  return util::PlatformError(message + " (os error " + std::to_string(code) + ")",
                             "Os { code: " + std::to_string(code) + ", kind: " + os_error_kind(code) +
                                 ", message: " + util::quote(message) + " }");
}

// Time for one request to be read once its header is in.
constexpr auto kRequestTimeout = std::chrono::seconds(5);
// Time for a whole answer to go out once its first byte does; a peer that
// reads slower than that loses the connection instead of holding a worker.
constexpr auto kAnswerTimeout = std::chrono::seconds(5);
// Requests on one connection before it is closed, as httplib's own default.
constexpr std::size_t kKeepAliveMaxCount = 5;

// httplib's accept loop runs each task where it is queued, so an accepted
// socket goes straight to the gate.
class InlineQueue : public httplib::TaskQueue {
 public:
  void enqueue(std::function<void()> fn) override { fn(); }
  void shutdown() override {}
};

// Whether httplib parsed the request this thread is answering (its request
// line, header fields and Range). One it cannot parse it answers 400 or 414
// and would then read whatever follows as the next request: the rest of a
// header it gave up on, or a body it never read.
thread_local bool t_request_parsed = false;

// httplib's server with its connections read by a gate: httplib accepts them
// and answers the requests, the gate reads the headers.
class GatedServer : public httplib::Server {
 public:
  GatedServer() {
    new_task_queue = [] { return new InlineQueue; };
    // The connection of a request httplib could not parse is closed after
    // the answer, and the answer says so.
    set_error_handler(HandlerWithResponse([](const httplib::Request&, httplib::Response& res) {
      if (!t_request_parsed) res.set_header("Connection", "close");
      return HandlerResponse::Unhandled;
    }));
    // Not httplib's default SO_REUSEPORT: with it a second server would bind
    // a port that is already in use without an error.
    set_socket_options([this](socket_t sock) {
      int yes = 1;
      ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
      listening_fd_ = sock;
    });
  }

  // httplib listens with a backlog of 5, which drops connections as soon as
  // a few arrive at once; after a successful bind, 0 or the errno.
  int widen_backlog() const { return ::listen(listening_fd_, SOMAXCONN) == 0 ? 0 : errno; }

  // Starts the gate's threads; before `listen_after_bind`.
  void open_gate() {
    gate_ = std::make_unique<detail::ConnectionGate>(
        detail::GateLimits{}, MetricsServer::kWorkers,
        [this](detail::ReadyConnection& connection) { return serve(connection); });
  }
  // Closes the connections waiting for their header and waits for the
  // requests being answered.
  void close_gate() {
    if (gate_) gate_->stop();
  }

 private:
  bool process_and_close_socket(socket_t sock) override {
    gate_->admit(sock);
    return true;
  }

  bool serve(detail::ReadyConnection& connection) {
    detail::BufferedStream stream(connection.fd, std::move(connection.buffered),
                                  std::chrono::steady_clock::now() + kRequestTimeout, kAnswerTimeout);
    const bool last = connection.served + 1 >= kKeepAliveMaxCount;
    bool connection_closed = false;
    t_request_parsed = false;
    const bool answered =
        process_request(stream, last, connection_closed, [](httplib::Request&) { t_request_parsed = true; });
    if (!answered || !t_request_parsed || last || connection_closed) return false;
    connection.buffered = stream.unread();
    return true;
  }

  std::unique_ptr<detail::ConnectionGate> gate_;
  int listening_fd_ = -1;
};

}  // namespace

ServerState ServerState::create(telemetry::TelemetryHandle telemetry) {
  return ServerState{std::move(telemetry), std::chrono::steady_clock::now()};
}

Response health_handler(const ServerState& state) {
  auto elapsed = std::chrono::steady_clock::now() - state.start;
  HealthResponse health{elapsed.count() < 0 ? 0
                                            : static_cast<std::uint64_t>(
                                                  std::chrono::duration_cast<std::chrono::seconds>(elapsed).count())};
  nlohmann::json body = {{"uptime", health.uptime}};
  return Response{200, "application/json", body.dump()};
}

Response metrics_handler(const ServerState& state) {
  Response response{200, "text/plain", {}};
  const auto& telemetry = state.telemetry;
  if (!telemetry || !telemetry->metrics) return response;
  const auto& metrics = *telemetry->metrics;
  std::set<std::string> written;
  response.body = registry_text(metrics.registry(), written, "could not encode custom metrics: ",
                                "custom metrics could not be from_utf8'd: ");
  response.body += registry_text(metrics.default_registry(), written, "could not encode prometheus metrics: ",
                                 "prometheus metrics could not be from_utf8'd: ");
  if (telemetry->system) {
    telemetry->system->refresh_in_background_if_older_than(kStatsMaxAge);
    response.body += system_text(*telemetry->system);
  }
  return response;
}

void metrics_app_factory(httplib::Server& server, const ServerState& state) {
  server.set_pre_routing_handler([](const httplib::Request& req, httplib::Response& res) {
    using Handled = httplib::Server::HandlerResponse;
    if (req.method == "OPTIONS" && req.has_header("Origin") && req.has_header("Access-Control-Request-Method")) {
      answer_preflight(req, res);
      return Handled::Handled;
    }
    if (req.has_header("Origin")) {
      res.set_header("Access-Control-Allow-Origin", req.get_header_value("Origin"));
      res.set_header("Vary", "Origin");
    }
    if ((req.path == "/metrics" || req.path == "/health") && req.method != "GET") {
      res.status = 405;
      return Handled::Handled;
    }
    return Handled::Unhandled;
  });
  server.Get("/health", [state](const httplib::Request&, httplib::Response& res) { send(res, health_handler(state)); });
  server.Get("/metrics",
             [state](const httplib::Request&, httplib::Response& res) { send(res, metrics_handler(state)); });
}

struct MetricsServer::Shared {
  GatedServer server;
  std::mutex mutex;
  std::condition_variable_any ended_cv;
  bool ended = false;
  bool stopping = false;
  std::optional<HttpError> end_error;
};

util::Result<std::unique_ptr<MetricsServer>, HttpError> MetricsServer::bind(ServerState state, std::uint16_t port,
                                                                           const std::string& host) {
  std::unique_ptr<MetricsServer> self(new MetricsServer());
  self->shared_ = std::make_shared<Shared>();
  auto& server = self->shared_->server;
  // The gate reads headers and bounds keep-alive idling; these bound the
  // reads and writes of a request once it is answered.
  server.set_read_timeout(5, 0);
  server.set_write_timeout(5, 0);
  // The gate refuses larger bodies before reading them; this keeps httplib
  // to the same bound.
  server.set_payload_max_length(detail::GateLimits{}.max_body_bytes);
  metrics_app_factory(server, state);

  errno = 0;
  int bound = port == 0 ? server.bind_to_any_port(host) : (server.bind_to_port(host, port) ? port : -1);
  if (bound < 0) {
    if (errno == 0) return HttpError{http_error::Bind{util::PlatformError("could not bind " + host, "BindFailed")}};
    return HttpError{http_error::Bind{os_error(errno)}};
  }
  if (const int code = server.widen_backlog(); code != 0) return HttpError{http_error::Bind{os_error(code)}};
  self->port_ = static_cast<std::uint16_t>(bound);
  self->bound_ = true;
  server.open_gate();
  return self;
}

MetricsServer::~MetricsServer() { stop(); }

void MetricsServer::start() {
  std::lock_guard stop_lock(stop_mutex_);
  if (!bound_) return;
  {
    std::lock_guard lock(shared_->mutex);
    if (thread_.joinable() || shared_->stopping) return;
  }
  start_locked();
}

void MetricsServer::start_locked() {
  thread_ = std::thread([shared = shared_] {
    bool ok = shared->server.listen_after_bind();
    shared->server.close_gate();
    std::lock_guard lock(shared->mutex);
    if (!ok && !shared->stopping)
      shared->end_error = HttpError{http_error::Serve{util::Message("accepting connections failed")}};
    shared->ended = true;
    shared->ended_cv.notify_all();
  });
  // stop() only reaches a server that has begun to listen.
  while (!shared_->server.is_running()) {
    {
      std::lock_guard lock(shared_->mutex);
      if (shared_->ended) return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

void MetricsServer::stop() {
  std::lock_guard stop_lock(stop_mutex_);
  if (!bound_) return;
  {
    std::lock_guard lock(shared_->mutex);
    if (shared_->stopping) return;
    shared_->stopping = true;
  }
  // httplib closes the listening socket only of a server that listens.
  if (!thread_.joinable()) start_locked();
  shared_->server.stop();
  std::unique_lock lock(shared_->mutex);
  bool ended = shared_->ended_cv.wait_for(lock, kShutdownTimeout, [this] { return shared_->ended; });
  lock.unlock();
  // A request that outlasts the timeout keeps its worker; the process goes on
  // stopping without it.
  if (ended) thread_.join();
  else thread_.detach();
}

MetricsServer::WaitOutcome MetricsServer::wait(std::stop_token stop_requested) {
  std::unique_lock lock(shared_->mutex);
  bool ended = shared_->ended_cv.wait(lock, stop_requested, [this] { return shared_->ended; });
  return ended ? WaitOutcome::Ended : WaitOutcome::StopRequested;
}

std::optional<HttpError> MetricsServer::end_error() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->end_error;
}

void metrics_server_task(MetricsServer& server, std::stop_token shutdown) {
  auto log = util::logger(kStartupTarget);
  if (server.wait(shutdown) == MetricsServer::WaitOutcome::Ended) {
    if (auto error = server.end_error()) log->error("Metrics HTTP server error: {}", error->display());
    return;
  }
  log->info("Metrics server received shutdown signal");
  server.stop();
}

}  // namespace selvane::http
