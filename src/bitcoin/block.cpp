/*
 * Serializes, parses and hashes block headers and whole blocks in consensus encoding. Header
 * fields are written and read in one fixed 80-byte order, and the block hash is the double SHA-256
 * of that encoding. A block adds a compact-size transaction count, then the transactions as
 * Transaction::encode writes them, and parse refuses trailing bytes. compute_merkle_root hashes
 * txids pairwise, level by level, so check_merkle_root can compare the result with the header.
 */
#include "bitcoin/block.h"

#include <cstring>

#include "crypto/hash.h"

namespace selvane::bitcoin {

void BlockHeader::encode(Bytes& out) const {
  write_u32le(out, static_cast<std::uint32_t>(version));
  write_bytes(out, prev_blockhash.bytes());
  write_bytes(out, merkle_root);
  write_u32le(out, time);
  write_u32le(out, bits);
  write_u32le(out, nonce);
}

util::Result<BlockHeader, DecodeError> BlockHeader::decode(Reader& r) {
  BlockHeader h;
  h.version = static_cast<std::int32_t>(SELVANE_TRY(r.u32le()));
  // take(32) succeeds only when it has 32 bytes, so from_bytes cannot fail here.
  h.prev_blockhash = *BlockHash::from_bytes(SELVANE_TRY(r.take(32)));
  ByteSpan root = SELVANE_TRY(r.take(32));
  std::memcpy(h.merkle_root.data(), root.data(), 32);
  h.time = SELVANE_TRY(r.u32le());
  h.bits = SELVANE_TRY(r.u32le());
  h.nonce = SELVANE_TRY(r.u32le());
  return h;
}

util::Result<BlockHeader, DecodeError> BlockHeader::parse(ByteSpan bytes) {
  Reader r(bytes);
  BlockHeader h = SELVANE_TRY(decode(r));
  SELVANE_TRY(r.finish());
  return h;
}

BlockHash BlockHeader::hash() const {
  Bytes b;
  b.reserve(kSize);
  encode(b);
  return BlockHash::from_bytes(crypto::sha256d(b));
}

util::Result<Block, DecodeError> Block::parse(ByteSpan bytes) {
  Reader r(bytes);
  Block b;
  b.header = SELVANE_TRY(BlockHeader::decode(r));
  std::uint64_t n = SELVANE_TRY(r.compact_size());
  // A transaction takes at least 10 bytes.
  if (n > r.remaining() / 10) return DecodeError{decode_error::UnexpectedEnd{}};
  b.txdata.reserve(n);
  for (std::uint64_t i = 0; i < n; ++i) b.txdata.push_back(SELVANE_TRY(Transaction::decode(r)));
  SELVANE_TRY(r.finish());
  return b;
}

Bytes Block::serialize() const {
  Bytes out;
  header.encode(out);
  write_compact_size(out, txdata.size());
  for (const Transaction& tx : txdata) tx.encode(out, true);
  return out;
}

std::array<std::uint8_t, 32> Block::compute_merkle_root() const {
  if (txdata.empty()) return {};
  std::vector<crypto::Digest> level;
  level.reserve(txdata.size());
  for (const Transaction& tx : txdata) level.push_back(tx.txid().bytes());
  // Example with txids a, b, c: the next level is H(a|b) and H(c|c), then one hash of those two,
  // where H is double SHA-256.
  while (level.size() > 1) {
    std::vector<crypto::Digest> next;
    for (std::size_t i = 0; i < level.size(); i += 2) {
      const crypto::Digest& l = level[i];
      const crypto::Digest& r = i + 1 < level.size() ? level[i + 1] : level[i];
      std::uint8_t buf[64];
      std::memcpy(buf, l.data(), 32);
      std::memcpy(buf + 32, r.data(), 32);
      next.push_back(crypto::sha256d(buf));
    }
    level = std::move(next);
  }
  return level[0];
}

}  // namespace selvane::bitcoin
