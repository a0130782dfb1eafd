#pragma once
// Three members' services (2-of-3) in one process, each over its own store,
// sharing one Bitcoin node address; optionally each behind a real gRPC
// server on loopback with a client stub. Shared by the signing handler
// tests, the end-to-end test and the service benchmark.
#include <grpcpp/grpcpp.h>

#include <memory>
#include <string>
#include <vector>

#include "../service/service_fixture.h"
#include "../signer/signing_fixture.h"
#include "proto/selvane.grpc.pb.h"
#include "rpc/server.h"
#include "support/loopback_server.h"
#include "wallet/keys.h"

namespace selvane::signing_e2e {

using service::testing::NodeAddress;
using service::testing::ServiceHarness;
using service::testing::ServiceSetup;

inline constexpr std::uint16_t kMembers = 3;
inline constexpr std::uint16_t kThreshold = 2;

// One DKG per process: the slow part of every federation.
inline const signing_test::DkgResult& federation_keys() {
  static const signing_test::DkgResult dkg = signing_test::run_dkg(kMembers, kThreshold);
  return dkg;
}

inline util::SessionId session_id(std::uint8_t tag) {
  util::SessionId id;
  id.bytes.fill(tag);
  return id;
}

inline std::string field(std::span<const std::uint8_t> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

class Federation {
 public:
  enum class Keys { Stored, DkgSession };

  // Keys::Stored: the DKG's key packages are in every member's store.
  // Keys::DkgSession: every member starts with a DKG session instead, member
  // 0 coordinating it, for the members' nodes to relay.
  Federation(NodeAddress node, const bitcoin::BlockHash& start, std::uint32_t depth, Keys keys = Keys::Stored,
             bool telemetry = false) {
    dkg::Members members;
    std::vector<crypto::SecretKey> secrets;
    for (std::uint16_t n = 0; n < kMembers; ++n) {
      secrets.push_back(crypto::SecretKey::random());
      members.emplace(*frost::Identifier::from_member_number(n), secrets.back().public_key());
    }
    for (std::uint16_t n = 0; n < kMembers; ++n) {
      ServiceSetup setup;
      setup.bitcoind = node;
      setup.identifier = n;
      setup.min_signers = kThreshold;
      setup.max_signers = kMembers;
      setup.depth = depth;
      setup.start = start;
      setup.telemetry = telemetry && n == 0;
      if (keys == Keys::DkgSession) {
        using namespace std::chrono_literals;
        auto session = dkg::DkgSession::create(*frost::Identifier::from_member_number(n), secrets[n],
                                               *frost::Identifier::from_member_number(0), members,
                                               dkg::DkgConfig{3s, 3s, 3s, 300s, kMembers, kThreshold}, 1000);
        EXPECT_TRUE(session) << (session ? "" : session.error().display());
        setup.dkg = service::DkgState{std::move(*session), std::nullopt, std::nullopt};
      }
      members_.push_back(std::make_unique<ServiceHarness>(std::move(setup)));
      if (keys == Keys::Stored) store_keys(n);
    }
  }

  void store_keys(std::size_t n) const {
    const auto& dkg = federation_keys();
    EXPECT_TRUE(db(n).store_key_package(dkg.key_packages[n]));
    EXPECT_TRUE(db(n).store_public_key_package(dkg.public_key_package));
  }

  ServiceHarness& member(std::size_t n) { return *members_[n]; }
  service::SelvaneService& service(std::size_t n) { return members_[n]->service(); }
  const database::Database& db(std::size_t n) const { return members_[n]->db(); }
  const frost::Identifier& id(std::size_t n) const { return members_[n]->service().frost_id(); }

  // The members whose commitments the package to sign holds (every member
  // that committed before it froze): the signers of round 2.
  std::vector<std::size_t> signers_of(const bitcoin::Psbt& to_sign) const {
    std::vector<std::size_t> signers;
    for (std::size_t n = 0; n < members_.size(); ++n) {
      if (!to_sign.inputs.empty() && wallet::get_signing_commitment(to_sign.inputs[0], id(n))) signers.push_back(n);
    }
    return signers;
  }

  static const crypto::Point& group_key() { return federation_keys().public_key_package.verifying_key; }
  static bitcoin::Script gateway_script(const util::EvmAddress& address) {
    return signing_test::gateway_script(group_key(), address);
  }
  static bitcoin::Script change_script() { return signing_test::federation_script(group_key()); }

  // The same UTXOs and pending pegouts in every member's store.
  void seed(const std::vector<database::Utxo>& utxos, const std::vector<database::PegoutRequest>& pegouts) const {
    for (std::size_t n = 0; n < members_.size(); ++n) {
      EXPECT_TRUE(db(n).store_utxos(utxos));
      if (!pegouts.empty()) {
        EXPECT_TRUE(db(n).store_pegout_requests(pegouts));
      }
    }
  }

  // Each member behind a gRPC server on a free loopback port (a server that
  // cannot start fails the test).
  void serve() {
    for (auto& m : members_) {
      auto server = ::selvane::testing::start_loopback_server(config::GrpcConfig::defaults(), m->shared());
      auto channel = grpc::CreateChannel("127.0.0.1:" + std::to_string(server->port()),
                                         grpc::InsecureChannelCredentials());
      stubs_.push_back(selvane::Selvane::NewStub(channel));
      servers_.push_back(std::move(server));
    }
  }
  selvane::Selvane::Stub& stub(std::size_t n) { return *stubs_[n]; }

  ~Federation() {
    stubs_.clear();
    for (auto& s : servers_) s->shutdown(std::chrono::seconds(1));
    servers_.clear();
  }

 private:
  std::vector<std::unique_ptr<ServiceHarness>> members_;
  std::vector<std::unique_ptr<rpc::GrpcServer>> servers_;
  std::vector<std::unique_ptr<selvane::Selvane::Stub>> stubs_;
};

// `count` UTXOs of `value` each, alternating between the gateways of two
// EVM addresses and the federation's change output.
inline std::vector<database::Utxo> wallet_utxos(std::size_t count, std::uint64_t value = 100'000) {
  std::vector<database::Utxo> utxos;
  for (std::size_t i = 0; i < count; ++i) {
    database::Utxo u;
    std::array<std::uint8_t, 32> txid{};
    txid.fill(static_cast<std::uint8_t>(i % 251 + 1));
    txid[0] = static_cast<std::uint8_t>(i / 251);
    u.outpoint = {bitcoin::Txid::from_bytes(txid), static_cast<std::uint32_t>(i)};
    switch (i % 3) {
      case 0: u.eth_address = signing_test::evm_address(0x11); break;
      case 1: u.eth_address = signing_test::evm_address(0x22); break;
      default: break;
    }
    u.output = {bitcoin::Amount{value},
                u.eth_address ? Federation::gateway_script(*u.eth_address) : Federation::change_script()};
    utxos.push_back(std::move(u));
  }
  return utxos;
}

// A pending pegout paying `value` to the pay-to-witness-script-hash of OP_TRUE.
inline database::PegoutRequest pegout(std::uint8_t tag, std::uint64_t value, std::uint64_t height = 10) {
  static const bitcoin::Bytes script =
      *util::from_hex("00204ae81572f06e1b88fd5ced7a1a000945432e83e1551e6f721ee9c00b8cc33260");
  return {signing_test::pegout_id(tag), script, value, height, std::nullopt};
}

}  // namespace selvane::signing_e2e
