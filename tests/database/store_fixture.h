/*
 * Gives each database test its own store, opened in a fresh directory under the system temp
 * directory and deleted after the test. The raw helpers write, delete or clear tree entries
 * directly, each in one write transaction. Free functions build records whose fields come from a
 * fill byte and an index, so two calls with the same arguments give equal records. panic_message
 * turns a util::Panic into comparable text.
 */
#pragma once
// A store in a fresh temporary directory, and record builders.
#include "database/database.h"
#include "database/detail/lmdb.h"
#include "util/panic.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace selvane::database::testing {

inline std::filesystem::path make_temp_dir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "selvane-store-XXXXXX").string();
  // mkdtemp rewrites the trailing XXXXXX of the buffer in place, which is why pattern is a mutable
  // string passed through data().
  const char* made = ::mkdtemp(pattern.data());
  EXPECT_NE(made, nullptr);
  return made;
}

class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = make_temp_dir();
    dir_ = root_ / "db";
    // The store goes in root_/db, a path that does not exist yet inside the empty temp directory;
    // the directory test shows it exists with mode 0700 once open returns.
    db_.emplace(*Database::open(dir_));
  }
  void TearDown() override {
    // The store is closed before its files are removed from under it.
    db_.reset();
    std::filesystem::remove_all(root_);
  }

  Database& db() { return *db_; }

  // Writes raw bytes under a key, bypassing the record layer.
  void put_raw(MDB_dbi detail::Trees::*tree, cbor::ByteSpan key, cbor::ByteSpan value) {
    auto txn = detail::Txn::begin(*db().env(), true);
    // ASSERT_* in a void helper returns only from the helper, so the calling test keeps running
    // after a failed raw write.
    ASSERT_TRUE(txn.has_value());
    // The pointer-to-member picks the tree handle, e.g. &detail::Trees::utxos selects
    // trees().utxos.
    ASSERT_TRUE(txn->put(db().env()->trees().*tree, key, value).has_value());
    ASSERT_TRUE(txn->commit().has_value());
  }

  // Removes a key, or every key of the tree, bypassing the record layer.
  void del_raw(MDB_dbi detail::Trees::*tree, cbor::ByteSpan key) {
    auto txn = detail::Txn::begin(*db().env(), true);
    ASSERT_TRUE(txn.has_value());
    ASSERT_TRUE(txn->del(db().env()->trees().*tree, key).has_value());
    ASSERT_TRUE(txn->commit().has_value());
  }
  void clear_raw(MDB_dbi detail::Trees::*tree) {
    auto txn = detail::Txn::begin(*db().env(), true);
    ASSERT_TRUE(txn.has_value());
    // Empties every key of the chosen tree in a single committed transaction.
    ASSERT_TRUE(txn->clear(db().env()->trees().*tree).has_value());
    ASSERT_TRUE(txn->commit().has_value());
  }

  // Closes the store and opens it again, as a restart does.
  void reopen() {
    // The old handle is dropped first; the copy test shows a second open of a live directory
    // shares its environment, so nothing would really be reopened otherwise.
    db_.reset();
    auto reopened = Database::open(dir_);
    ASSERT_TRUE(reopened.has_value());
    db_.emplace(std::move(*reopened));
  }

  std::filesystem::path root_;
  std::filesystem::path dir_;
  std::optional<Database> db_;
};

inline btc::Txid txid_of(std::uint8_t fill) {
  std::array<std::uint8_t, 32> bytes{};
  // All 32 bytes equal fill, so txid_of(5) is 32 bytes of 0x05.
  bytes.fill(fill);
  return btc::Txid::from_bytes(bytes);
}

inline Utxo make_utxo(std::uint8_t txid_fill, std::uint32_t vout, std::uint64_t value = 1000) {
  Utxo utxo;
  utxo.outpoint = btc::OutPoint{txid_of(txid_fill), vout};
  utxo.output = btc::TxOut{btc::Amount::from_sat(value), btc::Script(btc::Bytes{0x51, 0x20})};
  return utxo;
}

inline PegoutId pegout_id(std::uint8_t txid_fill, std::uint32_t idx) {
  PegoutId id;
  // The hash is filled the same way as txid_of, so pegout_id(n, i) and make_utxo(n, ...) share
  // hash bytes.
  id.tx_hash.fill(txid_fill);
  id.index = idx;
  return id;
}

inline PegoutRequest make_request(std::uint8_t txid_fill, std::uint32_t idx, std::uint64_t height = 1,
                                  std::uint64_t value = 5000) {
  return PegoutRequest{pegout_id(txid_fill, idx), {0x00, 0x14}, value, height, 1700000000};
}

inline FinalizedPegout make_finalized(std::uint8_t txid_fill, std::uint32_t idx,
                                      std::optional<std::uint64_t> timestamp = 1700000000,
                                      std::uint64_t block = 7) {
  return FinalizedPegout{pegout_id(txid_fill, idx), block, timestamp};
}

inline Tx make_tx(std::uint8_t txid_fill) {
  Tx tx;
  tx.txid = txid_of(txid_fill);
  tx.tx.outputs = {btc::TxOut{btc::Amount::from_sat(1), btc::Script(btc::Bytes{0x51})}};
  // The single pegout index 0 names output 0, and the request built for it uses the same fill and
  // index 0.
  tx.pegout_idxs = {0};
  tx.pegout_requests = {make_request(txid_fill, 0)};
  tx.created = SystemTime(std::chrono::seconds(1700000000));
  return tx;
}

// The fatal-stop message of `f`, or "" when it returns.
template <class F>
std::string panic_message(F&& f) {
  try {
    f();
  } catch (const util::Panic& p) {
    const auto& d = p.description();
    // Drops the first line of the description; with no newline, npos + 1 wraps to 0 and the whole
    // description is returned.
    return d.substr(d.find('\n') + 1);
  }
  return "";
}

}  // namespace selvane::database::testing
