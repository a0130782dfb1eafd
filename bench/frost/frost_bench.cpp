// FROST costs per input and per DKG member, next to one libsecp256k1 BIP 340
// signature (BM_Bip340SignBaseline) measured in the same run: divide each
// figure by the baseline to compare across machines.
#include <benchmark/benchmark.h>
#include <openssl/rand.h>
#include <secp256k1.h>
#include <secp256k1_extrakeys.h>
#include <secp256k1_schnorrsig.h>

#include <array>
#include <map>
#include <vector>

#include "frost/dkg.h"
#include "frost/frost.h"

namespace selvane::frost {
namespace {

// Draws a fresh random key and message once per run, then fresh aux randomness on each iteration,
// so the cost of RAND_bytes is inside every timed signature.
void BM_Bip340SignBaseline(benchmark::State& state) {
  secp256k1_context* ctx = secp256k1_context_create(SECP256K1_CONTEXT_NONE);
  std::array<std::uint8_t, 32> secret, message, aux;
  RAND_bytes(secret.data(), 32);
  RAND_bytes(message.data(), 32);
  secp256k1_keypair keypair;
  if (secp256k1_keypair_create(ctx, &keypair, secret.data()) != 1) state.SkipWithError("keypair");
  std::array<std::uint8_t, 64> signature;
  for (auto _ : state) {
    RAND_bytes(aux.data(), 32);
    benchmark::DoNotOptimize(secp256k1_schnorrsig_sign32(ctx, signature.data(), message.data(), &keypair, aux.data()));
  }
  secp256k1_context_destroy(ctx);
}
BENCHMARK(BM_Bip340SignBaseline);

// The whole DKG run inside one process, with each map keyed by member. inbox[to][from] holds the
// round-2 package that `from` sent to `to`.
struct Dkg {
  std::map<Identifier, dkg::Round1SecretPackage> secrets1;
  std::map<Identifier, dkg::Round1Package> broadcast;
  std::map<Identifier, dkg::Round2SecretPackage> secrets2;
  std::map<Identifier, std::map<Identifier, dkg::Round2Package>> inbox;
  std::map<Identifier, KeyPackage> keys;
  PublicKeyPackage public_package;

