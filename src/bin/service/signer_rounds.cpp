// The signer's side of a signing session: round 1, round 2 and the abort.
//
// The nonce slot is held only across the signer's own work; round 2 lets it
// go before it waits for the scheduler, so a chain synchronisation in
// progress never blocks round 1 or an abort.
#include <algorithm>
#include <chrono>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "bin/service/errors.h"
#include "bin/service/service.h"
#include "bin/service/signing_support.h"
#include "signer/charge_check.h"
#include "bitcoin/psbt.h"
#include "util/hex.h"
#include "util/panic.h"
#include "wallet/keys.h"
#include "wallet/psbt_fields.h"
#include "wallet/session_terms.h"

namespace selvane::service {

using signing::bytes_of;
using telemetry::SelvaneMetrics;

namespace {

rpc::Status signing_failure(signer::SigningError error) {
  return internal_error(HandlerError{handler_error::Signing{std::move(error)}});
}

SigningPackage signing_package(const bitcoin::Psbt& psbt, const frost::Identifier& id,
                               const util::SessionId& session) {
  SigningPackage package;
  const auto bytes = psbt.serialize();
  package.set_psbt(signing::as_field(bytes));
  package.set_identifier(signing::as_field(id.serialize()));
  package.set_signing_session_id(signing::as_field(session.bytes));
  return package;
}

std::vector<util::PegoutId> paid_pegout_ids(const bitcoin::Psbt& psbt) {
  std::vector<util::PegoutId> ids;
  for (const auto& output : psbt.outputs) {
    if (auto id = wallet::get_output_pegout_id(output)) ids.push_back(*id);
  }
  return ids;
}

}  // namespace

// A package beyond what a session transaction may be (more inputs, or more
// weight once signed), paying a pegout output below dust, or charging a
// request more than twice what its payment costs alone, as this member's
// wallet prices it, is refused before anything of it is kept or signed: no
// nonce is made or used for it.
std::optional<rpc::Status> SelvaneService::refused_terms(const bitcoin::Psbt& psbt,
                                                        const signer::FeePolicy& fee) const {
  if (const auto exceeded = wallet::exceeded_session_limit(psbt))
    return rpc::Status(grpc::StatusCode::INVALID_ARGUMENT, exceeded->display());
  auto charged = signer::exceeded_charge(psbt, db_, fee);
  if (!charged) return internal_error(HandlerError{charged.error()});
  if (const auto& exceeded = *charged) {
    service_log()->warn("Refusing a psbt that charges a request beyond what it bears: {}", exceeded->display());
    return rpc::Status(grpc::StatusCode::INVALID_ARGUMENT, exceeded->display());
  }
  return std::nullopt;
}

void SelvaneService::keep_session_tx(const bitcoin::Psbt& psbt, std::stop_token stop) const {
  database::SessionTx kept{psbt.unsigned_tx.txid(), {}, {}};
  const std::size_t outputs = std::min(psbt.outputs.size(), psbt.unsigned_tx.outputs.size());
  for (std::size_t i = 0; i < outputs; ++i) {
    if (auto id = wallet::get_output_pegout_id(psbt.outputs[i]))
      kept.pegouts.push_back(database::SessionPegout{*id, static_cast<std::uint32_t>(i)});
  }
  check_owners(psbt, kept, stop);
  // A caller that left keeps nothing: its owners may not all be checked.
  if (stop.stop_requested()) return;
  if (auto stored = db_.keep_session_tx(kept); !stored)
    service_log()->error("Could not keep the session PSBT of tx {}: {}", kept.txid.display(), stored.error().display());
}

// Whoever relays packages may name any owner; only the true one has a
// gateway script that is the script of the output its input spends. The
// wallet knows the outputs it holds; the node is asked about the others in
// one request for the whole package (its confirmed outputs: a spend still
// in the mempool does not hide one), and what it showed is kept with the
// package's record, so that no input costs a second question, whoever it
// names. An output the node no longer holds cannot be checked now: its
// owners wait apart, few per input, for the block that spends it. Inputs
// that have a checked owner already, owners already waiting and inputs
// whose waiting places are full cost nothing.
void SelvaneService::check_owners(const bitcoin::Psbt& psbt, database::SessionTx& kept,
                                  const std::stop_token& stop) const {
  const std::size_t inputs = std::min(psbt.inputs.size(), psbt.unsigned_tx.inputs.size());
  std::vector<database::SessionInput> named;
  for (std::size_t i = 0; i < inputs; ++i) {
    if (auto address = wallet::get_input_eth_address(psbt.inputs[i]))
      named.push_back(database::SessionInput{static_cast<std::uint32_t>(i), *address});
  }
  if (named.empty()) return;
  auto package = db_.get_public_key_package();
  if (!package || !*package) return;  // no group key, no gateway script to check against
  std::set<std::uint32_t> settled;
  std::set<std::pair<std::uint32_t, util::EvmAddress>> waiting;
  std::map<std::uint32_t, std::size_t> places;
  // What is known of each input's spent output: the wallet's or the node's
  // answer (none: the node held no such unspent output).
  std::map<std::uint32_t, std::optional<bitcoin::Script>> shown;
  if (auto known = db_.get_session_tx(kept.txid); known && *known) {
    for (const auto& owner : (*known)->inputs) settled.insert(owner.vin);
    for (const auto& owner : (*known)->unchecked) {
      waiting.emplace(owner.vin, owner.address);
      ++places[owner.vin];
    }
    for (const auto& entry : (*known)->spent) shown.emplace(entry.vin, entry.script);
  }
  const auto open = [&](const database::SessionInput& owner) {
    return !settled.contains(owner.vin) && !waiting.contains({owner.vin, owner.address}) &&
           places[owner.vin] < database::kMaxUncheckedOwnersPerInput;
  };
  // Inputs the node is to be asked about, each once.
  std::vector<std::uint32_t> asked;
  for (const auto& owner : named) {
    if (!open(owner) || shown.contains(owner.vin)) continue;
    const bitcoin::OutPoint& spent = psbt.unsigned_tx.inputs[owner.vin].previous_output;
    if (auto utxo = db_.get_utxo(spent); utxo && *utxo) {
      shown.emplace(owner.vin, (*utxo)->output.script_pubkey);
      continue;
    }
    if (asked.empty() || asked.back() != owner.vin) asked.push_back(owner.vin);
  }
  if (!asked.empty()) {
    if (stop.stop_requested()) return;
    std::vector<bitcoin::OutPoint> outpoints;
    outpoints.reserve(asked.size());
    for (const std::uint32_t vin : asked) outpoints.push_back(psbt.unsigned_tx.inputs[vin].previous_output);
    const auto node = bitcoind_.with_stop(stop);
    const auto started = std::chrono::steady_clock::now();
    auto outs = node.get_tx_outs(outpoints, false);
    SelvaneMetrics::observe_bitcoind_rpc_latency(telemetry_, network_, config_.identifier, "get_tx_outs",
                                                 telemetry::elapsed_ms(started));
    if (!outs && !stop.stop_requested()) {
      service_log()->warn("Could not ask the node about the outputs a package spends: {}", outs.error().display());
    } else if (outs) {
      for (std::size_t i = 0; i < asked.size(); ++i) {
        // A failure of one question is no answer: nothing is remembered.
        if (!(*outs)[i]) continue;
        std::optional<bitcoin::Script> script;
        if (*(*outs)[i]) script = (**(*outs)[i]).script_pubkey;
        shown.emplace(asked[i], script);
        kept.spent.push_back(database::SpentScript{asked[i], std::move(script)});
      }
    }
  }
  for (const auto& owner : named) {
    if (stop.stop_requested()) return;
    if (!open(owner)) continue;
    auto gateway = wallet::federation_script((*package)->verifying_key, owner.address);
    if (!gateway) continue;
    const auto script = shown.find(owner.vin);
    // Not known (the node did not answer) or not held: it waits.
    if (script == shown.end() || !script->second) {
      kept.unchecked.push_back(owner);
      waiting.emplace(owner.vin, owner.address);
      ++places[owner.vin];
    } else if (*script->second == *gateway) {
      kept.inputs.push_back(owner);
      settled.insert(owner.vin);
    }
  }
}

wallet::ConfirmedOutput SelvaneService::confirmed_output(std::stop_token stop) const {
  // Asked while the nonce slot is held: a caller that leaves ends the call.
  return [this, node = bitcoind_.with_stop(std::move(stop))](const bitcoin::OutPoint& outpoint) {
    const auto asked = std::chrono::steady_clock::now();
    auto out = node.get_tx_out(outpoint.txid, outpoint.vout, false);
    SelvaneMetrics::observe_bitcoind_rpc_latency(telemetry_, network_, config_.identifier, "get_tx_out",
                                                 telemetry::elapsed_ms(asked));
    if (!out) {
      service_log()->warn("Could not ask the node about output {}:{}: {}", outpoint.txid.display(), outpoint.vout,
                          out.error().display());
      return false;
    }
    return out->has_value();
  };
}

rpc::Reply<SigningPackage> SelvaneService::get_round1_signing_package(
    rpc::Request<SigningPackageRequest> request) {
  if (auto refused = authenticate(request.metadata)) return *refused;
  // A broken store refuses before anything else; an absent key package is
  // the signer's to report.
  if (auto key = db_.get_key_package(); !key) return internal_error(HandlerError{key.error()});
  const SigningPackageRequest& message = request.message;
  service_log()->info("Received round1 signing package request for signing session id: {}",
              util::to_hex(bytes_of(message.signing_session_id())));
  auto session = util::parse_session_id(bytes_of(message.signing_session_id()));
  if (!session) return internal_error(HandlerError{session.error()});
  const signing::MetricLabels metrics{telemetry_, network_, config_.identifier};

  auto psbt = bitcoin::Psbt::parse(bytes_of(message.psbt()));
  // Asked before the nonce slot is taken: an abort never waits for the node.
  const signer::FeePolicy fee = fee_policy(request.stop);
  if (psbt) {
    if (auto refused = refused_terms(*psbt, fee)) {
      metrics.signing_error(*session, status_label(*refused));
      return *refused;
    }
    // Kept, as a hint only, whether or not this member takes part: it may be
    // busy with another session, be left out, or refuse now and learn the
    // payment from the block. Checking its owners asks the node; another
    // session's round never waits for that.
    keep_session_tx(*psbt, request.stop);
  }
  auto nonces = util::lock_unless_stopped(nonces_mutex_, request.stop);
  if (!nonces) return lock_not_taken(request.stop);
  if (nonces_.holding()) {
    metrics.signing_error(*session, signer::Round1Error{signer::round1_error::AlreadyInSigningSession{}}.display());
    return rpc::Status(grpc::StatusCode::INTERNAL, "Already in signing session");
  }
  if (!psbt) {
    rpc::Status refused(grpc::StatusCode::INVALID_ARGUMENT, "Failed to parse PSBT: " + psbt.error().display());
    metrics.signing_error(*session, status_label(refused));
    return refused;
  }
  if (auto made = nonces_.round1(*psbt, min_signers_, db_, frost_id_, fee, confirmed_output(request.stop)); !made)
    return signing_failure(signer::signing_error::Round1{std::move(made).error()});
  return rpc::Response<SigningPackage>{{}, signing_package(*psbt, frost_id_, *session)};
}

rpc::Reply<SigningPackage> SelvaneService::get_round2_signing_package(
    rpc::Request<SigningPackageRequest> request) {
  if (auto refused = authenticate(request.metadata)) return *refused;
  if (auto key = db_.get_key_package(); !key) return internal_error(HandlerError{key.error()});
  const signing::MetricLabels metrics{telemetry_, network_, config_.identifier};
  const SigningPackageRequest& message = request.message;

  util::SessionId session;
  bitcoin::Psbt psbt;
  const signer::FeePolicy fee = fee_policy(request.stop);
  // Kept as a hint whatever comes of it, before the nonce slot is taken.
  if (auto handed = bitcoin::Psbt::parse(bytes_of(message.psbt()))) {
    if (auto refused = refused_terms(*handed, fee)) return *refused;
    keep_session_tx(*handed, request.stop);
  }
  {
    auto nonces = util::lock_unless_stopped(nonces_mutex_, request.stop);
    if (!nonces) return lock_not_taken(request.stop);
    if (!nonces_.holding()) {
      nonces.unlock();
      return take_package_without_nonces(message);
    }
    service_log()->info("Received round2 signing package request");
    auto parsed_session = util::parse_session_id(bytes_of(message.signing_session_id()));
    if (!parsed_session) return internal_error(HandlerError{parsed_session.error()});
    session = *parsed_session;
    auto parsed = bitcoin::Psbt::parse(bytes_of(message.psbt()));
    if (!parsed) {
      rpc::Status refused_status(grpc::StatusCode::INVALID_ARGUMENT,
                                 "Failed to parse PSBT: " + parsed.error().display());
      metrics.signing_error(session, status_label(refused_status));
      return refused_status;
    }
    psbt = std::move(*parsed);
    // Success uses the nonces up; a refusal keeps them for a corrected PSBT,
    // except when the package left this member out. Left out, it tracks
    // nothing: commitments are public points anyone can make, so the
    // package proves nothing about a signature. It stays a hint; the
    // payment is tracked once the node shows it signed, or learned from
    // its block.
    if (auto signed_ = nonces_.round2(psbt, min_signers_, db_, frost_id_, fee, confirmed_output(request.stop));
        !signed_) {
      metrics.signing_error(session, signed_.error().display());
      if (signed_.error().is<signer::round2_error::SignerNotFound>() && !nonces_.holding())
        service_log()->info("[get_round2_signing_package] Left out; the package is kept as a hint only");
      return signing_failure(signer::signing_error::Round2{std::move(signed_).error()});
    }
  }

  auto tx = psbt.extract_tx();
  if (!tx) util::panic("just checked in get_round2_signing_package");
  service_log()->info("[get_round2_signing_package] Found {} outputs in the psbt", psbt.outputs.size());
  const std::vector<util::PegoutId> paid = paid_pegout_ids(psbt);
  service_log()->info("[get_round2_signing_package] Found {} pegout ids in the psbt", paid.size());

  auto pending = db_.get_pending_pegouts();
  if (!pending) {
    rpc::Status failed = internal_error(HandlerError{pending.error()});
    metrics.signing_error(session, status_label(failed));
    return failed;
  }
  service_log()->info("[get_round2_signing_package] Found {} pending pegouts in the DB", pending->size());
  const auto matching = std::count_if(pending->begin(), pending->end(), [&](const database::PegoutRequest& r) {
    return std::find(paid.begin(), paid.end(), r.id) != paid.end();
  });
  service_log()->info("[get_round2_signing_package] Found {} matching pending pegouts in the psbt", matching);

  SigningPackage answer = signing_package(psbt, frost_id_, session);
  // Reading the pegouts the transaction pays, tracking it and taking them
  // out of pending are one store transaction under the scheduler lock; the
  // share leaves this member only once that is durable, and a failure
  // leaves every request pending.
  const auto created = std::chrono::system_clock::now();
  {
    // A caller that left after the signing gets no share: with the nonces
    // gone it cannot be made again, so nothing is tracked for it either.
    auto scheduler = util::lock_unless_stopped(scheduler_mutex_, request.stop);
    if (!scheduler) return lock_not_taken(request.stop);
    auto tracked =
        scheduler_.track_tx(*tx, paid, created, pegout_scheduler::PegoutScheduler::UnknownPegouts::Refuse);
    if (!tracked) {
      if (const auto* db = tracked.error().get<pegout_scheduler::track_tx_error::Db>())
        return internal_error(HandlerError{db->value});
      return internal_status("Failed to track signed tx: " + tracked.error().display());
    }
    // No share leaves for a transaction this member does not track.
    if (!*tracked) return internal_status("Failed to track signed tx: nothing to track");
    if (auto flushed = db_.flush(); !flushed) return internal_error(HandlerError{flushed.error()});
  }
  service_log()->info("[get_round2_signing_package] Pending pegouts removed and DB flushed.");
  return rpc::Response<SigningPackage>{{}, std::move(answer)};
}

// A package to sign handed to a member without nonces of its own (it
// refused round 1, restarted since, or was never asked): it signs nothing
// and tracks nothing. Whatever commitments it lists, anyone can make them;
// it was kept as a hint only (before the nonce slot was taken), and the payment is tracked once the node shows
// it signed, or learned from its block. The answer is the refusal.
rpc::Reply<SigningPackage> SelvaneService::take_package_without_nonces(const SigningPackageRequest& message) {
  const rpc::Status refusal(grpc::StatusCode::INTERNAL, "Not in signing session");
  auto psbt = bitcoin::Psbt::parse(bytes_of(message.psbt()));
  if (!psbt) {
    service_log()->info("[get_round2_signing_package] Not in signing session; the package does not parse: {}",
                        psbt.error().display());
    return refusal;
  }
  service_log()->info("[get_round2_signing_package] Not in signing session; the package is kept as a hint only");
  return refusal;
}

rpc::Reply<FinalizeSigningResponse> SelvaneService::signer_finalize(rpc::Request<FinalizeSignerRequest> request) {
  if (auto refused = authenticate(request.metadata)) return *refused;
  return rpc::Status(grpc::StatusCode::UNIMPLEMENTED, "SignerFinalize has no operation");
}

rpc::Reply<Empty> SelvaneService::abort_signing(rpc::Request<Empty> request) {
  // Unauthenticated, anyone reaching the port could drop the nonces at will.
  if (auto refused = authenticate(request.metadata)) return *refused;
  if (auto key = db_.get_key_package(); !key) return internal_error(HandlerError{key.error()});
  {
    auto nonces = util::lock_unless_stopped(nonces_mutex_, request.stop);
    if (!nonces) return lock_not_taken(request.stop);
    nonces_.clear();
    if (nonces_.holding()) util::panic("nonces were just dropped");
  }
  SelvaneMetrics::inc_aborted_signing_sessions(telemetry_, network_, config_.identifier);
  return rpc::Response<Empty>{};
}

}  // namespace selvane::service
