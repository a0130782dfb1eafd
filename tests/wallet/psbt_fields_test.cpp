/*
 * Tests the wallet's proprietary PSBT fields under the "qzr" prefix. Subtype 1 holds an ETH
 * address, subtype 4 a version on inputs and a pegout id on outputs, and subtypes 2 and 3 hold
 * signing commitments and signature shares keyed by member identifier. The helpers build
 * commitments from a header and two encoded points, shares from 32-byte values, and identifiers
 * from small integers. The tests check that readers skip malformed entries and entries under other
 * prefixes, and that a second write wins. The last tests check that psbt_signature_shares pairs
 * each input's key-spend sighash with its shares or returns an error.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "bitcoin/sighash.h"
#include "util/hex.h"
#include "wallet/coin_selection.h"
#include "wallet/psbt_fields.h"

namespace selvane::wallet {
namespace {

// Dereferences the parsed optional without a check, so only valid hex literals may be passed.
bitcoin::Bytes hex(const std::string& text) { return *util::from_hex(text); }

const std::string kG = "0279be667ef9dcbbac55a06295ce870b07029bfcdb2dce28d959f2815b16f81798";
const std::string kTwoG = "02c6047f9441ed7d6d3045406e95c07cd85c778e4b8cef3ca7abac09b95c709ee5";
const std::string kGroupOrder = "fffffffffffffffffffffffffffffffebaaedce6af48a03bbfd25e8cd0364141";

// Lays out the header, then the hiding bytes, then the binding bytes; swapping the two defaults,
// as commitments(kTwoG, kG) does, gives a distinct commitment.
bitcoin::Bytes commitments_bytes(const std::string& hiding = kG, const std::string& binding = kTwoG) {
  bitcoin::Bytes out;
  const auto header = frost::header_bytes();
  out.insert(out.end(), header.begin(), header.end());
  for (const auto& point : {hiding, binding}) {
    const auto bytes = hex(point);
    out.insert(out.end(), bytes.begin(), bytes.end());
  }
  return out;
}

frost::SigningCommitments commitments(const std::string& hiding = kG, const std::string& binding = kTwoG) {
  return *frost::SigningCommitments::deserialize(commitments_bytes(hiding, binding));
}

// Dereferences without a check, so n must be an identifier from_u16 accepts.
frost::Identifier member(std::uint16_t n) { return *frost::Identifier::from_u16(n); }

// Only the last of the 32 bytes is set, so share(0) gives an all-zero value, which the member-map
// test expects readers to keep.
frost::SignatureShare share(std::uint8_t last) {
  bitcoin::Bytes bytes(32, 0);
  bytes[31] = last;
  return *frost::SignatureShare::deserialize(bytes);
}

bitcoin::Bytes id_bytes(std::uint16_t n) {
  const auto bytes = member(n).serialize();
  return bitcoin::Bytes(bytes.begin(), bytes.end());
}

// Key data is empty for per-input singletons and holds a member's serialized identifier for the
// per-member maps.
bitcoin::ProprietaryKey key(std::string prefix, std::uint64_t subtype, bitcoin::Bytes key_data = {}) {
  return {bitcoin::Bytes(prefix.begin(), prefix.end()), subtype, std::move(key_data)};
}

// Only an exactly 20-byte value reads back, and the "qzs" and "qzrx" keys show that the prefix
// must match whole, not by its leading bytes.
TEST(PsbtFields, EthAddressOnlyAtExactlyTwentyBytes) {
  bitcoin::PsbtInput input;
  util::EvmAddress address;
  address.bytes.fill(0xab);
  put_input_eth_address(input, address);
  EXPECT_EQ(input.proprietary.at(key("qzr", 1)), bitcoin::Bytes(20, 0xab));
  EXPECT_EQ(get_input_eth_address(input), address);
  for (std::size_t size : {0u, 19u, 21u}) {
    input.proprietary[key("qzr", 1)] = bitcoin::Bytes(size, 0xab);
    EXPECT_EQ(get_input_eth_address(input), std::nullopt) << size;
  }
  bitcoin::PsbtInput elsewhere;
  elsewhere.proprietary[key("qzs", 1)] = bitcoin::Bytes(20, 0xab);
  elsewhere.proprietary[key("qzrx", 1)] = bitcoin::Bytes(20, 0xab);
  EXPECT_EQ(get_input_eth_address(elsewhere), std::nullopt);
}

// The version is stored low byte first (0x01020304 becomes 4,3,2,1), while the pegout id is 36
// bytes whose last four hold the index high byte first (0x0a0b0c0d becomes 0a,0b,0c,0d).
TEST(PsbtFields, VersionAndPegoutIdEncodings) {
  bitcoin::PsbtInput input;
  put_input_version(input, 0x01020304);
  EXPECT_EQ(input.proprietary.at(key("qzr", 4)), (bitcoin::Bytes{4, 3, 2, 1}));

  bitcoin::PsbtOutput output;
  util::PegoutId id;
  id.tx_hash.fill(9);
  id.index = 0x0a0b0c0d;
  put_output_pegout_id(output, id.to_bytes());
  const bitcoin::Bytes& value = output.proprietary.at(key("qzr", 4));
  ASSERT_EQ(value.size(), 36u);
  EXPECT_EQ(bitcoin::Bytes(value.begin() + 32, value.end()), (bitcoin::Bytes{0x0a, 0x0b, 0x0c, 0x0d}));
  EXPECT_EQ(get_output_pegout_id(output), id);
  for (std::size_t size : {35u, 37u}) {
    output.proprietary[key("qzr", 4)] = bitcoin::Bytes(size, 1);
    EXPECT_EQ(get_output_pegout_id(output), std::nullopt) << size;
  }
}

TEST(PsbtFields, MemberMapsSkipUnusableEntries) {
  bitcoin::PsbtInput input;
  put_signing_commitment(input, member(1), commitments());
  put_signing_commitment(input, member(3), commitments(kTwoG, kG));
  put_signature_share(input, member(1), share(7));
  put_signature_share(input, member(2), share(0));  // a zero share is a share
  // Entries that no reader may return.
  const bitcoin::Bytes bad_ids[] = {bitcoin::Bytes(32, 0), hex(kGroupOrder), bitcoin::Bytes(31, 1)};
  for (const auto& bad : bad_ids) {
    input.proprietary[key("qzr", 2, bad)] = commitments_bytes();
    input.proprietary[key("qzr", 3, bad)] = bitcoin::Bytes(32, 1);
  }
  input.proprietary[key("qzr", 3, id_bytes(4))] = bitcoin::Bytes(33, 1);       // too long
  input.proprietary[key("qzr", 3, id_bytes(5))] = hex(kGroupOrder);            // not below n
  input.proprietary[key("qzr", 2, id_bytes(4))] = bitcoin::Bytes(70, 0);       // too short
  bitcoin::Bytes wrong_version = commitments_bytes();
  wrong_version[0] = 1;
  input.proprietary[key("qzr", 2, id_bytes(5))] = wrong_version;
  bitcoin::Bytes off_curve = commitments_bytes();
  off_curve[5] = 0x05;  // no such point prefix
  input.proprietary[key("qzr", 2, id_bytes(6))] = off_curve;
  input.proprietary[key("qzs", 2, id_bytes(7))] = commitments_bytes();
  input.proprietary[key("qzrr", 3, id_bytes(7))] = bitcoin::Bytes(32, 1);

  // Of everything written, only members 1 and 3 keep a parsable commitment; the map is ordered, so
  // member 1 comes first.
  const auto all_commitments = get_signing_commitments(input);
  ASSERT_EQ(all_commitments.size(), 2u);
  EXPECT_EQ(all_commitments.begin()->first, member(1));
  EXPECT_EQ(all_commitments.at(member(3)), commitments(kTwoG, kG));

  const auto shares = get_signature_shares(input);
  ASSERT_EQ(shares.size(), 2u);
  EXPECT_EQ(shares.at(member(1)).serialize(), share(7).serialize());
  EXPECT_EQ(shares.at(member(2)).serialize(), share(0).serialize());

  // The single-member reader gives nullopt both for an unparsable entry and for a missing one.
  EXPECT_EQ(get_signing_commitment(input, member(1)), commitments());
  EXPECT_EQ(get_signing_commitment(input, member(4)), std::nullopt);  // 70 bytes
  EXPECT_EQ(get_signing_commitment(input, member(9)), std::nullopt);  // absent
}

// Each put replaces the entry under the same key, so the map holds one commitment and one share,
// each from the second write.
TEST(PsbtFields, WritingTwiceKeepsTheSecondValue) {
  bitcoin::PsbtInput input;
  put_signing_commitment(input, member(1), commitments());
  put_signing_commitment(input, member(1), commitments(kTwoG, kG));
  put_signature_share(input, member(1), share(1));
  put_signature_share(input, member(1), share(2));
  EXPECT_EQ(input.proprietary.size(), 2u);
  EXPECT_EQ(get_signing_commitment(input, member(1)), commitments(kTwoG, kG));
  EXPECT_EQ(get_signature_shares(input).at(member(1)).serialize(), share(2).serialize());
}

// A PSBT of three key-path inputs.
bitcoin::Psbt three_input_psbt() {
  // Inputs of 10,000, 20,000 and 30,000 sat are spent at vout i of a txid filled with i, and the
  // single 50,000-sat output leaves a 10,000-sat fee.
  std::vector<SpendableUtxo> utxos;
  for (std::uint8_t i = 1; i <= 3; ++i) {
    SpendableUtxo u;
    std::array<std::uint8_t, 32> txid{};
    txid.fill(i);
    u.outpoint = {bitcoin::Txid::from_bytes(txid), i};
    u.output = {bitcoin::Amount{10'000u * i}, bitcoin::Script(hex("5120" + std::string(64, 'a')))};
    utxos.push_back(u);
  }
  return psbt_from_unsigned_tx(
      utxos, {},
      bitcoin::TxOut{bitcoin::Amount{50'000}, bitcoin::Script(hex("0014" + std::string(40, 'b')))});
}

// Each message is checked against a sighash computed independently from the witness prevouts, and
// the differing messages of inputs 0 and 1 show the input index is part of it. An empty PSBT
// succeeds with no entries.
TEST(PsbtSignatureShares, MessagesAndSharesPerInput) {
  bitcoin::Psbt psbt = three_input_psbt();
  for (std::size_t i = 0; i < 3; ++i) {
    put_signature_share(psbt.inputs[i], member(1), share(static_cast<std::uint8_t>(i)));
    put_signature_share(psbt.inputs[i], member(2), share(9));
  }
  auto material = psbt_signature_shares(psbt);
  ASSERT_TRUE(material);
  ASSERT_EQ(material->size(), 3u);
  bitcoin::SighashCache cache(psbt.unsigned_tx, *psbt.witness_prevouts());
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ((*material)[i].message,
              *cache.taproot_key_spend_signature_hash(i, bitcoin::SighashType::Default));
    EXPECT_EQ((*material)[i].shares.size(), 2u);
    EXPECT_EQ((*material)[i].shares.at(member(1)).serialize(), share(static_cast<std::uint8_t>(i)).serialize());
  }
  EXPECT_NE((*material)[0].message, (*material)[1].message);

  auto empty = psbt_signature_shares(bitcoin::Psbt{});
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
}

TEST(PsbtSignatureShares, FirstFailingInputEndsIt) {
  // Input 1 carries no entries, so the call fails with this error even though input 2 is filled.
  bitcoin::Psbt missing_shares = three_input_psbt();
  put_signature_share(missing_shares.inputs[0], member(1), share(1));
  put_signature_share(missing_shares.inputs[2], member(1), share(1));
  auto no_shares = psbt_signature_shares(missing_shares);
  ASSERT_FALSE(no_shares);
  EXPECT_EQ(no_shares.error().display(), "Missing signing commitments");
  EXPECT_EQ(no_shares.error().debug(), "MissingSigningCommitments");

  // Every input has a share, but input 2 lacks its witness UTXO, so the failure comes from sighash
  // computation, wrapped one level deep.
  bitcoin::Psbt missing_utxo = three_input_psbt();
  for (auto& input : missing_utxo.inputs) put_signature_share(input, member(1), share(1));
  missing_utxo.inputs[2].witness_utxo.reset();
  auto no_utxo = psbt_signature_shares(missing_utxo);
  ASSERT_FALSE(no_utxo);
  EXPECT_EQ(no_utxo.error().display(), "Sighash error: Missing witness utxo");
  EXPECT_EQ(no_utxo.error().debug(), "SighashError(MissingWitnessUtxo)");
  ASSERT_NE(no_utxo.error().cause(), nullptr);
  EXPECT_EQ(no_utxo.error().cause()->cause(), nullptr);
}

}  // namespace
}  // namespace selvane::wallet
