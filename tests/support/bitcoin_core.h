#pragma once
// Test fixture: a private Bitcoin Core regtest node for the life of the object.
//
//   SELVANE_REQUIRE_BITCOIN_CORE(node);           // skips the test when none is installed
//   node->rpc_url(), node->user(), node->password() // for the client under test
//   node->call("getblockcount")                   // any RPC, result as JSON
//   node->mine(101, kOpTrueAddress)                 // block hashes
//
// The node is found through $BITCOIND, else `bitcoind` on PATH. It runs with
// -txindex=1 on free loopback ports (RPC and P2P) in a temporary data
// directory, talks to no peer, and is stopped and its directory removed by
// the destructor. Each node is private to its test, so tests may run in
// parallel. The node is also stopped when the thread that started it ends
// (so a crashed test leaves none behind): start it from the test's thread. Test folders link `selvane_test_support` and include
// "support/bitcoin_core.h".
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace selvane::testing {

// The bitcoind to run: $BITCOIND when set (it must be an executable file),
// else `bitcoind` on PATH. nullopt, with the reason in `why_missing`, when
// there is none.
std::optional<std::string> bitcoind_path(std::string* why_missing = nullptr);

// bitcoin-cli: $BITCOIN_CLI when set, else beside the bitcoind found, else
// on PATH. The fixture itself does not need it.
std::optional<std::string> bitcoin_cli_path();

// A JSON-RPC error answered by the node: its code and message, unchanged.
struct BitcoinCoreRpcError : std::runtime_error {
  BitcoinCoreRpcError(std::int64_t c, const std::string& message, int status)
      : std::runtime_error(message), code(c), http_status(status) {}
  std::int64_t code;
  int http_status;
};

// The pay-to-witness-script-hash of the script OP_TRUE on regtest: outputs
// paid to it are spent by a witness holding the script alone (0x51), with no
// signature, and the spend is standard, so tests can make real transactions
// from coinbases mined to it.
inline constexpr const char* kOpTrueAddress = "bcrt1qft5p2uhsdcdc3l2ua4ap5qqfg4pjaqlp250x7us7a8qqhrxrxfsqseac85";
inline constexpr const char* kOpTrueScriptHex = "00204ae81572f06e1b88fd5ced7a1a000945432e83e1551e6f721ee9c00b8cc33260";

class BitcoinCoreNode {
 public:
  // Starts a node and waits until its RPC answers. nullptr, with the reason
  // in `error`, when no bitcoind is found or it does not start.
  static std::unique_ptr<BitcoinCoreNode> start(std::string* error = nullptr);

  BitcoinCoreNode(const BitcoinCoreNode&) = delete;
  BitcoinCoreNode& operator=(const BitcoinCoreNode&) = delete;
  // Stops the node (RPC `stop`, then signals) and removes its directory.
  ~BitcoinCoreNode();

  std::string rpc_url() const;  // "http://127.0.0.1:PORT"
  int rpc_port() const { return rpc_port_; }
  int p2p_port() const { return p2p_port_; }
  const std::string& user() const { return user_; }
  const std::string& password() const { return password_; }
  const std::filesystem::path& datadir() const { return datadir_; }

  // One JSON-RPC 1.0 call; returns "result". Throws BitcoinCoreRpcError on
  // an RPC error and std::runtime_error when no JSON-RPC answer comes
  // (transport failure, 401, body not JSON). Meant for test code only.
  nlohmann::json call(const std::string& method, nlohmann::json params = nlohmann::json::array()) const;

  // generatetoaddress: mines `count` blocks paying `address`, holding the
  // whole mempool; returns their hashes, oldest first.
  std::vector<std::string> mine(int count, const std::string& address = kOpTrueAddress) const;
  // generateblock: one block paying `address` that holds exactly `txids`
  // (mempool txids or raw transaction hex) in that order; returns its hash.
  std::string mine_block_with(const std::vector<std::string>& txids,
                              const std::string& address = kOpTrueAddress) const;
  // Replaces the newest `depth` blocks by `count` (at least depth + 1) new
  // ones: invalidateblock, then a longer branch whose first block holds
  // `txids` and whose others are empty. The disconnected blocks'
  // transactions go back to the mempool. The branch's coinbases pay a
  // P2WSH script of its own (not kOpTrueAddress). Returns the new hashes.
  std::vector<std::string> reorg(int depth, const std::vector<std::string>& txids = {},
                                 std::optional<int> count = std::nullopt) const;

  std::string tip() const;
  int height() const;

  // Stops the node and starts it again on the same data directory and
  // ports. It runs with -persistmempool=0, so its mempool comes back empty:
  // transactions that were only there are gone, as from a real node's
  // mempool after a restart. False, with the reason, when it does not come
  // back.
  bool restart(std::string* error = nullptr);

 private:
  BitcoinCoreNode() = default;
  bool launch(const std::string& bitcoind, std::string* error);
  bool spawn(std::string* error);
  void halt();
  bool wait_for_rpc(std::string* error);
  std::string startup_failure_text() const;
  // Whether the node ended because one of its ports was taken.
  bool lost_a_port() const;
  nlohmann::json call_within(const std::string& method, nlohmann::json params,
                             std::chrono::seconds read_timeout) const;
  void stop();

  std::filesystem::path datadir_;
  std::string bitcoind_;
  std::string user_ = "selvane";
  std::string password_;
  int rpc_port_ = 0;
  int p2p_port_ = 0;
  pid_t pid_ = -1;
};

}  // namespace selvane::testing

// Declares `std::unique_ptr<BitcoinCoreNode> var` holding a started node.
// Skips the test (GTEST_SKIP, with the reason) when no bitcoind is installed;
// fails it when one is installed but does not start. Use in a TEST body or
// in SetUp; for a member of a fixture use SELVANE_START_BITCOIN_CORE.
#define SELVANE_REQUIRE_BITCOIN_CORE(var)                       \
  std::unique_ptr<::selvane::testing::BitcoinCoreNode> var;   \
  SELVANE_START_BITCOIN_CORE(var)

// Assigns a started node to an existing std::unique_ptr<BitcoinCoreNode>,
// with the same skip and failure rules.
#define SELVANE_START_BITCOIN_CORE(target)                                          \
  do {                                                                              \
    std::string selvane_core_reason_;                                               \
    if (!::selvane::testing::bitcoind_path(&selvane_core_reason_)) {                \
      GTEST_SKIP() << "no Bitcoin Core: " << selvane_core_reason_;                  \
    }                                                                               \
    (target) = ::selvane::testing::BitcoinCoreNode::start(&selvane_core_reason_);   \
    if (!(target)) FAIL() << "Bitcoin Core did not start: " << selvane_core_reason_; \
  } while (false)
