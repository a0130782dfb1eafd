// HealthCheck and the four wallet queries.
#include <gtest/gtest.h>

#include "bitcoind/standin_node.h"
#include "database/conversions.h"
#include "service/service_fixture.h"

namespace selvane::service::testing {
namespace {

using selvane::testing::StandinNode;

// ---- HealthCheck ---------------------------------------------------------------

enum class NodeState { Absent, Current, InInitialDownload };

struct HealthCase {
  std::string name;
  bool telemetry;
  NodeState node;
  std::optional<double> sync_gauge;  // bitcoind_sync_status{service="bitcoind"}
};

// Lets gtest print the case name in failure messages.
void PrintTo(const HealthCase& c, std::ostream* os) { *os << c.name; }

class HealthCheckTest : public ::testing::TestWithParam<HealthCase> {};

TEST_P(HealthCheckTest, AnswersEmptyAndReportsTheNodeInTheMetrics) {
  const auto& c = GetParam();
  std::optional<StandinNode> node;
  ServiceSetup setup;
  setup.telemetry = c.telemetry;
  // With Absent, setup.bitcoind stays unset; with telemetry on, that case expects the gauge at 0.
  if (c.node != NodeState::Absent) {
    node.emplace();
    if (c.node == NodeState::InInitialDownload) node->set_initial_block_download(true);
    setup.bitcoind = {node->url(), node->user(), node->password()};
    // Calls are cleared before the harness is built, so any call the service makes, at startup or
    // during health_check, is recorded.
    node->clear_calls();
  }
  ServiceHarness h(std::move(setup));
  LogCapture log;
  // Every case must answer with an empty reply, whatever the node's state.
  auto reply = h.service().health_check(request(Empty{}));
  ASSERT_TRUE(reply.has_value()) << reply.error().message;
  EXPECT_TRUE(log.has("info", "Health check request received"));
  // metric() returns nullopt when the gauge does not exist, as with telemetry off even when a node
  // is configured.
  EXPECT_EQ(h.metric("bitcoind_sync_status", {{"service", "bitcoind"}}), c.sync_gauge);
  EXPECT_EQ(h.metric("member_uptime").has_value(), c.telemetry);
  // With telemetry off, the service must not contact the node at all.
  if (node && !c.telemetry) {
    EXPECT_TRUE(node->calls().empty());
  }
}

// Five cases; the name generator labels each instance with its case name.
INSTANTIATE_TEST_SUITE_P(
    Cases, HealthCheckTest,
    ::testing::Values(HealthCase{"telemetry_off_node_absent", false, NodeState::Absent, std::nullopt},
                      HealthCase{"telemetry_off_node_never_asked", false, NodeState::Current, std::nullopt},
                      HealthCase{"node_unreachable_counts_as_syncing", true, NodeState::Absent, 0.0},
                      HealthCase{"node_current_is_up", true, NodeState::Current, 1.0},
                      HealthCase{"node_in_initial_download_is_syncing", true, NodeState::InInitialDownload, 0.0}),
    [](const auto& info) { return info.param.name; });

// ---- wallet queries over an empty store ------------------------------------------

TEST(WalletQueries, EmptyStoreAnswersEmptyListsAndZeroRoots) {
  ServiceHarness h;
  auto pending = h.service().get_pending_pegouts(request(Empty{}));
  ASSERT_TRUE(pending.has_value());
  EXPECT_EQ(pending->message.pending_pegouts_size(), 0);
  auto utxos = h.service().get_all_utxos(request(Empty{}));
  ASSERT_TRUE(utxos.has_value());
  EXPECT_EQ(utxos->message.utxos_size(), 0);
  auto tracked = h.service().get_tracked_txs(request(Empty{}));
  ASSERT_TRUE(tracked.has_value());
  EXPECT_EQ(tracked->message.tracked_txs_size(), 0);
  auto state = h.service().get_wallet_state(request(Empty{}));
  ASSERT_TRUE(state.has_value());
  // Each of the three roots is 32 zero bytes over empty trees.
  const std::string zeros(32, '\0');
  EXPECT_EQ(state->message.utxo_root(), zeros);
  EXPECT_EQ(state->message.tracked_tx_root(), zeros);
  EXPECT_EQ(state->message.pending_pegouts_root(), zeros);
  // The commitment is not itself zero; the test pins its exact value.
  EXPECT_EQ(util::to_hex(bytes_of(state->message.wallet_state_commitment())),
            "2ea9ab9198d1638007400cd2c3bef1cc745b864b76011a0e1bc52180ac6452d4");
}

TEST(WalletQueries, RecordsConvertAsTheWireWantsThem) {
  ServiceHarness h;
  // make_utxo(2, 0) gets an eth_address of twenty 0xab bytes; make_utxo(1, 0) has none.
  auto with_address = make_utxo(2, 0);
  with_address.eth_address = util::EvmAddress{};
  with_address.eth_address->bytes.fill(0xab);
  ASSERT_TRUE(h.db().store_utxos(std::vector{make_utxo(1, 0), with_address}).has_value());
  ASSERT_TRUE(h.db().store_pegout_requests(std::vector{make_pegout(5, 1), make_pegout(6, 256, std::nullopt)})
                  .has_value());

  auto utxos = h.service().get_all_utxos(request(Empty{}));
  ASSERT_TRUE(utxos.has_value());
  ASSERT_EQ(utxos->message.utxos_size(), 2);
  const auto& first = utxos->message.utxos(0);
  EXPECT_EQ(first.outpoint().txid(), str(txid_of(1).bytes()));
  // The script carries its consensus length prefix in a Utxo message.
  EXPECT_EQ(first.output().script_pubkey().script().size(), 35u);
  // 35 = one prefix byte 0x22 (34) followed by the 34 script bytes.
  EXPECT_EQ(static_cast<std::uint8_t>(first.output().script_pubkey().script()[0]), 0x22);
  EXPECT_EQ(first.output().value(), 100'000u);
  // A missing address gives an empty string; a present one gives 40 lowercase hex characters with
  // no 0x prefix.
  EXPECT_EQ(first.eth_address(), "");
  EXPECT_EQ(utxos->message.utxos(1).eth_address(), "abababababababababababababababababababab");

  // Read before the call, so a timestamp filled in at answer time must fall between this and the
  // time read afterwards.
  const auto before = static_cast<std::uint64_t>(unix_now());
  auto pending = h.service().get_pending_pegouts(request(Empty{}));
  ASSERT_TRUE(pending.has_value());
  ASSERT_EQ(pending->message.pending_pegouts_size(), 2);
  const auto& p1 = pending->message.pending_pegouts(0);
  // The id is 36 bytes; its last four are the second make_pegout argument in big-endian order: 1
  // gives 00 00 00 01 here, and 256 gives 00 00 01 00 below.
  EXPECT_EQ(p1.pegout_id().size(), 36u);
  EXPECT_EQ(p1.pegout_id().substr(32), std::string("\0\0\0\1", 4));
  EXPECT_EQ(p1.timestamp(), 1'700'000'000u);
  EXPECT_EQ(p1.height(), 1005u);
  EXPECT_EQ(p1.amount(), 50'000u);
  EXPECT_EQ(p1.spk(), str(p2tr_script(5).bytes()));
  // No stored timestamp: the time of the answer.
  const auto& p2 = pending->message.pending_pegouts(1);
  EXPECT_EQ(p2.pegout_id().substr(32), std::string("\0\0\1\0", 4));
  EXPECT_GE(p2.timestamp(), before);
  EXPECT_LE(p2.timestamp(), static_cast<std::uint64_t>(unix_now()));
}

TEST(WalletQueries, TrackedTransactionsCarryBareScripts) {
  ServiceHarness h;
  database::Tx tx;
  tx.tx.version = 2;
  // The input spends output 3 of txid_of(9) and carries a witness with the single item {1, 2, 3}.
  tx.tx.inputs.push_back(bitcoin::TxIn{bitcoin::OutPoint{txid_of(9), 3}, {}, 0xfffffffd, {{1, 2, 3}}});
  tx.tx.outputs.push_back(bitcoin::TxOut{bitcoin::Amount::from_sat(50'000), p2tr_script(5)});
  tx.txid = tx.tx.txid();
  tx.pegout_idxs = {0};
  tx.pegout_requests = {make_pegout(5, 1)};
  // Created 1,700,000,123 seconds after the epoch, and read back below through
  // created().seconds().
  tx.created = std::chrono::system_clock::time_point(std::chrono::seconds(1'700'000'123));
  ASSERT_TRUE(h.db().store_tracked_tx(tx).has_value());
  auto reply = h.service().get_tracked_txs(request(Empty{}));
  ASSERT_TRUE(reply.has_value());
  ASSERT_EQ(reply->message.tracked_txs_size(), 1);
  const auto& m = reply->message.tracked_txs(0);
  EXPECT_EQ(m.txid(), str(tx.txid.bytes()));
  // In a tracked transaction the script is bare, with no length prefix, unlike the Utxo message
  // above.
  EXPECT_EQ(m.tx().output(0).script_pubkey().script(), str(p2tr_script(5).bytes()));
  EXPECT_EQ(m.tx().input(0).previous_outpoint().vout(), 3u);
  EXPECT_EQ(m.tx().input(0).witness(0), std::string("\1\2\3", 3));
  EXPECT_EQ(m.pegout_idxs(0), 0u);
  EXPECT_EQ(m.pegout_requests(0).pegout_id().substr(32), std::string("\0\0\0\1", 4));
  EXPECT_EQ(m.created().seconds(), 1'700'000'123);

  auto state = h.service().get_wallet_state(request(Empty{}));
  ASSERT_TRUE(state.has_value());
  // One stored tracked transaction is enough to make its root non-zero.
  EXPECT_NE(state->message.tracked_tx_root(), std::string(32, '\0'));
}

// ---- records that do not decode ------------------------------------------------------

// The store treats a record it cannot decode as a broken invariant: the
// call ends without an answer (the router cancels it) and no partial list
// leaves the member.
struct CorruptRecord {
  // corrupt writes undecodable bytes into one tree; call runs the query that reads that tree.
  std::string name;
  std::function<void(const ServiceHarness&)> corrupt;
  std::function<void(SelvaneService&)> call;
};

void PrintTo(const CorruptRecord& c, std::ostream* os) { *os << c.name; }

// Three bytes the store fails to decode as a record.
const std::vector<std::uint8_t> kNotCbor = {0xff, 0x00, 0x13};

// One case for each tree read by a query: pegouts, UTXOs, tracked transactions and the fixed
// "root" entry.
std::vector<CorruptRecord> corrupt_records() {
  using database::detail::Trees;
  return {
      {"pending_pegout",
       [](const ServiceHarness& h) { h.put_raw(&Trees::pegouts, database::pegout_key(pegout_id(1, 1)), kNotCbor); },
       [](SelvaneService& s) { (void)s.get_pending_pegouts(request(Empty{})); }},
      {"utxo",
       [](const ServiceHarness& h) {
         // The key is built from the same outpoint that make_utxo(1, 0) produces.
         h.put_raw(&Trees::utxos, database::outpoint_key(make_utxo(1, 0).outpoint), kNotCbor);
       },
       [](SelvaneService& s) { (void)s.get_all_utxos(request(Empty{})); }},
      {"tracked_tx", [](const ServiceHarness& h) { h.put_raw(&Trees::trackedtxs, txid_of(1).bytes(), kNotCbor); },
       [](SelvaneService& s) { (void)s.get_tracked_txs(request(Empty{})); }},
      {"root", [](const ServiceHarness& h) { h.put_raw(&Trees::fixed, bytes_of("root"), kNotCbor); },
       [](SelvaneService& s) { (void)s.get_wallet_state(request(Empty{})); }},
  };
}

class CorruptRecordTest : public ::testing::TestWithParam<CorruptRecord> {};

TEST_P(CorruptRecordTest, EndsTheCallWithoutAnAnswer) {
  ServiceHarness h;
  GetParam().corrupt(h);
  // The broken record surfaces as a thrown util::Panic, not as an error reply.
  EXPECT_THROW(GetParam().call(h.service()), util::Panic);
}

INSTANTIATE_TEST_SUITE_P(Cases, CorruptRecordTest, ::testing::ValuesIn(corrupt_records()),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace selvane::service::testing
