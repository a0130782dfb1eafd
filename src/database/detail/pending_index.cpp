/*
 * Keeps the "pegoutspk" index in step with "pegouts": each write or removal of a request also
 * writes or removes the index key made of its script's SHA-256 then its pegout key. pending_paying
 * seeks that hash prefix to reach only the requests to given scripts; rebuild_pending_index
 * regenerates the index from the stored requests, and pending_index_complete compares the two
 * trees' counts.
 */
#include "database/detail/pending_index.h"

#include "crypto/hash.h"
#include "util/panic.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <set>

namespace selvane::database::detail {
namespace {

constexpr std::size_t kScriptHashSize = 32;
using IndexKey = std::array<std::uint8_t, kScriptHashSize + std::tuple_size_v<PegoutKey>>;

std::array<std::uint8_t, kScriptHashSize> script_hash(std::span<const std::uint8_t> script) {
  const auto digest = crypto::sha256(script);
  std::array<std::uint8_t, kScriptHashSize> out{};
  std::copy(digest.begin(), digest.end(), out.begin());
  return out;
}

// Index keys of one script share the 32-byte prefix and sort by pegout key after it, so a seek to
// the hash lands on that script's first request.
IndexKey index_key(std::span<const std::uint8_t> script, const PegoutKey& key) {
  IndexKey out{};
  const auto hash = script_hash(script);
  std::memcpy(out.data(), hash.data(), hash.size());
  std::memcpy(out.data() + kScriptHashSize, key.data(), key.size());
  return out;
}

// A stored request that does not decode panics, so no caller sees a partial result.
PegoutRequest decoded(ByteSpan value) {
  auto request = decode_pegout_request(value);
  if (!request) util::panic("corrupt db: pending tx");
  return std::move(*request);
}

}  // namespace

StoreResult<void> put_pending(Txn& txn, const Trees& trees, const PegoutRequest& request) {
  const PegoutKey key = pegout_key(request.id);
  // The old index key is removed only when the script changed; with the same script the put below
  // rewrites the same key, so each request keeps one index entry.
  if (const auto stored = SELVANE_TRY(txn.get(trees.pegouts, key))) {
    const PegoutRequest old = decoded(*stored);
    if (old.spk != request.spk) SELVANE_TRY(txn.del(trees.pegoutspk, index_key(old.spk, key)));
  }
  SELVANE_TRY(txn.put(trees.pegouts, key, encode_pegout_request(request)));
  SELVANE_TRY(txn.put(trees.pegoutspk, index_key(request.spk, key), {}));
  return {};
}

StoreResult<bool> del_pending(Txn& txn, const Trees& trees, const PegoutKey& key) {
  const auto stored = SELVANE_TRY(txn.get(trees.pegouts, key));
  if (!stored) return false;
  const PegoutRequest old = decoded(*stored);
  // The index key comes from the stored request's script, so it is read before the request is
  // deleted.
  SELVANE_TRY(txn.del(trees.pegoutspk, index_key(old.spk, key)));
  return txn.del(trees.pegouts, key);
}

StoreResult<void> clear_pending(Txn& txn, const Trees& trees) {
  SELVANE_TRY(txn.clear(trees.pegouts));
  return txn.clear(trees.pegoutspk);
}

StoreResult<std::vector<PegoutRequest>> pending_paying(const Txn& txn, const Trees& trees,
                                                       std::span<const btc::Bytes> scripts) {
  std::vector<PegoutRequest> requests;
  // The set drops repeated scripts, so a script passed twice does not return its requests twice.
  const std::set<btc::Bytes> distinct(scripts.begin(), scripts.end());
  for (const btc::Bytes& script : distinct) {
    const auto prefix = script_hash(script);
    auto cursor = SELVANE_TRY(Cursor::open(txn, trees.pegoutspk));
    for (auto key = SELVANE_TRY(cursor.seek(prefix)); key; key = SELVANE_TRY(cursor.next())) {
      // Stops at the first key outside this hash's prefix; a key of another length also ends the
      // walk.
      if (key->size() != std::tuple_size_v<IndexKey> || !std::equal(prefix.begin(), prefix.end(), key->begin()))
        break;
      const auto value = SELVANE_TRY(txn.get(trees.pegouts, key->subspan(kScriptHashSize)));
      // An index entry whose request is absent is skipped.
      if (!value) continue;
      PegoutRequest request = decoded(*value);
      // Comparing the whole script keeps only exact matches, not merely equal hashes.
      if (request.spk == script) requests.push_back(std::move(request));
    }
  }
  return requests;
}

StoreResult<bool> pending_index_complete(const Txn& txn, const Trees& trees) {
  // With one index entry per request, equal counts are taken as a complete index.
  return SELVANE_TRY(txn.count(trees.pegouts)) == SELVANE_TRY(txn.count(trees.pegoutspk));
}

StoreResult<std::size_t> rebuild_pending_index(Txn& txn, const Trees& trees) {
  std::vector<IndexKey> keys;
  SELVANE_TRY(txn.for_each(trees.pegouts, [&](ByteSpan key, ByteSpan value) {
    // A key of another length cannot form an index key and is left out.
    if (key.size() == std::tuple_size_v<PegoutKey>) {
      PegoutKey id{};
      std::copy(key.begin(), key.end(), id.begin());
      keys.push_back(index_key(decoded(value).spk, id));
    }
    return true;
  }));
  // Clearing first drops entries of requests no longer stored.
  SELVANE_TRY(txn.clear(trees.pegoutspk));
  for (const auto& key : keys) SELVANE_TRY(txn.put(trees.pegoutspk, key, {}));
  return keys.size();
}

}  // namespace selvane::database::detail
