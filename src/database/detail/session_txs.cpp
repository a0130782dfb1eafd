#include "database/detail/session_txs.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace selvane::database::detail {
namespace {

constexpr std::size_t kSeqSize = 8;
constexpr std::size_t kTxidSize = 32;
constexpr std::size_t kPegoutKeySize = std::tuple_size_v<PegoutKey>;
using OrderKey = std::array<std::uint8_t, kSeqSize + kTxidSize>;

constexpr std::size_t kAddressSize = 20;
constexpr std::uint8_t kNoScript = 0xff;

void put_be(std::vector<std::uint8_t>& out, std::uint64_t v, std::size_t bytes) {
  for (std::size_t i = bytes; i-- > 0;) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

std::uint64_t read_be(ByteSpan bytes) {
  std::uint64_t v = 0;
  for (std::uint8_t b : bytes) v = (v << 8) | b;
  return v;
}

// Value: the sequence number (8 bytes big-endian); the number of named
// pegouts (2 bytes) and per pegout its output index (4 bytes) and 36-byte
// key; the number of named input owners (2 bytes) and per input its index
// (4 bytes) and 20-byte EVM address; then, when there are any, the number
// of unchecked owners (4 bytes) and each as a named owner is; then, when
// there are any, the number of spent scripts (4 bytes) and per script its
// input's index (4 bytes), its length (1 byte, 255 for none) and its bytes.
// All big-endian. A transaction has far fewer than 65,536 inputs or
// outputs; more are not kept. Records written before owners were checked
// end after the named owners and read with none unchecked; those written
// before scripts were remembered end after the unchecked owners.
void put_owners(std::vector<std::uint8_t>& out, std::span<const SessionInput> owners) {
  for (const SessionInput& owner : owners) {
    put_be(out, owner.vin, 4);
    out.insert(out.end(), owner.address.bytes.begin(), owner.address.bytes.end());
  }
}

std::vector<std::uint8_t> encode(const SessionTx& tx, std::uint64_t seq) {
  std::vector<std::uint8_t> out;
  put_be(out, seq, kSeqSize);
  const std::size_t pegouts = std::min<std::size_t>(tx.pegouts.size(), 0xffff);
  put_be(out, pegouts, 2);
  for (std::size_t i = 0; i < pegouts; ++i) {
    put_be(out, tx.pegouts[i].vout, 4);
    const PegoutKey key = pegout_key(tx.pegouts[i].id);
    out.insert(out.end(), key.begin(), key.end());
  }
  const std::size_t inputs = std::min<std::size_t>(tx.inputs.size(), 0xffff);
  put_be(out, inputs, 2);
  put_owners(out, std::span(tx.inputs).first(inputs));
  if (!tx.unchecked.empty() || !tx.spent.empty()) {
    const std::size_t unchecked = std::min<std::size_t>(tx.unchecked.size(), 0xffffffff);
    put_be(out, unchecked, 4);
    put_owners(out, std::span(tx.unchecked).first(unchecked));
  }
  if (!tx.spent.empty()) {
    const std::size_t spent = std::min<std::size_t>(tx.spent.size(), 0xffff);
    put_be(out, spent, 4);
    for (const SpentScript& entry : std::span(tx.spent).first(spent)) {
      put_be(out, entry.vin, 4);
      if (!entry.script) {
        out.push_back(kNoScript);
        continue;
      }
      // A script this long is no gateway script: kept as the empty one,
      // which is none either.
      const auto& bytes = entry.script->bytes();
      const bool fits = bytes.size() < kNoScript;
      out.push_back(static_cast<std::uint8_t>(fits ? bytes.size() : 0));
      if (fits) out.insert(out.end(), bytes.begin(), bytes.end());
    }
  }
  return out;
}

std::uint64_t read_seq(ByteSpan bytes) { return read_be(bytes.first(kSeqSize)); }

std::optional<SessionTx> decode(const btc::Txid& txid, ByteSpan value) {
  SessionTx tx{txid, {}, {}};
  std::size_t at = kSeqSize;
  auto take = [&](std::size_t n) -> std::optional<ByteSpan> {
    if (value.size() < at || value.size() - at < n) return std::nullopt;
    auto bytes = value.subspan(at, n);
    at += n;
    return bytes;
  };
  auto pegouts = take(2);
  if (!pegouts) return std::nullopt;
  for (std::uint64_t n = read_be(*pegouts); n > 0; --n) {
    auto vout = take(4);
    auto key = take(kPegoutKeySize);
    if (!vout || !key) return std::nullopt;
    auto id = PegoutId::from_bytes(*key);
    if (!id) return std::nullopt;
    tx.pegouts.push_back(SessionPegout{*id, static_cast<std::uint32_t>(read_be(*vout))});
  }
  auto read_owners = [&](std::uint64_t n, std::vector<SessionInput>& owners) {
    for (; n > 0; --n) {
      auto vin = take(4);
      auto address = take(kAddressSize);
      if (!vin || !address) return false;
      SessionInput input{static_cast<std::uint32_t>(read_be(*vin)), {}};
      std::copy(address->begin(), address->end(), input.address.bytes.begin());
      owners.push_back(input);
    }
    return true;
  };
  auto inputs = take(2);
  if (!inputs || !read_owners(read_be(*inputs), tx.inputs)) return std::nullopt;
  if (at != value.size()) {
    auto unchecked = take(4);
    if (!unchecked || !read_owners(read_be(*unchecked), tx.unchecked)) return std::nullopt;
  }
  if (at != value.size()) {
    auto spent = take(4);
    if (!spent) return std::nullopt;
    for (std::uint64_t n = read_be(*spent); n > 0; --n) {
      auto vin = take(4);
      auto length = take(1);
      if (!vin || !length) return std::nullopt;
      SpentScript entry{static_cast<std::uint32_t>(read_be(*vin)), std::nullopt};
      if ((*length)[0] != kNoScript) {
        auto script = take((*length)[0]);
        if (!script) return std::nullopt;
        entry.script = btc::Script(btc::Bytes(script->begin(), script->end()));
      }
      tx.spent.push_back(std::move(entry));
    }
  }
  if (at != value.size()) return std::nullopt;
  return tx;
}

OrderKey order_key(std::uint64_t seq, const btc::Txid& txid) {
  OrderKey key{};
  for (std::size_t i = kSeqSize; i-- > 0; seq >>= 8) key[i] = static_cast<std::uint8_t>(seq & 0xff);
  std::memcpy(key.data() + kSeqSize, txid.bytes().data(), kTxidSize);
  return key;
}

StoreResult<std::uint64_t> next_seq(const Txn& txn, const Trees& trees) {
  auto cursor = SELVANE_TRY(Cursor::open(txn, trees.sessionhintorder));
  auto last = SELVANE_TRY(cursor.last());
  if (!last || last->size() < kSeqSize) return std::uint64_t{0};
  return read_seq(*last) + 1;
}

}  // namespace

StoreResult<bool> drop_session_tx(Txn& txn, const Trees& trees, const btc::Txid& txid) {
  auto stored = SELVANE_TRY(txn.get(trees.sessionhints, txid.bytes()));
  if (!stored) return false;
  if (stored->size() >= kSeqSize) {
    const OrderKey key = order_key(read_seq(*stored), txid);
    SELVANE_TRY(txn.del(trees.sessionhintorder, key));
  }
  SELVANE_TRY(txn.del(trees.sessionhints, txid.bytes()));
  return true;
}

namespace {

// Adds to `kept` the owners `tx` names that it lacks (see put_session_tx);
// whether anything changed. One pass over each record: a package of many
// inputs costs time in proportion to its size, however often it comes.
bool merge_owners(SessionTx& kept, const SessionTx& tx) {
  struct Slot {
    bool checked = false;
    std::vector<EvmAddress> waiting;
  };
  std::unordered_map<std::uint32_t, Slot> slots;
  slots.reserve(kept.inputs.size() + kept.unchecked.size() + tx.inputs.size() + tx.unchecked.size());
  for (const SessionInput& owner : kept.inputs) slots[owner.vin].checked = true;
  for (const SessionInput& owner : kept.unchecked) slots[owner.vin].waiting.push_back(owner.address);

  bool changed = false;
  bool newly_checked = false;
  for (const SessionInput& owner : tx.inputs) {
    Slot& slot = slots[owner.vin];
    if (slot.checked || kept.inputs.size() >= 0xffff) continue;
    slot.checked = true;
    newly_checked |= !slot.waiting.empty();
    kept.inputs.push_back(owner);
    changed = true;
  }
  // An input's owner once checked needs no other: those still waiting go.
  if (newly_checked) {
    std::erase_if(kept.unchecked, [&](const SessionInput& owner) { return slots[owner.vin].checked; });
    changed = true;
  }
  for (const SessionInput& owner : tx.unchecked) {
    Slot& slot = slots[owner.vin];
    if (slot.checked || slot.waiting.size() >= kMaxUncheckedOwnersPerInput) continue;
    if (std::find(slot.waiting.begin(), slot.waiting.end(), owner.address) != slot.waiting.end()) continue;
    slot.waiting.push_back(owner.address);
    kept.unchecked.push_back(owner);
    changed = true;
  }
  // What the node showed of an output stays what it showed: the first
  // script remembered for an input stands.
  std::unordered_set<std::uint32_t> shown;
  shown.reserve(kept.spent.size() + tx.spent.size());
  for (const SpentScript& entry : kept.spent) shown.insert(entry.vin);
  for (const SpentScript& entry : tx.spent) {
    if (kept.spent.size() >= 0xffff || !shown.insert(entry.vin).second) continue;
    kept.spent.push_back(entry);
    changed = true;
  }
  return changed;
}

}  // namespace

StoreResult<void> put_session_tx(Txn& txn, const Trees& trees, const SessionTx& tx, std::size_t bound) {
  // The first record's pegouts stand: a later package of the same
  // transaction may come from whoever relays packages, and naming other ids
  // gains it nothing. The owners it names for inputs are added: checked
  // owners apart from unchecked ones, so that owners made up by whoever
  // relays packages never take the place of the true one.
  if (auto kept = SELVANE_TRY(get_session_tx(txn, trees, tx.txid))) {
    if (!merge_owners(*kept, tx)) return {};
    const auto stored = SELVANE_TRY(txn.get(trees.sessionhints, tx.txid.bytes()));
    const std::uint64_t seq = read_seq(*stored);
    return txn.put(trees.sessionhints, tx.txid.bytes(), encode(*kept, seq));
  }
  SELVANE_TRY(drop_session_tx(txn, trees, tx.txid));
  SessionTx first{tx.txid, tx.pegouts, {}};
  merge_owners(first, tx);
  const std::uint64_t seq = SELVANE_TRY(next_seq(txn, trees));
  const auto value = encode(first, seq);
  SELVANE_TRY(txn.put(trees.sessionhints, tx.txid.bytes(), value));
  SELVANE_TRY(txn.put(trees.sessionhintorder, order_key(seq, tx.txid), {}));

  std::uint64_t kept = SELVANE_TRY(txn.count(trees.sessionhintorder));
  while (kept > bound) {
    std::optional<btc::Txid> oldest;
    {
      auto cursor = SELVANE_TRY(Cursor::open(txn, trees.sessionhintorder));
      auto first = SELVANE_TRY(cursor.first());
      if (!first) break;
      if (first->size() == kSeqSize + kTxidSize) oldest = btc::Txid::from_bytes(first->subspan(kSeqSize));
      SELVANE_TRY(cursor.del());
    }
    if (oldest) SELVANE_TRY(txn.del(trees.sessionhints, oldest->bytes()));
    --kept;
  }
  return {};
}

StoreResult<std::optional<SessionTx>> get_session_tx(const Txn& txn, const Trees& trees, const btc::Txid& txid) {
  auto stored = SELVANE_TRY(txn.get(trees.sessionhints, txid.bytes()));
  if (!stored) return std::optional<SessionTx>{};
  return decode(txid, *stored);
}

}  // namespace selvane::database::detail
