/*
 * Builds and reads the keys of the due lists, an 8-byte big-endian time then an outpoint key, so
 * byte order is time order.
 */
#include "database/detail/outpoint_due.h"

#include <algorithm>

namespace selvane::database::detail {

OutpointDueKey outpoint_due_key(std::uint64_t when, ByteSpan outpoint) {
  OutpointDueKey key{};
  // Fills from the last byte backward: 258 gives 00 00 00 00 00 00 01 02.
  for (std::size_t i = 8; i-- > 0; when >>= 8) key[i] = static_cast<std::uint8_t>(when & 0xff);
  // A shorter outpoint leaves trailing zeros; a longer one is cut.
  std::copy_n(outpoint.begin(), std::min(outpoint.size(), key.size() - 8), key.begin() + 8);
  return key;
}

std::uint64_t read_be64(ByteSpan bytes) {
  std::uint64_t v = 0;
  for (std::uint8_t b : bytes.first(8)) v = (v << 8) | b;
  return v;
}

StoreResult<std::vector<OutpointDueKey>> due_before(const Txn& txn, MDB_dbi list, std::uint64_t cutoff) {
  std::vector<OutpointDueKey> due;
  auto cursor = SELVANE_TRY(Cursor::open(txn, list));
  for (auto key = SELVANE_TRY(cursor.first()); key; key = SELVANE_TRY(cursor.next())) {
    // Keys sort by time first, so the first full-length key at or past the cutoff ends the walk.
    if (key->size() == std::tuple_size_v<OutpointDueKey> && read_be64(*key) >= cutoff) break;
    OutpointDueKey entry{};
    std::copy_n(key->begin(), std::min(key->size(), entry.size()), entry.begin());
    due.push_back(entry);
  }
  return due;
}

}  // namespace selvane::database::detail