  // Part 2 and part 3 take the round-1 packages of every member except the caller, so this returns
  // a copy of the broadcasts with `me` removed.
  std::map<Identifier, dkg::Round1Package> others(const Identifier& me) const {
    auto copy = broadcast;
    copy.erase(me);
    return copy;
  }
};

// The three passes must stay in order. Part 2 needs every member's broadcast, and part 3 needs an
// inbox that every member's part 2 has already filled. Members are numbered 0 to max_signers - 1.
// Note that part1 takes max_signers before min_signers. Each result is dereferenced unchecked.
// public_package ends up holding the one returned for the last member in map order.
Dkg run_dkg(std::uint16_t min_signers, std::uint16_t max_signers) {
  Dkg d;
  for (std::uint16_t n = 0; n < max_signers; ++n) {
    Identifier me = *Identifier::from_member_number(n);
    auto p = *dkg::part1(me, max_signers, min_signers, os_random());
    d.secrets1.emplace(me, p.first);
    d.broadcast.emplace(me, p.second);
  }
  for (const auto& [me, secret] : d.secrets1) {
    auto p = *dkg::part2(secret, d.others(me));
    for (const auto& [to, package] : p.second) d.inbox[to].emplace(me, package);
    d.secrets2.emplace(me, p.first);
  }
  for (const auto& [me, secret] : d.secrets2) {
    auto p = *dkg::part3(secret, d.others(me), d.inbox[me]);
    d.keys.emplace(me, p.first);
    d.public_package = p.second;
  }
  return d;
}

EvmAddress some_address() {
  EvmAddress a;
  RAND_bytes(a.bytes.data(), 20);
  return a;
}

// One input signed by min_signers members.
struct Session {
  SigningPackage package;
  std::map<Identifier, SigningNonces> nonces;
};

// Commits nonces for the first `signers` members in identifier order, and records each commitment
// in the package over a random 32-byte message. If `signers` exceeds the number of keys, every
// member takes part.
Session new_session(const Dkg& d, std::uint16_t signers) {
  Session s;
  s.package.message.resize(32);
  RAND_bytes(s.package.message.data(), 32);
  for (const auto& [id, key] : d.keys) {
    if (s.nonces.size() == signers) break;
    SigningNonces n = commit(key.signing_share, os_random());
    s.package.signing_commitments.emplace(id, n.commitments);
    s.nonces.emplace(id, n);
  }
  return s;
}

// range(0) is min_signers and range(1) is max_signers, as in THRESHOLDS. Only the first member's
// commitment is timed.
void BM_Round1Commit(benchmark::State& state) {
  Dkg d = run_dkg(state.range(0), state.range(1));
  const KeyPackage& key = d.keys.begin()->second;
  RandomSource random = os_random();
  for (auto _ : state) benchmark::DoNotOptimize(commit(key.signing_share, random));
}

// Signing consumes the nonces by move, so each iteration builds a new session with timing paused.
// Only the first member's signature share is timed.
void BM_Round2SignWithAddress(benchmark::State& state) {
  Dkg d = run_dkg(state.range(0), state.range(1));
  EvmAddress address = some_address();
  for (auto _ : state) {
    state.PauseTiming();
    Session s = new_session(d, state.range(0));
    const Identifier& me = s.nonces.begin()->first;
    state.ResumeTiming();
    benchmark::DoNotOptimize(sign_with_tweak(s.package, std::move(s.nonces.at(me)), d.keys.at(me), address));
  }
}

// The shares are computed once, untimed, and every iteration aggregates that same set of shares.
void BM_AggregateWithAddress(benchmark::State& state) {
  Dkg d = run_dkg(state.range(0), state.range(1));
  EvmAddress address = some_address();
  Session s = new_session(d, state.range(0));
  std::map<Identifier, SignatureShare> shares;
  for (auto& [id, n] : s.nonces) {
    shares.emplace(id, *sign_with_tweak(s.package, std::move(n), d.keys.at(id), address));
  }
  for (auto _ : state) {
    auto signature = aggregate_with_tweak(s.package, shares, d.public_package, address);
    if (!signature) state.SkipWithError("aggregation failed");
    benchmark::DoNotOptimize(signature);
  }
}

void BM_DkgPart1(benchmark::State& state) {
  Identifier me = *Identifier::from_member_number(0);
  RandomSource random = os_random();
  for (auto _ : state) benchmark::DoNotOptimize(dkg::part1(me, state.range(1), state.range(0), random));
}

// Uses the round-1 state of the first member in map order, taken from a complete DKG run.
void BM_DkgPart2(benchmark::State& state) {
  Dkg d = run_dkg(state.range(0), state.range(1));
  const auto& [me, secret] = *d.secrets1.begin();
  auto others = d.others(me);
  for (auto _ : state) benchmark::DoNotOptimize(dkg::part2(secret, others));
}

// Uses the first member's round-2 state, together with the inbox that the other members filled for
// it.
void BM_DkgPart3(benchmark::State& state) {
  Dkg d = run_dkg(state.range(0), state.range(1));
  const auto& [me, secret] = *d.secrets2.begin();
  auto others = d.others(me);
  const auto& inbox = d.inbox.at(me);
  for (auto _ : state) benchmark::DoNotOptimize(dkg::part3(secret, others, inbox));
}

// {min_signers, max_signers}
#define THRESHOLDS Args({2, 3})->Args({5, 7})->Args({10, 15})->Unit(benchmark::kMicrosecond)
// Each operation runs at three thresholds, 2 of 3, 5 of 7 and 10 of 15.
BENCHMARK(BM_Round1Commit)->THRESHOLDS;
BENCHMARK(BM_Round2SignWithAddress)->THRESHOLDS;
BENCHMARK(BM_AggregateWithAddress)->THRESHOLDS;
BENCHMARK(BM_DkgPart1)->THRESHOLDS;
BENCHMARK(BM_DkgPart2)->THRESHOLDS;
BENCHMARK(BM_DkgPart3)->THRESHOLDS;

}  // namespace
}  // namespace selvane::frost
