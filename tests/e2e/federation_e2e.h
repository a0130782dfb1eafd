#pragma once
// The end-to-end fixture: three members over real gRPC on loopback against a
// real Bitcoin Core regtest node, and the test in the place of the members'
// chain nodes. Each chain-node action is one helper: a checkpoint reported to
// any subset of the members, and every step of a signing session (GetPsbt,
// the round packages, the package to sign, FinalizeSigning) with any member
// as the coordinator.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <deque>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "config/cli.h"
#include "e2e/federation.h"
#include "signer/charge_check.h"
#include "support/bitcoin_core.h"
#include "wallet/coin_selection.h"
#include "wallet/session_funds.h"
#include "wallet/session_terms.h"

namespace selvane::signing_e2e {

inline std::span<const std::uint8_t> bytes(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Calls one unary method; the status, the answer in `response`.
template <class Req, class Res>
grpc::Status invoke(grpc::Status (selvane::Selvane::Stub::*method)(grpc::ClientContext*, const Req&, Res*),
                    selvane::Selvane::Stub& stub, const Req& request, Res* response) {
  grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(120));
  return (stub.*method)(&ctx, request, response);
}

// Calls one unary method and requires success.
template <class Req, class Res>
Res call(grpc::Status (selvane::Selvane::Stub::*method)(grpc::ClientContext*, const Req&, Res*),
         selvane::Selvane::Stub& stub, const Req& request, const char* what) {
  Res response;
  const grpc::Status status = invoke(method, stub, request, &response);
  EXPECT_TRUE(status.ok()) << what << ": " << status.error_code() << " " << status.error_message();
  return response;
}

inline std::string status_text(const grpc::Status& status) {
  return std::to_string(status.error_code()) + " " + status.error_message();
}

inline bitcoin::BlockHash block_hash(const std::string& display_hex) {
  return *bitcoin::BlockHash::from_display_hex(display_hex);
}

inline std::vector<util::PegoutId> pegout_ids_paid(const bitcoin::Psbt& psbt) {
  std::vector<util::PegoutId> ids;
  for (const auto& output : psbt.outputs) {
    if (auto id = wallet::get_output_pegout_id(output)) ids.push_back(*id);
  }
  return ids;
}

// A pegout as the messages show it: "pegout 11" for the one of tag 0x11.
inline std::string name_of(const std::string& id) {
  return id.empty() ? std::string("pegout ?") : "pegout " + util::to_hex(bytes(id.substr(id.size() - 1)));
}

inline std::set<std::string> names_of(const std::set<std::string>& ids) {
  std::set<std::string> names;
  for (const auto& id : ids) names.insert(name_of(id));
  return names;
}

inline std::set<std::string> ids_of(const std::vector<database::PegoutRequest>& pegouts) {
  std::set<std::string> ids;
  for (const auto& r : pegouts) ids.insert(field(r.id.to_bytes()));
  return ids;
}

inline std::set<std::string> ids_paid(const bitcoin::Psbt& psbt) {
  std::set<std::string> ids;
  for (const auto& id : pegout_ids_paid(psbt)) ids.insert(field(id.to_bytes()));
  return ids;
}

inline bitcoin::Psbt parsed(const std::string& package) {
  auto psbt = bitcoin::Psbt::parse(bytes(package));
  EXPECT_TRUE(psbt) << "a session PSBT that does not parse";
  return psbt ? std::move(*psbt) : bitcoin::Psbt{};
}

// Whether `tx` spends an outpoint `other` spends: at most one of them can
// confirm.
inline bool spends_an_input_of(const bitcoin::Transaction& tx, const bitcoin::Transaction& other) {
  std::set<bitcoin::OutPoint> spent;
  for (const auto& input : other.inputs) spent.insert(input.previous_output);
  for (const auto& input : tx.inputs)
    if (spent.contains(input.previous_output)) return true;
  return false;
}

// GetPsbt's answer when no pending request is payable.
inline constexpr const char* kNothingPayable =
    "internal error: Coordination error: coin selection error: No viable outputs after applying fees and filtering "
    "dust";

class FederationE2eTest : public ::testing::Test {
 protected:
  static constexpr std::uint32_t kDepth = 2;
  using Members = std::vector<std::size_t>;

  static Members every_member() {
    Members all;
    for (std::size_t n = 0; n < kMembers; ++n) all.push_back(n);
    return all;
  }

