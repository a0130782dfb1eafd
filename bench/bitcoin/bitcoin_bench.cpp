// Costs of the Bitcoin primitives on a pegout-sized transaction, reported as
// multiples of one BIP 340 verification (libsecp256k1) measured in the same
// run, so that figures compare across machines.
#include <benchmark/benchmark.h>
#include <secp256k1.h>
#include <secp256k1_extrakeys.h>
#include <secp256k1_schnorrsig.h>

#include <algorithm>
#include <chrono>
#include <vector>
#include <random>

#include "bitcoin/psbt.h"
#include "bitcoin/sighash.h"

namespace selvane::bitcoin {
namespace {

using Clock = std::chrono::steady_clock;

struct Schnorr {
  secp256k1_context* ctx = secp256k1_context_create(SECP256K1_CONTEXT_NONE);
  secp256k1_xonly_pubkey pk;
  std::uint8_t sig[64];
  std::uint8_t msg[32] = {1, 2, 3};
  Schnorr() {
    std::uint8_t seckey[32] = {0x42, 0x42, 0x42};
    secp256k1_keypair kp;
    if (!secp256k1_keypair_create(ctx, &kp, seckey) || !secp256k1_keypair_xonly_pub(ctx, &pk, nullptr, &kp) ||
        !secp256k1_schnorrsig_sign32(ctx, sig, msg, &kp, nullptr))
      std::abort();
  }
  bool verify() const { return secp256k1_schnorrsig_verify(ctx, sig, msg, 32, &pk) == 1; }
};

const Schnorr& schnorr() {
  static const Schnorr s;
  return s;
}

// Nanoseconds of one verification, measured once per run: the median of
// several batches, so that a burst of load on a shared machine does not
// skew every ratio.
double baseline_ns() {
  static const double ns = [] {
    const int reps = 2000;
    for (int i = 0; i < 200; ++i) benchmark::DoNotOptimize(schnorr().verify());
    std::vector<double> batches;
    for (int b = 0; b < 9; ++b) {
      auto start = Clock::now();
      for (int i = 0; i < reps; ++i) benchmark::DoNotOptimize(schnorr().verify());
      batches.push_back(std::chrono::duration<double, std::nano>(Clock::now() - start).count() / reps);
    }
    std::nth_element(batches.begin(), batches.begin() + 4, batches.end());
    return batches[4];
  }();
  return ns;
}

void report_ratio(benchmark::State& state, Clock::duration elapsed) {
  double per_iteration = std::chrono::duration<double, std::nano>(elapsed).count() / state.iterations();
  state.counters["x_bip340_verify"] = per_iteration / baseline_ns();
}

struct Pegout {
  Transaction tx;
  std::vector<TxOut> prevouts;
  Psbt psbt;
};

// A pegout-shaped transaction: taproot inputs, mostly taproot and segwit
// outputs, with the session's proprietary fields on every map.
Pegout make_pegout(std::size_t inputs, std::size_t outputs) {
  std::mt19937_64 rng(7);
  auto bytes = [&](std::size_t n) {
    Bytes b(n);
    for (auto& x : b) x = static_cast<std::uint8_t>(rng());
    return b;
  };
  Pegout p;
  for (std::size_t i = 0; i < inputs; ++i) {
    p.tx.inputs.push_back({{*Txid::from_bytes(bytes(32)), static_cast<std::uint32_t>(i % 3)}, Script(),
                           kSequenceEnableRbfNoLocktime, {}});
    p.prevouts.push_back({Amount::from_sat(100'000 + rng() % 1'000'000), Script::witness(1, bytes(32))});
  }
  for (std::size_t i = 0; i < outputs; ++i)
    p.tx.outputs.push_back({Amount::from_sat(10'000 + rng() % 100'000),
                            i % 3 == 0 ? Script::witness(0, bytes(20)) : Script::witness(1, bytes(32))});
  p.psbt = *Psbt::from_unsigned_tx(p.tx);
  const Bytes qzr{'q', 'z', 'r'};
  for (std::size_t i = 0; i < inputs; ++i) {
    PsbtInput& in = p.psbt.inputs[i];
    in.witness_utxo = p.prevouts[i];
    in.proprietary[{qzr, 1, {}}] = bytes(20);
    in.proprietary[{qzr, 4, {}}] = Bytes(4, 0);
    for (int m = 0; m < 3; ++m) {
      in.proprietary[{qzr, 2, bytes(32)}] = bytes(71);
      in.proprietary[{qzr, 3, bytes(32)}] = bytes(32);
    }
  }
  for (std::size_t i = 0; i + 1 < outputs; ++i) p.psbt.outputs[i].proprietary[{qzr, 4, {}}] = bytes(36);
  return p;
}

void sighash_all_inputs(const Pegout& p) {
  SighashCache cache(p.tx, p.prevouts);
  for (std::size_t i = 0; i < p.tx.inputs.size(); ++i)
    benchmark::DoNotOptimize(cache.taproot_key_spend_signature_hash(i, SighashType::Default));
}

void BM_Bip340Verify(benchmark::State& state) {
  auto start = Clock::now();
  for (auto _ : state) benchmark::DoNotOptimize(schnorr().verify());
  report_ratio(state, Clock::now() - start);
}
BENCHMARK(BM_Bip340Verify);

// Signature hashes of every input, cache construction included.
void BM_SighashAllInputs(benchmark::State& state) {
  Pegout p = make_pegout(static_cast<std::size_t>(state.range(0)), 500);
  auto start = Clock::now();
  for (auto _ : state) sighash_all_inputs(p);
  report_ratio(state, Clock::now() - start);
}
BENCHMARK(BM_SighashAllInputs)->Arg(10)->Arg(100);

// Time for 100 inputs over time for 10 inputs, both with 500 outputs. Linear
// cost in inputs + outputs keeps it near (100 + 500) / (10 + 500) in hashed
// bytes; a per-input pass over the outputs would make it about 10.
void BM_SighashScaling100vs10(benchmark::State& state) {
  Pegout small = make_pegout(10, 500), large = make_pegout(100, 500);
  Clock::duration t_small{}, t_large{};
  for (auto _ : state) {
    auto a = Clock::now();
    sighash_all_inputs(small);
    auto b = Clock::now();
    sighash_all_inputs(large);
    t_large += Clock::now() - b;
    t_small += b - a;
  }
  state.counters["ratio_100_to_10_inputs"] =
      std::chrono::duration<double>(t_large).count() / std::chrono::duration<double>(t_small).count();
}
BENCHMARK(BM_SighashScaling100vs10);

void BM_PsbtParse(benchmark::State& state) {
  Bytes raw = make_pegout(100, 500).psbt.serialize();
  state.counters["bytes"] = static_cast<double>(raw.size());
  auto start = Clock::now();
  for (auto _ : state) benchmark::DoNotOptimize(Psbt::parse(raw));
  report_ratio(state, Clock::now() - start);
}
BENCHMARK(BM_PsbtParse);

void BM_PsbtSerialize(benchmark::State& state) {
  Psbt psbt = make_pegout(100, 500).psbt;
  auto start = Clock::now();
  for (auto _ : state) benchmark::DoNotOptimize(psbt.serialize());
  report_ratio(state, Clock::now() - start);
}
BENCHMARK(BM_PsbtSerialize);

}  // namespace
}  // namespace selvane::bitcoin
