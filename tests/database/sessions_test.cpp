/*
 * Exercises the session side of the store. It covers PSBTs kept per session id that are combined,
 * replaced or frozen; listings of session ids; signing status judged from the stored signatures;
 * FROST key packages in CBOR; bounded per-transaction session records; and the removal of
 * finalized pegouts from pending. Helpers build session ids of one repeated byte, proprietary keys
 * under one fixed prefix, and unsigned PSBTs spending outputs of one fixed transaction. The
 * StoreTest fixture supplies db(), reopen, put_raw for writing raw bytes into a tree, and the
 * make_* builders. Several tests write bad bytes directly, to show that reads and writes report
 * DataCorruption rather than using them.
 */
#include "bitcoin/sighash.h"
#include "crypto/keys.h"
#include "store_fixture.h"

#include "database/detail/session_txs.h"
#include "util/hex.h"

#include <functional>
#include <thread>

namespace selvane::database::testing {
namespace {

util::SessionId session(std::uint8_t fill) {
  util::SessionId id;
  id.bytes.fill(fill);
  return id;
}

btc::ProprietaryKey field(std::uint64_t subtype, std::uint8_t key) {
  // All keys share one prefix and differ only by subtype and a one-byte key, so field(2, k) yields
  // up to 256 distinct keys.
  return btc::ProprietaryKey{{'q', 'z', 'r'}, subtype, {key}};
}

// A PSBT spending `inputs` outputs of one transaction to one output.
btc::Psbt unsigned_psbt(std::size_t inputs, std::uint64_t out_value = 900) {
  // Every input spends vout i of txid_of(0x42). Changing out_value changes the unsigned
  // transaction, which later tests use to force a mismatch.
  btc::Transaction tx;
  for (std::size_t i = 0; i < inputs; ++i) {
    btc::TxIn in;
    in.previous_output = btc::OutPoint{txid_of(0x42), static_cast<std::uint32_t>(i)};
    tx.inputs.push_back(in);
  }
  tx.outputs.push_back(btc::TxOut{btc::Amount::from_sat(out_value), btc::Script(btc::Bytes{0x51, 0x20})});
  return *btc::Psbt::from_unsigned_tx(tx);
}

TEST_F(StoreTest, PsbtRoundTripsEveryField) {
  // Every part the encoder keeps is filled, unknown global, input and output entries included, so
  // any dropped part fails the equality.
  btc::Psbt psbt = unsigned_psbt(2);
  psbt.version = 0;
  psbt.proprietary[field(9, 1)] = {1, 2};
  psbt.other[{0x01, 0xaa}] = {0x10};  // an xpub entry
  psbt.other[{0x77}] = {0x11};       // an unknown global entry
  auto& in = psbt.inputs[0];
  in.witness_utxo = btc::TxOut{btc::Amount::from_sat(1000), btc::Script(btc::Bytes(34, 0x51))};
  in.non_witness_utxo = unsigned_psbt(1).unsigned_tx;
  in.sighash_type = 1;
  in.final_script_sig = btc::Script(btc::Bytes{0x00});
  in.final_script_witness = btc::Witness{{1, 2, 3}, {}};
  in.tap_key_sig = btc::Bytes(64, 0x5);
  in.proprietary[field(2, 7)] = btc::Bytes(71, 0x6);
  in.other[{0x16, 0x01}] = {0x02};
  psbt.outputs[0].proprietary[field(4, 0)] = btc::Bytes(36, 0x7);
  psbt.outputs[0].other[{0x05}] = {0x08};
  psbt.outputs[0].other[{0x01}] = {0x51};  // a witness script, not an xpub
  const cbor::Bytes encoded = encode_psbt(psbt);
  EXPECT_EQ(encoded[0], 0xa7);  // a map of seven entries
  EXPECT_EQ(*decode_psbt(encoded), psbt);

  // For a new session, store_psbt writes the PSBT as given and reports the byte count, which
  // equals the encoding's size.
  ASSERT_EQ(*db().store_psbt(session(1), psbt), encoded.size());
  // Reading back another session finds nothing, so records are kept apart by session id.
  EXPECT_EQ(db().get_psbt(session(1))->value(), psbt);
  EXPECT_FALSE(db().get_psbt(session(2))->has_value());
}

TEST_F(StoreTest, StoringAPsbtCombinesItIntoTheStoredOne) {
  btc::Psbt first = unsigned_psbt(1);
  first.inputs[0].proprietary[field(2, 1)] = {0x01};
  first.inputs[0].proprietary[field(2, 9)] = {0x09};
  first.inputs[0].sighash_type = 1;
  ASSERT_TRUE(db().store_psbt(session(1), first).has_value());

  btc::Psbt second = unsigned_psbt(1);
  second.inputs[0].proprietary[field(2, 2)] = {0x02};
  second.inputs[0].proprietary[field(2, 9)] = {0x99};  // the later value wins
  second.inputs[0].sighash_type = 3;                   // a set single field stays
  second.inputs[0].tap_key_sig = btc::Bytes(64, 1);    // an unset one is taken
  ASSERT_TRUE(db().store_psbt(session(1), second).has_value());

  const btc::Psbt stored = db().get_psbt(session(1))->value();
  const auto& fields = stored.inputs[0].proprietary;
  // Proprietary entries are merged by key. Key 1 comes from the first PSBT, key 2 from the second,
  // and key 9 takes the later value.
  ASSERT_EQ(fields.size(), 3u);
  EXPECT_EQ(fields.at(field(2, 1)), btc::Bytes{0x01});
  EXPECT_EQ(fields.at(field(2, 2)), btc::Bytes{0x02});
  EXPECT_EQ(fields.at(field(2, 9)), btc::Bytes{0x99});
  EXPECT_EQ(stored.inputs[0].sighash_type, 1u);
  EXPECT_EQ(stored.inputs[0].tap_key_sig, btc::Bytes(64, 1));

  // A PSBT with output 901 instead of 900 is another unsigned transaction, and combining refuses
  // it.
  auto refused = db().store_psbt(session(1), unsigned_psbt(1, 901));
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().is<db_error::Psbt>());
  EXPECT_EQ(refused.error().display(), "PSBT error: cannot combine PSBTs of different unsigned transactions");
  // The refused store leaves the stored PSBT unchanged.
  EXPECT_EQ(db().get_psbt(session(1))->value(), stored);
}

TEST_F(StoreTest, StoringAFinalCopyLeavesOnlyWhatAFinalInputHolds) {
  btc::Psbt signing = unsigned_psbt(1);
  // These signing-time fields are set so the combine can be seen to drop them once a final witness
  // arrives.
  signing.inputs[0].sighash_type = 0;
  signing.inputs[0].tap_key_sig = btc::Bytes(64, 1);
  signing.inputs[0].other[{0x17}] = btc::Bytes(32, 2);  // taproot internal key
  signing.inputs[0].proprietary[field(2, 1)] = {0x01};
  ASSERT_TRUE(db().store_psbt(session(1), signing).has_value());

  btc::Psbt final_copy = unsigned_psbt(1);
  final_copy.inputs[0].final_script_witness = btc::Witness{btc::Bytes(64, 1)};
  final_copy.inputs[0].other[{0x17}] = btc::Bytes(32, 2);  // a finalizer that left it behind
  ASSERT_TRUE(db().store_psbt(session(1), final_copy).has_value());

  const btc::PsbtInput in = db().get_psbt(session(1))->value().inputs[0];
  EXPECT_EQ(in.final_script_witness, final_copy.inputs[0].final_script_witness);
  // Because the input now holds a final witness, its sighash type, key signature and unknown
  // entries are cleared. This includes the entry the final copy itself carried, while the
  // proprietary entry stays.
  EXPECT_FALSE(in.sighash_type);
  EXPECT_FALSE(in.tap_key_sig);
  EXPECT_TRUE(in.other.empty());
  EXPECT_EQ(in.proprietary.size(), 1u);
}

TEST_F(StoreTest, ConcurrentPackagesForOneSessionAreAllKept) {
  ASSERT_TRUE(db().store_psbt(session(7), unsigned_psbt(3)).has_value());
  // Eight threads each store ten packages into one session, and every one of the 80 distinct
  // proprietary keys must survive on each input.
  constexpr int kThreads = 8;
  constexpr int kPackagesEach = 10;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      // Each thread works through its own copy of the handle.
      Database copy = db();
      for (int p = 0; p < kPackagesEach; ++p) {
        btc::Psbt package = unsigned_psbt(3);
        // t * 10 + p is unique for every thread and package, and its maximum of 79 fits the
        // one-byte key.
        for (auto& in : package.inputs) in.proprietary[field(2, static_cast<std::uint8_t>(t * kPackagesEach + p))] = {1};
        EXPECT_TRUE(copy.store_psbt(session(7), package).has_value());
      }
    });
  }
  for (auto& thread : threads) thread.join();
  const btc::Psbt stored = db().get_psbt(session(7))->value();
  for (const auto& in : stored.inputs) EXPECT_EQ(in.proprietary.size(), std::size_t{kThreads * kPackagesEach});
}

