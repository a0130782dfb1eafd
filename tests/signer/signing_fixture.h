#pragma once
// A federation of three members with a 2-of-3 key from an in-process DKG,
// each member with its own store holding the same UTXOs (two paid to the
// gateway addresses of two EVM addresses, one change output of the group
// key) and the same pending pegouts. Shared by the signer and coordinator
// tests.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "bitcoin/psbt.h"
#include "database/database.h"
#include "frost/dkg.h"
#include "frost/frost.h"
#include "signer/signer.h"
#include "util/hex.h"
#include "wallet/coin_selection.h"
#include "wallet/keys.h"
#include "wallet/psbt_fields.h"

namespace selvane::signing_test {

namespace fs = std::filesystem;

inline constexpr std::uint16_t kMembers = 3;
inline constexpr std::uint16_t kMinSigners = 2;
inline constexpr std::uint64_t kFeeRate = 2'500;  // sat/kwu
// Each member's own fee rate is the rate sessions are built at, with no
// margin: the builder's own PSBT always passes the signers' fee check.
inline constexpr signer::FeePolicy kOwnFee{kFeeRate, 0};

struct DkgResult {
  std::vector<frost::KeyPackage> key_packages;  // by member number
  frost::PublicKeyPackage public_key_package;
};

inline DkgResult run_dkg(std::uint16_t members, std::uint16_t min_signers) {
  std::vector<frost::Identifier> ids;
  for (std::uint16_t n = 0; n < members; ++n) ids.push_back(*frost::Identifier::from_member_number(n));
  std::map<frost::Identifier, frost::dkg::Round1SecretPackage> secrets1;
  std::map<frost::Identifier, frost::dkg::Round1Package> round1;
  for (const auto& id : ids) {
    auto part1 = frost::dkg::part1(id, members, min_signers, frost::os_random());
    EXPECT_TRUE(part1);
    secrets1.emplace(id, std::move(part1->first));
    round1.emplace(id, std::move(part1->second));
  }
  auto others = [&](const frost::Identifier& self) {
    auto copy = round1;
    copy.erase(self);
    return copy;
  };
  std::map<frost::Identifier, frost::dkg::Round2SecretPackage> secrets2;
  std::map<frost::Identifier, std::map<frost::Identifier, frost::dkg::Round2Package>> received;
  for (const auto& id : ids) {
    auto part2 = frost::dkg::part2(secrets1.at(id), others(id));
    EXPECT_TRUE(part2);
    secrets2.emplace(id, std::move(part2->first));
    for (auto& [to, package] : part2->second) received[to].emplace(id, std::move(package));
  }
  DkgResult result;
  for (const auto& id : ids) {
    auto part3 = frost::dkg::part3(secrets2.at(id), others(id), received[id]);
    EXPECT_TRUE(part3);
    result.key_packages.push_back(std::move(part3->first));
    result.public_key_package = std::move(part3->second);
  }
  return result;
}

inline util::EvmAddress evm_address(std::uint8_t tag) {
  util::EvmAddress address;
  address.bytes.fill(tag);
  return address;
}

// The script deposits for `address` are paid to.
inline bitcoin::Script gateway_script(const crypto::Point& group_key, const util::EvmAddress& address) {
  auto key = wallet::verifying_key_to_secp_pk(group_key, address);
  EXPECT_TRUE(key);
  return bitcoin::Script::p2tr(key->x_only().first.serialize());
}

inline bitcoin::Script federation_script(const crypto::Point& group_key) {
  auto key = wallet::frost_to_secp_pk(group_key);
  EXPECT_TRUE(key);
  return wallet::taproot_output_key(*key);
}

inline util::PegoutId pegout_id(std::uint8_t tag) {
  util::PegoutId id;
  id.tx_hash.fill(tag);
  id.index = tag;
  return id;
}

inline const bitcoin::Script& pegout_script() {
  static const bitcoin::Script script(*util::from_hex("5120" + std::string(64, 'a')));
  return script;
}

struct Member {
  frost::Identifier id;
  fs::path dir;
  database::Database db;
};

class SigningFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    // One DKG for the whole test program: it is the slow part.
    static const DkgResult dkg = run_dkg(kMembers, kMinSigners);
    dkg_ = &dkg;
    const crypto::Point& group_key = dkg.public_key_package.verifying_key;

