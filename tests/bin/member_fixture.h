#pragma once
// A member run as a process, in a folder of its own, against a stand-in node
// that the suite shares.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <system_error>
#include <vector>

#include "bitcoind/standin_node.h"
#include "member_process.h"

namespace selvane::testing {

inline const std::filesystem::path kProgram = SELVANE_PROGRAM;
inline const std::filesystem::path kPrlimit = "/usr/bin/prlimit";

class MemberProcessTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { node_ = new StandinNode(); }
  static void TearDownTestSuite() {
    delete node_;
    node_ = nullptr;
  }

  void SetUp() override {
    std::random_device random;
    dir_ = std::filesystem::temp_directory_path() / ("selvane-member-" + std::to_string(random()));
    federation_ = std::make_unique<Federation>(dir_);
    options_.db = dir_ / "db";
    options_.federation_file = federation_->federation_file();
    options_.p2p_key = federation_->key_file(0);
    options_.grpc_port = free_port();
    options_.node_url = node_->url();
    options_.node_user = node_->user();
    options_.node_password = node_->password();
  }
  void TearDown() override {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  // Starts the program with `args` (options_.args() and more); with
  // `open_files`, under that soft and hard limit on descriptors. Returns once
  // the member has bound its ports or ended; when a port picked free was
  // taken before the member bound it, the member starts again on new ports,
  // in `options_` and in `args`.
  std::unique_ptr<MemberProcess> start(std::vector<std::string> args, std::optional<int> open_files) {
    MemberOptions given = options_;
    auto process = start_member(options_, [&](const MemberOptions& options) {
      repoint(args, given, options);
      given = options;
      return launch(args, open_files);
    });
    EXPECT_TRUE(process->started());
    return process;
  }

  std::unique_ptr<MemberProcess> launch(std::vector<std::string> args, std::optional<int> open_files) const {
    std::filesystem::path program = kProgram;
    if (open_files) {
      const std::string limit = std::to_string(*open_files);
      args.insert(args.begin(), {"--nofile=" + limit + ":" + limit, "--", kProgram.string()});
      program = kPrlimit;
    }
    return std::make_unique<MemberProcess>(program, args, dir_ / "member.log");
  }

  // Moves the ports in `args` that were those of `from` to those of `to`.
  static void repoint(std::vector<std::string>& args, const MemberOptions& from, const MemberOptions& to) {
    for (std::size_t i = 0; i + 1 < args.size(); ++i) {
      if (args[i] == "--address" && args[i + 1] == "127.0.0.1:" + std::to_string(from.grpc_port)) {
        args[i + 1] = "127.0.0.1:" + std::to_string(to.grpc_port);
      }
      if (args[i] == "--metrics-port" && from.metrics_port && args[i + 1] == std::to_string(*from.metrics_port)) {
        args[i + 1] = std::to_string(to.metrics_port.value_or(0));
      }
    }
  }

  static inline StandinNode* node_ = nullptr;
  std::filesystem::path dir_;
  std::unique_ptr<Federation> federation_;
  MemberOptions options_;
};

}  // namespace selvane::testing