TEST_F(StoreTest, ReplacingNeverCombinesAndTheFrozenMarkerOutlivesTheProcessHandle) {
  btc::Psbt first = unsigned_psbt(2);
  first.inputs[0].proprietary[field(2, 1)] = {0x01};
  first.inputs[1].tap_key_sig = btc::Bytes(64, 1);
  ASSERT_TRUE(db().store_psbt(session(1), first).has_value());
  EXPECT_FALSE(*db().is_psbt_frozen(session(1)));

  // Another transaction, no field of the first left: a replacement.
  btc::Psbt other = unsigned_psbt(1, 700);
  other.inputs[0].proprietary[field(2, 2)] = {0x02};
  // A replacement may carry another unsigned transaction, which store_psbt would refuse. The
  // stored PSBT becomes exactly the new one, with nothing combined.
  ASSERT_TRUE(db().replace_psbt(session(1), other).has_value());
  EXPECT_EQ(db().get_psbt(session(1))->value(), other);

  btc::Psbt frozen = unsigned_psbt(1, 700);
  // freeze_psbt writes the given PSBT and also sets the session's frozen marker.
  ASSERT_TRUE(db().freeze_psbt(session(1), frozen).has_value());
  EXPECT_EQ(db().get_psbt(session(1))->value(), frozen);
  EXPECT_TRUE(*db().is_psbt_frozen(session(1)));
  EXPECT_FALSE(*db().is_psbt_frozen(session(2)));
  // A later replacement keeps the session frozen.
  ASSERT_TRUE(db().replace_psbt(session(1), other).has_value());
  EXPECT_TRUE(*db().is_psbt_frozen(session(1)));

  // The marker is in the store, not in this process.
  db_.reset();
  db_.emplace(*Database::open(dir_));
  EXPECT_TRUE(*db().is_psbt_frozen(session(1)));
  EXPECT_EQ(db().get_psbt(session(1))->value(), other);
  // A frozen session is listed once, as a session.
  ASSERT_TRUE(db().store_psbt(session(2), first).has_value());
  // Limit 0 lists every session. Session 1 appears once, despite also carrying a frozen marker.
  EXPECT_EQ(*db().list_session_ids(0), (std::vector<util::SessionId>{session(1), session(2)}));
}

