// A port picked free for a member and taken by another process before the
// member binds it: the member ends at once, and the test's start-up helper
// starts it again on new ports, so the test goes on.
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include "member_fixture.h"
#include "proto/selvane.grpc.pb.h"

namespace selvane::testing {
namespace {

TEST_F(MemberProcessTest, AMemberWhosePickedPortIsTakenBeforeItBindsStartsAgainOnANewOne) {
  for (const bool metrics : {false, true}) {
    SCOPED_TRACE(metrics ? "metrics port taken" : "gRPC port taken");
    if (metrics) options_.metrics_port = free_port();
    const int taken = metrics ? *options_.metrics_port : options_.grpc_port;
    // Someone else listens on the port between its pick and the member's bind.
    BusyPort other(taken);

    auto process = start(options_.args(), std::nullopt);
    ASSERT_TRUE(process->wait_for_output(serving_line(metrics))) << process->output();
    EXPECT_NE(metrics ? *options_.metrics_port : options_.grpc_port, taken);

    auto stub = ::selvane::Selvane::NewStub(grpc::CreateChannel(
        "127.0.0.1:" + std::to_string(options_.grpc_port), grpc::InsecureChannelCredentials()));
    grpc::ClientContext context;
    context.set_deadline(std::chrono::system_clock::now() + 30s);
    ::selvane::Empty request, response;
    const auto status = stub->HealthCheck(&context, request, &response);
    EXPECT_TRUE(status.ok()) << status.error_message();

    process->signal(SIGTERM);
    EXPECT_EQ(process->wait_exit(), 0) << process->output();
  }
}

}  // namespace
}  // namespace selvane::testing
