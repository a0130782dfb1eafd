// What a member tracks, and which sessions can be built and relayed.
//
// A package to sign proves nothing: its commitments are public points, so a
// relayer without a key share can make one from public data alone. Members
// track only what the federation signed. A request no payment can serve
// (one to the federation's own change script) never holds up the others,
// and a session whose inputs pay its pegouts exactly is one Bitcoin Core
// relays.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "e2e/federation_e2e.h"
#include "frost/frost.h"

namespace selvane::signing_e2e {
namespace {

using database::PegoutRequest;

class TrackingTest : public FederationE2eTest {
 protected:
  // Commitments nobody holds nonces for, under `ids` on every input: what
  // anyone can write into a package.
  static void make_up_commitments(bitcoin::Psbt& psbt, const std::vector<frost::Identifier>& ids) {
    for (auto& input : psbt.inputs)
      for (const auto& id : ids)
        wallet::put_signing_commitment(input, id, frost::commit(crypto::Scalar::one(), frost::os_random()).commitments);
  }

  std::vector<frost::Identifier> member_ids() const {
    std::vector<frost::Identifier> ids;
    for (std::size_t n = 0; n < kMembers; ++n) ids.push_back(federation_->id(n));
    return ids;
  }

  // A package to sign built from public data only: the pegin's outpoint, the
  // pending pegout and the change script, with made-up commitments of every
  // member. `variant` changes its lock time, hence its txid.
  bitcoin::Psbt forged_package(const std::vector<PegoutRequest>& pegouts, std::uint32_t variant = 0) const {
    const auto utxos = federation_->db(0).get_all_utxos().value();
    std::vector<wallet::SpendableUtxo> inputs;
    for (const auto& u : utxos) inputs.push_back({u.outpoint, u.output, u.eth_address});
    bitcoin::Psbt psbt = session_spending(inputs, pegouts);
    psbt.unsigned_tx.lock_time = variant;
    make_up_commitments(psbt, member_ids());
    return psbt;
  }

  // Every member of `to` is handed `psbt` as the package to sign, holding
  // no nonces: each refuses it.
  void hand_to_sign(const bitcoin::Psbt& psbt, std::uint8_t session, const Members& to = every_member()) {
    const std::string package = field(psbt.serialize());
    for (const std::size_t n : to) {
      SigningPackage shares;
      const grpc::Status status = round2(n, session_id(session), package, &shares);
      EXPECT_FALSE(status.ok()) << "member " << n << " signs a package it holds no nonces for";
    }
  }

