/*
 * Test fixture and client helpers for the server tests. ServerTest::start or start_with destroys
 * any running server, starts a new loopback one and points channel_ at its port. call() turns a
 * method name into "/selvane.Selvane/<method>" and hands it to raw_call. raw_call drives a generic
 * asynchronous call on its own completion queue one operation at a time and gathers the status,
 * every response message, and the header and trailer metadata into a RawResult. fake_ is made once
 * per test and start() hands the same object to every server it starts, so the calls it records
 * accumulate across restarts within a test.
 */
#pragma once
// A real loopback server over a fake handler object, and a client that can
// send any path and any sequence of raw request messages.
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "fake_selvane.h"
#include "proto/selvane.grpc.pb.h"
#include "rpc/server.h"
#include "../support/loopback_server.h"

namespace selvane::rpc::testing {

// messages holds raw response bytes in arrival order. headers is the server's initial metadata,
// and trailers arrive with the final status.
struct RawResult {
  grpc::Status status;
  std::vector<std::string> messages;
  std::multimap<std::string, std::string> headers;
  std::multimap<std::string, std::string> trailers;
};

// string_ref only views bytes owned by the ClientContext, which is local to raw_call. Copying into
// std::string keeps the metadata usable after the call returns.
inline std::multimap<std::string, std::string> copy_metadata(
    const std::multimap<grpc::string_ref, grpc::string_ref>& from) {
  std::multimap<std::string, std::string> to;
  for (const auto& [k, v] : from) to.emplace(std::string(k.data(), k.size()), std::string(v.data(), v.size()));
  return to;
}

// connection defaults to 0, so connect(port) calls without a second argument all pass the same
// value. The budget test passes 1 to get a connection separate from channel_'s.
inline std::shared_ptr<grpc::Channel> connect(int port, int connection = 0) {
  grpc::ChannelArguments args;
  // A distinct argument gives a connection of its own.
  args.SetInt("selvane.test.connection", connection);
  return grpc::CreateCustomChannel("127.0.0.1:" + std::to_string(port),
                                   grpc::InsecureChannelCredentials(), args);
}

// Sends the messages on the path, half-closes, reads every answer.
inline RawResult raw_call(const std::shared_ptr<grpc::Channel>& channel, const std::string& path,
                          std::vector<grpc::ByteBuffer> messages,
                          const std::function<void(grpc::ClientContext&)>& setup = {}) {
  // channel_ is null until start() runs. The test is marked failed and gets UNAVAILABLE back
  // instead of crashing.
  if (!channel) {
    ADD_FAILURE() << "no channel to call " << path << " on: no server was started";
    return {grpc::Status(grpc::StatusCode::UNAVAILABLE, "no channel"), {}, {}, {}};
  }
  grpc::GenericStub stub(channel);
  grpc::ClientContext ctx;
  // The 60-second deadline bounds every call, so a server that never answers fails the test
  // instead of blocking it.
  ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(60));
  if (setup) setup(ctx);
  grpc::CompletionQueue cq;
  // Every operation is started and then waited for before the next one, so only one is ever
  // outstanding and the tag need not be checked. A false ok means the operation did not complete,
  // for example because the call has ended.
  auto wait = [&cq] {
    void* tag;
    bool ok = false;
    EXPECT_TRUE(cq.Next(&tag, &ok));
    return ok;
  };
  auto call = stub.PrepareCall(&ctx, path, &cq);
  call->StartCall(reinterpret_cast<void*>(1));
  bool open = wait();
  for (auto& buffer : messages) {
    // If the server ends the call before taking every message, writing stops and the code goes on
    // to read whatever was answered.
    if (!open) break;
    call->Write(buffer, reinterpret_cast<void*>(2));
    open = wait();
  }
  if (open) {
    // Half-closing tells the server no more requests follow, which handlers need before they
    // answer.
    call->WritesDone(reinterpret_cast<void*>(3));
    wait();
  }
  RawResult result;
  for (;;) {
    grpc::ByteBuffer in;
    call->Read(&in, reinterpret_cast<void*>(4));
    // Read fails once the server has sent its last message, which ends the loop.
    if (!wait()) break;
    std::vector<grpc::Slice> slices;
    EXPECT_TRUE(in.Dump(&slices).ok());
    std::string bytes;
    // A ByteBuffer may hold several slices; appending them in order rebuilds the message bytes.
    for (const auto& s : slices) bytes.append(reinterpret_cast<const char*>(s.begin()), s.size());
    result.messages.push_back(bytes);
  }
  // Finish is requested after all reads. Both metadata maps are read only after it completes, when
  // the trailers have arrived.
  call->Finish(&result.status, reinterpret_cast<void*>(5));
  wait();
  result.headers = copy_metadata(ctx.GetServerInitialMetadata());
  result.trailers = copy_metadata(ctx.GetServerTrailingMetadata());
  // The queue is shut down and drained to empty before it goes out of scope.
  cq.Shutdown();
  void* tag;
  bool ok;
  while (cq.Next(&tag, &ok)) {
  }
  return result;
}

// Wraps each string in a one-slice ByteBuffer, so tests can pass plain bytes.
inline RawResult raw_call(const std::shared_ptr<grpc::Channel>& channel, const std::string& path,
                          const std::vector<std::string>& messages,
                          const std::function<void(grpc::ClientContext&)>& setup = {}) {
  std::vector<grpc::ByteBuffer> buffers;
  for (const auto& m : messages) {
    grpc::Slice slice(m);
    buffers.emplace_back(&slice, 1);
  }
  return raw_call(channel, path, std::move(buffers), setup);
}

inline std::string path_of(const std::string& method) { return "/selvane.Selvane/" + method; }

class ServerTest : public ::testing::Test {
 protected:
  // A server that cannot start fails the test (by an exception gtest
  // reports): the test's next lines would use it.
  void start(config::GrpcConfig config = config::GrpcConfig::defaults()) {
    // The old server is destroyed before the new one starts, so only one server runs at a time.
    server_.reset();
    // The fake is passed as the handler interface with shared ownership, while the fixture keeps
    // fake_ to inspect the recorded calls.
    server_ = ::selvane::testing::start_loopback_server(config, std::shared_ptr<Selvane>(fake_));
    channel_ = connect(server_->port());
  }
  // Takes ready-made SelvaneServer settings, such as compression choices, instead of building them
  // from fake_.
  void start_with(SelvaneServer settings, config::GrpcConfig config = config::GrpcConfig::defaults()) {
    server_.reset();
    server_ = ::selvane::testing::start_loopback_server(config, settings);
    channel_ = connect(server_->port());
  }
  RawResult call(const std::string& method, const std::vector<std::string>& messages,
                 const std::function<void(grpc::ClientContext&)>& setup = {}) {
    return raw_call(channel_, path_of(method), messages, setup);
  }

  std::shared_ptr<FakeSelvane> fake_ = std::make_shared<FakeSelvane>();
  std::unique_ptr<GrpcServer> server_;
  std::shared_ptr<grpc::Channel> channel_;
};

}  // namespace selvane::rpc::testing
