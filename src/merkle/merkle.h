#pragma once
// Merkle commitments over the wallet state.
//
// A root commits to a set of 32-byte leaves, each the single SHA-256 of one
// record's identity. The leaves are sorted (bytewise, duplicates kept), so
// the root depends only on the set and not on the order records were written;
// each parent is SHA-256(left || right), and an odd last node of a level is
// paired with itself.
#include "crypto/hash.h"

#include <optional>
#include <vector>

namespace selvane::merkle {

using Hash = crypto::Digest;

// SHA-256 of one record's identity bytes.
Hash leaf(crypto::Bytes identity);

// The root of `leaves` (taken by value: they are sorted in place); nullopt
// when there are none. One leaf is its own root.
std::optional<Hash> root(std::vector<Hash> leaves);

// SHA-256 of the three roots in this order; what members compare.
Hash wallet_state_commitment(const Hash& utxo_root, const Hash& tracked_tx_root,
                             const Hash& pending_pegouts_root);

}  // namespace selvane::merkle
