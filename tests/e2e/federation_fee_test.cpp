// A session's fee is taken off its pegout outputs, and whoever relays the
// round packages can hand a member any PSBT: one of the session's
// transaction with a pegout output lowered pays a miner out of the request.
// Every member measures the fee against its own rate (here its node gives no
// estimate, so the fall-back rate of 10 sat/vB) and refuses one above it by
// more than its margin, in round 1 and in round 2; a fee at or below its own
// rate is signed.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "e2e/federation_e2e.h"

namespace selvane::signing_e2e {
namespace {

using database::PegoutRequest;

constexpr const char* kRound1Refusal = "internal error: Signing error: round 1 error: fee rate difference is too great";
constexpr const char* kRound2Refusal = "internal error: Signing error: round 2 error: fee rate difference is too great";

class SessionFeeTest : public FederationE2eTest {
 protected:
  // The output of `psbt` paying `script`.
  static std::size_t output_paying(const bitcoin::Psbt& psbt, const bitcoin::Bytes& script) {
    for (std::size_t vout = 0; vout < psbt.unsigned_tx.outputs.size(); ++vout)
      if (psbt.unsigned_tx.outputs[vout].script_pubkey.bytes() == script) return vout;
    ADD_FAILURE() << "no output pays the script";
    return 0;
  }

  // `package` with its output to `script` lowered to `value`; everything
  // else, commitments included, as it was.
  static std::string lowered(const std::string& package, const bitcoin::Bytes& script, std::uint64_t value) {
    bitcoin::Psbt psbt = parsed(package);
    psbt.unsigned_tx.outputs[output_paying(psbt, script)].value = bitcoin::Amount{value};
    return field(psbt.serialize());
  }

  // The pegin UTXO the wallet holds, as the builder spends it.
  std::vector<wallet::SpendableUtxo> the_pegin() const {
    const auto utxos = federation_->db(0).get_all_utxos().value();
    EXPECT_EQ(utxos.size(), 1u);
    std::vector<wallet::SpendableUtxo> inputs;
    for (const auto& u : utxos) inputs.push_back({u.outpoint, u.output, u.eth_address});
    return inputs;
  }

  // What every member answers a relayer's forged package: the status code
  // and the text of each round's refusal.
  struct Refusal {
    grpc::StatusCode code;
    std::string round1, round2;
  };

  // Session `session` built as `psbt`: a relayer hands every member
  // `forged` in round 1, and once they committed to `psbt`, `forged_to_sign`
  // of the package to sign in round 2; every member refuses both as
  // `refusal` says. The refusal in round 2 keeps the nonces, and the members
  // sign the builder's own package with them: P is paid once, what the
  // builder's session gave it.
  void refused_then_builders_own_paid(const util::SessionId& session, const std::string& psbt,
                                      const std::string& forged,
                                      const std::function<std::string(const std::string&)>& forged_to_sign,
                                      const Refusal& refusal, const PegoutRequest& p) {
    const bitcoin::Psbt built = parsed(psbt);
    const std::uint64_t built_value = built.unsigned_tx.outputs[output_paying(built, p.spk)].value.to_sat();
    for (std::size_t n = 0; n < kMembers; ++n) {
      SigningPackage commitments;
      const grpc::Status refused = round1(n, session, forged, &commitments);
      EXPECT_EQ(refused.error_code(), refusal.code) << "member " << n;
      EXPECT_EQ(refused.error_message(), refusal.round1) << "member " << n;
    }
    // Refused, round 1 left no nonces held: the builder's own PSBT is taken.
    for (std::size_t n = 0; n < kMembers; ++n) {
      SigningPackage commitments;
      const grpc::Status committed = round1(n, session, psbt, &commitments);
      ASSERT_TRUE(committed.ok()) << "member " << n << ": " << status_text(committed);
      ASSERT_TRUE(deliver_round1(0, commitments).ok());
    }
    std::string to_sign;
    ASSERT_TRUE(get_to_sign(0, session, &to_sign).ok());
    const std::string forged_package = forged_to_sign(to_sign);
    for (std::size_t n = 0; n < kMembers; ++n) {
      SigningPackage shares;
      const grpc::Status refused = round2(n, session, forged_package, &shares);
      EXPECT_EQ(refused.error_code(), refusal.code) << "member " << n;
      EXPECT_EQ(refused.error_message(), refusal.round2) << "member " << n;
    }
    for (std::size_t n = 0; n < kMembers; ++n) {
      SigningPackage shares;
      const grpc::Status signed_ = round2(n, session, to_sign, &shares);
      ASSERT_TRUE(signed_.ok()) << "member " << n << ": " << status_text(signed_);
      ASSERT_TRUE(deliver_round2(0, shares).ok());
    }
    FinalizeSigningResponse finalized;
    const grpc::Status broadcast = finalize_signing(session, 0, &finalized);
    ASSERT_TRUE(broadcast.ok()) << status_text(broadcast);
    const auto tx = parsed(finalized.psbt()).extract_tx();
    ASSERT_TRUE(tx);
    EXPECT_EQ(paid_to(*tx, p.spk), built_value);

    mine_blocks(1 + kDepth);
    meet(every_member());
    expect_finalized_everywhere({p}, "the builder's session finalized");
    expect_settled("the builder's session finalized");
    expect_agreement("the builder's session finalized");
    EXPECT_EQ(payments_to(p.spk), 1);
  }

