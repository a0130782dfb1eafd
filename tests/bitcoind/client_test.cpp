// The typed calls against the stand-in node: what each answer becomes, and
// the node's errors passed through unchanged.
#include <gtest/gtest.h>

#include "bitcoind/client.h"
#include "standin_node.h"
#include "util/hex.h"

namespace selvane::bitcoind {
namespace {

using bitcoin::BlockHash;
using bitcoin::Txid;
using nlohmann::json;
using testing::StandinNode;

// Builds a client with the node's URL and credentials; failing to create one is a test failure.
BitcoindClient client_for(const StandinNode& node) {
  auto client = BitcoindClient::create(node.url(), node.user(), node.password());
  EXPECT_TRUE(client.has_value());
  return std::move(client).value();
}

template <class T>
T ok(ClientResult<T> r) {
  if (!r.has_value()) ADD_FAILURE() << r.error().display();
  return std::move(r).value();
}

BlockHash block_hash(const std::string& hex) { return *BlockHash::from_display_hex(hex); }
Txid txid_of(const json& hex) { return *Txid::from_display_hex(hex.get<std::string>()); }

// The node starts with a tip at height 101, so the block count, the best hash and the hash at
// height 101 must agree.
TEST(BitcoindClient, FollowsTheChainAcrossAReorganisation) {
  StandinNode node;
  auto client = client_for(node);
  EXPECT_EQ(ok(client.get_block_count()), 101u);
  const BlockHash tip = ok(client.get_best_block_hash());
  EXPECT_EQ(ok(client.get_block_hash(101)), tip);

  auto header = ok(client.get_block_header_info(tip));
  EXPECT_EQ(header.hash, tip);
  EXPECT_EQ(header.height, 101u);
  EXPECT_EQ(header.confirmations, 1);
  EXPECT_FALSE(header.next_block_hash.has_value());
  ASSERT_TRUE(header.previous_block_hash.has_value());
  EXPECT_EQ(*header.previous_block_hash, ok(client.get_block_hash(100)));
  // The expected time comes from the node's raw JSON answer, read without the client, so the typed
  // field is checked against what the node sent.
  EXPECT_EQ(header.time, node.call("getblockheader", json::array({tip.to_display_hex()}))["time"]);

  auto block = ok(client.get_block(tip));
  EXPECT_EQ(block.hash(), tip);
  EXPECT_EQ(block.header.prev_blockhash, *header.previous_block_hash);
  EXPECT_TRUE(block.check_merkle_root());
  auto info = ok(client.get_block_info(tip));
  // The block info's txids must list the same number of transactions as the decoded block, with
  // the coinbase's txid first.
  ASSERT_EQ(info.txids.size(), block.txdata.size());
  EXPECT_EQ(info.txids[0], block.txdata[0].txid());
  EXPECT_EQ(info.height, 101u);

  auto genesis = ok(client.get_block_header_info(ok(client.get_block_hash(0))));
  EXPECT_FALSE(genesis.previous_block_hash.has_value());
  EXPECT_EQ(genesis.hash.to_display_hex(), "0f9188f13cb7b2c71f2a335e3a4fc328bf5beb436012afca590b1a11466e2206");

  // After replacing one block the old tip reports -1 confirmations, the count grows to 102, so the
  // new branch is one block longer, and block 100 now names the replacement at height 101 as its
  // next block.
  node.reorg(1);
  EXPECT_EQ(ok(client.get_block_header_info(tip)).confirmations, -1);
  EXPECT_EQ(ok(client.get_block_count()), 102u);
  EXPECT_EQ(ok(client.get_block_header_info(*header.previous_block_hash)).next_block_hash,
            ok(client.get_block_hash(101)));
}

TEST(BitcoindClient, NodeErrorsPassThroughUnchanged) {
  StandinNode node;
  auto client = client_for(node);
  auto unknown_block = *BlockHash::from_display_hex(std::string(62, '0') + "aa");
  auto unknown_txid = *Txid::from_display_hex(std::string(64, '1'));

  auto e1 = client.get_block_hash(1000);
  ASSERT_FALSE(e1);
  // Each error must keep the RPC method name, the node's code and its message verbatim.
  EXPECT_EQ(e1.error(), ClientError(client_error::Rpc{"getblockhash", -8, "Block height out of range"}));
  auto e2 = client.get_block_header_info(unknown_block);
  ASSERT_FALSE(e2);
  EXPECT_EQ(e2.error(), ClientError(client_error::Rpc{"getblockheader", -5, "Block not found"}));
  auto e3 = client.get_block(unknown_block);
  ASSERT_FALSE(e3);
  EXPECT_EQ(e3.error(), ClientError(client_error::Rpc{"getblock", -5, "Block not found"}));
  auto e4 = client.get_raw_transaction_info(unknown_txid);
  ASSERT_FALSE(e4);
  EXPECT_EQ(e4.error(), ClientError(client_error::Rpc{
                            "getrawtransaction", -5,
                            "No such mempool or blockchain transaction. Use gettransaction for wallet transactions."}));
  auto e5 = client.get_mempool_entry(unknown_txid);
  ASSERT_FALSE(e5);
  // The readable form is the method, then "RPC error", the code and the node's message.
  EXPECT_EQ(e5.error().display(), "getmempoolentry: RPC error -5: Transaction not in mempool");
  // A confirmation target of 0 is refused by the node with code -8, which the client passes
  // through.
  auto e6 = client.estimate_smart_fee(0);
  ASSERT_FALSE(e6);
  EXPECT_EQ(e6.error().rpc_code(), -8);
  auto e7 = client.send_raw_transaction(bitcoin::Bytes{0xde, 0xad, 0xbe, 0xef});
  ASSERT_FALSE(e7);
  EXPECT_EQ(e7.error(), ClientError(client_error::Rpc{
                            "sendrawtransaction", -22, "TX decode failed. Make sure the tx has at least one input."}));
}

TEST(BitcoindClient, TracksATransactionFromMempoolToBlock) {
  StandinNode node;
  auto client = client_for(node);
  const std::vector<std::uint64_t> values = {1, 99'999'999, 4'899'999'999};
  json outputs = json::array();
  // Funds three outputs to the node's wallet script with the given satoshi values.
  for (auto v : values) outputs.push_back({{"script", node.wallet_script()}, {"value", v}});
  auto funded = node.fund(outputs);
  const Txid txid = txid_of(funded["txid"]);

  auto in_mempool = ok(client.get_raw_transaction_info(txid));
  EXPECT_EQ(in_mempool.txid, txid);
  EXPECT_FALSE(in_mempool.block_hash.has_value());
  EXPECT_FALSE(in_mempool.confirmations.has_value());
  EXPECT_EQ(in_mempool.transaction.serialize(), *util::from_hex(funded["hex"].get<std::string>()));
  auto entry = ok(client.get_mempool_entry(txid));
  EXPECT_EQ(entry.vsize, in_mempool.transaction.vsize());
  // The mempool entry's size must match the decoded transaction's own vsize, and the fee is 10000
  // satoshis.
  EXPECT_EQ(entry.base_fee, bitcoin::Amount::from_sat(10000));
  auto unconfirmed_out = ok(client.get_tx_out(txid, 0));
  ASSERT_TRUE(unconfirmed_out.has_value());
  EXPECT_EQ(unconfirmed_out->confirmations, 0u);
  // An unconfirmed output has 0 confirmations when the mempool is included and is not found when
  // it is excluded.
  EXPECT_FALSE(ok(client.get_tx_out(txid, 0, false)).has_value());

  const BlockHash block = block_hash(node.mine(1)[0]);
  auto confirmed = ok(client.get_raw_transaction_info(txid));
  EXPECT_EQ(confirmed.block_hash, block);
  EXPECT_EQ(confirmed.confirmations, 1);
  EXPECT_EQ(ok(client.get_raw_transaction(txid)).txid(), txid);
  // Once mined, the transaction is no longer in the mempool, and the lookup fails with code -5.
  auto left_mempool = client.get_mempool_entry(txid);
  ASSERT_FALSE(left_mempool);
  EXPECT_EQ(left_mempool.error().rpc_code(), -5);
  for (std::size_t i = 0; i < values.size(); ++i) {
    auto out = ok(client.get_tx_out(txid, static_cast<std::uint32_t>(i)));
    ASSERT_TRUE(out.has_value());
    EXPECT_EQ(out->value, bitcoin::Amount::from_sat(values[i]));
    EXPECT_EQ(util::to_hex(out->script_pubkey.bytes()), node.wallet_script());
    EXPECT_EQ(out->confirmations, 1u);
    EXPECT_EQ(out->best_block, block);
    EXPECT_FALSE(out->coinbase);
  }
  // An output index past the transaction's three outputs is an empty answer, not an error.
  EXPECT_FALSE(ok(client.get_tx_out(txid, 7)).has_value());

  // Re-sending the confirmed transaction is refused as a real node refuses it.
  auto again = client.send_raw_transaction(*util::from_hex(funded["hex"].get<std::string>()));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), ClientError(client_error::Rpc{"sendrawtransaction", -27,
                                                         "Transaction outputs already in utxo set"}));
}

TEST(BitcoindClient, BroadcastReturnsTheTxid) {
  StandinNode node;
  auto client = client_for(node);
  auto funded = node.fund(json::array({{{"script", node.wallet_script()}, {"value", 30000}}}));
  // Evicting the funded transaction from the mempool lets it be broadcast again, after which the
  // mempool must hold exactly that txid.
  node.evict(funded["txid"]);
  auto tx = bitcoin::Transaction::parse(*util::from_hex(funded["hex"].get<std::string>()));
  ASSERT_TRUE(tx.has_value());
  EXPECT_EQ(ok(client.send_raw_transaction(*tx)), txid_of(funded["txid"]));
  EXPECT_EQ(node.call("getrawmempool"), json::array({funded["txid"]}));
}

TEST(BitcoindClient, FeeEstimateWithAndWithoutData) {
  StandinNode node;
  auto client = client_for(node);
  auto none = ok(client.estimate_smart_fee(1, EstimateMode::Conservative));
  // With no estimate available, the fee rate is absent and the node's error list is passed
  // through.
  EXPECT_FALSE(none.fee_rate_per_kvb.has_value());
  EXPECT_EQ(none.errors, std::vector<std::string>{"Insufficient data or no feerate found"});
  // A fee rate of 0.00012345 BTC per kvB must become 12345 satoshis, with the node's block count
  // kept.
  node.set_fee_estimate(0.00012345, 3);
  auto some = ok(client.estimate_smart_fee(1, EstimateMode::Conservative));
  EXPECT_EQ(some.fee_rate_per_kvb, bitcoin::Amount::from_sat(12345));
  EXPECT_EQ(some.blocks, 3u);
  // The last request shows the target and the mode sent as the upper-case string the node expects.
  EXPECT_EQ(node.calls().back()["params"], json::array({1, "CONSERVATIVE"}));
}

TEST(BitcoindClient, InitialBlockDownloadFlag) {
  StandinNode node;
  auto client = client_for(node);
  EXPECT_FALSE(ok(client.get_blockchain_info()).initial_block_download);
  node.set_initial_block_download(true);
  auto info = ok(client.get_blockchain_info());
  EXPECT_TRUE(info.initial_block_download);
  EXPECT_EQ(info.chain, "regtest");
  EXPECT_EQ(info.best_block_hash, ok(client.get_best_block_hash()));
}

}  // namespace
}  // namespace selvane::bitcoind

