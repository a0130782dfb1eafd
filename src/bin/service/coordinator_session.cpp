// The coordinator's side of a signing session: the session PSBT, the intake
// of the members' round packages, the package to sign, and the finish.
//
// GetPsbt and FinalizeSigning change the wallet and never overlap (the
// coordinator lock); the package handlers take no lock of the service, the
// store combines concurrent packages of one session in one transaction.
#include <algorithm>
#include <cctype>
#include <chrono>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "bin/service/errors.h"
#include "bin/service/service.h"
#include "bin/service/signing_support.h"
#include "bitcoin/psbt.h"
#include "coordinator/coordinator.h"
#include "util/hex.h"
#include "wallet/keys.h"
#include "wallet/psbt_fields.h"

namespace selvane::service {

using signing::bytes_of;
using telemetry::SelvaneMetrics;

namespace {

// Packs a PSBT for a member: the serialized PSBT, this member's FROST identifier and the session's
// raw bytes, each made into a message field by signing::as_field. get_psbt and get_to_sign_package
// both answer in this one shape.
SigningPackage signing_package(const bitcoin::Psbt& psbt, const frost::Identifier& id,
                               const util::SessionId& session) {
  SigningPackage package;
  package.set_psbt(signing::as_field(psbt.serialize()));
  package.set_identifier(signing::as_field(id.serialize()));
  package.set_signing_session_id(signing::as_field(session.bytes));
  return package;
}

// Wraps a coordinator failure as a HandlerError, so internal_error logs it and returns INTERNAL
// with the "internal error: " prefix.
rpc::Status coordination_failure(coordinator::CoordinatorError error) {
  return internal_error(HandlerError{handler_error::Coordination{std::move(error)}});
}

// Runs a handler's body and counts its failure as a signing error of the
// session (when the session id parsed).
template <class M>
rpc::Reply<M> counted(const signing::MetricLabels& metrics, const std::optional<util::SessionId>& session,
                      const std::function<rpc::Reply<M>()>& body) {
  // The body always runs. A failed reply is counted with the status_label text as its label, and a
  // nullopt session is passed on as it is.
  rpc::Reply<M> reply = body();
  // A caller that left is no signing error.
  if (!reply && reply.error().code != grpc::StatusCode::CANCELLED)
    metrics.signing_error(session, status_label(reply.error()));
  // The reply goes back unchanged, so a handler can return it directly or test it and continue.
  return reply;
}

// The node's texts for a transaction it already holds in a block: the
// historic phrase and the -27 texts of Bitcoin Core before and since 28.0.
bool already_in_chain(std::string_view text) {
  // Compares a lowercased copy, so the match ignores case; for example "Transaction Already In
  // Block Chain" matches the third phrase. The cast to unsigned char keeps std::tolower defined
  // for bytes above 127.
  std::string lower(text);
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  return lower.find("already in chain") != std::string::npos ||
         lower.find("transaction outputs already in utxo set") != std::string::npos ||
         lower.find("transaction already in block chain") != std::string::npos;
}

std::string outpoint_text(const bitcoin::OutPoint& outpoint) {
  // Gives txid:vout with the txid bytes hex-encoded in reversed order, the order in which txids
  // are usually shown; vout 1 ends the text with ":1".
  return util::to_hex_reversed(outpoint.txid.bytes()) + ":" + std::to_string(outpoint.vout);
}

// Store keys in their debug form: a list of byte lists.
std::string store_keys_text(const std::vector<util::PegoutId>& ids) {
  // A separator comes before every element except the first, at both levels. Two ids with keys
  // {1,2} and {3} give "[[1, 2], [3]]", and no ids give "[]".
  std::string text = "[";
  for (std::size_t i = 0; i < ids.size(); ++i) {
    if (i > 0) text += ", ";
    text += "[";
    const auto key = ids[i].to_bytes();
    for (std::size_t b = 0; b < key.size(); ++b) {
      if (b > 0) text += ", ";
      text += std::to_string(key[b]);
    }
    text += "]";
  }
  return text + "]";
}

// Drops from the UTXO set the inputs the node reports spent: the broadcast
// failed because of them, and a later session must not pick them again.
util::Result<void, database::DbError> remove_spent_inputs(
    const database::Database& db, const bitcoind::BitcoindClient& node, const bitcoin::Transaction& tx) {
  for (const auto& input : tx.inputs) {
    const bitcoin::OutPoint& outpoint = input.previous_output;
    auto stored = db.get_utxo(outpoint);
    // A store read error stops the loop and is returned, so later inputs are not checked.
    if (!stored) return std::move(stored).error();
    // An input that is not in the UTXO set has nothing to remove.
    if (!*stored) continue;
    // Only a confirmed spend is final: an output spent by a transaction
    // that may still leave the mempool stays in the wallet.
    auto out = node.get_tx_out(outpoint.txid, outpoint.vout, false);
    // If the node query fails, the loop stops and the error comes back as a BitcoindError holding
    // both the display and debug texts.
    if (!out) {
      const std::string text = out.error().display();
      service_log()->error("Failed to get tx out for input: {}: {}", outpoint_text(outpoint), text);
      return database::DbError{database::db_error::BitcoindError{util::PlatformError(text, out.error().debug())}};
    }
    // The node still reports the output as unspent in the chain, so the input stays.
    if (*out) continue;
    service_log()->warn("Input {} was spent without being tracked by the PegoutScheduler", outpoint_text(outpoint));
    // A one-element array, because remove_utxos takes a range of outpoints.
    const bitcoin::OutPoint spent[] = {outpoint};
    if (auto removed = db.remove_utxos(spent); !removed) {
      service_log()->error("Failed to remove spent input: {} from DB: {}", outpoint_text(outpoint),
                   removed.error().display());
      // A failed removal is only logged, so the remaining inputs are still checked and the
      // function still reports success.
      continue;
    }
    service_log()->info("Removed spent input: {} from DB", outpoint_text(outpoint));
  }
  return {};
}

}  // namespace

rpc::Reply<SigningPackage> SelvaneService::get_psbt(rpc::Request<MakeTxRequest> request) {
  // Authentication comes first. The key package is read only to fail early on a store error,
  // before waiting for the lock; a missing package is caught after the preparation steps.
  if (auto refused = authenticate(request.metadata)) return *refused;
  if (auto key = db_.get_key_package(); !key) return internal_error(HandlerError{key.error()});
  const MakeTxRequest& message = request.message;
  const signing::MetricLabels metrics{telemetry_, network_, config_.identifier};

  // The lock is held until return, through building and storing the PSBT. If it is not taken, the
  // reply is CANCELLED when the caller stopped and UNAVAILABLE otherwise.
  auto coordinator = util::lock_unless_stopped(coordinator_lock_, request.stop);
  if (!coordinator) return lock_not_taken(request.stop);
  service_log()->info("Received make tx request for signing session id: {}",
              util::to_hex(bytes_of(message.signing_session_id())));
  // The id is logged as raw hex before it is parsed, so a malformed id still shows in the log. A
  // parse failure is not counted, because there is no session to count it under.
  auto parsed = util::parse_session_id(bytes_of(message.signing_session_id()));
  if (!parsed) return internal_error(HandlerError{parsed.error()});
  const util::SessionId session = *parsed;

  // Failures of these steps are counted; the key-package steps are not.
  std::optional<std::vector<wallet::PegoutOutput>> pegouts;
  // These are filled inside the counted body and read by the build step. If the body returns
  // early, the handler returns too, so they are never read while empty.
  std::optional<std::vector<database::Tx>> tracked;
  std::uint64_t fee_rate = 0;
  // A successful body returns an empty response, which only means the handler may go on.
  auto prepared = counted<SigningPackage>(metrics, session, [&]() -> rpc::Reply<SigningPackage> {
    const auto checkpoint = bitcoin::BlockHash::from_bytes(bytes_of(message.checkpoint_block_hash()));
    // The checkpoint must be exactly 32 bytes. A 31-byte hash gets INVALID_ARGUMENT "invalid
    // checkpoint hash: invalid slice length 31 (expected 32)".
    if (!checkpoint)
      return rpc::Status(grpc::StatusCode::INVALID_ARGUMENT,
                         "invalid checkpoint hash: invalid slice length " +
                             std::to_string(message.checkpoint_block_hash().size()) + " (expected 32)");

    fee_rate = own_fee_rate(request.stop);
    if (telemetry_) {
      SelvaneMetrics::observe_transaction_fee_rate(telemetry_, network_, config_.identifier,
                                                   static_cast<double>(fee_rate));
      // A zero rate is still used to build the transaction. It is logged and counted only when
      // telemetry is set.
      if (fee_rate == 0) {
        service_log()->warn("Fee rate is below the minimum: {}", fee_rate);
        SelvaneMetrics::inc_fee_rate_abnormalities(telemetry_, network_, config_.identifier);
      }
    }
    service_log()->debug("Cord Fee rate: FeeRate({})", fee_rate);

    // Two levels: an empty outer result means the scheduler lock was not taken, and an inner error
    // is a failed synchronisation.
    auto synced = sync_scheduler(*checkpoint, request.stop);
    if (!synced) return lock_not_taken(request.stop);
    if (!*synced)
      return internal_error(HandlerError{handler_error::PegoutSchedulerSync{std::move(*synced).error()}});
    auto txs = db_.get_tracked_txs();
    if (!txs) return internal_error(HandlerError{txs.error()});
    tracked = std::move(*txs);
    // Every pending request, oldest first: the builder gives the session's
    // places to the oldest it can pay, and one it cannot pay takes none.
    auto oldest = db_.get_oldest_pegout_requests(std::numeric_limits<std::size_t>::max());
    if (!oldest) return internal_error(HandlerError{oldest.error()});
    pegouts.emplace();
    // Each stored request becomes an output of its id, a script built from its spk bytes, and its
    // value.
    for (const auto& r : *oldest) pegouts->push_back({r.id, bitcoin::Script(r.spk), r.value});
    return rpc::Response<SigningPackage>{};
  });
  if (!prepared) return prepared;

  // The key package is read again after the lock and the preparation steps; an absent package
  // gives the missing-key status.
  auto key = db_.get_key_package();
  if (!key) return internal_error(HandlerError{key.error()});
  if (!*key) return missing_key_package_status();
  auto group_key = wallet::frost_to_secp_pk((*key)->verifying_key);
  if (!group_key) return tweaked_key_status(group_key.error());
  // The change goes to the taproot output of the group's verifying key, converted from FROST to
  // secp form first.
  const bitcoin::Script change = wallet::taproot_output_key(*group_key);

  auto built = counted<SigningPackage>(metrics, session, [&]() -> rpc::Reply<SigningPackage> {
    // make_tx gets the pending pegouts, the fee rate, the change script, the store, min_signers_
    // and the tracked transactions. Its failure becomes an internal status counted for the
    // session.
    auto psbt = coordinator::Coordinator::make_tx(*pegouts, fee_rate, change, db_, min_signers_, *tracked);
    if (!psbt) return coordination_failure(std::move(psbt).error());
    // Checking the level first means the per-output lines are formatted only when info logging is
    // on.
    if (service_log()->should_log(spdlog::level::info)) {
      service_log()->info("PSBT generated by make_tx for session {}:", session.hex());
      const auto& outputs = psbt->unsigned_tx.outputs;
      for (std::size_t i = 0; i < outputs.size(); ++i)
        service_log()->info("- Output {}: value={}, script_pubkey={}", i, outputs[i].value.display(),
                    outputs[i].script_pubkey.debug());
    }
    // No session is stored for a caller that left.
    if (request.stop.stop_requested()) return call_ended();
    // If storing fails, the handler returns before keep_session_tx, so the session transaction is
    // kept only once its PSBT is stored.
    if (auto stored = db_.store_psbt(session, *psbt); !stored) return internal_error(HandlerError{stored.error()});
    keep_session_tx(*psbt);
    return rpc::Response<SigningPackage>{{}, signing_package(*psbt, frost_id_, session)};
  });
  if (!built) return built;
  // The flush runs outside counted, so its failure is not a counted signing error. The session
  // metric goes up only after the flush succeeds.
  if (auto flushed = db_.flush(); !flushed) return internal_error(HandlerError{flushed.error()});
  SelvaneMetrics::inc_signing_sessions(telemetry_, network_, config_.identifier);
  return built;
}

namespace {

// What the two round-package handlers share; they differ in the
// coordinator's intake, the log line and the metric.
struct RoundIntake {
  std::string_view received_line;  // without the session id; empty: not shown
  // When true, the hex session id is appended to received_line; round 1 sets it and round 2 does
  // not.
  bool show_session;
  // The coordinator's intake for one round. It runs inside counted, and its error becomes a
  // coordination failure.
  std::function<util::Result<void, coordinator::CoordinatorError>(const util::SessionId&, const frost::Identifier&,
                                                                  const bitcoin::Psbt&)>
      store;
  // Called by the handler only after a successful intake, with the PSBT's byte size and the
  // elapsed milliseconds.
  std::function<void(const util::SessionId&, std::uint64_t size, std::uint64_t latency)> record;
};

rpc::Reply<Empty> take_round_package(const SigningPackage& message, const database::Database& db,
                                     const signing::MetricLabels& metrics, const RoundIntake& intake) {
  // Parsed up front only so that a failure to read the key package can be counted under the
  // session; it is nullopt when the id does not parse.
  const std::optional<util::SessionId> counted_session = [&]() -> std::optional<util::SessionId> {
    auto s = util::parse_session_id(bytes_of(message.signing_session_id()));
    return s ? std::optional<util::SessionId>(*s) : std::nullopt;
  }();
  // Only a store error stops the intake here. A missing key package does not.
  if (auto key = db.get_key_package(); !key) {
    rpc::Status failed = internal_error(HandlerError{key.error()});
    metrics.signing_error(counted_session, status_label(failed));
    return failed;
  }
  if (intake.show_session) {
    service_log()->info("{}{}", intake.received_line, util::to_hex(bytes_of(message.signing_session_id())));
  } else {
    service_log()->info("{}", intake.received_line);
  }
  // Parsed a second time for the body. Failing here returns uncounted, unlike the key-package
  // failure above.
  auto session = util::parse_session_id(bytes_of(message.signing_session_id()));
  if (!session) return internal_error(HandlerError{session.error()});
  return counted<Empty>(metrics, *session, [&]() -> rpc::Reply<Empty> {
    // The sender's id is checked in two steps: parse_frost_id checks the bytes, then
    // frost::Identifier::parse. A failure in the second step is reported as a FrostPeerId error.
    auto sender_id = util::parse_frost_id(bytes_of(message.identifier()));
    if (!sender_id) return internal_error(HandlerError{sender_id.error()});
    auto sender = frost::Identifier::parse(sender_id->bytes);
    if (!sender)
      return internal_error(HandlerError{util::IdParseError{util::id_parse_error::FrostPeerId{}}});
    auto psbt = bitcoin::Psbt::parse(bytes_of(message.psbt()));
    // A malformed PSBT gets INVALID_ARGUMENT rather than INTERNAL, and it is still counted as a
    // signing error.
    if (!psbt)
      return rpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "Failed to parse PSBT: " + psbt.error().display());
    if (auto stored = intake.store(*session, *sender, *psbt); !stored)
      return coordination_failure(std::move(stored).error());
    return rpc::Response<Empty>{};
  });
}

}  // namespace

