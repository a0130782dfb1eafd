#include "bitcoind/rpc.h"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstdint>

#include <openssl/evp.h>

#include "bitcoind/detail/answers.h"
#include "bitcoind/detail/http_post.h"
#include "util/log.h"

namespace selvane::bitcoind {

namespace client_error {
std::string BadUrl::display() const { return "invalid Bitcoin node URL: " + reason; }
std::string Transport::display() const {
  return method + ": cannot reach the Bitcoin node: " + detail;
}
std::string Timeout::display() const {
  return method + ": no answer from the Bitcoin node within " + std::to_string(limit_ms) + " ms";
}
std::string Unauthorized::display() const {
  return method + ": the Bitcoin node refused the RPC user name or password (HTTP 401)";
}
std::string Http::display() const {
  std::string text = method + ": unexpected HTTP status " + std::to_string(status) + " from the Bitcoin node";
  if (!body.empty()) text += ": " + body;
  return text;
}
std::string Rpc::display() const {
  return method + ": RPC error " + std::to_string(code) + ": " + message;
}
std::string Response::display() const {
  return method + ": unexpected answer from the Bitcoin node: " + detail;
}
std::string Stopped::display() const { return method + ": call abandoned: its caller left"; }
}  // namespace client_error

// Only the node's own error object carries a code, so callers can tell a refusal by the node from
// a failure to reach it.
std::optional<std::int64_t> ClientError::rpc_code() const {
  if (const auto* rpc = get<client_error::Rpc>()) return rpc->code;
  return std::nullopt;
}

namespace {

const auto& log() {
  static const auto logger = util::logger(util::kBitcoinNodeClientTarget);
  return logger;
}

// A long text cut for the trace log (whole blocks would flood it).
std::string for_log(const std::string& text) {
  // For example, a 5000-byte body logs its first 2000 bytes followed by "... (5000 bytes)".
  constexpr std::size_t kMax = 2000;
  if (text.size() <= kMax) return text;
  return text.substr(0, kMax) + "... (" + std::to_string(text.size()) + " bytes)";
}

// RFC 4648 base64 with padding, for the basic authentication header.
std::string base64(std::string_view bytes) {
  // Four characters for every three bytes, rounded up, plus one for the NUL that EVP_EncodeBlock
  // writes. For 5 bytes that is 8 + 1; `written` is 8, and the resize drops the NUL.
  std::string out((bytes.size() + 2) / 3 * 4 + 1, '\0');
  const int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                      reinterpret_cast<const unsigned char*>(bytes.data()),
                                      static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(written));
  return out;
}

ClientError response_error(std::string_view method, std::string detail) {
  return client_error::Response{std::string(method), std::move(detail)};
}

}  // namespace