  // The value the confirmed payment gives the output to `script`.
  std::uint64_t paid_to(const bitcoin::Transaction& tx, const bitcoin::Bytes& script) {
    for (const auto& out : tx.outputs)
      if (out.script_pubkey.bytes() == script) return out.value.to_sat();
    ADD_FAILURE() << "the payment does not pay the script";
    return 0;
  }
};

// The session pays P (2,000,000 sat) from a pegin of 10,000,000 sat. A
// relayer hands every member the session's PSBT with P's output lowered to
// 700,000 sat, so that the share takes 1,300,000 sat, in round 1, and once
// they committed to the builder's own PSBT, as the package to sign in round
// 2: every member refuses both. The refusal in round 2 keeps the nonces, and
// the members sign the builder's own package with them: P gets its request
// less the builder's fee.
TEST_F(SessionFeeTest, AFeeTakenOutOfARequestIsRefusedInBothRoundsAndTheBuildersOwnIsSigned) {
  ConsensusCheckpointRequest first = keys_and_pegins(std::vector<std::uint64_t>{10'000'000});
  const PegoutRequest p = own_pegout(0x11, 2'000'000);
  add_pegouts(first, {p});
  report_checkpoint(checkpoint(), first);

  const auto session = session_id(0x01);
  std::string psbt;
  ASSERT_TRUE(get_psbt(0, session, checkpoint(), &psbt).ok());
  const bitcoin::Psbt built = parsed(psbt);
  ASSERT_GT(built.unsigned_tx.outputs[output_paying(built, p.spk)].value.to_sat(), 1'990'000u)
      << "the builder's fee is a few thousand satoshis at most";

  refused_then_builders_own_paid(
      session, psbt, lowered(psbt, p.spk, 700'000),
      [&](const std::string& to_sign) { return lowered(to_sign, p.spk, 700'000); },
      {grpc::StatusCode::INTERNAL, kRound1Refusal, kRound2Refusal}, p);
}

// A session built at 1 sat/vB, below every member's own rate of 10 sat/vB,
// is signed by every member and relayed.
TEST_F(SessionFeeTest, AFeeBelowTheMembersOwnRateIsSigned) {
  ConsensusCheckpointRequest first = keys_and_pegins(std::vector<std::uint64_t>{10'000'000});
  const PegoutRequest p = own_pegout(0x11, 2'000'000);
  add_pegouts(first, {p});
  report_checkpoint(checkpoint(), first);

  const std::vector<wallet::PegoutOutput> pays_p = {{p.id, bitcoin::Script(p.spk), p.value}};
  auto built = wallet::apply_fee_to_pegouts(the_pegin(), pays_p, change_script(), util::kWeightUnitsPerVbyteRate);
  ASSERT_TRUE(built) << built.error().display();
  const auto session = session_id(0x01);
  hold_session(0, session, built->psbt);
  const Rounds rounds = run_rounds(0, session, field(built->psbt.serialize()));
  EXPECT_EQ(rounds.signed_by, every_member()) << rounds.refusals;
  const grpc::Status broadcast = finalize_signing(session, 0);
  ASSERT_TRUE(broadcast.ok()) << status_text(broadcast);

  mine_blocks(1 + kDepth);
  meet(every_member());
  expect_finalized_everywhere({p}, "the cheap session finalized");
  expect_agreement("the cheap session finalized");
}

// The wallet holds one pegin of 10,000,000 sat and 400 of 20,000 sat; the
// session pays P (250,000 sat) from the large one. A relayer hands every
// member a PSBT paying P from all 401 UTXOs, its fee exactly the members'
// own rate for its weight (P's recipient would get about a tenth of the
// request, a miner the rest), in round 1, and once they committed to the
// builder's own PSBT, in round 2: every member refuses both, whatever the
// fee rate, since P's payment needs one input. The builder's own session is
// signed with the nonces round 1 made.
TEST_F(SessionFeeTest, ASessionPaddedWithTheWalletsUtxosIsRefusedInBothRoundsAndTheBuildersOwnIsSigned) {
  std::vector<std::uint64_t> values(401, 20'000);
  values[0] = 10'000'000;
  ConsensusCheckpointRequest first = keys_and_pegins(values);
  const PegoutRequest p = own_pegout(0x12, 250'000);
  add_pegouts(first, {p});
  report_checkpoint(checkpoint(), first);

  const auto session = session_id(0x02);
  std::string psbt;
  ASSERT_TRUE(get_psbt(0, session, checkpoint(), &psbt).ok());
  const bitcoin::Psbt built = parsed(psbt);
  ASSERT_EQ(built.inputs.size(), 1u) << "the payment needs the large pegin alone";

  const auto held = federation_->db(0).get_all_utxos().value();
  std::vector<wallet::SpendableUtxo> every_utxo;
  for (const auto& u : held) every_utxo.push_back({u.outpoint, u.output, u.eth_address});
  ASSERT_EQ(every_utxo.size(), 401u);
  const bitcoin::Psbt padded = session_spending(every_utxo, {p});
  ASSERT_LT(padded.unsigned_tx.outputs[output_paying(padded, p.spk)].value.to_sat(), 30'000u);
  const std::string refusal =
      "The psbt spends 401 inputs where its 1 pegouts need 1 and a session adds at most 8 per pegout (9 in all)";

  const std::string forged = field(padded.serialize());
  refused_then_builders_own_paid(
      session, psbt, forged, [&](const std::string&) { return forged; },
      {grpc::StatusCode::INVALID_ARGUMENT, refusal, refusal}, p);
}

}  // namespace
}  // namespace selvane::signing_e2e