rpc::Reply<Empty> SelvaneService::new_round1_signing_package(rpc::Request<SigningPackage> request) {
  // The clock starts before authentication, so the recorded latency covers the whole call.
  const auto started = std::chrono::steady_clock::now();
  if (auto refused = authenticate(request.metadata)) return *refused;
  const signing::MetricLabels metrics{telemetry_, network_, config_.identifier};
  // Both lambdas capture by reference and are used only while this call runs.
  const RoundIntake intake{
      "Received new round1 signing package for signing session id: ", true,
      [&](const util::SessionId& s, const frost::Identifier& sender, const bitcoin::Psbt& psbt) {
        return coordinator::Coordinator::store_round1_package(s, sender, psbt, db_, min_signers_);
      },
      [&](const util::SessionId& s, std::uint64_t size, std::uint64_t latency) {
        SelvaneMetrics::record_round1_signing_package(telemetry_, network_, config_.identifier, s, size, latency);
      }};
  auto reply = take_round_package(request.message, db_, metrics, intake);
  // Recorded only on success. Success means take_round_package parsed the session id, so the
  // unchecked dereference of the second parse holds.
  if (reply) {
    intake.record(*util::parse_session_id(bytes_of(request.message.signing_session_id())),
                  request.message.psbt().size(), telemetry::elapsed_ms(started));
  }
  return reply;
}

