// Three members over real gRPC on loopback against a real Bitcoin Core
// regtest node: the DKG relayed by the test as the members' chain nodes
// would, pegins mined to the gateway addresses, signing sessions in which
// every member commits and signs, each transaction mined and finalized by a
// later checkpoint, and the members' wallets equal after each; a session
// that is signed and never broadcast gives its pegouts back, and they are
// paid once by the next session.
#include <gtest/gtest.h>

#include <deque>
#include <set>
#include <thread>

#include "e2e/federation.h"
#include "support/bitcoin_core.h"

namespace selvane::signing_e2e {
namespace {

using grpc::ClientContext;

std::span<const std::uint8_t> bytes(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Calls one unary method and requires success.
template <class Req, class Res>
Res call(grpc::Status (selvane::Selvane::Stub::*method)(ClientContext*, const Req&, Res*),
         selvane::Selvane::Stub& stub, const Req& request, const char* what) {
  ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(120));
  Res response;
  const grpc::Status status = (stub.*method)(&ctx, request, &response);
  EXPECT_TRUE(status.ok()) << what << ": " << status.error_code() << " " << status.error_message();
  return response;
}

bitcoin::BlockHash block_hash(const std::string& display_hex) {
  return *bitcoin::BlockHash::from_display_hex(display_hex);
}

class FederationE2eTest : public ::testing::Test {
 protected:
  static constexpr std::uint32_t kDepth = 2;

  void SetUp() override {
    SELVANE_START_BITCOIN_CORE(node_);
    node_->mine(101);
    federation_ = std::make_unique<Federation>(NodeAddress{node_->rpc_url(), node_->user(), node_->password()},
                                               block_hash(node_->tip()), kDepth, Federation::Keys::DkgSession);
    federation_->serve();
  }

  selvane::Selvane::Stub& stub(std::size_t n) { return federation_->stub(n); }

  // What the members' nodes do for the DKG: poll each member, deliver what
  // it sends (and the replies) until every member holds its key package.
  void relay_dkg() {
    for (int round = 0; round < 50; ++round) {
      std::deque<DkgPayload> queue;
      std::size_t finished = 0;
      for (std::size_t n = 0; n < kMembers; ++n) {
        ClientContext ctx;
        DkgPayloads out;
        const grpc::Status s = stub(n).GetDkgPayloads(&ctx, Empty{}, &out);
        if (s.error_code() == grpc::StatusCode::ALREADY_EXISTS) {
          ++finished;
          continue;
        }
        ASSERT_TRUE(s.ok()) << s.error_message();
        for (const auto& p : out.payloads()) queue.push_back(p);
      }
      if (finished == kMembers) return;
      while (!queue.empty()) {
        const DkgPayload payload = queue.front();
        queue.pop_front();
        std::size_t to = kMembers;
        for (std::size_t n = 0; n < kMembers; ++n) {
          if (field(federation_->id(n).serialize()) == payload.recipient()) to = n;
        }
        ASSERT_LT(to, kMembers);
        const DkgPayloads replies = call(&selvane::Selvane::Stub::NewDkgPayload, stub(to), payload, "NewDkgPayload");
        for (const auto& p : replies.payloads()) queue.push_back(p);
      }
    }
    FAIL() << "the DKG did not finish";
  }

