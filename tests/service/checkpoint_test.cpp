// NewConsensusCheckpoint over the stand-in node.
#include <gtest/gtest.h>

#include <future>
#include <stop_token>
#include <thread>

#include "bitcoind/standin_node.h"
#include "crypto/point.h"
#include "crypto/scalar.h"
#include "database/conversions.h"
#include "frost/frost.h"
#include "service/service_fixture.h"
#include "wallet/keys.h"

namespace selvane::service::testing {
namespace {

using selvane::testing::StandinNode;

// A pegin the node holds unspent in its chain: a member stores no pegin
// its node shows spent.
::selvane::Utxo pegin(const StandinNode& node, std::uint8_t fill, std::uint64_t value = 100'000) {
  database::Utxo utxo = make_utxo(fill, 0, value);
  const auto funded =
      node.fund(nlohmann::json::array({{{"script", util::to_hex(utxo.output.script_pubkey.bytes())}, {"value", value}}}),
                true);
  utxo.outpoint.txid = *bitcoin::Txid::from_display_hex(funded["txid"].get<std::string>());
  return *database::utxo_to_proto(utxo);
}
PendingPegout pegout(std::uint8_t fill, std::uint32_t index) {
  return database::pegout_request_to_proto(make_pegout(fill, index));
}

class CheckpointTest : public ::testing::Test {
 protected:
  CheckpointTest() : start(hash(node.tip())), harness(setup_for(node, start)) {}

  static bitcoin::BlockHash hash(const std::string& display_hex) {
    return *bitcoin::BlockHash::from_display_hex(display_hex);
  }
  static ServiceSetup setup_for(const StandinNode& node, const bitcoin::BlockHash& start) {
    ServiceSetup setup;
    setup.bitcoind = {node.url(), node.user(), node.password()};
    setup.telemetry = true;
    setup.depth = 1;
    setup.start = start;
    return setup;
  }

  // A block that has left the scheduler's window once one more is mined.
  ConsensusCheckpointRequest reachable() {
    const auto checkpoint = hash(node.mine(1)[0]);
    node.mine(1);
    ConsensusCheckpointRequest r;
    r.set_checkpoint_block_hash(str(checkpoint.bytes()));
    return r;
  }

  std::vector<database::PegoutRequest> pending() const { return *harness.db().get_pending_pegouts(); }

