/*
 * Tests the CBOR encoding of the six DKG message variants. Each message is a one-entry map from
 * the variant name to its fields. The writer produces a single canonical byte form, while the
 * reader also accepts other field orders, byte-string and array forms, tags, unknown fields and
 * trailing bytes. Refusals are checked against their exact texts, and broken values and size or
 * depth limits must fail. Every truncation and single-byte change of valid payloads must either be
 * refused or decode to a message that re-encodes stably.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "dkg/message.h"
#include "dkg_support.h"
#include "util/hex.h"

namespace selvane::dkg {
namespace {

using cbor::Bytes;
using cbor::Writer;
using testing::member_id;

// The raw bytes of a string, used to build byte-string keys and to search encoded payloads for key
// names.
Bytes text(std::string_view s) { return Bytes(s.begin(), s.end()); }

// A genuine Round1 from a three-member federation at threshold 2. It is the coordinator's first
// outgoing envelope at time zero, and std::get throws if that is not a Round1.
Round1 sample_round1() {
  testing::Federation fed(3);
  DkgSession coordinator = fed.session(0, 2);
  auto envelope = coordinator.take_outgoing(Instant{});
  return std::get<Round1>(envelope->message);
}

std::vector<DkgMessage> samples() {
  const Identifier a = member_id(0), b = member_id(1);
  // The signing key is random, so the Round3 sample differs from run to run. The tests that use
  // samples() rely only on round trips, never on fixed bytes.
  const auto signature = crypto::ecdsa_sign(crypto::Digest{1, 2, 3}, crypto::SecretKey::random());
  return {sample_round1(),
          AckRound1{a},
          Round2{a, b, 200, Bytes(53, 0xc8)},
          AckRound2{b, a},
          Round3{b, signature},
          AckRound3{b}};
}

// Records a failed encoding and returns empty bytes so the caller can go on.
Bytes encode(const DkgMessage& m) {
  auto bytes = serialize_dkg_message(m);
  EXPECT_TRUE(bytes.has_value());
  return bytes ? *bytes : Bytes{};
}

// Expects a refusal and returns its display text. If the payload unexpectedly decodes, the failure
// is recorded and the text is empty.
std::string decode_error(const Bytes& payload) {
  auto decoded = deserialize_dkg_message(payload);
  EXPECT_FALSE(decoded.has_value());
  return decoded ? "" : decoded.error().display();
}

TEST(DkgMessage, EveryVariantRoundTrips) {
  for (const DkgMessage& m : samples()) {
    const Bytes bytes = encode(m);
    auto decoded = deserialize_dkg_message(bytes);
    ASSERT_TRUE(decoded.has_value()) << variant_name(m) << ": " << decoded.error().display();
    EXPECT_EQ(*decoded, m) << variant_name(m);
    // Re-encoding the decoded message must reproduce the bytes exactly, so the writer has one
    // canonical form.
    EXPECT_EQ(encode(*decoded), bytes) << variant_name(m);
  }
}

TEST(DkgMessage, CanonicalBytes) {
  const Identifier a = member_id(0);
  const Bytes ack = encode(AckRound1{a});
  const std::string ack_hex = util::to_hex(ack);
  // 48 hex digits are the first 24 bytes, which is why the identifier items are cut from offset
  // 24.
  EXPECT_EQ(ack_hex.substr(0, 48), "a16941636b526f756e6431a169696e69746961746f729820");
  // 32 byte items follow, each 1 or 2 bytes.
  Bytes items(ack.begin() + 24, ack.end());
  Writer expected;
  // The identifier is written as an array of 32 integers rather than as a byte string. Each item
  // takes one byte below 24 and two bytes otherwise, as CBOR integers do.
  for (std::uint8_t byte : a.serialize()) expected.uint(byte);
  EXPECT_EQ(items, expected.data());

  // 23 and 200 lie on either side of CBOR's one-byte integer limit, so the package covers both
  // item widths.
  const Bytes round2 = encode(Round2{a, member_id(1), 23, Bytes{200, 23}});
  const std::string round2_hex = util::to_hex(round2);
  EXPECT_EQ(round2_hex.substr(0, 38), "a166526f756e6432a469696e69746961746f72");
  // nonce 23, then "package": [200, 23]
  EXPECT_TRUE(round2_hex.ends_with("656e6f6e636517" "677061636b616765" "8218c817"));

  // The key and signature are random, so Round1 is checked only by fragments that stay fixed.
  const auto round1 = encode(sample_round1());
  const std::string round1_hex = util::to_hex(round1);
  EXPECT_NE(round1_hex.find("6d657068656d6572616c5f7075629821"), std::string::npos);  // "ephemeral_pub": 33 items
  EXPECT_NE(round1_hex.find("6776657273696f6e00" "6b6369706865727375697465" "841823" "0f" "18" "8a" "18" "b3"),
            std::string::npos);  // header
  EXPECT_NE(round1_hex.find("7270726f6f665f6f665f6b6e6f776c656467659840"), std::string::npos);  // 64 items
}

// ---- the forms other writers produce ----------------------------------------------

void write_id(Writer& w, const Identifier& id, bool as_bytes) {
  // The reader must accept an identifier both as a byte string and as an array of integers.
  if (as_bytes) {
    w.bytes(id.serialize());
  } else {
    w.byte_array(id.serialize());
  }
}

// Three payloads build the same Round2 in different ways. Each must decode to the expected message
// and re-encode to the canonical bytes.
TEST(DkgMessage, AcceptsOtherFieldOrdersFormsAndExtras) {
  const Identifier a = member_id(0), b = member_id(1);
  const Round2 expected{a, b, 7, Bytes{1, 2, 3}};

  Writer reordered;
  reordered.map(1).text("Round2").map(4);
  reordered.text("package").byte_array(Bytes{1, 2, 3});
  reordered.text("nonce").uint(7);
  reordered.text("target");
  write_id(reordered, b, false);
  reordered.text("initiator");
  write_id(reordered, a, true);

  Writer extra;  // byte strings, an unknown key with a nested value, a tag, trailing bytes
  extra.map(1).bytes(text("Round2")).map(5);
  extra.text("initiator");
  write_id(extra, a, true);
  extra.text("comment").map(1).text("x").array(2).uint(1).null();
  extra.text("target");
  write_id(extra, b, true);
  extra.text("nonce").uint(7);
  extra.text("package");
  // The tag is spliced in by hand between the "package" key and its byte string. The integer 99
  // after the map is trailing data the reader must ignore.
  Bytes tagged = extra.take();
  tagged.push_back(0xd8);  // tag 32 in front of the byte string
  tagged.push_back(32);
  Writer rest;
  rest.bytes(Bytes{1, 2, 3}).uint(99);
  tagged.insert(tagged.end(), rest.data().begin(), rest.data().end());

  // In the array form the fields are positional: initiator, target, nonce, package. The fifth
  // element is extra.
  Writer array;  // the fields as an array, with one element too many
  array.map(1).text("Round2").array(5);
  write_id(array, a, false);
  write_id(array, b, false);
  array.uint(7).bytes(Bytes{1, 2, 3}).text("ignored");

  for (const Bytes& payload : {reordered.take(), tagged, array.take()}) {
    auto decoded = deserialize_dkg_message(payload);
    ASSERT_TRUE(decoded.has_value()) << decoded.error().display();
    EXPECT_EQ(*decoded, DkgMessage(expected));
    EXPECT_EQ(encode(*decoded), encode(expected));
  }

  // Round1 with every field in byte-string form. The map header promises six entries: the five
  // written here plus the package taken from the canonical encoding.
  Round1 round1 = sample_round1();
  Writer w;
  w.map(1).text("Round1").map(6);
  w.text("initiator").bytes(round1.initiator.serialize());
  w.text("context").bytes(round1.context);
  w.text("nonce").uint(round1.nonce);
  w.text("ephemeral_pub").bytes(round1.ephemeral_pub.serialize());
  w.text("signature").bytes(round1.signature.der());
  Bytes with_package = w.take();
  const Bytes canonical = encode(round1);
  const auto package_key = text("package");
  auto at = std::search(canonical.begin(), canonical.end(), package_key.begin(), package_key.end());
  // The copy starts one byte before the key, at its text header, and runs to the end of the
  // payload, so both the key and its value come along.
  with_package.insert(with_package.end(), at - 1, canonical.end());
  auto decoded = deserialize_dkg_message(with_package);
  ASSERT_TRUE(decoded.has_value()) << decoded.error().display();
  EXPECT_EQ(*decoded, DkgMessage(round1));
}

// ---- refusals -------------------------------------------------------------------------

Bytes ack2_array(std::size_t elements) {
  // AckRound2 in array form with the given number of identifiers. The refusal case passes one,
  // while the variant needs two.
  Writer w;
  w.map(1).text("AckRound2").array(elements);
  for (std::size_t i = 0; i < elements; ++i) w.byte_array(member_id(static_cast<std::uint16_t>(i)).serialize());
  return w.take();
}

// Puts arbitrary bytes where an identifier goes, so scalar checks on identifiers can be tested.
Bytes ack1_with_id(const Bytes& id) {
  Writer w;
  w.map(1).text("AckRound1").map(1).text("initiator").byte_array(id);
  return w.take();
}

// A Round3 whose signature value the caller writes itself.
Bytes round3_with(const std::function<void(Writer&)>& signature) {
  Writer w;
  w.map(1).text("Round3").map(2).text("initiator").byte_array(member_id(1).serialize()).text("signature");
  signature(w);
  return w.take();
}

// Patches the version and the ciphersuite items in a canonical Round1. The version is a raw byte,
// so it must stay below 24 to remain a one-byte integer.
Bytes round1_with_header(std::uint8_t version, std::array<std::uint8_t, 4> suite) {
  Bytes canonical = encode(sample_round1());
  const Bytes header = text("ciphersuite");
  auto at = std::search(canonical.begin(), canonical.end(), header.begin(), header.end());
  // "version" 0 sits just before the "ciphersuite" key; the 4 items follow it.
  *(at - 2) = version;
  Writer items;
  items.byte_array(suite);
  // at + 11 is the end of the 11-character key "ciphersuite". The new items go there, and the
  // original items are skipped by the length of their own encoding.
  Bytes out(canonical.begin(), at + 11);
  out.insert(out.end(), items.data().begin(), items.data().end());
  Writer original;
  original.byte_array(frost::kCiphersuiteTag);
  out.insert(out.end(), at + 11 + static_cast<std::ptrdiff_t>(original.data().size()), canonical.end());
  return out;
}

TEST(DkgMessage, RefusesMalformedPayloadsWithTheirTexts) {
  // The same 32 bytes that the next test uses as the group order. As an identifier they give the
  // malformed-scalar refusal.
  const Bytes n = *util::from_hex("fffffffffffffffffffffffffffffffebaaedce6af48a03bbfd25e8cd0364141");
  Writer missing;
  missing.map(1).text("Round2").map(3).text("initiator").byte_array(member_id(0).serialize());
  missing.text("nonce").uint(1).text("package").byte_array(Bytes{});
  Writer duplicate;
  duplicate.map(1).text("AckRound1").map(2);
  duplicate.text("initiator").byte_array(member_id(0).serialize());
  duplicate.text("initiator").byte_array(member_id(0).serialize());
  Writer unknown;
  unknown.map(1).text("Round4").map(0);
  Writer unknown_bytes;
  unknown_bytes.map(1).bytes(Bytes{'R', 0xff, 'x'}).map(0);
  Writer two_entries;
  two_entries.map(2).text("AckRound3").map(1).text("initiator").byte_array(member_id(0).serialize());
  two_entries.text("AckRound3").map(0);
  Writer not_a_map;
  not_a_map.array(1).text("AckRound3");
  Writer content_bytes;
  content_bytes.map(1).text("Round2").bytes(Bytes{1, 2});

  // The refusal texts list the known variant names in this order.
  const std::string variants = "`Round1`, `AckRound1`, `Round2`, `AckRound2`, `Round3`, `AckRound3`";
  const struct {
    Bytes payload;
    std::string text;
  } cases[] = {
      {missing.take(), "missing field `target`"},
      {duplicate.take(), "duplicate field `initiator`"},
      {unknown.take(), "unknown variant `Round4`, expected one of " + variants},
      {unknown_bytes.take(), "unknown variant `R\xef\xbf\xbdx`, expected one of " + variants},
      {ack2_array(1), "invalid length 1, expected struct variant DkgMessage::AckRound2 with 2 elements"},
      {two_entries.take(), "invalid type: map, expected enum"},
      {not_a_map.take(), "invalid type: sequence, expected enum"},
      {content_bytes.take(), "invalid type: byte array, expected struct variant DkgMessage::Round2"},
      {round3_with([](Writer& w) { w.byte_array(Bytes(70, 1)); }),
       "invalid type: sequence, expected raw byte stream, that represents a DER encoded Signature"},
      {ack1_with_id(n), "Malformed scalar encoding."},
      {ack1_with_id(Bytes(32, 0)), "Error in scalar Field."},
      {round1_with_header(1, frost::kCiphersuiteTag), "wrong format version, only 0 supported"},
      {round1_with_header(0, {0x23, 0x0f, 0x8a, 0xb4}), "wrong ciphersuite"},
  };
  // Each payload must be refused with exactly its text. Some texts read like serde messages, and
  // the invalid UTF-8 byte in unknown_bytes appears as the Unicode replacement character.
  for (const auto& c : cases) EXPECT_EQ(decode_error(c.payload), c.text);
}

// These payloads must be refused. Only the outcome is checked, not the text.
TEST(DkgMessage, RefusesBrokenValuesAndLimits) {
  Writer bad_point;
  bad_point.map(1).text("Round1").map(1).text("ephemeral_pub").byte_array(Bytes(33, 0x02));
  Writer uncompressed;
  uncompressed.map(1).text("Round1").map(1).text("ephemeral_pub").bytes(
      crypto::SecretKey::random().public_key().serialize());
  Bytes long_key = {0xa1, 0x79, 0x10, 0x01};  // a 4097-byte variant name
  long_key.resize(long_key.size() + 4097, 'a');
  Bytes deep;
  for (int i = 0; i < 300; ++i) deep.push_back(0x81);
  // A valid AckRound1 with its last byte cut off.
  Bytes nested = *serialize_dkg_message(AckRound1{member_id(0)});
  nested.resize(nested.size() - 1);  // truncated

  // The cases are: a bad point, a non-DER signature, a signature longer than the reader's buffer,
  // a 31-byte identifier, an over-long variant name, deep nesting, truncation and an empty
  // payload.
  std::vector<Bytes> payloads = {
      bad_point.take(),
      round3_with([](Writer& w) { w.bytes(Bytes{0x30, 0x02, 0x01}); }),  // not DER
      round3_with([](Writer& w) { w.bytes(Bytes(4097, 0x30)); }),        // longer than the buffer
      ack1_with_id(Bytes(31, 1)),
      long_key,
      deep,
      nested,
      Bytes{},
  };
  // a nesting deeper than the limit inside an unknown field
  Writer inside;
  // The depth limit holds even inside a field the reader would otherwise skip.
  inside.map(1).text("AckRound3").map(2).text("x");
  Bytes deep_field = inside.take();
  for (int i = 0; i < 300; ++i) deep_field.push_back(0x81);
  deep_field.push_back(0x00);
  payloads.push_back(deep_field);
  for (const Bytes& payload : payloads) {
    auto decoded = deserialize_dkg_message(payload);
    EXPECT_FALSE(decoded.has_value()) << util::to_hex(payload).substr(0, 60);
  }

  // An ephemeral key as a byte string is fine, so is a signature with s in the upper half.
  Round1 round1 = sample_round1();
  // The reader does not reject high-s signatures; the sealing tests show that verification does.
  const auto compact = round1.signature.compact();
  const Bytes order = *util::from_hex("fffffffffffffffffffffffffffffffebaaedce6af48a03bbfd25e8cd0364141");
  std::array<std::uint8_t, 64> high = compact;
  // s' = n - s
  int borrow = 0;
  // Subtracts s from the order byte by byte, from the least significant byte at index 31 upward. A
  // negative difference borrows 256 and carries 1 into the next byte. Example: an order byte of
  // 0x41 minus an s byte of 0x50 gives 0xf1 with a borrow.
  for (int i = 31; i >= 0; --i) {
    int d = order[static_cast<std::size_t>(i)] - compact[32 + static_cast<std::size_t>(i)] - borrow;
    borrow = d < 0;
    high[32 + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(d + (borrow ? 256 : 0));
  }
  auto high_s = crypto::EcdsaSignature::from_compact(high);
  ASSERT_TRUE(high_s.has_value());
  const Bytes payload = round3_with([&](Writer& w) { w.bytes(high_s->der()); });
  auto decoded = deserialize_dkg_message(payload);
  ASSERT_TRUE(decoded.has_value()) << decoded.error().display();
  // Decoding keeps s as sent rather than normalising it.
  EXPECT_FALSE(std::get<Round3>(*decoded).signature.is_low_s());
}

// Outside input: every truncation and single-byte change of valid payloads
// either decodes to a message that re-encodes stably or is refused.
TEST(DkgMessage, DamagedPayloadsNeverBreakTheReader) {
  for (const DkgMessage& m : samples()) {
    const Bytes valid = encode(m);
    std::vector<Bytes> damaged;
    // Every prefix from empty up to one byte short of the whole payload.
    for (std::size_t cut = 0; cut < valid.size(); ++cut) damaged.emplace_back(valid.begin(), valid.begin() + cut);
    for (std::size_t at = 0; at < valid.size(); ++at) {
      // Every position is XORed with each of four masks, flipping the low bit, a middle bit, the
      // top bit and all bits.
      for (std::uint8_t change : {0x01, 0x20, 0x80, 0xff}) {
        Bytes copy = valid;
        copy[at] ^= change;
        damaged.push_back(std::move(copy));
      }
    }
    for (const Bytes& payload : damaged) {
      auto decoded = deserialize_dkg_message(payload);
      // A refusal is fine. A message that decodes must survive a second round trip unchanged.
      if (!decoded) continue;
      const Bytes again = encode(*decoded);
      auto redecoded = deserialize_dkg_message(again);
      ASSERT_TRUE(redecoded.has_value());
      EXPECT_EQ(*redecoded, *decoded);
    }
  }
}

// Only Round1 and Round2 carry a package field.
TEST(DkgMessage, EncodedPackageSizes) {
  // The 53-item array needs a two-byte header because 53 exceeds 23, and each item of 200 takes
  // two bytes: 2 + 106.
  EXPECT_EQ(*encoded_package_size(Round2{member_id(0), member_id(1), 0, Bytes(53, 0xc8)}), 2u + 53u * 2u);
  EXPECT_EQ(*encoded_package_size(AckRound1{member_id(0)}), std::nullopt);
  EXPECT_EQ(*encoded_package_size(Round3{member_id(0), crypto::ecdsa_sign({}, crypto::SecretKey::random())}),
            std::nullopt);
  const Round1 round1 = sample_round1();
  const Bytes whole = encode(round1);
  const Bytes key = text("package");
  auto at = std::find_end(whole.begin(), whole.end(), key.begin(), key.end());
  // Round1's package size is everything from the end of the last "package" key, which is 7 bytes
  // long, to the end of the payload.
  EXPECT_EQ(*encoded_package_size(round1), static_cast<std::size_t>(whole.end() - (at + 7)));
}

}  // namespace
}  // namespace selvane::dkg
