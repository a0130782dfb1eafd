// A chain node that hands an old checkpoint again, with pegins a finalized
// payment spent, while the member's node answers the checkpoint's request
// about them with HTTP 503: the member refuses the spent pegin from its own
// records and stores nothing on a guess, so its wallet stays as the
// others hold it. Every member's node reaches Bitcoin Core through a
// loopback pass-through that can answer as a node with a full work queue.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "e2e/busy_node.h"
#include "e2e/federation_e2e.h"

namespace selvane::signing_e2e {
namespace {

using database::PegoutRequest;

class PeginHandedAgainTest : public FederationE2eTest {
 protected:
  void SetUp() override {
    FederationE2eTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    busy_ = std::make_unique<BusyNode>(node_->rpc_url());
    federation_.reset();
    federation_ = std::make_unique<Federation>(NodeAddress{busy_->url(), node_->user(), node_->password()},
                                               block_hash(node_->tip()), kDepth, Federation::Keys::DkgSession);
    federation_->serve();
  }
  void TearDown() override {
    federation_.reset();
    busy_.reset();
  }

  // Member `n`'s chain node hands checkpoint `hash` with `base`: its status.
  grpc::Status hand(std::size_t n, const std::string& hash, const ConsensusCheckpointRequest& base) {
    ConsensusCheckpointRequest r = base;
    r.set_checkpoint_block_hash(field(block_hash(hash).bytes()));
    Empty done;
    return invoke(&selvane::Selvane::Stub::NewConsensusCheckpoint, stub(n), r, &done);
  }

  std::unique_ptr<BusyNode> busy_;
};

TEST_F(PeginHandedAgainTest, ThePeginIsRefusedAndNothingIsStoredOnAGuess) {
  ConsensusCheckpointRequest first = keys_and_pegins(std::vector<std::uint64_t>{60'000'000});
  const std::string first_checkpoint = checkpoint();
  const PegoutRequest p = own_pegout(0x11, 30'000'000);
  ConsensusCheckpointRequest with_p = first;
  add_pegouts(with_p, {p});
  report_checkpoint(first_checkpoint, with_p);

  std::string psbt;
  ASSERT_TRUE(get_psbt(0, session_id(0x01), checkpoint(), &psbt).ok());
  ASSERT_EQ(parsed(psbt).unsigned_tx.inputs.size(), 1u) << "the payment spends the pegin";
  const Rounds rounds = run_rounds(0, session_id(0x01), psbt);
  ASSERT_EQ(rounds.signed_by, every_member()) << rounds.refusals;
  ASSERT_TRUE(finalize_signing(session_id(0x01), 0).ok());
  mine_blocks(1 + static_cast<int>(kDepth));
  meet(every_member());
  expect_finalized_everywhere({p}, "the payment finalized");
  expect_agreement("the payment finalized");

  // The old checkpoint again, with the pegin its payment spent.
  ConsensusCheckpointRequest again = first;
  again.clear_pending_pegouts();
  report_checkpoint(first_checkpoint, again, {0, 1});
  busy_->refuse_batches(1);
  const grpc::Status busy_again = hand(2, first_checkpoint, again);
  EXPECT_TRUE(busy_again.ok()) << "refused from the member's own records: " << status_text(busy_again);
  busy_->refuse_batches(0);
  expect_agreement("the spent pegin handed again while the node answers 503");

  // A new pegin beside it: the node must answer for the new one, and while
  // it answers 503 the checkpoint is refused whole.
  const auto& script_field = first.pegins(0).output().script_pubkey().script();
  const bitcoin::Script gateway(bitcoin::Bytes(script_field.begin() + 1, script_field.end()));
  const auto new_tx = *bitcoin::Txid::from_display_hex(fund(2, {{bitcoin::Amount{20'000'000}, gateway}}));
  mine_blocks(1 + static_cast<int>(kDepth));
  ConsensusCheckpointRequest with_new = again;
  auto* added = with_new.add_pegins();
  *added = first.pegins(0);
  added->mutable_outpoint()->set_txid(field(new_tx.bytes()));
  added->mutable_outpoint()->set_vout(0);
  added->mutable_output()->set_value(20'000'000);
  busy_->refuse_batches(1);
  const grpc::Status refused = hand(2, checkpoint(), with_new);
  EXPECT_EQ(refused.error_code(), grpc::StatusCode::INTERNAL) << status_text(refused);
  EXPECT_EQ(busy_->refused(), 1);
  busy_->refuse_batches(0);
  expect_agreement("a checkpoint refused while the node answers 503");

  // Asked again with the node answering, on every member alike.
  report_checkpoint(checkpoint(), with_new);
  expect_agreement("the new pegin stored");
  for (std::size_t n = 0; n < kMembers; ++n) {
    const auto utxos = federation_->db(n).get_all_utxos().value();
    bool holds_new = false;
    for (const auto& utxo : utxos) holds_new |= utxo.outpoint.txid == new_tx;
    EXPECT_TRUE(holds_new) << "member " << n;
  }
}

}  // namespace
}  // namespace selvane::signing_e2e