  StandinNode node;
  bitcoin::BlockHash start;
  ServiceHarness harness;
};

TEST_F(CheckpointTest, ACallerThatLeavesStopsTheSynchronisationAndNothingOfItsCallIsStored) {
  // Twelve new blocks, each handed over late by the node.
  const auto mined = node.mine(12);
  ConsensusCheckpointRequest r;
  r.set_checkpoint_block_hash(str(hash(mined[10]).bytes()));
  *r.add_pending_pegouts() = pegout(6, 1);
  node.fail_next("getblock", {{"kind", "delay"}, {"ms", 300}, {"count", 12}});
  const auto blocks_fetched = [&] {
    int n = 0;
    for (const auto& call : node.calls()) n += call["method"] == "getblock" ? 1 : 0;
    return n;
  };

  std::stop_source leave;
  auto call = request(r);
  call.stop = leave.get_token();
  auto running = std::async(std::launch::async,
                            [&] { return harness.service().new_consensus_checkpoint(std::move(call)); });
  for (int waited = 0; blocks_fetched() == 0 && waited < 3000; ++waited)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  leave.request_stop();
  const auto left = running.get();
  EXPECT_EQ(status_of(left).code, grpc::StatusCode::CANCELLED);
  EXPECT_LT(blocks_fetched(), 12);
  EXPECT_TRUE(pending().empty());

  // The next call goes on from where the first stopped.
  auto reply = harness.service().new_consensus_checkpoint(request(r));
  ASSERT_TRUE(reply.has_value()) << reply.error().message;
  EXPECT_EQ(pending().size(), 1u);
}

TEST_F(CheckpointTest, StoresPeginsAndThePegoutsNotYetFinalized) {
  ASSERT_TRUE(harness.db()
                  .store_finalized_pegouts(std::vector{database::FinalizedPegout{pegout_id(7, 2), 5, 5}})
                  .has_value());
  auto r = reachable();
  *r.add_pegins() = pegin(node, 1, 30'000);
  *r.add_pegins() = pegin(node, 2, 40'000);
  *r.add_pending_pegouts() = pegout(6, 1);
  *r.add_pending_pegouts() = pegout(7, 2);  // already finalized
  *r.add_pending_pegouts() = pegout(8, 3);
  LogCapture log;
  auto reply = harness.service().new_consensus_checkpoint(request(r));
  ASSERT_TRUE(reply.has_value()) << reply.error().message;

  EXPECT_EQ(harness.db().get_all_utxos()->size(), 2u);
  EXPECT_TRUE(harness.db().get_pegout_manager_tip()->has_value());
  auto stored = pending();
  ASSERT_EQ(stored.size(), 2u);
  EXPECT_EQ(stored[0], make_pegout(6, 1));
  EXPECT_EQ(stored[1], make_pegout(8, 3));
  EXPECT_TRUE(log.has("info", "processed pegins.len(): 2"));
  EXPECT_TRUE(log.has("error", "Received a pegout request for finalized id: " + pegout_id(7, 2).display()));
  EXPECT_TRUE(log.has("info", "stored pegouts.len(): 3"));
  EXPECT_FALSE(log.has("error", "Received a pegout request when there are no utxos or pending transactions"));
  EXPECT_EQ(harness.metric("pegin_utxos_count"), 2.0);
  EXPECT_EQ(harness.metric("pegin_utxos_total_value"), 70'000.0);
  EXPECT_EQ(harness.metric("pending_pegouts"), 2.0);

  // The same request again changes nothing, and the gauges still read the store.
  auto again = reachable();
  *again.mutable_pegins() = r.pegins();
  *again.mutable_pending_pegouts() = r.pending_pegouts();
  ASSERT_TRUE(harness.service().new_consensus_checkpoint(request(again)).has_value());
  EXPECT_EQ(pending().size(), 2u);
  EXPECT_EQ(harness.metric("pending_pegouts"), 2.0);
  EXPECT_EQ(harness.metric("pegin_utxos_count"), 2.0);
}

// Paying the federation to itself pays no one: a request to the change
// script is refused with a log line and never pending; the others are kept.
TEST_F(CheckpointTest, ARequestToTheChangeScriptIsRefused) {
  frost::PublicKeyPackage package;
  package.verifying_key = crypto::Point::base_mul(crypto::Scalar::from_u64(424242));
  ASSERT_TRUE(harness.db().store_public_key_package(package));
  const auto key = wallet::frost_to_secp_pk(package.verifying_key).value();
  database::PegoutRequest to_self = make_pegout(9, 4);
  to_self.spk = wallet::taproot_output_key(key).bytes();
  auto r = reachable();
  *r.add_pending_pegouts() = pegout(6, 1);
  *r.add_pending_pegouts() = database::pegout_request_to_proto(to_self);
  LogCapture log;
  ASSERT_TRUE(harness.service().new_consensus_checkpoint(request(r)).has_value());
  EXPECT_TRUE(log.has("error", "Refused pegout request " + to_self.id.display() +
                                   ": its script is the federation's change script"));
  EXPECT_EQ(pending(), std::vector{make_pegout(6, 1)});
}

// No transaction can pay a request at or below its script's dust threshold:
// it is never pending, and one line per checkpoint tells how many there
// were and the first.
TEST_F(CheckpointTest, RequestsAtOrBelowTheirDustThresholdAreRefusedInOneLine) {
  database::PegoutRequest zero = make_pegout(10, 5);
  zero.value = 0;
  database::PegoutRequest at_dust = make_pegout(11, 6);
  at_dust.value = 330;  // pay-to-taproot
  database::PegoutRequest above = make_pegout(12, 7);
  above.value = 331;
  auto r = reachable();
  *r.add_pending_pegouts() = pegout(6, 1);
  for (const auto& p : {zero, at_dust, above}) *r.add_pending_pegouts() = database::pegout_request_to_proto(p);
  LogCapture log;
  ASSERT_TRUE(harness.service().new_consensus_checkpoint(request(r)).has_value());
  EXPECT_TRUE(log.has("error", "Refused 2 pegout requests at or below their script's dust threshold, the first " +
                                   zero.id.display()));
  EXPECT_EQ(pending(), (std::vector{make_pegout(6, 1), above}));
}

// A member that meets a pegin after a payment spent it (it met the chain
// late) would hold it alone, for ever.
TEST_F(CheckpointTest, APeginItsNodeDoesNotHoldUnspentIsNotStored) {
  auto r = reachable();
  *r.add_pegins() = pegin(node, 1, 30'000);
  auto unknown = *database::utxo_to_proto(make_utxo(2, 0, 40'000));
  *r.add_pegins() = unknown;
  LogCapture log;
  ASSERT_TRUE(harness.service().new_consensus_checkpoint(request(r)).has_value());
  EXPECT_EQ(harness.db().get_all_utxos()->size(), 1u);
  EXPECT_TRUE(log.has("warning", "Pegin " + make_utxo(2, 0).outpoint.display() +
                                  " is spent in the chain already; not stored as a UTXO"))
      << ::testing::PrintToString(log.lines());
}

// ---- judging pegins when the node fails ---------------------------------------------------

// What a reported pegin's output is.
enum class Pegin {
  Unspent,       // the node holds it unspent
  SpentInChain,  // the node shows it spent, in no block above what this member finalized (as
                 // for a payment finalized before this member kept the outpoints it spent)
  SpentHere,     // a block this member finalized spent it, while the node (stale) shows it unspent
};

struct PeginJudgement {
  std::string name;
  std::vector<Pegin> pegins;
  std::optional<nlohmann::json> fault;  // what the node does to the checkpoint's gettxout request
  bool refused;             // the checkpoint ends with an internal error, nothing of it kept
  bool asks_node;           // the node is asked about the pegins
  std::size_t stored;       // UTXOs once the checkpoint is asked again and the node answers
};

void PrintTo(const PeginJudgement& c, std::ostream* os) { *os << c.name; }

const nlohmann::json kBusy = {{"kind", "http"}, {"http_status", 503}, {"body", "Work queue depth exceeded"}};
const nlohmann::json kSecondFails = {{"kind", "rpc"}, {"code", -1}, {"message", "no answer"}, {"after", 1}};

std::vector<PeginJudgement> pegin_judgements() {
  using enum Pegin;
  return {
      {"answered", {Unspent, SpentInChain}, std::nullopt, false, true, 1},
      {"request_answered_503", {Unspent, SpentInChain}, kBusy, true, true, 1},
      {"one_pegin_unanswered", {Unspent, SpentInChain}, kSecondFails, true, true, 1},
      {"spent_here_shown_unspent", {SpentHere, Unspent}, std::nullopt, false, true, 1},
      {"only_spent_here_while_503", {SpentHere}, kBusy, false, false, 0},
      {"spent_here_beside_one_to_ask_while_503", {SpentHere, Unspent}, kBusy, true, true, 1},
      {"spent_here_beside_one_unanswered", {Unspent, SpentHere, SpentInChain}, kSecondFails, true, true, 1},
  };
}

class PeginJudgementTest : public CheckpointTest, public ::testing::WithParamInterface<PeginJudgement> {};

// A node that cannot say whether every pegin left is unspent is no answer:
// the checkpoint is refused and its chain node asks again; nothing is stored
// on a guess, so the wallet stays as the other members hold it. A pegin a
// block finalized here spent is refused whatever the node shows, without
// asking it.
TEST_P(PeginJudgementTest, APeginIsStoredOnlyOnTheNodesAnswer) {
  const auto& c = GetParam();
  auto r = reachable();
  std::vector<::selvane::Utxo> reported;
  std::vector<bitcoin::OutPoint> spent_here;
  for (std::size_t i = 0; i < c.pegins.size(); ++i) {
    const auto fill = static_cast<std::uint8_t>(1 + i);
    if (c.pegins[i] == Pegin::SpentInChain) {
      reported.push_back(*database::utxo_to_proto(make_utxo(fill, 0, 40'000)));
      continue;
    }
    reported.push_back(pegin(node, fill, 30'000));
    if (c.pegins[i] == Pegin::SpentHere) spent_here.push_back(database::utxo_from_proto(reported.back())->outpoint);
  }
  if (!spent_here.empty()) {
    database::BlockFinalization spending;
    spending.block = start;
    spending.spent = spent_here;
    ASSERT_TRUE(harness.db().finalize_block(spending, std::chrono::system_clock::now()));
  }
  for (const auto& p : reported) *r.add_pegins() = p;
  const auto before = database::wallet_state(harness.db()).value();
  const auto tip = harness.db().get_pegout_manager_tip().value();
  if (c.fault) node.fail_next("gettxout", *c.fault);
  node.clear_calls();
  LogCapture log;

  auto first = harness.service().new_consensus_checkpoint(request(r));
  bool asked = false;
  for (const auto& call : node.calls()) asked |= call["method"] == "gettxout";
  EXPECT_EQ(asked, c.asks_node);
  if (c.refused) {
    const auto s = status_of(first);
    EXPECT_EQ(s.code, grpc::StatusCode::INTERNAL) << s.message;
    EXPECT_TRUE(harness.db().get_all_utxos()->empty());
    EXPECT_EQ(database::wallet_state(harness.db())->wallet_state_commitment, before.wallet_state_commitment);
    EXPECT_EQ(harness.db().get_pegout_manager_tip().value(), tip) << "nothing finalized";
  } else {
    ASSERT_TRUE(first.has_value()) << first.error().message;
  }

  // The chain node asks again; the node answers.
  ASSERT_TRUE(harness.service().new_consensus_checkpoint(request(r)).has_value());
  EXPECT_EQ(harness.db().get_all_utxos()->size(), c.stored);
  for (std::size_t i = 0; i < c.pegins.size(); ++i) {
    const auto outpoint = database::utxo_from_proto(reported[i])->outpoint;
    EXPECT_EQ(harness.db().get_utxo(outpoint)->has_value(), c.pegins[i] == Pegin::Unspent) << i;
    if (c.pegins[i] == Pegin::SpentHere) {
      EXPECT_TRUE(log.has("warning", "Pegin " + outpoint.display() +
                                         " was spent by a block finalized here; not stored as a UTXO"));
    }
    if (c.pegins[i] == Pegin::SpentInChain) {
      EXPECT_TRUE(log.has("warning", "Pegin " + outpoint.display() +
                                         " is spent in the chain already; not stored as a UTXO"));
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, PeginJudgementTest, ::testing::ValuesIn(pegin_judgements()),
                         [](const auto& info) { return info.param.name; });

// A caller that leaves while the node is asked about its pegins ends as
// any call that ended, not as a failure of the node, and stores nothing.
TEST_F(CheckpointTest, ACallerThatLeavesWhileItsPeginsAreAskedAboutEndsTheCall) {
  auto r = reachable();
  *r.add_pegins() = pegin(node, 1, 30'000);
  node.fail_next("gettxout", {{"kind", "delay"}, {"ms", 3000}});
  node.clear_calls();
  std::stop_source leave;
  auto call = request(r);
  call.stop = leave.get_token();
  auto running = std::async(std::launch::async,
                            [&] { return harness.service().new_consensus_checkpoint(std::move(call)); });
  const auto asked = [&] {
    for (const auto& c : node.calls()) {
      if (c["method"] == "gettxout") return true;
    }
    return false;
  };
  for (int waited = 0; !asked() && waited < 3000; ++waited) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  leave.request_stop();
  EXPECT_EQ(status_of(running.get()).code, grpc::StatusCode::CANCELLED);
  EXPECT_TRUE(harness.db().get_all_utxos()->empty());
}

TEST_F(CheckpointTest, PegoutsArrivingWhileTheWalletIsEmptyAreKept) {
  auto r = reachable();
  *r.add_pending_pegouts() = pegout(6, 1);
  LogCapture log;
  ASSERT_TRUE(harness.service().new_consensus_checkpoint(request(r)).has_value());
  EXPECT_TRUE(log.has("error", "Received a pegout request when there are no utxos or pending transactions"));
  EXPECT_EQ(pending(), std::vector{make_pegout(6, 1)});
  EXPECT_EQ(harness.metric("pending_pegouts"), 1.0);
}

TEST_F(CheckpointTest, OneKeptPegoutReplacesItsPendingRecordSeveralLeaveThem) {
  auto changed = make_pegout(6, 1);
  changed.value = 1;
  ASSERT_TRUE(harness.db().store_pegout_request(changed).has_value());
  auto one = reachable();
  *one.add_pegins() = pegin(node, 1);
  *one.add_pending_pegouts() = pegout(6, 1);
  ASSERT_TRUE(harness.service().new_consensus_checkpoint(request(one)).has_value());
  EXPECT_EQ(pending(), std::vector{make_pegout(6, 1)});

  ASSERT_TRUE(harness.db().store_pegout_request(changed).has_value());
  auto two = reachable();
  *two.add_pending_pegouts() = pegout(6, 1);
  *two.add_pending_pegouts() = pegout(8, 3);
  ASSERT_TRUE(harness.service().new_consensus_checkpoint(request(two)).has_value());
  EXPECT_EQ(pending(), (std::vector{changed, make_pegout(8, 3)}));
}

TEST_F(CheckpointTest, LongerHashIsReadFromItsFirst32Bytes) {
  auto r = reachable();
  r.set_checkpoint_block_hash(r.checkpoint_block_hash() + "\x07");
  EXPECT_TRUE(harness.service().new_consensus_checkpoint(request(r)).has_value());
}

TEST_F(CheckpointTest, UtxoTotalBeyond64BitsLeavesTheGaugesAlone) {
  ASSERT_TRUE(harness.db().store_utxos(std::vector{make_utxo(1, 0, 1ull << 63), make_utxo(2, 0, 1ull << 63)}));
  auto r = reachable();
  LogCapture log;
  ASSERT_TRUE(harness.service().new_consensus_checkpoint(request(r)).has_value());
  EXPECT_TRUE(log.has("error", "UTXO values sum beyond 2^64 - 1 satoshis; pegin UTXO gauges left unchanged"));
  EXPECT_EQ(harness.metric("pegin_utxos_count"), std::nullopt);
}

// ---- failures ------------------------------------------------------------------------------

struct CheckpointFailure {
  std::string name;
  std::function<void(ConsensusCheckpointRequest&, const StandinNode&)> shape;
  grpc::StatusCode code;
  std::string message;
  bool logged;          // the message is logged at error level (as "INTERNAL ERROR: " + T for Internal)
  bool synced;          // the scheduler's tip was stored before the failure
  std::size_t pegins;   // UTXOs stored afterwards
};

void PrintTo(const CheckpointFailure& c, std::ostream* os) { *os << c.name; }

std::vector<CheckpointFailure> checkpoint_failures() {
  auto bytes = [](std::size_t n, std::uint8_t value) { return std::string(n, static_cast<char>(value)); };
  std::string ids = "[";
  for (int i = 0; i < 35; ++i) ids += std::string(i ? ", " : "") + "1";
  ids += "]";
  return {
      {"short_checkpoint_hash",
       [](ConsensusCheckpointRequest& r, const StandinNode&) {
         r.set_checkpoint_block_hash(r.checkpoint_block_hash().substr(1));
       },
       grpc::StatusCode::INVALID_ARGUMENT, "Failed to parse checkpoint hash: IO error", true, false, 0},
      {"checkpoint_still_in_the_window",
       [](ConsensusCheckpointRequest& r, const StandinNode& node) {
         r.set_checkpoint_block_hash(str(bitcoin::BlockHash::from_display_hex(node.tip())->bytes()));
       },
       grpc::StatusCode::INTERNAL,
       // The blocks it finalized stay finalized, the tip with them.
       "internal error: Pegout scheduler sync error: target sync checkpoint not reached yet", true, true, 0},
      {"pegin_without_outpoint",
       [](ConsensusCheckpointRequest& r, const StandinNode& node) {
         *r.add_pegins() = pegin(node, 1);
         r.add_pegins()->mutable_output()->set_value(1);
       },
       grpc::StatusCode::INVALID_ARGUMENT,
       // Pegins are read before the synchronisation, which stores them first.
       "Failed to parse utxos: Rpc to db data mapping error: Outpoint is None", false, false, 0},
      {"pegout_script_of_no_address",
       [](ConsensusCheckpointRequest& r, const StandinNode& node) {
         *r.add_pegins() = pegin(node, 1);
         *r.add_pending_pegouts() = pegout(6, 1);
         r.add_pending_pegouts()->set_pegout_id(str(pegout_id(7, 1).to_bytes()));
       },
       grpc::StatusCode::INVALID_ARGUMENT,
       "Failed to parse pegout spk for network: Regtest, error: script is not a p2pkh, p2sh or witness program",
       true, true, 1},
      {"pegout_witness_v0_of_bad_length",
       [=](ConsensusCheckpointRequest& r, const StandinNode&) {
         auto p = pegout(6, 1);
         p.set_spk(std::string("\x00\x19", 2) + bytes(25, 3));
         *r.add_pending_pegouts() = p;
       },
       grpc::StatusCode::INVALID_ARGUMENT, "Failed to parse pegout spk for network: Regtest, error: witness program error",
       true, true, 0},
      {"pegout_id_of_35_bytes",
       [=](ConsensusCheckpointRequest& r, const StandinNode& node) {
         *r.add_pegins() = pegin(node, 1);
         auto p = pegout(6, 1);
         p.set_pegout_id(bytes(35, 1));
         *r.add_pending_pegouts() = p;
       },
       grpc::StatusCode::INVALID_ARGUMENT, "Failed to parse pegout id: " + ids, true, true, 1},
  };
}

class CheckpointFailureTest : public CheckpointTest, public ::testing::WithParamInterface<CheckpointFailure> {};

TEST_P(CheckpointFailureTest, AnswersAndKeepsWhatEarlierStepsWrote) {
  const auto& c = GetParam();
  auto r = reachable();
  c.shape(r, node);
  LogCapture log;
  node.clear_calls();
  auto s = status_of(harness.service().new_consensus_checkpoint(request(r)));
  EXPECT_EQ(s.code, c.code);
  EXPECT_EQ(s.message, c.message);
  std::string logged_text = c.message;
  if (c.code == grpc::StatusCode::INTERNAL) logged_text = "INTERNAL ERROR: " + c.message.substr(16);
  EXPECT_EQ(log.has("error", logged_text), c.logged) << ::testing::PrintToString(log.lines());
  EXPECT_EQ(harness.db().get_pegout_manager_tip()->has_value(), c.synced);
  EXPECT_EQ(harness.db().get_all_utxos()->size(), c.pegins);
  EXPECT_TRUE(pending().empty());
  if (c.name == "short_checkpoint_hash") {
    EXPECT_TRUE(node.calls().empty());
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, CheckpointFailureTest, ::testing::ValuesIn(checkpoint_failures()),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace selvane::service::testing
