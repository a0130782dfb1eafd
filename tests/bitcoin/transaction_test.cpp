/*
 * Checks block and transaction encoding through the main network's genesis block, a hand-made
 * segwit transaction, and hand-corrupted variants of it. The genesis block is assembled field by
 * field, parsed, identified by its known hashes, and serialized back byte for byte. The segwit
 * tests tie serialized sizes to weight and virtual size, compare txid and wtxid with and without
 * witnesses, and require each malformed encoding to fail with a named decode error. The rest check
 * the text forms of outpoints, transactions, amounts and scripts, and the recognition of witness
 * programs.
 */
#include "bitcoin/amount.h"
#include "bitcoin/block.h"
#include "bitcoin/script.h"
#include "bitcoin/transaction.h"
#include "test_util.h"

#include <gtest/gtest.h>

namespace selvane::bitcoin {
namespace {
using testing::hex;

// The main network's genesis block: its header fields and coinbase are
// public, and its hash and merkle root are known to everyone.
const char* kGenesisCoinbase =
    "01000000010000000000000000000000000000000000000000000000000000000000000000ffffffff4d04ffff00"
    "1d0104455468652054696d65732030332f4a616e2f32303039204368616e63656c6c6f72206f6e206272696e6b20"
    "6f66207365636f6e64206261696c6f757420666f722062616e6b73ffffffff0100f2052a01000000434104678afd"
    "b0fe5548271967f1a67130b7105cd6a828e03909a67962e0ea1f61deb649f6bc3f4cef38c4f35504e51ec112de5c"
    "384df7ba0b8d578a4c702b6bf11d5fac00000000";

// Fields follow the standard 80-byte header order: version, a 32-byte all-zero previous hash, the
// merkle root, then time, bits and nonce, each written as 32-bit little-endian; a transaction
// count of 1 and the coinbase follow.
Bytes genesis_block() {
  Bytes b;
  write_u32le(b, 1);
  b.resize(b.size() + 32, 0);
  Bytes root = hex("3ba3edfd7a7b12b27ac72c3e67768f617fc81bc3888a51323a9fb8aa4b1e5e4a");
  write_bytes(b, root);
  write_u32le(b, 1231006505);
  write_u32le(b, 0x1d00ffff);
  write_u32le(b, 2083236893);
  write_compact_size(b, 1);
  write_bytes(b, hex(kGenesisCoinbase));
  return b;
}

TEST(Block, GenesisParsesWithKnownHashAndMerkleRoot) {
  Bytes raw = genesis_block();
  auto block = Block::parse(raw);
  ASSERT_TRUE(block) << block.error().display();
  EXPECT_EQ(block->hash().to_display_hex(),
            "000000000019d6689c085ae165831e934ff763ae46a2a6c172b3f1b60a8ce26f");
  ASSERT_EQ(block->txdata.size(), 1u);
  EXPECT_EQ(block->txdata[0].txid().to_display_hex(),
            "4a5e1e4baab89f3a32518a88c31bc87f618f76673e2cc77ab2127b7afdeda33b");
  EXPECT_TRUE(block->check_merkle_root());
  EXPECT_EQ(block->serialize(), raw);
  // The coinbase's single output is 5,000,000,000 satoshis.
  EXPECT_EQ(block->txdata[0].outputs[0].value, Amount::from_sat(5'000'000'000));

  // One extra byte must be reported as trailing data; cutting two bytes from that leaves the block
  // one byte short, which is an unexpected end.
  raw.push_back(0);
  EXPECT_TRUE(Block::parse(raw).error().is<decode_error::TrailingData>());
  raw.resize(raw.size() - 2);
  EXPECT_TRUE(Block::parse(raw).error().is<decode_error::UnexpectedEnd>());
}

// Three inputs with distinct previous txids; input 1 has an empty witness while inputs 0 and 2
// each carry a 64-byte item and an empty item, so the transaction needs the segwit encoding.
Transaction sample_segwit_tx() {
  Transaction tx;
  tx.version = 2;
  tx.lock_time = 101;
  for (std::uint8_t i = 0; i < 3; ++i) {
    TxIn in;
    in.previous_output = {*Txid::from_bytes(Bytes(32, i)), i};
    in.sequence = kSequenceEnableRbfNoLocktime;
    if (i != 1) in.witness = {Bytes(64, 0xaa), Bytes(0)};
    tx.inputs.push_back(in);
  }
  tx.outputs.push_back({Amount::from_sat(1000), Script::p2tr(std::array<std::uint8_t, 32>{7})});
  tx.outputs.push_back({Amount::from_sat(0), Script(hex("6a0401020304"))});
  return tx;
}

TEST(Transaction, SegwitRoundTripIdsAndWeight) {
  Transaction tx = sample_segwit_tx();
  Bytes full = tx.serialize();
  Bytes legacy = tx.serialize_without_witness();
  // Bytes 4 and 5, just after the 4-byte version, are the segwit marker 0x00 and flag 0x01.
  EXPECT_EQ(full[4], 0x00);
  EXPECT_EQ(full[5], 0x01);
  EXPECT_EQ(full.size(), tx.total_size());
  EXPECT_EQ(legacy.size(), tx.base_size());
  // Weight counts base bytes four times and witness bytes once, which equals three times the base
  // size plus the full size; virtual size is weight divided by 4, rounded up.
  EXPECT_EQ(tx.weight(), 3 * legacy.size() + full.size());
  EXPECT_EQ(tx.vsize(), (tx.weight() + 3) / 4);

  auto parsed = Transaction::parse(full);
  ASSERT_TRUE(parsed) << parsed.error().display();
  EXPECT_EQ(*parsed, tx);
  EXPECT_NE(tx.txid().bytes(), tx.wtxid().bytes());

  Transaction stripped = tx;
  // Without witnesses the txid is unchanged, the wtxid equals the txid, serialization falls back
  // to the legacy form, and weight is four times the legacy size.
  for (TxIn& in : stripped.inputs) in.witness.clear();
  EXPECT_EQ(stripped.txid(), tx.txid());
  EXPECT_EQ(stripped.wtxid().bytes(), tx.txid().bytes());
  EXPECT_EQ(stripped.serialize(), legacy);
  EXPECT_EQ(stripped.weight(), 4 * legacy.size());
}

TEST(Transaction, StrictDecoding) {
  Bytes full = sample_segwit_tx().serialize();
  Bytes no_witness = sample_segwit_tx().serialize_without_witness();

  // The marker and flag go after the 4-byte version, and one 0x00 per input goes before the 4-byte
  // lock time; every stack is empty, so the witness section should not be there.
  Bytes superfluous = no_witness;  // marker and flag, then three empty stacks
  superfluous.insert(superfluous.begin() + 4, {0x00, 0x01});
  superfluous.insert(superfluous.end() - 4, {0x00, 0x00, 0x00});
  Bytes unknown_flag = full;
  unknown_flag[5] = 0x03;
  // Byte 4 of the legacy form is the input count 3; replacing it with fd and inserting 03 00
  // writes the same count in three bytes.
  Bytes non_minimal = no_witness;  // input count 3 written as fd 03 00
  non_minimal[4] = 0xfd;
  non_minimal.insert(non_minimal.begin() + 5, {0x03, 0x00});
  // fe 01 00 00 02 is a little-endian count of 0x02000001, 33,554,433 inputs, far more than the
  // remaining bytes could hold.
  Bytes huge_count = no_witness;
  huge_count[4] = 0xfe;
  huge_count.insert(huge_count.begin() + 5, {0x01, 0x00, 0x00, 0x02});

  struct Case {
    const char* name;
    Bytes bytes;
    bool allow_witness;
    std::string_view variant;
  };
  std::vector<Case> cases = {
      {"truncated", Bytes(full.begin(), full.end() - 1), true, "UnexpectedEnd"},
      {"trailing byte", [&] { Bytes b = full; b.push_back(0); return b; }(), true, "TrailingData"},
      {"superfluous witness", superfluous, true, "SuperfluousWitness"},
      {"unknown flag", unknown_flag, true, "UnknownSegwitFlag"},
      {"non-minimal compact size", non_minimal, true, "NonMinimalCompactSize"},
      {"count beyond the data", huge_count, true, "OversizedCompactSize"},
      {"witness where none allowed", full, false, "TrailingData"},
      {"empty", Bytes{}, true, "UnexpectedEnd"},
  };
  for (const Case& c : cases) {
    auto r = Transaction::parse(c.bytes, c.allow_witness);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().variant_name(), c.variant) << c.name << ": " << r.error().display();
  }
  // The same transaction's legacy bytes still parse when witnesses are disallowed.
  EXPECT_TRUE(Transaction::parse(no_witness, false));
}

TEST(Transaction, WithoutInputsAndOutputs) {
  Transaction tx;
  Bytes raw = tx.serialize();
  // A default transaction has version 2, zero inputs, zero outputs and lock time 0; its two zero
  // count bytes must parse back to the same transaction in both modes.
  EXPECT_EQ(util::to_hex(raw), "02000000000000000000");
  for (bool allow : {true, false}) {
    auto parsed = Transaction::parse(raw, allow);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(*parsed, tx);
  }
}

TEST(Transaction, BytesThatAreBothAWitnessAndALegacyTransaction) {
  // After the version: 00 01 is the BIP 144 marker and flag, or no inputs
  // and one output whose 8-byte value and 37-byte script cover the input,
  // the empty output list and the witness.
  const Bytes raw = hex("02000000" "0001" "01" + std::string(14, '1') + "25" + std::string(48, '1') +
                        "00000000" "00" "ffffffff" "00" "0101aa" "00000000");
  auto witness = Transaction::parse(raw);
  ASSERT_TRUE(witness);
  EXPECT_TRUE(witness->has_witness());
  EXPECT_EQ(witness->inputs.size(), 1u);
  // Both readings must serialize back to the same bytes.
  EXPECT_EQ(witness->serialize(), raw);
  auto legacy = Transaction::parse(raw, /*allow_witness=*/false);
  ASSERT_TRUE(legacy);
  EXPECT_TRUE(legacy->inputs.empty());
  ASSERT_EQ(legacy->outputs.size(), 1u);
  EXPECT_EQ(legacy->outputs[0].script_pubkey.bytes().size(), 37u);
  EXPECT_EQ(legacy->serialize(), raw);
}

TEST(Transaction, DebugForms) {
  Transaction tx;
  // The input has outpoint index 3, an empty scriptSig, sequence 5 and a one-item witness; the
  // output script 0014 promises 20 bytes it lacks, which the debug text must show.
  tx.inputs.push_back({{*Txid::from_display_hex(std::string(63, '0') + "1"), 3}, Script(), 5, {Bytes{0xab}}});
  tx.outputs.push_back({Amount::from_sat(700), Script(hex("0014"))});
  EXPECT_EQ(tx.inputs[0].previous_output.display(), std::string(63, '0') + "1:3");
  EXPECT_EQ(tx.debug(),
            "Transaction { version: 2, lock_time: 0, input: [TxIn { previous_output: " +
                std::string(63, '0') +
                "1:3, script_sig: Script(), sequence: 5, witness: [ab] }], output: [TxOut { value: "
                "700 SAT, script_pubkey: Script(OP_0 OP_PUSHBYTES_20 <push past end>) }] }");
}

TEST(HashId, DisplayOrderIsReversed) {
  auto id = Txid::from_display_hex("00000000000000000000000000000000000000000000000000000000000000ff");
  ASSERT_TRUE(id);
  // The display hex is the byte order reversed, so its last byte ff is the first stored byte, and
  // debug prints the display order.
  EXPECT_EQ(id->bytes()[0], 0xff);
  EXPECT_EQ(id->debug(), "00000000000000000000000000000000000000000000000000000000000000ff");
  // Display hex must be 64 hex digits: two digits and non-hex characters are both refused.
  EXPECT_FALSE(Txid::from_display_hex("00"));
  EXPECT_FALSE(Txid::from_display_hex(std::string(64, 'g')));
}

TEST(Amount, Texts) {
  struct Case {
    std::uint64_t sat;
    const char* display;
    const char* trimmed;
  };
  // display keeps eight decimal places unless the amount is a whole number of BTC, and
  // display_trimmed drops trailing zeros, so 10000 satoshis is 0.00010000 or 0.0001.
  for (const Case& c : std::vector<Case>{{0, "0 BTC", "0 BTC"},
                                         {5000, "0.00005000 BTC", "0.00005 BTC"},
                                         {10000, "0.00010000 BTC", "0.0001 BTC"},
                                         {10001, "0.00010001 BTC", "0.00010001 BTC"},
                                         {150000, "0.00150000 BTC", "0.0015 BTC"},
                                         {100000000, "1 BTC", "1 BTC"},
                                         {2100000000000000, "21000000 BTC", "21000000 BTC"},
                                         {123456789, "1.23456789 BTC", "1.23456789 BTC"}}) {
    EXPECT_EQ(Amount::from_sat(c.sat).display(), c.display);
    EXPECT_EQ(Amount::from_sat(c.sat).display_trimmed(), c.trimmed);
  }
  EXPECT_EQ(Amount::from_sat(51000).btc_decimal(), "0.00051");
  EXPECT_EQ(Amount::from_sat(700).debug(), "700 SAT");
  // Checked arithmetic gives no value on overflow past UINT64_MAX or on going below zero.
  EXPECT_FALSE(Amount::from_sat(UINT64_MAX).checked_add(Amount::from_sat(1)));
  EXPECT_FALSE(Amount::from_sat(1).checked_sub(Amount::from_sat(2)));
  EXPECT_EQ(Amount::from_sat(3).checked_sub(Amount::from_sat(2)), Amount::from_sat(1));
}

TEST(Script, AssemblyText) {
  struct Case {
    const char* hex;
    const char* text;
  };
  // 4d 0100 is PUSHDATA2 with a little-endian length of 1, pushing ff; then 0xbb prints as
  // OP_RETURN_187 and 0xff as OP_INVALIDOPCODE. 4e 01 lacks the four length bytes PUSHDATA4 needs.
  for (const Case& c : std::vector<Case>{
           {"", ""},
           {"512053a1f6e454df1aa2776a2814a721372d6258050de330b3c6d10ee8f4e0dda343",
            "OP_PUSHNUM_1 OP_PUSHBYTES_32 53a1f6e454df1aa2776a2814a721372d6258050de330b3c6d10ee8f4e0dda343"},
           {"76a914d0c59903c5bac2868760e90fd521a4665aa7652088ac",
            "OP_DUP OP_HASH160 OP_PUSHBYTES_20 d0c59903c5bac2868760e90fd521a4665aa76520 OP_EQUALVERIFY "
            "OP_CHECKSIG"},
           {"00144f60", "OP_0 OP_PUSHBYTES_20 <push past end>"},
           {"6a4c0201024f60ba", "OP_RETURN OP_PUSHDATA1 0102 OP_PUSHNUM_NEG1 OP_PUSHNUM_16 OP_CHECKSIGADD"},
           {"4d0100ffbbff", "OP_PUSHDATA2 ff OP_RETURN_187 OP_INVALIDOPCODE"},
           {"4e01", "OP_PUSHDATA4 <unexpected end>"},
       }) {
    EXPECT_EQ(Script(hex(c.hex)).asm_text(), c.text) << c.hex;
  }
  EXPECT_EQ(Script(hex("0014")).debug(), "Script(OP_0 OP_PUSHBYTES_20 <push past end>)");
}

TEST(Script, WitnessPrograms) {
  struct Case {
    const char* hex;
    int version;  // -1: not a witness program
  };
  // 60 02 751e is version 16 with a 2-byte program; 0001ff has a 1-byte program, the 0015 case
  // claims 21 bytes but holds 20, and scripts starting with 4f or 6a do not begin with a version
  // opcode, so none of those counts.
  for (const Case& c : std::vector<Case>{{"0014751e76e8199196d454941c45d1b3a323f1433bd6", 0},
                                         {"5120" "79be667ef9dcbbac55a06295ce870b07029bfcdb2dce28d959f2815b16f81798", 1},
                                         {"6002751e", 16},
                                         {"0001ff", -1},
                                         {"0015751e76e8199196d454941c45d1b3a323f1433bd6", -1},
                                         {"4f02ffff", -1},
                                         {"6a02ffff", -1}}) {
    auto wp = Script(hex(c.hex)).witness_program();
    EXPECT_EQ(wp ? wp->version : -1, c.version) << c.hex;
  }
  std::array<std::uint8_t, 32> key{};
  Script p2tr = Script::p2tr(key);
  EXPECT_TRUE(p2tr.is_p2tr());
  // A P2TR script is OP_1, a 32-byte push and the key: 34 bytes.
  EXPECT_EQ(p2tr.size(), 34u);
  EXPECT_TRUE(Script(hex("6a")).is_op_return());
}

}  // namespace
}  // namespace selvane::bitcoin
