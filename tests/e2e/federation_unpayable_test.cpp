// No request stops the payments: requests no session can pay, older than an
// honest one, never keep the next session from paying it, and a payment
// read from its block pays exactly the requests of its outputs' amounts.
//
// Against Bitcoin Core with three members; after each scenario the members
// are compared whole (pending and finalized pegouts, tracked transactions,
// UTXOs and wallet-state commitment).
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "e2e/federation_e2e.h"
#include "wallet/psbt_fields.h"

namespace selvane::signing_e2e {
namespace {

using database::PegoutRequest;

constexpr std::uint64_t kPegin = 10'000'000;

class UnpayableTest : public FederationE2eTest {
 protected:
  static wallet::SpendableUtxo spendable(const database::Utxo& utxo) {
    return {utxo.outpoint, utxo.output, utxo.eth_address};
  }

  static std::uint64_t fee_rate() { return service::testing::ServiceSetup{}.fall_back_fee_rate; }

  // `count` requests of `value` each to one pay-to-taproot script, older
  // than any own_pegout (height 1).
  static std::vector<PegoutRequest> many(std::uint8_t tag, std::size_t count, std::uint64_t value) {
    std::vector<PegoutRequest> requests;
    for (std::size_t i = 0; i < count; ++i) {
      PegoutRequest r;
      r.id.tx_hash.fill(tag);
      r.id.index = static_cast<std::uint32_t>(i << 8 | tag);  // named by its tag in messages
      r.spk = {0x51, 0x20};
      r.spk.resize(34, tag);
      r.value = value;
      r.korvane_height = 1;
      r.timestamp = 1'700'000'000;
      requests.push_back(std::move(r));
    }
    return requests;
  }

  // The fee the builder estimates for paying `pegouts` from `selected`, the
  // rest back as change.
  std::uint64_t estimated_fee(const std::vector<wallet::SpendableUtxo>& selected,
                              const std::vector<PegoutRequest>& pegouts) const {
    std::vector<wallet::PegoutOutput> outputs;
    for (const auto& r : pegouts) outputs.push_back({r.id, bitcoin::Script(r.spk), r.value});
    const bitcoin::TxOut change{bitcoin::Amount{1'000'000}, change_script()};
    return wallet::estimate_fee(selected, outputs, change, fee_rate()).value();
  }

  // Member 0 builds session `tag` (GetPsbt) and `members` sign it; member 2,
  // when it takes no part, may be handed the genuine round-1 package first.
  // The session PSBT.
  bitcoin::Psbt pay_without_member_2(std::uint8_t tag, bool hand_package_to_2) {
    std::string psbt;
    const grpc::Status started = get_psbt(0, session_id(tag), checkpoint(), &psbt);
    EXPECT_TRUE(started.ok()) << status_text(started);
    if (hand_package_to_2) {
      SigningPackage commitments;
      if (round1(2, session_id(tag), psbt, &commitments).ok()) abort_signing(2);
    }
    const Rounds rounds = run_rounds(0, session_id(tag), psbt, {0, 1});
    EXPECT_EQ(rounds.signed_by, (Members{0, 1})) << rounds.refusals;
    const grpc::Status finalized = finalize_signing(session_id(tag), 0);
    EXPECT_TRUE(finalized.ok()) << status_text(finalized);
    return parsed(psbt);
  }

  void finalize_everywhere() {
    mine_blocks(1 + kDepth);
    meet(every_member());
  }

