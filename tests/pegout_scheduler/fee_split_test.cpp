// A learner reads the fee split of a payment from its outputs alone: it
// accepts a request for an output only where some split of the builder
// (wallet::uneven_fee_shares) gives that output the share the match implies,
// together with every match made before.
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "pegout_scheduler/detail/fee_split.h"
#include "wallet/coin_selection.h"

namespace selvane::pegout_scheduler::detail {
namespace {

// The extra satoshi of each output in every split of the builder that
// yields `outputs` from some requested values, by brute force.
std::vector<std::vector<unsigned>> builder_splits(const std::vector<std::uint64_t>& outputs, std::uint64_t fee) {
  const std::size_t n = outputs.size();
  const std::uint64_t base = fee / n;
  std::vector<std::vector<unsigned>> splits;
  for (std::uint32_t mask = 0; mask < (1U << n); ++mask) {
    std::vector<unsigned> extra(n);
    std::vector<std::uint64_t> requested(n);
    for (std::size_t i = 0; i < n; ++i) {
      extra[i] = (mask >> i) & 1U;
      requested[i] = outputs[i] + base + extra[i];
    }
    const auto shares = wallet::uneven_fee_shares(requested, fee);
    bool same = true;
    for (std::size_t i = 0; i < n; ++i) same &= (*shares)[i] == base + extra[i];
    if (same) splits.push_back(extra);
  }
  return splits;
}

// A, then C well above it, paid with an odd fee: C took the extra satoshi,
// so A's output can pay A and never B = A + 1, whatever names B.
TEST(FeeSplitReading, TheExtraSatoshiGoesOnlyWhereTheBuilderGaveIt) {
  const std::uint64_t a = 30'000;
  const std::uint64_t c = 50'000;
  const std::uint64_t fee = 301;
  const auto shares = *wallet::uneven_fee_shares(std::vector{a, c}, fee);
  FeeSplitReading split({a - shares[0], c - shares[1]}, fee);
  EXPECT_EQ(split.extra_for(0, a), 0U);
  EXPECT_FALSE(split.extra_for(0, a + 1));
  EXPECT_EQ(split.extra_for(1, c), 1U);
  EXPECT_FALSE(split.extra_for(1, c - 1));
}

// Two outputs one satoshi apart with one extra satoshi: either could have
// taken it, until one match decides for both.
TEST(FeeSplitReading, OneMatchDecidesForTheOthers) {
  FeeSplitReading split({1'000, 1'001}, 3);  // base 1, one extra
  EXPECT_EQ(split.extra_for(0, 1'002), 1U);  // requested 1,002 and 1,002: the first takes it
  EXPECT_EQ(split.extra_for(0, 1'001), 0U);  // requested 1,001 and 1,003
  split.fix(0, 1);
  EXPECT_EQ(split.extra_for(1, 1'002), 0U);
  EXPECT_FALSE(split.extra_for(1, 1'003));
  EXPECT_FALSE(split.may_take(1, 1));
}

// Against every split of the builder, on random small payments: what the
// reading allows for an output, alone and after the true matches of the
// outputs before it, is exactly what some split allows.
TEST(FeeSplitReading, AgreesWithTheBuildersSplitOnRandomPayments) {
  std::mt19937_64 rng(34);
  for (int round = 0; round < 3000; ++round) {
    const std::size_t n = 1 + rng() % 5;
    std::vector<std::uint64_t> requested(n);
    for (auto& v : requested) v = 1'000 + rng() % 4;
    const std::uint64_t fee = rng() % 12;
    const auto shares = *wallet::uneven_fee_shares(requested, fee);
    std::vector<std::uint64_t> outputs(n);
    for (std::size_t i = 0; i < n; ++i) outputs[i] = requested[i] - shares[i];
    const auto splits = builder_splits(outputs, fee);

    FeeSplitReading split(outputs, fee);
    std::vector<std::optional<unsigned>> fixed(n);
    for (std::size_t i = 0; i < n; ++i) {
      for (unsigned extra : {0U, 1U}) {
        bool possible = false;
        for (const auto& s : splits) {
          bool fits = s[i] == extra;
          for (std::size_t j = 0; j < n; ++j) fits &= !fixed[j] || s[j] == *fixed[j];
          possible |= fits;
        }
        EXPECT_EQ(split.may_take(i, extra), possible) << "round " << round << ", output " << i << ", extra " << extra;
      }
      const unsigned truth = static_cast<unsigned>(shares[i] - fee / n);
      ASSERT_EQ(split.extra_for(i, requested[i]), truth) << "round " << round << ": the true request is refused";
      split.fix(i, truth);
      fixed[i] = truth;
    }
  }
}

// ---- reading a whole payment ------------------------------------------------

database::PegoutRequest request(std::uint8_t tag, std::uint8_t script, std::uint64_t value, std::uint64_t height) {
  database::PegoutRequest r;
  r.id.tx_hash.fill(tag);
  r.spk = {0x51, 0x20};
  r.spk.resize(34, script);
  r.value = value;
  r.korvane_height = height;
  r.timestamp = 1'700'000'000;
  return r;
}

bitcoin::TxOut output(const database::PegoutRequest& r, std::uint64_t value) {
  return bitcoin::TxOut{bitcoin::Amount{value}, bitcoin::Script(r.spk)};
}

// The ids a reading gives the outputs, none for an unclaimed one.
std::vector<std::optional<util::PegoutId>> paid(const PaymentReading& reading,
                                                const std::vector<database::PegoutRequest>& open) {
  std::vector<std::optional<util::PegoutId>> ids;
  for (const auto& index : reading.paid) ids.push_back(index ? std::optional(open[*index].id) : std::nullopt);
  return ids;
}

using Named = std::vector<std::pair<std::uint32_t, util::PegoutId>>;

// B is one satoshi above A to A's script, and older; T pays A and X. Read
// by the equal share, A's output pays A whatever names B; by the uneven split
// of earlier builders (an odd fee over two outputs: X, the larger, took the
// extra satoshi), the reading that pays both outputs stands over the one
// that gives A's output to B and leaves X's unclaimed.
TEST(ReadPayment, AnOutputPaysTheRequestOfItsAmountNotTheOneASatoshiAbove) {
  const auto b = request(0xb0, 0x01, 1'000'001, 10);
  const auto a = request(0xa0, 0x01, 1'000'000, 20);
  const auto x = request(0xc0, 0x02, 1'000'001, 20);
  const std::vector<database::PegoutRequest> open = {a, x, b};
  const std::vector<std::optional<util::PegoutId>> a_and_x = {a.id, x.id};
  const struct {
    const char* name;
    std::uint64_t fee;
    std::uint64_t a_share, x_share;
  } rows[] = {{"equal share", 1'000, 500, 500}, {"uneven split", 1'001, 500, 501}};
  for (const auto& row : rows) {
    const std::vector<bitcoin::TxOut> outputs = {output(a, a.value - row.a_share), output(x, x.value - row.x_share)};
    for (const Named& named : {Named{}, Named{{0, b.id}}, Named{{0, a.id}, {1, x.id}}}) {
      const PaymentReading reading = read_payment(outputs, row.fee, open, named);
      EXPECT_EQ(paid(reading, open), a_and_x) << row.name << ", " << named.size() << " named";
      EXPECT_EQ(reading.share, (std::vector<std::uint64_t>{row.a_share, row.x_share})) << row.name;
    }
  }
}

// Among alike requests the package chooses, else the oldest; each request
// is paid once, and an output whose request is not here stays unclaimed
// with the share it carried.
TEST(ReadPayment, AlikeRequestsAreChosenByThePackageElseTheOldest) {
  const auto older = request(0x01, 0x05, 50'000, 1);
  const auto newer = request(0x02, 0x05, 50'000, 2);
  const std::vector<database::PegoutRequest> open = {newer, older};
  const std::vector<bitcoin::TxOut> two = {output(older, 49'700), output(older, 49'700)};
  EXPECT_EQ(paid(read_payment(two, 600, open, {}), open),
            (std::vector<std::optional<util::PegoutId>>{older.id, newer.id}));
  EXPECT_EQ(paid(read_payment(two, 600, open, Named{{1, older.id}}), open),
            (std::vector<std::optional<util::PegoutId>>{newer.id, older.id}));

  const std::vector<bitcoin::TxOut> three = {output(older, 49'800), output(older, 49'800), output(older, 49'800)};
  const PaymentReading reading = read_payment(three, 600, open, Named{{2, newer.id}});
  EXPECT_EQ(paid(reading, open), (std::vector<std::optional<util::PegoutId>>{older.id, std::nullopt, newer.id}));
  EXPECT_EQ(reading.share[1], 200u);
  EXPECT_FALSE(reading.one_more[1]);
}

}  // namespace
}  // namespace selvane::pegout_scheduler::detail
