/*
 * Keeps settled outputs in four LMDB trees that must stay in step. put_settled writes the record
 * in "settled", one entry in "settledspk" (script hash, then outpoint) and one in "settleddue"
 * (store time, then outpoint). It also writes a "settledpaid" entry when the output is already
 * claimed with a known request. claim_unclaimed walks "settledspk" from a request's script hash,
 * rewrites the first matching record as claimed and records the request in "settledpaid".
 * prune_settled_before walks "settleddue" and deletes from all four trees, while
 * settled_index_complete and rebuild_settled_index detect and repair indexes that lag "settled".
 */
#include "database/detail/settled_outputs.h"

#include "crypto/hash.h"
#include "database/detail/outpoint_due.h"

#include <algorithm>
#include <array>
#include <cstring>

namespace selvane::database::detail {
namespace {

// Byte offsets into a "settled" value. kScript is also the fixed prefix length, 8 + 8 + 8 + 1 + 1
// = 26, so any shorter value fails to decode.
constexpr std::size_t kStoredAt = 0;
constexpr std::size_t kValue = 8;
constexpr std::size_t kShare = 16;
constexpr std::size_t kOneMore = 24;
constexpr std::size_t kClaimed = 25;
constexpr std::size_t kScript = 26;

// A SHA-256 digest is 32 bytes. An index key is that hash followed by the outpoint key, so one
// script's keys sort together, and among them in outpoint order.
constexpr std::size_t kScriptHashSize = 32;
using IndexKey = std::array<std::uint8_t, kScriptHashSize + std::tuple_size_v<OutpointKey>>;

// Appends `v` as 8 bytes, most significant first: i counts 7 down to 0, so 0x0102 becomes 00 00 00
// 00 00 00 01 02, and byte order matches numeric order.
void put_be(std::vector<std::uint8_t>& out, std::uint64_t v) {
  for (std::size_t i = 8; i-- > 0;) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

std::array<std::uint8_t, kScriptHashSize> script_hash(std::span<const std::uint8_t> script) {
  const auto digest = crypto::sha256(script);
  std::array<std::uint8_t, kScriptHashSize> out{};
  std::copy(digest.begin(), digest.end(), out.begin());
  return out;
}

// Rebuilt from the stored script whenever an index entry is deleted, so the script kept in
// "settled" must match the one that was indexed.
IndexKey index_key(std::span<const std::uint8_t> script, const btc::OutPoint& outpoint) {
  IndexKey key{};
  const auto hash = script_hash(script);
  const auto point = outpoint_key(outpoint);
  std::memcpy(key.data(), hash.data(), hash.size());
  std::memcpy(key.data() + kScriptHashSize, point.data(), point.size());
  return key;
}

// Value: the time it was stored (seconds since the epoch), the output's
// value, the fee share (8 bytes big-endian each), whether the share may be
// one satoshi more and whether it is claimed (1 byte each), then the
// output's script. The request it paid lives in "settledpaid", so that
// values written before it was kept read the same.
std::vector<std::uint8_t> encode(const SettledOutput& output, std::uint64_t now) {
  std::vector<std::uint8_t> out;
  put_be(out, now);
  put_be(out, output.output.value.to_sat());
  put_be(out, output.fee_share);
  out.push_back(output.one_more ? 1 : 0);
  out.push_back(output.claimed ? 1 : 0);
  const auto& script = output.output.script_pubkey.bytes();
  out.insert(out.end(), script.begin(), script.end());
  return out;
}

// The store time at offset 0 is not read here. A key that is not an outpoint key, or a value under
// 26 bytes, gives nullopt, and every byte from offset 26 on is the script, so an empty script
// decodes.
std::optional<SettledOutput> decode(ByteSpan key, ByteSpan value) {
  auto outpoint = outpoint_from_key(key);
  if (!outpoint || value.size() < kScript) return std::nullopt;
  SettledOutput output;
  output.outpoint = *outpoint;
  output.output.value = btc::Amount::from_sat(read_be64(value.subspan(kValue)));
  output.fee_share = read_be64(value.subspan(kShare));
  output.one_more = value[kOneMore] != 0;
  output.claimed = value[kClaimed] != 0;
  output.output.script_pubkey = btc::Script(btc::Bytes(value.begin() + kScript, value.end()));
  return output;
}

StoreResult<void> put_paid(Txn& txn, const Trees& trees, const btc::OutPoint& outpoint, const PegoutId& id) {
  return txn.put(trees.settledpaid, outpoint_key(outpoint), pegout_key(id));
}

}  // namespace

// Returns early when the outpoint already has a record, so a repeated finalization adds no second
// index entries and keeps the first store time. The due key uses the same `now` as the value.
StoreResult<void> put_settled(Txn& txn, const Trees& trees, const SettledOutput& output, std::uint64_t now) {
  const auto key = outpoint_key(output.outpoint);
  if (SELVANE_TRY(txn.get(trees.settled, key))) return {};
  SELVANE_TRY(txn.put(trees.settled, key, encode(output, now)));
  SELVANE_TRY(txn.put(trees.settledspk, index_key(output.output.script_pubkey.bytes(), output.outpoint), {}));
  SELVANE_TRY(txn.put(trees.settleddue, outpoint_due_key(now, key), {}));
  // A request is recorded only for outputs that arrive already claimed; an unclaimed output's
  // request is written later by claim_unclaimed.
  if (output.claimed && output.paid) SELVANE_TRY(put_paid(txn, trees, output.outpoint, *output.paid));
  return {};
}

StoreResult<bool> is_settled(const Txn& txn, const Trees& trees, const btc::OutPoint& outpoint) {
  // Tests presence only; the value is not decoded, so a record that would fail to decode still
  // counts as settled.
  return SELVANE_TRY(txn.get(trees.settled, outpoint_key(outpoint))).has_value();
}

StoreResult<std::optional<SettledOutput>> get_settled(const Txn& txn, const Trees& trees,
                                                      const btc::OutPoint& outpoint) {
  const auto key = outpoint_key(outpoint);
  const auto value = SELVANE_TRY(txn.get(trees.settled, key));
  // A missing record and an undecodable one both give an empty optional, not an error.
  if (!value) return std::optional<SettledOutput>{};
  auto output = decode(key, *value);
  if (!output) return std::optional<SettledOutput>{};
  // `paid` stays unset when "settledpaid" has no entry for the outpoint.
  if (const auto paid = SELVANE_TRY(txn.get(trees.settledpaid, key))) output->paid = PegoutId::from_bytes(*paid);
  return output;
}

StoreResult<bool> claim_unclaimed(Txn& txn, const Trees& trees, const PegoutRequest& request) {
  const auto prefix = script_hash(request.spk);
  std::optional<SettledOutput> claimed;
  std::uint64_t stored_at = 0;
  {
    // The block limits the cursor's lifetime so it has ended before the writes below.
    auto cursor = SELVANE_TRY(Cursor::open(txn, trees.settledspk));
    for (auto key = SELVANE_TRY(cursor.seek(prefix)); key; key = SELVANE_TRY(cursor.next())) {
      // Keys are sorted, so the first key of another size or without the prefix means this
      // script's entries are exhausted.
      if (key->size() != std::tuple_size_v<IndexKey> || !std::equal(prefix.begin(), prefix.end(), key->begin()))
        break;
      const ByteSpan point = key->subspan(kScriptHashSize);
      const auto value = SELVANE_TRY(txn.get(trees.settled, point));
      if (!value) continue;
      auto output = decode(point, *value);
      // An output that is already claimed, does not pay the request, or fails to decode is passed
      // over, and the scan goes on.
      if (!output || output->claimed || !output->pays(request)) continue;
      // Keeps the original store time, so rewriting the record does not move it away from its
      // existing "settleddue" entry.
      stored_at = read_be64(value->subspan(kStoredAt));
      claimed = std::move(output);
      break;
    }
  }
  if (!claimed) return false;
  claimed->claimed = true;
  // Overwritten in place; "settledspk" and "settleddue" need no change because the script and the
  // store time are unchanged.
  SELVANE_TRY(txn.put(trees.settled, outpoint_key(claimed->outpoint), encode(*claimed, stored_at)));
  SELVANE_TRY(put_paid(txn, trees, claimed->outpoint, request.id));
  return true;
}

// Reads every record of "settled" rather than an index; undecodable records are skipped.
StoreResult<std::vector<SettledOutput>> list_unclaimed(const Txn& txn, const Trees& trees) {
  std::vector<SettledOutput> outputs;
  SELVANE_TRY(txn.for_each(trees.settled, [&](ByteSpan key, ByteSpan value) {
    if (auto output = decode(key, value); output && !output->claimed) outputs.push_back(std::move(*output));
    return true;
  }));
  return outputs;
}

StoreResult<std::size_t> prune_settled_before(Txn& txn, const Trees& trees, std::uint64_t cutoff) {
  // "settleddue" lists the outputs in the order they were stored: only the
  // due ones are read, however many are kept.
  const auto due = SELVANE_TRY(due_before(txn, trees.settleddue, cutoff));
  std::size_t pruned = 0;
  for (const auto& entry : due) {
    // The due entry goes first, so it is removed even when its record is already gone.
    SELVANE_TRY(txn.del(trees.settleddue, entry));
    // A due key is 8 bytes of store time followed by the outpoint key, so the outpoint starts at
    // byte 8.
    const ByteSpan point = ByteSpan(entry).subspan(8);
    const auto value = SELVANE_TRY(txn.get(trees.settled, point));
    if (!value) continue;
    // The "settledspk" key can only be derived from a decodable record.
    if (auto output = decode(point, *value))
      SELVANE_TRY(txn.del(trees.settledspk, index_key(output->output.script_pubkey.bytes(), output->outpoint)));
    SELVANE_TRY(txn.del(trees.settled, point));
    SELVANE_TRY(txn.del(trees.settledpaid, point));
    ++pruned;
  }
  return pruned;
}

StoreResult<bool> settled_index_complete(const Txn& txn, const Trees& trees) {
  // Compares only entry counts, which is cheap but does not check that the entries match one for
  // one.
  const std::uint64_t settled = SELVANE_TRY(txn.count(trees.settled));
  return settled == SELVANE_TRY(txn.count(trees.settledspk)) && settled == SELVANE_TRY(txn.count(trees.settleddue));
}

StoreResult<std::size_t> rebuild_settled_index(Txn& txn, const Trees& trees) {
  std::vector<IndexKey> keys;
  std::vector<OutpointDueKey> due;
  // Collects every key first and writes only after the scan, so no tree changes while "settled" is
  // iterated.
  SELVANE_TRY(txn.for_each(trees.settled, [&](ByteSpan key, ByteSpan value) {
    if (auto output = decode(key, value)) keys.push_back(index_key(output->output.script_pubkey.bytes(), output->outpoint));
    // A value too short to tell when it was stored is due at once.
    if (key.size() == std::tuple_size_v<OutpointKey>)
      due.push_back(outpoint_due_key(value.size() < 8 ? 0 : read_be64(value), key));
    return true;
  }));
  // Both indexes are emptied before the refill, dropping entries for outputs no longer in
  // "settled".
  SELVANE_TRY(txn.clear(trees.settledspk));
  SELVANE_TRY(txn.clear(trees.settleddue));
  for (const auto& key : keys) SELVANE_TRY(txn.put(trees.settledspk, key, {}));
  for (const auto& key : due) SELVANE_TRY(txn.put(trees.settleddue, key, {}));
  // Counts only the "settledspk" entries, that is, the records that decoded.
  return keys.size();
}

}  // namespace selvane::database::detail
