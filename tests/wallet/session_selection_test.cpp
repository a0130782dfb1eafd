// Coin selection within the session limits the signers apply: what the
// builder makes is what they sign, a wallet of many small pegins still pays
// its requests, and the pending list is read once whatever it holds.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <iostream>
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

// Within the limits, and charging its requests only for the inputs their
// payment needs: what every signer checks.
void expect_within_limits(const bitcoin::Psbt& psbt, const std::string& what) {
  const auto exceeded = exceeded_session_limit(psbt);
  EXPECT_FALSE(exceeded) << what << ": " << exceeded->display();
  const auto charged = exceeded_session_charge(psbt);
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
    expect_within_limits(*psbt, "seed " + std::to_string(seed));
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
    expect_within_limits(*psbt, row.name);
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

// A request that needs more inputs than one session may spend, while the
// wallet holds enough: the sessions paying newer requests spend small UTXOs
// into their change, and a few sessions later the request is paid.
TEST(SessionSelection, AFragmentedWalletPaysALargeRequestInTheEnd) {
  std::vector<SpendableUtxo> wallet = pegins(0, 1'800, 20'000);
  std::uint32_t next_outpoint = 10'000;
  const PegoutOutput large = request(0, 35'000'000);
  std::vector<PegoutOutput> pending = {large};
  std::size_t sessions = 0;
  for (std::uint32_t n = 1; n <= 10 && !pending.empty() && pending.front().id == large.id; ++n) {
    pending.push_back(request(n, 100'000));  // a newer request arrives
    auto psbt = select_coins(wallet, {}, pending, kRate, kChange);
    ASSERT_TRUE(psbt) << "session " << n << ": " << psbt.error().display();
    expect_within_limits(*psbt, "session " + std::to_string(n));
    const auto ids = paid(*psbt);
    std::erase_if(pending, [&](const PegoutOutput& p) { return ids.contains(p.id.index); });
    apply(*psbt, wallet, next_outpoint);
    ++sessions;
  }
  EXPECT_TRUE(pending.empty() || pending.front().id != large.id) << "the large request is still pending";
  EXPECT_LE(sessions, 4u);
  EXPECT_GT(sessions, 1u) << "the large request did not need the sessions before it";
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

// The share leaving a request out before any round is one a session can
// give: 500 requests of 762 sat from one UTXO holding exactly their sum
// carry 432 sat each and keep 330, the taproot dust threshold. One satoshi
// less and no session pays them.
TEST(SessionSelection, TheSmallestShareIsOneASessionGives) {
  for (const std::uint64_t value : {762u, 761u}) {
    std::vector<PegoutOutput> requests;
    for (std::uint32_t n = 0; n < kMaxPegoutsPerSession; ++n) requests.push_back(request(n, value));
    auto psbt = select_coins({utxo(1, value * kMaxPegoutsPerSession)}, {}, requests, kRate, kChange);
    if (value == 761) {
      ASSERT_FALSE(psbt);
      EXPECT_TRUE(psbt.error().is<coin_selection_error::NoViableOutputs>()) << psbt.error().display();
      continue;
    }
    ASSERT_TRUE(psbt) << psbt.error().display();
    EXPECT_EQ(paid(*psbt).size(), kMaxPegoutsPerSession);
    EXPECT_EQ(psbt->unsigned_tx.outputs.size(), kMaxPegoutsPerSession) << "no change";
    EXPECT_EQ(psbt->unsigned_tx.outputs.front().value.to_sat(), 330u);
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
    expect_within_limits(*psbt, what);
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
  expect_within_limits(*psbt, "tuned crowds");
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
    expect_within_limits(*with, std::to_string(value));
  }
}

// While a request waits for the limits, a session spends as many extra
// UTXOs as its pegouts bear above dust: at 10 sat/vB a session of one
// input, one pegout and change gives it a share of 1,540 sat, and each
// extra input 575 more, so a request of 1,870 + 575 e sat bears e of them,
// one sat less e − 1; never more than 8 per pegout.
TEST(SessionSelection, ConsolidationTakesWhatThePegoutsBear) {
  const std::vector<SpendableUtxo> wallet = pegins(0, 1'800, 20'000);
  const PegoutOutput waiting = request(0, 35'000'000);
  struct Row {
    std::uint64_t value;
    std::size_t extra;
  };
  const Row rows[] = {{1'870, 0}, {2'444, 0}, {2'445, 1}, {4'744, 4}, {4'745, 5}, {6'470, 8}, {19'000, 8}};
  for (const Row& row : rows) {
    auto psbt = select_coins(wallet, {}, {waiting, request(1, row.value)}, kRate, kChange);
    ASSERT_TRUE(psbt) << row.value << ": " << psbt.error().display();
    EXPECT_EQ(paid(*psbt), std::set<std::uint32_t>{1}) << row.value;
    EXPECT_EQ(psbt->inputs.size(), 1 + row.extra) << row.value;
    EXPECT_GE(psbt->unsigned_tx.outputs.front().value.to_sat(), 330u) << row.value;
    expect_within_limits(*psbt, std::to_string(row.value));
  }
}

// A request beyond one session's limits while small honest requests keep
// coming, one before each session: the sessions paying them spend as many
// small UTXOs into their change as their requests bear, and the large
// request is paid in the end; every small request is paid once.
TEST(SessionSelection, ALargeRequestIsPaidUnderAStreamOfSmallOnes) {
  for (const std::uint64_t small : {5'000u, 6'000u, 100'000u}) {
    std::vector<SpendableUtxo> wallet = pegins(0, 1'800, 20'000);
    std::uint32_t next_outpoint = 10'000;
    const PegoutOutput large = request(0, 35'000'000);
    std::vector<PegoutOutput> pending = {large};
    std::multiset<std::uint32_t> paid_ids;
    std::size_t sessions = 0;
    for (std::uint32_t n = 1; n <= 30 && !paid_ids.contains(large.id.index); ++n) {
      pending.push_back(request(n, small));
      auto psbt = select_coins(wallet, {}, pending, kRate, kChange);
      ASSERT_TRUE(psbt) << small << ", session " << n << ": " << psbt.error().display();
      expect_within_limits(*psbt, "session " + std::to_string(n));
      const auto ids = paid(*psbt);
      paid_ids.insert(ids.begin(), ids.end());
      std::erase_if(pending, [&](const PegoutOutput& p) { return ids.contains(p.id.index); });
      apply(*psbt, wallet, next_outpoint);
      ++sessions;
    }
    EXPECT_TRUE(paid_ids.contains(large.id.index)) << small << ": the large request is still pending";
    for (const auto id : paid_ids) EXPECT_EQ(paid_ids.count(id), 1u) << small << ": request " << id;
    EXPECT_LE(sessions, 6u) << small;
    std::cout << "[ large request paid in session " << sessions << " beside requests of " << small << " sat ]\n";
  }
}

}  // namespace
}  // namespace selvane::wallet
