// Released payments: a session every member signed that the node never saw.
// At a checkpoint younger than it, every member gives its pegouts back to
// pending and keeps tracking it, so that the next payment of those pegouts
// conflicts with it. A released payment is priced as if it never confirms:
// its inputs that no live tracked payment spends are in the settled wallet,
// for any session to spend and for every lone cost to count, and its change
// counts for nothing. A relayer that replaces a released payment through a
// small input of it hides no UTXO it spent beside that input; requests
// whose released payments no one session can conflict with all at once are
// paid again in sessions that fit, the oldest first.
//
// Against Bitcoin Core with three members (threshold 2) at the fall-back
// rate of 10 sat/vB; after each scenario the members are compared whole.
#include <gtest/gtest.h>

#include <map>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "e2e/federation_e2e.h"

namespace selvane::signing_e2e {
namespace {

using database::PegoutRequest;

class ReleasedTest : public FederationE2eTest {
 protected:
  // What `psbt` takes off the output paying `r`.
  static std::uint64_t share_of(const bitcoin::Psbt& psbt, const PegoutRequest& r) {
    return r.value - psbt.unsigned_tx.outputs[output_paying(psbt, r.spk)].value.to_sat();
  }

  // The PSBT paying `r` from the most of `pegins` (in order) whose share a
  // wallet of those pegins alone allows: as padded as a member that counts
  // nothing beside them signs.
  bitcoin::Psbt padded_payment(const std::vector<wallet::SpendableUtxo>& pegins, const PegoutRequest& r) const {
    std::vector<std::uint64_t> values;
    for (const auto& p : pegins) values.push_back(p.output.value.to_sat());
    const auto lone = wallet::lone_cost(wallet::WalletValues(std::move(values)), r.value, bitcoin::Script(r.spk),
                                        lone_rate(), change_script());
    EXPECT_TRUE(lone) << "the pegins pay the request";
    if (!lone) return {};
    for (std::size_t n = pegins.size(); n > 0; --n) {
      bitcoin::Psbt psbt = session_spending({pegins.begin(), pegins.begin() + static_cast<std::ptrdiff_t>(n)}, {r});
      if (share_of(psbt, r) <= 2 * *lone) return psbt;
    }
    return {};
  }

  // GetPsbt on member 0 charges `r`, when it pays it, no more than twice
  // `lone` plus the rounding, or answers that nothing is payable.
  void expect_builder_charges_within(const util::SessionId& session, const PegoutRequest& r, std::uint64_t lone,
                                     const std::string& when) {
    std::string built;
    const grpc::Status status = get_psbt(0, session, checkpoint(), &built);
    if (!status.ok()) {
      EXPECT_EQ(status.error_message(), kNothingPayable) << when;
      return;
    }
    const bitcoin::Psbt psbt = parsed(built);
    const auto paid = ids_paid(psbt);
    if (!paid.contains(field(r.id.to_bytes()))) return;
    EXPECT_LE(share_of(psbt, r), 2 * lone + paid.size() - 1)
        << when << ": GetPsbt pays " << ::testing::PrintToString(names_of(paid)) << " from " << psbt.inputs.size()
        << " inputs";
  }

  // `count` requests of `value` at Korvane height `height`, each to a
  // pay-to-taproot script of its own; the ids are `tag`'s, told apart by
  // their index, so that the list is in the order of their age.
  static std::vector<PegoutRequest> own_pegouts(std::uint8_t tag, std::size_t count, std::uint64_t value,
                                                std::uint64_t height) {
    const auto now = static_cast<std::uint64_t>(service::testing::unix_now());
    std::vector<PegoutRequest> requests;
    for (std::size_t i = 0; i < count; ++i) {
      PegoutRequest r;
      r.id.tx_hash.fill(tag);
      r.id.index = static_cast<std::uint32_t>(i);
      r.spk = {0x51, 0x20};
      r.spk.resize(34, tag);
      r.spk[2] = static_cast<std::uint8_t>(i >> 8);
      r.spk[3] = static_cast<std::uint8_t>(i);
      r.value = value;
      r.korvane_height = height;
      r.timestamp = now;
      requests.push_back(std::move(r));
    }
    return requests;
  }

