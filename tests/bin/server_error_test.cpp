// The texts of the start-up error as an operator reads them.
#include "bin/server/server_error.h"

#include <gtest/gtest.h>

namespace selvane::server {
namespace {

// Each variant is checked through display, the text an operator reads, debug, the form printed
// after "Error: " when start-up fails, and cause, which says whether another error lies beneath
// it.
TEST(ServerError, TextsAndCausesOfTheVariants) {
  auto bad_key = bad_dkg_config("invalid p2p secret key");
  EXPECT_EQ(bad_key.display(), "DKG state machine error: Bad DKG configuration: invalid p2p secret key");
  EXPECT_EQ(bad_key.debug(), "DkgStateMachine(BadConfig(\"invalid p2p secret key\"))");
  // The bad-configuration variant wraps an inner error, so its cause is non-null; the reflection
  // and checkpoint variants carry only a message or a hash and have none.
  EXPECT_NE(bad_key.cause(), nullptr);

  ServerError reflection(server_error::ReflectionServer{util::Message("error decoding FileDescriptorSet from buffer")});
  EXPECT_EQ(reflection.display(), "grpc reflection server error: error decoding FileDescriptorSet from buffer");
  EXPECT_EQ(reflection.cause(), nullptr);

  std::array<std::uint8_t, 32> bytes{};
  // Only the first byte is set, yet "ab" comes last in both texts: the hash is printed with its
  // bytes in reverse order.
  bytes[0] = 0xab;
  ServerError checkpoint(server_error::FailedToReachCheckPoint{bitcoin::BlockHash::from_bytes(bytes)});
  EXPECT_EQ(checkpoint.display(),
            "failed to sync to given checkpoint block: 00000000000000000000000000000000000000000000000000000000000000ab");
  EXPECT_EQ(checkpoint.debug(),
            "FailedToReachCheckPoint(00000000000000000000000000000000000000000000000000000000000000ab)");
  EXPECT_EQ(checkpoint.cause(), nullptr);

  ServerError in_use(server_error::StoreInUse{util::Message("/var/lib/selvane")});
  EXPECT_EQ(in_use.display(), "store directory is already in use by another running member: /var/lib/selvane");
  EXPECT_EQ(in_use.debug(), "StoreInUse(\"/var/lib/selvane\")");
}

}  // namespace
}  // namespace selvane::server
