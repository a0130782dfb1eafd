#pragma once
// The store's error and the failures it wraps.
#include "bitcoin/encode.h"
#include "bitcoin/psbt.h"
#include "cbor/cbor.h"
#include "frost/error.h"
#include "util/error.h"
#include "util/result.h"

#include <cstdint>
#include <string>
#include <string_view>

namespace selvane::database {

// A failure of the embedded key-value store (LMDB) or of the file system
// under it: the call that failed and its error code (an LMDB code or errno).
class StoreError final : public util::Error {
 public:
  StoreError(std::string_view operation, int code);
  int code() const { return code_; }
  const std::string& operation() const { return operation_; }
  // "<operation>: <the code's text>".
  std::string display() const override;
  std::string debug(bool alt = false) const override;

 private:
  std::string operation_;
  int code_;
};

// A byte sequence that had to be a fixed-size array of another length.
class SliceToArrayError final : public util::Error {
 public:
  std::string display() const override { return "could not convert slice to array"; }
  std::string debug(bool = false) const override { return "SliceToArrayError"; }
};

// The system clock read a time before the UNIX epoch.
class ClockBeforeEpochError final : public util::Error {
 public:
  std::string display() const override { return "second time provided was later than self"; }
  std::string debug(bool = false) const override { return "ClockBeforeEpochError"; }
};

namespace db_error {
using Db = util::Fixed<"Db", "internal DB error", StoreError>;
using DataCorruption = util::Fixed<"DataCorruption", "data corruption error", cbor::DecodeError>;
using FrostSerialization =
    util::Wrap<"FrostSerialization", "Frost serialization error ", frost::FrostError>;
using Serialization = util::Wrap<"Serialization", "Serialization error ", SliceToArrayError>;
using BitcoinSerialization =
    util::Wrap<"BitcoinSerialization", "bitcoin serialization error ", bitcoin::DecodeError>;
using Psbt = util::Wrap<"Psbt", "PSBT error: ", bitcoin::PsbtError>;
using Transaction = util::Wrap<"Transaction", "Transaction error: ", util::Message, util::NoCause>;
using RpcToDbMap =
    util::Wrap<"RpcToDbMap", "Rpc to db data mapping error: ", util::Message, util::NoCause>;
using EmptyMerkleRoot = util::Unit<"EmptyMerkleRoot", "empty merkle root">;
// Shows the encode failure's debug text after its prefix.
struct CborWrite {
  static constexpr std::string_view name = "CborWrite";
  cbor::EncodeError value;
  std::string display() const { return "Cbor write error " + value.debug(false); }
  std::string debug(bool alt) const { return util::DebugTuple(name, alt).field(value).finish(); }
  const util::Error* cause() const { return &value; }
};
using OutputNotFound = util::Fixed<"OutputNotFound", "expected output at index but not found",
                                   std::uint64_t, util::NoCause>;
using HashEngine = util::Wrap<"HashEngine", "hash engine error ", util::PlatformError>;
using InvalidUtxoVersion =
    util::Wrap<"InvalidUTXOVersion", "Invalid UTXO version number ", std::uint32_t>;
using DurationSinceEpoch =
    util::Wrap<"DurationSinceEpoch", "Error getting duration since epoch: ", ClockBeforeEpochError>;
// The Bitcoin node client's failure, as its display and debug texts.
using BitcoindError =
    util::Wrap<"BitcoindError", "Failed to get tx out for input: ", util::PlatformError>;
using TrackedTxNotFoundInPegoutScheduler =
    util::Unit<"TrackedTxNotFoundInPegoutScheduler", "Tracked tx not found in Pegout Scheduler">;
}  // namespace db_error

struct DbError
    : util::ErrorEnum<DbError, db_error::Db, db_error::DataCorruption, db_error::FrostSerialization,
                      db_error::Serialization, db_error::BitcoinSerialization, db_error::Psbt,
                      db_error::Transaction, db_error::RpcToDbMap, db_error::EmptyMerkleRoot,
                      db_error::CborWrite, db_error::OutputNotFound, db_error::HashEngine,
                      db_error::InvalidUtxoVersion, db_error::DurationSinceEpoch,
                      db_error::BitcoindError, db_error::TrackedTxNotFoundInPegoutScheduler> {
  using ErrorEnum::ErrorEnum;
};

template <class T>
using DbResult = util::Result<T, DbError>;

}  // namespace selvane::database
