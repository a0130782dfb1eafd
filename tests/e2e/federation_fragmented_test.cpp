// A wallet of many small pegins: every session the coordinator builds is
// one every member signs and Bitcoin Core relays. A request that needs more
// pegins than one session may spend takes no place while newer ones are
// paid; the sessions paying the newer ones spend as many small pegins into
// their change as their requests bear, until the large request fits one
// session and is paid. Pegins of a few hundred satoshis beside ordinary
// ones are no gain to a request: its session spends the ordinary ones its
// payment needs.
//
// Against Bitcoin Core with three members; after each session the members
// are compared whole.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "e2e/federation_e2e.h"
#include "wallet/session_terms.h"

namespace selvane::signing_e2e {
namespace {

using database::PegoutRequest;

constexpr std::size_t kPegins = 1'800;
constexpr std::uint64_t kPeginValue = 20'000;

class FragmentedWalletTest : public FederationE2eTest {
 protected:
  // The DKG, then `count` pegins of `value` to the gateway of the first EVM
  // address, all outputs of one transaction, mined to the depth. Gives the
  // checkpoint request reporting them.
  ConsensusCheckpointRequest many_pegins(std::size_t count, std::uint64_t value) {
    return many_pegins(std::vector<std::uint64_t>(count, value));
  }

