/*
 * Tests the mapping between database records and protobuf messages. One direction is pegout
 * requests, tracked transactions and UTXOs to the wire. The other is UTXOs from the wire, where
 * each malformed field must fail with a fixed mapping-error text. The records come from
 * store_fixture helpers. UTXO scripts carry a CompactSize length prefix on the wire; transaction
 * outputs do not.
 */
#include "database/conversions.h"
#include "store_fixture.h"
#include "util/hex.h"

#include <functional>

namespace selvane::database::testing {
namespace {

std::string hex_of(const std::string& bytes) {
  return util::to_hex(std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
}

// 700 ms past a whole second, so the fallback timestamp shows that sub-second parts are dropped.
const SystemTime kNow = SystemTime(std::chrono::seconds(1'750'000'000) + std::chrono::milliseconds(700));

TEST(Conversions, PendingPegout) {
  // The pegout id is 36 bytes: the fixture's 32 repeated bytes followed by the index as four
  // big-endian bytes, here 00000001.
  PegoutRequest request = make_request(0xab, 1, 42, 5000);
  ::selvane::PendingPegout message = pegout_request_to_proto(request, kNow);
  std::string id_hex;
  for (int i = 0; i < 32; ++i) id_hex += "ab";
  EXPECT_EQ(hex_of(message.pegout_id()), id_hex + "00000001");
  EXPECT_EQ(hex_of(message.spk()), "0014");
  EXPECT_EQ(message.amount(), 5000u);
  EXPECT_EQ(message.height(), 42u);
  // While the request has its own timestamp, kNow is ignored.
  EXPECT_EQ(message.timestamp(), 1700000000u);
  request.timestamp.reset();
  // With the timestamp cleared, kNow is used in whole seconds: 1'750'000'000.7 becomes
  // 1'750'000'000.
  EXPECT_EQ(pegout_request_to_proto(request, kNow).timestamp(), 1'750'000'000u);
  // A time before the epoch has no valid duration, so the mapping panics rather than returning an
  // error.
  EXPECT_EQ(panic_message([&] { (void)pegout_request_to_proto(request, SystemTime(std::chrono::seconds(-1))); }),
            "valid duration");
}

TEST(Conversions, TrackedTransaction) {
  Tx tx = make_tx(0x10);
  btc::TxIn in;
  std::array<std::uint8_t, 32> spent{};
  spent[0] = 0x01;  // first byte of the hash as computed
  in.previous_output = btc::OutPoint{btc::Txid::from_bytes(spent), 3};
  in.script_sig = btc::Script(btc::Bytes{0x00});
  in.sequence = 0xfffffffd;
  in.witness = {{0xaa, 0xbb}, {}};
  tx.tx.inputs = {in};
  btc::Bytes p2tr = {0x51, 0x20};
  p2tr.resize(34, 0x77);
  tx.tx.outputs = {btc::TxOut{btc::Amount::from_sat(900), btc::Script(p2tr)},
                   btc::TxOut{btc::Amount::from_sat(5), btc::Script(btc::Bytes{0x6a})}};
  tx.tx.version = -2;
  tx.tx.lock_time = 1'700'000'000;  // a time-based lock
  // Index lists keep the order given ({1, 0}, not sorted), and change indices are not checked
  // against the output count.
  tx.pegout_idxs = {1, 0};
  tx.change_idxs = {5, 2};
  // 123 ns checks that the created time keeps full nanosecond precision, unlike the pegout
  // timestamp.
  tx.created = SystemTime(std::chrono::seconds(1'600'000'000) + std::chrono::nanoseconds(123));

  // A tracked transaction's mapping can fail, so it returns an expected, which is dereferenced
  // here.
  const ::selvane::TrackedTx message = *tracked_tx_to_proto(tx, kNow);
  EXPECT_EQ(message.txid(), std::string(32, '\x10'));
  // The version is signed and crosses the wire unchanged, so -2 stays -2.
  EXPECT_EQ(message.tx().version(), -2);
  EXPECT_EQ(message.tx().lock_time(), 1'700'000'000u);
  ASSERT_EQ(message.tx().input_size(), 1);
  const auto& wire_in = message.tx().input(0);
  EXPECT_EQ(static_cast<std::uint8_t>(wire_in.previous_outpoint().txid()[0]), 0x01);
  EXPECT_EQ(wire_in.previous_outpoint().vout(), 3u);
  EXPECT_EQ(hex_of(wire_in.script_sig().script()), "00");
  EXPECT_EQ(wire_in.sequence(), 0xfffffffdu);
  ASSERT_EQ(wire_in.witness_size(), 2);
  EXPECT_EQ(hex_of(wire_in.witness(0)), "aabb");
  EXPECT_EQ(wire_in.witness(1), "");
  ASSERT_EQ(message.tx().output_size(), 2);
  EXPECT_EQ(message.tx().output(0).script_pubkey().script().size(), 34u);  // no length prefix here
  EXPECT_EQ(message.tx().output(0).value(), 900u);
  EXPECT_EQ(std::vector<std::uint32_t>(message.pegout_idxs().begin(), message.pegout_idxs().end()),
            (std::vector<std::uint32_t>{1, 0}));
  EXPECT_EQ(std::vector<std::uint32_t>(message.change_idxs().begin(), message.change_idxs().end()),
            (std::vector<std::uint32_t>{5, 2}));
  // The single pegout request comes from make_tx.
  ASSERT_EQ(message.pegout_requests_size(), 1);
  EXPECT_EQ(message.created().seconds(), 1'600'000'000);
  EXPECT_EQ(message.created().nanos(), 123);
}

TEST(Conversions, UtxoScriptCarriesItsLengthPrefix) {
  Utxo utxo = make_utxo(0x33, 7, 12345);
  btc::Bytes p2tr = {0x51, 0x20};
  p2tr.resize(34, 0x01);
  utxo.output.script_pubkey = btc::Script(p2tr);
  utxo.eth_address = *util::parse_eth_address("0xABCDEF0123456789abcdef0123456789ABCDEF01");
  utxo.version = 9;
  ::selvane::Utxo message = *utxo_to_proto(utxo);
  EXPECT_EQ(message.outpoint().txid(), std::string(32, '\x33'));
  EXPECT_EQ(message.outpoint().vout(), 7u);
  EXPECT_EQ(message.output().value(), 12345u);
  const std::string& script = message.output().script_pubkey().script();
  // A 34-byte script gains a one-byte length prefix, 0x22 = 34, so 35 bytes go out.
  ASSERT_EQ(script.size(), 35u);
  EXPECT_EQ(static_cast<std::uint8_t>(script[0]), 0x22);
  // The address goes out as 40 lowercase hex digits without 0x, whatever case it was parsed from.
  EXPECT_EQ(message.eth_address(), "abcdef0123456789abcdef0123456789abcdef01");

  // 253 is the first length that needs the three-byte form: 0xfd followed by 253 as little-endian,
  // fd fd 00.
  utxo.output.script_pubkey = btc::Script(btc::Bytes(253, 0x00));
  utxo.eth_address.reset();
  message = *utxo_to_proto(utxo);
  EXPECT_EQ(hex_of(message.output().script_pubkey().script().substr(0, 3)), "fdfd00");
  EXPECT_EQ(message.eth_address(), "");

  // Back again: the same record, with version 0.
  Utxo back = *utxo_from_proto(message);
  // The message has no version field, so a UTXO read back always has version 0.
  utxo.version = 0;
  EXPECT_EQ(back, utxo);
}

TEST(Conversions, UtxoFromTheWire) {
  // Minimal valid message: a 32-byte txid, vout 2, value 1000 and the script 51 00 behind its
  // length prefix 02.
  auto valid = [] {
    ::selvane::Utxo m;
    m.mutable_outpoint()->set_txid(std::string(32, '\x01'));
    m.mutable_outpoint()->set_vout(2);
    m.mutable_output()->set_value(1000);
    m.mutable_output()->mutable_script_pubkey()->set_script(std::string("\x02\x51\x00", 3));
    return m;
  };
  struct Case {
    std::string name;
    std::function<void(::selvane::Utxo&)> change;
    std::string failure;  // empty: maps
  };
  // Each case changes one field of the valid message. The script cases require an exact
  // CompactSize: a missing prefix, a trailing byte and the three-byte form for length 1 are all
  // refused. A lone 00, a script of length zero, is accepted.
  const Case cases[] = {
      {"valid", [](auto&) {}, ""},
      {"no outpoint", [](auto& m) { m.clear_outpoint(); }, "Outpoint is None"},
      {"31-byte txid", [](auto& m) { m.mutable_outpoint()->set_txid(std::string(31, 'x')); }, "Unparsable Txid"},
      {"33-byte txid", [](auto& m) { m.mutable_outpoint()->set_txid(std::string(33, 'x')); }, "Unparsable Txid"},
      {"no output", [](auto& m) { m.clear_output(); }, "TxOut is None"},
      {"no script", [](auto& m) { m.mutable_output()->clear_script_pubkey(); }, "Script Pub Key is None"},
      {"raw script without prefix",
       [](auto& m) { m.mutable_output()->mutable_script_pubkey()->set_script(std::string("\x51\x20") + std::string(32, 'k')); },
       "Unparsable ScriptBuf"},
      {"bytes after the script",
       [](auto& m) { m.mutable_output()->mutable_script_pubkey()->set_script(std::string("\x01\x51\x00", 3)); },
       "Unparsable ScriptBuf"},
      {"non-minimal length",
       [](auto& m) { m.mutable_output()->mutable_script_pubkey()->set_script(std::string("\xfd\x01\x00\x51", 4)); },
       "Unparsable ScriptBuf"},
      {"empty script", [](auto& m) { m.mutable_output()->mutable_script_pubkey()->set_script(std::string(1, '\0')); }, ""},
      {"address with prefix and capitals",
       [](auto& m) { m.set_eth_address("0xABCDEF0123456789abcdef0123456789ABCDEF01"); }, ""},
      {"address of 19 bytes", [](auto& m) { m.set_eth_address(std::string(38, 'a')); }, "Unparsable Ethereum Address"},
      {"address not hex", [](auto& m) { m.set_eth_address(std::string(40, 'g')); }, "Unparsable Ethereum Address"},
  };
  for (const auto& c : cases) {
    ::selvane::Utxo m = valid();
    c.change(m);
    auto utxo = utxo_from_proto(m);
    if (c.failure.empty()) {
      ASSERT_TRUE(utxo.has_value()) << c.name << ": " << utxo.error().display();
      EXPECT_EQ(utxo->version, 0u);
      EXPECT_EQ(utxo->outpoint.vout, 2u);
    } else {
      ASSERT_FALSE(utxo.has_value()) << c.name;
      // Every failure displays the fixed prefix followed by the case's text, so callers can match
      // on the full string.
      EXPECT_EQ(utxo.error().display(), "Rpc to db data mapping error: " + c.failure) << c.name;
    }
  }
  // An empty eth_address maps to no address rather than to a parse error.
  EXPECT_FALSE(utxo_from_proto(valid())->eth_address.has_value());
  // The length prefix is stripped on the way in, leaving only the script bytes.
  EXPECT_EQ(utxo_from_proto(valid())->output.script_pubkey.bytes(), (btc::Bytes{0x51, 0x00}));
}

}  // namespace
}  // namespace selvane::database::testing
