// Transactions, taproot signature hashes and PSBTs fed hostile or random
// input; the signature hash is compared with a plain, uncached rendering of
// the BIP 341 message written here from the BIP's text.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <random>
#include <sstream>

#include "bitcoin/psbt.h"
#include "bitcoin/sighash.h"
#include "bitcoin/transaction.h"
#include "crypto/hash.h"
#include "util/hex.h"

namespace selvane::bitcoin {
namespace {

// Dereferences the parse result, so only well-formed hex literals may be passed.
Bytes unhex(std::string_view h) { return *util::from_hex(h); }

std::mt19937_64& rng() {
  // One generator with a fixed seed for the whole file: every random value comes from it, so runs
  // repeat as long as the tests run in the same order.
  static std::mt19937_64 r(1213);
  return r;
}
Bytes random_bytes(std::size_t n) {
  Bytes b(n);
  for (auto& x : b) x = static_cast<std::uint8_t>(rng()());
  return b;
}

Transaction random_tx(std::size_t inputs, std::size_t outputs) {
  Transaction tx;
  // The cast of a random 64-bit value gives negative versions too.
  tx.version = static_cast<std::int32_t>(rng()());
  tx.lock_time = static_cast<std::uint32_t>(rng()());
  for (std::size_t i = 0; i < inputs; ++i) {
    TxIn in;
    in.previous_output.txid = Txid::from_bytes(crypto::sha256(random_bytes(8)));
    in.previous_output.vout = static_cast<std::uint32_t>(rng()() % 5);
    in.sequence = static_cast<std::uint32_t>(rng()());
    tx.inputs.push_back(in);
  }
  for (std::size_t i = 0; i < outputs; ++i) {
    // Scripts of 0 to 39 random bytes; they are only hashed and serialized, never run.
    tx.outputs.push_back(TxOut{Amount::from_sat(rng()() % 2'100'000'000'000'000ULL),
                               Script(random_bytes(rng()() % 40))});
  }
  return tx;
}

std::vector<TxOut> random_prevouts(std::size_t n) {
  std::vector<TxOut> out;
  for (std::size_t i = 0; i < n; ++i) {
    // Taproot output form: the two-byte prefix then 32 random bytes; the bytes need not be a valid
    // key, since only the script is hashed.
    Bytes spk = {0x51, 0x20};
    Bytes key = random_bytes(32);
    spk.insert(spk.end(), key.begin(), key.end());
    out.push_back(TxOut{Amount::from_sat(rng()() % 100'000'000'000ULL), Script(spk)});
  }
  return out;
}

// BIP 341 SigMsg(hash_type, ext_flag = 0), preceded by the epoch 0x00.
Bytes reference_message(const Transaction& tx, const std::vector<TxOut>& spent, std::uint32_t index,
                        std::uint8_t hash_type, const std::optional<Bytes>& annex) {
  auto sha = [](const Bytes& b) { return crypto::sha256(b); };
  // The epoch byte 0x00, then the hash type as one byte.
  Bytes m = {0x00, hash_type};
  // The cast keeps the bit pattern, so a negative version is written as its two's complement.
  write_u32le(m, static_cast<std::uint32_t>(tx.version));
  write_u32le(m, tx.lock_time);
  // The 0x80 bit is SIGHASH_ANYONECANPAY; it drops the four whole-transaction hashes and commits
  // to this input alone.
  const bool acp = hash_type & 0x80;
  // Default (0) commits to outputs like ALL (1); otherwise the low two bits give 1 ALL, 2 NONE, 3
  // SINGLE. E.g. 0x83 gives acp true and out_type 3.
  const int out_type = hash_type == 0 ? 1 : (hash_type & 3);
  if (!acp) {
    // p holds prevouts, a amounts, s scriptPubKeys and q sequences; q is filled in the same loop
    // as p.
    Bytes p, a, s, q;
    for (const TxIn& in : tx.inputs) {
      write_bytes(p, in.previous_output.txid.bytes());
      write_u32le(p, in.previous_output.vout);
      write_u32le(q, in.sequence);
    }
    for (const TxOut& o : spent) {
      write_u64le(a, o.value.sat);
      write_var_bytes(s, o.script_pubkey.bytes());
    }
    // The four hashes appear in the BIP's order: prevouts, amounts, scriptPubKeys, sequences.
    for (const Bytes* b : {&p, &a, &s, &q}) write_bytes(m, sha(*b));
  }
  // Only ALL and Default commit to every output; NONE commits to none, and SINGLE adds its one
  // output further down.
  if (out_type == 1) {
    Bytes o;
    for (const TxOut& out : tx.outputs) {
      write_u64le(o, out.value.sat);
      write_var_bytes(o, out.script_pubkey.bytes());
    }
    write_bytes(m, sha(o));
  }
  // Spend type 2·ext_flag + annex_present; ext_flag is 0 here, so the byte is 0 or 1.
  m.push_back(annex ? 1 : 0);
  if (acp) {
    const TxIn& in = tx.inputs[index];
    write_bytes(m, in.previous_output.txid.bytes());
    write_u32le(m, in.previous_output.vout);
    write_u64le(m, spent[index].value.sat);
    write_var_bytes(m, spent[index].script_pubkey.bytes());
    write_u32le(m, in.sequence);
  } else {
    // Without ANYONECANPAY the input is named by its index, since the whole-transaction hashes
    // already cover its data.
    write_u32le(m, index);
  }
  if (annex) {
    Bytes a;
    // The annex is hashed with its compact-size length prefix.
    write_var_bytes(a, *annex);
    write_bytes(m, sha(a));
  }
  if (out_type == 3) {
    Bytes o;
    // Needs index below the output count; the caller skips SINGLE when there is no such output.
    write_u64le(o, tx.outputs[index].value.sat);
    write_var_bytes(o, tx.outputs[index].script_pubkey.bytes());
    write_bytes(m, sha(o));
  }
  return m;
}

TEST(SighashReview, EveryHashTypeMatchesTheBipMessage) {
  // 0x80 is left out: ANYONECANPAY with base 0 is not a valid type, as the next test checks.
  const std::uint8_t types[] = {0x00, 0x01, 0x02, 0x03, 0x81, 0x82, 0x83};
  for (int round = 0; round < 30; ++round) {
    // At least one input; zero outputs is possible, so SINGLE can lack its output for every index.
    const std::size_t n_in = 1 + rng()() % 4, n_out = rng()() % 4;
    Transaction tx = random_tx(n_in, n_out);
    std::vector<TxOut> spent = random_prevouts(n_in);
    SighashCache cache(tx, spent);
    for (std::uint32_t index = 0; index < n_in; ++index) {
      for (std::uint8_t t : types) {
        for (bool with_annex : {false, true}) {
          std::optional<Bytes> annex;
          if (with_annex) {
            // At least one byte, since the first byte must be 0x50 for BIP 341 to treat it as an
            // annex.
            annex = random_bytes(1 + rng()() % 300);
            (*annex)[0] = 0x50;
          }
          std::optional<ByteSpan> annex_span;
          // The span points into annex, which lives until the end of this iteration.
          if (annex) annex_span = ByteSpan(*annex);
          auto got = cache.taproot_key_spend_signature_hash(index, static_cast<SighashType>(t), annex_span);
          // SINGLE with no output at the input's index must be an error, e.g. n_out = 1 and index
          // = 1.
          if ((t & 3) == 3 && index >= n_out) {
            ASSERT_FALSE(got);
            EXPECT_TRUE(got.error().is<sighash_error::SingleWithoutOutput>());
            continue;
          }
          ASSERT_TRUE(got) << got.error().display();
          // The cache's result must equal the tagged hash of the message built independently
          // above.
          EXPECT_EQ(*got, crypto::tagged_hash("TapSighash", reference_message(tx, spent, index, t, annex)))
              << "type " << int(t) << " index " << index << " annex " << with_annex;
        }
      }
    }
  }
}

TEST(SighashReview, RefusesWhatTheBipForbids) {
  Transaction tx = random_tx(2, 1);
  SighashCache cache(tx, random_prevouts(2));
  // Undefined hash types, and 0x80, which is ANYONECANPAY with no base type.
  for (std::uint32_t t : {0x04u, 0x80u, 0x84u, 0x41u, 0xffu})
    EXPECT_FALSE(cache.taproot_key_spend_signature_hash(0, static_cast<SighashType>(t))) << t;
  // An annex must start with 0x50; this one does not.
  const Bytes not_annex = {0x51, 0x00};
  EXPECT_FALSE(cache.taproot_key_spend_signature_hash(0, SighashType::Default, ByteSpan(not_annex)));
  // An empty annex has no first byte at all, and is refused as well.
  EXPECT_FALSE(cache.taproot_key_spend_signature_hash(0, SighashType::Default, ByteSpan()));
  // Index 2 names a third input in a two-input transaction.
  EXPECT_FALSE(cache.taproot_key_spend_signature_hash(2, SighashType::Default));
  SighashCache short_prevouts(tx, random_prevouts(1));
  // One prevout for two inputs is refused even under ANYONECANPAY, which hashes only the input's
  // own prevout.
  EXPECT_FALSE(short_prevouts.taproot_key_spend_signature_hash(0, SighashType::AllAnyoneCanPay));
}

// ---- transaction decoding ---------------------------------------------------

// A segwit transaction with two inputs (one with a witness) and two outputs.
Transaction sample_segwit() {
  Transaction tx = random_tx(2, 2);
  // Three witness items, the middle one empty, so empty items must survive the round trip as well.
  tx.inputs[0].witness = {random_bytes(64), Bytes{}, random_bytes(3)};
  return tx;
}

TEST(TransactionReview, EveryTruncationIsRefused) {
  // random_tx(3, 0) adds a transaction with no outputs.
  for (Transaction tx : {sample_segwit(), random_tx(1, 1), random_tx(3, 0)}) {
    Bytes raw = tx.serialize();
    auto parsed = Transaction::parse(raw);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(*parsed, tx);
    // The size accessors must agree with the serializations they describe.
    EXPECT_EQ(tx.total_size(), raw.size());
    EXPECT_EQ(tx.base_size(), tx.serialize_without_witness().size());
    for (std::size_t cut = 0; cut < raw.size(); ++cut) {
      // Every strict prefix, including the empty one, must be refused.
      EXPECT_FALSE(Transaction::parse(ByteSpan(raw).first(cut))) << "cut at " << cut;
    }
    Bytes extra = raw;
    // A single trailing byte after a complete transaction must be refused too.
    extra.push_back(0);
    EXPECT_FALSE(Transaction::parse(extra));
  }
}

TEST(TransactionReview, HostileCountsAndFlags) {
  const Bytes version = unhex("02000000");
  // Prepends the version, so each case starts like a real transaction.
  auto with = [&](std::string_view rest) {
    Bytes b = version;
    Bytes r = unhex(rest);
    b.insert(b.end(), r.begin(), r.end());
    return b;
  };
  struct Case {
    const char* what;
    Bytes bytes;
  };
  // Each case is crafted to be malformed in exactly the way its name says; every one must be
  // refused.
  const std::vector<Case> cases = {
      {"input count 2^32-1", with("feffffffff")},
      {"input count 2^64-1", with("ffffffffffffffffff")},
      {"input count above the remaining bytes", with("fd0010" + std::string(100, '0'))},
      {"non-minimal input count", with("fd0100" + std::string(82, '0'))},
      {"output count above the remaining bytes", with("00" "01" "01" + std::string(82, '0') + "fe00000100")},
      {"unknown segwit flag 2", with("0002" "01" + std::string(82, '0') + "00" "00000000")},
      {"flag 1 with empty witnesses", with("0001" "01" + std::string(82, '0') + "00" "00" "00000000")},
      {"flag 1 without inputs", with("0001" "00" "00" "00000000")},
      {"witness item count above the remaining bytes",
       with("0001" "01" + std::string(82, '0') + "00" "fdffff" "00000000")},
      {"script length above 32 MiB", with("01" + std::string(72, '0') + "fe01000002")},
  };
  for (const Case& c : cases) EXPECT_FALSE(Transaction::parse(c.bytes)) << c.what;
  // Flag 3 carries a witness and an unknown bit: refused.
  Transaction tx = sample_segwit();
  Bytes raw = tx.serialize();
  // Byte 5 follows the four version bytes and the 0x00 marker, so it is the segwit flag; 3 sets
  // the witness bit plus an unknown one.
  raw[5] = 0x03;
  EXPECT_FALSE(Transaction::parse(raw));
  // The legacy-only reader refuses the segwit form.
  EXPECT_FALSE(Transaction::parse(tx.serialize(), /*allow_witness=*/false));
}

// ---- PSBT -----------------------------------------------------------------

std::string read_file(const std::string& name) {
  // SELVANE_VECTORS_DIR comes from the build; a missing file yields empty text, which
  // nlohmann::json::parse rejects by throwing, failing the test.
  std::ifstream f(std::string(SELVANE_VECTORS_DIR) + "/" + name);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

std::vector<Bytes> valid_vectors() {
  std::vector<Bytes> out;
  for (const char* name : {"bip174-psbt-vectors.json", "bip371-psbt-vectors.json"}) {
    // Only the valid vectors seed the mutations, so every mutant starts one edit away from an
    // accepted PSBT.
    auto v = nlohmann::json::parse(read_file(name))["vectors"]["valid"];
    for (const auto& c : v) out.push_back(unhex(c["hex"].get<std::string>()));
  }
  return out;
}

// Whatever parses re-serialises to bytes that parse to the same PSBT, and
// no input makes the parser crash.
TEST(PsbtReview, MutatedVectorsNeverCrashAndRoundTrip) {
  std::vector<Bytes> seeds = valid_vectors();
  ASSERT_FALSE(seeds.empty());
  // A generator of its own, so the mutations do not depend on how much of rng() earlier tests
  // used.
  std::mt19937_64 r(77);
  int accepted = 0;
  for (int i = 0; i < 20000; ++i) {
    Bytes b = seeds[r() % seeds.size()];
    // One to four edits per mutant.
    const int edits = 1 + static_cast<int>(r() % 4);
    // Editing stops early if deletions have emptied the bytes.
    for (int e = 0; e < edits && !b.empty(); ++e) {
      const std::size_t pos = r() % b.size();
      // Overwrite a byte, flip one bit, delete a byte, or insert a random byte.
      switch (r() % 4) {
        case 0: b[pos] = static_cast<std::uint8_t>(r()); break;
        case 1: b[pos] ^= static_cast<std::uint8_t>(1u << (r() % 8)); break;
        case 2: b.erase(b.begin() + static_cast<std::ptrdiff_t>(pos)); break;
        case 3: b.insert(b.begin() + static_cast<std::ptrdiff_t>(pos), static_cast<std::uint8_t>(r())); break;
      }
    }
    auto p = Psbt::parse(b);
    // Refusals are fine; only accepted inputs are held to the round-trip rule.
    if (!p) continue;
    ++accepted;
    // An accepted PSBT carries one map per input and per output of its transaction.
    EXPECT_EQ(p->inputs.size(), p->unsigned_tx.inputs.size());
    EXPECT_EQ(p->outputs.size(), p->unsigned_tx.outputs.size());
    // Re-serializing must give bytes that parse back to an equal PSBT.
    auto again = Psbt::parse(p->serialize());
    ASSERT_TRUE(again) << util::to_hex(b) << ": " << again.error().display();
    EXPECT_EQ(*again, *p) << util::to_hex(b);
    (void)p->fee();
    (void)p->extract_tx();
  }
  // Proves some mutants were accepted, so the checks above actually ran.
  EXPECT_GT(accepted, 0);
}

Transaction two_in_two_out() {
  Transaction tx = random_tx(2, 2);
  // Fixed output values, set after the random ones.
  tx.outputs[0].value = Amount::from_sat(40'000);
  tx.outputs[1].value = Amount::from_sat(50'000);
  return tx;
}

// Key and value each get a compact-size length prefix.
Bytes map_entry(const Bytes& key, const Bytes& value) {
  Bytes out;
  write_var_bytes(out, key);
  write_var_bytes(out, value);
  return out;
}

// magic, the global map with the unsigned transaction, then the given
// input and output maps, each given as its entries (separator added).
Bytes build(const Bytes& unsigned_tx, const std::vector<Bytes>& maps, const Bytes& extra_global = {}) {
  // The PSBT magic bytes, then the global map with the unsigned transaction under key 0x00.
  Bytes out = {0x70, 0x73, 0x62, 0x74, 0xff};
  Bytes g = map_entry({0x00}, unsigned_tx);
  g.insert(g.end(), extra_global.begin(), extra_global.end());
  out.insert(out.end(), g.begin(), g.end());
  // A 0x00 byte ends each map; input maps come first, then output maps, in transaction order.
  out.push_back(0);
  for (const Bytes& m : maps) {
    out.insert(out.end(), m.begin(), m.end());
    out.push_back(0);
  }
  return out;
}

TEST(PsbtReview, StructuralStrictness) {
  Transaction tx = two_in_two_out();
  // The unsigned transaction must be in the form without witnesses.
  const Bytes raw = tx.serialize_without_witness();
  Bytes utxo;
  TxOut{Amount::from_sat(60'000), Script(unhex("5120" + std::string(64, 'a')))}.encode(utxo);
  const Bytes in_map = map_entry({0x01}, utxo);
  // The baseline parses, so each case below is refused for its single change.
  ASSERT_TRUE(Psbt::parse(build(raw, {in_map, in_map, {}, {}})));

  Transaction signed_tx = tx;
  // A scriptSig makes the transaction no longer unsigned.
  signed_tx.inputs[0].script_sig = Script(Bytes{0x51});
  Transaction witness_tx = tx;
  // A witness makes serialize() use the segwit form.
  witness_tx.inputs[1].witness = {Bytes{1}};
  Bytes dup_in = in_map;
  // The same key twice in one input map.
  dup_in.insert(dup_in.end(), in_map.begin(), in_map.end());
  Bytes utxo_trailing = utxo;
  // The witness UTXO value with one byte too many.
  utxo_trailing.push_back(0);

  Bytes sig_type_zero(65, 1);
  // 65 bytes whose last byte, the hash type, is 0.
  sig_type_zero[64] = 0;
  struct Case {
    const char* what;
    Bytes bytes;
  };
  const std::vector<Case> cases = {
      {"one input map missing", build(raw, {in_map})},
      {"output maps missing", build(raw, {in_map, in_map})},
      {"one output map missing", build(raw, {in_map, in_map, {}})},
      {"a map too many", build(raw, {in_map, in_map, {}, {}, {}})},
      {"duplicate input key", build(raw, {dup_in, in_map, {}, {}})},
      {"duplicate global key", build(raw, {in_map, in_map, {}, {}}, map_entry({0x00}, raw))},
      {"unsigned tx key with key data", build(raw, {in_map, in_map, {}, {}}, map_entry({0x00, 0x01}, raw))},
      {"unsigned tx with a script sig", build(signed_tx.serialize_without_witness(), {in_map, in_map, {}, {}})},
      {"unsigned tx in the segwit form", build(witness_tx.serialize(), {in_map, in_map, {}, {}})},
      {"witness utxo with trailing byte", build(raw, {map_entry({0x01}, utxo_trailing), in_map, {}, {}})},
      {"witness utxo key with key data", build(raw, {map_entry({0x01, 0x00}, utxo), in_map, {}, {}})},
      {"sighash type of 3 bytes", build(raw, {map_entry({0x03}, {1, 0, 0}), in_map, {}, {}})},
      {"tap key sig of 63 bytes", build(raw, {map_entry({0x13}, Bytes(63, 1)), in_map, {}, {}})},
      {"tap key sig with hash type 0", build(raw, {map_entry({0x13}, sig_type_zero), in_map, {}, {}})},
      {"version 1", build(raw, {in_map, in_map, {}, {}}, map_entry({0xfb}, {1, 0, 0, 0}))},
      {"non-minimal key type", build(raw, {map_entry({0xfd, 0x01, 0x00}, {1}), in_map, {}, {}})},
      {"key length beyond the data", build(raw, {Bytes{0xfd, 0xff, 0x00, 0x01}})},
  };
  for (const Case& c : cases) EXPECT_FALSE(Psbt::parse(c.bytes)) << c.what;
}

// An output's taproot tree must describe a whole tree (every branch closed),
// in depth-first order; leaves that leave a branch open cannot rebuild it.
TEST(PsbtReview, OutputTaprootTreeMustBeComplete) {
  Transaction tx = two_in_two_out();
  const Bytes raw = tx.serialize_without_witness();
  // The third map is the first output's; key 0x06 there carries the taproot tree.
  auto with_tree = [&](const Bytes& tree) { return build(raw, {{}, {}, map_entry({0x06}, tree), {}}); };
  // depth, leaf version 0xc0, script of one byte (OP_TRUE)
  const Bytes one_leaf_root = {0x00, 0xc0, 0x01, 0x51};
  // Two leaves at depth 1 close both branches under the root.
  const Bytes two_leaves = {0x01, 0xc0, 0x01, 0x51, 0x01, 0xc0, 0x01, 0x52};
  EXPECT_TRUE(Psbt::parse(with_tree(one_leaf_root)));
  EXPECT_TRUE(Psbt::parse(with_tree(two_leaves)));
  // A lone leaf at depth 1 leaves its sibling branch open.
  const Bytes half_tree = {0x01, 0xc0, 0x01, 0x51};
  const Bytes root_then_more = {0x00, 0xc0, 0x01, 0x51, 0x00, 0xc0, 0x01, 0x52};
  const Bytes open_branch = {0x01, 0xc0, 0x01, 0x51, 0x02, 0xc0, 0x01, 0x52};
  EXPECT_FALSE(Psbt::parse(with_tree(half_tree))) << "a lone leaf at depth 1";
  EXPECT_FALSE(Psbt::parse(with_tree(root_then_more))) << "a leaf after a complete tree";
  EXPECT_FALSE(Psbt::parse(with_tree(open_branch))) << "a branch left open";
}

Psbt finalizable(std::uint64_t in_value, std::uint64_t out_value) {
  // One input and one output, so the weight stays the same from call to call.
  Transaction tx = random_tx(1, 1);
  tx.outputs[0] = TxOut{Amount::from_sat(out_value), Script(unhex("5120" + std::string(64, 'c')))};
  // from_unsigned_tx gives one empty map per input and per output.
  Psbt p = *Psbt::from_unsigned_tx(tx);
  p.inputs[0].witness_utxo = TxOut{Amount::from_sat(in_value), Script(unhex("5120" + std::string(64, 'b')))};
  // 64 bytes of 7 are no real signature; finalize_key_path must still succeed.
  p.inputs[0].tap_key_sig = Bytes(64, 7);
  EXPECT_TRUE(p.finalize_key_path());
  return p;
}

TEST(PsbtReview, FeeArithmeticAndExtractionCeiling) {
  Psbt p = finalizable(100'000, 90'000);
  EXPECT_EQ(p.fee()->sat, 10'000u);
  // Values are fixed-width and the scripts keep their lengths, so every finalizable() transaction
  // has this weight w.
  const std::uint64_t w = p.extract_tx_unchecked().weight();
  // fee·1000/weight exactly at the ceiling passes; above it fails.
  Psbt at = finalizable(6'250 * w + 1'000, 1'000);
  EXPECT_TRUE(at.extract_tx()) << at.extract_tx().error().display();
  // Fee 6251·w; ×1000 / w gives 6,251,000, the figure in the refusal message.
  Psbt above = finalizable(6'250 * w + w + 1'000, 1'000);
  auto refused = above.extract_tx();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(), "An absurdly high fee rate of 6251000");
  // Outputs above inputs, and sums beyond 64 bits.
  auto neg = finalizable(1'000, 1'001).extract_tx();
  ASSERT_FALSE(neg);
  EXPECT_TRUE(neg.error().is<extract_tx_error::SendingTooMuch>());
  // The fee is UINT64_MAX; the rate is refused as absurd, not as an overflow.
  Psbt huge = finalizable(UINT64_MAX, 0);
  auto saturated = huge.extract_tx();
  ASSERT_FALSE(saturated);
  EXPECT_TRUE(saturated.error().is<extract_tx_error::AbsurdFeeRate>());
  Psbt overflow = finalizable(1, 0);
  // 2^63 + 2^63 + 0 = 2^64, one past the largest 64-bit value.
  overflow.unsigned_tx.outputs.push_back(TxOut{Amount::from_sat(1ULL << 63), Script()});
  overflow.unsigned_tx.outputs.push_back(TxOut{Amount::from_sat(1ULL << 63), Script()});
  // Adds output maps so their count matches the three outputs of the transaction.
  overflow.outputs.resize(3);
  EXPECT_TRUE(overflow.fee().error().is<psbt_error::FeeOverflow>());
  EXPECT_TRUE(overflow.extract_tx().error().is<extract_tx_error::FeeOverflow>());
  Psbt two = finalizable(UINT64_MAX, 0);
  two.unsigned_tx.inputs.push_back(two.unsigned_tx.inputs[0]);
  // The flipped vout keeps the copied input's outpoint distinct from the first.
  two.unsigned_tx.inputs[1].previous_output.vout ^= 1;
  two.inputs.push_back(two.inputs[0]);
  // Two inputs of UINT64_MAX overflow the input sum.
  EXPECT_TRUE(two.fee().error().is<psbt_error::FeeOverflow>());
  // A missing input value.
  Psbt missing = finalizable(1, 0);
  missing.inputs[0].witness_utxo.reset();
  EXPECT_TRUE(missing.extract_tx().error().is<extract_tx_error::MissingInputValue>());
}

TEST(PsbtReview, CombineKeepsOursAddsTheirsAndRefusesAnotherTransaction) {
  Transaction tx = two_in_two_out();
  Psbt a = *Psbt::from_unsigned_tx(tx);
  Psbt b = a;
  a.inputs[0].witness_utxo = TxOut{Amount::from_sat(1), Script()};
  // Conflicting values; the merge must keep a's own.
  b.inputs[0].witness_utxo = TxOut{Amount::from_sat(2), Script()};
  b.inputs[1].tap_key_sig = Bytes(64, 3);
  // Entries only b has: a signature, a proprietary entry and an unknown output entry, all of which
  // must be added.
  b.inputs[1].proprietary.emplace(ProprietaryKey{{'q', 'z', 'r'}, 3, {9}}, Bytes{1});
  b.outputs[1].other.emplace(Bytes{0x42}, Bytes{5});
  Psbt merged = a;
  ASSERT_TRUE(merged.combine(b));
  EXPECT_EQ(merged.inputs[0].witness_utxo->value.sat, 1u);
  EXPECT_EQ(merged.inputs[1].tap_key_sig, b.inputs[1].tap_key_sig);
  EXPECT_EQ(merged.inputs[1].proprietary, b.inputs[1].proprietary);
  EXPECT_EQ(merged.outputs[1].other, b.outputs[1].other);
  // The merged PSBT must still serialize and parse back to an equal PSBT.
  auto round = Psbt::parse(merged.serialize());
  ASSERT_TRUE(round);
  EXPECT_EQ(*round, merged);
  Transaction other = tx;
  // A different lock time makes a different transaction.
  other.lock_time ^= 1;
  Psbt c = *Psbt::from_unsigned_tx(other);
  Psbt before = a;
  EXPECT_FALSE(a.combine(c));
  // A refused combine leaves a exactly as it was.
  EXPECT_EQ(a, before);
}

}  // namespace
}  // namespace selvane::bitcoin
