/*
 * Pins down how DbError behaves as a variant. It fixes the position of each alternative, its
 * display text, its debug form, whether it exposes a cause, and the indented alternate debug
 * layout. All of these are exact strings and indices, so reordering alternatives or rewording a
 * message breaks these tests.
 */
#include "database/errors.h"

#include <gtest/gtest.h>

#include <lmdb.h>

namespace selvane::database {
namespace {

TEST(DbError, DisplayTextsAndVariantOrder) {
  struct Case {
    DbError error;
    std::size_t index;
    const char* display;
  };
  // Index 0 through 15 follows the declaration order of the variant's alternatives, so adding one
  // in the middle shifts every later index.
  const Case cases[] = {
      {StoreError("mdb_put", MDB_MAP_FULL), 0, "internal DB error"},
      {db_error::DataCorruption{cbor::DecodeError::missing_field("spk")}, 1, "data corruption error"},
      {db_error::FrostSerialization{frost::FrostError{frost::frost_error::GroupError{}}}, 2,
       "Frost serialization error Error in elliptic curve Group."},
      {db_error::Serialization{SliceToArrayError{}}, 3,
       "Serialization error could not convert slice to array"},
      {db_error::BitcoinSerialization{bitcoin::DecodeError{bitcoin::decode_error::UnexpectedEnd{}}}, 4,
       "bitcoin serialization error unexpected end of data"},
      {db_error::Psbt{bitcoin::PsbtError{bitcoin::psbt_error::UnsignedTxMismatch{}}}, 5,
       "PSBT error: cannot combine PSBTs of different unsigned transactions"},
      {db_error::Transaction{"mdb_put: full"}, 6, "Transaction error: mdb_put: full"},
      {db_error::RpcToDbMap{"Outpoint is None"}, 7, "Rpc to db data mapping error: Outpoint is None"},
      {db_error::EmptyMerkleRoot{}, 8, "empty merkle root"},
      {db_error::CborWrite{cbor::encode_error::Value{"SystemTime must be later than UNIX_EPOCH"}}, 9,
       "Cbor write error Value(\"SystemTime must be later than UNIX_EPOCH\")"},
      {db_error::OutputNotFound{3}, 10, "expected output at index but not found"},
      {db_error::HashEngine{util::PlatformError("broken pipe", "BrokenPipe")}, 11, "hash engine error broken pipe"},
      {db_error::InvalidUtxoVersion{7}, 12, "Invalid UTXO version number 7"},
      {db_error::DurationSinceEpoch{ClockBeforeEpochError{}}, 13,
       "Error getting duration since epoch: second time provided was later than self"},
      {db_error::BitcoindError{util::PlatformError("connection refused", "Refused")}, 14,
       "Failed to get tx out for input: connection refused"},
      {db_error::TrackedTxNotFoundInPegoutScheduler{}, 15, "Tracked tx not found in Pegout Scheduler"},
  };
  for (const auto& c : cases) {
    // index() is the variant's alternative number, so a moved alternative fails here even if its
    // text is unchanged.
    EXPECT_EQ(c.error.index(), c.index) << c.display;
    EXPECT_EQ(c.error.display(), c.display);
  }
}

TEST(DbError, DebugFormsAndCauses) {
  DbError version = db_error::InvalidUtxoVersion{7};
  EXPECT_EQ(version.debug(), "InvalidUTXOVersion(7)");
  // Alternatives that carry only a number or nothing have no cause, so cause() returns nullptr.
  EXPECT_EQ(version.cause(), nullptr);

  DbError output = db_error::OutputNotFound{3};
  EXPECT_EQ(output.debug(), "OutputNotFound(3)");
  EXPECT_EQ(output.cause(), nullptr);

  EXPECT_EQ(DbError{db_error::EmptyMerkleRoot{}}.debug(), "EmptyMerkleRoot");
  EXPECT_EQ(DbError{db_error::TrackedTxNotFoundInPegoutScheduler{}}.debug(),
            "TrackedTxNotFoundInPegoutScheduler");
  // Debug shows the string payload quoted, with its inner quotes and backslashes escaped.
  EXPECT_EQ(DbError{db_error::Transaction{"a \"b\""}}.debug(), "Transaction(\"a \\\"b\\\"\")");

  DbError corrupt = db_error::DataCorruption{cbor::DecodeError::missing_field("spk", 12)};
  // Only a substring is checked, because the decode error's debug form also includes the position
  // 12.
  EXPECT_NE(corrupt.debug().find("missing field `spk`"), std::string::npos) << corrupt.debug();
  ASSERT_NE(corrupt.cause(), nullptr);
  EXPECT_EQ(corrupt.cause()->display(), "missing field `spk`");

  DbError store = StoreError("mdb_put", MDB_MAP_FULL);
  ASSERT_NE(store.cause(), nullptr);
  // The cause's text joins the operation name to LMDB's own message for the code.
  EXPECT_EQ(store.cause()->display(), std::string("mdb_put: ") + mdb_strerror(MDB_MAP_FULL));
  // rfind from position 0 checks that the text starts with this prefix; the rest of the form is
  // not fixed.
  EXPECT_EQ(store.debug().rfind("Db(StoreError { operation: \"mdb_put\"", 0), 0u) << store.debug();

  DbError serialization = db_error::Serialization{SliceToArrayError{}};
  ASSERT_NE(serialization.cause(), nullptr);
  EXPECT_EQ(serialization.cause()->display(), "could not convert slice to array");

  DbError clock = db_error::DurationSinceEpoch{ClockBeforeEpochError{}};
  ASSERT_NE(clock.cause(), nullptr);

  DbError write = db_error::CborWrite{cbor::encode_error::Value{"x"}};
  ASSERT_NE(write.cause(), nullptr);
  EXPECT_EQ(write.debug(), "CborWrite(Value(\"x\"))");
}

TEST(DbError, AlternateDebugPutsThePayloadOnItsOwnLine) {
  DbError version = db_error::InvalidUtxoVersion{2};
  // The alternate form puts the payload on its own line, indented four spaces and followed by a
  // comma.
  EXPECT_EQ(version.debug(true), "InvalidUTXOVersion(\n    2,\n)");
}

}  // namespace
}  // namespace selvane::database
