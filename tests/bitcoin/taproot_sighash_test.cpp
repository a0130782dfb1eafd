/*
 * Checks taproot key tweaking, P2TR scripts and addresses, and key-path signature hashes against
 * the BIP 341 wallet vectors, plus error cases built by hand. The tweak tests take each
 * scriptPubKey case from its internal key and optional merkle root through the tweak hash, the
 * output key, the script and the address. The sighash tests build one SighashCache from the first
 * key-path transaction and its spent outputs, then ask it for the message and hash of each input.
 * The remaining tests check what each sighash type covers and how 64- and 65-byte signatures are
 * split.
 */
#include "bitcoin/address.h"
#include "bitcoin/sighash.h"
#include "bitcoin/taproot.h"
#include "test_util.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace selvane::bitcoin {
namespace {
using nlohmann::json;
using testing::hex;

json bip341() { return json::parse(testing::read_vector_file("bip341-wallet-test-vectors.json")); }

// Parses 32 bytes of hex into an x-only key; a wrong length is a test failure, and the copy is
// capped at 32 bytes so a longer input cannot overrun the key while a shorter one leaves the rest
// zero.
XOnlyKey xonly(const std::string& h) {
  XOnlyKey k{};
  Bytes b = hex(h);
  EXPECT_EQ(b.size(), 32u);
  std::copy_n(b.begin(), std::min<std::size_t>(32, b.size()), k.begin());
  return k;
}

// A JSON null merkle root means a key-path-only output, which becomes an empty optional; any other
// value is parsed with `xonly` for its 32-byte length check.
std::optional<crypto::Digest> root_of(const json& j) {
  if (j.is_null()) return std::nullopt;
  return xonly(j.get<std::string>());
}

TEST(Taproot, Bip341ScriptPubKeys) {
  json v = bip341();
  // The vector file has seven scriptPubKey cases, and the count guards against silently testing
  // fewer.
  ASSERT_EQ(v["scriptPubKey"].size(), 7u);
  for (const json& c : v["scriptPubKey"]) {
    XOnlyKey internal = xonly(c["given"]["internalPubkey"]);
    auto root = root_of(c["intermediary"]["merkleRoot"]);
    EXPECT_EQ(util::to_hex(tap_tweak_hash(internal, root)), c["intermediary"]["tweak"]);
    auto tweaked = tweak_internal_key(internal, root);
    ASSERT_TRUE(tweaked);
    EXPECT_EQ(util::to_hex(tweaked->output_key), c["intermediary"]["tweakedPubkey"]);
    Script spk = Script::p2tr(tweaked->output_key);
    EXPECT_EQ(util::to_hex(spk.bytes()), c["expected"]["scriptPubKey"]);
    EXPECT_EQ(p2tr_address(tweaked->output_key, Network::Bitcoin), c["expected"]["bip350Address"]);
    if (c["expected"].contains("scriptPathControlBlocks")) {
      // The control block's first byte carries the output key's parity.
      Bytes cb = hex(c["expected"]["scriptPathControlBlocks"][0].get<std::string>());
      // An odd output key sets the low bit of the control block's first byte, so the tweak's
      // reported parity must match it.
      EXPECT_EQ(tweaked->odd_y, (cb[0] & 1) == 1);
    }
    // With no script tree, the helper that builds a script straight from the internal key must
    // give the same script as tweaking with no root and wrapping the result.
    if (!root) {
      auto script = p2tr_script_for_internal_key(internal);
      ASSERT_TRUE(script);
      EXPECT_EQ(*script, spk);
    }
  }
}

TEST(Taproot, InvalidInternalKey) {
  // x = 5 is not on the curve (5^3 + 7 = 132 has no square root mod p).
  XOnlyKey k{};
  k[31] = 5;
  auto r = tweak_internal_key(k);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "invalid x-only public key");
}

struct KeyPathCase {
  Transaction tx;
  std::vector<TxOut> prevouts;
  json inputs;
};

// Builds the first key-path-spending case; the spent outputs are pushed in the file's order, which
// is the order of the transaction's inputs that the sighash needs.
KeyPathCase key_path_case() {
  json c = bip341()["keyPathSpending"][0];
  KeyPathCase k;
  k.tx = *Transaction::parse(hex(c["given"]["rawUnsignedTx"].get<std::string>()));
  for (const json& u : c["given"]["utxosSpent"])
    k.prevouts.push_back({Amount::from_sat(u["amountSats"]), Script(hex(u["scriptPubKey"].get<std::string>()))});
  k.inputs = c["inputSpending"];
  return k;
}

