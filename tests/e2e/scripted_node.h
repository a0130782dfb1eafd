#pragma once
// A scripted Bitcoin node for the signing handlers' own tests and the
// benchmark: a one-block chain whose tip is the checkpoint (so a scheduler
// synchronisation is a few cheap calls), no fee estimate, and a
// sendrawtransaction / gettxout whose answers a test sets. Fault paths a
// real node cannot be made to show on demand live here; the real node runs
// the end-to-end test.
#include <httplib.h>

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <utility>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "bitcoin/hash_types.h"
#include "bitcoin/transaction.h"
#include "util/hex.h"

namespace selvane::signing_e2e {

struct RpcFailure {
  int code = 0;
  std::string message;
};

class ScriptedNode {
 public:
  ScriptedNode() {
    tip_.fill(0x5a);
    server_.Post("/", [this](const httplib::Request& req, httplib::Response& res) { answer(req, res); });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~ScriptedNode() {
    server_.stop();
    thread_.join();
  }
  ScriptedNode(const ScriptedNode&) = delete;
  ScriptedNode& operator=(const ScriptedNode&) = delete;

  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // The chain's only block, in internal byte order: the checkpoint to use.
  bitcoin::BlockHash tip() const { return bitcoin::BlockHash::from_bytes(tip_); }

  // The answer of the next sendrawtransaction calls: a refusal, or (none)
  // acceptance with the transaction's txid.
  void refuse_broadcast(std::optional<RpcFailure> failure) {
    std::lock_guard lock(mutex_);
    broadcast_failure_ = std::move(failure);
  }
  // gettxout: outputs listed here are unspent, every other is spent.
  void set_unspent(const std::string& outpoint_display, bool unspent) {
    std::lock_guard lock(mutex_);
    unspent_[outpoint_display] = unspent;
  }
  std::size_t broadcasts() const {
    std::lock_guard lock(mutex_);
    return broadcasts_;
  }
  // Called with each call's method before it is answered (on the node's
  // thread), each call of a batch in turn.
  void on_call(std::function<void(const std::string& method)> hook) {
    std::lock_guard lock(mutex_);
    on_call_ = std::move(hook);
  }
  // The requests (a batch is one) that held a call of `method`.
  std::size_t requests(const std::string& method) const {
    std::lock_guard lock(mutex_);
    auto it = requests_.find(method);
    return it == requests_.end() ? 0 : it->second;
  }

 private:
  void answer(const httplib::Request& req, httplib::Response& res) {
    const auto body = nlohmann::json::parse(req.body, nullptr, false);
    if (!body.is_array()) {
      count_request({body.value("method", "")});
      const auto [status, answer] = answer_one(body);
      res.status = status;
      res.set_content(answer.dump(), "application/json");
      return;
    }
    std::set<std::string> methods;
    for (const auto& call : body) methods.insert(call.value("method", ""));
    count_request(methods);
    nlohmann::json answers = nlohmann::json::array();
    for (const auto& call : body) answers.push_back(answer_one(call).second);
    res.set_content(answers.dump(), "application/json");
  }

  void count_request(const std::set<std::string>& methods) {
    std::lock_guard lock(mutex_);
    for (const auto& method : methods) ++requests_[method];
  }

  // The HTTP status and answer of one call.
  std::pair<int, nlohmann::json> answer_one(const nlohmann::json& call) {
    const std::string method = call.value("method", "");
    {
      std::lock_guard lock(mutex_);
      if (on_call_) on_call_(method);
    }
    const auto params = call.contains("params") ? call["params"] : nlohmann::json::array();
    nlohmann::json result;
    std::optional<RpcFailure> failure;
    const std::string tip_hex = tip().to_display_hex();
    const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
    if (method == "estimatesmartfee") {
      result = {{"errors", {"Insufficient data or no feerate found"}}, {"blocks", 0}};
    } else if (method == "getblockheader") {
      if (params.at(0) != tip_hex) {
        failure = RpcFailure{-5, "Block not found"};
      } else {
        result = {{"hash", tip_hex}, {"confirmations", 1}, {"height", 200}, {"version", 0x20000000},
                  {"time", now},     {"mediantime", now},  {"nonce", 0},    {"nTx", 1}};
      }
    } else if (method == "getblockchaininfo") {
      result = {{"chain", "regtest"}, {"blocks", 200}, {"headers", 200}, {"bestblockhash", tip_hex},
                {"initialblockdownload", false}};
    } else if (method == "getbestblockhash") {
      result = tip_hex;
    } else if (method == "sendrawtransaction") {
      std::lock_guard lock(mutex_);
      ++broadcasts_;
      if (broadcast_failure_) {
        failure = broadcast_failure_;
      } else {
        auto bytes = util::from_hex(params.at(0).get<std::string>());
        auto tx = bitcoin::Transaction::parse(*bytes);
        result = tx ? tx->txid().to_display_hex() : std::string(64, '0');
      }
    } else if (method == "gettxout") {
      std::lock_guard lock(mutex_);
      const std::string key = params.at(0).get<std::string>() + ":" + std::to_string(params.at(1).get<int>());
      auto it = unspent_.find(key);
      if (it != unspent_.end() && it->second) {
        result = {{"bestblock", tip_hex}, {"confirmations", 1}, {"value", 0.001},
                  {"scriptPubKey", {{"hex", "51"}}}, {"coinbase", false}};
      } else {
        result = nullptr;
      }
    } else {
      failure = RpcFailure{-32601, "Method not found"};
    }
    nlohmann::json body = {{"id", call.value("id", nlohmann::json())}};
    if (failure) {
      body["result"] = nullptr;
      body["error"] = {{"code", failure->code}, {"message", failure->message}};
      return {500, body};
    }
    body["result"] = result;
    body["error"] = nullptr;
    return {200, body};
  }

  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
  std::array<std::uint8_t, 32> tip_{};
  mutable std::mutex mutex_;
  std::optional<RpcFailure> broadcast_failure_;
  std::map<std::string, bool> unspent_;
  std::size_t broadcasts_ = 0;
  std::function<void(const std::string&)> on_call_;
  std::map<std::string, std::size_t> requests_;
};

}  // namespace selvane::signing_e2e
