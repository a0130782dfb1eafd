#include "database/detail/session_txs.h"

#include <array>
#include <cstring>
#include <vector>

namespace selvane::database::detail {
namespace {

constexpr std::size_t kSeqSize = 8;
constexpr std::size_t kTxidSize = 32;
constexpr std::size_t kPegoutKeySize = std::tuple_size_v<PegoutKey>;
using OrderKey = std::array<std::uint8_t, kSeqSize + kTxidSize>;

// Value: the sequence number (8 bytes big-endian), then per pegout its
// 36-byte key, the script's length (2 bytes big-endian) and the script.
std::vector<std::uint8_t> encode(const SessionTx& tx, std::uint64_t seq) {
  std::vector<std::uint8_t> out;
  for (std::size_t i = kSeqSize; i-- > 0;) out.push_back(static_cast<std::uint8_t>(seq >> (8 * i)));
  for (const SessionPegout& pegout : tx.pegouts) {
    const PegoutKey key = pegout_key(pegout.id);
    out.insert(out.end(), key.begin(), key.end());
    // Output scripts are bounded far below 64 KiB by the transaction's own
    // size limit; a longer one is cut to its first bytes, which then never
    // matches a request.
    const std::size_t length = std::min<std::size_t>(pegout.spk.size(), 0xffff);
    out.push_back(static_cast<std::uint8_t>(length >> 8));
    out.push_back(static_cast<std::uint8_t>(length & 0xff));
    out.insert(out.end(), pegout.spk.begin(), pegout.spk.begin() + static_cast<std::ptrdiff_t>(length));
  }
  return out;
}

std::uint64_t read_seq(ByteSpan bytes) {
  std::uint64_t seq = 0;
  for (std::uint8_t b : bytes.first(kSeqSize)) seq = (seq << 8) | b;
  return seq;
}

std::optional<SessionTx> decode(const btc::Txid& txid, ByteSpan value) {
  if (value.size() < kSeqSize) return std::nullopt;
  SessionTx tx{txid, {}};
  std::size_t at = kSeqSize;
  while (at < value.size()) {
    if (value.size() - at < kPegoutKeySize + 2) return std::nullopt;
    auto id = PegoutId::from_bytes(value.subspan(at, kPegoutKeySize));
    if (!id) return std::nullopt;
    at += kPegoutKeySize;
    const std::size_t length = (std::size_t{value[at]} << 8) | value[at + 1];
    at += 2;
    if (value.size() - at < length) return std::nullopt;
    tx.pegouts.push_back(SessionPegout{*id, btc::Bytes(value.begin() + static_cast<std::ptrdiff_t>(at),
                                                        value.begin() + static_cast<std::ptrdiff_t>(at + length))});
    at += length;
  }
  return tx;
}

OrderKey order_key(std::uint64_t seq, const btc::Txid& txid) {
  OrderKey key{};
  for (std::size_t i = kSeqSize; i-- > 0; seq >>= 8) key[i] = static_cast<std::uint8_t>(seq & 0xff);
  std::memcpy(key.data() + kSeqSize, txid.bytes().data(), kTxidSize);
  return key;
}

StoreResult<std::uint64_t> next_seq(const Txn& txn, const Trees& trees) {
  auto cursor = SELVANE_TRY(Cursor::open(txn, trees.sessiontxorder));
  auto last = SELVANE_TRY(cursor.last());
  if (!last || last->size() < kSeqSize) return std::uint64_t{0};
  return read_seq(*last) + 1;
}

}  // namespace

StoreResult<bool> drop_session_tx(Txn& txn, const Trees& trees, const btc::Txid& txid) {
  auto stored = SELVANE_TRY(txn.get(trees.sessiontxs, txid.bytes()));
  if (!stored) return false;
  if (stored->size() >= kSeqSize) {
    const OrderKey key = order_key(read_seq(*stored), txid);
    SELVANE_TRY(txn.del(trees.sessiontxorder, key));
  }
  SELVANE_TRY(txn.del(trees.sessiontxs, txid.bytes()));
  return true;
}

StoreResult<void> put_session_tx(Txn& txn, const Trees& trees, const SessionTx& tx, std::size_t bound) {
  SELVANE_TRY(drop_session_tx(txn, trees, tx.txid));
  const std::uint64_t seq = SELVANE_TRY(next_seq(txn, trees));
  const auto value = encode(tx, seq);
  SELVANE_TRY(txn.put(trees.sessiontxs, tx.txid.bytes(), value));
  SELVANE_TRY(txn.put(trees.sessiontxorder, order_key(seq, tx.txid), {}));

  std::uint64_t kept = SELVANE_TRY(txn.count(trees.sessiontxorder));
  while (kept > bound) {
    std::optional<btc::Txid> oldest;
    {
      auto cursor = SELVANE_TRY(Cursor::open(txn, trees.sessiontxorder));
      auto first = SELVANE_TRY(cursor.first());
      if (!first) break;
      if (first->size() == kSeqSize + kTxidSize) oldest = btc::Txid::from_bytes(first->subspan(kSeqSize));
      SELVANE_TRY(cursor.del());
    }
    if (oldest) SELVANE_TRY(txn.del(trees.sessiontxs, oldest->bytes()));
    --kept;
  }
  return {};
}

StoreResult<std::optional<SessionTx>> get_session_tx(const Txn& txn, const Trees& trees, const btc::Txid& txid) {
  auto stored = SELVANE_TRY(txn.get(trees.sessiontxs, txid.bytes()));
  if (!stored) return std::optional<SessionTx>{};
  return decode(txid, *stored);
}

}  // namespace selvane::database::detail
