// validate_outputs on a full session PSBT (50 inputs, 500 pegout outputs)
// against a store holding no and 1,000,000 finalized pegouts, at the flags of
// a round-2 check (7). Compare with BM_Bip340SignBaseline of the same run.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <random>
#include <vector>

#include "crypto/point.h"
#include "database/database.h"
#include "frost/frost.h"
#include "wallet/coin_selection.h"
#include "wallet/keys.h"
#include "wallet/psbt_fields.h"
#include "wallet/validation.h"

namespace selvane::wallet {
namespace {

namespace fs = std::filesystem;

// Builds, once per count of finalized pegouts, a temporary database and a signing-ready PSBT for
// the validate_outputs benchmark. make stores a key package whose verifying key is the generator,
// 50 UTXOs of 2,000,000 paying the derived change script, 500 pegout requests of 150,000 each and
// the requested number of finalized pegouts. It then runs select_coins and adds identical signing
// commitments from participants 1 and 2 to every input. get caches each fixture in a static map,
// and a static Cleanup deletes all their directories at exit. A failing step sets error and does
// not abort, and a later failure overwrites an earlier message, so the benchmark can skip with
// only the last error.
struct Fixture {
  fs::path dir;
  database::Database db;
  bitcoin::Psbt psbt;
  std::string error;

  // One store per number of finalized pegouts, removed at exit.
  static Fixture& get(std::size_t finalized_count) {
    // Built lazily, so each benchmark argument pays for its store once, outside the timed loop.
    static std::map<std::size_t, Fixture> fixtures;
    // Constructed after the map, so it is destroyed first and removes each directory at program
    // exit.
    static const struct Cleanup {
      std::map<std::size_t, Fixture>& all;
      ~Cleanup() {
        for (const auto& [count, fixture] : all) fs::remove_all(fixture.dir);
      }
    } cleanup{fixtures};
    auto found = fixtures.find(finalized_count);
    // A count not seen before is built now and kept for every later call.
    if (found == fixtures.end()) found = fixtures.emplace(finalized_count, make(finalized_count)).first;
    return found->second;
  }

  static Fixture make(std::size_t finalized_count) {
    // The process id and the count go into the name, so two runs and the two arguments never share
    // a store; remove_all then clears anything left from an earlier run.
    const fs::path dir = fs::temp_directory_path() / ("selvane-bench-validate-" + std::to_string(::getpid()) +
                                                      "-" + std::to_string(finalized_count));
    fs::remove_all(dir);
    Fixture f{dir, *database::Database::open(dir), {}, {}};
    frost::PublicKeyPackage package;
    package.verifying_key = crypto::Point::generator();
    const bitcoin::Script change = taproot_output_key(*frost_to_secp_pk(package.verifying_key));
    if (!f.db.store_public_key_package(package)) f.error = "key package";

    // A fixed seed gives the same UTXO txids and finalized hashes on every run, so timings
    // compare.
    std::mt19937_64 gen(11);
    std::vector<database::Utxo> utxos(50);
    std::vector<SpendableUtxo> spend;
    for (std::size_t i = 0; i < utxos.size(); ++i) {
      std::array<std::uint8_t, 32> txid{};
      for (auto& b : txid) b = static_cast<std::uint8_t>(gen());
      utxos[i].outpoint = {bitcoin::Txid::from_bytes(txid), 0};
      utxos[i].output = {bitcoin::Amount{2'000'000}, change};
      util::EvmAddress address;
      address.bytes.fill(static_cast<std::uint8_t>(i));
      utxos[i].eth_address = address;
      spend.push_back({utxos[i].outpoint, utxos[i].output, utxos[i].eth_address});
    }
    if (!f.db.store_utxos(utxos)) f.error = "utxos";

    // 500 requests of 150,000 total 75,000,000 against 50 × 2,000,000 = 100,000,000 in UTXOs, so
    // coin selection can cover them.
    std::vector<database::PegoutRequest> requests(500);
    std::vector<PegoutOutput> pegouts;
    for (std::size_t i = 0; i < requests.size(); ++i) {
      // Every request shares this hash, so only index tells the requests apart.
      requests[i].id.tx_hash.fill(0xee);
      requests[i].id.index = static_cast<std::uint32_t>(i);
      // The first two bytes are fixed and the rest repeat i % 200, so request 0 and request 200
      // have the same script.
      bitcoin::Bytes spk(34, static_cast<std::uint8_t>(i % 200));
      spk[0] = 0x51;
      spk[1] = 0x20;
      requests[i].spk = spk;
      requests[i].value = 150'000;
      pegouts.push_back({requests[i].id, bitcoin::Script(spk), requests[i].value});
    }
    if (!f.db.store_pegout_requests(requests)) f.error = "requests";

    std::vector<database::FinalizedPegout> finalized(finalized_count);
    for (std::size_t i = 0; i < finalized.size(); ++i) {
      // Hashes come from the same generator, after the txids, and are not tied to the requests'
      // fixed hash.
      for (auto& b : finalized[i].id.tx_hash) b = static_cast<std::uint8_t>(gen());
      finalized[i].id.index = static_cast<std::uint32_t>(i);
      finalized[i].block_number = i;
    }
    if (!f.db.apply_finalized_pegouts_transaction(finalized)) f.error = "finalized";

    // Coin selection gets its own seeded generator, independent of the one used for the data.
    std::mt19937_64 rng(3);
    auto psbt = select_coins({}, spend, pegouts, 2'500, change, rng);
    if (!psbt) {
      f.error = psbt.error().display();
      return f;
    }
    f.psbt = *psbt;
    bitcoin::Bytes commitment_bytes;
    const auto header = frost::header_bytes();
    const auto g = *frost::serialize_element(crypto::Point::generator());
    // The commitment is the header followed by the serialized generator twice. Every input gets
    // the same commitment for identifiers 1 and 2.
    commitment_bytes.insert(commitment_bytes.end(), header.begin(), header.end());
    commitment_bytes.insert(commitment_bytes.end(), g.begin(), g.end());
    commitment_bytes.insert(commitment_bytes.end(), g.begin(), g.end());
    const auto commitments = *frost::SigningCommitments::deserialize(commitment_bytes);
    for (auto& input : f.psbt.inputs)
      for (std::uint16_t m = 1; m <= 2; ++m)
        put_signing_commitment(input, *frost::Identifier::from_u16(m), commitments);
    return f;
  }
};

// The argument is the number of finalized pegouts in the store.
void BM_ValidateOutputs50x500(benchmark::State& state) {
  // The argument selects, or builds on first use, the fixture with that many finalized pegouts.
  Fixture& f = Fixture::get(static_cast<std::size_t>(state.range(0)));
  if (!f.error.empty()) state.SkipWithError(f.error.c_str());
  for (auto _ : state) {
    auto result = validate_outputs(f.psbt, ValidationFlags{7}, 2, f.db);
    // Any validation failure marks the run as skipped with the error's text.
    if (!result) state.SkipWithError(result.error().display().c_str());
  }
}
// Runs once with an empty finalized set and once with a million, reported in milliseconds.
BENCHMARK(BM_ValidateOutputs50x500)->Arg(0)->Arg(1'000'000)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace selvane::wallet