  // A transaction spending the coinbase of block `height` (paid to OP_TRUE)
  // to the given outputs, the rest back to OP_TRUE less a fee.
  std::string fund(int height, const std::vector<bitcoin::TxOut>& outputs) {
    const auto hash = node_->call("getblockhash", nlohmann::json::array({height}));
    const auto block = node_->call("getblock", nlohmann::json::array({hash, 1}));
    const auto coinbase = *bitcoin::Txid::from_display_hex(block["tx"][0].get<std::string>());
    bitcoin::Transaction tx;
    bitcoin::TxIn input;
    input.previous_output = {coinbase, 0};
    input.sequence = bitcoin::kSequenceEnableRbfNoLocktime;
    input.witness = {bitcoin::Bytes{0x51}};
    tx.inputs.push_back(input);
    std::uint64_t paid = 0;
    for (const auto& out : outputs) {
      tx.outputs.push_back(out);
      paid += out.value.to_sat();
    }
    tx.outputs.push_back({bitcoin::Amount{50'0000'0000 - paid - 10'000},
                          bitcoin::Script(*util::from_hex(testing::kOpTrueScriptHex))});
    return node_->call("sendrawtransaction", nlohmann::json::array({util::to_hex(tx.serialize())})).get<std::string>();
  }

  // The checkpoint the federation agrees on: `depth` blocks below the tip.
  std::string checkpoint() {
    return node_->call("getblockhash", nlohmann::json::array({node_->height() - static_cast<int>(kDepth)}))
        .get<std::string>();
  }

  void report_checkpoint(const std::string& hash, const ConsensusCheckpointRequest& base) {
    ConsensusCheckpointRequest r = base;
    r.set_checkpoint_block_hash(field(block_hash(hash).bytes()));
    for (std::size_t n = 0; n < kMembers; ++n)
      call(&selvane::Selvane::Stub::NewConsensusCheckpoint, stub(n), r, "NewConsensusCheckpoint");
  }

  // The DKG, then one pegin per EVM address of `value` each, mined to the
  // depth. Gives the first checkpoint's request with the pegins.
  ConsensusCheckpointRequest keys_and_pegins(std::uint64_t value) {
    relay_dkg();
    std::set<std::string> public_keys;
    std::map<std::string, std::set<std::string>> gateways;
    for (std::size_t n = 0; n < kMembers; ++n) {
      public_keys.insert(call(&selvane::Selvane::Stub::GetPublicKey, stub(n), Empty{}, "GetPublicKey").publickey());
      for (const auto& address : evm_) {
        GetGatewayAddressRequest r;
        r.set_eth_address(address);
        gateways[address].insert(
            call(&selvane::Selvane::Stub::GetGatewayAddress, stub(n), r, "GetGatewayAddress").gateway_address());
      }
    }
    EXPECT_EQ(public_keys.size(), 1u);
    for (const auto& [address, answers] : gateways) EXPECT_EQ(answers.size(), 1u) << address;

    std::vector<bitcoin::TxOut> deposits;
    for (const auto& address : evm_) {
      const auto info = node_->call("validateaddress", nlohmann::json::array({*gateways[address].begin()}));
      deposits.push_back(
          {bitcoin::Amount{value}, bitcoin::Script(*util::from_hex(info["scriptPubKey"].get<std::string>()))});
    }
    const auto pegin_tx = *bitcoin::Txid::from_display_hex(fund(1, deposits));
    node_->mine(1 + kDepth);

    ConsensusCheckpointRequest request;
    for (std::uint32_t vout = 0; vout < deposits.size(); ++vout) {
      auto* pegin = request.add_pegins();
      pegin->mutable_outpoint()->set_txid(field(pegin_tx.bytes()));
      pegin->mutable_outpoint()->set_vout(vout);
      pegin->mutable_output()->set_value(deposits[vout].value.to_sat());
      // The script with its length prefix, as the message carries it.
      std::string script(1, static_cast<char>(deposits[vout].script_pubkey.size()));
      script += field(deposits[vout].script_pubkey.bytes());
      pegin->mutable_output()->mutable_script_pubkey()->set_script(script);
      pegin->set_eth_address(evm_[vout]);
    }
    return request;
  }

  static void add_pegouts(ConsensusCheckpointRequest& request, const std::vector<database::PegoutRequest>& pegouts) {
    for (const auto& r : pegouts) {
      auto* p = request.add_pending_pegouts();
      p->set_pegout_id(field(r.id.to_bytes()));
      p->set_spk(field(r.spk));
      p->set_amount(r.value);
      p->set_height(r.korvane_height);
      p->set_timestamp(r.timestamp.value_or(static_cast<std::uint64_t>(service::testing::unix_now())));
    }
  }

  struct Signed {
    std::string to_sign;  // the package to sign as handed out
    bitcoin::Psbt finalized;
    bitcoin::Transaction tx;
  };

  // One session at `checkpoint_hash`: every member commits and signs, the
  // coordinator (member 0) broadcasts.
  Signed sign_session(const util::SessionId& session, const std::string& checkpoint_hash) {
    const std::string to_sign = sign_only(session, checkpoint_hash);
    if (to_sign.empty()) return {};
    FinalizeSigningRequest finish;
    finish.set_signing_session_id(field(session.bytes));
    const FinalizeSigningResponse finalized =
        call(&selvane::Selvane::Stub::FinalizeSigning, stub(0), finish, "FinalizeSigning");
    auto psbt = bitcoin::Psbt::parse(bytes(finalized.psbt()));
    EXPECT_TRUE(psbt);
    if (!psbt) return {};
    auto tx = psbt->extract_tx();
    EXPECT_TRUE(tx);
    if (!tx) return {};
    return {to_sign, std::move(*psbt), std::move(*tx)};
  }

  // The rounds of a session without its FinalizeSigning: the package to sign.
  std::string sign_only(const util::SessionId& session, const std::string& checkpoint_hash) {
    MakeTxRequest make;
    make.set_signing_session_id(field(session.bytes));
    make.set_checkpoint_block_hash(field(block_hash(checkpoint_hash).bytes()));
    const SigningPackage start = call(&selvane::Selvane::Stub::GetPsbt, stub(0), make, "GetPsbt");
    EXPECT_FALSE(start.psbt().empty());

    SigningPackageRequest round_request;
    round_request.set_signing_session_id(field(session.bytes));
    round_request.set_psbt(start.psbt());
    for (std::size_t n = 0; n < kMembers; ++n) {
      const SigningPackage mine =
          call(&selvane::Selvane::Stub::GetRound1SigningPackage, stub(n), round_request, "GetRound1SigningPackage");
      call(&selvane::Selvane::Stub::NewRound1SigningPackage, stub(0), mine, "NewRound1SigningPackage");
    }
    ToSignRequest ask;
    ask.set_signing_session_id(field(session.bytes));
    const SigningPackage to_sign = call(&selvane::Selvane::Stub::GetToSignPackage, stub(0), ask, "GetToSignPackage");
    auto package = bitcoin::Psbt::parse(bytes(to_sign.psbt()));
    EXPECT_TRUE(package);
    if (!package) return {};
    for (const auto& input : package->inputs)
      EXPECT_EQ(wallet::get_signing_commitments(input).size(), kMembers) << "every committer signs";

    round_request.set_psbt(to_sign.psbt());
    for (std::size_t n = 0; n < kMembers; ++n) {
      const SigningPackage signed_ =
          call(&selvane::Selvane::Stub::GetRound2SigningPackage, stub(n), round_request, "GetRound2SigningPackage");
      call(&selvane::Selvane::Stub::NewRound2SigningPackage, stub(0), signed_, "NewRound2SigningPackage");
    }
    return to_sign.psbt();
  }

  grpc::Status finalize_signing(const util::SessionId& session) {
    FinalizeSigningRequest finish;
    finish.set_signing_session_id(field(session.bytes));
    ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(120));
    FinalizeSigningResponse response;
    return stub(0).FinalizeSigning(&ctx, finish, &response);
  }

