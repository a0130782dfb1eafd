// The owners a round package names are checked against the node before
// they are kept, and that check holds up no other session: it runs before
// the nonce slot is taken. A package spending more inputs than a session
// can is refused before anything of it is kept.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "e2e/federation.h"
#include "e2e/scripted_node.h"
#include "wallet/psbt_fields.h"
#include "wallet/session_terms.h"

namespace selvane::signing_e2e {
namespace {

using service::testing::request;
using service::testing::status_of;

// Generous: only a member that never gets there waits this long.
constexpr auto kDeadline = std::chrono::seconds(60);

// The most inputs a package of one change output may spend within the
// session limits.
const std::size_t kLargestPackage = wallet::max_session_inputs(1, 4 * (8 + 1 + 34));

class OwnerChecksTest : public ::testing::Test {
 protected:
  OwnerChecksTest() : federation_(NodeAddress{node_.url()}, node_.tip(), 2) {
    federation_.seed(wallet_utxos(3), {pegout(1, 120'000, 10)});
  }

  SigningPackageRequest package_request(const std::string& psbt, const util::SessionId& session) {
    SigningPackageRequest r;
    r.set_psbt(psbt);
    r.set_signing_session_id(field(session.bytes));
    return r;
  }

  // A package of `inputs` inputs spending outputs the wallet does not hold,
  // each naming an owner of its own.
  static bitcoin::Psbt foreign_package(std::size_t inputs) {
    bitcoin::Transaction tx;
    tx.version = 2;
    for (std::size_t i = 0; i < inputs; ++i) {
      std::array<std::uint8_t, 32> prev{};
      prev.fill(0xc3);
      for (std::size_t b = 0; b < 4; ++b) prev[b] = static_cast<std::uint8_t>(i >> (8 * b));
      tx.inputs.push_back(bitcoin::TxIn{{bitcoin::Txid::from_bytes(prev), 0}, {}, 0xfffffffd, {}});
    }
    tx.outputs.push_back({bitcoin::Amount{1'000}, Federation::change_script()});
    auto psbt = std::move(bitcoin::Psbt::from_unsigned_tx(std::move(tx))).value();
    for (std::size_t i = 0; i < inputs; ++i) {
      util::EvmAddress owner;
      owner.bytes.fill(0x5e);
      for (std::size_t b = 0; b < 4; ++b) owner.bytes[b] = static_cast<std::uint8_t>(i >> (8 * b));
      wallet::put_input_eth_address(psbt.inputs[i], owner);
    }
    return psbt;
  }

  ScriptedNode node_;
  Federation federation_;
};

// Member 1 is handed a package of as many inputs as a session can spend,
// each naming a new owner, and its node holds the first check of an owner
// until the round 1 of another session, on the same member, is answered:
// that round 1 commits while the check is still held.
TEST_F(OwnerChecksTest, CheckingOwnersKeepsNoOtherSessionWaitingOnTheNonceSlot) {
  MakeTxRequest make;
  make.set_signing_session_id(field(session_id(0x02).bytes));
  make.set_checkpoint_block_hash(field(node_.tip().bytes()));
  auto start = federation_.service(0).get_psbt(request(make));
  ASSERT_TRUE(start) << start.error().message;

  std::mutex mutex;
  std::condition_variable changed;
  bool checking = false;
  bool other_answered = false;
  node_.on_call([&](const std::string& method) {
    if (method != "gettxout") return;
    std::unique_lock lock(mutex);
    if (checking) return;
    checking = true;
    changed.notify_all();
    changed.wait_for(lock, kDeadline, [&] { return other_answered; });
  });

  const bitcoin::Psbt package = foreign_package(kLargestPackage);
  const std::string big = field(package.serialize());
  std::atomic<bool> big_answered{false};
  std::thread keeping([&] {
    (void)federation_.service(1).get_round1_signing_package(request(package_request(big, session_id(0x01))));
    big_answered = true;
  });
  bool held = false;
  {
    std::unique_lock lock(mutex);
    held = changed.wait_for(lock, kDeadline, [&] { return checking; });
  }
  EXPECT_TRUE(held) << "the owners of the big package were never checked against the node";
  auto other = federation_.service(1).get_round1_signing_package(
      request(package_request(start->message.psbt(), session_id(0x02))));
  const bool big_done_first = big_answered;
  {
    std::lock_guard lock(mutex);
    other_answered = true;
  }
  changed.notify_all();
  keeping.join();
  node_.on_call({});

  EXPECT_TRUE(other) << other.error().message;
  EXPECT_FALSE(big_done_first) << "the other session's round 1 waited for the big package";
  // The owners it names check against nothing the node holds: none is kept
  // as checked, and a few per input wait for a block.
  const auto kept = federation_.db(1).get_session_tx(package.unsigned_tx.txid()).value();
  ASSERT_TRUE(kept);
  EXPECT_TRUE(kept->inputs.empty());
  EXPECT_EQ(kept->unchecked.size(), kLargestPackage);
}

// One input more than a session can spend: the package is refused at once,
// nothing of it is kept and the node is not asked about its owners.
TEST_F(OwnerChecksTest, APackageBeyondWhatASessionSpendsIsRefusedBeforeAnythingIsKept) {
  std::atomic<int> checks{0};
  node_.on_call([&](const std::string& method) { checks += method == "gettxout" ? 1 : 0; });
  const bitcoin::Psbt package = foreign_package(signer::kMaxSessionInputs + 1);
  const std::string big = field(package.serialize());
  auto reply = federation_.service(1).get_round1_signing_package(request(package_request(big, session_id(0x01))));
  node_.on_call({});
  EXPECT_EQ(status_of(reply).code, grpc::StatusCode::INVALID_ARGUMENT) << status_of(reply).message;
  EXPECT_EQ(checks, 0);
  EXPECT_FALSE(federation_.db(1).get_session_tx(package.unsigned_tx.txid()).value());
}

// The node is asked about a package's inputs once for the whole package,
// and what it showed is kept with the package's record: the same package
// again, or one naming other owners for the same inputs, costs no call.
// Half the inputs spend outputs the node holds (whose script is no
// gateway script: their owners fail), half outputs it does not hold (their
// owners wait, up to four an input).
TEST_F(OwnerChecksTest, APackagesOwnersCostOneRequestOnceAndNoneAgain) {
  constexpr std::size_t kInputs = 40;
  const bitcoin::Psbt package = foreign_package(kInputs);
  for (std::size_t i = 0; i < kInputs; i += 2) {
    const auto& spent = package.unsigned_tx.inputs[i].previous_output;
    node_.set_unspent(spent.txid.to_display_hex() + ":" + std::to_string(spent.vout), true);
  }
  std::atomic<int> asked{0};
  node_.on_call([&](const std::string& method) { asked += method == "gettxout" ? 1 : 0; });
  const auto hand = [&](const bitcoin::Psbt& psbt) {
    (void)federation_.service(1).get_round1_signing_package(
        request(package_request(field(psbt.serialize()), session_id(0x01))));
  };
  const auto requests = [&] { return node_.requests("gettxout"); };

  hand(package);
  EXPECT_EQ(requests(), 1u);
  EXPECT_EQ(asked, static_cast<int>(kInputs));
  hand(package);
  EXPECT_EQ(requests(), 1u) << "the same package asked the node again";
  // Other owners for every input, four rounds of them: those of the
  // outputs the node holds fail against what it showed, those of the
  // others wait until their input's places are full.
  for (std::uint8_t round = 1; round <= 4; ++round) {
    bitcoin::Psbt renamed = package;
    for (std::size_t i = 0; i < kInputs; ++i) {
      util::EvmAddress owner;
      owner.bytes.fill(static_cast<std::uint8_t>(0x90 + round));
      owner.bytes[0] = static_cast<std::uint8_t>(i);
      wallet::put_input_eth_address(renamed.inputs[i], owner);
    }
    hand(renamed);
  }
  node_.on_call({});
  EXPECT_EQ(requests(), 1u) << "owners named again for inputs already checked asked the node";
  EXPECT_EQ(asked, static_cast<int>(kInputs));

  const auto kept = federation_.db(1).get_session_tx(package.unsigned_tx.txid()).value();
  ASSERT_TRUE(kept);
  EXPECT_TRUE(kept->inputs.empty());
  EXPECT_EQ(kept->unchecked.size(), kInputs / 2 * database::kMaxUncheckedOwnersPerInput);
  EXPECT_EQ(kept->spent.size(), kInputs);
}

// Within the input count but beyond the weight a node relays once signed:
// refused alike in both rounds, before anything of it is kept.
TEST_F(OwnerChecksTest, APackageHeavierThanASessionIsRefusedInBothRounds) {
  bitcoin::Psbt package = foreign_package(kLargestPackage);
  package.unsigned_tx.outputs.push_back({bitcoin::Amount{1'000}, Federation::change_script()});
  package.outputs.emplace_back();
  const std::string heavy = field(package.serialize());
  const auto round1 =
      federation_.service(1).get_round1_signing_package(request(package_request(heavy, session_id(0x01))));
  const auto round2 =
      federation_.service(1).get_round2_signing_package(request(package_request(heavy, session_id(0x01))));
  for (const auto* reply : {&round1, &round2}) {
    EXPECT_EQ(status_of(*reply).code, grpc::StatusCode::INVALID_ARGUMENT) << status_of(*reply).message;
    EXPECT_EQ(status_of(*reply).message.rfind("The psbt weighs ", 0), 0u) << status_of(*reply).message;
    EXPECT_NE(status_of(*reply).message.find("; a session weighs at most 400000"), std::string::npos);
  }
  EXPECT_FALSE(federation_.db(1).get_session_tx(package.unsigned_tx.txid()).value());
}

}  // namespace
}  // namespace selvane::signing_e2e