    auto utxo = [](std::uint8_t tag, bitcoin::Script script, std::optional<util::EvmAddress> owner) {
      database::Utxo u;
      std::array<std::uint8_t, 32> txid{};
      txid.fill(tag);
      u.outpoint = {bitcoin::Txid::from_bytes(txid), tag};
      u.output = {bitcoin::Amount{100'000}, std::move(script)};
      u.eth_address = owner;
      return u;
    };
    // Every UTXO is needed to pay the pegouts with the change reserve.
    utxos_ = {utxo(1, gateway_script(group_key, evm_address(0x11)), evm_address(0x11)),
              utxo(2, gateway_script(group_key, evm_address(0x22)), evm_address(0x22)),
              utxo(3, federation_script(group_key), std::nullopt)};
    requests_ = {{pegout_id(1), pegout_script().bytes(), 120'000, 10, std::nullopt},
                 {pegout_id(2), pegout_script().bytes(), 130'000, 11, std::nullopt}};

    const std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    for (std::uint16_t n = 0; n < kMembers; ++n) {
      const fs::path dir = fs::temp_directory_path() / ("selvane-signing-" + std::to_string(::getpid()) +
                                                         "-" + name + "-" + std::to_string(n));
      fs::remove_all(dir);
      auto db = database::Database::open(dir);
      ASSERT_TRUE(db);
      ASSERT_TRUE(db->store_key_package(dkg.key_packages[n]));
      ASSERT_TRUE(db->store_public_key_package(dkg.public_key_package));
      ASSERT_TRUE(db->store_utxos(utxos_));
      ASSERT_TRUE(db->store_pegout_requests(requests_));
      members_.push_back(Member{dkg.key_packages[n].identifier, dir, *db});
    }
  }
  void TearDown() override {
    for (const auto& m : members_) fs::remove_all(m.dir);
  }

  std::vector<wallet::PegoutOutput> pegouts() const {
    std::vector<wallet::PegoutOutput> out;
    for (const auto& r : requests_) out.push_back({r.id, bitcoin::Script(r.spk), r.value});
    return out;
  }

  const crypto::Point& group_key() const { return dkg_->public_key_package.verifying_key; }
  const frost::PublicKeyPackage& public_key_package() const { return dkg_->public_key_package; }

  // The unsigned session PSBT as the wallet builds it.
  bitcoin::Psbt session_psbt() const {
    std::vector<wallet::SpendableUtxo> spendable;
    for (const auto& u : utxos_) spendable.push_back({u.outpoint, u.output, u.eth_address});
    std::mt19937_64 rng(7);
    auto psbt = wallet::select_coins(spendable, {}, pegouts(), kFeeRate, federation_script(group_key()), rng);
    EXPECT_TRUE(psbt) << psbt.error().display();
    EXPECT_EQ(psbt->inputs.size(), utxos_.size());
    return *psbt;
  }

  // Round 1 of the given members on `psbt`; gives each member's nonces and
  // the PSBT combining every member's commitments.
  bitcoin::Psbt run_round1(const bitcoin::Psbt& psbt, const std::vector<std::size_t>& who,
                           std::map<std::size_t, signer::HeldNonces>& nonces) {
    bitcoin::Psbt combined = psbt;
    for (std::size_t m : who) {
      bitcoin::Psbt mine = psbt;
      auto held = signer::Signer::round1(mine, kMinSigners, members_[m].db, members_[m].id, kOwnFee);
      EXPECT_TRUE(held) << held.error().display();
      nonces[m] = std::move(*held);
      EXPECT_TRUE(combined.combine(mine));
    }
    return combined;
  }

  const DkgResult* dkg_ = nullptr;
  std::vector<database::Utxo> utxos_;
  std::vector<database::PegoutRequest> requests_;
  std::vector<Member> members_;
};

template <class T, class E>
std::string failure(const util::Result<T, E>& result) {
  return result ? std::string("ok") : result.error().display();
}

}  // namespace selvane::signing_test