TEST_F(StoreTest, UpdateSeesTheStoredSessionAndWritesOnlyWhatItIsGiven) {
  std::vector<std::pair<bool, bool>> seen;  // (stored, frozen)
  // Records what update_psbt shows the callback and returns no update, so nothing is written.
  const auto look = [&](const std::optional<btc::Psbt>& stored, bool frozen) {
    seen.emplace_back(stored.has_value(), frozen);
    return std::optional<Database::PsbtUpdate>{};
  };
  ASSERT_TRUE(db().update_psbt(session(4), look).has_value());
  EXPECT_FALSE(db().get_psbt(session(4))->has_value());
  // Returning an update with true stores the PSBT and marks the session frozen in one call.
  ASSERT_TRUE(db().update_psbt(session(4), [](const std::optional<btc::Psbt>&, bool) {
    return std::optional<Database::PsbtUpdate>{Database::PsbtUpdate{unsigned_psbt(1), true}};
  }).has_value());
  ASSERT_TRUE(db().update_psbt(session(4), look).has_value());
  // The first look saw no PSBT and no freeze, and the last saw both.
  EXPECT_EQ(seen, (std::vector<std::pair<bool, bool>>{{false, false}, {true, true}}));
  EXPECT_EQ(db().get_psbt(session(4))->value(), unsigned_psbt(1));
}

