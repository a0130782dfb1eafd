// Three members over real gRPC on loopback against a real Bitcoin Core
// regtest node: the DKG relayed by the test as the members' chain nodes
// would, pegins mined to the gateway addresses, signing sessions in which
// every member commits and signs, each transaction mined and finalized by a
// later checkpoint, and the members' wallets equal after each; a session
// that is signed and never broadcast gives its pegouts back, and they are
// paid once by the next session.
#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "e2e/federation_e2e.h"

namespace selvane::signing_e2e {
namespace {

using grpc::ClientContext;

TEST_F(FederationE2eTest, TwoSessionsInARowAreSignedByEveryMemberAndLeaveEqualWallets) {
  ConsensusCheckpointRequest first = keys_and_pegins(60'000'000);
  const std::vector<database::PegoutRequest> requests = {pegout(1, 30'000'000, 10), pegout(2, 20'000'000, 11)};
  add_pegouts(first, requests);
  report_checkpoint(checkpoint(), first);

  // ---- the first session -------------------------------------------------
  const auto session = session_id(0x42);
  const Signed one = sign_session(session, checkpoint());
  ASSERT_FALSE(one.to_sign.empty());
  EXPECT_EQ(node_->call("getrawtransaction", nlohmann::json::array({one.tx.txid().to_display_hex()})).get<std::string>(),
            util::to_hex(one.tx.serialize()));
  // Every member tracks it and no longer has its pegouts pending.
  for (std::size_t n = 0; n < kMembers; ++n) {
    EXPECT_EQ(pending(n), 0u) << "member " << n;
    EXPECT_EQ(federation_->db(n).get_tracked_txs()->size(), 1u) << "member " << n;
  }
  node_->mine(1 + kDepth);
  // Broadcasting again now meets the node's "already in the chain" answer.
  FinalizeSigningRequest finish;
  finish.set_signing_session_id(field(session.bytes));
  call(&selvane::Selvane::Stub::FinalizeSigning, stub(0), finish, "FinalizeSigning again");
  report_checkpoint(checkpoint(), ConsensusCheckpointRequest{});
  expect_settled("after the first session");
  // The package to sign stays the same once its pegouts are finalized.
  ToSignRequest ask;
  ask.set_signing_session_id(field(session.bytes));
  EXPECT_EQ(call(&selvane::Selvane::Stub::GetToSignPackage, stub(0), ask, "GetToSignPackage again").psbt(), one.to_sign);

  const std::set<std::string> first_ids = {field(requests[0].id.to_bytes()), field(requests[1].id.to_bytes())};
  for (std::size_t n = 0; n < kMembers; ++n) EXPECT_EQ(finalized_ids(n), first_ids) << "member " << n;
  GetSigningStatusRequest status_request;
  status_request.set_signing_session_id(field(session.bytes));
  EXPECT_EQ(call(&selvane::Selvane::Stub::GetSigningStatus, stub(0), status_request, "GetSigningStatus").status(),
            SigningStatus::FINALIZED);
  // The spent pegins left every member's UTXOs, the change output joined them.
  for (std::size_t n = 0; n < kMembers; ++n) {
    const auto utxos = call(&selvane::Selvane::Stub::GetAllUtxos, stub(n), Empty{}, "GetAllUtxos");
    ASSERT_EQ(utxos.utxos_size(), static_cast<int>(2 - one.tx.inputs.size() + 1)) << "member " << n;
    std::size_t change = 0;
    for (const auto& u : utxos.utxos()) {
      change += u.outpoint().txid() == field(one.tx.txid().bytes()) ? 1 : 0;
      for (const auto& input : one.tx.inputs) {
        EXPECT_FALSE(u.outpoint().txid() == field(input.previous_output.txid.bytes()) &&
                     u.outpoint().vout() == input.previous_output.vout);
      }
    }
    EXPECT_EQ(change, 1u) << "member " << n;
  }

  // ---- the second session, with a new pegout -----------------------------
  node_->mine(1);
  ConsensusCheckpointRequest later;
  const database::PegoutRequest third = pegout(3, 15'000'000, 12);
  add_pegouts(later, {third});
  report_checkpoint(checkpoint(), later);
  for (std::size_t n = 0; n < kMembers; ++n) EXPECT_EQ(pending(n), 1u) << "member " << n;
  const Signed two = sign_session(session_id(0x43), checkpoint());
  ASSERT_FALSE(two.to_sign.empty());
  node_->mine(1 + kDepth);
  report_checkpoint(checkpoint(), ConsensusCheckpointRequest{});
  expect_settled("after the second session");

  // Each pegout paid by exactly one transaction, and both confirmed.
  EXPECT_GE(confirmations(one.tx), 1);
  EXPECT_GE(confirmations(two.tx), 1);
  std::map<util::PegoutId, int> paid;
  for (const auto* done : {&one, &two})
    for (const auto& id : pegout_ids_paid(done->finalized)) ++paid[id];
  EXPECT_EQ(paid, (std::map<util::PegoutId, int>{{requests[0].id, 1}, {requests[1].id, 1}, {third.id, 1}}));
  std::set<std::string> all_ids = first_ids;
  all_ids.insert(field(third.id.to_bytes()));
  for (std::size_t n = 0; n < kMembers; ++n) EXPECT_EQ(finalized_ids(n), all_ids) << "member " << n;
}

// 502 pending pegouts: the session pays the 500 oldest with a change output,
// every member signs it, Bitcoin Core takes it, and the 2 youngest stay
// pending everywhere.
TEST_F(FederationE2eTest, FullBatchOf500PegoutsAndItsChangeIsSigned) {
  ConsensusCheckpointRequest first = keys_and_pegins(60'000'000);
  std::vector<database::PegoutRequest> requests;
  for (std::uint32_t i = 0; i < 502; ++i) {
    database::PegoutRequest r = pegout(1, 20'000, 1000 + i);
    r.id.tx_hash.fill(0xab);
    r.id.tx_hash[0] = static_cast<std::uint8_t>(i >> 8);
    r.id.tx_hash[1] = static_cast<std::uint8_t>(i & 0xff);
    r.id.index = i;
    requests.push_back(std::move(r));
  }
  add_pegouts(first, requests);
  report_checkpoint(checkpoint(), first);

  const Signed batch = sign_session(session_id(0x50), checkpoint());
  ASSERT_FALSE(batch.to_sign.empty());
  ASSERT_EQ(batch.tx.outputs.size(), 501u);
  const std::vector<util::PegoutId> paid = pegout_ids_paid(batch.finalized);
  EXPECT_EQ(std::set<util::PegoutId>(paid.begin(), paid.end()).size(), 500u);
  for (const auto& id : paid) EXPECT_LT(id.index, 500u);
  node_->mine(1);
  EXPECT_GE(confirmations(batch.tx), 1);
  for (std::size_t n = 0; n < kMembers; ++n) {
    const auto left = call(&selvane::Selvane::Stub::GetPendingPegouts, stub(n), Empty{}, "GetPendingPegouts");
    std::set<std::string> ids;
    for (const auto& p : left.pending_pegouts()) ids.insert(p.pegout_id());
    EXPECT_EQ(ids, (std::set<std::string>{field(requests[500].id.to_bytes()), field(requests[501].id.to_bytes())}))
        << "member " << n;
  }
}

TEST_F(FederationE2eTest, AnAbandonedSessionGivesItsPegoutsBackAndIsNeverPaidTwice) {
  ConsensusCheckpointRequest first = keys_and_pegins(60'000'000);
  // Requested at the epoch and 100 days ago: kept as finalized from their
  // finalization, not from their request.
  // Each pegout to a script of its own, to count its payments on the chain.
  const auto own_script = [](std::uint8_t tag) {
    bitcoin::Bytes script = {0x51, 0x20};
    script.resize(34, tag);
    return script;
  };
  auto at_epoch = pegout(1, 10'000'000, 10);
  at_epoch.spk = own_script(0x11);
  at_epoch.timestamp = 0;
  auto long_ago = pegout(2, 10'000'000, 11);
  long_ago.spk = own_script(0x22);
  long_ago.timestamp = static_cast<std::uint64_t>(service::testing::unix_now()) - 100 * 86'400;
  const std::vector<database::PegoutRequest> old_requests = {at_epoch, long_ago};
  add_pegouts(first, old_requests);
  report_checkpoint(checkpoint(), first);

  // ---- session A pays them and is finalized -----------------------------
  const auto a = session_id(0x0a);
  ASSERT_FALSE(sign_session(a, checkpoint()).to_sign.empty());
  node_->mine(1 + kDepth);
  report_checkpoint(checkpoint(), ConsensusCheckpointRequest{});

  // ---- session B is signed and never finalized --------------------------
  auto fresh = pegout(3, 5'000'000, 12);
  fresh.spk = own_script(0x33);
  const std::string fresh_id = field(fresh.id.to_bytes());
  ConsensusCheckpointRequest with_fresh;
  add_pegouts(with_fresh, {fresh});
  report_checkpoint(checkpoint(), with_fresh);
  const auto b = session_id(0x0b);
  const auto abandoned_package = bitcoin::Psbt::parse(bytes(sign_only(b, checkpoint())));
  ASSERT_TRUE(abandoned_package);
  const bitcoin::Transaction abandoned = abandoned_package->unsigned_tx;
  for (std::size_t n = 0; n < kMembers; ++n) EXPECT_TRUE(pending_ids(n).empty()) << "member " << n;

  // A checkpoint mined after it: the node never saw it, its pegout is
  // pending again on every signer, its record stays tracked.
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  node_->mine(1 + kDepth);
  report_checkpoint(checkpoint(), ConsensusCheckpointRequest{});
  for (std::size_t n = 0; n < kMembers; ++n) {
    EXPECT_EQ(pending_ids(n), std::set<std::string>{fresh_id}) << "member " << n;
    EXPECT_NE(wallet_state(n).tracked_tx_root(), std::string(32, '\0')) << "member " << n;
  }
  // Later checkpoints change nothing.
  node_->mine(1);
  report_checkpoint(checkpoint(), ConsensusCheckpointRequest{});
  for (std::size_t n = 0; n < kMembers; ++n) EXPECT_EQ(pending_ids(n), std::set<std::string>{fresh_id}) << "member " << n;

  // ---- session C pays it again, spending an input of B ------------------
  const auto c = session_id(0x0c);
  const auto replacement_package = bitcoin::Psbt::parse(bytes(sign_only(c, checkpoint())));
  ASSERT_TRUE(replacement_package);
  const bitcoin::Transaction replacement = replacement_package->unsigned_tx;
  std::set<bitcoin::OutPoint> abandoned_inputs;
  for (const auto& input : abandoned.inputs) abandoned_inputs.insert(input.previous_output);
  bool conflicts = false;
  for (const auto& input : replacement.inputs) conflicts |= abandoned_inputs.contains(input.previous_output);
  EXPECT_TRUE(conflicts) << "the new payment must conflict with the abandoned one";
  ASSERT_TRUE(finalize_signing(c).ok());
  node_->mine(1);

  // Someone finalizes the abandoned session after all. It is either the
  // very transaction C built (same inputs and outputs) or one that conflicts
  // with it: the chain holds one payment either way (checked below).
  finalize_signing(b);
  node_->mine(kDepth + 1);
  report_checkpoint(checkpoint(), ConsensusCheckpointRequest{});

  // ---- the old pegouts delivered again stay finalized and unpaid --------
  ConsensusCheckpointRequest again;
  add_pegouts(again, old_requests);
  report_checkpoint(checkpoint(), again);
  for (std::size_t n = 0; n < kMembers; ++n) {
    EXPECT_TRUE(pending_ids(n).empty()) << "member " << n;
    EXPECT_EQ(wallet_state(n).tracked_tx_root(), std::string(32, '\0')) << "member " << n;
  }
  for (std::size_t n = 1; n < kMembers; ++n)
    EXPECT_EQ(wallet_state(0).SerializeAsString(), wallet_state(n).SerializeAsString()) << "member " << n;
  MakeTxRequest nothing;
  nothing.set_signing_session_id(field(session_id(0x0d).bytes));
  nothing.set_checkpoint_block_hash(field(block_hash(checkpoint()).bytes()));
  ClientContext ctx;
  SigningPackage unused;
  const grpc::Status refused = stub(0).GetPsbt(&ctx, nothing, &unused);
  EXPECT_FALSE(refused.ok()) << "nothing is left to pay";
  // Each pegout was paid by exactly one confirmed transaction.
  for (const auto& r : {at_epoch, long_ago, fresh}) EXPECT_EQ(payments_to(r.spk), 1);
}

}  // namespace
}  // namespace selvane::signing_e2e
