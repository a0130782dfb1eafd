// The signer's check of what a session charges each request, judged from
// the member's own store: the UTXOs a session may spend, with those of a
// tracked transaction the PSBT replaces.
#include "signer/charge_check.h"

#include <gtest/gtest.h>

#include <chrono>
#include <vector>

#include "signing_fixture.h"

namespace selvane::signing_test {
namespace {

class ChargeCheckTest : public SigningFixture {
 protected:
  static database::Utxo utxo(std::uint32_t n, std::uint64_t value, const bitcoin::Script& script) {
    database::Utxo u;
    std::array<std::uint8_t, 32> txid{};
    txid.fill(0x5a);
    for (std::size_t b = 0; b < 4; ++b) txid[b] = static_cast<std::uint8_t>(n >> (8 * b));
    u.outpoint = {bitcoin::Txid::from_bytes(txid), 0};
    u.output = {bitcoin::Amount{value}, script};
    return u;
  }

  static std::vector<wallet::SpendableUtxo> spendable(const std::vector<database::Utxo>& utxos) {
    std::vector<wallet::SpendableUtxo> out;
    for (const auto& u : utxos) out.push_back({u.outpoint, u.output, u.eth_address});
    return out;
  }
};

// T, in flight, spends a UTXO of 10,000 sat and one of 100,000,000 and pays
// R (500,000 sat). A relayer's replacement conflicts with T through the
// small input only and pays R from six of the wallet's 300 UTXOs of
// 100,000 sat: a share of 4,990 sat. T's large input is the wallet's for
// a session replacing T, so R's payment alone costs 1,540 sat: refused.
// The builder's own replacement, spending T's large input, is signed.
TEST_F(ChargeCheckTest, AReplacementIsPricedWithTheInputsOfTheTransactionItReplaces) {
  const database::Database& db = members_[0].db;
  const bitcoin::Script change = federation_script(group_key());
  std::vector<database::Utxo> utxos;
  for (std::uint32_t n = 0; n < 300; ++n) utxos.push_back(utxo(n, 100'000, change));
  const database::Utxo small = utxo(1'000, 10'000, change);
  const database::Utxo large = utxo(1'001, 100'000'000, change);
  utxos.push_back(small);
  utxos.push_back(large);
  ASSERT_TRUE(db.reset_utxos(utxos));
  ASSERT_TRUE(db.clear_pending_pegouts());

  const database::PegoutRequest r{pegout_id(0x31), pegout_script().bytes(), 500'000, 12, std::nullopt};
  const std::vector<wallet::PegoutOutput> pays_r = {{r.id, bitcoin::Script(r.spk), r.value}};
  auto in_flight = wallet::apply_fee_to_pegouts(spendable({small, large}), pays_r, change, kFeeRate);
  ASSERT_TRUE(in_flight) << in_flight.error().display();
  database::Tx t;
  t.tx = in_flight->psbt.unsigned_tx;
  t.txid = t.tx.txid();
  t.pegout_idxs = {0};
  t.pegout_requests = {r};
  t.change_idxs = {1};
  t.created = std::chrono::system_clock::now();
  ASSERT_TRUE(db.store_tracked_tx(t));

  std::vector<database::Utxo> forged_inputs = {small};
  forged_inputs.insert(forged_inputs.end(), utxos.begin(), utxos.begin() + 6);
  auto forged = wallet::apply_fee_to_pegouts(spendable(forged_inputs), pays_r, change, kFeeRate);
  ASSERT_TRUE(forged) << forged.error().display();
  const auto refused = signer::exceeded_charge(forged->psbt, db, kOwnFee);
  ASSERT_TRUE(refused);
  ASSERT_TRUE(*refused);
  EXPECT_EQ((*refused)->kind, wallet::SessionChargeExceeded::Kind::AboveBound);
  EXPECT_EQ((*refused)->share, 4'990u);
  EXPECT_EQ((*refused)->lone, 1'540u);

  auto builders = wallet::apply_fee_to_pegouts(spendable({small, large}), pays_r, change, kFeeRate);
  ASSERT_TRUE(builders);
  const auto signed_ = signer::exceeded_charge(builders->psbt, db, kOwnFee);
  ASSERT_TRUE(signed_);
  EXPECT_FALSE(*signed_) << (*signed_)->display();
}

// The rate lone costs are priced at: the member's own and the margin above
// it that it signs.
TEST(LoneCostRate, IsTheOwnRateWithItsMargin) {
  EXPECT_EQ(signer::lone_cost_rate({2'500, 2}), 2'550u);
  EXPECT_EQ(signer::lone_cost_rate({2'500, 0}), 2'500u);
  EXPECT_EQ(signer::lone_cost_rate({199, 50}), 298u);
  EXPECT_EQ(signer::lone_cost_rate({std::numeric_limits<std::uint64_t>::max(), 1}),
            std::numeric_limits<std::uint64_t>::max());
}

}  // namespace
}  // namespace selvane::signing_test