TEST_F(StoreTest, ListingSessionIdsTakesOneFewerThanAsked) {
  // Limit 0 lists all sessions. A limit n lists at most n - 1, in ascending id order whatever the
  // insertion order was (3, 1, 2).
  EXPECT_TRUE(db().list_session_ids(0)->empty());
  for (std::uint8_t s : {3, 1, 2}) ASSERT_TRUE(db().store_psbt(session(s), unsigned_psbt(1)).has_value());
  struct Case {
    std::uint32_t max_results;
    std::vector<std::uint8_t> expected;
  };
  const Case cases[] = {{0, {1, 2, 3}}, {1, {}}, {2, {1}}, {3, {1, 2}}, {4, {1, 2, 3}}, {100, {1, 2, 3}}};
  for (const auto& c : cases) {
    std::vector<util::SessionId> expected;
    for (std::uint8_t s : c.expected) expected.push_back(session(s));
    EXPECT_EQ(*db().list_session_ids(c.max_results), expected) << c.max_results;
  }
}

TEST_F(StoreTest, ASessionKeyOfTheWrongLengthFailsTheListing) {
  ASSERT_TRUE(db().store_psbt(session(1), unsigned_psbt(1)).has_value());
  // The first byte, 0x05, orders this 31-byte key after session 1's key, so it is the second key
  // any listing meets.
  const std::uint8_t short_key[31] = {0x05};
  put_raw(&detail::Trees::psbt, short_key, encode_psbt(unsigned_psbt(1)));
  // The listing stops before it when it is not reached...
  EXPECT_TRUE(db().list_session_ids(1)->empty());
  // ...but the key at the position of the limit is still checked.
  for (std::uint32_t max_results : {0u, 2u}) {
    auto listed = db().list_session_ids(max_results);
    ASSERT_FALSE(listed.has_value());
    EXPECT_EQ(listed.error().display(), "Serialization error could not convert slice to array");
  }
}

TEST_F(StoreTest, SigningStatusFollowsTheSignatures) {
  // A session with no stored PSBT reports Failed.
  EXPECT_EQ(*db().get_signing_status(session(1)), SigningStatus::Failed);

  const auto key = *crypto::SecretKey::from_hex("0000000000000000000000000000000000000000000000000000000000000003");
  const auto x_only = crypto::PublicKey::from_secret_key(key).x_only().first.serialize();
  btc::Bytes script = {0x51, 0x20};
  // The witness program of a key-path taproot output built from this key: 51 20 followed by the
  // 32-byte x-only key.
  script.insert(script.end(), x_only.begin(), x_only.end());
  btc::Psbt psbt = unsigned_psbt(2);
  ASSERT_EQ(psbt.inputs.size(), 2u);
  for (auto& in : psbt.inputs) in.witness_utxo = btc::TxOut{btc::Amount::from_sat(1000), btc::Script(script)};
  ASSERT_TRUE(db().store_psbt(session(1), psbt).has_value());
  // Stored but unsigned, the session is Running.
  EXPECT_EQ(*db().get_signing_status(session(1)), SigningStatus::Running);

  // Both inputs spend the same script and amount, so one TxOut repeated serves as the prevouts
  // list.
  std::vector<btc::TxOut> prevouts(2, *psbt.inputs[0].witness_utxo);
  btc::SighashCache sighashes(psbt.unsigned_tx, prevouts);
  // All-zero auxiliary randomness makes the signatures repeatable between runs.
  const std::array<std::uint8_t, 32> aux{};
  btc::Psbt signed_psbt = psbt;
  for (std::size_t i = 0; i < 2; ++i) {
    const auto digest = *sighashes.taproot_key_spend_signature_hash(i, btc::SighashType::Default);
    const auto sig = crypto::schnorr_sign(digest, key, aux);
    // Each input is signed over its own key-spend sighash, with the default sighash type.
    signed_psbt.inputs[i].tap_key_sig = btc::Bytes(sig.bytes().begin(), sig.bytes().end());
  }
  // One good signature and one wrong one: still running.
  btc::Psbt half = signed_psbt;
  (*half.inputs[1].tap_key_sig)[0] ^= 1;
  ASSERT_TRUE(db().store_psbt(session(2), half).has_value());
  EXPECT_EQ(*db().get_signing_status(session(2)), SigningStatus::Running);

  ASSERT_TRUE(db().store_psbt(session(1), signed_psbt).has_value());
  // With every key-path signature valid, the status becomes Finalized.
  EXPECT_EQ(*db().get_signing_status(session(1)), SigningStatus::Finalized);
  // The stored PSBT is left as it was.
  EXPECT_FALSE(db().get_psbt(session(1))->value().inputs[0].final_script_witness.has_value());

  btc::Transaction no_inputs;
  no_inputs.outputs.push_back(btc::TxOut{btc::Amount::from_sat(1), btc::Script(btc::Bytes{0x51})});
  ASSERT_TRUE(db().store_psbt(session(3), *btc::Psbt::from_unsigned_tx(no_inputs)).has_value());
  // A transaction with no inputs has nothing to sign, so it is Finalized at once.
  EXPECT_EQ(*db().get_signing_status(session(3)), SigningStatus::Finalized);
}

