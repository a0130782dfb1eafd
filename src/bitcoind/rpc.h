#pragma once
// Client of a Bitcoin Core node's JSON-RPC interface (JSON-RPC 1.0 over
// HTTP/1.1 with basic authentication).
//
// Every call is blocking, bounded by the client's time limits, and safe to
// make from several threads at once (each call uses its own connection).
// A node answers an RPC failure with HTTP 500 (404 for an unknown method,
// 400 for a malformed request) and a JSON body holding the code and message;
// those come back as ClientError variant Rpc. Failure texts name the method
// and never contain the password.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "util/error.h"
#include "util/result.h"

namespace selvane::bitcoind {

namespace detail {
struct HttpAnswer;
}  // namespace detail

namespace client_error {
// The URL given for the node is not http://host[:port][/path].
struct BadUrl {
  static constexpr std::string_view name = "BadUrl";
  std::string reason;
  std::string display() const;
  void debug_fields(util::DebugStruct& d) const { d.field("reason", reason); }
  friend bool operator==(const BadUrl&, const BadUrl&) = default;
};
// No HTTP answer: connection refused or reset, or the socket failed.
struct Transport {
  static constexpr std::string_view name = "Transport";
  std::string method;
  std::string detail;
  std::string display() const;
  void debug_fields(util::DebugStruct& d) const { d.field("method", method).field("detail", detail); }
  friend bool operator==(const Transport&, const Transport&) = default;
};
// No answer within the client's time limit.
struct Timeout {
  static constexpr std::string_view name = "Timeout";
  std::string method;
  std::int64_t limit_ms = 0;
  std::string display() const;
  void debug_fields(util::DebugStruct& d) const { d.field("method", method).field("limit_ms", limit_ms); }
  friend bool operator==(const Timeout&, const Timeout&) = default;
};
// HTTP 401: the node refused the user name or password.
struct Unauthorized {
  static constexpr std::string_view name = "Unauthorized";
  std::string method;
  std::string display() const;
  void debug_fields(util::DebugStruct& d) const { d.field("method", method); }
  friend bool operator==(const Unauthorized&, const Unauthorized&) = default;
};
// An HTTP status that carries no JSON-RPC answer (403, 503, ...).
struct Http {
  static constexpr std::string_view name = "Http";
  std::string method;
  int status = 0;
  std::string body;  // the start of the body, printable characters only
  std::string display() const;
  void debug_fields(util::DebugStruct& d) const {
    d.field("method", method).field("status", status).field("body", body);
  }
  friend bool operator==(const Http&, const Http&) = default;
};
// The node's JSON-RPC error: its code and message, unchanged.
struct Rpc {
  static constexpr std::string_view name = "Rpc";
  std::string method;
  std::int64_t code = 0;
  std::string message;
  std::string display() const;
  void debug_fields(util::DebugStruct& d) const {
    d.field("method", method).field("code", code).field("message", message);
  }
  friend bool operator==(const Rpc&, const Rpc&) = default;
};
// An answer that is not the JSON this client expects for the call.
struct Response {
  static constexpr std::string_view name = "Response";
  std::string method;
  std::string detail;
  std::string display() const;
  void debug_fields(util::DebugStruct& d) const { d.field("method", method).field("detail", detail); }
  friend bool operator==(const Response&, const Response&) = default;
};
// The caller left (its stop was requested) before or during the call.
struct Stopped {
  static constexpr std::string_view name = "Stopped";
  std::string method;
  std::string display() const;
  void debug_fields(util::DebugStruct& d) const { d.field("method", method); }
  friend bool operator==(const Stopped&, const Stopped&) = default;
};
}  // namespace client_error

struct ClientError
    : util::ErrorEnum<ClientError, client_error::BadUrl, client_error::Transport,
                      client_error::Timeout, client_error::Unauthorized, client_error::Http,
                      client_error::Rpc, client_error::Response, client_error::Stopped> {
  using ErrorEnum::ErrorEnum;
  // The node's error code when this is an RPC error.
  std::optional<std::int64_t> rpc_code() const;
  friend bool operator==(const ClientError& a, const ClientError& b) {
    return a.as_variant() == b.as_variant();
  }
};

template <class T>
using ClientResult = util::Result<T, ClientError>;

struct ClientOptions {
  std::chrono::milliseconds connect_timeout{5000};
  // Limit for each wait on the node once connected: the node sends or takes
  // nothing for this long.
  std::chrono::milliseconds io_timeout{60000};
  // Limit for a whole call, from connecting to the last byte of the answer:
  // a node that sends its status line, headers or body a little at a time
  // cannot hold the caller longer than this.
  std::chrono::milliseconds call_timeout{120000};
  // The largest answer body taken from the node; a larger one is refused
  // (client_error::Response) as soon as its length or its bytes show it.
  // The largest legitimate answers, whole blocks in hex or as verbose JSON,
  // stay far below.
  std::size_t max_answer_bytes = std::size_t{64} << 20;
};

// How many JSON values an answer may hold, by what the call asks for. Every
// scalar, array and object counts one, the answer's envelope (result, error,
// id) included. A parsed answer takes up to about a hundred bytes a value
// however short its text, so these bounds, not the size bound, decide what
// an answer costs in memory; a larger answer is refused before it is parsed.
namespace answer_values {
// One value: a count, a hash, hex (a block at verbosity 0, a raw transaction).
inline constexpr std::size_t kScalar = 64;
// An object of a few members: a block header, the chain's state, an output,
// a fee estimate.
inline constexpr std::size_t kRecord = 4096;
// A mempool entry: its lists of related transactions follow the node's
// mempool limits, which an operator may raise.
inline constexpr std::size_t kMempoolEntry = std::size_t{1} << 16;
// A verbose block (a txid for each transaction) or a verbose transaction
// (its inputs, outputs and witnesses): a block of the largest weight holds
// a few tens of thousands of transactions.
inline constexpr std::size_t kContents = std::size_t{1} << 20;
// A transaction at verbosity 2, as any valid block may hold it: every
// witness item is one value and costs at least one weight unit, every input
// (at least 164 weight units) and output (at least 36) fewer values than
// its weight, so no transaction holds more values than a block's weight
// limit allows, plus its own members and the envelope.
inline constexpr std::size_t kMaxBlockWeight = 4'000'000;
inline constexpr std::size_t kTransaction = kMaxBlockWeight + 4096;
}  // namespace answer_values

// The JSON-RPC transport: one call is one POST with basic authentication.
class RpcClient {
 public:
  // `url` is http://host[:port][/path] (port 8332 when absent). User
  // information inside the URL is refused, so that a password never sits
  // in a URL that may be shown.
  static ClientResult<RpcClient> create(std::string_view url, std::string user,
                                        std::string password, ClientOptions options = {});

