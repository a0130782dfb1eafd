/*
 * Assembles the member's running service from its command line, its files, the store and the
 * Bitcoin node. build_server_state fixes the order. The confirmation depth comes first, then the
 * store and the identifiers, then the federation file, the p2p key, the threshold checks, the JWT
 * secret, the fee rate and the node's checkpoint block, from which the pegout scheduler is loaded.
 * A DKG session is added only when the store holds no key package. All pieces end in one
 * ServiceParts owned by the service.
 */
#include "bin/server/state.h"

#include <cctype>
#include <chrono>
#include <string>

#include "config/toml.h"
#include "crypto/keys.h"
#include "crypto/secure.h"
#include "dkg/session.h"
#include "util/log.h"
#include "util/network.h"
#include "util/panic.h"

namespace selvane::server {
namespace {

using Steady = std::chrono::steady_clock;

auto log() { return util::logger("selvane"); }

// Panics with the given text and the error's debug form when the number yields no identifier, so
// callers pass only numbers they treat as valid.
frost::Identifier member_identifier(std::uint16_t number, std::string_view panic_text) {
  auto id = frost::Identifier::from_member_number(number);
  if (!id) util::panic(std::string(panic_text) + ": " + id.error().debug());
  return *id;
}

// A failed read keeps its I/O error; a failed parse becomes a DKG configuration error and drops
// the parser's detail.
util::Result<config::FederationTomlConfig, ServerError> read_federation(const std::filesystem::path& path) {
  auto text = config::read_utf8_file(path);
  if (!text) return ServerError(server_error::Io{io_payload(text.error())});
  auto federation = config::parse_federation_toml(*text);
  if (!federation) return bad_dkg_config("invalid federation Toml config");
  return std::move(*federation);
}

// Keeps the hexadecimal digits of the file, in order, and drops everything
// else; exactly 64 must remain and form a valid key.
util::Result<crypto::SecretKey, ServerError> read_p2p_secret_key(const std::filesystem::path& path) {
  auto text = config::read_utf8_file(path);
  if (!text) return ServerError(server_error::Io{io_payload(text.error())});
  std::string digits;
  digits.reserve(64);
  for (char c : *text) {
    // The size test lets a 65th digit in and then stops adding, so a file with more than 64 digits
    // ends at 65 and is refused below.
    if (std::isxdigit(static_cast<unsigned char>(c)) && digits.size() <= 64) digits.push_back(c);
  }
  // The file text is wiped as soon as the digits are taken, and the digit buffer is wiped on both
  // refusal paths and after parsing.
  crypto::cleanse(text->data(), text->size());
  if (digits.size() != 64) {
    crypto::cleanse(digits.data(), digits.size());
    return bad_dkg_config("invalid p2p secret key");
  }
  auto key = crypto::SecretKey::from_hex(digits);
  crypto::cleanse(digits.data(), digits.size());
  if (!key) return bad_dkg_config("invalid p2p secret key");
  return std::move(*key);
}

// An unset path is not an error: the server runs without authentication and an empty optional
// comes back. A set path whose secret cannot be obtained gives a Jwt error.
util::Result<std::optional<client::JwtSecret>, ServerError> read_jwt_secret(const config::CliConfig& config) {
  if (!config.btc_signing_server_jwt_secret) {
    log()->warn(
        "No JWT secret configured (--btc-signing-server-jwt-secret): every gRPC method is open to "
        "whoever reaches {}",
        config.address);
    return std::optional<client::JwtSecret>();
  }
  const auto& path = *config.btc_signing_server_jwt_secret;
  auto secret = client::JwtSecret::read_or_create(path);
  if (!secret) return ServerError(server_error::Jwt{std::move(secret).error()});
  return std::optional<client::JwtSecret>(std::move(*secret));
}

std::uint64_t fall_back_fee_rate(const config::CliConfig& config, const telemetry::TelemetryHandle& telemetry) {
  std::uint64_t rate = 0;
  // The configured rate is scaled by 250, so 2 gives 500. A product that overflows 64 bits panics
  // instead of wrapping.
  if (__builtin_mul_overflow(config.fall_back_fee_rate_sat_per_vbyte, std::uint64_t{250}, &rate)) {
    util::panic("valid fee rate");
  }
  // Metrics are written only with a telemetry handle. A zero result, which only a configured zero
  // can produce, is then also warned about and counted as an abnormality.
  if (telemetry) {
    telemetry::SelvaneMetrics::observe_transaction_fee_rate(telemetry, config.btc_network, config.identifier,
                                                            static_cast<double>(rate));
    if (rate == 0) {
      log()->warn("Fall back fee rate is below the minimum: {}", rate);
      telemetry::SelvaneMetrics::inc_fee_rate_abnormalities(telemetry, config.btc_network, config.identifier);
    }
  }
  return rate;
}

// One node call, timed for the latency metric whether or not it succeeds.
template <class Call>
auto timed_node_call(const config::CliConfig& config, const telemetry::TelemetryHandle& telemetry,
                     std::string_view label, Call call) {
  auto start = Steady::now();
  auto result = call();
  // The time is recorded whether or not the call failed, and a negative count is clamped to zero
  // for the unsigned metric.
  auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(Steady::now() - start).count();
  telemetry::SelvaneMetrics::observe_bitcoind_rpc_latency(telemetry, config.btc_network, config.identifier, label,
                                                          elapsed < 0 ? 0 : static_cast<std::uint64_t>(elapsed));
  return result;
}

// Node failures at startup are reported as pegout scheduler synchronisation errors carrying the
// RPC error.
ServerError node_failure(bitcoind::ClientError error) {
  return ServerError(server_error::PegoutSchedulerSync{pegout_scheduler::PegoutSchedulerSyncError(
      pegout_scheduler::pegout_scheduler_sync_error::Rpc{std::move(error)})});
}

util::Result<bitcoin::BlockHash, ServerError> fall_back_checkpoint(const config::CliConfig& config,
                                                                   const bitcoind::BitcoindClient& bitcoind,
                                                                   const telemetry::TelemetryHandle& telemetry,
                                                                   std::uint32_t depth) {
  auto count = timed_node_call(config, telemetry, "get_block_count", [&] { return bitcoind.get_block_count(); });
  if (!count) return node_failure(std::move(count).error());
  // The checkpoint is depth blocks below the tip, clamped at height 0. A tip of 100 with depth 18
  // gives 82, and a tip of 10 gives 0. The tip and the hash come from two separate calls.
  std::uint64_t height = *count < depth ? 0 : *count - depth;
  auto hash = timed_node_call(config, telemetry, "get_block_hash", [&] { return bitcoind.get_block_hash(height); });
  if (!hash) return node_failure(std::move(hash).error());
  return *hash;
}

util::Result<dkg::Members, ServerError> dkg_members(const config::FederationTomlConfig& federation) {
  dkg::Members members;
  // A member's number is its position in the federation file, counting from 0, so the file order
  // fixes every identifier. One bad hex string or key refuses the whole list.
  for (std::size_t i = 0; i < federation.federation_member_public_key.size(); ++i) {
    auto id = member_identifier(static_cast<std::uint16_t>(i), "valid id");
    auto bytes = util::from_hex(federation.federation_member_public_key[i].key);
    if (!bytes) return bad_dkg_config("invalid federation member public key");
    auto key = crypto::PublicKey::parse(*bytes);
    if (!key) return bad_dkg_config("invalid federation member public key");
    members.emplace(id, *key);
  }
  return members;
}

util::Result<service::DkgState, ServerError> start_dkg(const config::CliConfig& config,
                                                       const config::FederationTomlConfig& federation,
                                                       const frost::Identifier& local,
                                                       const frost::Identifier& coordinator,
                                                       const crypto::SecretKey& p2p_key) {
  log()->warn("No key package found, starting DKG process...");
  auto members = SELVANE_TRY(dkg_members(federation));
  // The session nonce is the wall-clock time in whole seconds. A clock set before the epoch panics
  // instead of producing a wrapped value.
  auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  if (since_epoch.count() < 0) util::panic("bad system time: SystemTimeError");
  auto nonce = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count());
  dkg::DkgConfig dkg_config{
      .round1_resend_interval = std::chrono::seconds(3),
      .round2_resend_interval = std::chrono::seconds(3),
      .round3_resend_interval = std::chrono::seconds(3),
      .session_timeout = std::chrono::seconds(300),
      .max_signers = config.max_signers,
      .min_signers = config.min_signers,
  };
  auto session = dkg::DkgSession::create(local, p2p_key, coordinator, std::move(members), dkg_config, nonce);
  if (!session) return ServerError(server_error::DkgStateMachine{std::move(session).error()});
  // A fresh session starts with both optional parts empty.
  return service::DkgState{std::move(*session), std::nullopt, std::nullopt};
}

}  // namespace