TEST_F(StoreTest, CorruptSessionPsbtIsReported) {
  const std::uint8_t garbage[] = {0xa0};
  // 0xa0 is an empty CBOR map: it parses as CBOR but is not a PSBT.
  put_raw(&detail::Trees::psbt, session(4).bytes, garbage);
  auto read = db().get_psbt(session(4));
  ASSERT_FALSE(read.has_value());
  EXPECT_TRUE(read.error().is<db_error::DataCorruption>());
  // store_psbt first reads the stored PSBT in order to combine with it, so it fails on the same
  // corruption.
  EXPECT_TRUE(db().store_psbt(session(4), unsigned_psbt(1)).error().is<db_error::DataCorruption>());
}

frost::KeyPackage key_package() {
  // Identifier 1, signing share 5, verifying share 5·G, group verifying key 7·G, and min signers
  // 2.
  return frost::KeyPackage{*frost::Identifier::from_u16(1), crypto::Scalar::from_u64(5),
                           crypto::Point::base_mul(crypto::Scalar::from_u64(5)),
                           crypto::Point::base_mul(crypto::Scalar::from_u64(7)), 2};
}

frost::PublicKeyPackage public_key_package() {
  frost::PublicKeyPackage package;
  // The shares for identifiers 1 to 3 are (i + 10)·G, and the group key is 7·G.
  for (std::uint16_t i = 1; i <= 3; ++i) {
    package.verifying_shares.emplace(*frost::Identifier::from_u16(i),
                                     crypto::Point::base_mul(crypto::Scalar::from_u64(i + 10)));
  }
  package.verifying_key = crypto::Point::base_mul(crypto::Scalar::from_u64(7));
  return package;
}

std::string compressed_items(const crypto::Point& p) {
  // A compressed point is written as an array of 33 integers (98 21). Each byte of 24 or more is
  // preceded by 18, so 0x02 stays 02 while 0x9f becomes 189f.
  std::string out = "9821";
  const auto bytes = *p.compressed();
  for (std::uint8_t b : bytes) out += (b < 24 ? "" : "18") + util::to_hex(std::vector{b});
  return out;
}

TEST_F(StoreTest, KeyPackagesByteForByteAndBack) {
  const frost::KeyPackage package = key_package();
  // An identifier, like a scalar, is a 32-item integer array: 31 zero items, then its value.
  const std::string id = "9820" + std::string(62, '0') + "01";
  const std::string share = "9820" + std::string(62, '0') + "05";
  const cbor::Bytes encoded = *encode_key_package(package);
  const std::string text = util::to_hex(encoded);
  // Header: a map of version 0 and the ciphersuite tag as four integers.
  EXPECT_EQ(text.substr(0, 2), "a6");
  // The header is checked as one run: the version key with 0, then the ciphersuite tag as four
  // integers.
  EXPECT_NE(text.find("6776657273696f6e006b6369706865727375697465841823" "0f" "188a18b3"), std::string::npos) << text;
  EXPECT_NE(text.find("6a6964656e746966696572" + id), std::string::npos);
  EXPECT_NE(text.find("6d7369676e696e675f7368617265" + share), std::string::npos);
  EXPECT_NE(text.find("6d766572696679696e675f6b6579" + compressed_items(package.verifying_key)), std::string::npos);
  // The map ends with min_signers 2. Those are the final 13 bytes: 1 head byte, 11 text bytes and
  // the value.
  EXPECT_EQ(text.substr(text.size() - 26), "6b6d696e5f7369676e65727302");

  ASSERT_TRUE(db().store_key_package(package).has_value());
  const frost::KeyPackage read = db().get_key_package()->value();
  EXPECT_EQ(read.identifier, package.identifier);
  // Scalars and points are compared with == inside EXPECT_TRUE rather than with EXPECT_EQ.
  EXPECT_TRUE(read.signing_share == package.signing_share);
  EXPECT_TRUE(read.verifying_share == package.verifying_share);
  EXPECT_TRUE(read.verifying_key == package.verifying_key);
  EXPECT_EQ(read.min_signers, 2);
}

