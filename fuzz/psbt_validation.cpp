// A session PSBT received from the coordinator, checked against the store
// before this member signs it. The store is a fixture written once: a key
// package and public key package of one member, one UTXO and one pending
// pegout request that the seed PSBTs spend and pay.
// Properties: no PSBT makes the checks fail hard, and the same PSBT gets the
// same answer twice (nothing in the fixture is written by the checks).
#include <cstdlib>
#include <filesystem>
#include <string>

#include "bitcoin/psbt.h"
#include "crypto/point.h"
#include "crypto/scalar.h"
#include "database/database.h"
#include "driver/fuzz_check.h"
#include "frost/frost.h"
#include "wallet/validation.h"

using namespace selvane;

namespace {

constexpr std::uint16_t kMinSigners = 1;

std::array<std::uint8_t, 32> filled(std::uint8_t b) {
  std::array<std::uint8_t, 32> a{};
  a.fill(b);
  return a;
}

// The fixture's outpoint, script and pegout: the seed PSBTs use the same.
database::Database make_store() {
  char pattern[] = "/tmp/selvane-fuzz-store-XXXXXX";
  const char* dir = ::mkdtemp(pattern);
  FUZZ_CHECK(dir != nullptr);
  static const std::filesystem::path path = dir;
  std::atexit([] {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  });
  auto db = database::Database::open(path);
  FUZZ_CHECK(db);

  auto share = crypto::Scalar::parse(filled(0x11));
  FUZZ_CHECK(share);
  auto id = frost::Identifier::from_u16(1);
  FUZZ_CHECK(id);
  const crypto::Point point = crypto::Point::base_mul(*share);
  frost::KeyPackage key{*id, *share, point, point, kMinSigners};
  FUZZ_CHECK(db->store_key_package(key));
  frost::PublicKeyPackage public_key;
  public_key.verifying_shares.emplace(*id, point);
  public_key.verifying_key = point;
  FUZZ_CHECK(db->store_public_key_package(public_key));

  const bitcoin::Script spk = bitcoin::Script::p2tr(filled(0x22));
  database::Utxo utxo;
  utxo.outpoint = {bitcoin::Txid::from_bytes(filled(0x33)), 0};
  utxo.output = {bitcoin::Amount::from_sat(1'000'000), spk};
  FUZZ_CHECK(db->store_utxos(std::span(&utxo, 1)));

  database::PegoutRequest request;
  request.id.tx_hash = filled(0x44);
  request.id.index = 1;
  request.spk = spk.bytes();
  request.value = 500'000;
  request.korvane_height = 10;
  FUZZ_CHECK(db->store_pegout_request(request));
  return std::move(*db);
}

const database::Database& store() {
  static const database::Database db = make_store();
  return db;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto psbt = bitcoin::Psbt::parse(fuzz::bytes_of(data, size));
  if (!psbt) return 0;
  using Flags = wallet::ValidationFlags;
  for (std::uint8_t bits : {std::uint8_t{0}, std::uint8_t{Flags::UTXOS},
                            std::uint8_t{Flags::UTXOS | Flags::COMMITMENTS | Flags::SHARES},
                            std::uint8_t{Flags::UTXOS | Flags::COMMITMENTS | Flags::ALL_SHARES}}) {
    auto first = wallet::validate_outputs(*psbt, Flags{bits}, kMinSigners, store());
    auto second = wallet::validate_outputs(*psbt, Flags{bits}, kMinSigners, store());
    FUZZ_CHECK(static_cast<bool>(first) == static_cast<bool>(second));
    if (!first) FUZZ_CHECK(first.error().display() == second.error().display());
  }
  (void)wallet::check_conflicting_inputs(store(), *psbt);
  return 0;
}
