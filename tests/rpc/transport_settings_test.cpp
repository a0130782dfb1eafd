/*
 * Checks that unapplied_transport_settings names, in order, each configured transport setting the
 * gRPC server cannot apply, and names nothing for settings it applies.
 */
#include "rpc/transport_settings.h"

#include <gmock/gmock.h>

namespace selvane::rpc {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

TEST(UnappliedTransportSettings, EachSettingGRpcCannotHonourIsNamed) {
  config::GrpcConfig applied;
  applied.tcp_nodelay = true;  // what gRPC does anyway
  // The stream window and adaptive window are applied, so they produce no message.
  applied.initial_stream_window_size = 1 << 20;
  applied.http2_adaptive_window = true;
  EXPECT_THAT(unapplied_transport_settings(applied), IsEmpty());

  config::GrpcConfig ignored;
  ignored.tcp_keepalive = config::Duration{60, 0};
  ignored.initial_connection_window_size = 1 << 20;
  ignored.tcp_nodelay = false;
  // Keepalive, the connection window and a false nodelay each produce one message naming the
  // setting, in this order.
  EXPECT_THAT(unapplied_transport_settings(ignored),
              ElementsAre(HasSubstr("tcp-keepalive is not applied"),
                          HasSubstr("initial-connection-window-size is not applied"),
                          HasSubstr("tcp-nodelay = false is not applied")));
}

}  // namespace
}  // namespace selvane::rpc
