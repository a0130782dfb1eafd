/*
 * Covers three secret-handling helpers: a byte comparison that must also compare lengths, a
 * fixed-size secret array that is zeroed when moved from or wiped, and random draws into plain
 * arrays and into the growable SecureBytes buffer.
 */
#include "crypto/secure.h"

#include <gtest/gtest.h>

#include "crypto/random.h"

namespace selvane::crypto {
namespace {

TEST(Secure, ConstantTimeEqualComparesContentAndLength) {
  const std::vector<std::uint8_t> a = {1, 2, 3}, b = {1, 2, 3}, c = {1, 2, 4}, d = {1, 2};
  EXPECT_TRUE(constant_time_equal(a, b));
  EXPECT_FALSE(constant_time_equal(a, c));
  // A shared prefix is not enough: {1,2,3} and {1,2} differ in length and compare unequal.
  EXPECT_FALSE(constant_time_equal(a, d));
  EXPECT_TRUE(constant_time_equal({}, {}));
}

TEST(Secure, SecretArrayIsWipedWhenMovedFrom) {
  SecretArray<32> secret;
  random_bytes(secret.mutable_bytes());
  // The copy keeps the random content, so later comparisons can tell moved data from zeros.
  const SecretArray<32> copy = secret;
  EXPECT_TRUE(copy == secret);
  SecretArray<32> moved = std::move(secret);
  EXPECT_TRUE(moved == copy);
  // A default SecretArray is all zero, so this checks that the move wiped the source.
  EXPECT_TRUE(secret == SecretArray<32>{});  // NOLINT(bugprone-use-after-move)
  moved.wipe();
  EXPECT_TRUE(moved == SecretArray<32>{});
}

TEST(Random, DrawsDiffer) {
  // Two equal 32-byte draws would mean a stuck source.
  EXPECT_NE(random_array<32>(), random_array<32>());
  // The buffer is filled before the resize, so the resize has to carry secret bytes over to the
  // new storage.
  SecureBytes buffer(100);
  random_bytes(buffer);
  buffer.resize(1000);  // reallocation goes through the wiping allocator
  EXPECT_EQ(buffer.size(), 1000u);
}

}  // namespace
}  // namespace selvane::crypto