  void expect_nothing_unclaimed(const std::string& when) {
    for (std::size_t n = 0; n < kMembers; ++n)
      EXPECT_TRUE(federation_->db(n).get_unclaimed_outputs().value().empty())
          << when << ": member " << n << " keeps outputs unclaimed";
  }
};

// ---- requests no session can pay --------------------------------------------

class UnpayableRequests;

struct UnpayableCase {
  const char* name;
  // The requests older than the honest one, given the federation's one
  // pegin UTXO; and those of them that stay pending (the rest are refused
  // at the checkpoint).
  std::function<std::vector<PegoutRequest>(const UnpayableRequests&, const wallet::SpendableUtxo&)> older;
  std::function<std::vector<PegoutRequest>(const std::vector<PegoutRequest>&)> stay_pending;
};

void PrintTo(const UnpayableCase& c, std::ostream* os) { *os << c.name; }

class UnpayableRequests : public UnpayableTest, public ::testing::WithParamInterface<UnpayableCase> {
 public:
  using UnpayableTest::estimated_fee;
  using UnpayableTest::many;
};

std::vector<PegoutRequest> none(const std::vector<PegoutRequest>&) { return {}; }
std::vector<PegoutRequest> all(const std::vector<PegoutRequest>& requests) { return requests; }

// The honest request, newer than every other of these tests.
PegoutRequest honest_request() {
  PegoutRequest r = UnpayableRequests::many(0x77, 1, 1'000'000).front();
  r.korvane_height = 1'000;
  return r;
}
const PegoutRequest kHonest = honest_request();

const UnpayableCase kUnpayableCases[] = {
    {"FiveHundredOfZero",
     [](const UnpayableRequests&, const wallet::SpendableUtxo&) { return UnpayableRequests::many(0xd0, 500, 0); }, none},
    {"FiveHundredAtTheTaprootDustThreshold",
     [](const UnpayableRequests&, const wallet::SpendableUtxo&) { return UnpayableRequests::many(0xd1, 500, 330); },
     none},
    // One satoshi, and a request that clears dust beside it but not once it
    // is dropped and the fee is split over one output fewer.
    {"OneSatoshiAndOneTheSecondPricingDrops",
     [](const UnpayableRequests& self, const wallet::SpendableUtxo& pegin) {
       PegoutRequest one_sat = UnpayableRequests::many(0xd2, 1, 1).front();
       PegoutRequest tuned = UnpayableRequests::many(0xd3, 1, 0).front();
       const std::uint64_t fee3 = self.estimated_fee({pegin}, {one_sat, tuned, kHonest});
       const std::uint64_t fee2 = self.estimated_fee({pegin}, {tuned, kHonest});
       // Its share beside the one-satoshi request: the third of the fee, and
       // one more when two satoshis are left over; beside the honest one
       // alone: at least half of the lighter fee.
       const std::uint64_t share3 = fee3 / 3 + (fee3 % 3 == 2 ? 1 : 0);
       EXPECT_LT(share3, fee2 / 2) << "the tuned request must fall below dust on the second pricing";
       tuned.value = 330 + share3;
       return std::vector<PegoutRequest>{one_sat, tuned};
     },
     [](const std::vector<PegoutRequest>& older) { return std::vector<PegoutRequest>{older[1]}; }},
    {"TheBalanceLessOneHundredSatoshis",
     [](const UnpayableRequests&, const wallet::SpendableUtxo& pegin) {
       PegoutRequest greedy = UnpayableRequests::many(0xd4, 1, 0).front();
       greedy.value = pegin.output.value.to_sat() - 100;
       return std::vector<PegoutRequest>{greedy};
     },
     all},
};

// The older requests reach every member with the honest one; the next
// session pays the honest one, every member finalizes it and nothing else,
// and the members stay in step.
TEST_P(UnpayableRequests, TheHonestRequestIsPaidByTheNextSession) {
  report_checkpoint(checkpoint(), keys_and_pegins(std::vector<std::uint64_t>{kPegin}));
  const auto utxos = federation_->db(0).get_all_utxos().value();
  ASSERT_EQ(utxos.size(), 1u);
  const std::vector<PegoutRequest> older = GetParam().older(*this, spendable(utxos[0]));
  std::vector<PegoutRequest> requests = older;
  requests.push_back(kHonest);
  meet(every_member(), requests);
  const std::vector<PegoutRequest> waiting = GetParam().stay_pending(older);
  std::vector<PegoutRequest> pending_now = waiting;
  pending_now.push_back(kHonest);
  expect_pending_everywhere(pending_now, "the requests arrived");

  const Signed paid = sign_session(session_id(0x01), checkpoint());
  ASSERT_FALSE(paid.to_sign.empty()) << "the session fails";
  EXPECT_EQ(ids_paid(paid.finalized), ids_of({kHonest}));
  finalize_everywhere();
  expect_finalized_everywhere({kHonest}, "the honest request paid");
  expect_pending_everywhere(waiting, "the honest request paid");
  expect_paid_once({kHonest});
  expect_agreement("the honest request paid");
}

INSTANTIATE_TEST_SUITE_P(Federation, UnpayableRequests, ::testing::ValuesIn(kUnpayableCases),
                         [](const ::testing::TestParamInfo<UnpayableCase>& info) { return info.param.name; });

// ---- a request one satoshi above another --------------------------------------

class OneSatoshiAbove : public UnpayableTest, public ::testing::WithParamInterface<bool> {};

// B (one satoshi above A, to A's script, and older) is pending on members 1
// and 2 but kept out of the coordinator's checkpoint. T pays A and X from
// two inputs; member 2 takes no part (handed the genuine package, or not).
// The fee the builder estimates for T is odd, which the split of earlier
// builders gave to X alone, so that A's output also fit B with the extra
// satoshi. Every member finalizes A and X and nothing else; B is paid once
// it reaches the coordinator, and no output is left unclaimed.
TEST_P(OneSatoshiAbove, EveryMemberFinalizesTheRequestsOfTheOutputsAmounts) {
  const bool hand_package = GetParam();
  report_checkpoint(checkpoint(), keys_and_pegins(std::vector<std::uint64_t>{1'500'000, 2'000'000}));
  const auto utxos = federation_->db(0).get_all_utxos().value();
  ASSERT_EQ(utxos.size(), 2u);

  const PegoutRequest a = own_pegout(0x21, 1'000'000);
  PegoutRequest b = own_pegout(0x22, 1'000'001);
  b.spk = a.spk;
  b.korvane_height = a.korvane_height - 1;
  const PegoutRequest x = own_pegout(0x23, 1'000'001);
  meet({0}, {a, x});
  meet({1, 2}, {b, a, x});
  ASSERT_EQ(estimated_fee({spendable(utxos[0]), spendable(utxos[1])}, {a, x}) % 2, 1u)
      << "the estimate over A and X from both inputs must be odd";

  const bitcoin::Psbt t = pay_without_member_2(0x01, hand_package);
  ASSERT_EQ(t.unsigned_tx.inputs.size(), 2u);
  EXPECT_EQ(ids_paid(t), ids_of({a, x}));
  finalize_everywhere();
  expect_finalized_everywhere({a, x}, "T finalized");
  EXPECT_TRUE(pending_ids(0).empty()) << "the coordinator has not met B";
  for (std::size_t n : Members{1, 2}) EXPECT_EQ(names_of(pending_ids(n)), names_of(ids_of({b}))) << "member " << n;
  expect_nothing_unclaimed("T finalized");

  meet({0}, {b});
  expect_agreement("B reached the coordinator");
  const Signed paid_b = sign_session(session_id(0x02), checkpoint());
  ASSERT_FALSE(paid_b.to_sign.empty());
  EXPECT_EQ(ids_paid(paid_b.finalized), ids_of({b}));
  finalize_everywhere();
  expect_finalized_everywhere({a, b, x}, "B paid");
  expect_nothing_unclaimed("B paid");
  expect_settled("B paid");
  expect_agreement("B paid");
}

INSTANTIATE_TEST_SUITE_P(Federation, OneSatoshiAbove, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? std::string("WithTheKeptPackage") : std::string("WithoutAPackage");
                         });

}  // namespace
}  // namespace selvane::signing_e2e
