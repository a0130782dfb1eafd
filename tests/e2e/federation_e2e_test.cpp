// Three members over real gRPC on loopback against a real Bitcoin Core
// regtest node: the DKG relayed by the test as the members' chain nodes
// would, pegins mined to the gateway addresses, one signing session paying
// two pegouts, the transaction mined and finalized by the next checkpoint;
// then a session that is signed and never broadcast, whose pegouts come back
// and are paid once by the next session.
#include <gtest/gtest.h>

#include <deque>
#include <thread>
#include <set>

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

  // DKG, then one pegin of `value` to each of two gateway addresses, mined
  // to depth and reported with the first checkpoint.
  ConsensusCheckpointRequest pegins(std::uint64_t value) {
    relay_dkg();
    const std::vector<std::string> evm = {"0x1111111111111111111111111111111111111111",
                                          "0x2222222222222222222222222222222222222222"};
    std::vector<bitcoin::TxOut> deposits;
    for (const auto& address : evm) {
      GetGatewayAddressRequest r;
      r.set_eth_address(address);
      const auto gateway =
          call(&selvane::Selvane::Stub::GetGatewayAddress, stub(0), r, "GetGatewayAddress").gateway_address();
      const auto info = node_->call("validateaddress", nlohmann::json::array({gateway}));
      deposits.push_back(
          {bitcoin::Amount{value}, bitcoin::Script(*util::from_hex(info["scriptPubKey"].get<std::string>()))});
    }
    const auto pegin_tx = *bitcoin::Txid::from_display_hex(fund(1, deposits));
    node_->mine(1 + kDepth);
    ConsensusCheckpointRequest request;
    for (std::uint32_t vout = 0; vout < 2; ++vout) {
      auto* pegin = request.add_pegins();
      pegin->mutable_outpoint()->set_txid(field(pegin_tx.bytes()));
      pegin->mutable_outpoint()->set_vout(vout);
      pegin->mutable_output()->set_value(deposits[vout].value.to_sat());
      std::string script(1, static_cast<char>(deposits[vout].script_pubkey.size()));
      script += field(deposits[vout].script_pubkey.bytes());
      pegin->mutable_output()->mutable_script_pubkey()->set_script(script);
      pegin->set_eth_address(evm[vout]);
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
      p->set_timestamp(r.timestamp.value_or(0));
    }
  }

  // GetPsbt on member 0, round 1 and round 2 by exactly `members` (the
  // threshold, so that all of them are in the package); the signed PSBT's
  // unsigned transaction.
  bitcoin::Transaction sign(const util::SessionId& session, const std::string& checkpoint_hash,
                            const std::vector<std::size_t>& members) {
    MakeTxRequest make;
    make.set_signing_session_id(field(session.bytes));
    make.set_checkpoint_block_hash(field(block_hash(checkpoint_hash).bytes()));
    const SigningPackage start = call(&selvane::Selvane::Stub::GetPsbt, stub(0), make, "GetPsbt");
    SigningPackageRequest round_request;
    round_request.set_signing_session_id(field(session.bytes));
    round_request.set_psbt(start.psbt());
    for (std::size_t n : members) {
      const SigningPackage mine =
          call(&selvane::Selvane::Stub::GetRound1SigningPackage, stub(n), round_request, "GetRound1SigningPackage");
      call(&selvane::Selvane::Stub::NewRound1SigningPackage, stub(0), mine, "NewRound1SigningPackage");
    }
    ToSignRequest ask;
    ask.set_signing_session_id(field(session.bytes));
    const SigningPackage to_sign = call(&selvane::Selvane::Stub::GetToSignPackage, stub(0), ask, "GetToSignPackage");
    round_request.set_psbt(to_sign.psbt());
    for (std::size_t n : members) {
      const SigningPackage signed_ =
          call(&selvane::Selvane::Stub::GetRound2SigningPackage, stub(n), round_request, "GetRound2SigningPackage");
      call(&selvane::Selvane::Stub::NewRound2SigningPackage, stub(0), signed_, "NewRound2SigningPackage");
    }
    return bitcoin::Psbt::parse(bytes(to_sign.psbt()))->unsigned_tx;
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
    const auto pending = call(&selvane::Selvane::Stub::GetPendingPegouts, stub(n), Empty{}, "GetPendingPegouts");
    for (const auto& p : pending.pending_pegouts()) ids.insert(p.pegout_id());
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

  std::unique_ptr<testing::BitcoinCoreNode> node_;
  std::unique_ptr<Federation> federation_;
};

