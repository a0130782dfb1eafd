// A session's fee is taken off its pegout outputs, and whoever relays the
// round packages can hand a member any PSBT: one of the session's
// transaction with a pegout output lowered pays a miner out of the request.
// Every member measures the fee against its own rate (here its node gives no
// estimate, so the fall-back rate of 10 sat/vB) and refuses one above it by
// more than its margin, in round 1 and in round 2; a fee at or below its own
// rate is signed. Nor does a member sign a session that charges a request
// more than twice what its own payment would cost alone, as the member's
// own wallet prices it, or pays a pegout output below its dust threshold.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <optional>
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

  // Session `session` built as `psbt`: a relayer hands every member each
  // forgery in round 1, and once they committed to `psbt`, in round 2; every
  // member refuses each as it says. The refusal in round 2 keeps the nonces,
  // and the members sign the builder's own package with them. Gives the
  // broadcast transaction.
  struct Forgery {
    std::string round1;                                         // handed in round 1
    std::function<std::string(const std::string&)> round2;     // of the package to sign, handed in round 2
    Refusal refusal;
  };
  std::optional<bitcoin::Transaction> refused_then_builders_own_signed(const util::SessionId& session,
                                                                       const std::string& psbt,
                                                                       const std::vector<Forgery>& forgeries) {
    for (const Forgery& forgery : forgeries) {
      for (std::size_t n = 0; n < kMembers; ++n) {
        SigningPackage commitments;
        const grpc::Status refused = round1(n, session, forgery.round1, &commitments);
        EXPECT_EQ(refused.error_code(), forgery.refusal.code) << "member " << n;
        EXPECT_EQ(refused.error_message(), forgery.refusal.round1) << "member " << n;
      }
    }
    // Refused, round 1 left no nonces held: the builder's own PSBT is taken.
    for (std::size_t n = 0; n < kMembers; ++n) {
      SigningPackage commitments;
      const grpc::Status committed = round1(n, session, psbt, &commitments);
      EXPECT_TRUE(committed.ok()) << "member " << n << ": " << status_text(committed);
      if (!committed.ok() || !deliver_round1(0, commitments).ok()) return std::nullopt;
    }
    std::string to_sign;
    if (!get_to_sign(0, session, &to_sign).ok()) return std::nullopt;
    for (const Forgery& forgery : forgeries) {
      const std::string forged_package = forgery.round2(to_sign);
      for (std::size_t n = 0; n < kMembers; ++n) {
        SigningPackage shares;
        const grpc::Status refused = round2(n, session, forged_package, &shares);
        EXPECT_EQ(refused.error_code(), forgery.refusal.code) << "member " << n;
        EXPECT_EQ(refused.error_message(), forgery.refusal.round2) << "member " << n;
      }
    }
    for (std::size_t n = 0; n < kMembers; ++n) {
      SigningPackage shares;
      const grpc::Status signed_ = round2(n, session, to_sign, &shares);
      EXPECT_TRUE(signed_.ok()) << "member " << n << ": " << status_text(signed_);
      if (!signed_.ok() || !deliver_round2(0, shares).ok()) return std::nullopt;
    }
    FinalizeSigningResponse finalized;
    const grpc::Status broadcast = finalize_signing(session, 0, &finalized);
    EXPECT_TRUE(broadcast.ok()) << status_text(broadcast);
    if (!broadcast.ok()) return std::nullopt;
    auto tx = parsed(finalized.psbt()).extract_tx();
    EXPECT_TRUE(tx);
    if (!tx) return std::nullopt;
    return std::move(*tx);
  }

  // The same, then P is paid once, what the builder's session gave it, and
  // the members end settled and in step.
  void refused_then_builders_own_paid(const util::SessionId& session, const std::string& psbt,
                                      const std::string& forged,
                                      const std::function<std::string(const std::string&)>& forged_to_sign,
                                      const Refusal& refusal, const PegoutRequest& p) {
    const bitcoin::Psbt built = parsed(psbt);
    const std::uint64_t built_value = built.unsigned_tx.outputs[output_paying(built, p.spk)].value.to_sat();
    const auto tx = refused_then_builders_own_signed(session, psbt, {{forged, forged_to_sign, refusal}});
    ASSERT_TRUE(tx);
    EXPECT_EQ(paid_to(*tx, p.spk), built_value);

    mine_blocks(1 + kDepth);
    meet(every_member());
    expect_finalized_everywhere({p}, "the builder's session finalized");
    expect_settled("the builder's session finalized");
    expect_agreement("the builder's session finalized");
    EXPECT_EQ(payments_to(p.spk), 1);
  }

  // A relayer's PSBT paying P from `inputs` at the members' rate, handed to
  // every member in both rounds of `session` (built as `psbt`): each refuses
  // it, P's payment alone costing `lone`, and the builder's own session pays
  // P. Gives the share the forged PSBT charged P.
  std::uint64_t forged_inputs_refused(const util::SessionId& session, const std::string& psbt,
                                      const std::vector<wallet::SpendableUtxo>& inputs, const PegoutRequest& p,
                                      std::uint64_t lone) {
    const bitcoin::Psbt spending = session_spending(inputs, {p});
    EXPECT_EQ(spending.inputs.size(), inputs.size());
    const std::uint64_t share =
        p.value - spending.unsigned_tx.outputs[output_paying(spending, p.spk)].value.to_sat();
    const std::string forged = field(spending.serialize());
    refused_then_builders_own_paid(
        session, psbt, forged, [&](const std::string&) { return forged; }, charged(p, share, lone), p);
    return share;
  }

  // The wallet's UTXOs as a session spends them, the largest first.
  std::vector<wallet::SpendableUtxo> wallet_utxos() const {
    const auto utxos = federation_->db(0).get_all_utxos().value();
    std::vector<wallet::SpendableUtxo> inputs;
    for (const auto& u : utxos) inputs.push_back({u.outpoint, u.output, u.eth_address});
    std::stable_sort(inputs.begin(), inputs.end(), [](const auto& a, const auto& b) {
      return a.output.value.sat > b.output.value.sat;
    });
    return inputs;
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

// The wallet holds 20 pegins of 20,000 sat and P asks for 5,000 sat: its
// payment needs one pegin (1,540 sat at the members' rate of 10 sat/vB,
// 1,571 at the highest rate they sign). A relayer's PSBT paying P from six
// of them at the members' own rate leaves P's recipient 585 sat (a share of
// 4,415); one paying it from nine with the fee set to 5,000 sat leaves it
// nothing. Every member refuses both, in round 1 and in round 2, and signs
// the builder's own session, whose share is 1,540.
TEST_F(SessionFeeTest, ASmallRequestChargedForInputsItDoesNotNeedIsRefusedInBothRounds) {
  ConsensusCheckpointRequest first = keys_and_pegins(std::vector<std::uint64_t>(20, 20'000));
  const PegoutRequest p = own_pegout(0x13, 5'000);
  add_pegouts(first, {p});
  report_checkpoint(checkpoint(), first);

  const auto session = session_id(0x03);
  std::string psbt;
  ASSERT_TRUE(get_psbt(0, session, checkpoint(), &psbt).ok());
  const bitcoin::Psbt built = parsed(psbt);
  ASSERT_EQ(built.inputs.size(), 1u);
  EXPECT_EQ(built.unsigned_tx.outputs[output_paying(built, p.spk)].value.to_sat(), 5'000u - 1'540u);

  const auto utxos = wallet_utxos();
  const bitcoin::Psbt six = session_spending({utxos.begin(), utxos.begin() + 6}, {p});
  ASSERT_EQ(six.unsigned_tx.outputs[output_paying(six, p.spk)].value.to_sat(), 585u);
  // Nine inputs, P's output at 0 and the change at what the inputs hold
  // beyond the request: a fee of 5,000 sat, within what the members pay for
  // that weight.
  const std::vector<wallet::SpendableUtxo> nine(utxos.begin(), utxos.begin() + 9);
  const bitcoin::Psbt nothing = wallet::psbt_from_unsigned_tx(
      nine, std::vector<wallet::PegoutOutput>{{p.id, bitcoin::Script(p.spk), 0}},
      bitcoin::TxOut{bitcoin::Amount{9 * 20'000 - 5'000}, change_script()});
  const std::string below_dust = "The psbt pays pegout " + p.id.display() + " 0 sat, below its dust threshold of 330 sat";

  const std::string forged_six = field(six.serialize());
  const std::string forged_nothing = field(nothing.serialize());
  const auto as_handed = [](const std::string& forged) {
    return [forged](const std::string&) { return forged; };
  };
  const Refusal nothing_refused{grpc::StatusCode::INVALID_ARGUMENT, below_dust, below_dust};
  const auto tx = refused_then_builders_own_signed(session, psbt,
                                                   {{forged_six, as_handed(forged_six), charged(p, 4'415, 1'571)},
                                                    {forged_nothing, as_handed(forged_nothing), nothing_refused}});
  ASSERT_TRUE(tx);
  EXPECT_EQ(paid_to(*tx, p.spk), 3'460u);

  mine_blocks(1 + kDepth);
  meet(every_member());
  expect_finalized_everywhere({p}, "the builder's session finalized");
  expect_settled("the builder's session finalized");
  expect_agreement("the builder's session finalized");
  EXPECT_EQ(payments_to(p.spk), 1);
}

// 830 pegins of 20,000 sat; V (250,000 sat) is older than B (16,000,000).
// V's payment alone needs 13 pegins (8,440 sat); paid beside B from 813 it
// would carry a share of about 234,000. The builder's session leaves V for
// the next session, which pays it within twice its lone cost, and B's
// session is one every member signs. A relayer's PSBT paying both from 829
// of the pegins is refused in both rounds, naming V.
TEST_F(SessionFeeTest, ASmallRequestDoesNotPayForALargeOnesInputs) {
  ConsensusCheckpointRequest first = keys_and_pegins(std::vector<std::uint64_t>(830, 20'000));
  const PegoutRequest v = own_pegout(0x14, 250'000);
  const PegoutRequest b = own_pegout(0x15, 16'000'000);
  add_pegouts(first, {v, b});
  report_checkpoint(checkpoint(), first);

  const wallet::WalletValues before = wallet_values(0);
  const auto session = session_id(0x04);
  std::string psbt;
  ASSERT_TRUE(get_psbt(0, session, checkpoint(), &psbt).ok());
  const bitcoin::Psbt built = parsed(psbt);
  EXPECT_EQ(ids_paid(built), ids_of({b})) << "V waits for a session that does not charge it for B's inputs";
  EXPECT_FALSE(charge_exceeded(built, before));

  const auto utxos = wallet_utxos();
  const bitcoin::Psbt both = session_spending({utxos.begin(), utxos.begin() + 829}, {v, b});
  const std::uint64_t share = v.value - both.unsigned_tx.outputs[output_paying(both, v.spk)].value.to_sat();
  ASSERT_GT(share, 200'000u);
  const std::string forged = field(both.serialize());
  const auto tx = refused_then_builders_own_signed(
      session, psbt, {{forged, [&](const std::string&) { return forged; }, charged(v, share, 8'609, 2)}});
  ASSERT_TRUE(tx);
  mine_blocks(1 + kDepth);
  meet(every_member());
  expect_finalized_everywhere({b}, "B paid");
  expect_pending_everywhere({v}, "B paid");

  const wallet::WalletValues after_b = wallet_values(0);
  const Signed second = sign_session(session_id(0x05), checkpoint());
  ASSERT_FALSE(second.to_sign.empty());
  EXPECT_EQ(ids_paid(second.finalized), ids_of({v}));
  EXPECT_FALSE(charge_exceeded(second.finalized, after_b));
  EXPECT_LE(v.value - paid_to(second.tx, v.spk), 2u * 8'440u);
  mine_blocks(1 + kDepth);
  meet(every_member());
  expect_finalized_everywhere({v, b}, "V paid");
  expect_settled("V paid");
  expect_agreement("V paid");
  expect_paid_once({v, b});
}

// One large pegin beside many small ones; the session pays P from the
// large one alone (1,571 sat at the highest rate a member signs). A relayer
// hands every member a PSBT paying P from small ones at the members' own
// rate, in round 1, and once they committed to the builder's own PSBT, in
// round 2: every member refuses both, and signs the builder's own session
// with the nonces round 1 made.
//  - The wallet's 400 pegins of 20,000 sat beside one of 10,000,000, all
//    401 spent for P (250,000 sat): a share of 231,560.
//  - An outsider's 430 pegins of 600 sat beside one of 60,000,000, 199 of
//    them spent for P (119,000 sat), every one needed among the PSBT's own
//    inputs: a share of 115,390, P's recipient would get 3,610 sat.
struct PaddedCase {
  const char* name;
  std::size_t small;
  std::uint64_t small_value, large_value, request;
  std::size_t first_input, inputs;  // of the wallet's UTXOs, largest first
  std::uint64_t share;
};

class PaddedSessionTest : public SessionFeeTest, public ::testing::WithParamInterface<PaddedCase> {};

TEST_P(PaddedSessionTest, IsRefusedInBothRoundsAndTheBuildersOwnIsSigned) {
  const PaddedCase& c = GetParam();
  std::vector<std::uint64_t> values(c.small + 1, c.small_value);
  values[0] = c.large_value;
  ConsensusCheckpointRequest first = keys_and_pegins(values);
  const PegoutRequest p = own_pegout(0x12, c.request);
  add_pegouts(first, {p});
  report_checkpoint(checkpoint(), first);

  const auto session = session_id(0x02);
  std::string psbt;
  ASSERT_TRUE(get_psbt(0, session, checkpoint(), &psbt).ok());
  ASSERT_EQ(parsed(psbt).inputs.size(), 1u) << "the payment needs the large pegin alone";

  const auto utxos = wallet_utxos();
  ASSERT_LE(c.first_input + c.inputs, utxos.size());
  const std::vector<wallet::SpendableUtxo> inputs(utxos.begin() + static_cast<std::ptrdiff_t>(c.first_input),
                                                  utxos.begin() + static_cast<std::ptrdiff_t>(c.first_input + c.inputs));
  EXPECT_EQ(forged_inputs_refused(session, psbt, inputs, p, 1'571), c.share);
}

INSTANTIATE_TEST_SUITE_P(
    Pegins, PaddedSessionTest,
    ::testing::Values(PaddedCase{"wallet_utxos", 400, 20'000, 10'000'000, 250'000, 0, 401, 231'560},
                      PaddedCase{"outsiders_tiny_pegins", 430, 600, 60'000'000, 119'000, 1, 199, 115'390}),
    [](const auto& info) { return std::string(info.param.name); });

// The bounds at their edges, against Bitcoin Core. P and Q ask for 5,000
// sat each; each one's payment alone needs one of the wallet's pegins of
// 20,000 sat (1,571 sat at the highest rate a member signs). A PSBT paying
// both from nine pegins with a share of 3,143 each (twice that, plus the
// one satoshi of rounding two shares allow) is signed by every member and
// relayed; one charging a satoshi more is refused in both rounds. Then R
// (1,870 sat): the builder's session leaves its output at 330 sat, its
// dust threshold, and is signed and relayed; one paying 329 is refused.
TEST_F(SessionFeeTest, TheBoundsHoldAtTheirEdges) {
  ConsensusCheckpointRequest first = keys_and_pegins(std::vector<std::uint64_t>(20, 20'000));
  const PegoutRequest p = own_pegout(0x18, 5'000);
  const PegoutRequest q = own_pegout(0x19, 5'000);
  const PegoutRequest r = own_pegout(0x1a, 1'870);
  add_pegouts(first, {p, q, r});
  report_checkpoint(checkpoint(), first);

  const auto utxos = wallet_utxos();
  const std::vector<wallet::SpendableUtxo> nine(utxos.begin(), utxos.begin() + 9);
  const auto charging = [&](std::uint64_t share) {
    const std::vector<wallet::PegoutOutput> outputs = {{p.id, bitcoin::Script(p.spk), p.value - share},
                                                       {q.id, bitcoin::Script(q.spk), q.value - share}};
    return wallet::psbt_from_unsigned_tx(nine, outputs,
                                         bitcoin::TxOut{bitcoin::Amount{9 * 20'000 - 10'000}, change_script()});
  };
  const auto edge = session_id(0x08);
  hold_session(0, edge, charging(3'143));
  const std::string beyond = field(charging(3'144).serialize());
  const auto tx = refused_then_builders_own_signed(
      edge, field(charging(3'143).serialize()),
      {{beyond, [&](const std::string&) { return beyond; }, charged(p, 3'144, 1'571, 2)}});
  ASSERT_TRUE(tx);
  EXPECT_EQ(paid_to(*tx, p.spk), 1'857u);
  mine_blocks(1 + kDepth);
  meet(every_member());
  expect_finalized_everywhere({p, q}, "the session at the share's edge finalized");

  const auto at_dust = session_id(0x09);
  std::string psbt;
  ASSERT_TRUE(get_psbt(0, at_dust, checkpoint(), &psbt).ok());
  const bitcoin::Psbt built = parsed(psbt);
  ASSERT_EQ(built.unsigned_tx.outputs[output_paying(built, r.spk)].value.to_sat(), 330u);
  bitcoin::Psbt below = built;
  below.unsigned_tx.outputs[output_paying(below, r.spk)].value = bitcoin::Amount{329};
  const std::string below_dust = "The psbt pays pegout " + r.id.display() + " 329 sat, below its dust threshold of 330 sat";
  const std::string forged = field(below.serialize());
  const auto paid_r = refused_then_builders_own_signed(
      at_dust, psbt,
      {{forged, [&](const std::string&) { return forged; }, {grpc::StatusCode::INVALID_ARGUMENT, below_dust, below_dust}}});
  ASSERT_TRUE(paid_r);
  EXPECT_EQ(paid_to(*paid_r, r.spk), 330u);
  mine_blocks(1 + kDepth);
  meet(every_member());
  expect_finalized_everywhere({p, q, r}, "the session at the dust edge finalized");
  expect_paid_once({p, q, r});
  expect_settled("the session at the dust edge finalized");
  expect_agreement("the session at the dust edge finalized");
}

// Member 2's chain node reports a pegin of 10,000,000 sat before the others
// do: its wallet prices V's payment alone at one input (1,571 sat), while
// the builder's, without that pegin, pays V from 13 of its 30 pegins of
// 20,000 sat (a share of 8,440). Member 2 refuses the session in round 1;
// the two others sign it (the threshold is 2), it confirms, and member 2
// learns the payment from its block: the members end in step.
TEST_F(SessionFeeTest, ASignerAheadOfTheBuilderRefusesAndTheOthersSign) {
  std::vector<std::uint64_t> values(31, 20'000);
  values.back() = 10'000'000;
  ConsensusCheckpointRequest first = keys_and_pegins(values);
  const PegoutRequest v = own_pegout(0x17, 250'000);
  add_pegouts(first, {v});
  ConsensusCheckpointRequest without_large = first;
  without_large.mutable_pegins()->RemoveLast();
  ConsensusCheckpointRequest only_large;
  *only_large.add_pegins() = first.pegins(first.pegins_size() - 1);
  report_checkpoint(checkpoint(), without_large, {0, 1});
  report_checkpoint(checkpoint(), first, {2});

  const auto session = session_id(0x07);
  std::string psbt;
  ASSERT_TRUE(get_psbt(0, session, checkpoint(), &psbt).ok());
  const bitcoin::Psbt built = parsed(psbt);
  ASSERT_EQ(built.inputs.size(), 13u);
  const Rounds rounds = run_rounds(0, session, psbt);
  EXPECT_EQ(rounds.committed, (Members{0, 1}));
  EXPECT_EQ(rounds.signed_by, (Members{0, 1})) << rounds.refusals;
  EXPECT_EQ(rounds.refusals, "member 2 round 1: " + std::to_string(grpc::StatusCode::INVALID_ARGUMENT) + " " +
                                 charged(v, 8'440, 1'571).round1 + "\n");
  ASSERT_TRUE(finalize_signing(session, 0).ok());

  mine_blocks(1 + kDepth);
  report_checkpoint(checkpoint(), only_large, {0, 1});
  meet({2});
  expect_finalized_everywhere({v}, "the session of two finalized");
  expect_settled("the session of two finalized");
  expect_agreement("the session of two finalized");
  EXPECT_EQ(payments_to(v.spk), 1);
}

}  // namespace
}  // namespace selvane::signing_e2e
