#include "database/detail/finalized_spends.h"

#include <algorithm>
#include <array>
#include <vector>

namespace selvane::database::detail {
namespace {

using DueKey = std::array<std::uint8_t, 8 + std::tuple_size_v<OutpointKey>>;

std::array<std::uint8_t, 8> be_bytes(std::uint64_t v) {
  std::array<std::uint8_t, 8> out{};
  for (std::size_t i = out.size(); i-- > 0; v >>= 8) out[i] = static_cast<std::uint8_t>(v & 0xff);
  return out;
}

std::uint64_t read_be(ByteSpan bytes) {
  std::uint64_t v = 0;
  for (std::uint8_t b : bytes.first(8)) v = (v << 8) | b;
  return v;
}

DueKey due_key(std::uint64_t when, const OutpointKey& outpoint) {
  DueKey key{};
  const auto time = be_bytes(when);
  std::copy(time.begin(), time.end(), key.begin());
  std::copy(outpoint.begin(), outpoint.end(), key.begin() + time.size());
  return key;
}

}  // namespace

StoreResult<void> put_finalized_spend(Txn& txn, const Trees& trees, const btc::OutPoint& outpoint, std::uint64_t now) {
  const auto key = outpoint_key(outpoint);
  if (SELVANE_TRY(txn.get(trees.finalspent, key))) return {};
  SELVANE_TRY(txn.put(trees.finalspent, key, be_bytes(now)));
  SELVANE_TRY(txn.put(trees.finalspentdue, due_key(now, key), {}));
  return {};
}

StoreResult<bool> is_finalized_spend(const Txn& txn, const Trees& trees, const btc::OutPoint& outpoint) {
  return SELVANE_TRY(txn.get(trees.finalspent, outpoint_key(outpoint))).has_value();
}

StoreResult<std::size_t> prune_finalized_spends_before(Txn& txn, const Trees& trees, std::uint64_t cutoff) {
  std::vector<DueKey> due;
  {
    auto cursor = SELVANE_TRY(Cursor::open(txn, trees.finalspentdue));
    for (auto key = SELVANE_TRY(cursor.first()); key; key = SELVANE_TRY(cursor.next())) {
      if (key->size() == std::tuple_size_v<DueKey> && read_be(*key) >= cutoff) break;
      DueKey entry{};
      std::copy_n(key->begin(), std::min(key->size(), entry.size()), entry.begin());
      due.push_back(entry);
    }
  }
  for (const auto& entry : due) {
    SELVANE_TRY(txn.del(trees.finalspentdue, entry));
    SELVANE_TRY(txn.del(trees.finalspent, ByteSpan(entry).subspan(8)));
  }
  return due.size();
}

}  // namespace selvane::database::detail
