#pragma once
// One interface over the two regtest nodes the tests run against: the
// stand-in (standin_node.h) and a real Bitcoin Core (support/bitcoin_core.h).
// A scenario written once against RegtestNode runs on both, so an answer
// where the stand-in differs from the real node fails a test.
//
//   class MyTest : public ::testing::TestWithParam<selvane::testing::NodeKind> {
//     void SetUp() override { SELVANE_START_REGTEST_NODE(node, GetParam(), 110); }
//     std::unique_ptr<selvane::testing::RegtestNode> node;
//   };
//   INSTANTIATE_TEST_SUITE_P(BothNodes, MyTest, SELVANE_BOTH_NODES, selvane::testing::node_kind_name);
//
// Coins: a node started with `blocks` >= 101 has mature 50 BTC coinbases;
// pay() spends one of them (the stand-in's own key-path coins, or Core's
// OP_TRUE coins), so blocks after the first hundred are not spendable yet.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <ostream>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "bitcoind/standin_node.h"
#include "support/bitcoin_core.h"

namespace selvane::testing {

enum class NodeKind { Standin, Core };

inline std::string node_kind_name(const ::testing::TestParamInfo<NodeKind>& info) {
  return info.param == NodeKind::Standin ? "Standin" : "BitcoinCore";
}
inline void PrintTo(NodeKind kind, std::ostream* os) { *os << (kind == NodeKind::Standin ? "stand-in" : "Bitcoin Core"); }

// A JSON-RPC error of either node.
struct NodeRpcError : std::runtime_error {
  NodeRpcError(std::int64_t c, const std::string& message) : std::runtime_error(message), code(c) {}
  std::int64_t code;
};

// An output to pay: script (hex) and value in satoshis.
struct PayTo {
  std::string script;
  std::uint64_t value = 0;
};

class RegtestNode {
 public:
  static constexpr std::uint64_t kCoin = 5'000'000'000;  // a coinbase of the first 150 blocks
  static constexpr std::uint64_t kFee = 10'000;          // what pay() leaves as fee

  virtual ~RegtestNode() = default;
  virtual NodeKind kind() const = 0;
  virtual std::string url() const = 0;
  virtual std::string user() const = 0;
  virtual std::string password() const = 0;
  // "result"; throws NodeRpcError on an RPC error.
  virtual nlohmann::json call(const std::string& method, nlohmann::json params = nlohmann::json::array()) const = 0;
  // `count` blocks holding the whole mempool; their hashes.
  virtual std::vector<std::string> mine(int count) = 0;
  // One block holding exactly `txids` (from the mempool), in that order.
  virtual std::string mine_with(const std::vector<std::string>& txids) = 0;
  // The newest `depth` blocks replaced by depth + 1 new ones through
  // invalidateblock; the first new block holds `txids`, the others nothing.
  // The disconnected transactions are back in the mempool. New hashes.
  virtual std::vector<std::string> reorg(int depth, const std::vector<std::string>& txids = {}) = 0;
  // A signed transaction, accepted into the mempool, spending one mature
  // coin: `outputs`, then the coin less their sum and kFee to `rest_script`.
  // Returns its hex.
  virtual std::string pay(const std::vector<PayTo>& outputs, const std::string& rest_script) = 0;
  // Every transaction waiting in the mempool is gone: Core is restarted
  // (it keeps no mempool across restarts here), the stand-in evicts them.
  virtual void lose_mempool() = 0;

  std::string tip() const { return call("getbestblockhash"); }
  int height() const { return call("getblockcount").get<int>(); }

  // The error of a call that must fail; nullopt when it succeeded.
  std::optional<NodeRpcError> error_of(const std::string& method, nlohmann::json params) const {
    try {
      call(method, std::move(params));
    } catch (const NodeRpcError& e) {
      return e;
    }
    return std::nullopt;
  }
};

namespace detail {

inline std::string le_hex(std::uint64_t value, int bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  for (int i = 0; i < bytes; ++i, value >>= 8) {
    out += digits[(value >> 4) & 0xf];
    out += digits[value & 0xf];
  }
  return out;
}

inline std::string reversed_hex(const std::string& hex) {
  std::string out;
  for (std::size_t i = hex.size(); i >= 2; i -= 2) out += hex.substr(i - 2, 2);
  return out;
}

// A segwit transaction spending `txid:vout` paid to P2WSH(OP_TRUE): its
// witness is the script alone.
inline std::string op_true_spend(const std::string& txid, std::uint32_t vout, const std::vector<PayTo>& outputs) {
  std::string tx = "02000000" "0001" "01" + reversed_hex(txid) + le_hex(vout, 4) + "00" + "fdffffff";
  tx += le_hex(outputs.size(), 1);
  for (const auto& o : outputs) tx += le_hex(o.value, 8) + le_hex(o.script.size() / 2, 1) + o.script;
  tx += "01" "01" "51";
  tx += "00000000";
  return tx;
}

class StandinRegtestNode final : public RegtestNode {
 public:
  explicit StandinRegtestNode(int blocks) : node_(options(blocks)) {}
  NodeKind kind() const override { return NodeKind::Standin; }
  std::string url() const override { return node_.url(); }
  std::string user() const override { return node_.user(); }
  std::string password() const override { return node_.password(); }
  nlohmann::json call(const std::string& method, nlohmann::json params) const override {
    try {
      return node_.call(method, std::move(params));
    } catch (const StandinRpcError& e) {
      throw NodeRpcError(e.code, e.what());
    }
  }
  std::vector<std::string> mine(int count) override { return node_.mine(count); }
  std::string mine_with(const std::vector<std::string>& txids) override {
    return node_.mine(1, nlohmann::json(txids))[0];
  }
  std::vector<std::string> reorg(int depth, const std::vector<std::string>& txids) override {
    return node_.reorg(depth, nlohmann::json(txids));
  }
  std::string pay(const std::vector<PayTo>& outputs, const std::string& rest_script) override {
    nlohmann::json out = nlohmann::json::array();
    std::uint64_t left = kCoin - kFee;
    for (const auto& o : outputs) {
      out.push_back({{"script", o.script}, {"value", o.value}});
      left -= o.value;
    }
    out.push_back({{"script", rest_script}, {"value", left}});
    return node_.fund(out, false, false)["hex"];
  }
  void lose_mempool() override {
    for (const auto& txid : node_.call("getrawmempool")) node_.evict(txid.template get<std::string>());
  }
  StandinNode& standin() { return node_; }

