// The stand-in node as the other tests rely on it: started and stopped by the
// fixture, a chain that reorganises, and a mempool that checks signatures.
#include "standin_node.h"

#include <gtest/gtest.h>

namespace selvane::testing {
namespace {

using nlohmann::json;

// The node is destroyed when the inner scope ends; the POST to its old port afterwards must fail,
// showing that the destructor stopped the process. The tip time must lie within 600 s of now, and
// the node must not report initial block download.
TEST(StandinNode, StartsWithPremineNearThePresentAndStops) {
  int port = 0;
  {
    StandinNode node;
    port = node.port();
    EXPECT_EQ(node.height(), 101);
    auto header = node.call("getblockheader", json::array({node.tip()}));
    auto now = std::chrono::duration_cast<std::chrono::seconds>(
                   std::chrono::system_clock::now().time_since_epoch()).count();
    EXPECT_LT(std::abs(header["time"].get<std::int64_t>() - now), 600);
    EXPECT_FALSE(node.call("getblockchaininfo")["initialblockdownload"].get<bool>());
  }
  httplib::Client client("127.0.0.1", port);
  EXPECT_FALSE(client.Post("/", "{}", "application/json"));
}

// mine(3) gives heights 102 to 104. reorg(2) drops 103 and 104 and adds depth + 1 = 3 blocks, so
// the height is 101 + 3 - 2 + 3 = 105. The kept block at 102 then has 105 - 102 + 1 = 4
// confirmations, the dropped ones report -1, and the first new block builds on it.
TEST(StandinNode, ReorganisationMovesOldBlocksOffTheMainChain) {
  StandinNode node;
  auto old_blocks = node.mine(3);
  auto new_blocks = node.reorg(2);
  ASSERT_EQ(new_blocks.size(), 3u);
  EXPECT_EQ(node.height(), 101 + 3 - 2 + 3);
  EXPECT_EQ(node.call("getblockheader", json::array({old_blocks[0]}))["confirmations"], 3 + 1);
  for (int i : {1, 2}) {
    EXPECT_EQ(node.call("getblockheader", json::array({old_blocks[i]}))["confirmations"], -1);
  }
  EXPECT_EQ(node.call("getblockheader", json::array({new_blocks[0]}))["previousblockhash"],
            old_blocks[0]);
}

// fund with mine_it true confirms the transaction in the tip. reorg(1) replaces that block with
// blocks holding no transactions (txids defaults to an empty array), so the transaction must be
// back in the mempool until it is mined explicitly.
TEST(StandinNode, ReorganisationReturnsDroppedTransactionsToTheMempool) {
  StandinNode node;
  auto funded = node.fund(json::array({{{"script", node.wallet_script()}, {"value", 50000}}}), true);
  std::string txid = funded["txid"];
  node.reorg(1);
  EXPECT_EQ(node.call("getrawmempool"), json::array({txid}));
  node.mine(1, json::array({txid}));
  EXPECT_EQ(node.call("getrawmempool"), json::array());
  EXPECT_GT(node.call("getrawtransaction", json::array({txid, true}))["confirmations"], 0);
}

// evict removes the unmined funding transaction so the same transaction can be sent again after
// the tampered copy is refused.
TEST(StandinNode, MempoolAcceptsOnlyValidTaprootKeyPathSignatures) {
  StandinNode node;
  auto funded = node.fund(json::array({{{"script", node.wallet_script()}, {"value", 70000}}}));
  std::string hex = funded["hex"];
  node.evict(funded["txid"]);
  // Flip one bit of the signature (the last 64-byte witness item ends 4 bytes
  // before the end of the transaction).
  std::string tampered = hex;
  char& c = tampered[tampered.size() - 10];
  // A '0' becomes '1' and any other digit becomes '0', so the character always changes.
  c = c == '0' ? '1' : '0';
  try {
    node.call("sendrawtransaction", json::array({tampered}));
    FAIL() << "a bad signature was accepted";
  } catch (const StandinRpcError& e) {
    EXPECT_EQ(e.code, -26);
    EXPECT_STREQ(e.what(), "mandatory-script-verify-flag-failed (Invalid Schnorr signature)");
  }
  EXPECT_EQ(node.call("sendrawtransaction", json::array({hex})), funded["txid"]);
}

// getbestblockhash passes untouched, only the first getblockcount fails, and the next one
// succeeds. calls() lists all three, the failed one included, at its place in the order.
TEST(StandinNode, InjectedFailureHitsOnlyTheNextCallOfItsMethod) {
  StandinNode node;
  node.fail_next("getblockcount", {{"code", -28}, {"message", "Loading block index..."}});
  EXPECT_EQ(node.call("getbestblockhash").get<std::string>().size(), 64u);
  EXPECT_THROW(node.call("getblockcount"), StandinRpcError);
  EXPECT_EQ(node.height(), 101);
  auto calls = node.calls();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[1]["method"], "getblockcount");
}

}  // namespace
}  // namespace selvane::testing
