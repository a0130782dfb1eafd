// A member whose chain node reports a pegin only at the checkpoint whose
// block pays it, handed no package of that payment: the checkpoint's
// synchronisation finalizes the paying block in the same call. The pegin is
// judged against what was finalized before the checkpoint, so the block's
// finalization finds it in the wallet and learns the payment, as on the
// others: the request finalized, the change held. With the regtest depth
// and with a depth larger than the chain moved since the member's last
// checkpoint (the member is behind by more than the depth).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "e2e/federation_e2e.h"

namespace selvane::signing_e2e {
namespace {

using database::PegoutRequest;

class PeginAtItsPaymentsCheckpointTest : public FederationE2eTest,
                                         public ::testing::WithParamInterface<std::uint32_t> {
 protected:
  void SetUp() override {
    FederationE2eTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    federation_.reset();
    federation_ = std::make_unique<Federation>(NodeAddress{node_->rpc_url(), node_->user(), node_->password()},
                                               block_hash(node_->tip()), GetParam(), Federation::Keys::DkgSession);
    federation_->serve();
  }

  // The checkpoint the federation agrees on at this depth.
  std::string final_block() {
    return node_->call("getblockhash", nlohmann::json::array({node_->height() - static_cast<int>(GetParam())}))
        .get<std::string>();
  }
};

TEST_P(PeginAtItsPaymentsCheckpointTest, TheMemberFinalizesThePaymentAndHoldsTheChange) {
  const std::uint32_t depth = GetParam();
  ConsensusCheckpointRequest first = keys_and_pegins(std::vector<std::uint64_t>{60'000'000});
  mine_blocks(static_cast<int>(depth));
  const PegoutRequest p = own_pegout(0x11, 30'000'000);
  ConsensusCheckpointRequest with_p = first;
  add_pegouts(with_p, {p});
  report_checkpoint(final_block(), with_p, {0, 1});
  ConsensusCheckpointRequest only_p;
  add_pegouts(only_p, {p});
  report_checkpoint(final_block(), only_p, {2});
  ASSERT_TRUE(federation_->db(2).get_all_utxos().value().empty());

  std::string psbt;
  ASSERT_TRUE(get_psbt(0, session_id(0x01), final_block(), &psbt).ok());
  const bitcoin::Txid payment = parsed(psbt).unsigned_tx.txid();
  const Rounds rounds = run_rounds(0, session_id(0x01), psbt, {0, 1});
  ASSERT_EQ(rounds.signed_by, (Members{0, 1})) << rounds.refusals;
  ASSERT_TRUE(finalize_signing(session_id(0x01), 0).ok());

  // The paying block becomes the checkpoint; member 2's chain node reports
  // the pegin there and nowhere before.
  mine_blocks(1 + static_cast<int>(depth));
  const std::string paying = final_block();
  const auto block = node_->call("getblock", nlohmann::json::array({paying, 1}));
  ASSERT_EQ(block["tx"].size(), 2u);
  ASSERT_EQ(block["tx"][1].get<std::string>(), payment.to_display_hex()) << "the checkpoint is the paying block";
  report_checkpoint(paying, ConsensusCheckpointRequest{}, {0, 1});
  ConsensusCheckpointRequest only_pegin = first;
  only_pegin.clear_pending_pegouts();
  report_checkpoint(paying, only_pegin, {2});

  expect_finalized_everywhere({p}, "the payment's block finalized");
  bool change = false;
  const auto utxos = federation_->db(2).get_all_utxos();
  ASSERT_TRUE(utxos);
  for (const auto& utxo : *utxos) change |= utxo.outpoint.txid == payment;
  EXPECT_TRUE(change) << "member 2 holds the payment's change";
  expect_settled("the payment's block finalized");
  expect_agreement("the payment's block finalized");
}

INSTANTIATE_TEST_SUITE_P(Depths, PeginAtItsPaymentsCheckpointTest, ::testing::Values(1u, 18u),
                         [](const auto& info) { return "depth_" + std::to_string(info.param); });

}  // namespace
}  // namespace selvane::signing_e2e
