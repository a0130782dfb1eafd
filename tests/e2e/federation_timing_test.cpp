// The members of a live federation meet the chain at different moments: the
// coordinator inside its GetPsbt, the others whenever their chain node next
// reports a checkpoint. Whatever the order, each pegout is paid once on the
// chain, finalized on every member, and the members end with one wallet
// state. Here the test plays the chain nodes and chooses the moments: a lost
// session replaced before the other members know it is lost, a replacement
// that rebuilds the very transaction that was lost, a lost session whose
// replacement needs all of its inputs, a lost session broadcast late and
// lost again, a member that commits after the package to sign froze, and a
// run of sessions with a rotating coordinator.
#include <gtest/gtest.h>

#include <algorithm>
#include <iostream>
#include <optional>
#include <set>
#include <string>

#include "e2e/federation_e2e.h"

namespace selvane::signing_e2e {
namespace {

using database::PegoutRequest;

class FederationTimingTest : public FederationE2eTest {
 protected:
  // A session on coordinator `c` signed by every member and never
  // broadcast: its transaction, unsigned.
  bitcoin::Transaction lost_session(const util::SessionId& session, std::size_t c) {
    const std::string to_sign = sign_only(session, checkpoint(), c);
    EXPECT_FALSE(to_sign.empty()) << "the session to lose was not signed";
    return parsed(to_sign).unsigned_tx;
  }

