/*
 * Checks merkle::root against trees rebuilt by hand: leaves are sorted first, each parent is the
 * SHA-256 of its two children's bytes joined, and a node left alone on a level is paired with
 * itself. The helpers h and parent build the expected values level by level. Further tests cover
 * no leaves, duplicate leaves, shuffled input and the order of wallet_state_commitment's
 * arguments.
 */
#include "merkle/merkle.h"
#include "util/hex.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>

namespace selvane::merkle {
namespace {

Hash h(std::uint8_t seed) {
  const std::uint8_t data[1] = {seed};
  return leaf(data);
}

// Left's bytes come first, so swapping the arguments gives another parent.
Hash parent(const Hash& left, const Hash& right) {
  std::vector<std::uint8_t> both(left.begin(), left.end());
  both.insert(both.end(), right.begin(), right.end());
  return crypto::sha256(both);
}

std::vector<Hash> sorted(std::vector<Hash> v) {
  std::sort(v.begin(), v.end());
  return v;
}

TEST(Merkle, NoLeavesNoRoot) { EXPECT_FALSE(root({}).has_value()); }

TEST(Merkle, SmallTreesFollowTheRule) {
  const auto s = sorted({h(1), h(2), h(3), h(4), h(5)});
  EXPECT_EQ(*root({s[0]}), s[0]);
  EXPECT_EQ(*root({s[1], s[0]}), parent(s[0], s[1]));
  EXPECT_EQ(*root({s[2], s[0], s[1]}), parent(parent(s[0], s[1]), parent(s[2], s[2])));
  EXPECT_EQ(*root({s[3], s[2], s[1], s[0]}), parent(parent(s[0], s[1]), parent(s[2], s[3])));
  // Five leaves: the odd node is paired with itself on every level it is odd.
  const Hash left = parent(parent(s[0], s[1]), parent(s[2], s[3]));
  const Hash odd = parent(s[4], s[4]);
  // Level one gives p01, p23 and p44; level two pairs p01 with p23 and p44 with itself; level
  // three joins them.
  EXPECT_EQ(*root({s[4], s[3], s[2], s[1], s[0]}), parent(left, parent(odd, odd)));
}

TEST(Merkle, DuplicateLeavesAreKept) {
  const Hash a = h(9);
  EXPECT_EQ(*root({a, a}), parent(a, a));
  // The third copy pairs with itself rather than being dropped.
  EXPECT_NE(*root({a, a, a}), *root({a, a}));
}

TEST(Merkle, RootDependsOnTheSetNotTheOrder) {
  std::vector<Hash> leaves;
  // The cast wraps i at 256, so the leaves include repeats.
  for (int i = 0; i < 1000; ++i) leaves.push_back(h(static_cast<std::uint8_t>(i)));
  for (int i = 0; i < 1000; ++i) leaves.push_back(crypto::sha256(leaves[static_cast<std::size_t>(i)]));
  const Hash expected = *root(leaves);
  std::mt19937 rng(7);
  for (int round = 0; round < 3; ++round) {
    std::shuffle(leaves.begin(), leaves.end(), rng);
    EXPECT_EQ(*root(leaves), expected);
  }
}

TEST(Merkle, CommitmentOverThreeAbsentRoots) {
  const Hash zero{};
  EXPECT_EQ(util::to_hex(wallet_state_commitment(zero, zero, zero)),
            "2ea9ab9198d1638007400cd2c3bef1cc745b864b76011a0e1bc52180ac6452d4");
  // The order of the three roots matters.
  const Hash one = h(1);
  EXPECT_NE(wallet_state_commitment(one, zero, zero), wallet_state_commitment(zero, one, zero));
}

}  // namespace
}  // namespace selvane::merkle