util::Result<std::uint32_t, ServerError> confirmation_depth(util::Network network) {
  // Testnet and Testnet4 fall out of the switch to UnsupportedNetwork.
  switch (network) {
    case util::Network::Bitcoin:
      return 18u;
    case util::Network::Signet:
    case util::Network::Regtest:
      return 1u;
    case util::Network::Testnet:
    case util::Network::Testnet4:
      break;
  }
  return ServerError(server_error::UnsupportedNetwork{util::Message(util::network_name(network))});
}

util::Result<std::shared_ptr<service::SelvaneService>, ServerError> build_server_state(
    config::CliConfig config, bitcoind::BitcoindClient bitcoind, telemetry::TelemetryHandle telemetry) {
  // Settling the depth first refuses an unsupported network before the store is opened.
  const auto depth = SELVANE_TRY(confirmation_depth(config.btc_network));
  auto db = database::Database::open(config.db);
  if (!db) util::panic("failed to open db: " + db.error().debug());

  auto local = member_identifier(config.identifier, "valid identifier");
  log()->info("Local Frost identifier: {} - {}", config.identifier, local.debug());
  // Without a configured coordinator, member number 0 coordinates, which is the first key in the
  // federation file.
  std::uint16_t coordinator_number = config.coordinator.value_or(0);
  auto coordinator = member_identifier(coordinator_number, "valid id");
  log()->info("{} Frost coordinator: {} - {}", config.coordinator ? "Specified" : "Default", coordinator_number,
              coordinator.debug());

  auto federation = SELVANE_TRY(read_federation(config.federation_config_path));
  auto p2p_key = SELVANE_TRY(read_p2p_secret_key(config.p2p_secret_key));

  // These checks run after the file reads, so a bad federation file or key is reported before a
  // bad threshold panics.
  if (config.min_signers > config.max_signers) util::panic("min_signers should be less than or equal to max_signers");
  if (config.min_signers < 2) util::panic("min_signers should be at least 2");
  // For example, 3 of 6 warns because 6 is not above 6, while 4 of 6 does not.
  if (2 * static_cast<unsigned>(config.min_signers) <= config.max_signers)
    log()->warn("The signing threshold {} is half the federation of {} or less: two disjoint sets of signers can "
                "each sign a payment of the same pegout.",
                config.min_signers, config.max_signers);
  // A hostile member can sign one payment of a pegout with some members,
  // withhold it, and sign another with the rest: that takes two sets of t
  // signers that share no honest member, which exist unless 2t > n + f.
  const int tolerated = 2 * int{config.min_signers} - int{config.max_signers} - 1;
  // The tolerated count is the largest f with 2t > n + f. A threshold of 3 of 5 gives 0 and takes
  // this warning, 4 of 5 gives 2, and 5 of 5 gives 4.
  if (tolerated <= 0) {
    log()->warn("The signing threshold {} of {} tolerates no hostile member: one hostile member can have a pegout "
                "paid twice (exactly-once payment against f hostile members needs 2t > n + f).",
                config.min_signers, config.max_signers);
  } else {
    log()->info("The signing threshold {} of {} tolerates {} hostile {} at most: up to that many, no pegout is paid "
                "twice (exactly-once payment against f hostile members needs 2t > n + f).",
                config.min_signers, config.max_signers, tolerated, tolerated == 1 ? "member" : "members");
  }

  auto jwt_secret = SELVANE_TRY(read_jwt_secret(config));
  auto fee_rate = fall_back_fee_rate(config, telemetry);
  telemetry::SelvaneMetrics::set_pegin_confirmation_depth(telemetry, config.btc_network, config.identifier, depth);

  // The scheduler starts from the node's checkpoint block. A store error while loading it is
  // returned as Db, whereas failing to open the store panicked.
  auto checkpoint = SELVANE_TRY(fall_back_checkpoint(config, bitcoind, telemetry, depth));
  auto scheduler = pegout_scheduler::PegoutScheduler::load(*db, checkpoint, depth, telemetry, config.identifier,
                                                            config.btc_network);
  if (!scheduler) return ServerError(server_error::Db{std::move(scheduler).error()});
  // Seeds the finalized pegout gauge with the count already in the store.
  telemetry::SelvaneMetrics::set_finalized_pegout_ids(telemetry, config.btc_network, config.identifier,
                                                      static_cast<std::int64_t>(db->count_finalized_pegouts()));

  // A stored key package means no session is made. A store that cannot be read here panics.
  auto key_package = db->get_key_package();
  if (!key_package) util::panic("failed to interact with db: " + key_package.error().debug());
  std::optional<service::DkgState> dkg;
  if (!key_package->has_value()) {
    dkg = SELVANE_TRY(start_dkg(config, federation, local, coordinator, p2p_key));
  }

  // The store, node client, scheduler, DKG state and telemetry handle are moved in, so the service
  // owns them from here on.
  service::ServiceParts parts{
      .config = config,
      .bitcoind = std::move(bitcoind),
      .db = std::move(*db),
      .scheduler = std::move(*scheduler),
      .frost_id = local,
      .dkg = std::move(dkg),
      .fall_back_fee_rate = fee_rate,
      .telemetry = std::move(telemetry),
      .min_signers = config.min_signers,
      .jwt_secret = std::move(jwt_secret),
      .network = config.btc_network,
  };
  return std::make_shared<service::SelvaneService>(std::move(parts));
}

}  // namespace selvane::server