TEST_F(StoreTest, PublicKeyPackageMapsIdentifiersToShares) {
  const frost::PublicKeyPackage package = public_key_package();
  const std::string text = util::to_hex(*encode_public_key_package(package));
  EXPECT_EQ(text.substr(0, 2), "a3");
  // A map of three entries whose keys are the identifiers' 32-item arrays.
  const std::string shares_key = "7076657269667969" "6e675f736861726573";
  const auto at = text.find(shares_key);
  ASSERT_NE(at, std::string::npos);
  // a3 heads the map of three shares, and its first key starts with 98 20, an identifier's 32-item
  // array.
  EXPECT_EQ(text.substr(at + shares_key.size(), 6), "a39820");

  EXPECT_FALSE(db().get_public_key_package()->has_value());
  ASSERT_TRUE(db().store_public_key_package(package).has_value());
  const frost::PublicKeyPackage read = db().get_public_key_package()->value();
  ASSERT_EQ(read.verifying_shares.size(), 3u);
  for (const auto& [id, share] : package.verifying_shares) EXPECT_TRUE(read.verifying_shares.at(id) == share);
  EXPECT_TRUE(read.verifying_key == package.verifying_key);
}

TEST_F(StoreTest, BothKeyPackagesAreWrittenTogether) {
  ASSERT_TRUE(db().store_key_packages(key_package(), public_key_package()).has_value());
  const frost::KeyPackage read = db().get_key_package()->value();
  EXPECT_TRUE(read.signing_share == key_package().signing_share);
  EXPECT_TRUE(db().get_public_key_package()->value().verifying_key == public_key_package().verifying_key);

  // A public key package that cannot be written stops before anything is.
  db_.reset();
  std::filesystem::remove_all(dir_);
  db_.emplace(*Database::open(dir_));
  frost::PublicKeyPackage identity = public_key_package();
  // The identity point has no compressed form, so encoding it panics with "writing to buffer".
  identity.verifying_key = crypto::Point::identity();
  EXPECT_EQ(panic_message([&] { (void)db().store_key_packages(key_package(), identity); }), "writing to buffer");
  // Neither package is present afterwards: the failure comes while encoding, before either write.
  EXPECT_FALSE(db().get_key_package()->has_value());
  EXPECT_FALSE(db().get_public_key_package()->has_value());
}

TEST_F(StoreTest, KeyPackageFailures) {
  EXPECT_FALSE(db().get_key_package()->has_value());
  frost::KeyPackage identity = key_package();
  identity.verifying_key = crypto::Point::identity();
  EXPECT_EQ(panic_message([&] { (void)db().store_key_package(identity); }), "writing to buffer");

  // A header of another ciphersuite.
  cbor::Bytes encoded = *encode_key_package(key_package());
  // Locates the ciphersuite tag in the encoding and changes its byte at offset 2 from 0x0f to
  // 0x0e.
  const cbor::Bytes tag = {0x18, 0x23, 0x0f, 0x18, 0x8a};
  auto at = std::search(encoded.begin(), encoded.end(), tag.begin(), tag.end());
  ASSERT_NE(at, encoded.end());
  at[2] = 0x0e;
  const std::string_view keypk = "keypk";
  // Stores the altered bytes directly under the key "keypk", where the key package is read from.
  put_raw(&detail::Trees::fixed, {reinterpret_cast<const std::uint8_t*>(keypk.data()), keypk.size()}, encoded);
  auto read = db().get_key_package();
  ASSERT_FALSE(read.has_value());
  EXPECT_TRUE(read.error().is<db_error::DataCorruption>());
  // The read fails as DataCorruption, and its cause names the wrong ciphersuite.
  EXPECT_EQ(read.error().cause()->display(), "wrong ciphersuite");
}