  void SetUp() override {
    SELVANE_START_BITCOIN_CORE(node_);
    // The first 101 blocks are dated ten minutes back. A block's time must
    // pass the median of the eleven before it, so a hundred blocks mined in
    // one second would run ahead of the clock; from here on a block carries
    // the clock's time, which is what decides whether a signed transaction
    // is older than a checkpoint.
    node_->call("setmocktime", nlohmann::json::array({service::testing::unix_now() - 600}));
    node_->mine(101);
    node_->call("setmocktime", nlohmann::json::array({0}));
    federation_ = std::make_unique<Federation>(NodeAddress{node_->rpc_url(), node_->user(), node_->password()},
                                               block_hash(node_->tip()), kDepth, Federation::Keys::DkgSession);
    federation_->serve();
  }

  selvane::Selvane::Stub& stub(std::size_t n) { return federation_->stub(n); }

  // ---- the chain --------------------------------------------------------

  // Mines `count` blocks, then waits until the clock has reached the tip's
  // time: a transaction signed from now on is never older than these blocks.
  void mine_blocks(int count) {
    node_->mine(count);
    const auto header = node_->call("getblockheader", nlohmann::json::array({node_->tip()}));
    const auto time = header["time"].get<std::int64_t>();
    while (service::testing::unix_now() < time) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }

  // Mines `count` blocks dated strictly after every transaction signed so
  // far, so that a checkpoint among them examines those transactions.
  void mine_after_signing(int count) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    mine_blocks(count);
  }