TEST(Sighash, Bip341KeyPathSpending) {
  KeyPathCase k = key_path_case();
  ASSERT_EQ(k.inputs.size(), 7u);
  // One cache serves all seven inputs, so the test also checks that data shared between inputs is
  // reused correctly rather than recomputed per call.
  SighashCache cache(k.tx, k.prevouts);
  for (const json& in : k.inputs) {
    std::size_t index = in["given"]["txinIndex"];
    auto type = taproot_sighash_type(in["given"]["hashType"].get<std::uint32_t>());
    ASSERT_TRUE(type);
    auto msg = cache.taproot_key_spend_message(index, *type);
    ASSERT_TRUE(msg) << msg.error().display();
    EXPECT_EQ(util::to_hex(*msg), in["intermediary"]["sigMsg"]) << index;
    auto hash = cache.taproot_key_spend_signature_hash(index, *type);
    ASSERT_TRUE(hash);
    EXPECT_EQ(util::to_hex(*hash), in["intermediary"]["sigHash"]) << index;

    // The spent output is the internal key tweaked with the input's root.
    auto tweaked = tweak_internal_key(xonly(in["intermediary"]["internalPubkey"]), root_of(in["given"]["merkleRoot"]));
    ASSERT_TRUE(tweaked);
    // The prevout at this input's index must be exactly the P2TR script of the tweaked key, which
    // ties the sighash vectors to the tweak code.
    EXPECT_EQ(Script::p2tr(tweaked->output_key), k.prevouts[index].script_pubkey);
    EXPECT_EQ(util::to_hex(tap_tweak_hash(xonly(in["intermediary"]["internalPubkey"]), root_of(in["given"]["merkleRoot"]))),
              in["intermediary"]["tweak"]);
  }
}

TEST(Sighash, Errors) {
  KeyPathCase k = key_path_case();
  std::size_t n = k.tx.inputs.size();
  SighashCache cache(k.tx, k.prevouts);
  // Valid indices run from 0 to n-1, so n is the first out-of-range index; both the readable
  // message and the debug form name the index and the input count.
  auto out_of_range = cache.taproot_key_spend_signature_hash(n, SighashType::Default);
  ASSERT_FALSE(out_of_range);
  EXPECT_EQ(out_of_range.error().display(),
            "input index " + std::to_string(n) + " out of range for a transaction of " + std::to_string(n) + " inputs");
  EXPECT_EQ(out_of_range.error().debug(),
            "IndexOutOfBounds { index: " + std::to_string(n) + ", inputs_size: " + std::to_string(n) + " }");

  // Dropping the last spent output leaves one fewer prevout than inputs, which is refused even for
  // input 0.
  std::vector<TxOut> short_prevouts(k.prevouts.begin(), k.prevouts.end() - 1);
  SighashCache short_cache(k.tx, short_prevouts);
  EXPECT_TRUE(short_cache.taproot_key_spend_signature_hash(0, SighashType::Default)
                  .error()
                  .is<sighash_error::PrevoutsSize>());

  Transaction few_outputs = k.tx;
  few_outputs.outputs.resize(1);
  SighashCache single(few_outputs, k.prevouts);
  // With one output, SINGLE works for input 0, which has a matching output 0, but input 1 has none
  // and is refused; ALL covers every output and needs no matching one.
  EXPECT_TRUE(single.taproot_key_spend_signature_hash(0, SighashType::Single));
  EXPECT_TRUE(single.taproot_key_spend_signature_hash(1, SighashType::SingleAnyoneCanPay)
                  .error()
                  .is<sighash_error::SingleWithoutOutput>());
  EXPECT_TRUE(single.taproot_key_spend_signature_hash(1, SighashType::All));

  EXPECT_TRUE(cache.taproot_key_spend_signature_hash(0, static_cast<SighashType>(0x04))
                  .error()
                  .is<sighash_error::InvalidSighashType>());
  // 0x04 and 0x84 are unknown types, 0x80 is ANYONECANPAY with no base type, and 0x101 does not
  // fit in a byte, so each is refused.
  for (std::uint32_t v : {0x04u, 0x80u, 0x84u, 0x101u}) EXPECT_FALSE(taproot_sighash_type(v)) << v;
  // An annex must begin with the byte 0x50, so one starting with 0x51 is refused.
  Bytes bad_annex{0x51};
  EXPECT_TRUE(cache.taproot_key_spend_signature_hash(0, SighashType::All, bad_annex)
                  .error()
                  .is<sighash_error::InvalidAnnex>());
  Bytes annex{0x50, 0x01};
  auto with_annex = cache.taproot_key_spend_message(0, SighashType::All, annex);
  auto without = cache.taproot_key_spend_message(0, SighashType::All);
  ASSERT_TRUE(with_annex && without);
  // A present annex adds its 32-byte SHA-256 hash to the message, so the message is exactly 32
  // bytes longer.
  EXPECT_EQ(with_annex->size(), without->size() + 32);
}