// What the node showed of the outputs a package's inputs spend is kept with
// the record, the first answer for each input standing, and reads back the
// same after a restart: a script, none (no such unspent output), and a
// script too long for any gateway, kept as the empty one.
TEST_F(StoreTest, SessionTransactionsKeepWhatTheNodeShowedOfEachInput) {
  const btc::Script gateway(btc::Bytes(34, 0x51));
  SessionTx first{txid_of(0x31), {}, {}};
  // A 300-byte script is longer than any gateway script and is expected back as the empty script.
  first.spent = {{0, gateway}, {1, std::nullopt}, {2, btc::Script(btc::Bytes(300, 0x6a))}};
  ASSERT_TRUE(db().keep_session_tx(first));
  SessionTx again{first.txid, {}, {}};
  // Inputs 0 and 1 already have answers, which stand. Input 3 is new and is added, so four answers
  // result.
  again.spent = {{0, std::nullopt}, {1, gateway}, {3, btc::Script()}};
  ASSERT_TRUE(db().keep_session_tx(again));
  // The records are read back after a reopen, so they must have reached the store.
  reopen();
  const auto kept = *db().get_session_tx(first.txid);
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->spent, (std::vector<SpentScript>{
                             {0, gateway}, {1, std::nullopt}, {2, btc::Script()}, {3, btc::Script()}}));
  // Records made only of spent scripts keep empty input and unchecked lists.
  EXPECT_TRUE(kept->inputs.empty());
  EXPECT_TRUE(kept->unchecked.empty());
}

// What a member keeps of the session PSBTs it saw: one record per
// transaction, the first one's pegouts standing (a later package of the
// same transaction may be anyone's); one checked owner per input, and a few
// unchecked ones for an input without one, apart, dropped once a checked
// owner comes; the oldest records dropped beyond the bound, and each
// dropped by txid once settled; a restart keeps them.
TEST_F(StoreTest, SessionTransactionsAreKeptFirstBoundedAndDropped) {
  auto owner_of = [](std::uint8_t tag) {
    EvmAddress owner;
    owner.bytes.fill(tag);
    return owner;
  };
  auto kept = [&](std::uint32_t n, std::uint8_t pegout) {
    btc::Txid::Array bytes{};
    for (std::size_t i = 0; i < 4; ++i) bytes[i] = static_cast<std::uint8_t>(n >> (8 * i));
    // The txid holds n little-endian in its first four bytes. The record has one pegout with value
    // n % 7 and one checked owner of input n % 5, whose address is filled with the pegout byte.
    return SessionTx{btc::Txid::from_bytes(bytes), {{pegout_id(pegout, n), n % 7}}, {{n % 5, owner_of(pegout)}}};
  };
  auto waiting = [&](std::uint8_t pegout, std::uint8_t owner) {
    // Reuses kept(0, …)'s txid but moves its input into the unchecked list, with a different
    // owner.
    SessionTx tx = kept(0, pegout);
    tx.unchecked = {tx.inputs[0]};
    tx.unchecked[0].address = owner_of(owner);
    tx.inputs.clear();
    return tx;
  };
  // Unchecked owners of input 0 wait apart, a few of them.
  for (std::uint8_t owner = 10; owner < 10 + 2 * kMaxUncheckedOwnersPerInput; ++owner)
    ASSERT_TRUE(db().keep_session_tx(waiting(1, owner)));
  // Owner 10 is sent again, and a repeat must not take a second slot.
  ASSERT_TRUE(db().keep_session_tx(waiting(1, 10)));
  const auto bounded = *db().get_session_tx(kept(0, 1).txid);
  ASSERT_TRUE(bounded);
  EXPECT_TRUE(bounded->inputs.empty());
  // Only the first kMaxUncheckedOwnersPerInput owners stand, so the last kept is 10 + k - 1 and
  // later ones are dropped.
  ASSERT_EQ(bounded->unchecked.size(), kMaxUncheckedOwnersPerInput);
  EXPECT_EQ(bounded->unchecked.back().address, owner_of(10 + kMaxUncheckedOwnersPerInput - 1));
  EXPECT_EQ(bounded->pegouts, kept(0, 1).pegouts);
  // A checked owner takes the input whatever waits; those waiting go, and a
  // later package naming another owner or id changes nothing.
  ASSERT_TRUE(db().keep_session_tx(kept(0, 1)));
  // The record now equals kept(0, 1) exactly, so the waiting owners are gone.
  EXPECT_EQ(*db().get_session_tx(kept(0, 1).txid), kept(0, 1));
  ASSERT_TRUE(db().keep_session_tx(kept(0, 2)));
  ASSERT_TRUE(db().keep_session_tx(waiting(2, 20)));
  // A later checked owner, pegout or unchecked owner for the same txid leaves the first record as
  // it was.
  EXPECT_EQ(*db().get_session_tx(kept(0, 2).txid), kept(0, 1));
  // A record with no pegouts, inputs or spent scripts is still kept as its own entry.
  const SessionTx empty{kept(1, 0).txid, {}, {}};
  ASSERT_TRUE(db().keep_session_tx(empty));
  EXPECT_EQ(*db().get_session_tx(empty.txid), empty);

  // These records bring the total to kMaxSessionTxs + 1, so the oldest one, number 0, is evicted.
  for (std::uint32_t n = 2; n <= kMaxSessionTxs; ++n) ASSERT_TRUE(db().keep_session_tx(kept(n, 3)));
  reopen();
  // kMaxSessionTxs + 1 kept: the oldest, number 0, is gone.
  EXPECT_FALSE(*db().get_session_tx(kept(0, 2).txid));
  EXPECT_TRUE(*db().get_session_tx(empty.txid));
  EXPECT_EQ(*db().get_session_tx(kept(kMaxSessionTxs, 3).txid), kept(kMaxSessionTxs, 3));
  // Keeping number 1 again does not make it the newest: it goes next.
  ASSERT_TRUE(db().keep_session_tx(empty));
  ASSERT_TRUE(db().keep_session_tx(kept(kMaxSessionTxs + 1, 3)));
  EXPECT_FALSE(*db().get_session_tx(empty.txid));
  EXPECT_TRUE(*db().get_session_tx(kept(2, 3).txid));

  // The txid_of(0xee) hint matches no record, and dropping it must not fail the block.
  const std::vector<btc::Txid> settled = {kept(2, 3).txid, kept(3, 3).txid, txid_of(0xee)};
  BlockFinalization block;
  block.dropped_hints = settled;
  // finalize_block drops the session records named as dropped hints, and leaves number 4
  // untouched.
  ASSERT_TRUE(db().finalize_block(block, std::chrono::system_clock::now()));
  EXPECT_FALSE(*db().get_session_tx(kept(2, 3).txid));
  EXPECT_FALSE(*db().get_session_tx(kept(3, 3).txid));
  EXPECT_TRUE(*db().get_session_tx(kept(4, 3).txid));
}