  // The relayer's session `i` of many: distinct from any session_id(tag).
  static util::SessionId relayer_session(std::size_t i) {
    util::SessionId id;
    id.bytes.fill(0xe5);
    id.bytes[0] = static_cast<std::uint8_t>(i >> 8);
    id.bytes[1] = static_cast<std::uint8_t>(i);
    return id;
  }

  // Each of `requests` paid by exactly one transaction of the active chain,
  // the chain read once.
  void expect_each_paid_once(const std::vector<PegoutRequest>& requests) {
    std::map<std::string, int> payments;
    for (int h = 1; h <= node_->height(); ++h) {
      const auto hash = node_->call("getblockhash", nlohmann::json::array({h}));
      const auto block = node_->call("getblock", nlohmann::json::array({hash, 2}));
      for (const auto& tx : block["tx"]) {
        std::set<std::string> scripts;
        for (const auto& out : tx["vout"]) scripts.insert(out["scriptPubKey"]["hex"].get<std::string>());
        for (const auto& script : scripts) ++payments[script];
      }
    }
    std::size_t wrong = 0;
    std::string first;
    for (const auto& r : requests) {
      const int count = payments[util::to_hex(r.spk)];
      if (count == 1) continue;
      if (wrong++ == 0) first = "request " + std::to_string(r.id.index) + " paid " + std::to_string(count) + " times";
    }
    EXPECT_EQ(wrong, 0u) << "requests not paid exactly once, the first: " << first;
  }