// Same path as round 1, except that the log line has no session id and the coordinator's round-2
// intake is used.
rpc::Reply<Empty> SelvaneService::new_round2_signing_package(rpc::Request<SigningPackage> request) {
  const auto started = std::chrono::steady_clock::now();
  if (auto refused = authenticate(request.metadata)) return *refused;
  const signing::MetricLabels metrics{telemetry_, network_, config_.identifier};
  const RoundIntake intake{
      "Received round2 signing package", false,
      [&](const util::SessionId& s, const frost::Identifier& sender, const bitcoin::Psbt& psbt) {
        return coordinator::Coordinator::store_round2_package(s, sender, psbt, db_, min_signers_);
      },
      [&](const util::SessionId& s, std::uint64_t size, std::uint64_t latency) {
        SelvaneMetrics::record_round2_signing_package(telemetry_, network_, config_.identifier, s, size, latency);
      }};
  auto reply = take_round_package(request.message, db_, metrics, intake);
  if (reply) {
    intake.record(*util::parse_session_id(bytes_of(request.message.signing_session_id())),
                  request.message.psbt().size(), telemetry::elapsed_ms(started));
  }
  return reply;
}

// Takes no coordinator lock and does not check the key package first. to_sign_package builds the
// PSBT from the session's stored state, and its failure is counted for the session.
rpc::Reply<SigningPackage> SelvaneService::get_to_sign_package(rpc::Request<ToSignRequest> request) {
  if (auto refused = authenticate(request.metadata)) return *refused;
  const ToSignRequest& message = request.message;
  service_log()->info("Received to sign package request, signing session id: {}",
              util::to_hex(bytes_of(message.signing_session_id())));
  auto session = util::parse_session_id(bytes_of(message.signing_session_id()));
  if (!session) return internal_error(HandlerError{session.error()});
  const signing::MetricLabels metrics{telemetry_, network_, config_.identifier};
  return counted<SigningPackage>(metrics, *session, [&]() -> rpc::Reply<SigningPackage> {
    auto psbt = coordinator::Coordinator::to_sign_package(*session, db_, min_signers_);
    if (!psbt) return coordination_failure(std::move(psbt).error());
    return rpc::Response<SigningPackage>{{}, signing_package(*psbt, frost_id_, *session)};
  });
}