TEST_F(FederationE2eTest, SigningSessionPaysPegoutsThatTheNextCheckpointFinalizes) {
  // ---- DKG, relayed; every member the same keys -------------------------
  relay_dkg();
  std::set<std::string> public_keys;
  std::map<std::string, std::set<std::string>> gateways;
  const std::vector<std::string> evm = {"0x1111111111111111111111111111111111111111",
                                        "0x2222222222222222222222222222222222222222"};
  for (std::size_t n = 0; n < kMembers; ++n) {
    public_keys.insert(call(&selvane::Selvane::Stub::GetPublicKey, stub(n), Empty{}, "GetPublicKey").publickey());
    for (const auto& address : evm) {
      GetGatewayAddressRequest r;
      r.set_eth_address(address);
      gateways[address].insert(
          call(&selvane::Selvane::Stub::GetGatewayAddress, stub(n), r, "GetGatewayAddress").gateway_address());
    }
  }
  ASSERT_EQ(public_keys.size(), 1u);
  for (const auto& [address, answers] : gateways) ASSERT_EQ(answers.size(), 1u) << address;

  // ---- pegins mined to the gateway addresses ------------------------------
  std::vector<bitcoin::TxOut> deposits;
  for (const auto& address : evm) {
    const auto info = node_->call("validateaddress", nlohmann::json::array({*gateways[address].begin()}));
    deposits.push_back(
        {bitcoin::Amount{60'000'000}, bitcoin::Script(*util::from_hex(info["scriptPubKey"].get<std::string>()))});
  }
  const std::string pegin_txid = fund(1, deposits);
  node_->mine(1 + kDepth);

  ConsensusCheckpointRequest first;
  const auto pegin_tx = *bitcoin::Txid::from_display_hex(pegin_txid);
  for (std::uint32_t vout = 0; vout < 2; ++vout) {
    auto* pegin = first.add_pegins();
    pegin->mutable_outpoint()->set_txid(field(pegin_tx.bytes()));
    pegin->mutable_outpoint()->set_vout(vout);
    pegin->mutable_output()->set_value(deposits[vout].value.to_sat());
    // The script with its length prefix, as the message carries it.
    std::string script(1, static_cast<char>(deposits[vout].script_pubkey.size()));
    script += field(deposits[vout].script_pubkey.bytes());
    pegin->mutable_output()->mutable_script_pubkey()->set_script(script);
    pegin->set_eth_address(evm[vout]);
  }
  const std::vector<database::PegoutRequest> requests = {pegout(1, 30'000'000, 10), pegout(2, 20'000'000, 11)};
  for (const auto& r : requests) {
    auto* p = first.add_pending_pegouts();
    p->set_pegout_id(field(r.id.to_bytes()));
    p->set_spk(field(r.spk));
    p->set_amount(r.value);
    p->set_height(r.korvane_height);
    p->set_timestamp(static_cast<std::uint64_t>(service::testing::unix_now()));
  }
  const std::string first_checkpoint = checkpoint();
  report_checkpoint(first_checkpoint, first);

  // ---- one signing session ----------------------------------------------
  const auto session = session_id(0x42);
  MakeTxRequest make;
  make.set_signing_session_id(field(session.bytes));
  make.set_checkpoint_block_hash(field(block_hash(first_checkpoint).bytes()));
  const SigningPackage start = call(&selvane::Selvane::Stub::GetPsbt, stub(0), make, "GetPsbt");
  ASSERT_FALSE(start.psbt().empty());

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
  ASSERT_TRUE(package);
  std::vector<std::size_t> signers;
  for (std::size_t n = 0; n < kMembers; ++n) {
    if (wallet::get_signing_commitment(package->inputs[0], federation_->id(n))) signers.push_back(n);
  }
  ASSERT_EQ(signers.size(), kThreshold) << "the package to sign keeps the threshold's commitments";

  round_request.set_psbt(to_sign.psbt());
  for (std::size_t n : signers) {
    const SigningPackage signed_ =
        call(&selvane::Selvane::Stub::GetRound2SigningPackage, stub(n), round_request, "GetRound2SigningPackage");
    call(&selvane::Selvane::Stub::NewRound2SigningPackage, stub(0), signed_, "NewRound2SigningPackage");
  }
  FinalizeSigningRequest finish;
  finish.set_signing_session_id(field(session.bytes));
  const FinalizeSigningResponse finalized =
      call(&selvane::Selvane::Stub::FinalizeSigning, stub(0), finish, "FinalizeSigning");
  auto tx = bitcoin::Psbt::parse(bytes(finalized.psbt()))->extract_tx();
  ASSERT_TRUE(tx);
  const std::string txid = tx->txid().to_display_hex();

  // ---- Bitcoin Core took it; mined and finalized by the next checkpoint --
  EXPECT_EQ(node_->call("getrawtransaction", nlohmann::json::array({txid})).get<std::string>(),
            util::to_hex(tx->serialize()));
  node_->mine(1 + kDepth);
  // Broadcasting again now meets the node's "already in the chain" answer.
  call(&selvane::Selvane::Stub::FinalizeSigning, stub(0), finish, "FinalizeSigning again");
  report_checkpoint(checkpoint(), ConsensusCheckpointRequest{});

  for (std::size_t n : signers) {
    GetFinalizedPegoutIdsRequest r;
    r.set_chunk_size(10);
    ClientContext ctx;
    auto reader = stub(n).GetFinalizedPegoutIds(&ctx, r);
    std::set<std::string> ids;
    GetFinalizedPegoutIdsResponse chunk;
    while (reader->Read(&chunk)) {
      for (const auto& p : chunk.data()) ids.insert(p.id());
    }
    ASSERT_TRUE(reader->Finish().ok());
    EXPECT_EQ(ids, (std::set<std::string>{field(requests[0].id.to_bytes()), field(requests[1].id.to_bytes())}))
        << "member " << n;
  }
  GetSigningStatusRequest status_request;
  status_request.set_signing_session_id(field(session.bytes));
  EXPECT_EQ(call(&selvane::Selvane::Stub::GetSigningStatus, stub(0), status_request, "GetSigningStatus").status(),
            SigningStatus::FINALIZED);

  const auto state = [&](std::size_t n) {
    return call(&selvane::Selvane::Stub::GetWalletState, stub(n), Empty{}, "GetWalletState").SerializeAsString();
  };
  EXPECT_EQ(state(signers[0]), state(signers[1]));
  // The spent pegins left the signers' UTXOs, the change output joined
  // them; no pegout is pending.
  for (std::size_t n : signers) {
    const auto utxos = call(&selvane::Selvane::Stub::GetAllUtxos, stub(n), Empty{}, "GetAllUtxos");
    ASSERT_EQ(utxos.utxos_size(), static_cast<int>(2 - tx->inputs.size() + 1)) << "member " << n;
    std::size_t change = 0;
    for (const auto& u : utxos.utxos()) {
      change += u.outpoint().txid() == field(tx->txid().bytes()) ? 1 : 0;
      for (const auto& input : tx->inputs) {
        EXPECT_FALSE(u.outpoint().txid() == field(input.previous_output.txid.bytes()) &&
                     u.outpoint().vout() == input.previous_output.vout);
      }
    }
    EXPECT_EQ(change, 1u) << "member " << n;
    EXPECT_EQ(call(&selvane::Selvane::Stub::GetPendingPegouts, stub(n), Empty{}, "GetPendingPegouts")
                  .pending_pegouts_size(),
              0);
  }
}

