#pragma once
// Test fixture: runs the stand-in Bitcoin node (standin_node.mjs, Node.js) on
// a free loopback port for the life of the object.
//
//   selvane::testing::StandinNode node;          // started, 101 blocks mined
//   node.url(), node.user(), node.password()     // for the client under test
//   node.call("getblockcount")                   // any RPC, result as JSON
//   node.mine(3); node.reorg(2); node.fund(...); // test-only controls
//
// Other test folders include it as "bitcoind/standin_node.h" after adding
// ${PROJECT_SOURCE_DIR}/tests to their include directories; they need
// httplib::httplib and nlohmann_json::nlohmann_json. The node's npm packages
// come from `npm ci` in tests/bitcoind (scripts/test runs it).
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>
#include <nlohmann/json.hpp>

extern char** environ;

namespace selvane::testing {

// A JSON-RPC error answered by the stand-in node.
struct StandinRpcError : std::runtime_error {
  int code;
  StandinRpcError(int c, const std::string& message)
      : std::runtime_error(message), code(c) {}
};

class StandinNode {
 public:
  struct Options {
    int blocks = 101;        // blocks mined at start, ending near the present
    bool txindex = true;
    int auth_delay_ms = 250;  // delay of a 401 answer, as a real node has
    std::string user = "selvane";
    std::string password;    // random when empty
  };

  StandinNode() : StandinNode(Options{}) {}
  explicit StandinNode(Options options) : options_(std::move(options)) {
    if (options_.password.empty()) options_.password = random_password();
    start();
  }
  StandinNode(const StandinNode&) = delete;
  StandinNode& operator=(const StandinNode&) = delete;
  ~StandinNode() { stop(); }

