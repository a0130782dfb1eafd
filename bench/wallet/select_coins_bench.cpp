// Coin selection and PSBT building for a full session (500 pegouts) over
// growing UTXO sets, and behind growing lists of pegouts no session pays,
// next to one libsecp256k1 BIP 340 signature
// (BM_Bip340SignBaseline) measured in the same run: divide each figure by
// the baseline to compare across machines.
#include <benchmark/benchmark.h>
#include <secp256k1.h>
#include <secp256k1_extrakeys.h>
#include <secp256k1_schnorrsig.h>

#include <array>
#include <random>
#include <set>
#include <vector>

#include "wallet/coin_selection.h"
#include "wallet/psbt_fields.h"
#include "wallet/session_funds.h"

namespace selvane::wallet {
namespace {

void BM_Bip340SignBaseline(benchmark::State& state) {
  secp256k1_context* ctx = secp256k1_context_create(SECP256K1_CONTEXT_NONE);
  std::array<std::uint8_t, 32> secret{}, message{}, aux{};
  secret.fill(0x42);
  message.fill(0x17);
  secp256k1_keypair keypair;
  if (secp256k1_keypair_create(ctx, &keypair, secret.data()) != 1) state.SkipWithError("keypair");
  std::array<std::uint8_t, 64> signature{};
  for (auto _ : state) {
    ++aux[0];
    benchmark::DoNotOptimize(
        secp256k1_schnorrsig_sign32(ctx, signature.data(), message.data(), &keypair, aux.data()));
  }
  secp256k1_context_destroy(ctx);
}
BENCHMARK(BM_Bip340SignBaseline);

bitcoin::Script p2tr(std::uint8_t fill) {
  bitcoin::Bytes bytes(34, fill);
  bytes[0] = 0x51;
  bytes[1] = 0x20;
  return bitcoin::Script(std::move(bytes));
}

std::vector<SpendableUtxo> make_utxos(std::size_t count, std::mt19937_64& gen) {
  std::uniform_int_distribution<std::uint64_t> value(10'000, 1'000'000);
  std::vector<SpendableUtxo> utxos(count);
  for (std::size_t i = 0; i < count; ++i) {
    std::array<std::uint8_t, 32> txid{};
    for (auto& b : txid) b = static_cast<std::uint8_t>(gen());
    utxos[i].outpoint = {bitcoin::Txid::from_bytes(txid), static_cast<std::uint32_t>(i % 4)};
    utxos[i].output = {bitcoin::Amount{value(gen)}, p2tr(0xcc)};
    util::EvmAddress address;
    address.bytes.fill(static_cast<std::uint8_t>(i));
    utxos[i].eth_address = address;
  }
  return utxos;
}

std::vector<PegoutOutput> make_pegouts(std::size_t count, std::mt19937_64& gen) {
  std::uniform_int_distribution<std::uint64_t> value(20'000, 100'000);
  std::vector<PegoutOutput> pegouts(count);
  for (std::size_t i = 0; i < count; ++i) {
    pegouts[i].id.tx_hash.fill(static_cast<std::uint8_t>(i));
    pegouts[i].id.index = static_cast<std::uint32_t>(i);
    pegouts[i].spk = p2tr(static_cast<std::uint8_t>(i % 200));
    pegouts[i].value = value(gen);
  }
  return pegouts;
}

// 500 pegouts at 10 sat/vB; the argument is the number of UTXOs.
void BM_SelectCoins500Pegouts(benchmark::State& state) {
  std::mt19937_64 gen(1);
  const auto utxos = make_utxos(static_cast<std::size_t>(state.range(0)), gen);
  const auto pegouts = make_pegouts(500, gen);
  const bitcoin::Script change = p2tr(0xee);
  std::mt19937_64 rng(2);
  for (auto _ : state) {
    auto psbt = select_coins(utxos, {}, pegouts, 2'500, change, rng);
    if (!psbt) state.SkipWithError(psbt.error().display().c_str());
    benchmark::DoNotOptimize(psbt);
  }
}
BENCHMARK(BM_SelectCoins500Pegouts)->Arg(1'000)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMillisecond);

// 499 payable pegouts, then as many as the argument of 700 sat (above the
// taproot dust threshold, below it after any fee share at 10 sat/vB), then
// one more payable, over 1,000 UTXOs: the session pays the 499 and the last.
// Compare 100,000 behind the payable ones with 501 (1,000 pending in all):
// the selection reads the pending list once, so the ratio follows the list's
// length, not its square.
void BM_SelectCoinsBehindDustAfterTheirShare(benchmark::State& state) {
  std::mt19937_64 gen(1);
  const auto utxos = make_utxos(1'000, gen);
  auto pegouts = make_pegouts(499, gen);
  const auto dust = static_cast<std::uint32_t>(state.range(0));
  for (std::uint32_t i = 0; i <= dust; ++i) {
    PegoutOutput pegout;
    pegout.id.tx_hash.fill(0xd5);
    pegout.id.index = i;
    pegout.spk = p2tr(0xd5);
    pegout.value = i < dust ? 700 : 1'000'000;
    pegouts.push_back(std::move(pegout));
  }
  const bitcoin::Script change = p2tr(0xee);
  for (auto _ : state) {
    auto psbt = select_coins(utxos, {}, pegouts, 2'500, change);
    if (!psbt || psbt->outputs.size() != 501) state.SkipWithError("the session does not pay the 499 and the last");
    benchmark::DoNotOptimize(psbt);
  }
}
BENCHMARK(BM_SelectCoinsBehindDustAfterTheirShare)->Arg(501)->Arg(100'000)->Unit(benchmark::kMillisecond);

// As many requests as the argument of 762 sat to P2TR scripts, then an
// honest one, over 300 UTXOs of 20,000 sat at 10 sat/vB. The crowd passes the
// filter taken before the first round (a session without change would pay
// them) and falls below dust in every session that has a change output;
// the session pays the honest request. Compare 100,000 with 1,000: the
// ratio follows the list's length.
void BM_SelectCoinsBehindACrowdAtTheDustEdge(benchmark::State& state) {
  std::vector<SpendableUtxo> utxos(300);
  for (std::size_t i = 0; i < utxos.size(); ++i) {
    std::array<std::uint8_t, 32> txid{};
    txid[0] = static_cast<std::uint8_t>(i);
    txid[1] = static_cast<std::uint8_t>(i >> 8);
    utxos[i].outpoint = {bitcoin::Txid::from_bytes(txid), 0};
    utxos[i].output = {bitcoin::Amount{20'000}, p2tr(0xcc)};
  }
  std::vector<PegoutOutput> pegouts;
  const auto crowd = static_cast<std::uint32_t>(state.range(0));
  for (std::uint32_t i = 0; i <= crowd; ++i) {
    PegoutOutput pegout;
    pegout.id.tx_hash.fill(0xd6);
    pegout.id.index = i;
    pegout.spk = p2tr(static_cast<std::uint8_t>(i));
    pegout.value = i < crowd ? 762 : 1'000'000;
    pegouts.push_back(std::move(pegout));
  }
  const bitcoin::Script change = p2tr(0xee);
  for (auto _ : state) {
    auto psbt = select_coins(utxos, {}, pegouts, 2'500, change);
    const auto first = psbt ? get_output_pegout_id(psbt->outputs.front()) : std::nullopt;
    if (!first || first->index != crowd) state.SkipWithError("the session does not pay the honest request");
    benchmark::DoNotOptimize(psbt);
  }
}
BENCHMARK(BM_SelectCoinsBehindACrowdAtTheDustEdge)->Arg(1'000)->Arg(100'000)->Unit(benchmark::kMillisecond);

// What every signer checks of a session before anything of it is kept or
// any nonce made, in round 1 and again in round 2: its own wallet's values
// sorted once (100,000 UTXOs here), then each of the 500 pegouts' share
// against twice its lone cost. The session is the builder's over that
// wallet, so every pegout is within its bound.
void BM_SignersCharge500PegoutsBothRounds(benchmark::State& state) {
  std::mt19937_64 gen(1);
  const auto utxos = make_utxos(100'000, gen);
  const auto pegouts = make_pegouts(500, gen);
  const bitcoin::Script change = p2tr(0xee);
  auto psbt = select_coins(utxos, {}, pegouts, 2'500, change);
  if (!psbt || pegout_output_count(*psbt) != 500) {
    state.SkipWithError("the builder does not pay the 500 pegouts");
    return;
  }
  std::vector<std::uint64_t> values;
  for (const auto& utxo : utxos) values.push_back(utxo.output.value.sat);
  for (auto _ : state) {
    for (int round = 0; round < 2; ++round) {
      const auto exceeded = exceeded_session_charge(*psbt, WalletValues(values), 2'550, change);
      if (exceeded) state.SkipWithError(exceeded->display().c_str());
      benchmark::DoNotOptimize(exceeded);
    }
  }
}
BENCHMARK(BM_SignersCharge500PegoutsBothRounds)->Unit(benchmark::kMillisecond);

// A store with 100,000 UTXOs (one of them of 600,000,000 sat) and
// `payments` tracked payments (1,400 unless said), withheld and given back,
// each of a pending request: either all of one request, each spending the
// large UTXO and a pegin of its own (range 0), or each of a request of its
// own, spending its own pegin alone (range 1). Beside them 500 fresh
// pegouts, newer than those.
struct WithheldStore {
  UtxoMap utxos;
  std::vector<database::Tx> tracked;
  std::set<util::PegoutId> pending_ids;
  std::vector<PegoutOutput> pending;
  std::set<bitcoin::Txid> released;
  bitcoin::Script change = p2tr(0xee);

  explicit WithheldStore(bool one_request, std::size_t payments = 1'400) {
    std::mt19937_64 gen(1);
    auto list = make_utxos(100'000, gen);
    list[0].output.value = bitcoin::Amount{600'000'000};
    for (const auto& u : list) utxos[u.outpoint] = database::Utxo{u.outpoint, u.output, u.eth_address, 0};
    auto fresh = make_pegouts(500, gen);
    for (std::size_t i = 0; i < payments; ++i) {
      PegoutOutput paid;
      paid.id.tx_hash.fill(0xf1);
      paid.id.tx_hash.back() = 0x0f;  // no fresh pegout's id (all its bytes alike) is one of these
      paid.id.index = static_cast<std::uint32_t>(one_request ? 0 : i);
      paid.spk = p2tr(0xf1);
      paid.value = 50'000;
      database::Tx t;
      if (one_request) t.tx.inputs.push_back({list[0].outpoint, {}, 0xfffffffd, {}});
      t.tx.inputs.push_back({list[1 + i].outpoint, {}, 0xfffffffd, {}});
      t.tx.outputs.push_back({bitcoin::Amount{paid.value - 2'000}, paid.spk});
      t.pegout_idxs = {0};
      t.pegout_requests.push_back({paid.id, paid.spk.bytes(), paid.value, 1, std::nullopt});
      t.txid = t.tx.txid();
      released.insert(t.txid);
      tracked.push_back(std::move(t));
      if (pending_ids.insert(paid.id).second) pending.push_back(paid);
    }
    for (auto& p : fresh) {
      pending_ids.insert(p.id);
      pending.push_back(p);
    }
  }
};

// How many of the session's pegouts pay requests a given-back payment paid.
double given_back_paid(const bitcoin::Psbt& psbt) {
  double paid = 0;
  for (const auto& output : psbt.outputs)
    if (auto id = get_output_pegout_id(output); id && id->tx_hash.front() == 0xf1 && id->tx_hash.back() == 0x0f)
      ++paid;
  return paid;
}

// What GetPsbt runs over the store: the funds (settled wallet, conflicting
// inputs) and the session.
void select_session_over(benchmark::State& state, const WithheldStore& store) {
  double given_back = 0;
  for (auto _ : state) {
    const SessionFunds funds = session_funds(store.utxos, store.tracked, store.pending_ids, store.released);
    auto psbt = select_session(funds, store.pending, 2'500, store.change);
    if (!psbt) {
      state.SkipWithError(psbt.error().display().c_str());
      break;
    }
    given_back = given_back_paid(*psbt);
    benchmark::DoNotOptimize(psbt);
  }
  state.counters["given_back_paid"] = given_back;
}

// What every signer runs over the same store, in both rounds, for the
// builder's session: its funds and settled wallet, each request's required
// inputs, and the charge check.
void signers_charge_over(benchmark::State& state, const WithheldStore& store) {
  const SessionFunds built_from = session_funds(store.utxos, store.tracked, store.pending_ids, store.released);
  auto psbt = select_session(built_from, store.pending, 2'500, store.change);
  if (!psbt) {
    state.SkipWithError(psbt.error().display().c_str());
    return;
  }
  std::vector<util::PegoutId> ids;
  for (const auto& output : psbt->outputs)
    if (auto id = get_output_pegout_id(output)) ids.push_back(*id);
  for (auto _ : state) {
    for (int round = 0; round < 2; ++round) {
      const SessionFunds funds = session_funds(store.utxos, store.tracked, store.pending_ids, store.released);
      const auto exceeded = exceeded_session_charge(*psbt, WalletValues(settled_values(funds)), 2'550, store.change,
                                                    required_values(funds, ids));
      if (exceeded) state.SkipWithError(exceeded->display().c_str());
      benchmark::DoNotOptimize(exceeded);
    }
  }
  state.counters["given_back_paid"] = given_back_paid(*psbt);
}

void BM_SelectSession1400Withheld(benchmark::State& state) {
  select_session_over(state, WithheldStore(state.range(0) == 0));
}
BENCHMARK(BM_SelectSession1400Withheld)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_SignersCharge1400Withheld(benchmark::State& state) {
  signers_charge_over(state, WithheldStore(state.range(0) == 0));
}
BENCHMARK(BM_SignersCharge1400Withheld)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// 1,600 given-back payments of requests of their own: more than one
// session spends conflicting inputs for, so the oldest of them are paid
// with the inputs their own payments need, the rest wait.
void BM_SelectSession1600Released(benchmark::State& state) {
  select_session_over(state, WithheldStore(false, 1'600));
}
BENCHMARK(BM_SelectSession1600Released)->Unit(benchmark::kMillisecond);

void BM_SignersCharge1600Released(benchmark::State& state) {
  signers_charge_over(state, WithheldStore(false, 1'600));
}
BENCHMARK(BM_SignersCharge1600Released)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace selvane::wallet