  std::set<std::string> pending_ids(std::size_t n) {
    std::set<std::string> ids;
    const auto answer = call(&selvane::Selvane::Stub::GetPendingPegouts, stub(n), Empty{}, "GetPendingPegouts");
    for (const auto& p : answer.pending_pegouts()) ids.insert(p.pegout_id());
    return ids;
  }

  WalletStateResponse wallet_state(std::size_t n) {
    return call(&selvane::Selvane::Stub::GetWalletState, stub(n), Empty{}, "GetWalletState");
  }

  // How many transactions of the active chain pay `script`.
  int payments_to(const bitcoin::Bytes& script) {
    int count = 0;
    for (int h = 1; h <= node_->height(); ++h) {
      const auto hash = node_->call("getblockhash", nlohmann::json::array({h}));
      const auto block = node_->call("getblock", nlohmann::json::array({hash, 2}));
      for (const auto& tx : block["tx"]) {
        bool pays = false;
        for (const auto& out : tx["vout"]) pays |= out["scriptPubKey"]["hex"] == util::to_hex(script);
        count += pays ? 1 : 0;
      }
    }
    return count;
  }

  std::set<std::string> finalized_ids(std::size_t n) {
    GetFinalizedPegoutIdsRequest r;
    r.set_chunk_size(10);
    ClientContext ctx;
    auto reader = stub(n).GetFinalizedPegoutIds(&ctx, r);
    std::set<std::string> ids;
    GetFinalizedPegoutIdsResponse chunk;
    while (reader->Read(&chunk)) {
      for (const auto& p : chunk.data()) ids.insert(p.id());
    }
    EXPECT_TRUE(reader->Finish().ok());
    return ids;
  }

  std::size_t pending(std::size_t n) {
    return static_cast<std::size_t>(
        call(&selvane::Selvane::Stub::GetPendingPegouts, stub(n), Empty{}, "GetPendingPegouts").pending_pegouts_size());
  }

  // Nothing pending or tracked on any member, and one wallet state.
  void expect_settled(const char* when) {
    std::set<std::string> states;
    for (std::size_t n = 0; n < kMembers; ++n) {
      EXPECT_EQ(pending(n), 0u) << when << ", member " << n;
      EXPECT_EQ(federation_->db(n).get_tracked_txs()->size(), 0u) << when << ", member " << n;
      states.insert(call(&selvane::Selvane::Stub::GetWalletState, stub(n), Empty{}, "GetWalletState").SerializeAsString());
    }
    EXPECT_EQ(states.size(), 1u) << when;
  }

  int confirmations(const bitcoin::Transaction& tx) {
    const auto verbose = node_->call("getrawtransaction", nlohmann::json::array({tx.txid().to_display_hex(), true}));
    return verbose.contains("confirmations") ? verbose["confirmations"].get<int>() : 0;
  }

  const std::vector<std::string> evm_ = {"0x1111111111111111111111111111111111111111",
                                         "0x2222222222222222222222222222222222222222"};
  std::unique_ptr<testing::BitcoinCoreNode> node_;
  std::unique_ptr<Federation> federation_;
};

std::vector<util::PegoutId> pegout_ids_paid(const bitcoin::Psbt& psbt) {
  std::vector<util::PegoutId> ids;
  for (const auto& output : psbt.outputs) {
    if (auto id = wallet::get_output_pegout_id(output)) ids.push_back(*id);
  }
  return ids;
}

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
