// ResetAllUtxos, RecoverMissingUtxos and ResetWalletState.
#include <gtest/gtest.h>

#include "bitcoind/standin_node.h"
#include "database/conversions.h"
#include "service/service_fixture.h"
#include "wallet/keys.h"

namespace selvane::service::testing {
namespace {

using nlohmann::json;
using selvane::testing::StandinNode;

::selvane::Utxo message_of(const database::Utxo& utxo) { return *database::utxo_to_proto(utxo); }

// The stored root equals the root recomputed from the tree.
void expect_exact_utxo_root(const database::Database& db) {
  // Reads the stored root, recomputes it with update_utxos_root, then reads again. Equal values
  // show the stored root already matched the tree; the recompute also writes the root.
  auto stored = db.get_utxos_root();
  ASSERT_TRUE(stored.has_value());
  ASSERT_TRUE(db.update_utxos_root().has_value());
  auto recomputed = db.get_utxos_root();
  ASSERT_TRUE(recomputed.has_value());
  EXPECT_EQ(*stored, *recomputed);
}

// ---- ResetAllUtxos ---------------------------------------------------------------------

TEST(ResetAllUtxos, ReplacesTheSetInOneStepWithAnExactRoot) {
  ServiceSetup setup;
  setup.telemetry = true;
  // Telemetry is on so the pegin metrics can be read.
  ServiceHarness h(std::move(setup));
  ASSERT_TRUE(h.db().store_utxos(std::vector{make_utxo(1, 0), make_utxo(2, 0)}).has_value());
  ResetAllUtxosRequest r;
  *r.add_utxos() = message_of(make_utxo(3, 1, 7000));
  *r.add_utxos() = message_of(make_utxo(4, 0, 8000));
  LogCapture log;
  ASSERT_TRUE(h.service().reset_all_utxos(request(r)).has_value());
  EXPECT_TRUE(log.has("info", "Received reset all utxos request"));
  auto all = h.db().get_all_utxos();
  ASSERT_TRUE(all.has_value());
  ASSERT_EQ(all->size(), 2u);
  // The first UTXO returned is the first one sent.
  EXPECT_EQ((*all)[0], make_utxo(3, 1, 7000));
  expect_exact_utxo_root(h.db());
  EXPECT_EQ(h.metric("pegin_utxos_count"), 2.0);
  // The total value is 7000 + 8000 = 15000.
  EXPECT_EQ(h.metric("pegin_utxos_total_value"), 15000.0);

  // An empty list empties the set, and the root with it.
  ASSERT_TRUE(h.service().reset_all_utxos(request(ResetAllUtxosRequest{})).has_value());
  EXPECT_TRUE(h.db().get_all_utxos()->empty());
  // Once the set is empty, no root is stored.
  EXPECT_FALSE(h.db().get_utxos_root()->has_value());
  EXPECT_EQ(h.metric("pegin_utxos_count"), 0.0);
}

TEST(ResetAllUtxos, AnItemThatDoesNotConvertChangesNothing) {
  ServiceHarness h;
  ASSERT_TRUE(h.db().store_utxos(std::vector{make_utxo(1, 0)}).has_value());
  ResetAllUtxosRequest r;
  *r.add_utxos() = message_of(make_utxo(3, 1));
  // The second item has an output value but no outpoint.
  r.add_utxos()->mutable_output()->set_value(5);  // no outpoint
  LogCapture log;
  auto s = status_of(h.service().reset_all_utxos(request(r)));
  const std::string text = "Db error: Rpc to db data mapping error: Outpoint is None";
  EXPECT_EQ(s.code, grpc::StatusCode::INTERNAL);
  EXPECT_EQ(s.message, "internal error: " + text);
  EXPECT_TRUE(log.has("error", "INTERNAL ERROR: " + text));
  // The conversion fails before anything is written, so the original set is kept whole rather than
  // partly replaced.
  EXPECT_EQ(*h.db().get_all_utxos(), std::vector{make_utxo(1, 0)});
}

// ---- ResetWalletState --------------------------------------------------------------------

FinalizedPegout finalized_message(const util::PegoutId& id, std::uint64_t height, std::uint64_t timestamp) {
  // Builds the request form of a finalized pegout from an id, a height and a timestamp.
  FinalizedPegout m;
  m.set_id(str(id.to_bytes()));
  m.set_korvane_block_height(height);
  m.set_korvane_block_timestamp(timestamp);
  return m;
}

TEST(ResetWalletState, ReplacesTheFinalizedIds) {
  ServiceHarness h;
  ASSERT_TRUE(h.db()
                  .apply_finalized_pegouts_transaction(std::vector{database::FinalizedPegout{pegout_id(1, 0), 1, 1},
                                                                   database::FinalizedPegout{pegout_id(2, 0), 2, 2}})
                  .has_value());
  ResetWalletStateRequest r;
  *r.add_finalized_pegout_ids() = finalized_message(pegout_id(3, 9), 30, 0);
  *r.add_finalized_pegout_ids() = finalized_message(pegout_id(4, 1), 40, 1'700'000'000);
  LogCapture log;
  ASSERT_TRUE(h.service().reset_wallet_state(request(r)).has_value());
  EXPECT_TRUE(log.has("info", "Received reset wallet state request"));
  auto all = h.db().get_finalized_pegouts();
  ASSERT_TRUE(all.has_value());
  // A timestamp of 0 is kept as given, not as "none".
  EXPECT_EQ(*all, (std::vector{database::FinalizedPegout{pegout_id(3, 9), 30, 0},
                               database::FinalizedPegout{pegout_id(4, 1), 40, 1'700'000'000}}));

  ASSERT_TRUE(h.service().reset_wallet_state(request(ResetWalletStateRequest{})).has_value());
  // An empty request clears every finalized id.
  EXPECT_TRUE(h.db().get_finalized_pegouts()->empty());
}

TEST(ResetWalletState, AnIdOfAnotherLengthChangesNothing) {
  ServiceHarness h;
  ASSERT_TRUE(h.db().store_finalized_pegouts(std::vector{database::FinalizedPegout{pegout_id(1, 0), 1, 1}}).has_value());
  ResetWalletStateRequest r;
  *r.add_finalized_pegout_ids() = finalized_message(pegout_id(3, 9), 30, 0);
  // A 35-byte id is one of a different length from the ids built by pegout_id.
  r.add_finalized_pegout_ids()->set_id(std::string(35, '\1'));
  LogCapture log;
  auto s = status_of(h.service().reset_wallet_state(request(r)));
  EXPECT_EQ(s.code, grpc::StatusCode::INTERNAL);
  EXPECT_EQ(s.message, "internal error: Failed to convert finalized pegout ids");
  EXPECT_TRUE(log.has("error", "INTERNAL ERROR: Failed to convert finalized pegout ids"));
  // The valid first item is not stored either, and the old record stays.
  EXPECT_EQ(h.db().get_finalized_pegouts()->size(), 1u);
}

// ---- RecoverMissingUtxos ---------------------------------------------------------------------

UtxoToRecover item(const bitcoin::OutPoint& outpoint, std::string eth_address = "") {
  // Copies the outpoint's txid bytes and vout into the request item; the Ethereum address is empty
  // by default.
  UtxoToRecover m;
  m.mutable_outpoint()->set_txid(str(outpoint.txid.bytes()));
  m.mutable_outpoint()->set_vout(outpoint.vout);
  m.set_eth_address(std::move(eth_address));
  return m;
}

const std::string kEth = "52908400098527886e0f7030069857d2e4169ee7";

class RecoverMissingUtxosTest : public ::testing::Test {
 protected:
  // The constructor stores a key package and one UTXO, because recovery refuses to run without
  // either (see recover_failures).
  RecoverMissingUtxosTest() : harness(setup_for(node)) {
    EXPECT_TRUE(harness.db().store_key_package(key_package(424242)).has_value());
    EXPECT_TRUE(harness.db().store_utxos(std::vector{make_utxo(1, 0)}).has_value());
  }

  static ServiceSetup setup_for(const StandinNode& node) {
    ServiceSetup setup;
    setup.bitcoind = {node.url(), node.user(), node.password()};
    setup.telemetry = true;
    return setup;
  }

  // The federation's change script, by the node's own library.
  bitcoin::Script change_script() const {
    const auto x = *key_package(424242).verifying_key.x_only();
    return bitcoin::Script(*util::from_hex(node.p2tr_script(util::to_hex(x))));
  }
  // Builds OP_1 followed by a 32-byte push of the tweaked key's x-only bytes, the script the
  // gateway address pays.
  bitcoin::Script gateway_script() {
    GetGatewayAddressRequest r;
    r.set_eth_address(kEth);
    auto reply = harness.service().get_gateway_address(request(r));
    EXPECT_TRUE(reply.has_value());
    bitcoin::Bytes script{0x51, 0x20};
    auto x = *util::from_hex(reply->message.tweaked_public_key().substr(2));
    script.insert(script.end(), x.begin(), x.end());
    return bitcoin::Script(std::move(script));
  }

  // Pays the scripts in one transaction; gives each script's outpoint.
  std::vector<bitcoin::OutPoint> pay(const std::vector<bitcoin::Script>& scripts, bool mine) {
    json outputs = json::array();
    for (const auto& s : scripts) outputs.push_back({{"script", util::to_hex(s.bytes())}, {"value", 70'000}});
    auto funded = node.fund(outputs, mine);
    auto tx = std::move(bitcoin::Transaction::parse(*util::from_hex(funded["hex"].get<std::string>()))).value();
    std::vector<bitcoin::OutPoint> out;
    for (const auto& s : scripts) {
      for (std::uint32_t i = 0; i < tx.outputs.size(); ++i) {
        if (tx.outputs[i].script_pubkey == s) {
          out.push_back({tx.txid(), i});
          break;
        }
      }
    }
    return out;
  }

  // Declared before harness, so it is constructed first and setup_for can read its url and
  // credentials.
  StandinNode node;
  ServiceHarness harness;
};

TEST_F(RecoverMissingUtxosTest, AddsOnlyConfirmedOutputsPayingTheFederation) {
  const auto change = change_script();
  const auto gateway = gateway_script();
  const auto confirmed = pay({change, gateway, p2tr_script(0x42)}, true);
  const auto unconfirmed = pay({change}, false);
  const bitcoin::OutPoint stored = make_utxo(1, 0).outpoint;
  const bitcoin::OutPoint unknown{txid_of(0x77), 0};

  RecoverMissingUtxosRequest r;
  *r.add_utxos() = item(confirmed[0]);             // change: recovered
  *r.add_utxos() = item(confirmed[1], "0x" + kEth);  // gateway: recovered with its address
  *r.add_utxos() = item(confirmed[2]);             // someone else's script
  *r.add_utxos() = item(confirmed[1]);             // gateway output without its address
  *r.add_utxos() = item(stored);                   // already stored
  *r.add_utxos() = item(unknown);                  // not on chain
  *r.add_utxos() = item(unconfirmed[0]);           // only in the mempool
  // Clearing the node's record leaves only the calls made during recovery.
  node.clear_calls();
  LogCapture log;
  auto reply = harness.service().recover_missing_utxos(request(r));
  ASSERT_TRUE(reply.has_value()) << reply.error().message;
  EXPECT_EQ(reply->message.total_requested(), 7u);
  // Of the seven items, only the change output and the gateway output with its address are stored.
  EXPECT_EQ(reply->message.total_recovered(), 2u);

  auto a = harness.db().get_utxo(confirmed[0]);
  ASSERT_TRUE(a.has_value() && a->has_value());
  EXPECT_EQ((*a)->output.script_pubkey, change);
  EXPECT_EQ((*a)->output.value.to_sat(), 70'000u);
  EXPECT_FALSE((*a)->eth_address.has_value());
  auto b = harness.db().get_utxo(confirmed[1]);
  ASSERT_TRUE(b.has_value() && b->has_value());
  ASSERT_TRUE((*b)->eth_address.has_value());
  EXPECT_EQ((*b)->eth_address->hex(), kEth);
  EXPECT_FALSE(harness.db().get_utxo(confirmed[2])->has_value());
  EXPECT_FALSE(harness.db().get_utxo(unconfirmed[0])->has_value());
  expect_exact_utxo_root(harness.db());
  // One UTXO was already stored, plus two recovered, makes three.
  EXPECT_EQ(harness.metric("pegin_utxos_count"), 3.0);

  // The stored outpoint was never asked for; every question excluded the mempool.
  std::size_t asked = 0;
  for (const auto& call : node.calls()) {
    if (call["method"] != "gettxout") continue;
    ++asked;
    EXPECT_EQ(call["params"].size(), 3u);
    EXPECT_EQ(call["params"][2], false);
  }
  EXPECT_EQ(asked, 6u);

  const std::string p = "Selvane::recover_missing_utxos: ";
  EXPECT_TRUE(log.has("info", p + "Total UTXOs requested: 7"));
  EXPECT_TRUE(log.has("info", p + "Found 1 UTXOs in the database."));
  EXPECT_TRUE(log.has("info", "UTXO " + confirmed[0].display() + " passed all validations, adding to recovery list"));
  EXPECT_TRUE(log.has("error", p + "UTXO " + confirmed[2].display() + " does not match the tweaked scriptPubKey."));
  // Without its Ethereum address, the gateway output is checked against the untweaked script and
  // fails.
  EXPECT_TRUE(log.has("error", p + "UTXO " + confirmed[1].display() + " does not match the tweaked scriptPubKey."));
  EXPECT_TRUE(log.has("warning", p + "UTXO " + stored.display() + " is already in the database."));
  EXPECT_TRUE(log.has("warning", p + "UTXO " + unknown.display() + " does not exist on chain, skipping."));
  EXPECT_TRUE(log.has("warning", p + "UTXO " + unconfirmed[0].display() + " does not exist on chain, skipping."));
  EXPECT_TRUE(log.has("info", "Storing 2 missing UTXOs."));
}

TEST_F(RecoverMissingUtxosTest, AnAddressThatDoesNotParseStoresNothing) {
  const auto confirmed = pay({change_script()}, true);
  RecoverMissingUtxosRequest r;
  *r.add_utxos() = item(confirmed[0]);
  *r.add_utxos() = item(confirmed[0], "0xzz");
  LogCapture log;
  // One bad address fails the whole call, so even the valid first item is not stored. This message
  // has no "internal error: " prefix.
  auto s = status_of(harness.service().recover_missing_utxos(request(r)));
  const std::string text = "Invalid ETH address format: invalid eth address: Failed to decode hex";
  EXPECT_EQ(s.code, grpc::StatusCode::INTERNAL);
  EXPECT_EQ(s.message, text);
  EXPECT_TRUE(log.has("error", text));
  EXPECT_FALSE(harness.db().get_utxo(confirmed[0])->has_value());
}

TEST_F(RecoverMissingUtxosTest, AFailedNodeCallEndsTheCall) {
  // The node's next gettxout answer is an RPC error with the message "boom".
  node.fail_next("gettxout", {{"kind", "rpc"}, {"code", -1}, {"message", "boom"}});
  RecoverMissingUtxosRequest r;
  const bitcoin::OutPoint outpoint{txid_of(0x55), 2};
  *r.add_utxos() = item(outpoint);
  LogCapture log;
  auto s = status_of(harness.service().recover_missing_utxos(request(r)));
  EXPECT_EQ(s.code, grpc::StatusCode::INTERNAL);
  const std::string prefix = "Failed to get tx out for input: " + outpoint.display() + ": ";
  // The message names the outpoint and carries the node's error text; the same text is logged at
  // error level.
  ASSERT_TRUE(s.message.starts_with(prefix)) << s.message;
  EXPECT_NE(s.message.find("boom"), std::string::npos) << s.message;
  EXPECT_TRUE(log.has("error", s.message));
}

struct RecoverFailure {
  std::string name;
  bool key_package;
  bool stored_utxo;
  std::function<void(RecoverMissingUtxosRequest&)> items;
  grpc::StatusCode code;
  std::string message;
  // The expected error-level line, with its "error " level prefix removed.
  std::string log_line;  // empty: none at error level
};

void PrintTo(const RecoverFailure& c, std::ostream* os) { *os << c.name; }

std::vector<RecoverFailure> recover_failures() {
  const std::string p = "Selvane::recover_missing_utxos: ";
  // A single item whose txid is not stored.
  auto one = [](RecoverMissingUtxosRequest& r) { *r.add_utxos() = item({txid_of(9), 0}); };
  return {
      {"no_utxo_stored", true, false, one, grpc::StatusCode::INTERNAL, "No UTXOs found in the database.",
       p + "No UTXOs found in the database."},
      {"no_key_package", false, true, one, grpc::StatusCode::INTERNAL, "Missing key package", ""},
      {"item_without_outpoint", true, true,
       [](RecoverMissingUtxosRequest& r) { r.add_utxos()->set_eth_address(""); },
       grpc::StatusCode::INVALID_ARGUMENT, "UTXO missing outpoint", p + "UTXO has no outpoint"},
      {"short_txid", true, true,
       [](RecoverMissingUtxosRequest& r) {
         *r.add_utxos() = item(make_utxo(1, 0).outpoint);  // already stored: skipped
         r.add_utxos()->mutable_outpoint()->set_txid(std::string(31, '\1'));
       },
       grpc::StatusCode::INVALID_ARGUMENT, "Invalid txid format: invalid slice length 31 (expected 32)",
       p + "Invalid txid format: invalid slice length 31 (expected 32)"},
  };
}

class RecoverFailureTest : public ::testing::TestWithParam<RecoverFailure> {};

TEST_P(RecoverFailureTest, AnswersBeforeStoring) {
  const auto& c = GetParam();
  ServiceHarness h;  // no node: none of these may ask it
  if (c.key_package) {
    ASSERT_TRUE(h.db().store_key_package(key_package()).has_value());
  }
  if (c.stored_utxo) {
    ASSERT_TRUE(h.db().store_utxos(std::vector{make_utxo(1, 0)}).has_value());
  }
  RecoverMissingUtxosRequest r;
  c.items(r);
  LogCapture log;
  auto s = status_of(h.service().recover_missing_utxos(request(r)));
  EXPECT_EQ(s.code, c.code);
  EXPECT_EQ(s.message, c.message);
  std::vector<std::string> errors;
  for (const auto& line : log.lines()) {
    // Collects error-level lines with the level word removed, so the list must match the expected
    // line exactly.
    if (line.starts_with("error ")) errors.push_back(line.substr(6));
  }
  EXPECT_EQ(errors, c.log_line.empty() ? std::vector<std::string>{} : std::vector{c.log_line});
  // The number of stored UTXOs is unchanged, showing nothing was stored before the answer.
  EXPECT_EQ(h.db().get_all_utxos()->size(), c.stored_utxo ? 1u : 0u);
}

INSTANTIATE_TEST_SUITE_P(Cases, RecoverFailureTest, ::testing::ValuesIn(recover_failures()),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace selvane::service::testing
