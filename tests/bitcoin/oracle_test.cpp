// Compares transactions, PSBTs and taproot signature hashes with an
// independent implementation run under Node.js (tests/bitcoin/oracle.mjs).
#include "bitcoin/psbt.h"
#include "bitcoin/sighash.h"
#include "test_util.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <secp256k1_extrakeys.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <unistd.h>

namespace selvane::bitcoin {
namespace {
using nlohmann::json;

// Runs the oracle with `request` on standard input; the JSON it prints.
json ask_oracle(const json& request) {
  // SELVANE_SOURCE_DIR comes from the build; the oracle script and its node_modules live there.
  const std::string dir = std::string(SELVANE_SOURCE_DIR) + "/tests/bitcoin";
  // Without the installed package the test fails with a hint and a null JSON, which the callers'
  // is_object assertions then stop on.
  if (!std::filesystem::exists(dir + "/node_modules/@scure/btc-signer")) {
    ADD_FAILURE() << "oracle packages missing: run `npm ci` in " << dir;
    return json();
  }
  // mkstemp rewrites the XXXXXX in place, so the path must be a writable array.
  char path[] = "/tmp/selvane-oracle-XXXXXX";
  int fd = mkstemp(path);
  if (fd < 0) {
    ADD_FAILURE() << "cannot create a temporary file";
    return json();
  }
  const std::string body = request.dump();
  // A short write is recorded as a failure but the oracle is still run.
  const bool written = write(fd, body.data(), body.size()) == static_cast<ssize_t>(body.size());
  close(fd);
  EXPECT_TRUE(written);
  // popen is opened for reading only, so the request reaches node's standard input through a shell
  // redirect from the temporary file.
  const std::string cmd = "node '" + dir + "/oracle.mjs' < '" + path + "'";
  std::string out;
  if (FILE* p = popen(cmd.c_str(), "r")) {
    char buf[65536];
    std::size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    int status = pclose(p);
    // A nonzero status covers both node exiting with an error and the shell not finding node.
    EXPECT_EQ(status, 0) << "node failed (is it on PATH?)";
  } else {
    ADD_FAILURE() << "cannot start node";
  }
  // The temporary file is removed whether or not node started.
  std::remove(path);
  // Parsing with exceptions off yields a discarded value on bad output; it is still returned so
  // the caller's is_object check fails.
  auto answer = json::parse(out, nullptr, false);
  if (answer.is_discarded()) ADD_FAILURE() << "oracle answered no JSON: " << out.substr(0, 500);
  return answer;
}

// Deterministic random source: every draw comes from one seeded mt19937_64, so a test's data
// depends only on its seed and the order of calls.
class Gen {
 public:
  explicit Gen(std::uint64_t seed) : rng_(seed) {}

  // Both bounds are inclusive.
  std::uint64_t num(std::uint64_t lo, std::uint64_t hi) { return std::uniform_int_distribution<std::uint64_t>(lo, hi)(rng_); }
  // True for percent of the 100 values 0..99; chance(80) succeeds on 0..79.
  bool chance(int percent) { return num(0, 99) < static_cast<std::uint64_t>(percent); }
  Bytes bytes(std::size_t n) {
    Bytes b(n);
    for (auto& x : b) x = static_cast<std::uint8_t>(num(0, 255));
    return b;
  }
  // from_bytes is given exactly 32 bytes, and its result is dereferenced unchecked.
  Txid txid() { return *Txid::from_bytes(bytes(32)); }
  // A valid BIP 340 public key (about half of all x values are).
  Bytes xonly_key() {
    // The context is created once and shared by all calls; the loop redraws until the 32 bytes
    // parse as an x-only key.
    static secp256k1_context* ctx = secp256k1_context_create(SECP256K1_CONTEXT_NONE);
    while (true) {
      Bytes x = bytes(32);
      secp256k1_xonly_pubkey pk;
      if (secp256k1_xonly_pubkey_parse(ctx, &pk, x.data())) return x;
    }
  }

