// A member that has not met a pegin learns the payment that spends it from
// the owner a package names for that input, or from the pegin itself when
// it is reported after the payment was mined but before the block is
// final. Owners are kept only when they check against the spent output, so
// owners made up by whoever relays packages never hide the true one.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "e2e/federation_e2e.h"

namespace selvane::signing_e2e {
namespace {

using database::PegoutRequest;

class PeginOwnersTest : public FederationE2eTest {
 protected:
  // Member `n` is handed `psbt` as a round-1 package and refuses it.
  void hand_round1(std::size_t n, std::uint8_t session, const std::string& psbt) {
    SigningPackage commitments;
    const grpc::Status status = round1(n, session_id(session), psbt, &commitments);
    EXPECT_FALSE(status.ok()) << "member " << n << " commits to a package it must refuse";
    if (status.ok()) abort_signing(n);
  }

  // Coordinator 0 runs the session of `psbt` with members 0 and 1 signing,
  // and broadcasts it: member 2 is handed nothing of it.
  void pay_without_member_2(std::uint8_t tag, const std::string& psbt) {
    const auto session = session_id(tag);
    const Rounds rounds = run_rounds(0, session, psbt, {0, 1});
    EXPECT_EQ(rounds.signed_by, (Members{0, 1})) << rounds.refusals;
    const grpc::Status broadcast = finalize_signing(session, 0);
    EXPECT_TRUE(broadcast.ok()) << status_text(broadcast);
  }

  void finalize_everywhere() {
    mine_blocks(1 + kDepth);
    meet(every_member());
  }

  // The pegin of `first` at `vout` as an outpoint.
  static bitcoin::OutPoint pegin_outpoint(const ConsensusCheckpointRequest& first, int vout = 0) {
    const auto& txid = first.pegins(vout).outpoint().txid();
    bitcoin::Txid::Array bytes{};
    std::copy(txid.begin(), txid.end(), bytes.begin());
    return {bitcoin::Txid::from_bytes(bytes), first.pegins(vout).outpoint().vout()};
  }
};

// Member 2 has not met the pegin a session spends. Before the session's own
// round-1 package it is handed eight copies naming made-up owners for the
// pegin's input. It still learns the payment from the block: P finalized,
// the change its UTXO, as on the others.
TEST_F(PeginOwnersTest, OwnersMadeUpByARelayerDoNotHideTheTrueOne) {
  ConsensusCheckpointRequest first = keys_and_pegins(std::vector<std::uint64_t>{60'000'000});
  const PegoutRequest p = own_pegout(0x11, 30'000'000);
  add_pegouts(first, {p});
  report_checkpoint(checkpoint(), first, {0, 1});
  meet({2}, {p});
  ASSERT_TRUE(federation_->db(2).get_all_utxos().value().empty());

  std::string psbt;
  ASSERT_TRUE(get_psbt(0, session_id(0x01), checkpoint(), &psbt).ok());
  const bitcoin::Psbt genuine = parsed(psbt);
  ASSERT_TRUE(wallet::get_input_eth_address(genuine.inputs[0])) << "the session names the pegin's owner";
  for (std::uint8_t copy = 0; copy < 8; ++copy) {
    bitcoin::Psbt forged = genuine;
    util::EvmAddress made_up;
    made_up.bytes.fill(static_cast<std::uint8_t>(0xa0 + copy));
    wallet::put_input_eth_address(forged.inputs[0], made_up);
    hand_round1(2, 0x01, field(forged.serialize()));
  }
  hand_round1(2, 0x01, psbt);

  pay_without_member_2(0x01, psbt);
  finalize_everywhere();
  expect_finalized_everywhere({p}, "the payment finalized");
  expect_settled("the payment finalized");
  expect_agreement("the payment finalized");
}

// Member 2 meets the pegin only one block after the payment spending it was
// mined, and is handed no package of the session. The pegin is stored, and
// the payment's block, once final, spends it there and finalizes P.
TEST_F(PeginOwnersTest, APeginReportedAfterItsPaymentWasMinedIsSpentByThatPayment) {
  ConsensusCheckpointRequest first = keys_and_pegins(std::vector<std::uint64_t>{60'000'000});
  const PegoutRequest p = own_pegout(0x11, 30'000'000);
  add_pegouts(first, {p});
  report_checkpoint(checkpoint(), first, {0, 1});
  meet({2}, {p});

  std::string psbt;
  ASSERT_TRUE(get_psbt(0, session_id(0x01), checkpoint(), &psbt).ok());
  pay_without_member_2(0x01, psbt);
  mine_blocks(1);
  const bitcoin::OutPoint pegin = pegin_outpoint(first);
  report_checkpoint(checkpoint(), first, {2});
  EXPECT_TRUE(federation_->db(2).get_utxo(pegin).value()) << "the pegin is the wallet's until the block is final";

  finalize_everywhere();
  EXPECT_FALSE(federation_->db(2).get_utxo(pegin).value()) << "the payment's block spent the pegin";
  expect_finalized_everywhere({p}, "the payment finalized");
  expect_settled("the payment finalized");
  expect_agreement("the payment finalized");
}

}  // namespace
}  // namespace selvane::signing_e2e
