// What a session may spend and what its requests are priced from while
// transactions are in flight: the settled wallet, the fewest inputs that
// conflict with the payments a session replaces, and the builder's session
// over them, which every signer signs and validation accepts.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "util/hex.h"
#include "wallet/coin_selection.h"
#include "wallet/psbt_fields.h"
#include "wallet/session_funds.h"
#include "wallet/session_terms.h"
#include "wallet/validation.h"

namespace selvane::wallet {
namespace {

const bitcoin::Script kChange(*util::from_hex("5120" + std::string(64, 'c')));
constexpr std::uint64_t kRate = 2'500;  // 10 sat/vB
constexpr std::uint64_t kLarge = 60'000'000;

bitcoin::OutPoint outpoint(std::uint32_t n, std::uint8_t fill = 0xa7) {
  std::array<std::uint8_t, 32> txid{};
  txid.fill(fill);
  for (std::size_t b = 0; b < 4; ++b) txid[b] = static_cast<std::uint8_t>(n >> (8 * b));
  return {bitcoin::Txid::from_bytes(txid), 0};
}

util::PegoutId pegout_id(std::uint32_t n) {
  util::PegoutId id;
  id.tx_hash.fill(0x3c);
  id.index = n;
  return id;
}

bitcoin::Script request_script(std::uint32_t n) {
  bitcoin::Bytes script(34, static_cast<std::uint8_t>(n));
  script[0] = 0x51;
  script[1] = 0x20;
  return bitcoin::Script(std::move(script));
}

PegoutOutput request(std::uint32_t n, std::uint64_t value) { return {pegout_id(n), request_script(n), value}; }

std::set<bitcoin::OutPoint> spent(const bitcoin::Psbt& psbt) {
  std::set<bitcoin::OutPoint> out;
  for (const auto& in : psbt.unsigned_tx.inputs) out.insert(in.previous_output);
  return out;
}

// The store's UTXO records and its tracked transactions.
struct Store {
  UtxoMap utxos;
  std::vector<database::Tx> tracked;
  std::set<bitcoin::Txid> released;

  bitcoin::OutPoint add(std::uint32_t n, std::uint64_t value) {
    const bitcoin::OutPoint at = outpoint(n);
    utxos[at] = database::Utxo{at, {bitcoin::Amount{value}, kChange}, std::nullopt, 0};
    return at;
  }