TEST(Sighash, EveryInputDependsOnlyOnWhatItsTypeCovers) {
  KeyPathCase k = key_path_case();
  SighashCache base(k.tx, k.prevouts);
  Transaction other_output = k.tx;
  // Changing the last output by one satoshi shows which types commit to it.
  other_output.outputs.back().value.sat += 1;
  SighashCache changed(other_output, k.prevouts);
  // The last output is covered by ALL and by SINGLE of its own index only.
  std::size_t last = k.tx.outputs.size() - 1;
  for (auto type : {SighashType::Default, SighashType::All, SighashType::AllAnyoneCanPay})
    EXPECT_NE(*base.taproot_key_spend_signature_hash(0, type), *changed.taproot_key_spend_signature_hash(0, type));
  for (auto type : {SighashType::None, SighashType::NoneAnyoneCanPay})
    EXPECT_EQ(*base.taproot_key_spend_signature_hash(0, type), *changed.taproot_key_spend_signature_hash(0, type));
  // SINGLE is checked only when the last output's index is also a valid input index other than 0,
  // so input 0 can serve as the case whose own output did not change.
  if (last < k.tx.inputs.size() && last > 0) {
    EXPECT_NE(*base.taproot_key_spend_signature_hash(last, SighashType::Single),
              *changed.taproot_key_spend_signature_hash(last, SighashType::Single));
    EXPECT_EQ(*base.taproot_key_spend_signature_hash(0, SighashType::Single),
              *changed.taproot_key_spend_signature_hash(0, SighashType::Single));
  }
  // Default and All sign the same data under different type bytes.
  EXPECT_NE(*base.taproot_key_spend_signature_hash(0, SighashType::Default),
            *base.taproot_key_spend_signature_hash(0, SighashType::All));
}

TEST(TaprootSignature, SplitsTheHashTypeByteAndRefusesInvalidOnes) {
  Bytes sig(64, 0x5a);
  // A bare 64-byte signature implies the Default type.
  auto bare = split_taproot_signature(sig);
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->type, SighashType::Default);
  EXPECT_TRUE(std::equal(sig.begin(), sig.end(), bare->signature.begin()));
  // A 65th byte holds the type; each of the six valid types must come back unchanged, and the 64
  // signature bytes must match the bare form.
  for (std::uint8_t byte : {0x01, 0x02, 0x03, 0x81, 0x82, 0x83}) {
    Bytes with_type = sig;
    with_type.push_back(byte);
    auto split = split_taproot_signature(with_type);
    ASSERT_TRUE(split) << int(byte);
    EXPECT_EQ(static_cast<std::uint8_t>(split->type), byte);
    EXPECT_EQ(split->signature, bare->signature);
  }
  // An explicit Default byte is invalid by consensus; so are unknown types.
  for (std::uint8_t byte : {0x00, 0x04, 0x80, 0x84, 0xff}) {
    Bytes with_type = sig;
    with_type.push_back(byte);
    auto split = split_taproot_signature(with_type);
    ASSERT_FALSE(split) << int(byte);
    EXPECT_EQ(split.error().debug(false), "InvalidSighashType(" + std::to_string(byte) + ")");
  }
  // Only 64 and 65 bytes are accepted; 0, 63, 66 and 72 cover empty, one short, one past the type
  // byte, and DER-like lengths.
  for (std::size_t size : {0u, 63u, 66u, 72u}) {
    auto split = split_taproot_signature(Bytes(size, 1));
    ASSERT_FALSE(split) << size;
    EXPECT_EQ(split.error().display(), "a taproot signature has 64 or 65 bytes, not " + std::to_string(size));
  }
}

}  // namespace
}  // namespace selvane::bitcoin