  // The same with one pegin per value.
  ConsensusCheckpointRequest many_pegins(const std::vector<std::uint64_t>& values) {
    relay_dkg();
    GetGatewayAddressRequest ask;
    ask.set_eth_address(evm_[0]);
    const std::string gateway =
        call(&selvane::Selvane::Stub::GetGatewayAddress, stub(0), ask, "GetGatewayAddress").gateway_address();
    const auto info = node_->call("validateaddress", nlohmann::json::array({gateway}));
    const bitcoin::Script script(*util::from_hex(info["scriptPubKey"].get<std::string>()));

    // The coinbase of block 1 (paid to OP_TRUE), at about 2.6 sat/vB.
    const auto hash = node_->call("getblockhash", nlohmann::json::array({1}));
    const auto block = node_->call("getblock", nlohmann::json::array({hash, 1}));
    bitcoin::Transaction tx;
    bitcoin::TxIn input;
    input.previous_output = {*bitcoin::Txid::from_display_hex(block["tx"][0].get<std::string>()), 0};
    input.sequence = bitcoin::kSequenceEnableRbfNoLocktime;
    input.witness = {bitcoin::Bytes{0x51}};
    tx.inputs.push_back(input);
    std::uint64_t total = 0;
    for (const std::uint64_t value : values) {
      tx.outputs.push_back({bitcoin::Amount{value}, script});
      total += value;
    }
    tx.outputs.push_back({bitcoin::Amount{50'0000'0000 - total - 200'000},
                          bitcoin::Script(*util::from_hex(testing::kOpTrueScriptHex))});
    const auto txid = *bitcoin::Txid::from_display_hex(
        node_->call("sendrawtransaction", nlohmann::json::array({util::to_hex(tx.serialize())})).get<std::string>());
    mine_blocks(1 + kDepth);

    ConsensusCheckpointRequest request;
    std::string prefixed(1, static_cast<char>(script.size()));
    prefixed += field(script.bytes());
    for (std::uint32_t vout = 0; vout < values.size(); ++vout) {
      auto* pegin = request.add_pegins();
      pegin->mutable_outpoint()->set_txid(field(txid.bytes()));
      pegin->mutable_outpoint()->set_vout(vout);
      pegin->mutable_output()->set_value(values[vout]);
      pegin->mutable_output()->mutable_script_pubkey()->set_script(prefixed);
      pegin->set_eth_address(evm_[0]);
    }
    return request;
  }

  // One session on member 0 paying exactly `expected`, broadcast, mined and
  // finalized on every member.
  void pay(std::uint8_t session, const std::vector<PegoutRequest>& expected) {
    const Signed paid = sign_session(session_id(session), checkpoint());
    ASSERT_FALSE(paid.to_sign.empty()) << "session " << int{session} << " was not signed";
    EXPECT_EQ(ids_paid(paid.finalized), ids_of(expected)) << "session " << int{session};
    EXPECT_FALSE(wallet::exceeded_session_limit(paid.finalized)) << "session " << int{session};
    EXPECT_FALSE(wallet::exceeded_session_charge(paid.finalized)) << "session " << int{session};
    mine_blocks(1 + kDepth);
    meet(every_member());
    EXPECT_EQ(confirmations(paid.tx), static_cast<int>(1 + kDepth)) << "session " << int{session};
  }
};

// R needs 1,750 of the pegins: more than a session spends. A request of
// 5,000 sat arrives before each session; each session pays it and spends
// into its change the few small pegins its share bears above dust. R is
// paid in the end, every small request once, the members in step.
TEST_F(FragmentedWalletTest, ARequestBeyondOneSessionIsPaidInTheEndUnderAStreamOfSmallOnes) {
  ConsensusCheckpointRequest first = many_pegins(kPegins, kPeginValue);
  const PegoutRequest large = own_pegout(0x30, 35'000'000);
  add_pegouts(first, {large});
  report_checkpoint(checkpoint(), first);
  expect_pending_everywhere({large}, "the large request arrived");

  std::vector<PegoutRequest> requests = {large};
  std::set<std::string> paid;
  std::uint8_t session = 0;
  while (!paid.contains(field(large.id.to_bytes())) && session < 8) {
    const PegoutRequest small = own_pegout(static_cast<std::uint8_t>(0x40 + session), 5'000);
    requests.push_back(small);
    meet(every_member(), {small});
    const Signed signed_ = sign_session(session_id(++session), checkpoint());
    ASSERT_FALSE(signed_.to_sign.empty()) << "session " << int{session} << " was not signed";
    EXPECT_FALSE(wallet::exceeded_session_limit(signed_.finalized)) << "session " << int{session};
    EXPECT_FALSE(wallet::exceeded_session_charge(signed_.finalized)) << "session " << int{session};
    for (const auto& id : pegout_ids_paid(signed_.finalized)) {
      EXPECT_TRUE(paid.insert(field(id.to_bytes())).second) << "paid twice, session " << int{session};
    }
    mine_blocks(1 + kDepth);
    meet(every_member());
    expect_agreement("session " + std::to_string(session));
  }
  ASSERT_TRUE(paid.contains(field(large.id.to_bytes()))) << "the large request is still pending";
  RecordProperty("large_request_paid_in_session", int{session});
  // A small request left out of the large one's session is paid by the next.
  if (paid.size() < requests.size()) pay(++session, {requests.back()});
  expect_finalized_everywhere(requests, "every request paid");
  expect_paid_once(requests);
  expect_settled("every request paid");
  expect_agreement("every request paid");
}

// 300 pegins of 20,000 sat and 800 of 600 sat: a request of 250,000 sat is
// paid from 13 of the ordinary pegins, its fee what it would be without
// the small ones.
TEST_F(FragmentedWalletTest, TinyPeginsAreNoGainToARequest) {
  std::vector<std::uint64_t> values;
  for (std::size_t i = 0; i < 1'100; ++i) values.push_back(i % 11 < 3 ? 20'000 : 600);
  ConsensusCheckpointRequest first = many_pegins(values);
  const PegoutRequest request = own_pegout(0x50, 250'000);
  add_pegouts(first, {request});
  report_checkpoint(checkpoint(), first);

  const Signed signed_ = sign_session(session_id(0x01), checkpoint());
  ASSERT_FALSE(signed_.to_sign.empty()) << "the session was not signed";
  ASSERT_EQ(signed_.finalized.inputs.size(), 13u);
  for (const auto& input : signed_.finalized.inputs) EXPECT_EQ(input.witness_utxo->value.to_sat(), kPeginValue);
  mine_blocks(1 + kDepth);
  meet(every_member());
  expect_finalized_everywhere({request}, "the request paid");
  expect_settled("the request paid");
  expect_agreement("the request paid");
}

}  // namespace
}  // namespace selvane::signing_e2e