  // A signed payment of `pays` spending `inputs`, with `change` sat of
  // change (none when 0); `tag` tells payments with the same inputs apart.
  const database::Tx& pay(const std::vector<bitcoin::OutPoint>& inputs, const std::vector<PegoutOutput>& pays,
                          std::uint64_t change, std::uint32_t tag = 0) {
    database::Tx t;
    t.tx.version = 2;
    for (const auto& in : inputs) t.tx.inputs.push_back({in, {}, 0xfffffffd, {}});
    for (const auto& p : pays) {
      t.pegout_idxs.push_back(t.tx.outputs.size());
      t.pegout_requests.push_back({p.id, p.spk.bytes(), p.value, 1, std::nullopt});
      t.tx.outputs.push_back({bitcoin::Amount{p.value - 1'000}, p.spk});
    }
    if (change > 0) {
      t.change_idxs.push_back(t.tx.outputs.size());
      t.tx.outputs.push_back({bitcoin::Amount{change}, kChange});
    }
    t.tx.lock_time = tag;
    t.txid = t.tx.txid();
    tracked.push_back(std::move(t));
    return tracked.back();
  }

  // The members signed `psbt`, whose first outputs pay `pays` in order.
  const database::Tx& track(const bitcoin::Psbt& psbt, const std::vector<PegoutOutput>& pays) {
    database::Tx t;
    t.tx = psbt.unsigned_tx;
    for (std::size_t i = 0; i < pays.size(); ++i) {
      t.pegout_idxs.push_back(i);
      t.pegout_requests.push_back({pays[i].id, pays[i].spk.bytes(), pays[i].value, 1, std::nullopt});
    }
    if (const auto change = change_output_index(t.tx.outputs, kChange)) t.change_idxs.push_back(*change);
    t.txid = t.tx.txid();
    tracked.push_back(std::move(t));
    return tracked.back();
  }

  // `psbt` confirms: its inputs are spent, its change is a UTXO, and no
  // tracked transaction spending one of its inputs can confirm any more.
  void confirm(const bitcoin::Psbt& psbt) {
    const std::set<bitcoin::OutPoint> inputs = spent(psbt);
    for (const auto& at : inputs) utxos.erase(at);
    const auto& outputs = psbt.unsigned_tx.outputs;
    if (const auto change = change_output_index(outputs, kChange)) {
      const bitcoin::OutPoint at{psbt.unsigned_tx.txid(), static_cast<std::uint32_t>(*change)};
      utxos[at] = database::Utxo{at, outputs[*change], std::nullopt, 0};
    }
    std::erase_if(tracked, [&](const database::Tx& t) {
      const bool conflicted = std::any_of(t.tx.inputs.begin(), t.tx.inputs.end(),
                                          [&](const auto& in) { return inputs.contains(in.previous_output); });
      if (conflicted) released.erase(t.txid);
      return conflicted;
    });
  }

  SessionFunds funds(const std::vector<PegoutOutput>& pending) const {
    std::set<util::PegoutId> ids;
    for (const auto& p : pending) ids.insert(p.id);
    return session_funds(utxos, tracked, ids, released);
  }
};

std::string sorted(std::string s) {
  std::sort(s.begin(), s.end());
  return s;
}

std::multiset<std::uint64_t> settled_of(const SessionFunds& funds) {
  const auto values = settled_values(funds);
  return {values.begin(), values.end()};
}

std::set<std::uint32_t> paid(const bitcoin::Psbt& psbt) {
  std::set<std::uint32_t> ids;
  for (const auto& output : psbt.outputs)
    if (auto id = get_output_pegout_id(output)) ids.insert(id->index);
  return ids;
}

// What every signer holding `funds` checks of the builder's session: within
// the limits, every share within twice its request's lone cost priced from
// the settled wallet, no more fee than it pays out, and a conflict with
// every tracked payment of a request it pays.
void expect_signed(const bitcoin::Psbt& psbt, const SessionFunds& funds, const std::vector<database::Tx>& tracked) {
  EXPECT_FALSE(exceeded_session_limit(psbt));
  std::vector<util::PegoutId> ids;
  for (const auto& output : psbt.outputs)
    if (auto id = get_output_pegout_id(output)) ids.push_back(*id);
  const auto charged =
      exceeded_session_charge(psbt, WalletValues(settled_values(funds)), kRate, kChange, required_values(funds, ids));
  EXPECT_FALSE(charged) << charged->display();
  const auto fee = psbt.fee();
  ASSERT_TRUE(fee);
  std::uint64_t out = 0;
  for (const auto& o : psbt.unsigned_tx.outputs) out += o.value.sat;
  EXPECT_TRUE(fee_within_outputs(fee->sat, out));
  const std::set<util::PegoutId> paid_ids(ids.begin(), ids.end());
  for (const auto& t : tracked) EXPECT_FALSE(paid_without_conflict(t, spent(psbt), paid_ids));
}

// The settled wallet is the wallet once every signed transaction confirms.
TEST(SettledWallet, IsTheWalletOnceEverySignedTransactionConfirms) {
  const PegoutOutput a = request(1, 100'000);
  struct Row {
    std::string what;
    bool change;                          // the payment of A has change
    bool a_pending;                       // A is pending again: the payment is replaced
    bool released;                        // the payment gave A back
    bool rival;                           // a second payment of A, in flight, spends L too
    std::multiset<std::uint64_t> settled;
  };
  const std::uint64_t change = kLarge - 100'000;
  const std::vector<Row> rows = {
      {"in flight: its change counted, its input not", true, false, false, false, {20'000, change}},
      {"in flight without change: nothing of it", false, false, false, false, {20'000}},
      {"replaced: its input counted, its change not", true, true, false, false, {20'000, kLarge}},
      {"released, A paid by another: its input counted, its change not", true, false, true, false, {20'000, kLarge}},
      {"two in flight spending L: one change", true, false, false, true, {20'000, change + 500}},
  };
  for (const Row& row : rows) {
    Store store;
    const auto large = store.add(0, kLarge);
    store.add(1, 20'000);
    const auto& first = store.pay({large}, {a}, row.change ? change : 0);
    if (row.released) store.released.insert(first.txid);
    if (row.rival) store.pay({large}, {a}, change + 500, 1);
    const SessionFunds funds = store.funds(row.a_pending ? std::vector{a} : std::vector<PegoutOutput>{});
    EXPECT_EQ(settled_of(funds), row.settled) << row.what;
  }
}

// A released payment holds nothing back: it is priced as if it never
// confirms. Its inputs that no live payment spends are settled and any
// session may spend them, whether its request is pending again or paid by
// a live payment; its change never counts. Released payments have the
// larger change here, so that one taking part in the choice of which
// change counts would push the live one's out.
TEST(SettledWallet, HoldsWhatAReleasedPaymentSpendsAndNoneOfItsChange) {
  const PegoutOutput a = request(1, 100'000), b = request(2, 100'000);
  // UTXOs by letter: u the large one, x, y, z, w, and o that no payment
  // spends; the store holds those a row names.
  struct Payment {
    std::string inputs;
    char pays;
    std::uint64_t change;
    bool released;
  };
  struct Row {
    std::string what;
    std::vector<Payment> payments;
    bool a_pending;
    std::multiset<std::uint64_t> settled;
    std::string optional;               // what a session may spend
    std::vector<std::string> replaced;  // the inputs of each replaced payment
  };
  const std::vector<Row> rows = {
      {"released, A paid again through one of its inputs",
       {{"ux", 'A', 555'000, true}, {"xyz", 'A', 222'000, false}},
       false, {kLarge, 20'000, 222'000}, "uo", {}},
      {"released, A pending",
       {{"ux", 'A', 555'000, true}},
       true, {kLarge, 30'000, 20'000}, "uxo", {"ux"}},
      {"released, A pending, one of its inputs spent by a live payment of B",
       {{"ux", 'A', 555'000, true}, {"xw", 'B', 222'000, false}},
       true, {kLarge, 20'000, 222'000}, "uo", {"u"}},
      {"released, A paid again, one of its inputs spent by a live payment of B",
       {{"uxy", 'A', 555'000, true}, {"xw", 'B', 222'000, false}, {"yz", 'A', 333'000, false}},
       false, {kLarge, 20'000, 222'000, 333'000}, "uo", {}},
      {"two released and a live payment of A spending one input in common",
       {{"xu", 'A', 555'000, true}, {"xy", 'A', 444'000, true}, {"xz", 'A', 333'000, false}},
       false, {kLarge, 40'000, 20'000, 333'000}, "uyo", {}},
  };
  for (const Row& row : rows) {
    // The UTXOs the row names, and o.
    Store store;
    std::map<char, bitcoin::OutPoint> at;
    const std::map<char, std::uint64_t> values = {
        {'u', kLarge}, {'x', 30'000}, {'y', 40'000}, {'z', 50'000}, {'w', 70'000}, {'o', 20'000}};
    std::string named = "o";
    for (const Payment& p : row.payments) named += p.inputs;
    for (const char letter : named)
      if (!at.contains(letter)) at[letter] = store.add(static_cast<std::uint32_t>(letter), values.at(letter));
    // In letter order; an outpoint not named above shows as '?'.
    const auto letters = [&](const std::vector<bitcoin::OutPoint>& outpoints) {
      std::string out;
      for (const auto& outpoint : outpoints) {
        const auto found = std::find_if(at.begin(), at.end(), [&](const auto& e) { return e.second == outpoint; });
        out += found == at.end() ? '?' : found->first;
      }
      return sorted(out);
    };
    for (std::uint32_t i = 0; i < row.payments.size(); ++i) {
      const Payment& p = row.payments[i];
      std::vector<bitcoin::OutPoint> inputs;
      for (const char letter : p.inputs) inputs.push_back(at.at(letter));
      const auto& t = store.pay(inputs, {p.pays == 'A' ? a : b}, p.change, i);
      if (p.released) store.released.insert(t.txid);
    }
    const SessionFunds funds = store.funds(row.a_pending ? std::vector{a} : std::vector<PegoutOutput>{});
    EXPECT_EQ(settled_of(funds), row.settled) << row.what;
    std::vector<bitcoin::OutPoint> optional;
    for (const auto& [outpoint, utxo] : funds.optional) optional.push_back(outpoint);
    EXPECT_EQ(letters(optional), sorted(row.optional)) << row.what;
    std::vector<std::string> replaced, want_replaced;
    for (const auto& r : funds.replaced) replaced.push_back(letters(r.inputs));
    for (const std::string& r : row.replaced) want_replaced.push_back(sorted(r));
    EXPECT_EQ(replaced, want_replaced) << row.what;
  }
}

// A live payment spending the change of another: that change is the
// spender's input, not the wallet's, and only the spender's change counts.
// Once the spender is released, the change it spent counts again.
TEST(SettledWallet, CountsAChangeThatALivePaymentSpendsOnlyOnce) {
  const PegoutOutput a = request(1, 100'000), b = request(2, 100'000);
  Store store;
  const auto large = store.add(0, kLarge);
  const bitcoin::Txid first = store.pay({large}, {a}, kLarge - 100'000).txid;
  const bitcoin::Txid second = store.pay({{first, 1}}, {b}, kLarge - 200'000).txid;
  EXPECT_EQ(settled_of(store.funds({})), std::multiset<std::uint64_t>{kLarge - 200'000});
  store.released.insert(second);
  EXPECT_EQ(settled_of(store.funds({})), std::multiset<std::uint64_t>{kLarge - 100'000});
}

// A replacement spends the fewest inputs conflicting with every payment it
// replaces, whatever their number.
TEST(ConflictingInputs, AreTheFewestThatConflictWithEveryPaymentReplaced) {
  const PegoutOutput a = request(1, 100'000), b = request(2, 100'000);
  struct Row {
    std::string what;
    std::size_t payments_of_a;  // each spending L and a pegin of its own
    bool b_from_its_own;        // a payment of B spending one pegin alone
    bool triangle;              // three payments of A pairwise sharing one of three pegins
  };
  const std::vector<Row> rows = {
      {"one payment of A", 1, false, false},
      {"three payments of A", 3, false, false},
      {"forty payments of A", 40, false, false},
      {"three of A and one of B", 3, true, false},
      {"a triangle of payments of A", 0, false, true},
  };
  for (const Row& row : rows) {
    Store store;
    const auto large = store.add(0, kLarge);
    std::vector<bitcoin::OutPoint> own;
    for (std::uint32_t i = 0; i < 50; ++i) own.push_back(store.add(100 + i, 20'000));
    for (std::size_t i = 0; i < row.payments_of_a; ++i) store.pay({own[i], large}, {a}, kLarge - 80'000);
    if (row.b_from_its_own) store.pay({own[49]}, {b}, 0);
    if (row.triangle) {
      store.pay({own[0], own[1]}, {a}, 0);
      store.pay({own[1], own[2]}, {a}, 0);
      store.pay({own[0], own[2]}, {a}, 0);
    }
    const SessionFunds funds = store.funds({a, b});
    const auto of = [&](std::set<util::PegoutId> ids) {
      std::set<bitcoin::OutPoint> out;
      for (const auto& [at, utxo] : conflicting_inputs(funds, ids)) out.insert(at);
      return out;
    };
    if (row.triangle) {
      EXPECT_EQ(of({a.id}).size(), 2u) << row.what;
      continue;
    }
    EXPECT_EQ(of({a.id}), std::set{large}) << row.what;
    EXPECT_EQ(required_values(funds, std::vector{a.id}).at(a.id), std::vector<std::uint64_t>{kLarge}) << row.what;
    if (row.b_from_its_own) {
      EXPECT_EQ(of({b.id}), std::set{own[49]}) << row.what;
      EXPECT_EQ(of({a.id, b.id}), (std::set{large, own[49]})) << row.what;
    } else {
      EXPECT_TRUE(of({b.id}).empty()) << row.what;
    }
  }
}

// A relayer has the members sign k payments of A, each spending the large
// UTXO and a 20,000-sat pegin of its own, and broadcasts none; A is pending
// again beside honest requests B and C. The session pays all three from the
// large UTXO alone, and every signer signs it.
TEST(SelectSession, WithheldPaymentsOfARequestKeepNothingUnpaid) {
  const PegoutOutput a = request(1, 100'000), b = request(2, 100'000), c = request(3, 5'000);
  for (const std::size_t k : {1u, 3u, 24u, 1'400u}) {
    Store store;
    const auto large = store.add(0, kLarge);
    for (std::uint32_t i = 0; i < k; ++i) store.pay({store.add(100 + i, 20'000), large}, {a}, kLarge - 80'000);
    for (auto& t : store.tracked) store.released.insert(t.txid);
    const SessionFunds funds = store.funds({a, b, c});
    auto psbt = select_session(funds, std::vector{a, b, c}, kRate, kChange);
    ASSERT_TRUE(psbt) << k << ": " << psbt.error().display();
    EXPECT_EQ(paid(*psbt), (std::set<std::uint32_t>{1, 2, 3})) << k;
    EXPECT_EQ(spent(*psbt), std::set{large}) << k;
    expect_signed(*psbt, funds, store.tracked);
  }
}

// Withheld payments of one request each, from a pegin of its own: a session
// has to conflict only with the payments of the requests it pays, so fresh
// requests are paid whatever the withheld ones need.
TEST(SelectSession, RequestsPaidAndWithheldEachForceNoInputOnOthers) {
  Store store;
  store.add(0, 10'000'000);
  std::vector<PegoutOutput> pending;
  // 300 requests of 1,000 sat, each paid once from a 1,000-sat pegin (no
  // session pays it again within its bound), then two fresh requests.
  for (std::uint32_t i = 0; i < 300; ++i) {
    pending.push_back(request(10 + i, 1'000));
    store.pay({store.add(100 + i, 1'000)}, {pending.back()}, 0);
  }
  for (auto& t : store.tracked) store.released.insert(t.txid);
  pending.push_back(request(1, 200'000));
  pending.push_back(request(2, 300'000));
  const SessionFunds funds = store.funds(pending);
  auto psbt = select_session(funds, pending, kRate, kChange);
  ASSERT_TRUE(psbt) << psbt.error().display();
  EXPECT_EQ(paid(*psbt), (std::set<std::uint32_t>{1, 2}));
  EXPECT_EQ(spent(*psbt).size(), 1u);
  expect_signed(*psbt, funds, store.tracked);
}

// `released` requests of `value` sat each paid alone from a pegin of
// 10,000 sat (with change when the request is smaller), by a payment the
// members signed and that was then released, and three fresh requests paid
// from a large UTXO. Session after session is
// built, signed and confirmed (the released payments it conflicts with
// drop out): every request is paid once, in about as many sessions as 500
// pegouts a session take, and no tracked payment is left.
void expect_all_paid_again(std::uint32_t released, std::uint64_t value) {
  Store store;
  store.add(0, 10'000'000);
  std::vector<PegoutOutput> pending;
  std::vector<bitcoin::OutPoint> pegins;
  for (std::uint32_t i = 0; i < released; ++i) {
    pending.push_back(request(10 + i, value));
    pegins.push_back(store.add(100 + i, 10'000));
  }
  // Every payment is one the members signed: its share within its bound
  // over the wallet they held then (the wallet before any payment, the
  // same for each: a released payment of a pending request holds nothing
  // back), and no more fee than it pays out.
  const WalletValues before(settled_values(store.funds(pending)));
  for (std::uint32_t i = 0; i < released; ++i) {
    const std::vector<SpendableUtxo> pegin{{pegins[i], store.utxos.at(pegins[i]).output, std::nullopt}};
    auto lone = apply_fee_to_pegouts(pegin, std::vector{pending[i]}, kChange, kRate);
    ASSERT_TRUE(lone && lone->dropped.empty());
    const auto refused = exceeded_session_charge(lone->psbt, before, kRate, kChange);
    ASSERT_FALSE(refused) << refused->display();
    std::uint64_t out = 0;
    for (const auto& o : lone->psbt.unsigned_tx.outputs) out += o.value.sat;
    ASSERT_TRUE(fee_within_outputs(lone->psbt.fee()->sat, out));
    store.released.insert(store.track(lone->psbt, {pending[i]}).txid);
  }
  for (std::uint32_t i = 1; i <= 3; ++i) pending.push_back(request(i, 100'000 * i));
  const std::size_t requests = pending.size();
  const std::size_t most = (requests + kMaxPegoutsPerSession - 1) / kMaxPegoutsPerSession + 1;

  std::map<util::PegoutId, std::size_t> times_paid;
  std::size_t sessions = 0;
  while (!pending.empty() && sessions < most) {
    const SessionFunds funds = store.funds(pending);
    auto psbt = select_session(funds, pending, kRate, kChange);
    ASSERT_TRUE(psbt) << "session " << sessions + 1 << " with " << pending.size()
                      << " pending: " << psbt.error().display();
    ++sessions;
    expect_signed(*psbt, funds, store.tracked);
    std::set<util::PegoutId> paid_now;
    for (const auto& output : psbt->outputs)
      if (auto id = get_output_pegout_id(output)) {
        ++times_paid[*id];
        paid_now.insert(*id);
      }
    std::erase_if(pending, [&](const PegoutOutput& p) { return paid_now.contains(p.id); });
    store.confirm(*psbt);
  }
  EXPECT_TRUE(pending.empty()) << pending.size() << " unpaid after " << sessions << " sessions";
  EXPECT_EQ(times_paid.size(), requests);
  EXPECT_TRUE(std::all_of(times_paid.begin(), times_paid.end(), [](const auto& e) { return e.second == 1; }));
  EXPECT_TRUE(store.tracked.empty()) << store.tracked.size() << " tracked";
}

TEST(SelectSession, ReleasedPaymentsOfDistinctRequestsAreAllPaidAgain) {
  struct Row {
    std::uint32_t released;
    std::uint64_t value;
  };
  for (const Row row : {Row{3, 10'000}, Row{1'000, 10'000}, Row{1'100, 1'900}, Row{1'600, 10'000}, Row{1'800, 10'000}}) {
    SCOPED_TRACE(std::to_string(row.released) + " released of " + std::to_string(row.value) + " sat");
    expect_all_paid_again(row.released, row.value);
  }
}

// A session paying A from the large UTXO is signed and withheld. B's
// payment alone then costs one input, its share of the withheld session's
// change: a relayer's PSBT paying B from 101 pegins of 2,000 sat is refused,
// and the builder lets B wait for that change rather than pay it from them.
// Once the withheld payment gives A back, A and B are paid from the large
// UTXO.
TEST(SelectSession, AWithheldSessionSetsNoLoneCost) {
  const PegoutOutput a = request(1, 100'000), b = request(2, 100'000);
  Store store;
  const auto large = store.add(0, kLarge);
  std::vector<SpendableUtxo> small;
  for (std::uint32_t i = 0; i < 101; ++i) {
    const auto at = store.add(100 + i, 2'000);
    small.push_back({at, store.utxos.at(at).output, std::nullopt});
  }
  const auto& withheld = store.pay({large}, {a}, kLarge - 100'000);

  const SessionFunds in_flight = store.funds({b});
  const WalletValues settled(settled_values(in_flight));
  auto relayed = apply_fee_to_pegouts(small, std::vector{b}, kChange, kRate);
  ASSERT_TRUE(relayed) << relayed.error().display();
  const auto lone = lone_cost(settled, b.value, b.spk, kRate, kChange);
  ASSERT_TRUE(lone);
  EXPECT_EQ(*lone, 1'540u);
  const auto refused = exceeded_session_charge(relayed->psbt, settled, kRate, kChange);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->kind, SessionChargeExceeded::Kind::AboveBound);
  EXPECT_EQ(refused->lone, 1'540u);

  auto waits = select_session(in_flight, std::vector{b}, kRate, kChange);
  ASSERT_FALSE(waits);
  EXPECT_TRUE(waits.error().is<coin_selection_error::NoViableOutputs>()) << waits.error().display();

  store.released.insert(withheld.txid);
  const SessionFunds given_back = store.funds({a, b});
  auto psbt = select_session(given_back, std::vector{a, b}, kRate, kChange);
  ASSERT_TRUE(psbt) << psbt.error().display();
  EXPECT_EQ(paid(*psbt), (std::set<std::uint32_t>{1, 2}));
  EXPECT_EQ(spent(*psbt), std::set{large});
  expect_signed(*psbt, given_back, store.tracked);
}

// Pegins worth less than twice their input's fee: any session paying 5,000
// sat requests from them pays more in fees than it pays out, which
// validation refuses. The builder answers that nothing is payable now,
// with or without an older request of 500,000 sat before them. With
// 20,000-sat pegins beside them the session pays the 5,000-sat requests,
// whether the older one waits (no session pays it within what it pays out,
// though beside them it would bear the share) or is paid first.
TEST(SelectSession, NoSessionPaysMoreFeeThanItPaysOut) {
  struct Row {
    std::uint32_t larger_pegins;  // of 20,000 sat
    bool older;
    std::set<std::uint32_t> paid;  // none: nothing is payable
  };
  const std::vector<Row> rows = {
      {0, false, {}}, {0, true, {}}, {3, true, {1, 2, 3}}, {10, false, {1, 2, 3}}, {10, true, {9}},
  };
  for (const Row& row : rows) {
    const std::string what =
        std::to_string(row.larger_pegins) + " pegins of 20,000 sat, " + (row.older ? "with" : "without") + " 500,000";
    Store store;
    for (std::uint32_t i = 0; i < 600; ++i) store.add(i, 1'000);
    for (std::uint32_t i = 0; i < row.larger_pegins; ++i) store.add(1'000 + i, 20'000);
    std::vector<PegoutOutput> pending;
    if (row.older) pending.push_back(request(9, 500'000));
    for (std::uint32_t i = 1; i <= 3; ++i) pending.push_back(request(i, 5'000));
    const SessionFunds funds = store.funds(pending);
    auto psbt = select_session(funds, pending, kRate, kChange);
    if (row.paid.empty()) {
      ASSERT_FALSE(psbt) << what;
      EXPECT_TRUE(psbt.error().is<coin_selection_error::NoViableOutputs>()) << what << ": " << psbt.error().display();
      continue;
    }
    ASSERT_TRUE(psbt) << what << ": " << psbt.error().display();
    EXPECT_EQ(paid(*psbt), row.paid) << what;
    expect_signed(*psbt, funds, store.tracked);
  }
}

// O (300,000 sat) costs one input alone once a change in flight confirms,
// but now needs dozens of 5,000-sat pegins: no session pays it within its
// bound. N (50,000 sat) is paid alone from the 100,000-sat UTXO. Together
// neither bears the share; O waits, not N.
TEST(SelectSession, ARequestNoSessionPaysAloneWaitsBeforeTheNewest) {
  Store store;
  store.add(0, 100'000);
  for (std::uint32_t i = 0; i < 200; ++i) store.add(100 + i, 5'000);
  const PegoutOutput paid_before = request(7, 100'000);
  store.pay({store.add(1, 1'200'000)}, {paid_before}, 1'100'000);
  const PegoutOutput o = request(1, 300'000), n = request(2, 50'000);
  const SessionFunds funds = store.funds({o, n});
  auto psbt = select_session(funds, std::vector{o, n}, kRate, kChange);
  ASSERT_TRUE(psbt) << psbt.error().display();
  EXPECT_EQ(paid(*psbt), std::set<std::uint32_t>{2});
  expect_signed(*psbt, funds, store.tracked);
}

// Each replaced request takes its place with the inputs its own payment must
// spend: a request paid by four released transactions, each from a pegin of
// its own, spends all four again. A session takes the oldest such requests
// up to the weight limit, beside the fresh ones that still fit: at the edge
// it pays every one, one request past it the newest waits, and of a crowd
// of three times as many it pays the oldest that fit.
TEST(SelectSession, ReplacedRequestsFillASessionUpToTheWeightLimitOldestFirst) {
  constexpr std::size_t kClaims = 4;
  const std::uint64_t output = output_weight(request_script(0));
  ASSERT_EQ(output, output_weight(kChange));
  // n requests with their outputs and the change, from their 4n inputs.
  const auto weight = [&](std::size_t n) { return session_weight({kClaims * n, n + 1, (n + 1) * output}); };
  std::size_t edge = 0;
  while (weight(edge + 1) <= kMaxSessionWeight) ++edge;
  ASSERT_LT(edge, kMaxPegoutsPerSession);

  for (const std::size_t count : {edge, edge + 1, 3 * edge}) {
    Store store;
    store.add(0, 10'000'000);
    std::vector<PegoutOutput> pending;
    for (std::uint32_t i = 0; i < count; ++i) {
      pending.push_back(request(10 + i, 100'000));
      for (std::uint32_t c = 0; c < kClaims; ++c)
        store.pay({store.add(100 + i * kClaims + c, 110'000)}, {pending.back()}, 9'000);
    }
    for (const auto& t : store.tracked) store.released.insert(t.txid);
    const PegoutOutput fresh = request(1, 50'000);
    pending.push_back(fresh);
    const SessionFunds funds = store.funds(pending);
    auto psbt = select_session(funds, pending, kRate, kChange);
    ASSERT_TRUE(psbt) << count << ": " << psbt.error().display();
    std::set<std::uint32_t> oldest;
    for (std::uint32_t i = 0; i < std::min(count, edge); ++i) oldest.insert(10 + i);
    const std::set<std::uint32_t> ids = paid(*psbt);
    EXPECT_EQ(std::set<std::uint32_t>(ids.upper_bound(1), ids.end()), oldest) << count << " replaced";
    EXPECT_EQ(spent(*psbt).size(), kClaims * std::min(count, edge) + (ids.contains(1) ? 1 : 0)) << count;
    expect_signed(*psbt, funds, store.tracked);
    if (count == edge) {
      const auto signed_weight = predicted_weight(*psbt);
      ASSERT_TRUE(signed_weight);
      EXPECT_LE(*signed_weight, kMaxSessionWeight);
    }
  }
}

}  // namespace
}  // namespace selvane::wallet