  // What the members' nodes do for the DKG: poll each member, deliver what
  // it sends (and the replies) until every member holds its key package.
  void relay_dkg() {
    for (int round = 0; round < 50; ++round) {
      std::deque<DkgPayload> queue;
      std::size_t finished = 0;
      for (std::size_t n = 0; n < kMembers; ++n) {
        grpc::ClientContext ctx;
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

  // The chain nodes of `to` hand over checkpoint `hash` with what `base`
  // carries (pegins, pegouts).
  void report_checkpoint(const std::string& hash, const ConsensusCheckpointRequest& base,
                         const Members& to = every_member()) {
    ConsensusCheckpointRequest r = base;
    r.set_checkpoint_block_hash(field(block_hash(hash).bytes()));
    for (const std::size_t n : to) {
      Empty done;
      const grpc::Status status = invoke(&selvane::Selvane::Stub::NewConsensusCheckpoint, stub(n), r, &done);
      EXPECT_TRUE(status.ok()) << "NewConsensusCheckpoint on member " << n << ": " << status_text(status);
    }
  }

  // The DKG, then one pegin per EVM address of `value` each, mined to the
  // depth. Gives the first checkpoint's request with the pegins.
  ConsensusCheckpointRequest keys_and_pegins(std::uint64_t value) { return keys_and_pegins({value, value}); }

  // The same with one pegin per value, to the EVM addresses in turn.
  ConsensusCheckpointRequest keys_and_pegins(const std::vector<std::uint64_t>& values) {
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
    for (std::size_t i = 0; i < values.size(); ++i) {
      const auto info =
          node_->call("validateaddress", nlohmann::json::array({*gateways[evm_[i % evm_.size()]].begin()}));
      deposits.push_back(
          {bitcoin::Amount{values[i]}, bitcoin::Script(*util::from_hex(info["scriptPubKey"].get<std::string>()))});
    }
    const auto pegin_tx = *bitcoin::Txid::from_display_hex(fund(1, deposits));
    mine_blocks(1 + kDepth);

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
      pegin->set_eth_address(evm_[vout % evm_.size()]);
    }
    return request;
  }

  // The DKG, then `count` pegins of `value` to the gateway of the first EVM
  // address, all outputs of one transaction, mined to the depth. Gives the
  // checkpoint request reporting them.
  ConsensusCheckpointRequest many_pegins(std::size_t count, std::uint64_t value) {
    return many_pegins(std::vector<std::uint64_t>(count, value));
  }

  // The same with one pegin per value.
  ConsensusCheckpointRequest many_pegins(const std::vector<std::uint64_t>& values) {
    relay_dkg();
    GetGatewayAddressRequest ask;
    ask.set_eth_address(evm_[0]);
    const std::string gateway =
        call(&selvane::Selvane::Stub::GetGatewayAddress, stub(0), ask, "GetGatewayAddress").gateway_address();
    const auto info = node_->call("validateaddress", nlohmann::json::array({gateway}));
    const bitcoin::Script script(*util::from_hex(info["scriptPubKey"].get<std::string>()));

    // Coinbases of the first blocks (paid to OP_TRUE), at about 2.6 sat/vB,
    // up to 2,000 pegins each: one transaction stays within the weight
    // Bitcoin Core relays.
    std::vector<std::pair<bitcoin::Txid, std::uint32_t>> outpoints;
    constexpr std::size_t kPerTransaction = 2'000;
    for (std::size_t begin = 0; begin < values.size(); begin += kPerTransaction) {
      const std::size_t end = std::min(values.size(), begin + kPerTransaction);
      const auto height = static_cast<int>(1 + begin / kPerTransaction);
      const auto hash = node_->call("getblockhash", nlohmann::json::array({height}));
      const auto block = node_->call("getblock", nlohmann::json::array({hash, 1}));
      bitcoin::Transaction tx;
      bitcoin::TxIn input;
      input.previous_output = {*bitcoin::Txid::from_display_hex(block["tx"][0].get<std::string>()), 0};
      input.sequence = bitcoin::kSequenceEnableRbfNoLocktime;
      input.witness = {bitcoin::Bytes{0x51}};
      tx.inputs.push_back(input);
      std::uint64_t total = 0;
      for (std::size_t i = begin; i < end; ++i) {
        tx.outputs.push_back({bitcoin::Amount{values[i]}, script});
        total += values[i];
      }
      tx.outputs.push_back({bitcoin::Amount{50'0000'0000 - total - 200'000},
                            bitcoin::Script(*util::from_hex(testing::kOpTrueScriptHex))});
      const auto txid = *bitcoin::Txid::from_display_hex(
          node_->call("sendrawtransaction", nlohmann::json::array({util::to_hex(tx.serialize())})).get<std::string>());
      for (std::size_t i = begin; i < end; ++i) outpoints.emplace_back(txid, static_cast<std::uint32_t>(i - begin));
    }
    mine_blocks(1 + kDepth);

    ConsensusCheckpointRequest request;
    std::string prefixed(1, static_cast<char>(script.size()));
    prefixed += field(script.bytes());
    for (std::size_t i = 0; i < values.size(); ++i) {
      auto* pegin = request.add_pegins();
      pegin->mutable_outpoint()->set_txid(field(outpoints[i].first.bytes()));
      pegin->mutable_outpoint()->set_vout(outpoints[i].second);
      pegin->mutable_output()->set_value(values[i]);
      pegin->mutable_output()->mutable_script_pubkey()->set_script(prefixed);
      pegin->set_eth_address(evm_[0]);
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

  // A pegout to a script of its own (to count its payments on the chain),
  // with its request time fixed so every member stores the same request.
  static database::PegoutRequest own_pegout(std::uint8_t tag, std::uint64_t value) {
    database::PegoutRequest r = pegout(tag, value, 10u + tag);
    r.spk = {0x51, 0x20};
    r.spk.resize(34, tag);
    r.timestamp = static_cast<std::uint64_t>(service::testing::unix_now());
    return r;
  }

  // The chain nodes of `to` report the current checkpoint, with `pegouts`.
  void meet(const Members& to, const std::vector<database::PegoutRequest>& pegouts = {}) {
    ConsensusCheckpointRequest request;
    add_pegouts(request, pegouts);
    report_checkpoint(checkpoint(), request, to);
  }

  // Restarts the node with a minimum relay fee (BTC per 1000 virtual bytes)
  // from its configuration file, or (none) with the default again. Its
  // mempool comes back empty.
  void restart_node_with_min_relay_fee(const std::optional<std::string>& btc_per_kvb) {
    {
      std::ofstream conf(node_->datadir() / "bitcoin.conf", std::ios::trunc);
      if (btc_per_kvb) conf << "minrelaytxfee=" << *btc_per_kvb << "\n";
    }
    std::string error;
    ASSERT_TRUE(node_->restart(&error)) << error;
  }

  // ---- sessions the test builds itself ----------------------------------

  // The federation's change script, from the group key the DKG gave.
  bitcoin::Script change_script() const {
    auto package = federation_->db(0).get_public_key_package();
    EXPECT_TRUE(package && *package) << "no group key stored";
    if (!package || !*package) return {};
    auto key = wallet::frost_to_secp_pk((*package)->verifying_key);
    EXPECT_TRUE(key);
    return key ? wallet::taproot_output_key(*key) : bitcoin::Script{};
  }

  // A session PSBT spending exactly `inputs` to pay `pegouts`, the fee
  // taken off the pegouts at the members' fall-back rate as the
  // coordinator's builder does, the rest back to the change script.
  bitcoin::Psbt session_spending(const std::vector<wallet::SpendableUtxo>& inputs,
                                 const std::vector<database::PegoutRequest>& pegouts) const {
    std::vector<wallet::PegoutOutput> outputs;
    for (const auto& r : pegouts) outputs.push_back({r.id, bitcoin::Script(r.spk), r.value});
    const std::uint64_t fee_rate = service::testing::ServiceSetup{}.fall_back_fee_rate;
    auto built = wallet::apply_fee_to_pegouts(inputs, outputs, change_script(), fee_rate);
    EXPECT_TRUE(built) << (built ? "" : built.error().display());
    return built ? std::move(built->psbt) : bitcoin::Psbt{};
  }

  // Member `n`'s settled wallet now: what its signers price the lone costs
  // of a session's requests from.
  wallet::WalletValues wallet_values(std::size_t n) const {
    const auto& db = federation_->db(n);
    auto utxos = db.get_utxo_map();
    auto tracked = db.get_tracked_txs();
    auto pending = db.get_pending_pegouts();
    auto released = db.get_released_txids();
    EXPECT_TRUE(utxos && tracked && pending && released) << "member " << n << "'s store";
    if (!utxos || !tracked || !pending || !released) return {};
    std::set<util::PegoutId> ids;
    for (const auto& r : *pending) ids.insert(r.id);
    const std::set<bitcoin::Txid> gave_back(released->begin(), released->end());
    return wallet::WalletValues(wallet::settled_values(wallet::session_funds(*utxos, *tracked, ids, gave_back)));
  }

  // What a signer holding `wallet` at the members' rate, without its
  // margin, finds beyond what a request of `psbt` bears.
  std::optional<wallet::SessionChargeExceeded> charge_exceeded(const bitcoin::Psbt& psbt,
                                                               const wallet::WalletValues& wallet) const {
    return wallet::exceeded_session_charge(psbt, wallet, service::testing::ServiceSetup{}.fall_back_fee_rate,
                                           change_script());
  }

  // The output of `psbt` paying `script`.
  static std::size_t output_paying(const bitcoin::Psbt& psbt, const bitcoin::Bytes& script) {
    for (std::size_t vout = 0; vout < psbt.unsigned_tx.outputs.size(); ++vout)
      if (psbt.unsigned_tx.outputs[vout].script_pubkey.bytes() == script) return vout;
    ADD_FAILURE() << "no output pays the script";
    return 0;
  }

  // What every member answers a relayer's forged package: the status code
  // and the text of each round's refusal.
  struct Refusal {
    grpc::StatusCode code;
    std::string round1, round2;
  };

  // The refusal of a share beyond twice P's lone cost (plus the rounding of
  // a session of `pegouts`), in both rounds.
  static Refusal charged(const database::PegoutRequest& p, std::uint64_t share, std::uint64_t lone,
                         std::uint64_t pegouts = 1) {
    const std::string text = "The psbt charges pegout " + p.id.display() + " a fee share of " + std::to_string(share) +
                             " sat where paying it alone costs " + std::to_string(lone) + " sat (at most " +
                             std::to_string(2 * lone + pegouts - 1) + " sat)";
    return {grpc::StatusCode::INVALID_ARGUMENT, text, text};
  }

  // Coordinator `c` holds `psbt` as session `session`, as if its GetPsbt
  // had built it: the chain nodes then run the rounds as for any session.
  void hold_session(std::size_t c, const util::SessionId& session, const bitcoin::Psbt& psbt) const {
    auto stored = federation_->db(c).store_psbt(session, psbt);
    EXPECT_TRUE(stored) << (stored ? "" : stored.error().display());
    EXPECT_TRUE(federation_->db(c).flush());
  }

  // ---- one signing session, step by step --------------------------------

  // GetPsbt on coordinator `c`: the session PSBT in `psbt`.
  grpc::Status get_psbt(std::size_t c, const util::SessionId& session, const std::string& checkpoint_hash,
                        std::string* psbt) {
    MakeTxRequest make;
    make.set_signing_session_id(field(session.bytes));
    make.set_checkpoint_block_hash(field(block_hash(checkpoint_hash).bytes()));
    SigningPackage start;
    const grpc::Status status = invoke(&selvane::Selvane::Stub::GetPsbt, stub(c), make, &start);
    *psbt = start.psbt();
    return status;
  }

  // Member `n` commits to the session PSBT.
  grpc::Status round1(std::size_t n, const util::SessionId& session, const std::string& psbt,
                      SigningPackage* commitments) {
    SigningPackageRequest r;
    r.set_signing_session_id(field(session.bytes));
    r.set_psbt(psbt);
    return invoke(&selvane::Selvane::Stub::GetRound1SigningPackage, stub(n), r, commitments);
  }

  grpc::Status deliver_round1(std::size_t c, const SigningPackage& commitments) {
    Empty done;
    return invoke(&selvane::Selvane::Stub::NewRound1SigningPackage, stub(c), commitments, &done);
  }

  // The package to sign from coordinator `c` (the first call freezes it).
  grpc::Status get_to_sign(std::size_t c, const util::SessionId& session, std::string* to_sign) {
    ToSignRequest ask;
    ask.set_signing_session_id(field(session.bytes));
    SigningPackage package;
    const grpc::Status status = invoke(&selvane::Selvane::Stub::GetToSignPackage, stub(c), ask, &package);
    *to_sign = package.psbt();
    return status;
  }

  // Member `n` signs the package to sign.
  grpc::Status round2(std::size_t n, const util::SessionId& session, const std::string& to_sign,
                      SigningPackage* shares) {
    SigningPackageRequest r;
    r.set_signing_session_id(field(session.bytes));
    r.set_psbt(to_sign);
    return invoke(&selvane::Selvane::Stub::GetRound2SigningPackage, stub(n), r, shares);
  }

  grpc::Status deliver_round2(std::size_t c, const SigningPackage& shares) {
    Empty done;
    return invoke(&selvane::Selvane::Stub::NewRound2SigningPackage, stub(c), shares, &done);
  }

  // FinalizeSigning on coordinator `c`: aggregates and broadcasts.
  grpc::Status finalize_signing(const util::SessionId& session, std::size_t c = 0,
                                FinalizeSigningResponse* response = nullptr) {
    FinalizeSigningRequest finish;
    finish.set_signing_session_id(field(session.bytes));
    FinalizeSigningResponse ignored;
    return invoke(&selvane::Selvane::Stub::FinalizeSigning, stub(c), finish, response ? response : &ignored);
  }

  grpc::Status abort_signing(std::size_t n) {
    Empty done;
    return invoke(&selvane::Selvane::Stub::AbortSigning, stub(n), Empty{}, &done);
  }

  // Both rounds of a session on coordinator `c`: every member of `members`
  // commits, the package to sign freezes, every committer in it signs.
  // Refusals are collected, not failed on; a member left holding its nonces
  // is aborted, as its chain node would once the session is over.
  struct Rounds {
    std::string to_sign;  // empty when the session did not freeze
    Members committed;
    Members signed_by;
    std::string refusals;
  };
  Rounds run_rounds(std::size_t c, const util::SessionId& session, const std::string& psbt,
                    const Members& members = every_member()) {
    Rounds rounds;
    const auto refused = [&](std::size_t n, const char* step, const grpc::Status& s) {
      rounds.refusals += "member " + std::to_string(n) + " " + step + ": " + status_text(s) + "\n";
    };
    for (const std::size_t n : members) {
      SigningPackage commitments;
      if (auto s = round1(n, session, psbt, &commitments); !s.ok()) {
        refused(n, "round 1", s);
        continue;
      }
      if (auto s = deliver_round1(c, commitments); !s.ok()) {
        refused(n, "round 1 intake", s);
        abort_signing(n);
        continue;
      }
      rounds.committed.push_back(n);
    }
    if (auto s = get_to_sign(c, session, &rounds.to_sign); !s.ok()) {
      refused(c, "package to sign", s);
      rounds.to_sign.clear();
      for (const std::size_t n : rounds.committed) abort_signing(n);
      return rounds;
    }
    for (const std::size_t n : rounds.committed) {
      SigningPackage shares;
      if (auto s = round2(n, session, rounds.to_sign, &shares); !s.ok()) {
        refused(n, "round 2", s);
        abort_signing(n);
        continue;
      }
      if (auto s = deliver_round2(c, shares); !s.ok()) {
        refused(n, "round 2 intake", s);
        continue;
      }
      rounds.signed_by.push_back(n);
    }
    return rounds;
  }

  struct Signed {
    std::string to_sign;  // the package to sign as handed out
    bitcoin::Psbt finalized;
    bitcoin::Transaction tx;
  };

  // One session at `checkpoint_hash` on coordinator `c`: every member
  // commits and signs, the coordinator broadcasts.
  Signed sign_session(const util::SessionId& session, const std::string& checkpoint_hash, std::size_t c = 0) {
    const std::string to_sign = sign_only(session, checkpoint_hash, c);
    if (to_sign.empty()) return {};
    FinalizeSigningResponse finalized;
    const grpc::Status status = finalize_signing(session, c, &finalized);
    EXPECT_TRUE(status.ok()) << "FinalizeSigning on member " << c << ": " << status_text(status);
    if (!status.ok()) return {};
    auto psbt = bitcoin::Psbt::parse(bytes(finalized.psbt()));
    EXPECT_TRUE(psbt);
    if (!psbt) return {};
    auto tx = psbt->extract_tx();
    EXPECT_TRUE(tx);
    if (!tx) return {};
    return {to_sign, std::move(*psbt), std::move(*tx)};
  }

  // The rounds of a session without its FinalizeSigning, every member
  // committing and signing: the package to sign (empty on failure).
  std::string sign_only(const util::SessionId& session, const std::string& checkpoint_hash, std::size_t c = 0) {
    std::string psbt;
    const grpc::Status started = get_psbt(c, session, checkpoint_hash, &psbt);
    EXPECT_TRUE(started.ok()) << "GetPsbt on member " << c << ": " << status_text(started);
    if (!started.ok()) return {};
    const Rounds rounds = run_rounds(c, session, psbt);
    EXPECT_EQ(rounds.signed_by, every_member()) << "every member signs the session of coordinator " << c << "\n"
                                                << rounds.refusals;
    auto package = bitcoin::Psbt::parse(bytes(rounds.to_sign));
    EXPECT_TRUE(package);
    if (!package || rounds.signed_by != every_member()) return {};
    for (const auto& input : package->inputs)
      EXPECT_EQ(wallet::get_signing_commitments(input).size(), kMembers) << "every committer signs";
    return rounds.to_sign;
  }

  // ---- what the members report ------------------------------------------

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

  std::vector<FinalizedPegout> finalized_records(std::size_t n) {
    GetFinalizedPegoutIdsRequest r;
    r.set_chunk_size(10);
    grpc::ClientContext ctx;
    auto reader = stub(n).GetFinalizedPegoutIds(&ctx, r);
    std::vector<FinalizedPegout> records;
    GetFinalizedPegoutIdsResponse chunk;
    while (reader->Read(&chunk)) {
      for (const auto& p : chunk.data()) records.push_back(p);
    }
    EXPECT_TRUE(reader->Finish().ok());
    return records;
  }

  std::set<std::string> finalized_ids(std::size_t n) {
    std::set<std::string> ids;
    for (const auto& p : finalized_records(n)) ids.insert(p.id());
    return ids;
  }

  // The txids of the transactions member `n` tracks.
  std::set<std::string> tracked_txids(std::size_t n) {
    std::set<std::string> txids;
    auto txs = federation_->db(n).get_tracked_txs();
    EXPECT_TRUE(txs);
    if (txs)
      for (const auto& record : *txs) txids.insert(record.txid.to_display_hex());
    return txids;
  }

  // Member `n`'s UTXO set as GetAllUtxos reports it, one line per UTXO.
  std::set<std::string> utxo_lines(std::size_t n) {
    std::set<std::string> lines;
    const auto answer = call(&selvane::Selvane::Stub::GetAllUtxos, stub(n), Empty{}, "GetAllUtxos");
    for (const auto& u : answer.utxos())
      lines.insert(util::to_hex(bytes(u.outpoint().txid())) + ":" + std::to_string(u.outpoint().vout()) + " " +
                   std::to_string(u.output().value()) + " " + u.eth_address());
    return lines;
  }

  // Every member holds what member 0 holds: the same pending and finalized
  // pegouts, tracked transactions, UTXOs and wallet-state commitment.
  void expect_agreement(const std::string& when) {
    const auto pending0 = names_of(pending_ids(0));
    const auto finalized0 = names_of(finalized_ids(0));
    const auto tracked0 = tracked_txids(0);
    const auto utxos0 = utxo_lines(0);
    for (std::size_t n = 1; n < kMembers; ++n) {
      const std::string who = when + ": member " + std::to_string(n) + "'s ";
      EXPECT_EQ(names_of(pending_ids(n)), pending0) << who << "pending pegouts against member 0's";
      EXPECT_EQ(names_of(finalized_ids(n)), finalized0) << who << "finalized pegouts against member 0's";
      EXPECT_EQ(tracked_txids(n), tracked0) << who << "tracked transactions against member 0's";
      EXPECT_EQ(utxo_lines(n), utxos0) << who << "UTXOs against member 0's";
    }
    expect_one_wallet_state(when);
  }

  void expect_pending_everywhere(const std::vector<database::PegoutRequest>& pegouts, const std::string& when) {
    for (std::size_t n = 0; n < kMembers; ++n)
      EXPECT_EQ(names_of(pending_ids(n)), names_of(ids_of(pegouts)))
          << when << ": member " << n << "'s pending pegouts";
  }

  void expect_finalized_everywhere(const std::vector<database::PegoutRequest>& pegouts, const std::string& when) {
    for (std::size_t n = 0; n < kMembers; ++n)
      EXPECT_EQ(names_of(finalized_ids(n)), names_of(ids_of(pegouts)))
          << when << ": member " << n << "'s finalized pegouts";
  }

  void expect_paid_once(const std::vector<database::PegoutRequest>& pegouts) {
    for (const auto& r : pegouts)
      EXPECT_EQ(payments_to(r.spk), 1) << "confirmed payments of " << name_of(field(r.id.to_bytes()));
  }

  // The operator's remedy for a member out of step: the UTXO set and the
  // finalized pegout ids of a healthy member written over its own.
  void reset_from(std::size_t healthy, std::size_t member) {
    ResetAllUtxosRequest utxos;
    *utxos.mutable_utxos() =
        call(&selvane::Selvane::Stub::GetAllUtxos, stub(healthy), Empty{}, "GetAllUtxos").utxos();
    call(&selvane::Selvane::Stub::ResetAllUtxos, stub(member), utxos, "ResetAllUtxos");
    ResetWalletStateRequest state;
    for (const auto& p : finalized_records(healthy)) *state.add_finalized_pegout_ids() = p;
    call(&selvane::Selvane::Stub::ResetWalletState, stub(member), state, "ResetWalletState");
  }

  std::size_t pending(std::size_t n) {
    return static_cast<std::size_t>(
        call(&selvane::Selvane::Stub::GetPendingPegouts, stub(n), Empty{}, "GetPendingPegouts").pending_pegouts_size());
  }

  std::size_t tracked(std::size_t n) { return federation_->db(n).get_tracked_txs()->size(); }

  static std::string state_text(const WalletStateResponse& state) {
    return "utxo root " + util::to_hex(bytes(state.utxo_root())) + ", tracked tx root " +
           util::to_hex(bytes(state.tracked_tx_root())) + ", pending pegouts root " +
           util::to_hex(bytes(state.pending_pegouts_root())) + ", commitment " +
           util::to_hex(bytes(state.wallet_state_commitment()));
  }

  // One wallet state on every member: member 0's.
  void expect_one_wallet_state(const std::string& when) {
    const std::string first = state_text(wallet_state(0));
    for (std::size_t n = 1; n < kMembers; ++n)
      EXPECT_EQ(state_text(wallet_state(n)), first) << when << ": member " << n << "'s wallet state against member 0's";
  }

  // Nothing pending or tracked on any member, and one wallet state.
  void expect_settled(const std::string& when) {
    for (std::size_t n = 0; n < kMembers; ++n) {
      EXPECT_EQ(pending(n), 0u) << when << ", member " << n << ": pending pegouts";
      EXPECT_EQ(tracked(n), 0u) << when << ", member " << n << ": tracked transactions";
    }
    expect_one_wallet_state(when);
  }

  int confirmations(const bitcoin::Transaction& tx) {
    const auto verbose = node_->call("getrawtransaction", nlohmann::json::array({tx.txid().to_display_hex(), true}));
    return verbose.contains("confirmations") ? verbose["confirmations"].get<int>() : 0;
  }

  // ---- a relayer, and the builder's sessions --------------------------

  // The rate members price lone costs at: their own and the margin above it
  // they still sign.
  static std::uint64_t lone_rate() {
    return signer::lone_cost_rate(
        {ServiceSetup{}.fall_back_fee_rate, config::CliConfig{}.fee_rate_diff_percentage});
  }

  // Member 0's UTXOs of `value`, as a session spends them, by outpoint.
  std::vector<wallet::SpendableUtxo> utxos_of(std::uint64_t value) const {
    const auto utxos = federation_->db(0).get_all_utxos().value();
    std::vector<wallet::SpendableUtxo> found;
    for (const auto& u : utxos)
      if (u.output.value.to_sat() == value) found.push_back({u.outpoint, u.output, u.eth_address});
    return found;
  }

  // The wallet's UTXO of 60,000,000 sat beside `count` pegins of `value`,
  // reported at one checkpoint with the request `a`: that UTXO, as a
  // session spends it.
  std::optional<wallet::SpendableUtxo> large_beside(std::size_t count, std::uint64_t value,
                                                    const database::PegoutRequest& a) {
    std::vector<std::uint64_t> values(count + 1, value);
    values[0] = 60'000'000;
    ConsensusCheckpointRequest first = keys_and_pegins(values);
    add_pegouts(first, {a});
    report_checkpoint(checkpoint(), first);
    const auto large = utxos_of(60'000'000);
    EXPECT_EQ(large.size(), 1u);
    if (large.size() != 1) return std::nullopt;
    return large[0];
  }

  // A relayer has every member sign `psbt` as session `session` (member 0
  // holding it as if its GetPsbt had built it) and broadcasts nothing: the
  // transaction, or nothing when a member did not sign.
  std::optional<bitcoin::Transaction> signed_and_withheld(const util::SessionId& session, const bitcoin::Psbt& psbt) {
    hold_session(0, session, psbt);
    const Rounds rounds = run_rounds(0, session, field(psbt.serialize()));
    EXPECT_EQ(rounds.signed_by, every_member()) << rounds.refusals;
    if (rounds.signed_by != every_member()) return std::nullopt;
    return psbt.unsigned_tx;
  }

  // A relayer hands every member `psbt` in round 1 and, as the package to
  // sign, in round 2: each refuses it in both, as `refusal` says. A member
  // that commits all the same drops its nonces, so that the scenario goes on.
  void refused_by_every_member(const util::SessionId& session, const bitcoin::Psbt& psbt, const Refusal& refusal) {
    const std::string package = field(psbt.serialize());
    for (std::size_t n = 0; n < kMembers; ++n) {
      SigningPackage commitments;
      const grpc::Status committed = round1(n, session, package, &commitments);
      EXPECT_EQ(committed.error_code(), refusal.code) << "member " << n << " in round 1";
      EXPECT_EQ(committed.error_message(), refusal.round1) << "member " << n << " in round 1";
      if (committed.ok()) abort_signing(n);
    }
    for (std::size_t n = 0; n < kMembers; ++n) {
      SigningPackage shares;
      const grpc::Status signed_ = round2(n, session, package, &shares);
      EXPECT_EQ(signed_.error_code(), refusal.code) << "member " << n << " in round 2";
      EXPECT_EQ(signed_.error_message(), refusal.round2) << "member " << n << " in round 2";
    }
  }

  // The builder's sessions on member 0, from session `tag` on, until every
  // one of `requests` is paid (at most `most` sessions): each one built,
  // signed by every member, broadcast, mined and met by every member. A
  // request paid twice fails. Gives the broadcast transactions; the ids
  // paid are added to `paid`.
  std::vector<Signed> pay(std::uint8_t tag, int most, const std::vector<database::PegoutRequest>& requests,
                          std::set<std::string>& paid) {
    std::vector<Signed> sessions;
    const auto all_paid = [&] {
      for (const auto& r : requests)
        if (!paid.contains(field(r.id.to_bytes()))) return false;
      return true;
    };
    for (int s = 0; s < most && !all_paid(); ++s, ++tag) {
      Signed signed_ = sign_session(session_id(tag), checkpoint());
      if (signed_.to_sign.empty()) {
        ADD_FAILURE() << "session " << int{tag} << " was not built or not signed; still to pay: "
                      << ::testing::PrintToString(names_of(pending_ids(0)));
        return sessions;
      }
      for (const auto& id : ids_paid(signed_.finalized))
        EXPECT_TRUE(paid.insert(id).second) << name_of(id) << " paid again by session " << int{tag};
      mine_blocks(1 + kDepth);
      meet(every_member());
      EXPECT_GE(confirmations(signed_.tx), 1) << "session " << int{tag};
      expect_agreement("session " + std::to_string(tag));
      sessions.push_back(std::move(signed_));
    }
    EXPECT_TRUE(all_paid()) << "after " << most << " sessions, still to pay: "
                            << ::testing::PrintToString(names_of(pending_ids(0)));
    return sessions;
  }

  // The session of `sessions` paying `r`.
  static const Signed* paying(const std::vector<Signed>& sessions, const database::PegoutRequest& r) {
    for (const auto& s : sessions)
      if (ids_paid(s.finalized).contains(field(r.id.to_bytes()))) return &s;
    return nullptr;
  }

  const std::vector<std::string> evm_ = {"0x1111111111111111111111111111111111111111",
                                         "0x2222222222222222222222222222222222222222"};
  std::unique_ptr<testing::BitcoinCoreNode> node_;
  std::unique_ptr<Federation> federation_;
};

}  // namespace selvane::signing_e2e
