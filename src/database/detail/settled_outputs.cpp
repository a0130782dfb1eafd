#include "database/detail/settled_outputs.h"

namespace selvane::database::detail {
namespace {

constexpr std::size_t kStoredAt = 0;
constexpr std::size_t kValue = 8;
constexpr std::size_t kShare = 16;
constexpr std::size_t kOneMore = 24;
constexpr std::size_t kClaimed = 25;
constexpr std::size_t kScript = 26;

void put_be(std::vector<std::uint8_t>& out, std::uint64_t v) {
  for (std::size_t i = 8; i-- > 0;) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

std::uint64_t read_be(ByteSpan bytes) {
  std::uint64_t v = 0;
  for (std::uint8_t b : bytes.first(8)) v = (v << 8) | b;
  return v;
}

// Value: the time it was stored (seconds since the epoch), the output's
// value, the fee share (8 bytes big-endian each), whether the share may be
// one satoshi more and whether it is claimed (1 byte each), then the
// output's script.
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

std::optional<SettledOutput> decode(ByteSpan key, ByteSpan value) {
  auto outpoint = outpoint_from_key(key);
  if (!outpoint || value.size() < kScript) return std::nullopt;
  SettledOutput output;
  output.outpoint = *outpoint;
  output.output.value = btc::Amount::from_sat(read_be(value.subspan(kValue)));
  output.fee_share = read_be(value.subspan(kShare));
  output.one_more = value[kOneMore] != 0;
  output.claimed = value[kClaimed] != 0;
  output.output.script_pubkey = btc::Script(btc::Bytes(value.begin() + kScript, value.end()));
  return output;
}

}  // namespace

StoreResult<void> put_settled(Txn& txn, const Trees& trees, const SettledOutput& output, std::uint64_t now) {
  const auto key = outpoint_key(output.outpoint);
  if (SELVANE_TRY(txn.get(trees.settled, key))) return {};
  return txn.put(trees.settled, key, encode(output, now));
}

StoreResult<bool> is_settled(const Txn& txn, const Trees& trees, const btc::OutPoint& outpoint) {
  return SELVANE_TRY(txn.get(trees.settled, outpoint_key(outpoint))).has_value();
}

StoreResult<bool> claim_unclaimed(Txn& txn, const Trees& trees, const PegoutRequest& request) {
  std::optional<SettledOutput> claimed;
  std::uint64_t stored_at = 0;
  SELVANE_TRY(txn.for_each(trees.settled, [&](ByteSpan key, ByteSpan value) {
    auto output = decode(key, value);
    if (!output || output->claimed || !output->pays(request)) return true;
    stored_at = read_be(value.subspan(kStoredAt));
    claimed = std::move(output);
    return false;
  }));
  if (!claimed) return false;
  claimed->claimed = true;
  SELVANE_TRY(txn.put(trees.settled, outpoint_key(claimed->outpoint), encode(*claimed, stored_at)));
  return true;
}

StoreResult<std::vector<SettledOutput>> list_unclaimed(const Txn& txn, const Trees& trees) {
  std::vector<SettledOutput> outputs;
  SELVANE_TRY(txn.for_each(trees.settled, [&](ByteSpan key, ByteSpan value) {
    if (auto output = decode(key, value); output && !output->claimed) outputs.push_back(std::move(*output));
    return true;
  }));
  return outputs;
}

StoreResult<std::size_t> prune_settled_before(Txn& txn, const Trees& trees, std::uint64_t cutoff) {
  std::vector<OutpointKey> due;
  SELVANE_TRY(txn.for_each(trees.settled, [&](ByteSpan key, ByteSpan value) {
    if (key.size() == std::tuple_size_v<OutpointKey> && (value.size() < 8 || read_be(value) < cutoff)) {
      OutpointKey k{};
      std::copy(key.begin(), key.end(), k.begin());
      due.push_back(k);
    }
    return true;
  }));
  for (const auto& key : due) SELVANE_TRY(txn.del(trees.settled, key));
  return due.size();
}

}  // namespace selvane::database::detail