  Script script() {
    // Seven outcomes; cases 0 and 1 both give taproot, so about 2 in 7 scripts are taproot, then
    // witness version 0 with 20 or 32 bytes.
    switch (num(0, 6)) {
      case 0:
      case 1: return Script::witness(1, bytes(32));  // pay-to-taproot
      case 2: return Script::witness(0, bytes(20));
      case 3: return Script::witness(0, bytes(32));
      // Cases 4 and 5 wrap 20 random bytes in fixed byte templates.
      case 4: {
        Bytes b{0x76, 0xa9, 0x14};
        write_bytes(b, bytes(20));
        b.insert(b.end(), {0x88, 0xac});
        return Script(b);
      }
      case 5: {
        Bytes b{0xa9, 0x14};
        write_bytes(b, bytes(20));
        b.push_back(0x87);
        return Script(b);
      }
      default: {
        // OP_RETURN, the push length 8, then 8 random bytes.
        Bytes b{OP_RETURN, 0x08};
        write_bytes(b, bytes(8));
        return Script(b);
      }
    }
  }
  // Values run up to 2,100,000,000,000,000 sat, the 21 million coin cap in satoshis.
  TxOut txout() { return {Amount::from_sat(num(0, 2'100'000'000'000'000)), script()}; }

  Transaction unsigned_tx(std::size_t max_in, std::size_t max_out) {
    Transaction tx;
    // Other versions are any 32-bit value cast to int32, so they can be negative.
    tx.version = chance(80) ? 2 : static_cast<std::int32_t>(num(0, 0xffffffff));
    tx.lock_time = chance(50) ? 0 : static_cast<std::uint32_t>(num(0, 0xffffffff));
    // At least one input and one output, so later code may index element 0 and back().
    std::size_t ins = num(1, max_in), outs = num(1, max_out);
    // Each input has an empty script sig and witness, a vout of 0 to 5, and either the RBF
    // sequence or a random one.
    for (std::size_t i = 0; i < ins; ++i)
      tx.inputs.push_back({{txid(), static_cast<std::uint32_t>(num(0, 5))}, Script(),
                           static_cast<std::uint32_t>(chance(50) ? kSequenceEnableRbfNoLocktime : num(0, 0xffffffff)),
                           {}});
    for (std::size_t i = 0; i < outs; ++i) tx.outputs.push_back(txout());
    return tx;
  }

  // Every input signed by a script sig, a witness or both.
  Transaction signed_tx() {
    Transaction tx = unsigned_tx(6, 6);
    // Decided once per transaction: without it no input gets a witness.
    const bool segwit = chance(70);
    for (TxIn& in : tx.inputs) {
      const bool with_witness = segwit && chance(80);
      // An input with no witness always gets a 1 to 110 byte script sig; one with a witness gets
      // one 20% of the time as well.
      if (!with_witness || chance(20)) in.script_sig = Script(bytes(num(1, 110)));
      if (with_witness) {
        // One to four items of 0 to 80 bytes each; empty items are allowed.
        std::size_t items = num(1, 4);
        for (std::size_t k = 0; k < items; ++k) in.witness.push_back(bytes(num(0, 80)));
      }
    }
    return tx;
  }

 private:
  std::mt19937_64 rng_;
};

// The three-byte prefix of every proprietary key generated here.
constexpr std::uint8_t kQzr[] = {'q', 'z', 'r'};

// With key_path_signed, every input spends a taproot witness utxo worth more than all outputs and
// carries a key-path signature, so finalizing succeeds; otherwise inputs mix full previous
// transactions, optional signatures and sighash types for serialization and fee checks.
Psbt random_psbt(Gen& g, bool key_path_signed) {
  Transaction tx = g.unsigned_tx(5, 5);
  std::vector<Transaction> previous(tx.inputs.size());
  for (std::size_t i = 0; i < tx.inputs.size(); ++i) {
    // For a quarter of inputs the outpoint is rewired to the previous transaction's txid and one
    // of its existing outputs, so the non-witness utxo matches the outpoint.
    if (!key_path_signed && g.chance(25)) {  // spent through a full previous transaction
      previous[i] = g.signed_tx();
      // signed_tx always has an output, so size() - 1 cannot wrap.
      tx.inputs[i].previous_output = {previous[i].txid(),
                                      static_cast<std::uint32_t>(g.num(0, previous[i].outputs.size() - 1))};
    }
  }
  if (key_path_signed)
    for (TxOut& o : tx.outputs) o.value.sat = g.num(0, 1'000'000'000'000);
  // Dereferenced unchecked: unsigned_tx leaves every script sig and witness empty.
  Psbt p = *Psbt::from_unsigned_tx(tx);
  for (std::size_t i = 0; i < p.inputs.size(); ++i) {
    PsbtInput& in = p.inputs[i];
    // A default-constructed previous transaction has no inputs, which marks inputs not chosen
    // above; signed_tx always has inputs.
    if (!previous[i].inputs.empty()) {
      in.non_witness_utxo = previous[i];
    } else {
      in.witness_utxo = g.txout();
      if (key_path_signed) {
        // Spendable: a taproot output worth more than all outputs together.
        in.witness_utxo->script_pubkey = Script::witness(1, g.xonly_key());
        // The draw divided by 1000 gives 1e13 to 2e13 sat.
        in.witness_utxo->value.sat = g.num(10'000'000'000'000'000, 20'000'000'000'000'000) / 1000;
      }
    }
    if (key_path_signed || g.chance(40)) {
      // The signature bytes are random; 30% get a 65th byte from the listed types.
      in.tap_key_sig = g.bytes(64);
      if (g.chance(30)) in.tap_key_sig->push_back(static_cast<std::uint8_t>(std::vector<int>{1, 2, 3, 0x81, 0x82, 0x83}[g.num(0, 5)]));
    }
    // sighash_type is never set for key-path PSBTs, so no signature type byte can conflict with it
    // during finalizing.
    if (!key_path_signed && g.chance(30)) in.sighash_type = static_cast<std::uint32_t>(std::vector<int>{0, 1, 2, 3, 0x81, 0x82, 0x83}[g.num(0, 6)]);
    if (g.chance(50)) in.proprietary[{Bytes(kQzr, kQzr + 3), 1, {}}] = g.bytes(20);
    // Subtype 4 is always present with four zero bytes; subtypes 2 and 3 are keyed by random
    // 32-byte key data, so each loop round adds new entries.
    in.proprietary[{Bytes(kQzr, kQzr + 3), 4, {}}] = Bytes{0, 0, 0, 0};
    for (std::size_t m = g.num(0, 3); m > 0; --m) {
      in.proprietary[{Bytes(kQzr, kQzr + 3), 2, g.bytes(32)}] = g.bytes(71);
      if (g.chance(50)) in.proprietary[{Bytes(kQzr, kQzr + 3), 3, g.bytes(32)}] = g.bytes(32);
    }
    if (g.chance(30)) in.other[Bytes{0x17}] = g.xonly_key();  // taproot internal key
  }
  // Every output except the last gets a 36-byte subtype 4 entry; outputs is never empty.
  for (std::size_t i = 0; i + 1 < p.outputs.size(); ++i)
    p.outputs[i].proprietary[{Bytes(kQzr, kQzr + 3), 4, {}}] = g.bytes(36);
  if (g.chance(30)) p.outputs.back().other[Bytes{0x05}] = g.xonly_key();  // taproot internal key
  return p;
}

TEST(Oracle, TransactionsMatch) {
  Gen g(1);
  std::vector<Transaction> txs;
  for (int i = 0; i < 200; ++i) txs.push_back(g.signed_tx());
  json req = {{"txs", json::array()}};
  for (const Transaction& tx : txs) req["txs"].push_back(util::to_hex(tx.serialize()));
  // Transactions go to the oracle as serialized hex, in the same order as txs, so answers line up
  // by index.
  json answer = ask_oracle(req);
  // Fails here when ask_oracle returned null or discarded JSON.
  ASSERT_TRUE(answer.is_object());
  ASSERT_EQ(answer["txs"].size(), txs.size());
  for (std::size_t i = 0; i < txs.size(); ++i) {
    const json& a = answer["txs"][i];
    ASSERT_FALSE(a.contains("error")) << i << ": " << a["error"];
    EXPECT_EQ(a["txid"], txs[i].txid().to_display_hex()) << i;
    EXPECT_EQ(a["wtxid"], txs[i].wtxid().to_display_hex()) << i;
    EXPECT_EQ(a["weight"], txs[i].weight()) << i;
    EXPECT_EQ(a["vsize"], txs[i].vsize()) << i;
    EXPECT_EQ(a["hex"], util::to_hex(txs[i].serialize())) << i;
  }
}

TEST(Oracle, TaprootSignatureHashesMatch) {
  Gen g(2);
  const SighashType types[] = {SighashType::Default, SighashType::All, SighashType::None, SighashType::Single,
                               SighashType::AllAnyoneCanPay, SighashType::NoneAnyoneCanPay,
                               SighashType::SingleAnyoneCanPay};
  json req = {{"sighashes", json::array()}};
  std::vector<std::optional<std::string>> ours;
  for (int t = 0; t < 120; ++t) {
    Transaction tx = g.unsigned_tx(8, 8);
    std::vector<TxOut> prevouts;
    for (std::size_t i = 0; i < tx.inputs.size(); ++i) prevouts.push_back(g.txout());
    json scripts = json::array(), amounts = json::array();
    for (const TxOut& o : prevouts) {
      scripts.push_back(util::to_hex(o.script_pubkey.bytes()));
      // Amounts are sent as decimal strings.
      amounts.push_back(std::to_string(o.value.sat));
    }
    // One cache per transaction, reused for every input and sighash type.
    SighashCache cache(tx, prevouts);
    for (std::size_t i = 0; i < tx.inputs.size(); ++i) {
      for (SighashType type : types) {
        // Requests are pushed in the same order as ours, so index i of the answer belongs to
        // ours[i].
        req["sighashes"].push_back({{"tx", util::to_hex(tx.serialize())}, {"scripts", scripts}, {"amounts", amounts},
                                    {"index", i}, {"type", static_cast<int>(type)}});
        auto h = cache.taproot_key_spend_signature_hash(i, type);
        // nullopt records where our code refuses to hash.
        ours.push_back(h ? std::optional(util::to_hex(*h)) : std::nullopt);
      }
    }
  }
  json answer = ask_oracle(req);
  ASSERT_TRUE(answer.is_object());
  ASSERT_EQ(answer["sighashes"].size(), ours.size());
  std::size_t errors = 0;
  for (std::size_t i = 0; i < ours.size(); ++i) {
    const json& a = answer["sighashes"][i];
    if (!ours[i]) {
      ++errors;  // SIGHASH_SINGLE without its output: both refuse
      EXPECT_TRUE(a.is_object() && a.contains("error")) << i;
    } else {
      EXPECT_EQ(a, *ours[i]) << i;
    }
  }
  // At least one refusal and fewer than a fifth of all hashes, so neither side refusing everything
  // nor nothing ever being refused passes.
  EXPECT_GT(errors, 0u);
  EXPECT_LT(errors, ours.size() / 5);
}

TEST(Oracle, PsbtsMatch) {
  Gen g(3);
  std::vector<Psbt> psbts;
  for (int i = 0; i < 200; ++i) psbts.push_back(random_psbt(g, false));
  json req = {{"psbts", json::array()}};
  for (const Psbt& p : psbts) req["psbts"].push_back(util::to_hex(p.serialize()));
  json answer = ask_oracle(req);
  ASSERT_TRUE(answer.is_object());
  ASSERT_EQ(answer["psbts"].size(), psbts.size());
  // Counts PSBTs with a known fee and with a negative fee.
  std::size_t fees = 0, negative = 0;
  for (std::size_t i = 0; i < psbts.size(); ++i) {
    const json& a = answer["psbts"][i];
    ASSERT_FALSE(a.contains("error")) << i << ": " << a["error"];
    Bytes ours = psbts[i].serialize();
    EXPECT_EQ(a["hex"], util::to_hex(ours)) << i;
    EXPECT_EQ(a["txid"], psbts[i].unsigned_tx.txid().to_display_hex()) << i;
    // The oracle reports a negative fee as a negative number.
    auto fee = psbts[i].fee();
    // Three outcomes: a fee, a negative fee, or another error, for which the oracle must report
    // null.
    if (fee) {
      ++fees;
      EXPECT_EQ(a["fee"], std::to_string(fee->sat)) << i;
    } else if (fee.error().is<psbt_error::NegativeFee>()) {
      ++negative;
      // Only the sign of the oracle's negative fee is compared.
      EXPECT_EQ(a["fee"].get<std::string>().substr(0, 1), "-") << i;
    } else {
      EXPECT_TRUE(a["fee"].is_null()) << i << ": " << fee.error().display();
    }
    // The serialized bytes must parse back to an equal PSBT.
    auto back = Psbt::parse(ours);
    ASSERT_TRUE(back) << back.error().display();
    EXPECT_EQ(*back, psbts[i]);
  }
  // At least 20 of 200 in each branch, so both paths are exercised.
  EXPECT_GT(fees, 20u);
  EXPECT_GT(negative, 20u);
}

TEST(Oracle, KeyPathFinalizingMatches) {
  Gen g(4);
  std::vector<Psbt> psbts;
  for (int i = 0; i < 100; ++i) psbts.push_back(random_psbt(g, true));
  json req = {{"finalize", json::array()}};
  for (const Psbt& p : psbts) req["finalize"].push_back(util::to_hex(p.serialize()));
  json answer = ask_oracle(req);
  ASSERT_TRUE(answer.is_object());
  ASSERT_EQ(answer["finalize"].size(), psbts.size());
  for (std::size_t i = 0; i < psbts.size(); ++i) {
    const json& a = answer["finalize"][i];
    ASSERT_FALSE(a.contains("error")) << i << ": " << a["error"];
    Psbt p = psbts[i];
    // Finalizing must succeed; extract_tx_unchecked is used because fees of 5e12 sat or more lie
    // far above the fee-rate ceiling extract_tx enforces.
    ASSERT_TRUE(p.finalize_key_path());
    EXPECT_EQ(a["tx"], util::to_hex(p.extract_tx_unchecked().serialize())) << i;
    // The finalized PSBT itself must match as well as the extracted transaction.
    EXPECT_EQ(a["psbt"], util::to_hex(p.serialize())) << i;
  }
}

}  // namespace
}  // namespace selvane::bitcoin
