// Coin selection within the session limits the signers apply: what the
// builder makes is what they sign, a wallet of many small pegins still pays
// its requests, and the pending list is read once whatever it holds.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <iostream>
#include <limits>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "util/hex.h"
#include "wallet/coin_selection.h"
#include "wallet/psbt_fields.h"
#include "wallet/session_terms.h"

namespace selvane::wallet {
namespace {

const bitcoin::Script kChange(*util::from_hex("5120" + std::string(64, 'c')));
constexpr std::uint64_t kRate = 2'500;  // 10 sat/vB

SpendableUtxo utxo(std::uint32_t n, std::uint64_t value) {
  std::array<std::uint8_t, 32> txid{};
  txid.fill(0xa7);
  for (std::size_t b = 0; b < 4; ++b) txid[b] = static_cast<std::uint8_t>(n >> (8 * b));
  return {{bitcoin::Txid::from_bytes(txid), n % 7}, {bitcoin::Amount{value}, kChange}, std::nullopt};
}

std::vector<SpendableUtxo> pegins(std::uint32_t first, std::size_t count, std::uint64_t value) {
  std::vector<SpendableUtxo> out;
  for (std::size_t i = 0; i < count; ++i) out.push_back(utxo(first + static_cast<std::uint32_t>(i), value));
  return out;
}

// Request `n`, in list order, to a taproot script of its own.
PegoutOutput request(std::uint32_t n, std::uint64_t value) {
  PegoutOutput out;
  out.id.tx_hash.fill(0x3c);
  out.id.index = n;
  bitcoin::Bytes script(34, static_cast<std::uint8_t>(n));
  script[0] = 0x51;
  script[1] = 0x20;
  out.spk = bitcoin::Script(std::move(script));
  out.value = value;
  return out;
}

std::set<std::uint32_t> paid(const bitcoin::Psbt& psbt) {
  std::set<std::uint32_t> ids;
  for (const auto& output : psbt.outputs)
    if (auto id = get_output_pegout_id(output)) ids.insert(id->index);
  return ids;
}

// Within the limits, and charging no request more than twice what its
// payment costs alone from `wallet`: what every signer checks.
void expect_within_limits(const bitcoin::Psbt& psbt, const std::vector<SpendableUtxo>& wallet, const std::string& what,
                          std::uint64_t rate = kRate) {
  const auto exceeded = exceeded_session_limit(psbt);
  EXPECT_FALSE(exceeded) << what << ": " << exceeded->display();
  std::vector<std::uint64_t> values;
  for (const auto& u : wallet) values.push_back(u.output.value.sat);
  const auto charged = exceeded_session_charge(psbt, WalletValues(values), rate, kChange);
  EXPECT_FALSE(charged) << what << ": " << charged->display();
}

// One large UTXO among many small ones, and a request that only the large
// one pays: whatever the order of equal values, every session stays within
// the limits and spends the large UTXO, not hundreds of small ones.
TEST(SessionSelection, ALargeUtxoAmongManySmallOnesPaysWithinTheLimits) {
  std::vector<SpendableUtxo> wallet = pegins(0, 3'000, 20'000);
  const SpendableUtxo large = utxo(5'000, 10'0000'0000);
  wallet.insert(wallet.begin() + 1'234, large);
  const std::vector<PegoutOutput> requests = {request(1, 1'0000'0000)};

  for (std::uint64_t seed = 0; seed < 20; ++seed) {
    std::mt19937_64 ties(seed);
    auto psbt = select_coins(wallet, {}, requests, kRate, kChange, ties);
    ASSERT_TRUE(psbt) << "seed " << seed << ": " << psbt.error().display();
    expect_within_limits(*psbt, wallet, "seed " + std::to_string(seed));
    const auto& inputs = psbt->unsigned_tx.inputs;
    EXPECT_TRUE(std::any_of(inputs.begin(), inputs.end(),
                            [&](const bitcoin::TxIn& in) { return in.previous_output == large.outpoint; }))
        << "seed " << seed;
    EXPECT_LT(inputs.size(), 10u) << "seed " << seed;
  }
}

// 1,800 pegins of 20,000 sat: the oldest request fits one session, the
// newer one does not fit beside it and takes no place; alone, it is paid.
// A request no session can spend the inputs for is no reason to fail the
// others, and fails the session only when it is the only one.
TEST(SessionSelection, ARequestBeyondTheLimitsBesideOlderOnesTakesNoPlace) {
  const std::vector<SpendableUtxo> wallet = pegins(0, 1'800, 20'000);
  struct Row {
    const char* name;
    std::vector<PegoutOutput> requests;
    std::set<std::uint32_t> paid;
  };
  const Row rows[] = {
      {"the oldest fits, the newer not beside it", {request(1, 33'000'000), request(2, 2'000'000)}, {1}},
      {"the newer alone", {request(2, 2'000'000)}, {2}},
      {"the oldest needs more inputs than a session spends", {request(1, 35'000'000), request(2, 2'000'000)}, {2}},
  };
  for (const Row& row : rows) {
    auto psbt = select_coins(wallet, {}, row.requests, kRate, kChange);
    ASSERT_TRUE(psbt) << row.name << ": " << psbt.error().display();
    EXPECT_EQ(paid(*psbt), row.paid) << row.name;
    expect_within_limits(*psbt, wallet, row.name);
  }

  auto none = select_coins(wallet, {}, {request(1, 35'000'000)}, kRate, kChange);
  ASSERT_FALSE(none);
  const auto* short_of = none.error().get<coin_selection_error::CoinSelectionBnb>();
  ASSERT_NE(short_of, nullptr) << none.error().display();
  EXPECT_EQ(short_of->value.needed, 35'000'000u);
  EXPECT_EQ(short_of->value.available, 1'737u * 20'000u) << "the most one session can spend";
}

// The wallet after a session: its inputs spent, its change (the last output
// at the change script) a new UTXO.
void apply(const bitcoin::Psbt& psbt, std::vector<SpendableUtxo>& wallet, std::uint32_t& next_outpoint) {
  std::set<bitcoin::OutPoint> spent;
  for (const auto& in : psbt.unsigned_tx.inputs) spent.insert(in.previous_output);
  std::erase_if(wallet, [&](const SpendableUtxo& u) { return spent.contains(u.outpoint); });
  if (auto change = change_output_index(psbt.unsigned_tx.outputs, kChange))
    wallet.push_back(utxo(next_outpoint++, psbt.unsigned_tx.outputs[*change].value.to_sat()));
}

// Extra inputs are the requesters' cost: a session whose pending requests
// all fit spends none.
TEST(SessionSelection, NoExtraInputsWhenNothingWaitsForThem) {
  const std::vector<SpendableUtxo> wallet = pegins(0, 1'800, 20'000);
  auto psbt = select_coins(wallet, {}, {request(1, 100'000)}, kRate, kChange);
  ASSERT_TRUE(psbt) << psbt.error().display();
  std::uint64_t in = 0;
  for (const auto& input : psbt->inputs) in += input.witness_utxo->value.to_sat();
  EXPECT_LE(psbt->inputs.size(), 8u);
  EXPECT_EQ(in, psbt->inputs.size() * 20'000u);
}

// 499 payable requests, then 10,000 that fall below dust after any share a
// session could give them, then an honest one: the session pays the 499
// and the honest one.
TEST(SessionSelection, RequestsDustAfterEveryShareDoNotHideTheOnesBehind) {
  std::vector<PegoutOutput> requests;
  std::uint32_t n = 0;
  for (; n < 499; ++n) requests.push_back(request(n, 50'000));
  for (; n < 10'499; ++n) requests.push_back(request(n, 700));
  const PegoutOutput honest = request(n, 1'000'000);
  requests.push_back(honest);

  auto psbt = select_coins({utxo(1, 10'0000'0000)}, {}, requests, kRate, kChange);
  ASSERT_TRUE(psbt) << psbt.error().display();
  const auto ids = paid(*psbt);
  EXPECT_EQ(ids.size(), 500u);
  EXPECT_TRUE(ids.contains(honest.id.index));
  EXPECT_TRUE(ids.contains(0) && ids.contains(498));
}

// No session pays more in fees than it pays out (validation refuses it):
// 500 requests of 864 sat from one UTXO holding exactly their sum carry
// 432 sat each and keep 432, so the fee is exactly what the session pays
// out. One satoshi less and the oldest ones, which no session pays alone,
// wait: the session pays the others and keeps the surplus as change.
TEST(SessionSelection, NoSessionPaysMoreInFeesThanItPaysOutEvenInACrowd) {
  for (const std::uint64_t value : {864u, 863u}) {
    std::vector<PegoutOutput> requests;
    for (std::uint32_t n = 0; n < kMaxPegoutsPerSession; ++n) requests.push_back(request(n, value));
    auto psbt = select_coins({utxo(1, value * kMaxPegoutsPerSession)}, {}, requests, kRate, kChange);
    ASSERT_TRUE(psbt) << psbt.error().display();
    if (value == 863) {
      EXPECT_FALSE(paid(*psbt).contains(0));
      // 499 beside a change of 863 sat still pay a fee above what they pay
      // out (the change weighs on it); 498 beside 1,726 do not.
      EXPECT_EQ(paid(*psbt).size(), kMaxPegoutsPerSession - 2);
      EXPECT_EQ(psbt->unsigned_tx.outputs.back().value.to_sat(), 2 * 863u) << "the change";
      EXPECT_LE(psbt->fee()->sat, value * kMaxPegoutsPerSession - psbt->fee()->sat);
      continue;
    }
    EXPECT_EQ(paid(*psbt).size(), kMaxPegoutsPerSession);
    EXPECT_EQ(psbt->unsigned_tx.outputs.size(), kMaxPegoutsPerSession) << "no change";
    EXPECT_EQ(psbt->unsigned_tx.outputs.front().value.to_sat(), 432u);
    EXPECT_EQ(psbt->fee()->sat, 432u * kMaxPegoutsPerSession);
  }
}

// Every member that builds the session from the same store builds the same
// one, even among UTXOs of equal value.
TEST(SessionSelection, TheSameListsGiveTheSameSession) {
  UtxoMap store;
  for (const SpendableUtxo& u : pegins(0, 400, 20'000)) store.emplace(u.outpoint, database::Utxo{u.outpoint, u.output, {}, 0});
  const std::vector<PegoutOutput> requests = {request(1, 1'234'567), request(2, 765'432)};
  auto first = select_coins(store, {}, requests, kRate, kChange);
  ASSERT_TRUE(first) << first.error().display();
  for (int again = 0; again < 3; ++again) {
    auto next = select_coins(store, {}, requests, kRate, kChange);
    ASSERT_TRUE(next);
    EXPECT_EQ(next->serialize(), first->serialize());
  }
}

// A request of `value` to `script`.
PegoutOutput request_to(std::uint32_t n, std::uint64_t value, bitcoin::Bytes script) {
  PegoutOutput out = request(n, value);
  out.spk = bitcoin::Script(std::move(script));
  return out;
}

// A crowd of requests that pass the filter taken before the first round but
// fall below dust in every session that has a change output, before an
// honest request: every round of the crowd keeps nothing, and the honest
// one is paid all the same. The same with one request to the lightest
// script a witness program can have beside them, at a table of rates.
TEST(SessionSelection, ACrowdAtTheDustFiltersEdgeDoesNotStopTheSession) {
  const std::vector<SpendableUtxo> wallet = pegins(0, 300, 20'000);
  struct Row {
    const char* name;
    std::uint64_t crowd_value;
    bool light_script;
    std::uint64_t rate;
  };
  std::vector<Row> rows = {{"762 sat to P2TR", 762, false, kRate}};
  for (std::uint64_t sat_per_vb = 9; sat_per_vb <= 28; ++sat_per_vb)
    rows.push_back({"700 sat beside a two-byte witness program", 700, true, sat_per_vb * 250});
  for (const Row& row : rows) {
    const std::string what = std::string(row.name) + " at " + std::to_string(row.rate / 250) + " sat/vB";
    std::vector<PegoutOutput> requests;
    std::uint32_t n = 0;
    if (row.light_script) requests.push_back(request_to(n++, row.crowd_value, {0x51, 0x02, 0xab, 0xcd}));
    for (; n < 8'001; ++n) requests.push_back(request(n, row.crowd_value));
    const PegoutOutput honest = request(n, 1'000'000);
    requests.push_back(honest);

    auto psbt = select_coins(wallet, {}, requests, row.rate, kChange);
    ASSERT_TRUE(psbt) << what << ": " << psbt.error().display();
    EXPECT_TRUE(paid(*psbt).contains(honest.id.index)) << what;
    expect_within_limits(*psbt, wallet, what, row.rate);
  }
}

// Crowds tuned to every round: each level of 500 requests passes the share
// the level before gave, and falls below dust in its own window. Once the
// rounds are spent, the oldest request a session pays alone is paid.
TEST(SessionSelection, CrowdsTunedToEveryRoundDoNotStopTheSession) {
  const std::vector<SpendableUtxo> wallet = {utxo(1, 10'0000'0000)};
  std::vector<PegoutOutput> requests;
  std::uint32_t n = 0;
  for (std::size_t level = 0; level < 20; ++level) {
    // Bare scripts one byte longer each level: a window of them gives a
    // share 10 sat higher than the level before.
    const bitcoin::Bytes script(20 + level, 0x51);
    const PegoutOutput probe = request_to(0, 0, script);
    const std::uint64_t outputs = kMaxPegoutsPerSession * output_weight(probe.spk) + output_weight(kChange);
    const std::uint64_t weight = session_weight({1, kMaxPegoutsPerSession + 1, outputs});
    const std::uint64_t share = equal_fee_share(*fee_for_weight(kRate, weight), kMaxPegoutsPerSession);
    const std::uint64_t value = share - 1 + dust_threshold(script);  // one sat short of its own window's share
    for (std::size_t i = 0; i < kMaxPegoutsPerSession; ++i) requests.push_back(request_to(n++, value, script));
  }
  const PegoutOutput honest = request(n, 1'000'000);
  requests.push_back(honest);

  auto psbt = select_coins(wallet, {}, requests, kRate, kChange);
  ASSERT_TRUE(psbt) << psbt.error().display();
  EXPECT_EQ(paid(*psbt), std::set<std::uint32_t>{honest.id.index});
  expect_within_limits(*psbt, wallet, "tuned crowds");
}

// Pegins of a few hundred satoshis beside ordinary ones are no gain to the
// requests, who would pay their inputs' fees: the session is the one the
// wallet builds without them.
TEST(SessionSelection, TinyUtxosBesideOrdinaryOnesChangeNoSession) {
  std::vector<SpendableUtxo> ordinary = pegins(0, 300, 20'000);
  std::vector<SpendableUtxo> mixed;
  const std::vector<SpendableUtxo> tiny = pegins(1'000, 800, 600);
  for (std::size_t i = 0; i < tiny.size(); ++i) {
    mixed.push_back(tiny[i]);
    if (i % 3 == 0 && i / 3 < ordinary.size()) mixed.push_back(ordinary[i / 3]);
  }
  for (std::size_t i = tiny.size() / 3 + 1; i < ordinary.size(); ++i) mixed.push_back(ordinary[i]);
  ASSERT_EQ(mixed.size(), 1'100u);

  for (const std::uint64_t value : {100'000u, 250'000u}) {
    const std::vector<PegoutOutput> requests = {request(1, value)};
    auto without = select_coins(ordinary, {}, requests, kRate, kChange);
    auto with = select_coins(mixed, {}, requests, kRate, kChange);
    ASSERT_TRUE(without && with) << value;
    EXPECT_EQ(with->serialize(), without->serialize()) << value;
    EXPECT_EQ(with->inputs.size(), (value + 19'999) / 20'000) << value;
    expect_within_limits(*with, mixed, std::to_string(value));
  }
}

// While a request waits for the limits, a session spends as many extra
// UTXOs as its pegouts bear: at 10 sat/vB a session of one input, one
// pegout and change gives it a share of 1,540 sat (its lone cost), and each
// extra input 575 more. A request of 1,870 + 575 e sat bears e of them above
// dust, one sat less e − 1; none bears a share above twice its lone cost
// (3,080 sat), so never more than 2. A request of 100,000 sat needs five
// inputs (3,840 sat alone) and bears six extras. The extras are the largest
// UTXOs outside what one session reaches, not the 600-sat pegins beside
// them.
TEST(SessionSelection, ConsolidationTakesWhatThePegoutsBear) {
  std::vector<SpendableUtxo> with_tiny = pegins(0, 1'800, 20'000);
  const std::vector<SpendableUtxo> tiny = pegins(5'000, 2'000, 600);
  with_tiny.insert(with_tiny.begin() + 900, tiny.begin(), tiny.end());
  const PegoutOutput waiting = request(0, 35'000'000);
  struct Row {
    std::uint64_t value;
    std::size_t extra;
  };
  const Row rows[] = {{1'870, 0}, {2'444, 0}, {2'445, 1}, {3'019, 1}, {3'020, 2}, {19'000, 2}, {100'000, 6}};
  for (const auto& wallet : {pegins(0, 1'800, 20'000), with_tiny}) {
    for (const Row& row : rows) {
      const std::string what = std::to_string(row.value) + " beside " + std::to_string(wallet.size()) + " UTXOs";
      auto psbt = select_coins(wallet, {}, {waiting, request(1, row.value)}, kRate, kChange);
      ASSERT_TRUE(psbt) << what << ": " << psbt.error().display();
      EXPECT_EQ(paid(*psbt), std::set<std::uint32_t>{1}) << what;
      const std::size_t needed = (row.value + 19'999) / 20'000;
      EXPECT_EQ(psbt->inputs.size(), needed + row.extra) << what;
      for (const auto& input : psbt->inputs) EXPECT_EQ(input.witness_utxo->value.to_sat(), 20'000u) << what;
      EXPECT_GE(psbt->unsigned_tx.outputs.front().value.to_sat(), 330u) << what;
      expect_within_limits(*psbt, wallet, what);
    }
  }
}

// A request beyond one session's limits while small honest requests keep
// coming, one before each session: the sessions paying them spend as many
// UTXOs into their change as their requests bear, each within twice its
// lone cost, and the large request is paid in the end; every small request
// is paid once. 2,000 pegins of 600 sat beside the others change nothing.
TEST(SessionSelection, ALargeRequestIsPaidUnderAStreamOfSmallOnes) {
  std::vector<SpendableUtxo> with_tiny = pegins(0, 1'800, 20'000);
  const std::vector<SpendableUtxo> tiny = pegins(5'000, 2'000, 600);
  with_tiny.insert(with_tiny.end(), tiny.begin(), tiny.end());
  struct Row {
    const char* name;
    std::uint64_t small;
    std::vector<SpendableUtxo> wallet;
  };
  const Row rows[] = {
      {"5,000 sat", 5'000, pegins(0, 1'800, 20'000)},
      {"6,000 sat", 6'000, pegins(0, 1'800, 20'000)},
      {"5,000 sat beside 2,000 pegins of 600", 5'000, with_tiny},
  };
  for (const Row& row : rows) {
    std::vector<SpendableUtxo> wallet = row.wallet;
    std::uint32_t next_outpoint = 10'000;
    const PegoutOutput large = request(0, 35'000'000);
    std::vector<PegoutOutput> pending = {large};
    std::multiset<std::uint32_t> paid_ids;
    std::size_t sessions = 0;
    for (std::uint32_t n = 1; n <= 30 && !paid_ids.contains(large.id.index); ++n) {
      pending.push_back(request(n, row.small));
      auto psbt = select_coins(wallet, {}, pending, kRate, kChange);
      ASSERT_TRUE(psbt) << row.name << ", session " << n << ": " << psbt.error().display();
      expect_within_limits(*psbt, wallet, std::string(row.name) + ", session " + std::to_string(n));
      const auto ids = paid(*psbt);
      paid_ids.insert(ids.begin(), ids.end());
      std::erase_if(pending, [&](const PegoutOutput& p) { return ids.contains(p.id.index); });
      apply(*psbt, wallet, next_outpoint);
      ++sessions;
    }
    EXPECT_TRUE(paid_ids.contains(large.id.index)) << row.name << ": the large request is still pending";
    for (const auto id : paid_ids) EXPECT_EQ(paid_ids.count(id), 1u) << row.name << ": request " << id;
    EXPECT_LE(sessions, 10u) << row.name;
    std::cout << "[ large request paid in session " << sessions << " beside requests of " << row.name << " ]\n";
  }
}

// 830 pegins of 20,000 sat: V (250,000 sat, 13 inputs alone: 8,440 sat)
// before B (16,000,000 sat, 800 inputs). Paid together, V's share would be
// about 234,000 sat; V waits for the next session instead, which pays it
// within twice its lone cost. A relayer's PSBT paying both from 829 of the
// pegins is refused.
TEST(SessionSelection, ASmallRequestDoesNotPayForALargeOnesInputs) {
  std::vector<SpendableUtxo> wallet = pegins(0, 830, 20'000);
  std::uint32_t next_outpoint = 10'000;
  const PegoutOutput v = request(1, 250'000);
  const PegoutOutput b = request(2, 16'000'000);
  std::vector<PegoutOutput> pending = {v, b};
  std::set<std::uint32_t> paid_ids;
  for (int session = 1; session <= 2; ++session) {
    auto psbt = select_coins(wallet, {}, pending, kRate, kChange);
    ASSERT_TRUE(psbt) << "session " << session << ": " << psbt.error().display();
    expect_within_limits(*psbt, wallet, "session " + std::to_string(session));
    const auto ids = paid(*psbt);
    EXPECT_EQ(ids.size(), 1u) << "session " << session;
    if (ids.contains(v.id.index)) {
      const std::uint64_t share = v.value - psbt->unsigned_tx.outputs.front().value.to_sat();
      EXPECT_LE(share, 2u * 8'440u);
    }
    paid_ids.insert(ids.begin(), ids.end());
    std::erase_if(pending, [&](const PegoutOutput& p) { return ids.contains(p.id.index); });
    apply(*psbt, wallet, next_outpoint);
  }
  EXPECT_EQ(paid_ids, (std::set<std::uint32_t>{1, 2}));

  std::vector<SpendableUtxo> inputs = pegins(0, 829, 20'000);
  auto forged = apply_fee_to_pegouts(inputs, std::vector<PegoutOutput>{v, b}, kChange, kRate);
  ASSERT_TRUE(forged) << forged.error().display();
  std::vector<std::uint64_t> values(830, 20'000);
  const auto refused = exceeded_session_charge(forged->psbt, WalletValues(values), kRate, kChange);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->id, v.id);
  EXPECT_EQ(refused->kind, SessionChargeExceeded::Kind::AboveBound);
}

// A staircase of crowds: 17 steps of 500 requests to version-1 witness
// programs of 4, 6, ..., 36 bytes, each step just dust in a window of its
// own (each passes the share of the step before), then 50 requests of
// 1,000 sat that no session pays alone but one pays together. Whatever the
// rounds keep, the 50 are paid together, in the first session.
TEST(SessionSelection, AStaircaseOfCrowdsStrandsNoRequestsPayableTogether) {
  const std::vector<SpendableUtxo> wallet = {utxo(1, 10'0000'0000)};
  std::vector<PegoutOutput> requests;
  std::uint32_t n = 0;
  for (std::size_t step = 0; step < 17; ++step) {
    bitcoin::Bytes script(4 + 2 * step, static_cast<std::uint8_t>(step));
    script[0] = 0x51;
    script[1] = static_cast<std::uint8_t>(script.size() - 2);
    const PegoutOutput probe = request_to(0, 0, script);
    const std::uint64_t outputs = kMaxPegoutsPerSession * output_weight(probe.spk) + output_weight(kChange);
    const std::uint64_t weight = session_weight({1, kMaxPegoutsPerSession + 1, outputs});
    const std::uint64_t share = equal_fee_share(*fee_for_weight(kRate, weight), kMaxPegoutsPerSession);
    const std::uint64_t value = share - 1 + dust_threshold(script);
    for (std::size_t i = 0; i < kMaxPegoutsPerSession; ++i) requests.push_back(request_to(n++, value, script));
  }
  std::set<std::uint32_t> together;
  for (std::size_t i = 0; i < 50; ++i) {
    together.insert(n);
    requests.push_back(request(n++, 1'000));
  }
  auto alone = select_coins(wallet, {}, {requests.back()}, kRate, kChange);
  ASSERT_FALSE(alone) << "1,000 sat is dust after the share of a session paying it alone";

  auto psbt = select_coins(wallet, {}, requests, kRate, kChange);
  ASSERT_TRUE(psbt) << psbt.error().display();
  const auto ids = paid(*psbt);
  for (const auto id : together) EXPECT_TRUE(ids.contains(id)) << "request " << id;
  expect_within_limits(*psbt, wallet, "the staircase");
}

// Two requests that each one session pays alone from four UTXOs of 1 BTC,
// but that together would need the wallet's 300 UTXOs of 0.01 BTC too (a
// share of some 88,000 sat each against 6,500 alone): neither bears the
// other's inputs, so the newer waits. The session pays the older, and the
// requests behind them are not filtered out by the share the two gave
// together.
TEST(SessionSelection, TwoRequestsThatBearNoSessionTogetherDoNotStallTheQueue) {
  std::vector<SpendableUtxo> wallet = pegins(0, 300, 1'000'000);
  for (std::uint32_t i = 0; i < 4; ++i) wallet.push_back(utxo(1'000 + i, 100'000'000));
  const PegoutOutput a = request(1, 360'000'000);
  const PegoutOutput b = request(2, 340'000'000);
  struct Row {
    const char* name;
    std::size_t behind;
  };
  for (const Row& row : {Row{"the two alone", 0}, Row{"1,000 requests of 50,000 sat behind them", 1'000}}) {
    std::vector<PegoutOutput> pending = {a, b};
    for (std::uint32_t n = 0; n < row.behind; ++n) pending.push_back(request(10 + n, 50'000));
    auto psbt = select_coins(wallet, {}, pending, kRate, kChange);
    ASSERT_TRUE(psbt) << row.name << ": " << psbt.error().display();
    const auto ids = paid(*psbt);
    EXPECT_TRUE(ids.contains(a.id.index)) << row.name;
    EXPECT_FALSE(ids.contains(b.id.index)) << row.name;
    expect_within_limits(*psbt, wallet, row.name);
  }
}

// At a rate where no session's fee fits 64 bits no request has a lone cost:
// the selection says so rather than that the wallet cannot pay.
TEST(SessionSelection, ARateBeyondSixtyFourBitsIsAFeeRateOverflow) {
  for (const std::uint64_t rate : {std::numeric_limits<std::uint64_t>::max(), std::uint64_t{1} << 50}) {
    auto psbt = select_coins(pegins(0, 3, 20'000), {}, {request(1, 5'000)}, rate, kChange);
    ASSERT_FALSE(psbt) << rate;
    EXPECT_TRUE(psbt.error().is<coin_selection_error::FeeRateOverflow>()) << psbt.error().display();
  }
}

// A replacement must spend an input of the transaction it replaces. When
// that input is small and the pegouts' payment does not need it, its weight
// is borne by the pegouts that bear it; one that does not waits for a later
// session, instead of no session at all.
TEST(SessionSelection, RequiredInputsArePaidByThePegoutsThatBearThem) {
  const std::vector<SpendableUtxo> optional = pegins(0, 20, 100'000);
  std::vector<SpendableUtxo> required;
  for (std::uint32_t i = 0; i < 10; ++i) required.push_back(utxo(100 + i, 1'000));
  // 1,540 sat alone, 5,000 sat; 9,590 alone (15 inputs), 1,500,000 sat.
  const PegoutOutput small = request(1, 5'000);
  const PegoutOutput large = request(2, 1'500'000);
  auto psbt = select_coins(optional, required, {small, large}, kRate, kChange);
  ASSERT_TRUE(psbt) << psbt.error().display();
  EXPECT_EQ(paid(*psbt), std::set<std::uint32_t>{2});
  std::vector<SpendableUtxo> wallet = optional;
  wallet.insert(wallet.end(), required.begin(), required.end());
  expect_within_limits(*psbt, wallet, "the replacement");
}

}  // namespace
}  // namespace selvane::wallet
