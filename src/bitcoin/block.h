#pragma once
// Blocks: the 80-byte header, its hash, and the transactions, as a node's
// getblock (verbosity 0) returns them.
#include <array>
#include <cstdint>
#include <vector>

#include "bitcoin/encode.h"
#include "bitcoin/hash_types.h"
#include "bitcoin/transaction.h"

namespace selvane::bitcoin {

struct BlockHeader {
  std::int32_t version = 0;
  BlockHash prev_blockhash;
  std::array<std::uint8_t, 32> merkle_root{};  // internal order
  std::uint32_t time = 0;
  std::uint32_t bits = 0;
  std::uint32_t nonce = 0;

  static constexpr std::size_t kSize = 80;
  void encode(Bytes& out) const;
  static util::Result<BlockHeader, DecodeError> decode(Reader& r);
  // Exactly 80 bytes.
  static util::Result<BlockHeader, DecodeError> parse(ByteSpan bytes);
  BlockHash hash() const;

  friend bool operator==(const BlockHeader&, const BlockHeader&) = default;
};

struct Block {
  BlockHeader header;
  std::vector<Transaction> txdata;

  // Exactly one serialised block, nothing after it.
  static util::Result<Block, DecodeError> parse(ByteSpan bytes);
  Bytes serialize() const;
  BlockHash hash() const { return header.hash(); }
  // Merkle root of the txids (an odd last node pairs with itself); zero
  // bytes for a block without transactions.
  std::array<std::uint8_t, 32> compute_merkle_root() const;
  bool check_merkle_root() const { return compute_merkle_root() == header.merkle_root; }

  friend bool operator==(const Block&, const Block&) = default;
};

}  // namespace selvane::bitcoin