namespace selvane::bitcoind {
namespace {

TEST(BitcoindClient, WithoutTxindexOnlyMempoolAndNamedBlocksAreSearched) {
  StandinNode node;
  auto client = client_for(node);
  // The true argument makes the fund call answer with a block hash, which is the block holding the
  // transaction.
  auto funded = node.fund(json::array({{{"script", node.wallet_script()}, {"value", 40000}}}), true);
  const Txid txid = txid_of(funded["txid"]);
  const BlockHash block = block_hash(funded["blockhash"]);
  node.set_txindex(false);
  auto unindexed = client.get_raw_transaction_info(txid);
  ASSERT_FALSE(unindexed);
  // Without a transaction index, an unconfirmed lookup that names no block gets the node's
  // no-txindex error.
  EXPECT_EQ(unindexed.error(),
            ClientError(client_error::Rpc{"getrawtransaction", -5,
                                          "No such mempool transaction. Use -txindex or provide a block hash to "
                                          "enable blockchain transaction queries. Use gettransaction for wallet "
                                          "transactions."}));
  // Naming the block finds the transaction, and only then does the answer report whether that
  // block is in the active chain.
  auto in_block = ok(client.get_raw_transaction_info(txid, block));
  EXPECT_EQ(in_block.in_active_chain, true);
  EXPECT_EQ(in_block.block_hash, block);
  node.set_txindex(true);
  EXPECT_EQ(ok(client.get_raw_transaction_info(txid)).block_hash, block);
}

}  // namespace
}  // namespace selvane::bitcoind