// Every write of finalized ids takes them out of pending, the operator's
// reset included.
TEST_F(StoreTest, EveryWriteOfFinalizedIdsTakesThemOutOfPending) {
  using Write = std::function<DbResult<void>(const Database&, std::span<const FinalizedPegout>)>;
  // The same sequence runs for the store, apply and reset paths of finalized pegouts.
  const std::vector<std::pair<std::string, Write>> writes = {
      {"store", [](const Database& d, auto p) { return d.store_finalized_pegouts(p); }},
      {"apply", [](const Database& d, auto p) { return d.apply_finalized_pegouts_transaction(p); }},
      {"reset", [](const Database& d, auto p) { return d.reset_finalized_pegouts(p); }},
  };
  for (const auto& [name, write] : writes) {
    SCOPED_TRACE(name);
    // Two requests share txid 5. Finalizing (5, 0) must leave only (5, 1) pending.
    const auto paid = make_request(5, 0), other = make_request(5, 1);
    ASSERT_TRUE(db().store_pegout_requests(std::vector{paid, other}));
    for (std::size_t count : {1u, 2u}) {
      std::vector<FinalizedPegout> finalized = {make_finalized(5, 0)};
      // With count 2, an id (6, 0) that was never pending is finalized too, without error.
      if (count == 2) finalized.push_back(make_finalized(6, 0));
      ASSERT_TRUE(write(db(), finalized));
      EXPECT_EQ(*db().get_pending_pegouts(), std::vector{other});
      // The pending root is rebuilt from the one remaining leaf, not just the listing.
      EXPECT_EQ(*db().get_pegouts_root(), merkle::root({pending_pegout_leaf(other.id)}));
      // Puts the paid request back into pending so the next count starts from the same state.
      ASSERT_TRUE(db().store_pegout_request(paid));
    }
    // Both sets are cleared so the next write path starts empty.
    ASSERT_TRUE(db().clear_pending_pegouts());
    ASSERT_TRUE(db().clear_finalized_pegouts());
  }
}

}  // namespace
}  // namespace selvane::database::testing
