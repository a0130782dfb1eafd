// The client's calls against the stand-in and against a real Bitcoin
// Core, with the same expectations: the answers, and the error texts exactly
// as the node gives them, including those other components match on.
#include <gtest/gtest.h>

#include <functional>

#include "bitcoind/client.h"
#include "regtest_nodes.h"
#include "util/hex.h"

namespace selvane::bitcoind {
namespace {

using bitcoin::BlockHash;
using bitcoin::Txid;
using nlohmann::json;
using testing::NodeKind;
using testing::PayTo;
using testing::RegtestNode;

// Unwraps a result the test needs; a failed call is recorded as a non-fatal failure with its
// display text before value() is taken, so the node's error shows in the test output whatever
// value() then does.
template <class T>
T ok(ClientResult<T> r) {
  if (!r.has_value()) ADD_FAILURE() << r.error().display();
  return std::move(r).value();
}

// The display text of a call that must fail.
template <class T>
std::string failure(ClientResult<T> r) {
  // A call that unexpectedly succeeds yields the marker "(no error)", so the EXPECT_EQ against the
  // node's wording fails and prints it instead of touching error() on a success.
  if (r.has_value()) return "(no error)";
  return r.error().display();
}

// Dereferences the parsed hash unchecked; callers pass only 64-digit hex taken from a node's
// answers or the constants below.
BlockHash block_hash(const std::string& hex) { return *BlockHash::from_display_hex(hex); }

// Sixty-four hex digits of 1: a well-formed hash used as both a block hash and a txid, which every
// test here expects both nodes to report as not found.
const std::string kUnknownHash = std::string(64, '1');
// A P2TR output of an arbitrary key: what pegouts and pegins pay.
const std::string kP2tr = "5120" + std::string(64, 'a');

// Each TEST_P runs once per NodeKind from the instantiation further down, so the Standin node and
// Bitcoin Core must give identical answers and error texts.
class NodeCalls : public ::testing::TestWithParam<NodeKind> {
 protected:
  void SetUp() override {
    // Starts a fresh node with 110 blocks above genesis, so the tip is at height 110 and pay() has
    // mature coinbases to spend; when Core is not installed the macro skips the test.
    SELVANE_START_REGTEST_NODE(node, GetParam(), 110);
    // The client is held in an optional so it can be built only after the node exists and its URL
    // and credentials are known.
    client.emplace(std::move(BitcoindClient::create(node->url(), node->user(), node->password())).value());
  }

  // Decodes the hex a node returns from pay() into the client's transaction type, so tests can
  // compare it with what the RPC calls give back.
  bitcoin::Transaction parse_tx(const std::string& hex) {
    return std::move(bitcoin::Transaction::parse(*util::from_hex(hex))).value();
  }

