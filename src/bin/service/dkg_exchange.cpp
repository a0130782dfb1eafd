// The DKG payload exchange: the chain nodes carry the key generation's
// messages between the members; these two methods are this member's side.
#include <chrono>
#include <limits>

#include "bin/service/errors.h"
#include "bin/service/service.h"
#include "dkg/message.h"
#include "util/panic.h"

namespace selvane::service {

namespace {

// Serves both as the status message and as the metric label when no DKG is set up.
constexpr std::string_view kNotInitialized = "dkg not initialized";

// Copies the bytes into a std::string, the type protobuf uses for bytes fields.
std::string bytes_of(std::span<const std::uint8_t> bytes) { return std::string(bytes.begin(), bytes.end()); }

DkgPayload wrap(const dkg::DkgEnvelope& envelope) {
  auto encoded = dkg::serialize_dkg_message(envelope.message);
  // An encoding failure stops the process instead of sending a partial payload.
  if (!encoded) util::panic("failed to encode Dkg payload");
  DkgPayload payload;
  payload.set_sender(bytes_of(envelope.sender.serialize()));
  payload.set_recipient(bytes_of(envelope.recipient.serialize()));
  payload.set_payload(bytes_of(*encoded));
  return payload;
}

// Takes every queued message, each with a fresh reading of the clock.
void drain(dkg::DkgSession& session, DkgPayloads& out) {
  while (auto envelope = session.take_outgoing(dkg::Clock::now())) *out.add_payloads() = wrap(*envelope);
}

// Whole milliseconds to the session's next deadline; 2^64 - 1 for none.
std::uint64_t timeout_ms(const dkg::DkgSession& session) {
  // An empty time_left means there is no deadline. A deadline already passed gives a negative
  // count, which is clamped to 0.
  const auto left = session.time_left(dkg::Clock::now());
  if (!left) return std::numeric_limits<std::uint64_t>::max();
  // duration_cast truncates toward zero, so 1999.6 ms left gives 1999.
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(*left).count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

util::Result<frost::Identifier, util::IdParseError> parse_identifier(const std::string& bytes) {
  // Views the string's bytes as unsigned without copying them.
  const auto span = std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
  auto parsed = util::parse_frost_id(span);
  if (!parsed) return std::move(parsed).error();
  auto id = frost::Identifier::parse(parsed->bytes);
  // A failure in the second parsing step is reported as a FrostPeerId error.
  if (!id) return util::IdParseError{util::id_parse_error::FrostPeerId{}};
  return *id;
}

// Stores the DKG's result and makes it durable before anyone is told.
database::DbResult<void> store_dkg_result(const database::Database& db, const frost::KeyPackage& key,
                                          const frost::PublicKeyPackage& group) {
  // Both packages in one transaction: a member never holds a key share
  // without the group's public data.
  if (auto stored = db.store_key_packages(key, group); !stored) return std::move(stored).error();
  // Returns the flush's result, so success means the packages are durable.
  return db.flush();
}

}  // namespace

rpc::Reply<DkgPayloads> SelvaneService::get_dkg_payloads(rpc::Request<Empty> request) {
  if (auto refused = authenticate(request.metadata)) return *refused;
  auto key_package = db_.get_key_package();
  if (!key_package) return internal_error(std::move(key_package).error());
  // A member that already holds a key package refuses with ALREADY_EXISTS. This is checked before
  // waiting for the DKG lock.
  if (*key_package) return status(grpc::StatusCode::ALREADY_EXISTS, "already have key package");
  auto lock = util::lock_unless_stopped(dkg_mutex_, request.stop);
  if (!lock) return lock_not_taken(request.stop);
  if (!dkg_) return status(grpc::StatusCode::INTERNAL, std::string(kNotInitialized));
  // The timeout check runs before reporting and draining, so whatever it changes is reported and
  // drained in this same call.
  dkg_->session.check_timeout(dkg::Clock::now());
  dkg::report_dkg_state(*dkg_);
  DkgPayloads response;
  drain(dkg_->session, response);
  // The timeout is read after draining, from the session's state at that moment.
  response.set_timeout(timeout_ms(dkg_->session));
  return rpc::Response<DkgPayloads>{{}, std::move(response)};
}

rpc::Reply<DkgPayloads> SelvaneService::new_dkg_payload(rpc::Request<DkgPayload> request) {
  if (auto refused = authenticate(request.metadata)) return *refused;
  // Starts after authentication. The recorded latency covers only parsing and decoding, because it
  // is read before the lock.
  const auto started = Clock::now();
  // Counts the failure as a DKG error labelled by status_label, then returns the same status.
  auto counted = [this](rpc::Status failure) {
    telemetry::SelvaneMetrics::inc_dkg_error(telemetry_, network_, config_.identifier, status_label(failure));
    return failure;
  };
  const auto& message = request.message;
  auto sender = parse_identifier(message.sender());
  if (!sender) return counted(internal_error(std::move(sender).error()));
  auto recipient = parse_identifier(message.recipient());
  if (!recipient) return counted(internal_error(std::move(recipient).error()));
  auto decoded = dkg::deserialize_dkg_message(
      std::span(reinterpret_cast<const std::uint8_t*>(message.payload().data()), message.payload().size()));
  if (!decoded) return counted(internal_error(decoded.error()));

  if (telemetry_) {
    const auto latency = telemetry::elapsed_ms(started);
    // A size with no value is recorded as 0. Round 3 is recorded without a size.
    auto size = dkg::encoded_package_size(*decoded);
    if (!size) util::panic("failed to encode Dkg payload");
    if (std::holds_alternative<dkg::Round1>(*decoded)) {
      telemetry::SelvaneMetrics::record_round1_dkg_package(telemetry_, network_, config_.identifier,
                                                           size->value_or(0), latency);
    } else if (std::holds_alternative<dkg::Round2>(*decoded)) {
      telemetry::SelvaneMetrics::record_round2_dkg_package(telemetry_, network_, config_.identifier,
                                                           size->value_or(0), latency);
    } else if (std::holds_alternative<dkg::Round3>(*decoded)) {
      telemetry::SelvaneMetrics::record_round3_dkg_package(telemetry_, network_, config_.identifier, latency);
    }
  }

  // Metrics were recorded before the lock, so they count payloads even when the DKG is not set up
  // or handling fails.
  auto lock = util::lock_unless_stopped(dkg_mutex_, request.stop);
  if (!lock) return lock_not_taken(request.stop);
  if (!dkg_) {
    // Counted directly under the fixed label, not through counted.
    telemetry::SelvaneMetrics::inc_dkg_error(telemetry_, network_, config_.identifier, kNotInitialized);
    return status(grpc::StatusCode::INTERNAL, std::string(kNotInitialized));
  }
  auto handled = dkg_->session.handle_message(dkg::DkgEnvelope{std::move(*decoded), *sender, *recipient});
  if (!handled) return counted(internal_error(std::move(handled).error()));
  dkg::report_dkg_state(*dkg_);
  DkgPayloads response;
  drain(dkg_->session, response);

  if (dkg_->session.stage() == dkg::DkgStage::Finalized) {
    auto stored = db_.get_key_package();
    // A failure to read the store here is returned without being counted, unlike a failure to
    // save.
    if (!stored) return internal_error(std::move(stored).error());
    // The check makes calls after finalization skip the save, so the key packages are stored only
    // once.
    if (!*stored) {
      service_log()->info("DKG completed successfully, saving key packages...");
      const auto* key = dkg_->session.key_package();
      const auto* group = dkg_->session.public_key_package();
      // A finalized session is expected to hold both packages; otherwise the process stops.
      if (key == nullptr || group == nullptr) util::panic("finalized DKG session without its key packages");
      if (auto saved = store_dkg_result(db_, *key, *group); !saved) {
        return counted(internal_error(std::move(saved).error()));
      }
    }
  }
  response.set_timeout(timeout_ms(dkg_->session));
  return rpc::Response<DkgPayloads>{{}, std::move(response)};
}

}  // namespace selvane::service