 private:
  static StandinNode::Options options(int blocks) {
    StandinNode::Options o;
    o.blocks = blocks;
    return o;
  }
  StandinNode node_;
};

class CoreRegtestNode final : public RegtestNode {
 public:
  CoreRegtestNode(std::unique_ptr<BitcoinCoreNode> node, int blocks) : node_(std::move(node)) {
    node_->mine(blocks);
  }
  NodeKind kind() const override { return NodeKind::Core; }
  std::string url() const override { return node_->rpc_url(); }
  std::string user() const override { return node_->user(); }
  std::string password() const override { return node_->password(); }
  nlohmann::json call(const std::string& method, nlohmann::json params) const override {
    try {
      return node_->call(method, std::move(params));
    } catch (const BitcoinCoreRpcError& e) {
      throw NodeRpcError(e.code, e.what());
    }
  }
  std::vector<std::string> mine(int count) override { return node_->mine(count); }
  std::string mine_with(const std::vector<std::string>& txids) override { return node_->mine_block_with(txids); }
  std::vector<std::string> reorg(int depth, const std::vector<std::string>& txids) override {
    return node_->reorg(depth, txids);
  }
  std::string pay(const std::vector<PayTo>& outputs, const std::string& rest_script) override {
    const int mature_height = height() - 99;
    for (; next_coin_height_ <= mature_height; ++next_coin_height_) {
      const auto block = call("getblock", {call("getblockhash", {next_coin_height_}), 1});
      const std::string coinbase = block["tx"][0];
      const auto coin = call("gettxout", {coinbase, 0});
      if (coin.is_null() || coin["scriptPubKey"]["hex"] != kOpTrueScriptHex) continue;
      const auto value = static_cast<std::uint64_t>(coin["value"].get<double>() * 1e8 + 0.5);
      std::vector<PayTo> all = outputs;
      std::uint64_t left = value - kFee;
      for (const auto& o : outputs) left -= o.value;
      all.push_back({rest_script, left});
      const std::string hex = op_true_spend(coinbase, 0, all);
      call("sendrawtransaction", {hex});
      ++next_coin_height_;
      return hex;
    }
    throw std::runtime_error("Bitcoin Core fixture: no mature coin left to pay from");
  }
  void lose_mempool() override {
    std::string error;
    if (!node_->restart(&error)) throw std::runtime_error("Bitcoin Core did not restart: " + error);
  }
  BitcoinCoreNode& core() { return *node_; }

 private:
  std::unique_ptr<BitcoinCoreNode> node_;
  int next_coin_height_ = 1;
};

}  // namespace detail
}  // namespace selvane::testing

// Assigns a started node of `kind` with `blocks` mined to an existing
// std::unique_ptr<RegtestNode>. A real node that is not installed skips the
// test with the reason; one that does not start fails it.
#define SELVANE_START_REGTEST_NODE(target, kind, blocks)                                                   \
  do {                                                                                                     \
    if ((kind) == ::selvane::testing::NodeKind::Standin) {                                                 \
      (target) = std::make_unique<::selvane::testing::detail::StandinRegtestNode>(blocks);                 \
    } else {                                                                                               \
      std::unique_ptr<::selvane::testing::BitcoinCoreNode> selvane_core_node_;                             \
      SELVANE_START_BITCOIN_CORE(selvane_core_node_);                                                      \
      (target) = std::make_unique<::selvane::testing::detail::CoreRegtestNode>(std::move(selvane_core_node_), \
                                                                               blocks);                    \
    }                                                                                                      \
  } while (false)

#define SELVANE_BOTH_NODES ::testing::Values(::selvane::testing::NodeKind::Standin, ::selvane::testing::NodeKind::Core)