  std::unique_ptr<RegtestNode> node;
  std::optional<BitcoindClient> client;
};

TEST_P(NodeCalls, ChainCalls) {
  EXPECT_EQ(ok(client->get_block_count()), 110u);
  const BlockHash tip = ok(client->get_best_block_hash());
  EXPECT_EQ(ok(client->get_block_hash(110)), tip);
  // The regtest genesis hash is fixed, so both nodes must return the same literal.
  EXPECT_EQ(ok(client->get_block_hash(0)).to_display_hex(),
            "0f9188f13cb7b2c71f2a335e3a4fc328bf5beb436012afca590b1a11466e2206");
  // Height 111 is one past the tip; the expected text is the method name, then the node's code and
  // message.
  EXPECT_EQ(failure(client->get_block_hash(111)), "getblockhash: RPC error -8: Block height out of range");

  const auto header = ok(client->get_block_header_info(tip));
  EXPECT_EQ(header.hash, tip);
  EXPECT_EQ(header.height, 110u);
  // Confirmations count the block itself: for the tip 110 - 110 + 1 = 1, and for genesis below 110
  // - 0 + 1 = 111.
  EXPECT_EQ(header.confirmations, 1);
  EXPECT_EQ(header.n_tx, 1u);
  // The tip has no successor, while genesis below does, so next_block_hash is set only off the
  // tip.
  EXPECT_FALSE(header.next_block_hash);
  EXPECT_EQ(header.previous_block_hash, ok(client->get_block_hash(109)));
  EXPECT_LE(header.median_time, header.time);
  const auto genesis = ok(client->get_block_header_info(ok(client->get_block_hash(0))));
  EXPECT_FALSE(genesis.previous_block_hash);
  EXPECT_EQ(genesis.confirmations, 111);
  EXPECT_EQ(genesis.next_block_hash, ok(client->get_block_hash(1)));

  const auto block = ok(client->get_block(tip));
  EXPECT_EQ(block.hash(), tip);
  EXPECT_TRUE(block.check_merkle_root());
  const auto info = ok(client->get_block_info(tip));
  EXPECT_EQ(info.height, 110u);
  EXPECT_EQ(info.confirmations, 1);
  ASSERT_EQ(info.txids.size(), 1u);
  // A block mined with an empty mempool holds only its coinbase, so the single txid in the verbose
  // answer must match the first transaction of the raw block.
  EXPECT_EQ(info.txids[0], block.txdata[0].txid());
  EXPECT_EQ(info.time, header.time);

  const auto chain = ok(client->get_blockchain_info());
  EXPECT_EQ(chain.chain, "regtest");
  EXPECT_EQ(chain.blocks, 110u);
  EXPECT_EQ(chain.headers, 110u);
  EXPECT_EQ(chain.best_block_hash, tip);
  EXPECT_FALSE(chain.initial_block_download);

  // Each text begins with the name of its RPC method, which can differ among these three calls, so
  // only the part from the first colon on is compared.
  for (const auto& text : {failure(client->get_block(block_hash(kUnknownHash))),
                           failure(client->get_block_info(block_hash(kUnknownHash))),
                           failure(client->get_block_header_info(block_hash(kUnknownHash)))}) {
    EXPECT_EQ(text.substr(text.find(':')), ": RPC error -5: Block not found");
  }
}

TEST_P(NodeCalls, TransactionCallsFromMempoolToBlock) {
  // One output of 100,000 sat, then the change to the same script; pay() leaves kFee, so output 1
  // holds 5,000,000,000 - 10,000 - 100,000 = 4,999,890,000 sat, checked after mining.
  const auto tx = parse_tx(node->pay({{kP2tr, 100'000}}, kP2tr));
  const Txid txid = tx.txid();
  // The mature coinbase output pay() spent; its state is followed through the mempool and then the
  // chain.
  const auto coin = tx.inputs[0].previous_output;

  auto pending = ok(client->get_raw_transaction_info(txid));
  EXPECT_EQ(pending.txid, txid);
  EXPECT_EQ(pending.transaction, tx);
  // Still unconfirmed, so every block-related field is absent.
  EXPECT_FALSE(pending.block_hash);
  EXPECT_FALSE(pending.confirmations);
  EXPECT_FALSE(pending.block_time);
  EXPECT_EQ(ok(client->get_raw_transaction(txid)), tx);

  const auto entry = ok(client->get_mempool_entry(txid));
  EXPECT_EQ(entry.base_fee, bitcoin::Amount::from_sat(RegtestNode::kFee));
  EXPECT_EQ(entry.weight, tx.weight());
  // The mempool entry records the chain height at which it was accepted, the tip at 110.
  EXPECT_EQ(entry.height, 110u);
  EXPECT_TRUE(entry.vsize && entry.time);

  // By default the lookup sees the mempool, so the unconfirmed output 0 is found with 0
  // confirmations.
  auto pending_out = ok(client->get_tx_out(txid, 0));
  ASSERT_TRUE(pending_out);
  EXPECT_EQ(pending_out->confirmations, 0u);
  EXPECT_EQ(pending_out->value, bitcoin::Amount::from_sat(100'000));
  EXPECT_EQ(util::to_hex(pending_out->script_pubkey.bytes()), kP2tr);
  EXPECT_FALSE(pending_out->coinbase);
  EXPECT_FALSE(ok(client->get_tx_out(coin.txid, coin.vout)));          // spent in the mempool
  const auto spent_coin = ok(client->get_tx_out(coin.txid, coin.vout, false));  // not in the chain
  ASSERT_TRUE(spent_coin);
  // Without the mempool the unconfirmed transaction's own outputs do not exist yet.
  EXPECT_FALSE(ok(client->get_tx_out(txid, 0, false)));
  // The transaction has only two outputs, so vout 7 is simply absent, not an error.
  EXPECT_FALSE(ok(client->get_tx_out(txid, 7)));
  // Resending a transaction already in the mempool is accepted and returns its txid; once it is
  // confirmed the same call fails with -27, checked at the end.
  EXPECT_EQ(ok(client->send_raw_transaction(tx)), txid);  // already in the mempool: accepted again
  // What spends each outpoint in the mempool, in the order asked.
  const bitcoin::OutPoint asked[] = {{txid, 0}, coin, {*Txid::from_display_hex(kUnknownHash), 3}};
  // Answers line up with the outpoints asked: txid:0 is unspent, the coin is spent by txid, and
  // the unknown outpoint has no spender; none of them is an error.
  EXPECT_EQ(ok(client->get_tx_spending_prevouts(asked)),
            (std::vector<std::optional<Txid>>{std::nullopt, txid, std::nullopt}));

  // mine_with puts exactly this txid after the coinbase, so it sits at index 1 of the block's
  // txids.
  const BlockHash block = block_hash(node->mine_with({txid.to_display_hex()}));
  const auto confirmed = ok(client->get_raw_transaction_info(txid));
  EXPECT_EQ(confirmed.block_hash, block);
  EXPECT_EQ(confirmed.confirmations, 1);
  EXPECT_EQ(confirmed.block_time, ok(client->get_block_header_info(block)).time);
  // in_active_chain is present only when the lookup names a block, as the next call does.
  EXPECT_FALSE(confirmed.in_active_chain);
  EXPECT_EQ(ok(client->get_raw_transaction_info(txid, block)).in_active_chain, true);
  EXPECT_EQ(ok(client->get_block_info(block)).txids.at(1), txid);
  // Output 1 is the change: 4,999,890,000 sat as worked out above.
  const auto out = ok(client->get_tx_out(txid, 1));
  ASSERT_TRUE(out);
  EXPECT_EQ(out->confirmations, 1u);
  EXPECT_EQ(out->best_block, block);
  EXPECT_EQ(out->value, bitcoin::Amount::from_sat(RegtestNode::kCoin - RegtestNode::kFee - 100'000));
  EXPECT_FALSE(ok(client->get_tx_out(coin.txid, coin.vout, false)));  // spent in the chain
  // Once confirmed, nothing in the mempool spends the coin any more, so the spender lookup reports
  // none even though the coin is gone.
  EXPECT_EQ(ok(client->get_tx_spending_prevouts(std::span(&coin, 1))),
            (std::vector<std::optional<Txid>>{std::nullopt}));  // spent in the chain, not in the mempool
  // The outputs a mined transaction spends, from the block's undo data.
  const auto spending = ok(client->get_spending_transaction(txid, block));
  // The prevout must equal the value and script reported for the coin before it was mined, kept in
  // spent_coin.
  EXPECT_EQ(spending.transaction, tx);
  ASSERT_EQ(spending.prevouts.size(), 1u);
  EXPECT_EQ(spending.prevouts[0], (bitcoin::TxOut{spent_coin->value, spent_coin->script_pubkey}));

  // The texts the server's components act on, as the node words them.
  EXPECT_EQ(failure(client->get_mempool_entry(txid)), "getmempoolentry: RPC error -5: Transaction not in mempool");
  // Resending the confirmed transaction now fails because its outputs are already in the UTXO set.
  EXPECT_EQ(failure(client->send_raw_transaction(tx)),
            "sendrawtransaction: RPC error -27: Transaction outputs already in utxo set");
  // An unknown txid searched across mempool and chain.
  EXPECT_EQ(failure(client->get_raw_transaction_info(*Txid::from_display_hex(kUnknownHash))),
            "getrawtransaction: RPC error -5: No such mempool or blockchain transaction. "
            "Use gettransaction for wallet transactions.");
  // Asked inside a given block, the node words the miss differently.
  EXPECT_EQ(failure(client->get_raw_transaction(*Txid::from_display_hex(kUnknownHash), block)),
            "getrawtransaction: RPC error -5: No such transaction found in the provided block. "
            "Use gettransaction for wallet transactions.");
  EXPECT_EQ(failure(client->get_mempool_entry(*Txid::from_display_hex(kUnknownHash))),
            "getmempoolentry: RPC error -5: Transaction not in mempool");
}

// Outputs asked about in one request: each answered in the order asked,
// a failing call failing alone.
TEST_P(NodeCalls, OneBatchAnswersEachCallInOrder) {
  const auto tx = parse_tx(node->pay({{kP2tr, 100'000}}, kP2tr));
  const Txid txid = tx.txid();
  const auto coin = tx.inputs[0].previous_output;
  // Mining confirms both outputs and spends the coin in the chain, so the answers below do not
  // depend on the mempool.
  node->mine_with({txid.to_display_hex()});
  // The batch must cost one RPC request, measured by the difference in the client's call counter.
  const std::uint64_t calls = client->rpc().calls_made();
  // Five outpoints: the change, the spent coin, a missing vout, an unknown txid and the payment,
  // answered in this order.
  const bitcoin::OutPoint asked[] = {{txid, 1}, coin, {txid, 7}, {*Txid::from_display_hex(kUnknownHash), 0}, {txid, 0}};
  const auto outs = ok(client->get_tx_outs(asked, false));
  EXPECT_EQ(client->rpc().calls_made(), calls + 1);
  ASSERT_EQ(outs.size(), 5u);
  // Every element is its own result: an absent output is an empty value, not an error.
  for (const auto& out : outs) ASSERT_TRUE(out) << out.error().display();
  ASSERT_TRUE(*outs[0]);
  EXPECT_EQ((*outs[0])->value, bitcoin::Amount::from_sat(RegtestNode::kCoin - RegtestNode::kFee - 100'000));
  EXPECT_FALSE(*outs[1]);  // spent in the chain
  EXPECT_FALSE(*outs[2]);
  EXPECT_FALSE(*outs[3]);
  ASSERT_TRUE(*outs[4]);
  EXPECT_EQ(util::to_hex((*outs[4])->script_pubkey.bytes()), kP2tr);
  // An empty list yields an empty answer.
  EXPECT_TRUE(ok(client->get_tx_outs({}, false)).empty());

  // A raw batch of two getblockhash calls: height 0 exists and 999 is past the tip; with
  // answer_values::kRecord the failure comes back as that element's error while the first element
  // still succeeds.
  auto heights = ok(client->rpc().call_batch("getblockhash", {json::array({0}), json::array({999})},
                                             answer_values::kRecord));
  ASSERT_EQ(heights.size(), 2u);
  EXPECT_TRUE(heights[0]);
  EXPECT_EQ(failure(std::move(heights[1])), "getblockhash: RPC error -8: Block height out of range");
}

TEST_P(NodeCalls, BroadcastFailures) {
  // No extra outputs: the whole coin less kFee goes to kP2tr in one output, and mining it next
  // spends the coin in a block.
  const auto tx = parse_tx(node->pay({}, kP2tr));
  node->mine(1);

  struct Case {
    std::string name;
    bitcoin::Bytes raw;
    std::string text;
  };
  // Each case is sent as raw bytes; both undecodable inputs, garbage and empty, get the same -22
  // text.
  const std::vector<Case> cases = {
      {"not a transaction", {0xde, 0xad, 0xbe, 0xef},
       "sendrawtransaction: RPC error -22: TX decode failed. Make sure the tx has at least one input."},
      {"empty", {}, "sendrawtransaction: RPC error -22: TX decode failed. Make sure the tx has at least one input."},
      {"input never existed", [&] {
         auto t = tx;
         // Pointing the input at an unknown txid leaves it nothing to spend.
         t.inputs[0].previous_output.txid = *Txid::from_display_hex(kUnknownHash);
         return t.serialize();
       }(),
       "sendrawtransaction: RPC error -25: bad-txns-inputs-missingorspent"},
      {"input spent in a block", [&] {
         auto t = tx;
         // Taking 1000 sat off the output changes the txid, so this is a new transaction spending
         // the already-confirmed coin rather than a resend of the mined one, which would get -27
         // instead.
         t.outputs[0].value = bitcoin::Amount::from_sat(t.outputs[0].value.to_sat() - 1000);
         return t.serialize();
       }(),
       "sendrawtransaction: RPC error -25: bad-txns-inputs-missingorspent"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(failure(client->send_raw_transaction(c.raw)), c.text);
  }
}

TEST_P(NodeCalls, FeeEstimateOnAYoungChainHasNoRate) {
  // The default mode and both explicit modes must give the same empty estimate.
  for (auto mode : {std::optional<EstimateMode>(), std::optional(EstimateMode::Conservative),
                    std::optional(EstimateMode::Economical)}) {
    const auto estimate = ok(client->estimate_smart_fee(6, mode));
    // With no fee history the node returns no rate, one error text and 0 blocks instead of failing
    // the call.
    EXPECT_FALSE(estimate.fee_rate_per_kvb);
    EXPECT_EQ(estimate.errors, std::vector<std::string>{"Insufficient data or no feerate found"});
    EXPECT_EQ(estimate.blocks, 0u);
  }
  // A target of 0 is outside the accepted 1 to 1008 range and fails the call itself.
  EXPECT_EQ(failure(client->estimate_smart_fee(0)),
            "estimatesmartfee: RPC error -8: Invalid conf_target, must be between 1 and 1008");
}

TEST_P(NodeCalls, ReorganisationSeenThroughTheCalls) {
  const auto tx = parse_tx(node->pay({{kP2tr, 100'000}}, kP2tr));
  // The payment is confirmed at height 111 and covered by block 112.
  const auto old = block_hash(node->mine_with({tx.txid().to_display_hex()}));
  node->mine(1);
  // reorg(2) disconnects blocks 111 and 112 and mines three empty ones, so the tip becomes 113 and
  // the payment returns to the mempool.
  const auto branch = node->reorg(2);
  ASSERT_EQ(branch.size(), 3u);
  EXPECT_EQ(ok(client->get_block_count()), 113u);
  EXPECT_EQ(ok(client->get_best_block_hash()), block_hash(branch.back()));

  const auto stale = ok(client->get_block_header_info(old));
  // A block off the active chain reports -1 confirmations and no successor.
  EXPECT_EQ(stale.confirmations, -1);
  EXPECT_FALSE(stale.next_block_hash);
  EXPECT_EQ(ok(client->get_block_info(old)).confirmations, -1);
  // Back in the mempool, and still found in the stale block when asked there.
  EXPECT_FALSE(ok(client->get_raw_transaction_info(tx.txid())).block_hash);
  EXPECT_TRUE(ok(client->get_mempool_entry(tx.txid())).base_fee);
  // Looked up in the stale block it is still found, marked as not in the active chain.
  EXPECT_EQ(ok(client->get_raw_transaction_info(tx.txid(), old)).in_active_chain, false);
}

// Instantiates every TEST_P for both kinds, naming them Standin and BitcoinCore.
INSTANTIATE_TEST_SUITE_P(BothNodes, NodeCalls, SELVANE_BOTH_NODES, testing::node_kind_name);

// ---- answer shapes, node against node ------------------------------------------------

// Member names and JSON types, recursively. An array is described by its
// first object; arrays of plain values (`warnings`, `errors`: the texts
// differ between builds) only as arrays.
json shape(const json& value) {
  // Objects keep every key with its value's shape, so a member present on one node and missing on
  // the other shows in the comparison.
  if (value.is_object()) {
    json out = json::object();
    for (const auto& [k, v] : value.items()) out[k] = shape(v);
    return out;
  }
  if (value.is_array()) {
    // Only the first element of an array of objects is described, e.g. [{a:1},{b:2}] becomes
    // [{a:number}]; an empty array and an array of strings both become "array".
    return !value.empty() && value[0].is_object() ? json::array({shape(value[0])}) : json("array");
  }
  // Numbers of any kind share one name, so an integer on one node and a float on the other still
  // match.
  if (value.is_number()) return "number";
  // Strings, booleans and null become their JSON type names.
  return value.type_name();
}

// Both nodes are started in one test; if Core is not installed the macro skips it.
TEST(NodeAnswers, StandinAnswersHaveTheRealNodesShape) {
  std::unique_ptr<RegtestNode> core;
  SELVANE_START_REGTEST_NODE(core, NodeKind::Core, 110);
  std::unique_ptr<RegtestNode> standin;
  SELVANE_START_REGTEST_NODE(standin, NodeKind::Standin, 110);

  struct State {
    std::string tip, genesis, mempool_tx, confirmed_tx, confirmed_block, stale_block, tip_coinbase;
  };
  // Builds the same history on each node: a payment confirmed at 111, a second payment left in the
  // mempool, an empty block at 112, then reorg(1) replacing it with 112 and 113, so stale_block is
  // off the active chain and the tip is 113.
  auto prepare = [](RegtestNode& n) {
    State s;
    s.confirmed_tx = bitcoin::Transaction::parse(*util::from_hex(n.pay({{kP2tr, 1000}}, kP2tr)))->txid().to_display_hex();
    s.confirmed_block = n.mine_with({s.confirmed_tx});
    s.mempool_tx = bitcoin::Transaction::parse(*util::from_hex(n.pay({{kP2tr, 1000}}, kP2tr)))->txid().to_display_hex();
    s.stale_block = n.mine_with({});
    n.reorg(1);
    s.tip = n.tip();
    // The tip's coinbase txid, taken from the verbosity-1 block's tx list.
    s.tip_coinbase = n.call("getblock", {s.tip, 1})["tx"][0];
    s.genesis = n.call("getblockhash", {0});
    return s;
  };
  // Hashes differ between the nodes, so each keeps its own State and every call is built from the
  // state of the node it goes to.
  const State a = prepare(*core);
  const State b = prepare(*standin);

  struct Call {
    std::string method;
    std::function<json(const State&)> params;
  };
  // Calls that succeed and calls that must fail, such as height 1000, the unknown hash,
  // conf_target 0 and undecodable hex, so error codes and messages are compared too.
  const std::vector<Call> calls = {
      {"getblockcount", [](const State&) { return json::array(); }},
      {"getbestblockhash", [](const State&) { return json::array(); }},
      {"getblockhash", [](const State&) { return json::array({3}); }},
      {"getblockhash", [](const State&) { return json::array({1000}); }},
      {"getblock", [](const State& s) { return json::array({s.confirmed_block, 1}); }},
      {"getblock", [](const State& s) { return json::array({s.confirmed_block, 0}); }},
      {"getblock", [](const State& s) { return json::array({s.genesis, 1}); }},
      {"getblock", [](const State&) { return json::array({kUnknownHash, 1}); }},
      {"getblockheader", [](const State& s) { return json::array({s.tip, true}); }},
      {"getblockheader", [](const State& s) { return json::array({s.genesis, true}); }},
      {"getblockheader", [](const State&) { return json::array({kUnknownHash, true}); }},
      {"getblockheader", [](const State& s) { return json::array({s.stale_block, true}); }},
      {"getblock", [](const State& s) { return json::array({s.stale_block, 1}); }},
      {"getrawtransaction", [](const State& s) { return json::array({s.tip_coinbase, true}); }},
      {"getrawtransaction", [](const State& s) { return json::array({s.mempool_tx, true, s.stale_block}); }},
      {"gettxout", [](const State& s) { return json::array({s.tip_coinbase, 0}); }},
      {"gettxout", [](const State& s) { return json::array({s.mempool_tx, 0, false}); }},
      {"getblockchaininfo", [](const State&) { return json::array(); }},
      {"getrawtransaction", [](const State& s) { return json::array({s.mempool_tx, true}); }},
      {"getrawtransaction", [](const State& s) { return json::array({s.confirmed_tx, true}); }},
      {"getrawtransaction", [](const State& s) { return json::array({s.confirmed_tx, true, s.confirmed_block}); }},
      {"getrawtransaction", [](const State& s) { return json::array({s.confirmed_tx, false}); }},
      {"getrawtransaction", [](const State&) { return json::array({kUnknownHash, true}); }},
      {"getmempoolentry", [](const State& s) { return json::array({s.mempool_tx}); }},
      {"getmempoolentry", [](const State& s) { return json::array({s.confirmed_tx}); }},
      {"gettxout", [](const State& s) { return json::array({s.confirmed_tx, 0}); }},
      {"gettxout", [](const State& s) { return json::array({s.mempool_tx, 0}); }},
      {"gettxout", [](const State& s) { return json::array({s.confirmed_tx, 9}); }},
      {"estimatesmartfee", [](const State&) { return json::array({6}); }},
      {"estimatesmartfee", [](const State&) { return json::array({0}); }},
      {"sendrawtransaction", [](const State&) { return json::array({"deadbeef"}); }},
  };
  // A success is reduced to its shape; a failure keeps the exact code and message, so error texts
  // must match word for word.
  auto answer = [](const RegtestNode& n, const Call& c, const State& s) -> json {
    try {
      return {{"result", shape(n.call(c.method, c.params(s)))}};
    } catch (const testing::NodeRpcError& e) {
      return {{"error", {{"code", e.code}, {"message", e.what()}}}};
    }
  };
  for (const auto& c : calls) {
    SCOPED_TRACE(c.method + " " + c.params(a).dump());
    // Compared as indented dumps, so a mismatch prints both answers in readable form.
    EXPECT_EQ(answer(*standin, c, b).dump(2), answer(*core, c, a).dump(2));
  }

  // The genesis block is the same on both: every value but those that
  // depend on the chain above it.
  for (int verbosity : {0, 1, 2}) {
    SCOPED_TRACE(verbosity);
    auto genesis = [&](const RegtestNode& n, const State& s) {
      // At verbosity 0 the answer is not an object and is compared whole.
      json block = n.call("getblock", {s.genesis, verbosity});
      if (block.is_object()) {
        // Genesis confirmations are tip height 113 plus one.
        EXPECT_EQ(block["confirmations"], 114);
        // Removed because they depend on the chain above genesis, which differs between the nodes.
        block.erase("confirmations");
        block.erase("nextblockhash");
      }
      return block;
    };
    EXPECT_EQ(genesis(*standin, b), genesis(*core, a));
  }
}

}  // namespace
}  // namespace selvane::bitcoind
