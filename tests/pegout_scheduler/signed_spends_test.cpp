// The mempool check tracks a transaction this member did not sign only on
// proof that the federation signed it: the node holds it (it checked every
// signature), and every input carries a key-path signature by the output
// key of the federation script the member expects for the UTXO it spends,
// whatever script the UTXO was stored with.
#include <gtest/gtest.h>

#include "bitcoin/taproot.h"
#include "crypto/keys.h"
#include "pegout_scheduler/fixture.h"
#include "wallet/coin_selection.h"
#include "wallet/psbt_fields.h"

namespace selvane::pegout_scheduler {
namespace {

constexpr std::uint64_t kSecret = 424242;

// The BIP 341 key-path secret of the change script of group key
// kSecret·G: the secret with even y, plus the TapTweak of its x.
crypto::SecretKey change_secret() {
  crypto::Scalar d = crypto::Scalar::from_u64(kSecret);
  const crypto::Point p = crypto::Point::base_mul(d);
  d = d.conditional_negate(!p.has_even_y());
  const auto tweak = bitcoin::tap_tweak_hash(*p.x_only());
  const crypto::Scalar tweaked = d + crypto::Scalar::reduce(tweak);
  const auto bytes = tweaked.to_bytes();
  return std::move(crypto::SecretKey::from_bytes(bytes)).value();
}

class SignedSpendsTest : public SchedulerTest {
 protected:
  // A confirmed wallet UTXO of `value` at `script`, stored as change.
  database::Utxo wallet_utxo(const bitcoin::Script& script, std::uint64_t value) {
    const auto funded = node.fund(json::array({{{"script", util::to_hex(script.bytes())}, {"value", value}}}), true);
    const auto tx = std::move(bitcoin::Transaction::parse(*util::from_hex(funded["hex"].get<std::string>()))).value();
    for (std::uint32_t vout = 0; vout < tx.outputs.size(); ++vout) {
      if (tx.outputs[vout].script_pubkey != script) continue;
      database::Utxo utxo{{tx.txid(), vout}, tx.outputs[vout], std::nullopt, 0};
      EXPECT_TRUE(db.store_utxos(std::vector{utxo}));
      return utxo;
    }
    ADD_FAILURE() << "no output at the script";
    return {};
  }

  // The session spending `utxo` to pay `r`, signed by `key` and broadcast;
  // its package kept when `kept`.
  bitcoin::Transaction spend(const database::Utxo& utxo, const PegoutRequest& r, const bitcoin::Script& change,
                             const crypto::SecretKey& key, bool kept = true) {
    const wallet::SpendableUtxo input{utxo.outpoint, utxo.output, std::nullopt};
    const wallet::PegoutOutput pegout{r.id, bitcoin::Script(r.spk), r.value};
    auto built = wallet::apply_fee_to_pegouts(std::vector{input}, std::vector{pegout}, change, 2'500);
    EXPECT_TRUE(built);
    const bitcoin::Psbt& psbt = built->psbt;
    bitcoin::Transaction tx = psbt.unsigned_tx;
    const auto hashes = wallet::psbt_key_spend_sighashes(psbt).value();
    const std::array<std::uint8_t, 32> aux{};
    const auto made = crypto::schnorr_sign(hashes[0], key, aux);
    tx.inputs[0].witness = {bitcoin::Bytes(made.bytes().begin(), made.bytes().end())};
    if (kept) {
      EXPECT_TRUE(db.keep_session_tx(database::SessionTx{tx.txid(), {{r.id, 0}}, {}}));
    }
    node.call("sendrawtransaction", json::array({util::to_hex(tx.serialize())}));
    return tx;
  }
};

// Three mempool transactions spend the wallet's UTXOs: one signed by the
// change script's key with its package kept; one spending a UTXO stored as
// change but paid to another key, signed by that key; one without a kept
// package. Only the first is tracked; the others' pegouts stay pending.
TEST_F(SignedSpendsTest, OnlyASpendSignedByTheFederationWithAKeptPackageIsTracked) {
  const bitcoin::Script change = store_group_key(kSecret);
  const PegoutRequest signed_r = request(1, 300'000), foreign_r = request(2, 300'000), unnamed_r = request(3, 300'000);
  ASSERT_TRUE(db.store_pegout_requests(std::vector{signed_r, foreign_r, unnamed_r}));
  const auto other_key = std::move(crypto::SecretKey::from_bytes(crypto::Scalar::from_u64(777).to_bytes())).value();
  const bitcoin::Script other = bitcoin::Script::p2tr(other_key.public_key().x_only().first.serialize());
  const auto a = wallet_utxo(change, 1'000'000), b = wallet_utxo(other, 1'000'000), c = wallet_utxo(change, 1'000'000);
  node.mine(1);
  PegoutScheduler s = make(1, tip());

  const auto genuine = spend(a, signed_r, change, change_secret());
  spend(b, foreign_r, change, other_key);
  spend(c, unnamed_r, change, change_secret(), false);
  node.mine(1, json::array());  // a new block leaves the mempool as it is
  ASSERT_TRUE(sync(s, at(height() - 1)));

  ASSERT_EQ(s.tracked_txs().size(), 1u);
  EXPECT_TRUE(s.tracked_txs().contains(genuine.txid()));
  const auto pending = db.get_pending_pegouts().value();
  ASSERT_EQ(pending.size(), 2u);
  for (const auto& r : pending) EXPECT_NE(r.id, signed_r.id);

  // Asked again, nothing changes.
  node.mine(1, json::array());
  ASSERT_TRUE(sync(s, at(height() - 1)));
  EXPECT_EQ(s.tracked_txs().size(), 1u);
  EXPECT_EQ(db.get_pending_pegouts().value().size(), 2u);
}

// A checkpoint that brings no new block still takes a payment the node's
// mempool shows the federation signed: the member need not wait for a block
// to stop counting its pegout as pending.
TEST_F(SignedSpendsTest, ASignedSpendIsTrackedWithoutANewBlock) {
  const bitcoin::Script change = store_group_key(kSecret);
  const PegoutRequest r = request(1, 300'000);
  ASSERT_TRUE(db.store_pegout_requests(std::vector{r}));
  const auto utxo = wallet_utxo(change, 1'000'000);
  node.mine(1);
  PegoutScheduler s = make(1, tip());
  ASSERT_TRUE(sync(s, at(height() - 1)));
  ASSERT_TRUE(s.tracked_txs().empty());

  const auto paid = spend(utxo, r, change, change_secret());
  ASSERT_TRUE(sync(s, at(height() - 1)));
  EXPECT_TRUE(s.tracked_txs().contains(paid.txid()));
  EXPECT_TRUE(db.get_pending_pegouts().value().empty());
}

}  // namespace
}  // namespace selvane::pegout_scheduler
