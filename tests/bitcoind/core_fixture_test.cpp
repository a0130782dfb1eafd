// The real-node fixture itself: what other tests rely on when they start one.
#include <gtest/gtest.h>

#include <filesystem>

#include "support/bitcoin_core.h"

namespace selvane::testing {
namespace {

TEST(BitcoinCoreFixture, StartsAPrivateRegtestNodeAndRemovesItWhenDone) {
  // The path is kept outside the block so that, once the node made inside it goes out of scope,
  // the test can check that its data directory was removed.
  std::filesystem::path datadir;
  {
    SELVANE_REQUIRE_BITCOIN_CORE(node);
    datadir = node->datadir();
    EXPECT_TRUE(std::filesystem::exists(datadir));
    EXPECT_EQ(node->rpc_url(), "http://127.0.0.1:" + std::to_string(node->rpc_port()));
    EXPECT_NE(node->rpc_port(), node->p2p_port());

    const auto info = node->call("getblockchaininfo");
    EXPECT_EQ(info["chain"], "regtest");
    EXPECT_EQ(info["blocks"], 0);
    EXPECT_TRUE(node->call("getindexinfo")["txindex"].is_object());
    // No peers at all: the node stays private to this test.
    EXPECT_EQ(node->call("getconnectioncount"), 0);
    const auto address = node->call("validateaddress", {kOpTrueAddress});
    EXPECT_EQ(address["scriptPubKey"], kOpTrueScriptHex);

    // The chain starts at height 0, so three mined blocks put the tip at height 3, the last of the
    // returned hashes.
    const auto hashes = node->mine(3);
    ASSERT_EQ(hashes.size(), 3u);
    EXPECT_EQ(node->tip(), hashes.back());
    EXPECT_EQ(node->height(), 3);

    // Height 99 is past the tip of 3, so the call must throw, carrying the node's code, message
    // and HTTP status.
    try {
      node->call("getblockhash", {99});
      ADD_FAILURE() << "no error for a height past the tip";
    } catch (const BitcoinCoreRpcError& e) {
      EXPECT_EQ(e.code, -8);
      EXPECT_STREQ(e.what(), "Block height out of range");
      EXPECT_EQ(e.http_status, 500);
    }
  }
  EXPECT_FALSE(std::filesystem::exists(datadir));
}

TEST(BitcoinCoreFixture, ReorgReplacesTheTipByALongerBranch) {
  SELVANE_REQUIRE_BITCOIN_CORE(node);
  const auto old_blocks = node->mine(2);
  // Replacing the 2 blocks above genesis with a longer branch of 3 leaves the old second block off
  // the active chain, which getblockheader shows as -1 confirmations.
  const auto branch = node->reorg(2);
  ASSERT_EQ(branch.size(), 3u);
  EXPECT_EQ(node->height(), 3);
  EXPECT_EQ(node->tip(), branch.back());
  EXPECT_EQ(node->call("getblockheader", {old_blocks[1]})["confirmations"], -1);
  EXPECT_EQ(node->call("getblockheader", {branch[0]})["previousblockhash"],
            node->call("getblockhash", {0}));
}

// Each node keeps its own chain and ports: mining on one leaves the other at height 0.
TEST(BitcoinCoreFixture, TwoNodesRunSideBySide) {
  SELVANE_REQUIRE_BITCOIN_CORE(a);
  SELVANE_REQUIRE_BITCOIN_CORE(b);
  a->mine(2);
  EXPECT_EQ(b->height(), 0);
  EXPECT_NE(a->rpc_port(), b->rpc_port());
}

TEST(BitcoinCoreFixture, MissingBitcoindIsReportedWithTheReason) {
  // The variable is saved so that later tests in the same process see it as before.
  const char* saved = std::getenv("BITCOIND");
  const std::string restore = saved ? saved : "";
  ::setenv("BITCOIND", "/nonexistent/bitcoind", 1);
  std::string why;
  EXPECT_FALSE(bitcoind_path(&why));
  EXPECT_EQ(why, "$BITCOIND (/nonexistent/bitcoind) is not an executable file");
  std::string error;
  // start reports the same reason as bitcoind_path and gives no node.
  EXPECT_EQ(BitcoinCoreNode::start(&error), nullptr);
  EXPECT_EQ(error, why);
  if (saved) {
    ::setenv("BITCOIND", restore.c_str(), 1);
  } else {
    ::unsetenv("BITCOIND");
  }
}

}  // namespace
}  // namespace selvane::testing
