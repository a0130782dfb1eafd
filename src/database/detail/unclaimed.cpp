/*
 * Keeps outputs that paid no known request in the "unclaimed" tree, keyed by outpoint, with each
 * value carrying its store time. put_unclaimed adds a record once, and claim_unclaimed removes and
 * returns the first record that pays a request. list_unclaimed decodes every record, and
 * prune_unclaimed_before reads every entry to delete those stored before a cutoff.
 */
#include "database/detail/unclaimed.h"

namespace selvane::database::detail {
namespace {

// Store time, value and fee share (8 bytes each) plus the one-byte flag; the script follows, so 25
// bytes is the shortest decodable value.
constexpr std::size_t kFixedSize = 8 + 8 + 8 + 1;

void put_be(std::vector<std::uint8_t>& out, std::uint64_t v) {
  for (std::size_t i = 8; i-- > 0;) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// Reads the first 8 bytes big-endian. Callers must pass at least 8 bytes, which decode's size
// check and prune's length test ensure.
std::uint64_t read_be(ByteSpan bytes) {
  std::uint64_t v = 0;
  for (std::uint8_t b : bytes.first(8)) v = (v << 8) | b;
  return v;
}

// Value: the time it was stored (seconds since the epoch), the output's
// value, the fee share (8 bytes big-endian each), whether the share may be
// one satoshi more (1 byte), then the output's script.
std::vector<std::uint8_t> encode(const UnclaimedOutput& output, std::uint64_t now) {
  std::vector<std::uint8_t> out;
  put_be(out, now);
  put_be(out, output.output.value.to_sat());
  put_be(out, output.fee_share);
  out.push_back(output.one_more ? 1 : 0);
  const auto& script = output.output.script_pubkey.bytes();
  out.insert(out.end(), script.begin(), script.end());
  return out;
}

std::optional<UnclaimedOutput> decode(ByteSpan key, ByteSpan value) {
  auto outpoint = outpoint_from_key(key);
  if (!outpoint || value.size() < kFixedSize) return std::nullopt;
  UnclaimedOutput output;
  output.outpoint = *outpoint;
  output.output.value = btc::Amount::from_sat(read_be(value.subspan(8)));
  output.fee_share = read_be(value.subspan(16));
  output.one_more = value[24] != 0;
  output.output.script_pubkey = btc::Script(btc::Bytes(value.begin() + kFixedSize, value.end()));
  return output;
}

}  // namespace

StoreResult<void> put_unclaimed(Txn& txn, const Trees& trees, const UnclaimedOutput& output, std::uint64_t now) {
  const auto key = outpoint_key(output.outpoint);
  // An existing record is left as it is, keeping its original store time.
  if (SELVANE_TRY(txn.get(trees.unclaimed, key))) return {};
  return txn.put(trees.unclaimed, key, encode(output, now));
}

StoreResult<std::optional<UnclaimedOutput>> claim_unclaimed(Txn& txn, const Trees& trees,
                                                            const PegoutRequest& request) {
  std::optional<UnclaimedOutput> claimed;
  SELVANE_TRY(txn.for_each(trees.unclaimed, [&](ByteSpan key, ByteSpan value) {
    auto output = decode(key, value);
    if (output && output->pays(request)) claimed = std::move(output);
    // Returning false stops for_each, so the scan ends at the first match; the deletion waits
    // until the scan has finished.
    return !claimed;
  }));
  if (claimed) SELVANE_TRY(txn.del(trees.unclaimed, outpoint_key(claimed->outpoint)));
  return claimed;
}

StoreResult<std::vector<UnclaimedOutput>> list_unclaimed(const Txn& txn, const Trees& trees) {
  std::vector<UnclaimedOutput> outputs;
  SELVANE_TRY(txn.for_each(trees.unclaimed, [&](ByteSpan key, ByteSpan value) {
    if (auto output = decode(key, value)) outputs.push_back(std::move(*output));
    return true;
  }));
  return outputs;
}

StoreResult<std::size_t> prune_unclaimed_before(Txn& txn, const Trees& trees, std::uint64_t cutoff) {
  std::vector<OutpointKey> due;
  SELVANE_TRY(txn.for_each(trees.unclaimed, [&](ByteSpan key, ByteSpan value) {
    // A value too short to hold a time counts as due. Keys that are not outpoint-sized are skipped
    // because they cannot fill an OutpointKey.
    if (key.size() == std::tuple_size_v<OutpointKey> && (value.size() < 8 || read_be(value) < cutoff)) {
      OutpointKey k{};
      std::copy(key.begin(), key.end(), k.begin());
      due.push_back(k);
    }
    return true;
  }));
  // Deletes only after the scan, so the tree does not change during iteration.
  for (const auto& key : due) SELVANE_TRY(txn.del(trees.unclaimed, key));
  return due.size();
}

}  // namespace selvane::database::detail