  // Calls `method` with positional `params`; returns the "result" member
  // (null included). An answer holding more than `max_values` JSON values
  // is refused (client_error::Response) before it is parsed.
  ClientResult<nlohmann::json> call(std::string_view method, nlohmann::json params,
                                    std::size_t max_values = answer_values::kContents) const;

  // Calls `method` once for each of `calls` (positional parameters) in one
  // request, a JSON-RPC batch: the "result" member of each answer, in the
  // order asked, or the node's error for that call alone. A failure of the
  // request as a whole, or an answer that does not answer each call once,
  // fails all; an answer of more than `max_values` JSON values in all is
  // refused before it is parsed. It counts as one call.
  ClientResult<std::vector<ClientResult<nlohmann::json>>> call_batch(std::string_view method,
                                                                    std::vector<nlohmann::json> calls,
                                                                    std::size_t max_values) const;

  // A copy whose calls end with client_error::Stopped once `stop` is
  // requested: before a call starts, or within a fraction of a second while
  // one is in flight (only a name lookup cannot be cut short).
  RpcClient with_stop(std::stop_token stop) const;

  // A copy whose calls end by `limit`: connecting, each wait and the whole
  // call are bounded by it (or by this client's own limits, if shorter).
  RpcClient with_time_limit(std::chrono::milliseconds limit) const;

  const std::string& host() const { return host_; }
  int port() const { return port_; }

  // Calls made through this client and its copies, and the time they took
  // from request to parsed answer (for measurements).
  std::uint64_t calls_made() const { return stats_->calls.load(); }
  std::chrono::nanoseconds time_in_calls() const {
    return std::chrono::nanoseconds(stats_->nanos.load());
  }

 private:
  struct Stats {
    std::atomic<std::uint64_t> calls{0};
    std::atomic<std::int64_t> nanos{0};
  };
  RpcClient() = default;
  ClientResult<nlohmann::json> call_once(std::string_view method, nlohmann::json params,
                                         std::size_t max_values) const;
  // One POST of `body`, answered with an HTTP status and body.
  ClientResult<detail::HttpAnswer> post(const std::string& name, const std::string& body) const;
  std::shared_ptr<Stats> stats_ = std::make_shared<Stats>();
  std::string host_;
  int port_ = 0;
  std::string path_;
  std::string user_;
  std::string password_;
  ClientOptions options_;
  std::stop_token stop_;
};

}  // namespace selvane::bitcoind
