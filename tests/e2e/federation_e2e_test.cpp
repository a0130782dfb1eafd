// Three members over real gRPC on loopback against a real Bitcoin Core
// regtest node: the DKG relayed by the test as the members' chain nodes
// would, pegins mined to the gateway addresses, one signing session paying
// two pegouts, the transaction mined and finalized by the next checkpoint.
#include <gtest/gtest.h>

#include <deque>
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

}  // namespace
}  // namespace selvane::signing_e2e