TEST_F(FederationE2eTest, AnAbandonedSessionGivesItsPegoutsBackAndIsNeverPaidTwice) {
  const std::vector<std::size_t> signers = {0, 1};
  ConsensusCheckpointRequest first = pegins(60'000'000);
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
  sign(a, checkpoint(), signers);
  ASSERT_TRUE(finalize_signing(a).ok());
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
  const bitcoin::Transaction abandoned = sign(b, checkpoint(), signers);
  for (std::size_t n : signers) EXPECT_TRUE(pending_ids(n).empty()) << "member " << n;

  // A checkpoint mined after it: the node never saw it, its pegout is
  // pending again on every signer, its record stays tracked.
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  node_->mine(1 + kDepth);
  report_checkpoint(checkpoint(), ConsensusCheckpointRequest{});
  for (std::size_t n : signers) {
    EXPECT_EQ(pending_ids(n), std::set<std::string>{fresh_id}) << "member " << n;
    EXPECT_NE(wallet_state(n).tracked_tx_root(), std::string(32, '\0')) << "member " << n;
  }
  // Later checkpoints change nothing.
  node_->mine(1);
  report_checkpoint(checkpoint(), ConsensusCheckpointRequest{});
  for (std::size_t n : signers) EXPECT_EQ(pending_ids(n), std::set<std::string>{fresh_id}) << "member " << n;

  // ---- session C pays it again, spending an input of B ------------------
  const auto c = session_id(0x0c);
  const bitcoin::Transaction replacement = sign(c, checkpoint(), signers);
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
  for (std::size_t n : signers) {
    EXPECT_TRUE(pending_ids(n).empty()) << "member " << n;
    EXPECT_EQ(wallet_state(n).tracked_tx_root(), std::string(32, '\0')) << "member " << n;
  }
  EXPECT_EQ(wallet_state(0).SerializeAsString(), wallet_state(1).SerializeAsString());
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