  int port() const { return port_; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  const std::string& user() const { return options_.user; }
  const std::string& password() const { return options_.password; }

  // One JSON-RPC 1.0 call; returns "result", throws StandinRpcError on an
  // RPC error and std::runtime_error on a transport failure.
  nlohmann::json call(const std::string& method,
                      nlohmann::json params = nlohmann::json::array()) const {
    nlohmann::json request = {{"jsonrpc", "1.0"}, {"id", "fixture"}, {"method", method},
                              {"params", std::move(params)}};
    httplib::Client client("127.0.0.1", port_);
    client.set_basic_auth(options_.user.c_str(), options_.password.c_str());
    client.set_read_timeout(120, 0);
    auto res = client.Post("/", request.dump(), "application/json");
    if (!res) throw std::runtime_error("stand-in node unreachable: " + httplib::to_string(res.error()));
    auto body = nlohmann::json::parse(res->body, nullptr, false);
    if (body.is_discarded()) throw std::runtime_error("stand-in node answered no JSON: " + res->body);
    if (!body["error"].is_null()) {
      throw StandinRpcError(body["error"]["code"].get<int>(),
                            body["error"]["message"].get<std::string>());
    }
    return body["result"];
  }

  // ---- test-only controls ----

  // Mines `count` blocks; `txids` null takes the whole mempool, an empty
  // array none. `outputs` ([{script: hex, value: sat}]) are paid by each
  // coinbase. Returns the new block hashes.
  std::vector<std::string> mine(int count = 1, nlohmann::json txids = nullptr,
                                nlohmann::json outputs = nlohmann::json::array(),
                                std::optional<std::int64_t> time = std::nullopt,
                                int filler = 0) const {
    nlohmann::json o = {{"count", count}, {"txids", std::move(txids)},
                        {"outputs", std::move(outputs)}, {"filler", filler}};
    if (time) o["time"] = *time;
    return call("test_mine", nlohmann::json::array({o})).get<std::vector<std::string>>();
  }
  // Replaces the newest `depth` blocks by `count` (default depth + 1) new
  // ones holding the listed mempool transactions. Returns the new hashes.
  std::vector<std::string> reorg(int depth, nlohmann::json txids = nlohmann::json::array(),
                                 std::optional<int> count = std::nullopt) const {
    nlohmann::json o = {{"depth", depth}, {"txids", std::move(txids)}};
    if (count) o["count"] = *count;
    return call("test_reorg", nlohmann::json::array({o}))["connected"]
        .get<std::vector<std::string>>();
  }
  // Pays the outputs ([{script: hex, value: sat}]) from the node's own
  // coins; returns {txid, hex[, blockhash]}.
  // With `change` false the node keeps no change: what the outputs leave
  // of the coins it spends is fee.
  nlohmann::json fund(nlohmann::json outputs, bool mine_it = false, bool change = true) const {
    return call("test_fund", nlohmann::json::array(
                                 {{{"outputs", std::move(outputs)}, {"mine", mine_it}, {"change", change}}}));
  }
  void evict(const std::string& txid) const {
    call("test_evict", nlohmann::json::array({{{"txid", txid}}}));
  }
  // feerate in BTC/kvB; nullopt restores "no estimate".
  void set_fee_estimate(std::optional<double> feerate, int blocks = 2) const {
    nlohmann::json o = {{"blocks", blocks}};
    o["feerate"] = feerate ? nlohmann::json(*feerate) : nlohmann::json(nullptr);
    call("test_setfeeestimate", nlohmann::json::array({o}));
  }
  // Fails the next call(s) of `method` (`count` of them, after letting
  // `after` through). kind: "rpc" (code and message, HTTP 500 unless
  // http_status), "http" (bare status), "disconnect", "hang" (never
  // answered), "garbage" (200 with a non-JSON body), "mine", which is no
  // failure: a block is mined just before the call is answered, or "delay",
  // no failure either: the right answer, "ms" milliseconds late.
  void fail_next(const std::string& method, nlohmann::json failure = nlohmann::json::object()) const {
    failure["method"] = method;
    call("test_failnext", nlohmann::json::array({failure}));
  }
  // nullopt: computed from the tip's age, as a node does.
  void set_initial_block_download(std::optional<bool> value) const {
    call("test_setibd", nlohmann::json::array(
                            {{{"value", value ? nlohmann::json(*value) : nlohmann::json(nullptr)}}}));
  }
  void set_mempool_missing_message(const std::string& message) const {
    call("test_setmempoolmessage", nlohmann::json::array({{{"message", message}}}));
  }
  // getblockheader and getblock report `height` for the block `hash`
  // (display hex): a node whose answers contradict each other.
  void set_header_height(const std::string& hash, std::uint64_t height) const {
    call("test_setheaderheight", nlohmann::json::array({{{"hash", hash}, {"height", height}}}));
  }
  void set_txindex(bool enabled) const {
    call("test_settxindex", nlohmann::json::array({{{"enabled", enabled}}}));
  }
  // The calls received (test controls excepted): [{method, params}].
  nlohmann::json calls(bool clear = false) const {
    return call("test_calls", nlohmann::json::array({{{"clear", clear}}}));
  }
  void clear_calls() const { calls(true); }
  // The node's own pay-to-taproot script (hex).
  std::string wallet_script() const {
    return call("test_wallet", nlohmann::json::array({nlohmann::json::object()}))["script"];
  }

  // The BIP 341 key-path output script of an x-only key (hex), computed by
  // the node's own library.
  std::string p2tr_script(const std::string& xonly_hex) const {
    return call("test_p2tr", nlohmann::json::array({{{"xonly", xonly_hex}}}));
  }

  std::string tip() const { return call("getbestblockhash"); }
  int height() const { return call("getblockcount").get<int>(); }

 private:
  static std::string random_password() {
    std::random_device rd;
    std::string out;
    const char* digits = "0123456789abcdef";
    for (int i = 0; i < 24; ++i) out += digits[rd() % 16];
    return out;
  }

  void start() {
    namespace fs = std::filesystem;
    const fs::path dir = fs::path(SELVANE_SOURCE_DIR) / "tests" / "bitcoind";
    const fs::path script = dir / "standin_node.mjs";
    if (!fs::exists(dir / "node_modules" / "@scure" / "btc-signer")) {
      throw std::runtime_error("stand-in node: npm packages missing; run `npm ci` in " + dir.string());
    }
    int out_pipe[2];
    int in_pipe[2];
    if (pipe2(out_pipe, O_CLOEXEC) != 0 || pipe2(in_pipe, O_CLOEXEC) != 0) {
      throw std::runtime_error("stand-in node: pipe failed");
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in_pipe[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out_pipe[1], STDOUT_FILENO);
    std::vector<std::string> args = {
        "node", script.string(), "--port=0", "--exit-on-stdin-close",
        "--rpcuser=" + options_.user, "--rpcpassword=" + options_.password,
        "--blocks=" + std::to_string(options_.blocks),
        std::string("--txindex=") + (options_.txindex ? "1" : "0"),
        "--auth-delay-ms=" + std::to_string(options_.auth_delay_ms)};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    int rc = posix_spawnp(&pid_, "node", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(out_pipe[1]);
    close(in_pipe[0]);
    stdin_fd_ = in_pipe[1];
    if (rc != 0) {
      close(out_pipe[0]);
      pid_ = -1;
      throw std::runtime_error("stand-in node: cannot start node (is Node.js installed?)");
    }
    std::string line;
    char c;
    pollfd pfd{out_pipe[0], POLLIN, 0};
    while (line.empty() || line.back() != '\n') {
      if (poll(&pfd, 1, 120000) <= 0 || read(out_pipe[0], &c, 1) != 1) break;
      line += c;
    }
    stdout_fd_ = out_pipe[0];
    try {
      port_ = std::stoi(line);
    } catch (...) {
      stop();
      throw std::runtime_error("stand-in node did not report its port: '" + line + "'");
    }
  }

  void stop() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      int status = 0;
      for (int i = 0; i < 500 && waitpid(pid_, &status, WNOHANG) == 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      if (waitpid(pid_, &status, WNOHANG) == 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, &status, 0);
      }
      pid_ = -1;
    }
    if (stdin_fd_ >= 0) close(stdin_fd_);
    if (stdout_fd_ >= 0) close(stdout_fd_);
    stdin_fd_ = stdout_fd_ = -1;
  }

  Options options_;
  pid_t pid_ = -1;
  int port_ = 0;
  int stdin_fd_ = -1;
  int stdout_fd_ = -1;
};

}  // namespace selvane::testing