  // Both rounds with whoever takes part, then FinalizeSigning on `c`: the
  // transaction broadcast, or nothing (with why in `why`).
  std::optional<bitcoin::Transaction> complete(std::size_t c, const util::SessionId& session,
                                               const std::string& psbt, std::string* why) {
    const Rounds rounds = run_rounds(c, session, psbt);
    *why = rounds.refusals;
    if (rounds.to_sign.empty()) return std::nullopt;
    FinalizeSigningResponse finalized;
    if (auto s = finalize_signing(session, c, &finalized); !s.ok()) {
      *why += "FinalizeSigning on member " + std::to_string(c) + ": " + status_text(s) + "\n";
      return std::nullopt;
    }
    auto tx = parsed(finalized.psbt()).extract_tx();
    if (!tx) return std::nullopt;
    return std::move(*tx);
  }
};

// Session B pays P and is signed by all, never broadcast; Q arrives. Only
// the coordinator meets the blocks mined since, inside its GetPsbt: it
// releases B and pays P and Q in session C, spending an input of B, while
// members 1 and 2 still count P as paid by B when they sign C.
TEST_F(FederationTimingTest, ALostSessionReplacedBeforeTheOtherMembersMeetTheBlocksIsPaidOnce) {
  ConsensusCheckpointRequest first = keys_and_pegins(60'000'000);
  const PegoutRequest p = own_pegout(0x11, 30'000'000);
  add_pegouts(first, {p});
  report_checkpoint(checkpoint(), first);

  const bitcoin::Transaction b = lost_session(session_id(0x0b), 0);
  const PegoutRequest q = own_pegout(0x22, 20'000'000);
  meet(every_member(), {q});
  expect_pending_everywhere({q}, "B signed, Q reported");

  mine_after_signing(1 + kDepth);
  const Signed c = sign_session(session_id(0x0c), checkpoint(), 0);
  ASSERT_FALSE(c.to_sign.empty());
  EXPECT_EQ(names_of(ids_paid(c.finalized)), names_of(ids_of({p, q}))) << "C pays the released P and the new Q";
  EXPECT_TRUE(spends_an_input_of(c.tx, b)) << "C must conflict with the lost B";
  mine_blocks(1 + kDepth);
  meet(every_member());
  expect_finalized_everywhere({p, q}, "C finalized");
  expect_settled("C finalized");

  // A session coordinated by member 1, or by member 2, has nothing to pay.
  mine_blocks(1);
  std::optional<std::pair<std::size_t, std::string>> paying_again;
  for (const std::size_t coordinator : {1u, 2u}) {
    const auto session = session_id(static_cast<std::uint8_t>(0xd0 + coordinator));
    std::string psbt;
    if (!get_psbt(coordinator, session, checkpoint(), &psbt).ok()) continue;  // nothing to pay
    const auto paid = ids_paid(parsed(psbt));
    EXPECT_TRUE(paid.empty()) << "member " << coordinator << " builds a session paying again: "
                              << ::testing::PrintToString(names_of(paid));
    if (!paid.empty() && !paying_again) paying_again.emplace(coordinator, psbt);
  }
  // Such a session goes through with the members that sign it.
  if (paying_again) {
    const auto& [coordinator, psbt] = *paying_again;
    std::string why;
    if (complete(coordinator, session_id(static_cast<std::uint8_t>(0xd0 + coordinator)), psbt, &why)) mine_blocks(1);
  }
  expect_paid_once({p, q});
}

// With one UTXO in the wallet the replacement of a lost session is forced
// to be the same transaction: it is signed again under the same txid.
TEST_F(FederationTimingTest, ALostSessionRebuiltAsTheSameTransactionIsFinalizedOnEveryMember) {
  ConsensusCheckpointRequest first = keys_and_pegins(std::vector<std::uint64_t>{60'000'000});
  const PegoutRequest p = own_pegout(0x11, 30'000'000);
  add_pegouts(first, {p});
  report_checkpoint(checkpoint(), first);

  const bitcoin::Transaction b = lost_session(session_id(0x0b), 0);
  mine_after_signing(1 + kDepth);
  const Signed c = sign_session(session_id(0x0c), checkpoint(), 0);
  ASSERT_FALSE(c.to_sign.empty());
  ASSERT_EQ(c.tx.txid().to_display_hex(), b.txid().to_display_hex())
      << "the only coin and the same pegout rebuild the lost transaction";
  mine_blocks(1 + kDepth);
  EXPECT_GE(confirmations(c.tx), 1);
  meet(every_member());
  expect_finalized_everywhere({p}, "the rebuilt transaction finalized");
  expect_settled("the rebuilt transaction finalized");
  expect_paid_once({p});
}

// Session A needs both pegins for its two pegouts and is lost: its
// replacement needs both again, though A still spends them.
TEST_F(FederationTimingTest, ALostSessionThatSpentTwoPeginsIsReplacedWithBoth) {
  ConsensusCheckpointRequest first = keys_and_pegins(std::vector<std::uint64_t>{35'000'000, 35'000'000});
  const std::vector<PegoutRequest> pegouts = {own_pegout(0x11, 30'000'000), own_pegout(0x22, 30'000'000)};
  add_pegouts(first, pegouts);
  report_checkpoint(checkpoint(), first);

  const bitcoin::Transaction a = lost_session(session_id(0x0a), 0);
  EXPECT_EQ(a.inputs.size(), 2u) << "the two pegouts need both pegins";
  mine_after_signing(1 + kDepth);
  meet(every_member());
  expect_pending_everywhere(pegouts, "A released");

  const auto c = session_id(0x0c);
  std::string psbt;
  const grpc::Status built = get_psbt(0, c, checkpoint(), &psbt);
  ASSERT_TRUE(built.ok()) << "the replacement of A: " << status_text(built);
  EXPECT_EQ(names_of(ids_paid(parsed(psbt))), names_of(ids_of(pegouts)));
  std::string why;
  const auto tx = complete(0, c, psbt, &why);
  ASSERT_TRUE(tx) << why;
  EXPECT_TRUE(spends_an_input_of(*tx, a)) << "the replacement must conflict with the lost A";
  mine_blocks(1 + kDepth);
  meet(every_member());
  expect_finalized_everywhere(pegouts, "the replacement finalized");
  expect_settled("the replacement finalized");
  expect_paid_once(pegouts);
}

// Session A is released on every member, then broadcast after all by a late
// FinalizeSigning, then lost by the node: its pegout is pending again on
// every member, and the next session pays it once.
TEST_F(FederationTimingTest, ALostSessionBroadcastLateAndLostAgainGivesItsPegoutBackOnEveryMember) {
  ConsensusCheckpointRequest first = keys_and_pegins(60'000'000);
  const PegoutRequest p = own_pegout(0x11, 30'000'000);
  add_pegouts(first, {p});
  report_checkpoint(checkpoint(), first);

  const auto a_session = session_id(0x0a);
  const bitcoin::Transaction a = lost_session(a_session, 0);
  mine_after_signing(1 + kDepth);
  meet(every_member());
  expect_pending_everywhere({p}, "A released");

  const grpc::Status late = finalize_signing(a_session, 0);
  ASSERT_TRUE(late.ok()) << "the late FinalizeSigning of A: " << status_text(late);
  EXPECT_NO_THROW(node_->call("getmempoolentry", nlohmann::json::array({a.txid().to_display_hex()})))
      << "A broadcast";
  std::string error;
  ASSERT_TRUE(node_->restart(&error)) << error;
  EXPECT_THROW(node_->call("getmempoolentry", nlohmann::json::array({a.txid().to_display_hex()})),
               testing::BitcoinCoreRpcError)
      << "the node lost A";

  mine_after_signing(1 + kDepth);
  meet(every_member());
  expect_pending_everywhere({p}, "A lost again");
  expect_one_wallet_state("A lost again");

  const Signed d = sign_session(session_id(0x0d), checkpoint(), 0);
  ASSERT_FALSE(d.to_sign.empty());
  EXPECT_TRUE(spends_an_input_of(d.tx, a)) << "the next payment must conflict with A";
  mine_blocks(1 + kDepth);
  meet(every_member());
  expect_finalized_everywhere({p}, "the next session finalized");
  expect_settled("the next session finalized");
  expect_paid_once({p});
}

// Member 2 commits only after the coordinator froze the package to sign
// with members 0 and 1: its commitments and its round 2 are refused, and it
// still ends with the signers' wallet once the session is finalized.
TEST_F(FederationTimingTest, AMemberThatCommittedTooLateEndsWithTheSignersWallet) {
  ConsensusCheckpointRequest first = keys_and_pegins(60'000'000);
  const PegoutRequest p = own_pegout(0x11, 30'000'000);
  add_pegouts(first, {p});
  report_checkpoint(checkpoint(), first);

  const auto session = session_id(0x05);
  std::string psbt;
  const grpc::Status built = get_psbt(0, session, checkpoint(), &psbt);
  ASSERT_TRUE(built.ok()) << status_text(built);
  for (const std::size_t n : {0u, 1u}) {
    SigningPackage commitments;
    ASSERT_TRUE(round1(n, session, psbt, &commitments).ok()) << "member " << n;
    ASSERT_TRUE(deliver_round1(0, commitments).ok()) << "member " << n;
  }
  std::string to_sign;
  ASSERT_TRUE(get_to_sign(0, session, &to_sign).ok());
  EXPECT_EQ(federation_->signers_of(parsed(to_sign)), (Members{0, 1}));

  SigningPackage late;
  ASSERT_TRUE(round1(2, session, psbt, &late).ok()) << "member 2 commits";
  EXPECT_FALSE(deliver_round1(0, late).ok()) << "the frozen session takes no more commitments";
  SigningPackage refused;
  EXPECT_FALSE(round2(2, session, to_sign, &refused).ok()) << "member 2 is not a signer of the frozen package";

  for (const std::size_t n : {0u, 1u}) {
    SigningPackage shares;
    ASSERT_TRUE(round2(n, session, to_sign, &shares).ok()) << "member " << n;
    ASSERT_TRUE(deliver_round2(0, shares).ok()) << "member " << n;
  }
  const grpc::Status broadcast = finalize_signing(session, 0);
  ASSERT_TRUE(broadcast.ok()) << status_text(broadcast);
  mine_blocks(1 + kDepth);
  meet(every_member());
  expect_finalized_everywhere({p}, "the session finalized");
  expect_settled("the session finalized");
  expect_paid_once({p});
}

// Six sessions, the coordinator rotating. A new block and a new pegout come
// before each; the coordinator meets the block inside its GetPsbt and gets
// the pegout a call later; each other member meets them right after that
// GetPsbt, once the session is over, or only after the next block (never
// two members late at once). The second session is signed and never
// broadcast; the fifth is the first whose checkpoint is younger than it, and
// member 0 signs that one before it meets the checkpoint. Closing sessions,
// once every member met the last blocks, pay what is left.
TEST_F(FederationTimingTest, SessionsWhoseMembersMeetEachBlockAtDifferentMomentsPayEveryPegoutOnce) {
  ConsensusCheckpointRequest first = keys_and_pegins(std::vector<std::uint64_t>(6, 30'000'000));
  std::vector<PegoutRequest> pegouts = {own_pegout(0x40, 8'000'000), own_pegout(0x41, 6'000'000)};
  add_pegouts(first, pegouts);
  report_checkpoint(checkpoint(), first);

  enum class Moment { InGetPsbt, CallLater, AfterSession, BlockLater };
  using M = Moment;
  constexpr int kSessions = 6;
  constexpr int kLost = 1;
  // When members 0, 1 and 2 meet the block of each session; the one that
  // meets it in its GetPsbt coordinates.
  constexpr Moment kSchedule[kSessions][kMembers] = {
      {M::InGetPsbt, M::CallLater, M::AfterSession},  //
      {M::BlockLater, M::InGetPsbt, M::CallLater},    // lost
      {M::CallLater, M::AfterSession, M::InGetPsbt},  //
      {M::InGetPsbt, M::BlockLater, M::CallLater},    //
      {M::AfterSession, M::InGetPsbt, M::CallLater},  // the lost session is released
      {M::CallLater, M::BlockLater, M::InGetPsbt},    //
  };
  std::string journal;
  // Reports held back to the next block: member, checkpoint, pegouts.
  std::vector<std::tuple<std::size_t, std::string, ConsensusCheckpointRequest>> one_block_late;

  for (int k = 0; k < kSessions; ++k) {
    const auto& when = kSchedule[k];
    const std::size_t c = static_cast<std::size_t>(std::find(when, when + kMembers, M::InGetPsbt) - when);
    if (k == kLost + 1) {
      mine_after_signing(1);
    } else {
      mine_blocks(1);
    }
    for (const auto& [n, hash, news] : one_block_late) report_checkpoint(hash, news, {n});
    one_block_late.clear();

    const std::string cp = checkpoint();
    const PegoutRequest fresh = own_pegout(static_cast<std::uint8_t>(0x50 + k), 5'000'000 + 1'000'000 * k);
    pegouts.push_back(fresh);
    ConsensusCheckpointRequest news;
    add_pegouts(news, {fresh});
    const auto meet_at = [&](Moment moment) {
      for (std::size_t n = 0; n < kMembers; ++n)
        if (when[n] == moment) report_checkpoint(cp, news, {n});
    };

    journal += "session " + std::to_string(k) + " on member " + std::to_string(c) + ": ";
    const auto session = session_id(static_cast<std::uint8_t>(0x60 + k));
    std::string psbt;
    const grpc::Status built = get_psbt(c, session, cp, &psbt);
    meet_at(M::CallLater);
    report_checkpoint(cp, news, {c});
    if (!built.ok()) {
      journal += "not built: " + status_text(built) + "\n";
    } else {
      journal += "pays " + ::testing::PrintToString(names_of(ids_paid(parsed(psbt)))) + ", ";
      if (k == kLost) {
        const Rounds rounds = run_rounds(c, session, psbt);
        journal += "signed by " + std::to_string(rounds.signed_by.size()) + ", lost\n" + rounds.refusals;
      } else {
        std::string why;
        const auto tx = complete(c, session, psbt, &why);
        journal += (tx ? "broadcast " + tx->txid().to_display_hex() : std::string("not broadcast")) + "\n" + why;
      }
    }
    meet_at(M::AfterSession);
    for (std::size_t n = 0; n < kMembers; ++n)
      if (when[n] == M::BlockLater) one_block_late.emplace_back(n, cp, news);
  }

  // Every member meets the last blocks, then closing sessions pay the rest.
  mine_blocks(1);
  for (const auto& [n, hash, news] : one_block_late) report_checkpoint(hash, news, {n});
  mine_blocks(kDepth);
  meet(every_member());
  for (int closing = 0; closing < 3; ++closing) {
    std::optional<std::size_t> c;
    for (std::size_t n = 0; n < kMembers && !c; ++n)
      if (pending(n) > 0) c = n;
    if (!c) break;
    const auto session = session_id(static_cast<std::uint8_t>(0x70 + closing));
    std::string psbt;
    journal += "closing session " + std::to_string(closing) + " on member " + std::to_string(*c) + ": ";
    if (const grpc::Status built = get_psbt(*c, session, checkpoint(), &psbt); !built.ok()) {
      journal += "not built: " + status_text(built) + "\n";
      break;
    }
    journal += "pays " + ::testing::PrintToString(names_of(ids_paid(parsed(psbt)))) + ", ";
    std::string why;
    const auto tx = complete(*c, session, psbt, &why);
    journal += (tx ? "broadcast " + tx->txid().to_display_hex() : std::string("not broadcast")) + "\n" + why;
    mine_blocks(1 + kDepth);
    meet(every_member());
  }

  expect_finalized_everywhere(pegouts, "after the run");
  expect_settled("after the run");
  expect_paid_once(pegouts);
  if (HasFailure()) std::cout << "The run:\n" << journal;
}

}  // namespace
}  // namespace selvane::signing_e2e
