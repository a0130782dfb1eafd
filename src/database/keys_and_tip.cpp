// The FROST key packages ("keypk", "pubpk") and the pegout scheduler tip
// ("pegoutmgrtip"): fixed keys of one value each.
#include "database/database.h"

#include "crypto/secure.h"
#include "database/detail/lmdb.h"
#include "database/detail/operations.h"
#include "util/panic.h"

namespace selvane::database {
namespace {

using detail::key_bytes;
using detail::read;
using detail::Txn;
using detail::write;
using detail::kPegoutManagerTipKey;

// Keys in the fixed tree; each holds one CBOR-encoded package, which every store overwrites.
constexpr std::string_view kKeyPackageKey = "keypk";
constexpr std::string_view kPublicKeyPackageKey = "pubpk";

}  // namespace

// ---- key packages -----------------------------------------------------------

DbResult<std::optional<frost::KeyPackage>> Database::get_key_package() const {
  return read(*env_, [&](const Txn& txn) -> DbResult<std::optional<frost::KeyPackage>> {
    auto stored = SELVANE_TRY(txn.get(env_->trees().fixed, key_bytes(kKeyPackageKey)));
    if (!stored) return std::optional<frost::KeyPackage>{};
    auto package = decode_key_package(*stored);
    // A stored package that does not decode is reported as DataCorruption carrying the decode
    // error, not as absent.
    if (!package) return util::err(DbError{db_error::DataCorruption{std::move(package).error()}});
    return std::optional<frost::KeyPackage>{std::move(*package)};
  });
}

DbResult<void> Database::store_key_package(const frost::KeyPackage& package) const {
  auto encoded = encode_key_package(package);
  // An encoding failure is treated as fatal rather than returned to the caller.
  if (!encoded) util::panic("writing to buffer");
  // The encoding contains the signing share, so it is kept in this one buffer, which is cleansed
  // after the write.
  cbor::Bytes bytes = std::move(*encoded);
  auto stored = write(*env_, [&](Txn& txn) -> DbResult<void> {
    SELVANE_TRY(txn.put(env_->trees().fixed, key_bytes(kKeyPackageKey), bytes));
    return {};
  });
  // Runs whether the write succeeded or failed, so the secret bytes do not outlive the call.
  crypto::cleanse(bytes.data(), bytes.size());
  return stored;
}

DbResult<std::optional<frost::PublicKeyPackage>> Database::get_public_key_package() const {
  return read(*env_, [&](const Txn& txn) -> DbResult<std::optional<frost::PublicKeyPackage>> {
    auto stored = SELVANE_TRY(txn.get(env_->trees().fixed, key_bytes(kPublicKeyPackageKey)));
    if (!stored) return std::optional<frost::PublicKeyPackage>{};
    auto package = decode_public_key_package(*stored);
    if (!package) return util::err(DbError{db_error::DataCorruption{std::move(package).error()}});
    return std::optional<frost::PublicKeyPackage>{std::move(*package)};
  });
}

DbResult<void> Database::store_public_key_package(const frost::PublicKeyPackage& package) const {
  auto encoded = encode_public_key_package(package);
  if (!encoded) util::panic("writing to buffer");
  // The public package carries no signing share, so its buffer is not cleansed.
  return write(*env_, [&](Txn& txn) -> DbResult<void> {
    SELVANE_TRY(txn.put(env_->trees().fixed, key_bytes(kPublicKeyPackageKey), *encoded));
    return {};
  });
}

DbResult<void> Database::store_key_packages(const frost::KeyPackage& key_package,
                                            const frost::PublicKeyPackage& public_key_package) const {
  auto key_encoded = encode_key_package(key_package);
  if (!key_encoded) util::panic("writing to buffer");
  auto public_encoded = encode_public_key_package(public_key_package);
  if (!public_encoded) util::panic("writing to buffer");
  cbor::Bytes key_bytes_value = std::move(*key_encoded);
  // Both packages are written in one write transaction, so a failure stores neither.
  auto stored = write(*env_, [&](Txn& txn) -> DbResult<void> {
    SELVANE_TRY(txn.put(env_->trees().fixed, key_bytes(kKeyPackageKey), key_bytes_value));
    SELVANE_TRY(txn.put(env_->trees().fixed, key_bytes(kPublicKeyPackageKey), *public_encoded));
    return {};
  });
  crypto::cleanse(key_bytes_value.data(), key_bytes_value.size());
  return stored;
}

// ---- pegout scheduler tip -------------------------------------------------

DbResult<std::optional<btc::BlockHash>> Database::get_pegout_manager_tip() const {
  return read(*env_, [&](const Txn& txn) -> DbResult<std::optional<btc::BlockHash>> {
    auto stored = SELVANE_TRY(txn.get(env_->trees().fixed, key_bytes(kPegoutManagerTipKey)));
    if (!stored) return std::optional<btc::BlockHash>{};
    auto hash = btc::BlockHash::from_bytes(*stored);
    // Unlike the key packages, a malformed tip is fatal rather than returned as an error.
    if (!hash) util::panic("corrupt db: pegout mgr block hash");
    return std::optional<btc::BlockHash>{*hash};
  });
}

DbResult<void> Database::store_pegout_manager_tip(const btc::BlockHash& hash) const {
  return write(*env_, [&](Txn& txn) -> DbResult<void> {
    // Stores the raw hash bytes, which get_pegout_manager_tip reads back with from_bytes.
    SELVANE_TRY(txn.put(env_->trees().fixed, key_bytes(kPegoutManagerTipKey), hash.bytes()));
    return {};
  });
}

}  // namespace selvane::database
