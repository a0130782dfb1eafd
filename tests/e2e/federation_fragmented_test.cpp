// A wallet of many small pegins: every session the coordinator builds is
// one every member signs and Bitcoin Core relays. A request that needs more
// pegins than one session may spend takes no place while a newer one is
// paid; the sessions paying the newer ones spend small pegins into their
// change, until the large request fits one session and is paid.
//
// Against Bitcoin Core with three members; after each session the members
// are compared whole.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "e2e/federation_e2e.h"
#include "wallet/session_limits.h"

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
    for (std::size_t i = 0; i < count; ++i) tx.outputs.push_back({bitcoin::Amount{value}, script});
    tx.outputs.push_back({bitcoin::Amount{50'0000'0000 - count * value - 200'000},
                          bitcoin::Script(*util::from_hex(testing::kOpTrueScriptHex))});
    const auto txid = *bitcoin::Txid::from_display_hex(
        node_->call("sendrawtransaction", nlohmann::json::array({util::to_hex(tx.serialize())})).get<std::string>());
    mine_blocks(1 + kDepth);

    ConsensusCheckpointRequest request;
    std::string prefixed(1, static_cast<char>(script.size()));
    prefixed += field(script.bytes());
    for (std::uint32_t vout = 0; vout < count; ++vout) {
      auto* pegin = request.add_pegins();
      pegin->mutable_outpoint()->set_txid(field(txid.bytes()));
      pegin->mutable_outpoint()->set_vout(vout);
      pegin->mutable_output()->set_value(value);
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
    mine_blocks(1 + kDepth);
    meet(every_member());
    EXPECT_EQ(confirmations(paid.tx), static_cast<int>(1 + kDepth)) << "session " << int{session};
  }
};

TEST_F(FragmentedWalletTest, ARequestBeyondOneSessionWaitsForNewerOnesAndIsPaidInTheEnd) {
  ConsensusCheckpointRequest first = many_pegins(kPegins, kPeginValue);
  // 1,750 of the pegins: more than a session spends.
  const PegoutRequest large = own_pegout(0x31, 35'000'000);
  const PegoutRequest honest = own_pegout(0x32, 100'000);
  add_pegouts(first, {large, honest});
  report_checkpoint(checkpoint(), first);
  expect_pending_everywhere({large, honest}, "the requests arrived");

  pay(0x01, {honest});
  expect_finalized_everywhere({honest}, "the honest request paid");
  expect_pending_everywhere({large}, "the honest request paid");
  expect_agreement("the honest request paid");

  const PegoutRequest newer = own_pegout(0x33, 100'000);
  meet(every_member(), {newer});
  pay(0x02, {newer});
  expect_agreement("the newer request paid");

  // Two sessions spent small pegins into their change: the large request
  // now fits one session.
  pay(0x03, {large});
  expect_finalized_everywhere({large, honest, newer}, "the large request paid");
  expect_paid_once({large, honest, newer});
  expect_settled("the large request paid");
  expect_agreement("the large request paid");
}

}  // namespace
}  // namespace selvane::signing_e2e