  // Every member finalized exactly `requests`.
  void expect_all_finalized(const std::vector<PegoutRequest>& requests, const std::string& when) {
    const std::set<std::string> expected = ids_of(requests);
    for (std::size_t n = 0; n < kMembers; ++n) {
      const std::set<std::string> finalized = finalized_ids(n);
      std::size_t missing = 0;
      for (const auto& id : expected) missing += finalized.contains(id) ? 0 : 1;
      EXPECT_EQ(missing, 0u) << when << ": member " << n << " finalized " << finalized.size() << " of "
                             << expected.size();
      EXPECT_EQ(finalized.size(), expected.size()) << when << ": member " << n;
    }
  }
};

// ---- a released payment replaced through one small input -----------------

struct SmallInputCase {
  const char* name;
  std::size_t locks;  // checkpoints in a row at which the relayer replaces it
};

void PrintTo(const SmallInputCase& c, std::ostream* os) { *os << c.name; }

class SmallInputTest : public ReleasedTest, public ::testing::WithParamInterface<SmallInputCase> {
 protected:
  static constexpr std::size_t kMostLocks = 3;
};

// The wallet holds u0 of 60,000,000 sat and 120 pegins of 2,000. A relayer
// has T1 = (u0, x) paying A (3,500 sat) signed and withholds it; the next
// checkpoint releases T1, and B (100,000 sat) arrives. Then, at each of k
// checkpoints in a row, the relayer has a payment of A from x and two
// pegins of its own signed (it conflicts with every earlier one through x),
// withholds it, and the next checkpoint releases it. While one is in flight
// A is paid for and T1 pays no pending request, yet only T1, released,
// spends u0: u0 is the wallet's, and B paid alone from it costs 1,571 sat
// at the members' margin rate. A relayer's PSBT paying B from as many
// pegins of 2,000 sat as a wallet of those alone allows (103, a fee of
// 60,190 sat) is refused by every member in both rounds, and the builder
// charges B no more than twice 1,571 sat, or pays nothing. Once the relayer
// stops, A and B are each paid once within two checkpoints, A's payment
// conflicting with every withheld one; the members end settled and in step.
TEST_P(SmallInputTest, HidesNoLargeUtxoOfTheReleasedPayment) {
  const std::size_t locks = GetParam().locks;
  ASSERT_LE(locks, kMostLocks);
  const PegoutRequest a = own_pegout(0x11, 3'500);
  const PegoutRequest b = own_pegout(0x12, 100'000);
  const auto large = large_beside(120, 2'000, a);
  ASSERT_TRUE(large);
  const auto small = utxos_of(2'000);
  ASSERT_EQ(small.size(), 120u);
  const wallet::SpendableUtxo& x = small[0];
  // small[1 .. 2 × kMostLocks]: the locks' own pegins; the padding after.
  const std::vector<wallet::SpendableUtxo> pool(small.begin() + 1 + 2 * kMostLocks, small.end());

  std::vector<bitcoin::Transaction> withheld;
  const auto t1 = signed_and_withheld(session_id(0x80), session_spending({*large, x}, {a}));
  ASSERT_TRUE(t1) << "T1";
  withheld.push_back(*t1);
  mine_after_signing(1 + kDepth);
  meet(every_member(), {b});
  expect_pending_everywhere({a, b}, "T1 released, B arrived");

  const bitcoin::Psbt padded = padded_payment(pool, b);
  ASSERT_EQ(padded.inputs.size(), 103u) << "twice the pegins B's payment from them needs, and more";
  const std::uint64_t share = share_of(padded, b);
  const auto priced_with_u0 = [&](std::uint8_t tag, const std::string& when) {
    refused_by_every_member(session_id(tag), padded, charged(b, share, 1'571));
    expect_builder_charges_within(session_id(tag + 1), b, 1'571, when);
  };

  if (locks == 0) priced_with_u0(0x90, "T1 released");
  for (std::size_t j = 1; j <= locks; ++j) {
    const std::string lock = "T" + std::to_string(j + 1);
    if (j > 1) {
      mine_after_signing(1 + kDepth);
      meet(every_member());
      expect_pending_everywhere({a, b}, "T" + std::to_string(j) + " released");
    }
    const auto t = signed_and_withheld(session_id(static_cast<std::uint8_t>(0x80 + j)),
                                       session_spending({x, small[2 * j - 1], small[2 * j]}, {a}));
    ASSERT_TRUE(t) << lock;
    withheld.push_back(*t);
    expect_pending_everywhere({b}, lock + " in flight");
    priced_with_u0(static_cast<std::uint8_t>(0x90 + 2 * j), lock + " in flight");
    expect_pending_everywhere({b}, lock + " in flight, B's padded payment refused");
  }

  if (locks > 0) {
    mine_after_signing(1 + kDepth);
    meet(every_member());
  }
  expect_pending_everywhere({a, b}, "the relayer stopped");
  for (std::size_t n = 0; n < kMembers; ++n)
    EXPECT_EQ(tracked(n), withheld.size()) << "member " << n << " tracks every withheld payment";

  std::set<std::string> paid;
  const std::vector<Signed> sessions = pay(0x01, 2, {a, b}, paid);
  const Signed* a_paid = paying(sessions, a);
  ASSERT_NE(a_paid, nullptr);
  for (std::size_t i = 0; i < withheld.size(); ++i)
    EXPECT_TRUE(spends_an_input_of(a_paid->tx, withheld[i])) << "A's payment conflicts with T" << i + 1;
  expect_finalized_everywhere({a, b}, "A and B paid");
  expect_paid_once({a, b});
  expect_settled("A and B paid");
  expect_agreement("A and B paid");
}

INSTANTIATE_TEST_SUITE_P(Released, SmallInputTest,
                         ::testing::Values(SmallInputCase{"released_alone", 0}, SmallInputCase{"replaced_once", 1},
                                           SmallInputCase{"replaced_three_checkpoints_in_a_row", 3}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- released payments of many requests -----------------------------------

struct ManyCase {
  const char* name;
  std::size_t requests;
};

void PrintTo(const ManyCase& c, std::ostream* os) { *os << c.name; }

class ManyReleasedTest : public ReleasedTest, public ::testing::WithParamInterface<ManyCase> {
 protected:
  static constexpr std::uint64_t kPegin = 3'080;
  static constexpr std::uint64_t kRequest = 1'870;
};

// n pegins of 3,080 sat and n requests of 1,870. For each request a relayer
// has a session paying it alone from a pegin of its own signed: a fee of
// 1,540 sat, which leaves its output at its dust threshold of 330, is what
// the session pays out (330 and 1,210 of change) and is what paying the
// request alone costs. It withholds them all; the next checkpoint releases them all,
// and three fresh requests arrive, three more pegins in the wallet. A
// payment of a released request must spend the pegin of its released
// payment. No session spends 1,000 of them: beside 500 payouts their fee
// would leave every output below its dust threshold. The builder pays the
// released requests in sessions that fit, the oldest first, and the fresh
// ones beside them, within a few sessions: each request once, nothing
// tracked in the end, the members in step.
TEST_P(ManyReleasedTest, ArePaidAgainInSessionsThatFit) {
  const std::size_t count = GetParam().requests;
  const std::vector<PegoutRequest> released = own_pegouts(0x5e, count, kRequest, 10);
  const std::vector<PegoutRequest> fresh = own_pegouts(0x6f, 3, kRequest, 20);
  ConsensusCheckpointRequest first = many_pegins(count + fresh.size(), kPegin);
  add_pegouts(first, released);
  report_checkpoint(checkpoint(), first);
  const auto pegins = utxos_of(kPegin);
  ASSERT_EQ(pegins.size(), count + fresh.size());

  const bitcoin::Psbt alone = session_spending({pegins[0]}, {released[0]});
  ASSERT_EQ(share_of(alone, released[0]), 1'540u);
  ASSERT_EQ(alone.unsigned_tx.outputs[output_paying(alone, released[0].spk)].value.to_sat(), 330u);
  for (std::size_t i = 0; i < count; ++i)
    ASSERT_TRUE(signed_and_withheld(relayer_session(i), session_spending({pegins[i]}, {released[i]})))
        << "the payment of request " << i;
  for (std::size_t n = 0; n < kMembers; ++n) EXPECT_EQ(tracked(n), count) << "member " << n;

  mine_after_signing(1 + kDepth);
  meet(every_member(), fresh);
  for (std::size_t n = 0; n < kMembers; ++n) {
    EXPECT_EQ(pending(n), count + fresh.size()) << "member " << n << " holds every released request pending";
    EXPECT_EQ(tracked(n), count) << "member " << n << " still tracks the released payments";
  }
  expect_agreement("the payments released");

  std::vector<PegoutRequest> all = released;
  all.insert(all.end(), fresh.begin(), fresh.end());
  std::set<std::string> paid;
  const std::vector<Signed> sessions =
      pay(0x01, static_cast<int>(count / wallet::kMaxPegoutsPerSession) + 3, all, paid);
  std::size_t next = 0;  // the oldest released request still unpaid
  for (std::size_t s = 0; s < sessions.size(); ++s) {
    const std::set<std::string> ids = ids_paid(sessions[s].finalized);
    std::size_t paid_here = 0;
    for (const auto& r : released) paid_here += ids.contains(field(r.id.to_bytes())) ? 1 : 0;
    std::size_t younger = 0;
    for (std::size_t i = next; i < next + paid_here && i < count; ++i)
      younger += ids.contains(field(released[i].id.to_bytes())) ? 0 : 1;
    EXPECT_EQ(younger, 0u) << "session " << s + 1 << " pays " << paid_here
                           << " released requests: the oldest unpaid ones";
    next += paid_here;
  }
  expect_all_finalized(all, "every request paid");
  expect_each_paid_once(all);
  expect_settled("every request paid");
  expect_agreement("every request paid");
}

INSTANTIATE_TEST_SUITE_P(Released, ManyReleasedTest,
                         ::testing::Values(ManyCase{"three", 3}, ManyCase{"a_thousand", 1'000}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace selvane::signing_e2e
