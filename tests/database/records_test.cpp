/*
 * Checks the CBOR form of each database record byte for byte against hand-written hex, and probes
 * what the decoders accept and reject. Small helpers build the inputs. hex strips blanks and
 * parses the digits, repeat and filled produce repeated bytes, and cbor runs Writer steps given as
 * a lambda. Each sample_* builder is paired with a constant holding its exact encoding. Encoding
 * tests compare bytes and then round-trip them. Decoding tests splice hand-made fragments into
 * otherwise valid values and compare the decoder's exact error text. The last test pins the byte
 * layouts of outpoint and pegout keys.
 */
#include "database/records.h"
#include "util/hex.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace selvane::database {
namespace {

using cbor::Bytes;
using cbor::Writer;

// Hex with blanks allowed between bytes.
Bytes hex(std::string_view text) {
  // Blanks are dropped first because the expected encodings are written with spaces between CBOR
  // items, while from_hex gets only the hex digits.
  std::string compact;
  for (char c : text) {
    if (c != ' ') compact.push_back(c);
  }
  auto bytes = util::from_hex(compact);
  // A malformed literal fails the calling test and prints its text. An empty buffer is then
  // returned, so the comparison that follows fails as well instead of the test crashing.
  EXPECT_TRUE(bytes.has_value()) << text;
  return bytes.value_or(Bytes{});
}

// Concatenates n copies of a hex byte. For example, repeat("11", 3) gives "111111", and n of zero
// or less gives an empty string.
std::string repeat(std::string_view byte_hex, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += byte_hex;
  return out;
}

Bytes cbor(const std::function<void(Writer&)>& build) {
  // A fresh Writer per call, so each lambda's output stands alone and can be spliced into a
  // hand-built value.
  Writer w;
  build(w);
  return w.take();
}

std::array<std::uint8_t, 32> filled(std::uint8_t b) {
  std::array<std::uint8_t, 32> a{};
  a.fill(b);
  return a;
}

// The bytes 0 to 31 cross the CBOR boundary at 24. Items 0 to 23 fit in the head byte, while 24 to
// 31 need the extra 18 byte, as kCountingItems shows.
std::array<std::uint8_t, 32> counting() {
  std::array<std::uint8_t, 32> a{};
  for (std::size_t i = 0; i < 32; ++i) a[i] = static_cast<std::uint8_t>(i);
  return a;
}

// The 32 items of the array of 0, 1, ..., 31.
const std::string kCountingItems =
    "000102030405060708090a0b0c0d0e0f1011121314151617" "1818" "1819" "181a" "181b" "181c" "181d" "181e" "181f";

PegoutRequest sample_request() {
  // idx 256 and value 10000 need the two-byte integer form (19 xx xx), height 100 needs the
  // one-byte form (18 64), and the timestamp needs the four-byte form (1a …). The constant below
  // must change with any field here.
  return PegoutRequest{PegoutId{counting(), 256}, {0x00, 0x14, 0xaa}, 10000, 100, 1700000000};
}
// A map of five entries, written in this key order. The pegout id's txid is an array of 32
// integers (98 20) rather than a byte string, so each item of 24 or more costs two bytes.
const std::string kSampleRequestHex =
    "a5"
    "62 6964 a2 64 74786964 9820" + kCountingItems + "63 696478 190100"  // id
    "63 73706b 43 0014aa"                                                 // spk
    "65 76616c7565 192710"                                                // value
    "6e 6b6f7276616e655f686569676874 1864"                                // korvane_height
    "69 74696d657374616d70 1a6553f100";                                   // timestamp

Tx sample_tx() {
  // Every field gets a distinct, non-default value, so a swapped or dropped field shows up in the
  // byte comparison.
  Tx tx;
  tx.txid = btc::Txid::from_bytes(filled(0x11));
  btc::TxIn in;
  in.previous_output = btc::OutPoint{btc::Txid::from_bytes(filled(0x22)), 1};
  in.sequence = 0xfffffffd;
  // The witness item 0xff is encoded as 18ff inside an array of integers, not as raw bytes.
  in.witness = {{0x01, 0xff}};
  tx.tx.version = 2;
  tx.tx.lock_time = 0;
  tx.tx.inputs = {in};
  tx.tx.outputs = {btc::TxOut{btc::Amount::from_sat(5000), btc::Script(Bytes{0x51, 0x00})}};
  tx.pegout_idxs = {0};
  tx.pegout_requests = {sample_request()};
  tx.change_idxs = {1};
  // 1600000000 s plus 500 ns is encoded as a map of seconds (1a5f5e1000) and nanoseconds (1901f4,
  // which is 500).
  tx.created = SystemTime(std::chrono::seconds(1600000000) + std::chrono::nanoseconds(500));
  return tx;
}
// Here the txid and the previous output's txid are 32-byte byte strings (58 20), unlike the pegout
// id's txid inside the request, which is an integer array. script_sig was never set, so it encodes
// as the empty byte string 40.
const std::string kSampleTxHex =
    "a6"
    "64 74786964 5820" + repeat("11", 32) +                                // txid
    "62 7478 a4"                                                           // tx
    "  67 76657273696f6e 02"                                               // version
    "  69 6c6f636b5f74696d65 00"                                           // lock_time
    "  65 696e707574 81 a4"                                                // input
    "    6f 70726576696f75735f6f7574707574 a2 64 74786964 5820" + repeat("22", 32) +
    "      64 766f7574 01"
    "    6a 7363726970745f736967 40"                                       // script_sig
    "    68 73657175656e6365 1afffffffd"                                   // sequence
    "    67 7769746e657373 81 82 01 18ff"                                  // witness
    "  66 6f7574707574 81 a2 65 76616c7565 191388 6d 7363726970745f7075626b6579 42 5100"
    "6b 7065676f75745f69647873 81 00"                                      // pegout_idxs
    "6f 7065676f75745f7265717565737473 81" + kSampleRequestHex +           // pegout_requests
    "6b 6368616e67655f69647873 81 01"                                      // change_idxs
    "67 63726561746564 a2 70 736563735f73696e63655f65706f6368 1a5f5e1000"  // created
    "  71 6e616e6f735f73696e63655f65706f6368 1901f4";

Utxo sample_utxo() {
  // The outpoint set here is never written: the constant below has no key for it. Decoding
  // therefore cannot restore it, which the second test accounts for.
  Utxo utxo;
  utxo.outpoint = btc::OutPoint{btc::Txid::from_bytes(filled(0x33)), 2};
  utxo.output = btc::TxOut{btc::Amount::from_sat(24), btc::Script(Bytes{0xab})};
  EvmAddress address;
  address.bytes.fill(0x17);
  // 0x17 is 23, so the first 19 address bytes take one byte each, while the last byte 0xff takes
  // two (18ff) inside the 20-item array (94).
  address.bytes[19] = 0xff;
  utxo.eth_address = address;
  utxo.version = 0;
  return utxo;
}
const std::string kSampleUtxoHex =
    "a3"
    "66 6f7574707574 a2 65 76616c7565 1818 6d 7363726970745f7075626b6579 41 ab"
    "6b 6574685f61646472657373 94" + repeat("17", 19) + "18ff"
    "67 76657273696f6e 00";

TEST(RecordEncoding, WorkedExampleOfAFinalizedPegout) {
  // A null timestamp is still written under its key as CBOR null (f6), and block number 1000 takes
  // the two-byte form 1903e8.
  FinalizedPegout pegout{PegoutId{filled(0), 1}, 1000, std::nullopt};
  const std::string id = "a2 64 74786964 9820" + repeat("00", 32) + "63 696478 01";
  // 45 = 1 map head + 5 for the first key + 2 for the array head + 32 zero items + 4 for the
  // second key + 1 for idx.
  EXPECT_EQ(hex(id).size(), 45u);
  EXPECT_EQ(encode_finalized_pegout(pegout),
            hex("a3 62 6964" + id + "6c 626c6f636b5f6e756d626572 1903e8 69 74696d657374616d70 f6"));
  EXPECT_EQ(*decode_finalized_pegout(encode_finalized_pegout(pegout)), pegout);
}

TEST(RecordEncoding, EachRecordKindByteForByte) {
  EXPECT_EQ(encode_pegout_request(sample_request()), hex(kSampleRequestHex));
  EXPECT_EQ(*decode_pegout_request(hex(kSampleRequestHex)), sample_request());

  EXPECT_EQ(encode_utxo(sample_utxo()), hex(kSampleUtxoHex));
  // Without an outpoint in the bytes, decoding yields a zero txid and vout 4294967295, the largest
  // uint32. The real outpoint is copied in before the rest is compared.
  Utxo decoded = *decode_utxo(hex(kSampleUtxoHex));
  EXPECT_EQ(decoded.outpoint.txid, btc::Txid{});
  EXPECT_EQ(decoded.outpoint.vout, 4294967295u);
  decoded.outpoint = sample_utxo().outpoint;
  EXPECT_EQ(decoded, sample_utxo());

  // encode_tx returns a result rather than bytes, because it can refuse a value, as the pre-epoch
  // test shows.
  EXPECT_EQ(*encode_tx(sample_tx()), hex(kSampleTxHex));
  EXPECT_EQ(*decode_tx(hex(kSampleTxHex)), sample_tx());
}

TEST(RecordEncoding, AbsentOptionsAreNullWithTheirKeys) {
  Utxo change = sample_utxo();
  // Resetting the address yields f6 under eth_address instead of dropping the key, and version 7
  // fits in its head byte.
  change.eth_address.reset();
  change.version = 7;
  EXPECT_EQ(encode_utxo(change),
            hex("a3 66 6f7574707574 a2 65 76616c7565 1818 6d 7363726970745f7075626b6579 41 ab"
                "6b 6574685f61646472657373 f6 67 76657273696f6e 07"));
  PegoutRequest request = sample_request();
  request.timestamp.reset();
  const Bytes encoded = encode_pegout_request(request);
  // timestamp is the last key the encoder writes, so its null is the final byte of the whole
  // value.
  EXPECT_EQ(encoded.back(), 0xf6);
  EXPECT_EQ(*decode_pegout_request(encoded), request);
}

TEST(RecordEncoding, NegativeVersionUsesMajorTypeOne) {
  Tx tx = sample_tx();
  tx.tx.version = -1;
  const Bytes encoded = *encode_tx(tx);
  // -1 is CBOR major type one with argument 0, the single byte 20, whereas the sample's version 2
  // is 02.
  const Bytes version_entry = hex("67 76657273696f6e 20");
  EXPECT_NE(std::search(encoded.begin(), encoded.end(), version_entry.begin(), version_entry.end()),
            encoded.end());
  EXPECT_EQ(decode_tx(encoded)->tx.version, -1);
}

TEST(RecordEncoding, CreatedBeforeTheEpochCannotBeEncoded) {
  Tx tx = sample_tx();
  // One second before 1970 has no unsigned offset from the epoch, so the encoder fails with this
  // exact message instead of writing anything.
  tx.created = SystemTime(std::chrono::seconds(-1));
  auto encoded = encode_tx(tx);
  ASSERT_FALSE(encoded.has_value());
  EXPECT_EQ(encoded.error().debug(), "Value(\"SystemTime must be later than UNIX_EPOCH\")");
}

// Builders of hand-made values, to show what the reader tolerates.
void pegout_id(Writer& w, std::uint64_t idx) { w.map(2).text("txid").byte_array(filled(0)).text("idx").uint(idx); }

struct DecodeCase {
  // name labels the assertions. input holds only the CBOR of the id value, which the loop appends
  // after a fixed prefix.
  std::string name;
  Bytes input;
  std::string failure;  // empty: decodes
};

TEST(RecordDecoding, PegoutIdForms) {
  const DecodeCase cases[] = {
      {"txid as byte string", cbor([](Writer& w) {
         // A 32-byte byte string is accepted for txid in place of the integer array.
         w.map(2).text("txid").bytes(filled(0)).text("idx").uint(1);
       }), ""},
      {"keys in another order", cbor([](Writer& w) {
         // Keys are matched by name, so their order does not matter.
         w.map(2).text("idx").uint(1).text("txid").byte_array(filled(0));
       }), ""},
      {"indefinite map with byte-string keys",
       hex("bf 44 74786964 9820" + repeat("00", 32) + "43 696478 01 ff"), ""},
      {"extra key skipped", cbor([](Writer& w) {
         // An unknown key is skipped together with its whole nested value, here a two-item array.
         w.map(3).text("note").array(2).text("x").null().text("txid").byte_array(filled(0)).text("idx").uint(1);
       }), ""},
      {"tags skipped, bignum idx", hex("d818 a2 64 74786964 9820" + repeat("00", 32) + "63 696478 c2 42 0001"), ""},
      {"trailing bytes ignored", hex("a2 64 74786964 9820" + repeat("00", 32) + "63 696478 01 ffff"), ""},
      {"idx twice", cbor([](Writer& w) {
         // Duplicates are rejected even when both copies agree.
         w.map(3).text("txid").byte_array(filled(0)).text("idx").uint(1).text("idx").uint(1);
       }), "duplicate field `idx`"},
      {"idx missing", cbor([](Writer& w) { w.map(1).text("txid").byte_array(filled(0)); }),
       "missing field `idx`"},
      {"txid of 31 elements", cbor([](Writer& w) {
         // The length is checked exactly, and 31 is reported as wrong.
         w.map(2).text("txid").byte_array(Bytes(31, 0)).text("idx").uint(1);
       }), "invalid length 31, expected an array of length 32"},
      {"txid element above 255", hex("a2 64 74786964 9820 190100" + repeat("00", 31) + "63 696478 01"),
       "integer too large"},
      {"idx of 2^32", cbor([](Writer& w) { pegout_id(w, 4294967296); }), "integer too large"},
      {"negative idx", hex("a2 64 74786964 9820" + repeat("00", 32) + "63 696478 20"),
       "unexpected negative integer"},
      {"not a map", hex("82 00 01"), "invalid type: sequence, expected map"},
      {"integer key", hex("a1 01 01"), "invalid type: integer `1`, expected str or bytes"},
  };
  // Every case must produce the same value (zero txid, idx 1, block number 5), so cases differ
  // only in how they spell the id.
  for (const auto& c : cases) {
    FinalizedPegout expected{PegoutId{filled(0), 1}, 5, std::nullopt};
    // The id comes last, so that bytes after it end the whole value.
    Bytes value = cbor([](Writer& x) { x.map(2).text("block_number").uint(5).text("id"); });
    value.insert(value.end(), c.input.begin(), c.input.end());
    auto decoded = decode_finalized_pegout(value);
    if (c.failure.empty()) {
      // On an unexpected failure, the decoder's message is printed with the case name.
      ASSERT_TRUE(decoded.has_value()) << c.name << ": " << decoded.error().message;
      EXPECT_EQ(*decoded, expected) << c.name;
    } else {
      ASSERT_FALSE(decoded.has_value()) << c.name;
      EXPECT_EQ(decoded.error().message, c.failure) << c.name;
    }
  }
}

TEST(RecordDecoding, UtxoDefaults) {
  // Without "version" and "eth_address": version 0, no address.
  Bytes bare = cbor([](Writer& w) {
    // Only output is required. The map of one entry omits version and eth_address.
    w.map(1).text("output").map(2).text("value").uint(1).text("script_pubkey").bytes(Bytes{0x51});
  });
  Utxo utxo = *decode_utxo(bare);
  // A missing version reads as 0 and a missing address as none.
  EXPECT_EQ(utxo.version, 0u);
  EXPECT_FALSE(utxo.eth_address.has_value());
  // Undefined also means absent; the address may be a byte string.
  Bytes undefined = hex(
      "a2 66 6f7574707574 a2 65 76616c7565 01 6d 7363726970745f7075626b6579 41 51 6b 6574685f61646472657373 f7");
  EXPECT_FALSE(decode_utxo(undefined)->eth_address.has_value());
  Bytes as_bytes = cbor([](Writer& w) {
    w.map(2).text("output").map(2).text("value").uint(1).text("script_pubkey").bytes(Bytes{0x51});
    // The outer map was declared with two entries, so this second pair continues it after the
    // nested output map.
    w.text("eth_address").bytes(Bytes(20, 0xee));
  });
  // A 20-byte byte string is accepted for the address, like the array form.
  EXPECT_EQ(decode_utxo(as_bytes)->eth_address->bytes[0], 0xee);
  Bytes short_address = cbor([](Writer& w) {
    w.map(2).text("output").map(2).text("value").uint(1).text("script_pubkey").bytes(Bytes{0x51});
    // A 19-item array is rejected by length, not padded.
    w.text("eth_address").byte_array(Bytes(19, 1));
  });
  EXPECT_EQ(decode_utxo(short_address).error().message, "invalid length 19, expected an array of length 20");
  Bytes no_output = cbor([](Writer& w) { w.map(1).text("version").uint(0); });
  EXPECT_EQ(decode_utxo(no_output).error().message, "missing field `output`");
}

TEST(RecordDecoding, PegoutRequestFields) {
  Bytes no_timestamp = cbor([](Writer& w) {
    w.map(4).text("id");
    pegout_id(w, 1);
    w.text("spk").bytes(Bytes{1}).text("value").uint(2).text("korvane_height").uint(3);
  });
  // A missing timestamp reads as none, while the four fields before it are required.
  EXPECT_FALSE(decode_pegout_request(no_timestamp)->timestamp.has_value());
  Bytes no_spk = cbor([](Writer& w) {
    w.map(3).text("id");
    pegout_id(w, 1);
    w.text("value").uint(2).text("korvane_height").uint(3);
  });
  EXPECT_EQ(decode_pegout_request(no_spk).error().message, "missing field `spk`");
  Bytes bignum_value = cbor([](Writer& w) {
    w.map(4).text("id");
    pegout_id(w, 1);
    w.text("spk").bytes(Bytes{1}).text("value");
  });
  const Bytes rest = hex("c3 41 00");  // -1 as a negative bignum
  bignum_value.insert(bignum_value.end(), rest.begin(), rest.end());
  // A negative bignum is rejected for value as negative, before any size check.
  EXPECT_EQ(decode_pegout_request(bignum_value).error().message, "unexpected negative integer");
}

// A Tx value with one field replaced by the given raw CBOR.
Bytes tx_with(std::string_view field, const Bytes& raw) {
  // Writes the six Tx keys in a fixed order. The chosen field gets the raw bytes, and every other
  // field gets a fixed valid value.
  const Tx tx = sample_tx();
  const std::string_view names[] = {"txid", "tx", "pegout_idxs", "pegout_requests", "change_idxs", "created"};
  Writer w;
  w.map(6);
  // Only the map head comes from the Writer. The rest is appended by hand, so raw bytes, even
  // invalid ones, can be spliced in.
  Bytes out = w.take();
  for (std::string_view name : names) {
    Bytes entry = cbor([&](Writer& x) { x.text(name); });
    out.insert(out.end(), entry.begin(), entry.end());
    if (name == field) {
      out.insert(out.end(), raw.begin(), raw.end());
      continue;
    }
    // Take the field's value from the canonical form by decoding positions.
    Bytes value;
    if (name == "txid") value = cbor([&](Writer& x) { x.bytes(tx.txid.bytes()); });
    if (name == "tx") {
      // The tx value is cut from the full encoding. It starts 3 bytes after the start of its key
      // (1 head byte plus 2 text bytes) and ends where the pegout_idxs key starts, which relies on
      // that key directly following tx.
      const Bytes full = *encode_tx(tx);
      const Bytes start = hex("62 7478");
      const Bytes end = hex("6b 7065676f75745f69647873");
      auto from = std::search(full.begin(), full.end(), start.begin(), start.end()) + 3;
      auto to = std::search(full.begin(), full.end(), end.begin(), end.end());
      value.assign(from, to);
    }
    if (name == "pegout_idxs") value = hex("81 00");
    // One index with no requests still decodes in the passing cases, so the decoder does not
    // require the two lists to match in length.
    if (name == "pegout_requests") value = hex("80");
    if (name == "change_idxs") value = hex("81 01");
    if (name == "created") {
      value = cbor([](Writer& x) {
        // created is fixed at 1 s, so only the field under test can make decoding fail.
        x.map(2).text("secs_since_epoch").uint(1).text("nanos_since_epoch").uint(0);
      });
    }
    out.insert(out.end(), value.begin(), value.end());
  }
  return out;
}

Bytes time_map(std::uint64_t secs, std::uint64_t nanos) {
  // Builds the created map from raw seconds and nanoseconds, so out-of-range combinations can be
  // written.
  return cbor([&](Writer& x) {
    x.map(2).text("secs_since_epoch").uint(secs).text("nanos_since_epoch").uint(nanos);
  });
}

TEST(RecordDecoding, TxFields) {
  struct Case {
    std::string name;
    std::string field;
    Bytes raw;
    std::string failure;
  };
  // A byte string is read as a sequence of its bytes. Bytes 02 03 give indexes {2, 3}, and an
  // empty one gives an empty list. A non-empty one cannot hold requests, because each byte reads
  // as an integer, not a map.
  const Case cases[] = {
      {"txid of 31 bytes", "txid", cbor([](Writer& w) { w.bytes(Bytes(31, 1)); }),
       "invalid length 31, expected 32 bytes"},
      {"txid as an array", "txid", cbor([](Writer& w) { w.byte_array(Bytes(32, 1)); }),
       "invalid type: sequence, expected bytes"},
      {"empty byte string for the requests", "pegout_requests", hex("40"), ""},
      {"byte string for the requests", "pegout_requests", hex("41 05"),
       "invalid type: integer `5`, expected struct PegoutRequest"},
      {"byte string for the indexes", "pegout_idxs", hex("42 0203"), ""},
      {"request of wrong type", "pegout_requests", hex("81 01"), "invalid type: integer `1`, expected map"},
      {"nanoseconds carry", "created", time_map(1, 2'500'000'000), ""},
      {"seconds overflow", "created", time_map(UINT64_MAX, 1'000'000'000),
       "overflow deserializing SystemTime epoch offset"},
      {"beyond the clock", "created", time_map(UINT64_MAX / 2, 0), "overflow deserializing SystemTime"},
      {"nanoseconds above 32 bits", "created", time_map(1, 4294967296), "integer too large"},
  };
  for (const auto& c : cases) {
    // An empty failure text means the case must decode; otherwise, the exact message is compared.
    auto decoded = decode_tx(tx_with(c.field, c.raw));
    if (c.failure.empty()) {
      EXPECT_TRUE(decoded.has_value()) << c.name << ": " << decoded.error().message;
    } else {
      ASSERT_FALSE(decoded.has_value()) << c.name;
      EXPECT_EQ(decoded.error().message, c.failure) << c.name;
    }
  }
  // Confirms the byte-string case gives the values 2 and 3, not just a successful decode.
  EXPECT_EQ(decode_tx(tx_with("pegout_idxs", hex("42 0203")))->pegout_idxs,
            (std::vector<std::uint64_t>{2, 3}));
  // Nanoseconds carry into the seconds: 1 s + 2 500 000 000 ns = 3.5 s.
  EXPECT_EQ(decode_tx(tx_with("created", time_map(1, 2'500'000'000)))->created,
            SystemTime(std::chrono::seconds(3) + std::chrono::nanoseconds(500'000'000)));
}

TEST(RecordDecoding, TransactionVersionAcceptsSigned32Bits) {
  // Replaces the sample's one-byte version. It keeps the bytes up to the key's end (at + 8: one
  // head byte plus seven text bytes), inserts the new integer, and resumes at at + 9, past the old
  // 02.
  auto with_version = [](std::int64_t version) {
    Tx tx = sample_tx();
    Bytes encoded = *encode_tx(tx);
    const Bytes entry = hex("67 76657273696f6e 02");
    auto at = std::search(encoded.begin(), encoded.end(), entry.begin(), entry.end());
    Bytes out(encoded.begin(), at + 8);
    Bytes v = cbor([&](Writer& w) { w.integer(version); });
    out.insert(out.end(), v.begin(), v.end());
    out.insert(out.end(), at + 9, encoded.end());
    return decode_tx(out);
  };
  // Both ends of int32 decode unchanged, and one beyond either end fails as too large, the
  // negative side included.
  EXPECT_EQ(with_version(INT32_MIN)->tx.version, INT32_MIN);
  EXPECT_EQ(with_version(INT32_MAX)->tx.version, INT32_MAX);
  EXPECT_EQ(with_version(std::int64_t{INT32_MAX} + 1).error().message, "integer too large");
  EXPECT_EQ(with_version(std::int64_t{INT32_MIN} - 1).error().message, "integer too large");
}

TEST(RecordDebug, UtxoShowsItsOutpoint) {
  // The debug text shows the outpoint as txid:vout, here ending in :2, and the address in hex
  // after 0x.
  const std::string text = sample_utxo().debug();
  EXPECT_EQ(text.rfind("Utxo { outpoint: ", 0), 0u) << text;
  EXPECT_NE(text.find(":2, output: "), std::string::npos) << text;
  EXPECT_NE(text.find("eth_address: Some(0x1717"), std::string::npos) << text;
  EXPECT_NE(text.find("version: 0 }"), std::string::npos) << text;
}

TEST(Keys, OutpointAndPegoutLayouts) {
  const btc::OutPoint outpoint{btc::Txid::from_bytes(filled(0xaa)), 256};
  const auto key = outpoint_key(outpoint);
  // The outpoint key is the 32 txid bytes followed by vout little-endian, so 256 becomes 00010000.
  EXPECT_EQ(util::to_hex(key), repeat("aa", 32) + "00010000");
  EXPECT_EQ(*outpoint_from_key(key), outpoint);
  // A 35-byte key is one short of the 36-byte layout and is refused.
  EXPECT_FALSE(outpoint_from_key(Bytes(35, 0)).has_value());
  // The pegout key puts idx big-endian instead, so 256 becomes 00000100.
  EXPECT_EQ(util::to_hex(pegout_key(PegoutId{filled(0xbb), 256})), repeat("bb", 32) + "00000100");
}

}  // namespace
}  // namespace selvane::database