ClientResult<RpcClient> RpcClient::create(std::string_view url, std::string user,
                                          std::string password, ClientOptions options) {
  auto bad = [](std::string reason) { return ClientError(client_error::BadUrl{std::move(reason)}); };
  constexpr std::string_view kScheme = "http://";
  if (url.substr(0, kScheme.size()) != kScheme) return bad("it must start with http://");
  std::string_view rest = url.substr(kScheme.size());
  std::string_view authority = rest.substr(0, rest.find('/'));
  std::string path = authority.size() < rest.size() ? std::string(rest.substr(authority.size())) : "/";
  if (authority.find('@') != std::string_view::npos) {
    return bad("credentials belong in the user and password options, not in the URL");
  }
  std::string_view host = authority;
  std::string_view port_text;
  // The brackets are dropped here; host_field puts them back when it writes the Host header.
  // "[::1]:18443" gives host "::1" and port "18443".
  if (!authority.empty() && authority.front() == '[') {
    auto close = authority.find(']');
    if (close == std::string_view::npos) return bad("unterminated IPv6 address");
    host = authority.substr(1, close - 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty() && after.front() != ':') return bad("unexpected text after the IPv6 address");
    if (!after.empty()) port_text = after.substr(1);
    // A trailing colon with nothing after it is refused, whereas no colon at all keeps the default
    // port.
    if (after == ":") return bad("port is not a number");
  } else if (auto colon = authority.rfind(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    port_text = authority.substr(colon + 1);
    if (port_text.empty()) return bad("port is not a number");
  }
  int port = 8332;
  if (!port_text.empty()) {
    // The whole text must be digits that fit an int, so "83a" and "+1" are refused. The range
    // check below then catches 0 and values above 65535.
    auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
    if (ec != std::errc() || end != port_text.data() + port_text.size()) return bad("port is not a number");
  }
  if (host.empty()) return bad("no host");
  if (port <= 0 || port > 65535) return bad("port out of range");

  RpcClient client;
  client.host_ = std::string(host);
  client.port_ = port;
  client.path_ = std::move(path);
  client.user_ = std::move(user);
  client.password_ = std::move(password);
  client.options_ = options;
  return client;
}

// Limits only ever shrink: with a limit of 500 ms, a call_timeout of 30000 becomes 500, while an
// io_timeout of 100 stays 100.
RpcClient RpcClient::with_time_limit(std::chrono::milliseconds limit) const {
  RpcClient copy = *this;
  copy.options_.connect_timeout = std::min(copy.options_.connect_timeout, limit);
  copy.options_.io_timeout = std::min(copy.options_.io_timeout, limit);
  copy.options_.call_timeout = std::min(copy.options_.call_timeout, limit);
  return copy;
}

RpcClient RpcClient::with_stop(std::stop_token stop) const {
  RpcClient copy = *this;
  copy.stop_ = std::move(stop);
  return copy;
}

// Failed calls are counted and timed as well, since the stats update does not look at the result.
ClientResult<nlohmann::json> RpcClient::call(std::string_view method, nlohmann::json params,
                                             std::size_t max_values) const {
  const auto started = std::chrono::steady_clock::now();
  auto result = call_once(method, std::move(params), max_values);
  stats_->calls.fetch_add(1, std::memory_order_relaxed);
  stats_->nanos.fetch_add(std::chrono::duration_cast<std::chrono::nanoseconds>(
                              std::chrono::steady_clock::now() - started).count(),
                          std::memory_order_relaxed);
  return result;
}

ClientResult<nlohmann::json> RpcClient::call_once(std::string_view method, nlohmann::json params,
                                                  std::size_t max_values) const {
  // Ids are shared by every client and thread and start at 1. Relaxed order suffices because only
  // uniqueness matters, and rpc_result refuses an answer to any other id.
  static std::atomic<std::uint64_t> next_id{1};
  const std::uint64_t id = next_id.fetch_add(1, std::memory_order_relaxed);
  const std::string name(method);
  nlohmann::json request = {{"jsonrpc", "1.0"}, {"id", id}, {"method", name}, {"params", std::move(params)}};
  auto reply = SELVANE_TRY(post(name, request.dump()));
  return detail::rpc_result(name, reply.status, reply.body, id, max_values);
}

ClientResult<std::vector<ClientResult<nlohmann::json>>> RpcClient::call_batch(std::string_view method,
                                                                             std::vector<nlohmann::json> calls,
                                                                             std::size_t max_values) const {
  // An empty batch never reaches the node and is not counted.
  if (calls.empty()) return std::vector<ClientResult<nlohmann::json>>{};
  const auto started = std::chrono::steady_clock::now();
  const std::string name(method);
  // Ids 0 to n - 1 within the batch: each answer names its call.
  nlohmann::json request = nlohmann::json::array();
  for (std::size_t i = 0; i < calls.size(); ++i)
    request.push_back({{"jsonrpc", "1.0"}, {"id", i}, {"method", name}, {"params", std::move(calls[i])}});
  auto reply = post(name, request.dump());
  // A failed exchange fails the whole batch; otherwise each call gets its own result or error. The
  // batch counts as one call in the stats.
  auto results = reply ? detail::batch_results(name, reply->status, reply->body, calls.size(), max_values)
                       : ClientResult<std::vector<ClientResult<nlohmann::json>>>(std::move(reply).error());
  stats_->calls.fetch_add(1, std::memory_order_relaxed);
  stats_->nanos.fetch_add(std::chrono::duration_cast<std::chrono::nanoseconds>(
                              std::chrono::steady_clock::now() - started).count(),
                          std::memory_order_relaxed);
  return results;
}

ClientResult<detail::HttpAnswer> RpcClient::post(const std::string& name, const std::string& body) const {
  log()->trace("JSON-RPC request: {}", for_log(body));
  const auto started = std::chrono::steady_clock::now();
  detail::HttpPost post{host_, port_, path_,
                        {{"Authorization", "Basic " + base64(user_ + ":" + password_)},
                         {"Content-Type", "application/json"}},
                        body};
  // The deadline starts with this post, so connecting, sending and reading share call_timeout,
  // while connect and idle bound each single wait.
  const detail::HttpLimits limits{options_.connect_timeout, options_.io_timeout,
                                  started + options_.call_timeout, options_.max_answer_bytes, stop_};
  auto sent = detail::http_post(post, limits);
  if (!sent) {
    // Each timeout reports the limit that ran out. An oversized answer becomes a Response error,
    // and Transport falls through to the generic error below.
    switch (sent.error().kind) {
      case detail::HttpFailure::ConnectTimeout:
        return ClientError(client_error::Timeout{name, options_.connect_timeout.count()});
      case detail::HttpFailure::IdleTimeout:
        return ClientError(client_error::Timeout{name, options_.io_timeout.count()});
      case detail::HttpFailure::Deadline:
        return ClientError(client_error::Timeout{name, options_.call_timeout.count()});
      case detail::HttpFailure::TooLarge:
        return response_error(name, std::move(sent).error().detail);
      case detail::HttpFailure::Stopped:
        return ClientError(client_error::Stopped{name});
      case detail::HttpFailure::Transport:
        break;
    }
    return ClientError(client_error::Transport{name, std::move(sent).error().detail});
  }
  // The status is not judged here: any HTTP answer, 401 included, goes back to the caller for the
  // answer readers to interpret.
  log()->trace("JSON-RPC answer to {} (HTTP {}): {}", name, sent->status, for_log(sent->body));
  return std::move(*sent);
}

}  // namespace selvane::bitcoind
