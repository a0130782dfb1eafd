/*
 * Unit tests for PSBT construction, serialization order, parse errors, fee computation, extraction
 * under a fee-rate ceiling, key-path finalizing and combining. Most tests start from sample(),
 * whose fee is 5,000 sat (60,000 + 40,000 in, 30,000 + 65,000 out), and change one field to reach
 * an edge case. map_keys walks the serialized bytes directly, so entry order is checked without
 * going through the parser. expect_only_final_fields states what a finalized input may keep,
 * shared by the finalizing and combining tests.
 */
#include "bitcoin/psbt.h"
#include "bitcoin/taproot.h"
#include "test_util.h"

#include <gtest/gtest.h>

namespace selvane::bitcoin {
namespace {
using testing::hex;

// Prefix "qzr", subtype 1, empty key data.
const ProprietaryKey kEvm{{'q', 'z', 'r'}, 1, {}};

// Taproot script from a key of 32 identical bytes; different fills give different scripts.
Script p2tr(std::uint8_t fill) {
  std::array<std::uint8_t, 32> k;
  k.fill(fill);
  return Script::p2tr(k);
}

// Two key-path inputs of 60,000 and 40,000 sat, outputs of 30,000 and 65,000.
Psbt sample() {
  Transaction tx;
  for (std::uint8_t i = 0; i < 2; ++i)
    tx.inputs.push_back({{*Txid::from_bytes(Bytes(32, i + 1)), i}, Script(), kSequenceEnableRbfNoLocktime, {}});
  tx.outputs.push_back({Amount::from_sat(30'000), Script(hex("0014751e76e8199196d454941c45d1b3a323f1433bd6"))});
  tx.outputs.push_back({Amount::from_sat(65'000), p2tr(9)});
  Psbt p = *Psbt::from_unsigned_tx(tx);
  p.inputs[0].witness_utxo = TxOut{Amount::from_sat(60'000), p2tr(1)};
  p.inputs[1].witness_utxo = TxOut{Amount::from_sat(40'000), p2tr(2)};
  return p;
}

// The keys of map number `which` (0 global, then inputs, then outputs), in
// the order the bytes carry them.
std::vector<Bytes> map_keys(const Bytes& raw, std::size_t which) {
  // Skips the five header bytes; each entry is a length-prefixed key then value, and an empty key
  // ends a map.
  Reader r(ByteSpan(raw).subspan(5));
  std::vector<Bytes> keys;
  // keys is cleared at each map, so only the keys of map `which` are returned; value() throws on
  // malformed bytes.
  for (std::size_t map = 0; map <= which; ++map) {
    keys.clear();
    while (true) {
      Bytes key = r.var_bytes().value();
      if (key.empty()) break;
      keys.push_back(key);
      (void)r.var_bytes().value();
    }
  }
  return keys;
}

TEST(Psbt, FromUnsignedTxRefusesSignedInputs) {
  Transaction tx = sample().unsigned_tx;
  // A witness on any input is refused, and below a script sig alone is refused too.
  tx.inputs[1].witness = {Bytes(64, 1)};
  auto r = Psbt::from_unsigned_tx(tx);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "the unsigned transaction has script sigs or witnesses");
  tx.inputs[1].witness.clear();
  tx.inputs[0].script_sig = Script(Bytes{0x51});
  EXPECT_FALSE(Psbt::from_unsigned_tx(tx));
}

TEST(Psbt, ProprietaryAndUnknownEntriesSurviveInKeyOrder) {
  Psbt p = sample();
  ProprietaryKey share{{'q', 'z', 'r'}, 3, Bytes(32, 0xee)};
  ProprietaryKey commit{{'q', 'z', 'r'}, 2, Bytes(32, 0x01)};
  ProprietaryKey foreign{{'a', 'b'}, 2, {}};
  p.inputs[0].proprietary[share] = Bytes(32, 7);
  p.inputs[0].proprietary[commit] = Bytes(71, 0);
  p.inputs[0].proprietary[foreign] = Bytes{1};
  p.inputs[0].proprietary[kEvm] = Bytes(20, 0xab);
  p.inputs[0].other[Bytes{0xf0, 0x01}] = Bytes{0xde, 0xad};
  p.outputs[0].proprietary[{{'q', 'z', 'r'}, 4, {}}] = Bytes(36, 3);
  p.proprietary[foreign] = Bytes{2};
  // 0xfb - 1 is 0xfa; an empty value must survive the round trip.
  p.other[Bytes{0xfb - 1}] = Bytes{};  // an unknown global type, empty value

  Bytes raw = p.serialize();
  auto back = Psbt::parse(raw);
  ASSERT_TRUE(back) << back.error().display();
  EXPECT_EQ(*back, p);
  // Serializing the parsed copy reproduces the exact bytes, so entry order does not depend on
  // insertion order.
  EXPECT_EQ(back->serialize(), raw);
  ASSERT_NE(back->inputs[0].find_proprietary(kEvm), nullptr);
  EXPECT_EQ(*back->inputs[0].find_proprietary(kEvm), Bytes(20, 0xab));
  EXPECT_EQ(back->inputs[1].find_proprietary(kEvm), nullptr);

  // The input map lists the witness utxo (type 01), the unknown type f0,
  // then the proprietary keys: shorter prefix first, then subtypes 1, 2, 3
  // under "qzr".
  std::vector<std::string> keys;
  // The first seven bytes separate every key; keys sort bytewise, so the two-byte prefix "ab",
  // with length byte 02, precedes the three-byte "qzr" ones.
  for (const Bytes& k : map_keys(raw, 1)) keys.push_back(util::to_hex(k).substr(0, 14));
  EXPECT_EQ(keys, (std::vector<std::string>{"01", "f001", "fc02616202", "fc03717a7201", "fc03717a720201",
                                            "fc03717a7203ee"}));
}

TEST(Psbt, ParsingFailuresBeyondTheVectors) {
  Bytes good = sample().serialize();
  Bytes wrong_version = good;  // global version 1 right after the unsigned tx entry
  Bytes trailing = good;
  // One extra zero byte after the last map is a decode error.
  trailing.push_back(0x00);
  Psbt mismatched = sample();
  Transaction other;
  // A previous transaction whose txid differs from input 0's outpoint.
  other.inputs.push_back({{*Txid::from_bytes(Bytes(32, 0x55)), 0}, Script(), 0, {}});
  other.outputs.push_back({Amount::from_sat(1), Script()});
  mismatched.inputs[0].non_witness_utxo = other;
  Psbt bad_sig = sample();
  bad_sig.inputs[0].tap_key_sig = Bytes(65, 0);  // explicit default type byte is not allowed

  struct Case {
    const char* name;
    Bytes bytes;
    std::string_view variant;
  };
  std::vector<Case> cases = {
      {"empty", {}, "InvalidMagic"},
      {"trailing byte", trailing, "Decode"},
      {"truncated", Bytes(good.begin(), good.end() - 1), "OutputCountMismatch"},
      {"non-witness utxo of another tx", mismatched.serialize(), "NonWitnessUtxoMismatch"},
      {"65-byte signature with type 0", bad_sig.serialize(), "InvalidValue"},
  };
  {
    Psbt v = sample();
    // Version 0 is written explicitly and must still parse.
    v.version = 0;
    Bytes b = v.serialize();
    EXPECT_TRUE(Psbt::parse(b));
    // The version entry fb 04 00000000 is the last of the global map.
    std::size_t pos = util::to_hex(b).find("01fb0400000000");
    ASSERT_NE(pos, std::string::npos);
    b[pos / 2 + 3] = 0x02;
    cases.push_back({"version 2", b, "UnsupportedVersion"});
  }
  for (const Case& c : cases) {
    auto r = Psbt::parse(c.bytes);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().variant_name(), c.variant) << c.name << ": " << r.error().display();
  }
}

TEST(Psbt, Fee) {
  Psbt p = sample();
  EXPECT_EQ(p.fee().value(), Amount::from_sat(5'000));

  Psbt legacy = sample();
  Transaction prev;
  prev.inputs.push_back({{*Txid::from_bytes(Bytes(32, 9)), 0}, Script(), 0, {}});
  // Output 1 of prev is worth 40,000, so the fee stays 5,000.
  prev.outputs = {{Amount::from_sat(1), Script()}, {Amount::from_sat(40'000), p2tr(2)}};
  legacy.unsigned_tx.inputs[1].previous_output = {prev.txid(), 1};
  legacy.inputs[1].witness_utxo.reset();
  legacy.inputs[1].non_witness_utxo = prev;
  EXPECT_EQ(legacy.fee().value(), Amount::from_sat(5'000));
  // prev has two outputs, so vout 2 is out of range.
  legacy.unsigned_tx.inputs[1].previous_output.vout = 2;
  EXPECT_TRUE(legacy.fee().error().is<psbt_error::UtxoOutOfBounds>());

  Psbt missing = sample();
  missing.inputs[1].witness_utxo.reset();
  EXPECT_EQ(missing.fee().error().display(), "no witness or non-witness utxo for input 1");
  Psbt negative = sample();
  // Outputs become 35,001 + 65,000 = 100,001, one more than the 100,000 of inputs.
  negative.unsigned_tx.outputs[0].value.sat = 35'001;
  EXPECT_TRUE(negative.fee().error().is<psbt_error::NegativeFee>());
  Psbt overflow = sample();
  // UINT64_MAX on either the input or the output side overflows the sum.
  overflow.inputs[0].witness_utxo->value.sat = UINT64_MAX;
  EXPECT_TRUE(overflow.fee().error().is<psbt_error::FeeOverflow>());
  overflow = sample();
  overflow.unsigned_tx.outputs[0].value.sat = UINT64_MAX;
  EXPECT_TRUE(overflow.fee().error().is<psbt_error::FeeOverflow>());
  Psbt extra_map = sample();
  // A third input map for a two-input transaction.
  extra_map.inputs.emplace_back();
  EXPECT_TRUE(extra_map.fee().error().is<psbt_error::InputCountMismatch>());
  // Index 2 is past both inputs.
  EXPECT_TRUE(sample().spent_output(2).error().is<psbt_error::MissingUtxo>());
}

TEST(Psbt, ExtractionFeeRateCeiling) {
  Psbt p = sample();
  // Final witnesses give every input a fixed size, so the extracted weight is known before the fee
  // is chosen.
  for (PsbtInput& in : p.inputs) in.final_script_witness = Witness{Bytes(64, 0x11)};
  std::uint64_t weight = p.extract_tx_unchecked().weight();
  std::uint64_t outputs = 95'000;
  auto with_fee = [&](std::uint64_t fee) {
    Psbt q = p;
    // Input 1 stays 40,000, so input 0 is set to make the inputs total outputs + fee.
    q.inputs[0].witness_utxo->value.sat = outputs + fee - q.inputs[1].witness_utxo->value.sat;
    return q.extract_tx();
  };
  // Floors the largest fee at the ceiling rate for this weight.
  std::uint64_t at_ceiling = kMaxFeeRateSatPerKwu * weight / 1000;
  auto ok = with_fee(at_ceiling);
  ASSERT_TRUE(ok) << ok.error().display();
  EXPECT_EQ(ok->inputs[0].witness, Witness{Bytes(64, 0x11)});
  EXPECT_EQ(ok->weight(), weight);

  // Adding ceil(weight / 1000) sat raises fee * 1000 / weight by at least one.
  std::uint64_t above = at_ceiling + (weight + 999) / 1000;  // rate 6,250,001
  auto refused = with_fee(above);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(), "An absurdly high fee rate of " + std::to_string(above * 1000 / weight));
  EXPECT_EQ(above * 1000 / weight, 6'250'001u);

  Psbt missing = p;
  missing.inputs[0].witness_utxo.reset();
  EXPECT_TRUE(missing.extract_tx().error().is<extract_tx_error::MissingInputValue>());
  Psbt too_much = p;
  // Outputs of 30,000 + 100,000 exceed the 100,000 of inputs.
  too_much.unsigned_tx.outputs[1].value.sat = 100'000;
  EXPECT_TRUE(too_much.extract_tx().error().is<extract_tx_error::SendingTooMuch>());
  // A fee-rate check of the caller's own: any ceiling applies.
  EXPECT_FALSE(p.extract_tx(1));
}

TEST(Psbt, FinalizeKeyPath) {
  Psbt p = sample();
  p.inputs[0].tap_key_sig = Bytes(64, 0x33);
  // sighash_type 0 is accepted with a 64-byte signature.
  p.inputs[0].sighash_type = 0;
  p.inputs[0].other[Bytes{0x17}] = Bytes(32, 4);               // internal key: cleared
  p.inputs[0].other[Bytes{0xf0}] = Bytes{1};                   // unknown: kept
  p.inputs[0].proprietary[kEvm] = Bytes(20, 1);                // proprietary: kept
  p.inputs[1].tap_key_sig = Bytes(65, 0x44);
  // A 65-byte signature whose type byte is 0x83.
  p.inputs[1].tap_key_sig->back() = 0x83;

  Psbt unsigned_input = p;
  unsigned_input.inputs[1].tap_key_sig.reset();
  auto errors = unsigned_input.finalize_key_path();
  ASSERT_FALSE(errors);
  // Errors are collected per input; only input 1 fails.
  ASSERT_EQ(errors.error().size(), 1u);
  EXPECT_EQ(util::debug_of(errors.error(), false), "[MissingTapKeySig(1)]");
  EXPECT_TRUE(unsigned_input.inputs[0].final_script_witness);  // the good input is finalized anyway

  Psbt not_taproot = p;
  not_taproot.inputs[0].witness_utxo->script_pubkey = Script(hex("0014751e76e8199196d454941c45d1b3a323f1433bd6"));
  not_taproot.inputs[1].witness_utxo.reset();
  // One error per failing input, in input order.
  EXPECT_EQ(util::debug_of(not_taproot.finalize_key_path().error(), false),
            "[NotTaproot(0), MissingWitnessUtxo(1)]");

  ASSERT_TRUE(p.finalize_key_path());
  EXPECT_EQ(p.inputs[0].final_script_witness, Witness{Bytes(64, 0x33)});
  // The 65-byte signature is kept whole, type byte included.
  EXPECT_EQ(p.inputs[1].final_script_witness->at(0).size(), 65u);
  EXPECT_FALSE(p.inputs[0].tap_key_sig);
  EXPECT_FALSE(p.inputs[0].sighash_type);
  // Of the unknown-type entries only 0xf0 survives; the internal key is cleared.
  EXPECT_EQ(p.inputs[0].other.size(), 1u);
  EXPECT_EQ(p.inputs[0].other.count(Bytes{0xf0}), 1u);
  EXPECT_EQ(p.inputs[0].proprietary.size(), 1u);
  EXPECT_TRUE(p.inputs[0].witness_utxo);
  auto back = Psbt::parse(p.serialize());
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, p);
  // Finalizing again leaves final inputs alone.
  EXPECT_TRUE(p.finalize_key_path());
  auto tx = p.extract_tx();
  ASSERT_TRUE(tx);
  EXPECT_TRUE(tx->has_witness());
}

TEST(Psbt, FinalizerRefusesASignatureOfAnotherSighashType) {
  struct Case {
    std::optional<std::uint8_t> type_byte;  // the 65th byte, if any
    std::optional<std::uint32_t> sighash_type;
    const char* outcome;  // "" when finalized
  };
  // A 64-byte signature matches a missing or 0 sighash_type, a 65-byte one its own type byte or a
  // missing field; any other pairing is a mismatch, and type bytes 0 and 4 are invalid.
  const Case cases[] = {
      {std::nullopt, std::nullopt, ""},
      {std::nullopt, 0x00, ""},
      {std::nullopt, 0x01, "[SighashTypeMismatch(0)]"},  // Default and All sign different messages
      {0x01, 0x01, ""},
      {0x83, std::nullopt, ""},
      {0x83, 0x03, "[SighashTypeMismatch(0)]"},
      {0x01, 0x00, "[SighashTypeMismatch(0)]"},
      {0x00, std::nullopt, "[InvalidTapKeySig(0)]"},  // only settable by hand: parsing refuses it
      {0x04, std::nullopt, "[InvalidTapKeySig(0)]"},
  };
  for (const Case& c : cases) {
    Psbt p = sample();
    // Both the input maps and the transaction are cut to one input, keeping their counts equal.
    p.inputs.resize(1);
    p.unsigned_tx.inputs.resize(1);
    p.inputs[0].tap_key_sig = Bytes(64, 0x33);
    if (c.type_byte) p.inputs[0].tap_key_sig->push_back(*c.type_byte);
    p.inputs[0].sighash_type = c.sighash_type;
    const Psbt before = p;
    auto done = p.finalize_key_path();
    // 0xff stands for an absent value in the label.
    const std::string label = std::to_string(c.type_byte.value_or(0xff)) + "/" +
                              std::to_string(c.sighash_type.value_or(0xff));
    if (std::string(c.outcome).empty()) {
      ASSERT_TRUE(done) << label;
      EXPECT_EQ(p.inputs[0].final_script_witness, Witness{*before.inputs[0].tap_key_sig}) << label;
    } else {
      ASSERT_FALSE(done) << label;
      EXPECT_EQ(util::debug_of(done.error(), false), c.outcome) << label;
      // A refused input leaves the whole PSBT unchanged.
      EXPECT_EQ(p, before) << label;
    }
  }
}

// An input final already, still carrying signing records of every kind.
PsbtInput final_input_with_signing_records() {
  PsbtInput in = sample().inputs[0];
  in.final_script_witness = Witness{Bytes(64, 0x33)};
  in.tap_key_sig = Bytes(64, 0x34);
  in.sighash_type = 0x01;
  const Bytes pubkey = hex("0279be667ef9dcbbac55a06295ce870b07029bfcdb2dce28d959f2815b16f81798");
  // A partial-signature key is type byte 02 followed by the 33-byte public key.
  Bytes partial_sig_key{0x02};
  partial_sig_key.insert(partial_sig_key.end(), pubkey.begin(), pubkey.end());
  in.other[partial_sig_key] = Bytes(71, 1);
  in.other[Bytes{0x17}] = Bytes(32, 4);  // taproot internal key
  in.other[Bytes{0x09}] = Bytes{1};      // proof-of-reserves commitment
  in.other[Bytes{0x1b, 9}] = Bytes{2};   // MuSig2 nonce
  in.other[Bytes{0xf0}] = Bytes{1};      // unknown
  in.proprietary[kEvm] = Bytes(20, 1);
  return in;
}

// What a finalized input may hold.
void expect_only_final_fields(const PsbtInput& in) {
  EXPECT_TRUE(in.witness_utxo);
  EXPECT_EQ(in.final_script_witness, Witness{Bytes(64, 0x33)});
  EXPECT_FALSE(in.tap_key_sig);
  EXPECT_FALSE(in.sighash_type);
  ASSERT_EQ(in.other.size(), 1u);
  EXPECT_EQ(in.other.count(Bytes{0xf0}), 1u);
  EXPECT_EQ(in.proprietary.size(), 1u);
}

TEST(Psbt, FinalizingClearsTheSigningRecordsOfInputsFinalAlready) {
  Psbt p = sample();
  p.inputs[0] = final_input_with_signing_records();
  p.inputs[1].tap_key_sig = Bytes(64, 0x44);
  // Finalizing clears signing records from inputs that were final before the call too.
  ASSERT_TRUE(p.finalize_key_path());
  expect_only_final_fields(p.inputs[0]);
  auto back = Psbt::parse(p.serialize());
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, p);
}

TEST(Psbt, CombiningAFinalInputWithANonFinalCopyKeepsWhatAFinalInputHolds) {
  Psbt final_copy = sample();
  final_copy.inputs[0].final_script_witness = Witness{Bytes(64, 0x33)};
  final_copy.inputs[0].other[Bytes{0xf0}] = Bytes{1};
  Psbt signing_copy = sample();
  signing_copy.inputs[0] = final_input_with_signing_records();
  signing_copy.inputs[0].final_script_witness.reset();
  signing_copy.inputs[1].tap_key_sig = Bytes(64, 0x44);  // another input stays as it is

  // Both orders of combining must leave input 0 holding only final fields.
  for (bool final_first : {true, false}) {
    Psbt merged = final_first ? final_copy : signing_copy;
    ASSERT_TRUE(merged.combine(final_first ? signing_copy : final_copy));
    expect_only_final_fields(merged.inputs[0]);
    EXPECT_EQ(merged.inputs[1].tap_key_sig, Bytes(64, 0x44));
  }
}

TEST(Psbt, Combine) {
  Psbt a = sample(), b = sample();
  a.inputs[0].proprietary[{{'q', 'z', 'r'}, 2, Bytes(32, 1)}] = Bytes{1};
  b.inputs[0].proprietary[{{'q', 'z', 'r'}, 2, Bytes(32, 2)}] = Bytes{2};
  b.inputs[0].proprietary[{{'q', 'z', 'r'}, 2, Bytes(32, 1)}] = Bytes{9};  // a's value stays
  b.inputs[1].tap_key_sig = Bytes(64, 5);
  b.outputs[1].other[Bytes{0xf1}] = Bytes{3};
  // a's missing witness utxo is filled from b.
  a.inputs[1].witness_utxo.reset();
  ASSERT_TRUE(a.combine(b));
  EXPECT_EQ(a.inputs[0].proprietary.size(), 2u);
  EXPECT_EQ(a.inputs[0].proprietary.at({{'q', 'z', 'r'}, 2, Bytes(32, 1)}), Bytes{1});
  EXPECT_EQ(a.inputs[1].tap_key_sig, Bytes(64, 5));
  EXPECT_EQ(a.inputs[1].witness_utxo, sample().inputs[1].witness_utxo);
  EXPECT_EQ(a.outputs[1].other.size(), 1u);

  Psbt c = sample();
  // A different lock time makes the unsigned transactions differ, so combining is refused.
  c.unsigned_tx.lock_time = 7;
  auto r = a.combine(c);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is<psbt_error::UnsignedTxMismatch>());
}

TEST(Psbt, WitnessPrevouts) {
  Psbt p = sample();
  auto prevouts = p.witness_prevouts();
  ASSERT_TRUE(prevouts);
  EXPECT_EQ(prevouts->size(), 2u);
  p.inputs[1].witness_utxo.reset();
  // One missing witness utxo makes the whole list fail.
  EXPECT_FALSE(p.witness_prevouts());
}

}  // namespace
}  // namespace selvane::bitcoin
