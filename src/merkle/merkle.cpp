/*
 * Computes leaf hashes, an order-independent Merkle root and a wallet commitment from three roots,
 * all with SHA-256. `root` sorts its own copy of the leaves before hashing, so callers may pass
 * them in any order.
 */
#include "merkle/merkle.h"

#include <algorithm>
#include <cstring>

namespace selvane::merkle {

Hash leaf(crypto::Bytes identity) { return crypto::sha256(identity); }

std::optional<Hash> root(std::vector<Hash> leaves) {
  if (leaves.empty()) return std::nullopt;
  std::sort(leaves.begin(), leaves.end(), [](const Hash& a, const Hash& b) {
    return std::memcmp(a.data(), b.data(), a.size()) < 0;
  });
  // Each level overwrites the front of the previous one.
  std::size_t count = leaves.size();
  while (count > 1) {
    const std::size_t parents = (count + 1) / 2;
    for (std::size_t i = 0; i < parents; ++i) {
      const Hash& left = leaves[2 * i];
      // With three sorted leaves a, b, c the first level is H(a||b), H(c||c), and the root is the
      // hash of those two.
      const Hash& right = 2 * i + 1 < count ? leaves[2 * i + 1] : left;
      leaves[i] = crypto::Sha256().update(left).update(right).finish();
    }
    count = parents;
  }
  return leaves.front();
}

Hash wallet_state_commitment(const Hash& utxo_root, const Hash& tracked_tx_root,
                             const Hash& pending_pegouts_root) {
  return crypto::Sha256().update(utxo_root).update(tracked_tx_root).update(pending_pegouts_root).finish();
}

}  // namespace selvane::merkle
