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

  // Starts the program with `args`; with `open_files`, under that soft and
  // hard limit on descriptors.
  std::unique_ptr<MemberProcess> start(std::vector<std::string> args, std::optional<int> open_files) const {
    std::filesystem::path program = kProgram;
    if (open_files) {
      const std::string limit = std::to_string(*open_files);
      args.insert(args.begin(), {"--nofile=" + limit + ":" + limit, "--", kProgram.string()});
      program = kPrlimit;
    }
    auto process = std::make_unique<MemberProcess>(program, args, dir_ / "member.log");
    EXPECT_TRUE(process->started());
    return process;
  }

  static inline StandinNode* node_ = nullptr;
  std::filesystem::path dir_;
  std::unique_ptr<Federation> federation_;
  MemberOptions options_;
};

}  // namespace selvane::testing