rpc::Reply<FinalizeSigningResponse> SelvaneService::finalize_signing(rpc::Request<FinalizeSigningRequest> request) {
  if (auto refused = authenticate(request.metadata)) return *refused;
  const FinalizeSigningRequest& message = request.message;
  service_log()->info("Received finalize signing request with signing session id: {}",
              util::to_hex(bytes_of(message.signing_session_id())));
  auto parsed = util::parse_session_id(bytes_of(message.signing_session_id()));
  if (!parsed) return internal_error(HandlerError{parsed.error()});
  const util::SessionId session = *parsed;
  const signing::MetricLabels metrics{telemetry_, network_, config_.identifier};

  // The lock is held through finalizing, tracking, broadcast and storing the session, so no
  // get_psbt runs in between.
  auto coordinator = util::lock_unless_stopped(coordinator_lock_, request.stop);
  if (!coordinator) return lock_not_taken(request.stop);
  return counted<FinalizeSigningResponse>(metrics, session, [&]() -> rpc::Reply<FinalizeSigningResponse> {
    auto finalized = coordinator::Coordinator::finalize(session, db_);
    // Finalization failures carry the session's hex id in the status message.
    if (!finalized)
      return internal_status("Failed to finalize signing: " + finalized.error().display() +
                                      ", signing session id: " + session.hex());
    auto tx = finalized->extract_tx();
    // A PSBT that finalizes but yields no transaction gets INVALID_ARGUMENT.
    if (!tx) return rpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "Failed to extract tx: " + tx.error().display());
    service_log()->info("Signed pegout tx to be broadcast: {}", util::to_hex(tx->serialize()));

    // Tracked durably before it is broadcast, whatever the broadcast's
    // outcome: a crash in between, or a node that refuses it, must not leave
    // a transaction out there that this member does not track while the
    // signers do. A transaction the node refuses is released by the mempool
    // check, as on the signers. Both under the scheduler lock, so that no
    // synchronisation comes in between.
    auto scheduler = util::lock_unless_stopped(scheduler_mutex_, request.stop);
    // If the scheduler lock is not taken, the call returns before anything is tracked or sent.
    if (!scheduler) return lock_not_taken(request.stop);
    std::vector<util::PegoutId> ids;
    for (const auto& output : finalized->outputs) {
      // Only outputs from which get_output_pegout_id reads an id are listed. Other outputs add no
      // key.
      if (auto id = wallet::get_output_pegout_id(output)) ids.push_back(*id);
    }
    service_log()->info("[finalize_signing] Removing {} pending pegouts from DB: {}", ids.size(), store_keys_text(ids));
    // This member broadcasts it, so it tracks it whole (or, released before,
    // pays its pegouts again); a transaction none of whose pegouts is known
    // here (all finalized) is broadcast untracked.
    auto tracked = scheduler_.track_tx(*tx, ids, std::chrono::system_clock::now(),
                                       pegout_scheduler::PegoutScheduler::UnknownPegouts::Skip);
    // A store error from tracking is reported as a handler error. Any other tracking failure is
    // reported by its display text.
    if (!tracked) {
      if (const auto* db = tracked.error().get<pegout_scheduler::track_tx_error::Db>())
        return internal_error(HandlerError{db->value});
      return internal_status("Failed to track broadcast tx: " + tracked.error().display());
    }
    // If the flush fails, the handler returns before the broadcast, so nothing is sent without
    // durable tracking.
    if (auto flushed = db_.flush(); !flushed) return internal_error(HandlerError{flushed.error()});

    // The latency metric is recorded whether the send succeeds or fails.
    const auto asked = std::chrono::steady_clock::now();
    auto sent = bitcoind_.send_raw_transaction(*tx);
    SelvaneMetrics::observe_bitcoind_rpc_latency(telemetry_, network_, config_.identifier, "send_raw_transaction",
                                                 telemetry::elapsed_ms(asked));
    // Stays empty when the node says the transaction is already in a block. That case still goes
    // on to store the session as finalized.
    std::optional<bitcoin::Txid> txid;
    if (sent) {
      txid = *sent;
    } else {
      const std::string text = sent.error().display();
      if (already_in_chain(text)) {
        service_log()->info("Transaction already in chain, skipping");
      } else {
        // For missing or spent inputs, those inputs are dropped from the store and the UTXO gauge
        // is recomputed. If reading all UTXOs fails, the gauge is silently left alone.
        if (text.find("bad-txns-inputs-missingorspent") != std::string::npos) {
          service_log()->error("Invalid input detected: {}", text);
          if (auto removed = remove_spent_inputs(db_, bitcoind_, *tx); !removed)
            return internal_error(HandlerError{removed.error()});
          if (auto utxos = db_.get_all_utxos()) {
            std::uint64_t sum = 0;
            bool overflow = false;
            // The builtin returns true on wrap-around, and |= keeps the flag set once any addition
            // overflows. The gauge is then skipped rather than set from a wrapped sum.
            for (const auto& u : *utxos) overflow |= __builtin_add_overflow(sum, u.output.value.to_sat(), &sum);
            if (overflow) {
              service_log()->error("UTXO total value overflows 64 bits; gauge left unchanged");
            } else {
              SelvaneMetrics::set_pegin_utxos(telemetry_, network_, config_.identifier, utxos->size(), sum);
            }
          }
        } else {
          service_log()->error("Failed to broadcast transaction: {}", text);
          service_log()->error("Failed tx: {}", tx->debug());
        }
        // Every failure other than already-in-chain ends here. The transaction stays tracked, and
        // the scheduler lock is released as the guard is destroyed.
        return coordination_failure(
            coordinator::CoordinatorError{coordinator::coordinator_error::FailedToBroadcastTx{sent.error()}});
      }
    }

    // The scheduler lock is released early; the remaining steps only touch the session's stored
    // PSBT.
    scheduler.unlock();

    // The session keeps its aggregated signatures, so its status reads
    // finalized from now on; the final witnesses are derived, not stored.
    bitcoin::Psbt signed_session = *finalized;
    for (auto& input : signed_session.inputs) input.final_script_witness.reset();
    if (auto stored = db_.replace_psbt(session, signed_session); !stored)
      return internal_error(HandlerError{stored.error()});
    if (auto flushed = db_.flush(); !flushed) return internal_error(HandlerError{flushed.error()});
    if (txid) {
      service_log()->info("Broadcasted tx: {}", txid->display());
    } else {
      // This branch is taken when the node reported the transaction as already in a block.
      service_log()->info("Transaction already broadcasted and in pool");
    }
    FinalizeSigningResponse answer;
    answer.set_psbt(signing::as_field(finalized->serialize()));
    // Both success metrics go up only after the session is stored and flushed.
    SelvaneMetrics::inc_finalized_signing_sessions(telemetry_, network_, config_.identifier);
    SelvaneMetrics::inc_signing_success(telemetry_, network_, config_.identifier, session);
    return rpc::Response<FinalizeSigningResponse>{{}, std::move(answer)};
  });
}

}  // namespace selvane::service