  std::size_t tracked_anywhere() {
    std::size_t count = 0;
    for (std::size_t n = 0; n < kMembers; ++n) count += tracked(n);
    return count;
  }
};

// A relayer with no key share hands every member, which holds no nonces, a
// package to sign paying P from the pegin with made-up commitments of every
// member, and hands it again after each checkpoint. No member tracks it;
// the next genuine session pays P once and every member finalizes it.
// Three hundred variants of the package leave nothing tracked.
TEST_F(TrackingTest, APackageWithMadeUpCommitmentsIsTrackedByNoMember) {
  ConsensusCheckpointRequest first = keys_and_pegins(std::vector<std::uint64_t>{60'000'000});
  const PegoutRequest p = own_pegout(0x11, 30'000'000);
  add_pegouts(first, {p});
  report_checkpoint(checkpoint(), first);

  const bitcoin::Psbt forged = forged_package({p});
  for (int round = 0; round < 3; ++round) {
    hand_to_sign(forged, 0x71);
    EXPECT_EQ(tracked_anywhere(), 0u) << "round " << round;
    expect_pending_everywhere({p}, "the forged package handed");
    mine_after_signing(1);
    meet(every_member());
  }
  for (std::uint32_t variant = 1; variant <= 300; ++variant) hand_to_sign(forged_package({p}, variant), 0x72);
  EXPECT_EQ(tracked_anywhere(), 0u) << "after 300 variants";
  expect_agreement("300 forged variants handed");

  const Signed s = sign_session(session_id(0x01), checkpoint());
  ASSERT_FALSE(s.to_sign.empty());
  EXPECT_EQ(names_of(ids_paid(s.finalized)), names_of(ids_of({p})));
  mine_blocks(1 + kDepth);
  meet(every_member());
  expect_finalized_everywhere({p}, "the genuine session finalized");
  expect_settled("the genuine session finalized");
  expect_agreement("the genuine session finalized");
  expect_paid_once({p});
}

// Member 2 takes no part in a session paying P. Once its node holds the
// signed transaction in the mempool, its next checkpoint tracks it: P is no
// longer pending there, as on the signers, and the block finalizes it.
TEST_F(TrackingTest, AMemberTracksWhatItsNodeShowsTheFederationSigned) {
  ConsensusCheckpointRequest first = keys_and_pegins(std::vector<std::uint64_t>{60'000'000});
  const PegoutRequest p = own_pegout(0x11, 30'000'000);
  add_pegouts(first, {p});
  report_checkpoint(checkpoint(), first);
  // Member 2 meets the next block only once the session is broadcast.
  mine_blocks(1);
  meet({0, 1});

  const auto session = session_id(0x01);
  std::string psbt;
  ASSERT_TRUE(get_psbt(0, session, checkpoint(), &psbt).ok());
  SigningPackage none;
  ASSERT_TRUE(round1(2, session, psbt, &none).ok());  // member 2 sees the session, then drops out
  abort_signing(2);
  const Rounds rounds = run_rounds(0, session, psbt, {0, 1});
  ASSERT_EQ(rounds.signed_by, (Members{0, 1})) << rounds.refusals;
  hand_to_sign(parsed(rounds.to_sign), 0x01, {2});
  EXPECT_EQ(tracked(2), 0u) << "a package is a hint only";
  FinalizeSigningResponse finalized;
  ASSERT_TRUE(finalize_signing(session, 0, &finalized).ok());
  const auto txid = parsed(finalized.psbt()).unsigned_tx.txid().to_display_hex();

  meet({2});
  EXPECT_EQ(tracked_txids(2), (std::set<std::string>{txid})) << "member 2 tracks what its mempool holds";
  expect_agreement("the session in the mempool");

  mine_blocks(1 + kDepth);
  meet(every_member());
  expect_finalized_everywhere({p}, "the session finalized");
  expect_settled("the session finalized");
  expect_agreement("the session finalized");
}

// A Korvane user asks for a pegout to the federation's change script
// between two others. Every member refuses that request at the checkpoint,
// so it is never pending; each session pays the others, and the members stay
// in step.
TEST_F(TrackingTest, ARequestToTheChangeScriptIsNeverPendingAndTheOthersArePaid) {
  ConsensusCheckpointRequest first = keys_and_pegins(std::vector<std::uint64_t>{60'000'000});
  const PegoutRequest p = own_pegout(0x11, 10'000'000);
  PegoutRequest to_self = own_pegout(0x12, 5'000'000);
  to_self.spk = change_script().bytes();
  const PegoutRequest q = own_pegout(0x13, 20'000'000);
  add_pegouts(first, {p, to_self, q});
  report_checkpoint(checkpoint(), first);
  expect_pending_everywhere({p, q}, "the requests arrived");

  Signed s = sign_session(session_id(0x01), checkpoint());
  ASSERT_FALSE(s.to_sign.empty());
  EXPECT_EQ(names_of(ids_paid(s.finalized)), names_of(ids_of({p, q})));
  mine_blocks(1 + kDepth);
  meet(every_member(), {to_self});
  expect_finalized_everywhere({p, q}, "the first session finalized");
  expect_settled("the first session finalized");
  expect_agreement("the first session finalized");

  const PegoutRequest r = own_pegout(0x14, 7'000'000);
  mine_blocks(1);
  meet(every_member(), {to_self, r});
  expect_pending_everywhere({r}, "the second session's requests arrived");
  s = sign_session(session_id(0x02), checkpoint(), 1);
  ASSERT_FALSE(s.to_sign.empty());
  EXPECT_EQ(names_of(ids_paid(s.finalized)), names_of(ids_of({r})));
  mine_blocks(1 + kDepth);
  meet(every_member());
  expect_finalized_everywhere({p, q, r}, "the second session finalized");
  expect_settled("the second session finalized");
  expect_agreement("the second session finalized");
  expect_paid_once({p, q, r});
}

// The only UTXO holds exactly P's amount: the session has no change output
// (one of 0 sat would be dust, which Bitcoin Core does not relay). It is
// broadcast, mined and finalized on every member.
TEST_F(TrackingTest, APegoutPaidFromAUtxoOfExactlyItsAmountIsBroadcastAndFinalized) {
  ConsensusCheckpointRequest first = keys_and_pegins(std::vector<std::uint64_t>{30'000'000});
  const PegoutRequest p = own_pegout(0x11, 30'000'000);
  add_pegouts(first, {p});
  report_checkpoint(checkpoint(), first);

  const Signed s = sign_session(session_id(0x01), checkpoint());
  ASSERT_FALSE(s.to_sign.empty());
  ASSERT_EQ(s.tx.outputs.size(), 1u) << "no change output";
  EXPECT_EQ(s.tx.outputs[0].script_pubkey.bytes(), p.spk);
  mine_blocks(1 + kDepth);
  ASSERT_GE(confirmations(s.tx), static_cast<int>(1 + kDepth)) << "the session was relayed and mined";
  meet(every_member());
  expect_finalized_everywhere({p}, "the session finalized");
  expect_settled("the session finalized");
  expect_agreement("the session finalized");
  for (std::size_t n = 0; n < kMembers; ++n) EXPECT_TRUE(utxo_lines(n).empty()) << "member " << n;
}

}  // namespace
}  // namespace selvane::signing_e2e
