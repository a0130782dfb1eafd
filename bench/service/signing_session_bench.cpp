// The cost of the service layer: one signing session (GetPsbt, round 1 on
// three members, their packages to the coordinator, the package to sign,
// round 2 on every member that committed, FinalizeSigning) over gRPC on loopback, against the same
// session through the library calls in one process. The coordinator's node
// is the scripted one (fee estimate, scheduler check, broadcast over HTTP on
// loopback): its calls are part of the service's cost.
#include <benchmark/benchmark.h>

#include <memory>

#include "coordinator/coordinator.h"
#include "e2e/federation.h"
#include "e2e/scripted_node.h"

namespace selvane::signing_e2e {
namespace {

// Both benchmarks run the same signing session over one seeded federation: BM_SessionOverGrpc
// drives every step through the members' gRPC stubs, with member 0 taking the coordinator's calls,
// while BM_SessionThroughLibrary calls the coordinator, each member's nonce slot and pegout
// scheduler directly against the same databases. Setup gives each iteration a new session id and,
// with timing paused, undoes the session afterwards, so every iteration starts from the same
// pending pegout and no tracked transactions. Once a step fails, ok stays false, the later steps
// are skipped and the run ends with an error.
constexpr std::uint64_t kUtxoValue = 100'000;
// 2,500 sat/kwu is 10 sat/vB (2,500 / 1,000 × 4).
constexpr std::uint64_t kFeeRate = 2'500;  // sat/kwu, the members' own rate too
constexpr signer::FeePolicy kOwnFee{kFeeRate, 2};

struct Setup {
  explicit Setup(std::size_t inputs)
      : federation(NodeAddress{node.url()}, node.tip(), 2), utxos(wallet_utxos(inputs, kUtxoValue)) {
    // One pegout that needs every input.
    pegouts = {pegout(1, inputs * (kUtxoValue - 2'000), 10)};
    federation.seed(utxos, pegouts);
  }

  // Undoes what a session leaves behind: tracked transactions, paid
  // pegouts, and nonces a failed session may have left held.
  void reset() {
    for (std::size_t n = 0; n < kMembers; ++n) {
      const auto tracked = federation.db(n).get_tracked_txs();
      // Failures are ignored here; a failed removal surfaces only as a failed next session.
      for (const auto& tx : *tracked) (void)federation.db(n).remove_tracked_tx(tx.txid);
      (void)federation.db(n).store_pegout_requests(pegouts);
      (void)federation.service(n).abort_signing(service::testing::request(Empty{}));
    }
  }

  // Writes the counter little-endian into the first 8 bytes, so each iteration gets a distinct id;
  // for example, counter 258 gives bytes 0x02, 0x01, then zeros.
  util::SessionId next_session() {
    util::SessionId id;
    ++counter;
    for (std::size_t i = 0; i < 8; ++i) id.bytes[i] = static_cast<std::uint8_t>(counter >> (8 * i));
    return id;
  }

  ScriptedNode node;
  Federation federation;
  std::vector<database::Utxo> utxos;
  std::vector<database::PegoutRequest> pegouts;
  std::uint64_t counter = 0;
};

// Takes a pointer to a synchronous stub method and uses a new ClientContext per call, since a
// context serves one RPC; true only on an OK status.
template <class Req, class Res>
bool call(grpc::Status (selvane::Selvane::Stub::*method)(grpc::ClientContext*, const Req&, Res*),
          selvane::Selvane::Stub& stub, const Req& request, Res& response) {
  grpc::ClientContext ctx;
  return (stub.*method)(&ctx, request, &response).ok();
}

void BM_SessionOverGrpc(benchmark::State& state) {
  Setup setup(static_cast<std::size_t>(state.range(0)));
  // Only this benchmark serves the members over gRPC; the library one uses their databases
  // directly.
  setup.federation.serve();
  auto& f = setup.federation;
  using Stub = selvane::Selvane::Stub;
  for (auto _ : state) {
    const auto session = setup.next_session();
    MakeTxRequest make;
    make.set_signing_session_id(field(session.bytes));
    make.set_checkpoint_block_hash(field(setup.node.tip().bytes()));
    SigningPackage start;
    bool ok = call(&Stub::GetPsbt, f.stub(0), make, start);
    SigningPackageRequest round;
    round.set_signing_session_id(field(session.bytes));
    round.set_psbt(start.psbt());
    // Each member makes its round-1 package and it is posted to member 0; the loop stops at the
    // first failure.
    for (std::size_t n = 0; n < kMembers && ok; ++n) {
      SigningPackage mine;
      Empty none;
      ok = call(&Stub::GetRound1SigningPackage, f.stub(n), round, mine) &&
           call(&Stub::NewRound1SigningPackage, f.stub(0), mine, none);
    }
    ToSignRequest ask;
    ask.set_signing_session_id(field(session.bytes));
    SigningPackage to_sign;
    ok = ok && call(&Stub::GetToSignPackage, f.stub(0), ask, to_sign);
    // The round request keeps its session id and now carries the package to sign for round 2.
    round.set_psbt(to_sign.psbt());
    // Parsed only to learn which members sign; if parsing fails, ok turns false and the round-2
    // loop runs over an empty list.
    auto package = bitcoin::Psbt::parse(std::span(reinterpret_cast<const std::uint8_t*>(to_sign.psbt().data()),
                                                   to_sign.psbt().size()));
    ok = ok && package;
    for (std::size_t n : ok ? f.signers_of(*package) : std::vector<std::size_t>{}) {
      SigningPackage signed_;
      Empty none;
      ok = call(&Stub::GetRound2SigningPackage, f.stub(n), round, signed_) &&
           call(&Stub::NewRound2SigningPackage, f.stub(0), signed_, none);
    }
    FinalizeSigningRequest finish;
    finish.set_signing_session_id(field(session.bytes));
    FinalizeSigningResponse done;
    ok = ok && call(&Stub::FinalizeSigning, f.stub(0), finish, done);
    if (!ok) {
      state.SkipWithError("the session failed");
      break;
    }
    state.PauseTiming();
    setup.reset();
    state.ResumeTiming();
  }
}

void BM_SessionThroughLibrary(benchmark::State& state) {
  Setup setup(static_cast<std::size_t>(state.range(0)));
  auto& f = setup.federation;
  using coordinator::Coordinator;
  // One scheduler per member, over that member's database, used to track each signed transaction
  // in round 2.
  std::vector<pegout_scheduler::PegoutScheduler> schedulers;
  for (std::size_t n = 0; n < kMembers; ++n)
    schedulers.emplace_back(2, std::vector<database::Tx>{}, setup.node.tip(), f.db(n), nullptr,
                            static_cast<std::uint16_t>(n), bitcoin::Network::Regtest);
  const bitcoin::Script change = Federation::change_script();
  for (auto _ : state) {
    const auto session = setup.next_session();
    const database::Database& coordinator_db = f.db(0);
    std::vector<wallet::PegoutOutput> pegouts;
    // Up to 500 of the oldest pending requests become the session's outputs.
    const auto oldest = coordinator_db.get_oldest_pegout_requests(500);
    for (const auto& r : *oldest) pegouts.push_back({r.id, bitcoin::Script(r.spk), r.value});
    auto psbt = Coordinator::make_tx(pegouts, kFeeRate, change, coordinator_db, kThreshold,
                                     coordinator_db.get_tracked_txs().value());
    bool ok = psbt && coordinator_db.store_psbt(session, *psbt);
    std::vector<signer::NonceSlot> slots(kMembers);
    for (std::size_t n = 0; n < kMembers && ok; ++n) {
      // Each member starts from its own copy of the coordinator's PSBT, made by serializing and
      // parsing, not from another member's.
      bitcoin::Psbt mine = bitcoin::Psbt::parse(psbt->serialize()).value();
      ok = slots[n].round1(mine, kThreshold, f.db(n), f.id(n), kOwnFee) &&
           Coordinator::store_round1_package(session, f.id(n), mine, coordinator_db, kThreshold);
    }
    // to_sign_package runs only when every member's round-1 package was stored.
    auto to_sign = ok ? Coordinator::to_sign_package(session, coordinator_db, kThreshold)
                      : util::Result<bitcoin::Psbt, coordinator::CoordinatorError>(
                            coordinator::CoordinatorError{coordinator::coordinator_error::CouldNotFindPsbt{}});
    ok = ok && to_sign;
    for (std::size_t n : ok ? f.signers_of(*to_sign) : std::vector<std::size_t>{}) {
      bitcoin::Psbt mine = bitcoin::Psbt::parse(to_sign->serialize()).value();
      ok = ok && slots[n].round2(mine, kThreshold, f.db(n), f.id(n), kOwnFee);
      std::vector<util::PegoutId> paid;
      for (const auto& out : mine.outputs)
        if (auto id = wallet::get_output_pegout_id(out)) paid.push_back(*id);
      // The member records the transaction and the pegouts it pays, refusing unknown ones, and
      // flushes its database before its package reaches the coordinator.
      ok = ok && schedulers[n].track_tx(*mine.extract_tx(), paid, std::chrono::system_clock::now(),
                                        pegout_scheduler::PegoutScheduler::UnknownPegouts::Refuse) &&
           f.db(n).flush() && Coordinator::store_round2_package(session, f.id(n), mine, coordinator_db, kThreshold);
    }
    auto finalized = ok ? Coordinator::finalize(session, coordinator_db) : decltype(Coordinator::finalize(session, coordinator_db))(
                                                                              coordinator::CoordinatorError{coordinator::coordinator_error::CouldNotFindPsbt{}});
    // The session counts as done only if the finalized PSBT yields a transaction and is stored
    // back and flushed.
    ok = ok && finalized && finalized->extract_tx() && coordinator_db.replace_psbt(session, *finalized) &&
         coordinator_db.flush();
    if (!ok) {
      state.SkipWithError("the session failed");
      break;
    }
    // Keeps the final serialization from being optimized away.
    benchmark::DoNotOptimize(finalized->serialize());
    state.PauseTiming();
    setup.reset();
    state.ResumeTiming();
  }
}

// The argument is the number of wallet UTXOs the session spends: 1, 10 and 100.
BENCHMARK(BM_SessionOverGrpc)->Arg(1)->Arg(10)->Arg(100)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SessionThroughLibrary)->Arg(1)->Arg(10)->Arg(100)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace selvane::signing_e2e
