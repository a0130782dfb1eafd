#pragma once
// Test fixture: a SelvaneService built directly from its parts, over a fresh
// LMDB store in a temporary directory, with what tests need around it.
//
//   ServiceSetup setup;                       // defaults: regtest, member 0,
//   setup.bitcoind = {node.url(), ...};      //   no telemetry, no secret,
//   ServiceHarness h(std::move(setup));      //   no DKG session
//   auto reply = h.service().get_all_utxos(request(Empty{}));
//   h.db().store_utxos(...);                 // the same store as the service's
//   h.gauge("pending_pegouts");              // telemetry on: the metric's value
//
//   LogCapture log;                          // lines of the "selvane" target
//   EXPECT_TRUE(log.has("error", "INTERNAL ERROR: ..."));
//
// Node calls go to `setup.bitcoind`; by default an address where nothing
// listens, so a handler that asks the node fails fast. Tests that need a node
// start the stand-in node ("bitcoind/standin_node.h") and point it there.
#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "../support/jwt_token.h"
#include "bin/service/errors.h"
#include "bin/service/service.h"
#include "crypto/hash.h"
#include "crypto/point.h"
#include "crypto/scalar.h"
#include "database/detail/lmdb.h"
#include "telemetry/registry.h"
#include "util/hex.h"
#include "util/log.h"
#include "util/panic.h"

namespace selvane::service::testing {

struct NodeAddress {
  std::string url = "http://127.0.0.1:9";
  std::string user = "selvane";
  std::string password = "unused";
};

struct ServiceSetup {
  NodeAddress bitcoind;
  bool telemetry = false;
  // The secret as 64 hex digits; none: authentication off.
  std::optional<std::string> jwt_secret_hex;
  util::Network network = util::Network::Regtest;
  std::uint16_t identifier = 0;  // the member's number (metric label self_id)
  std::uint16_t min_signers = 2;
  std::uint16_t max_signers = 3;
  std::optional<DkgState> dkg;
  std::uint32_t depth = 6;        // the scheduler's confirmation depth
  bitcoin::BlockHash start{};     // the scheduler's start block
  std::uint64_t fall_back_fee_rate = 2500;
};

inline std::atomic<int>& harness_counter() {
  static std::atomic<int> n{0};
  return n;
}

class ServiceHarness {
 public:
  explicit ServiceHarness(ServiceSetup setup = {})
      : dir_(std::filesystem::temp_directory_path() /
             ("selvane-service-" + std::to_string(::getpid()) + "-" + std::to_string(harness_counter()++))),
        db_(std::move(database::Database::open(dir_)).value()) {
    if (setup.telemetry) {
      registry_ = std::move(telemetry::MetricRegistry::create()).value();
      telemetry_ = std::make_shared<telemetry::Telemetry>(telemetry::Telemetry{
          nullptr, std::move(telemetry::SelvaneMetrics::create(std::nullopt, *registry_)).value()});
    }
    auto client = bitcoind::BitcoindClient::create(setup.bitcoind.url, setup.bitcoind.user,
                                                   setup.bitcoind.password);
    EXPECT_TRUE(client.has_value());
    config::CliConfig config;
    config.db = dir_;
    config.btc_network = setup.network;
    config.identifier = setup.identifier;
    config.min_signers = setup.min_signers;
    config.max_signers = setup.max_signers;
    std::optional<client::JwtSecret> secret;
    if (setup.jwt_secret_hex) secret = std::move(client::JwtSecret::from_hex(*setup.jwt_secret_hex)).value();
    ServiceParts parts{
        .config = std::move(config),
        .bitcoind = std::move(*client),
        .db = db_,
        .scheduler = pegout_scheduler::PegoutScheduler(setup.depth, {}, setup.start, db_, telemetry_,
                                                       setup.identifier, setup.network),
        .frost_id = *frost::Identifier::from_member_number(setup.identifier),
        .dkg = std::move(setup.dkg),
        .fall_back_fee_rate = setup.fall_back_fee_rate,
        .telemetry = telemetry_,
        .min_signers = setup.min_signers,
        .jwt_secret = std::move(secret),
        .network = setup.network,
    };
    service_ = std::make_shared<SelvaneService>(std::move(parts));
  }
  ~ServiceHarness() {
    service_.reset();
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }
  ServiceHarness(const ServiceHarness&) = delete;
  ServiceHarness& operator=(const ServiceHarness&) = delete;

  SelvaneService& service() { return *service_; }
  const std::shared_ptr<SelvaneService>& shared() const { return service_; }
  // A handle of the service's own store.
  const database::Database& db() const { return db_; }
  const std::filesystem::path& dir() const { return dir_; }
  const telemetry::TelemetryHandle& telemetry() const { return telemetry_; }

  // Writes raw bytes under a key of one tree, past the record layer (to
  // make records that do not decode).
  void put_raw(MDB_dbi database::detail::Trees::*tree, std::span<const std::uint8_t> key,
               std::span<const std::uint8_t> value) const {
    auto txn = database::detail::Txn::begin(*db_.env(), true);
    ASSERT_TRUE(txn.has_value());
    ASSERT_TRUE(txn->put(db_.env()->trees().*tree, key, value).has_value());
    ASSERT_TRUE(txn->commit().has_value());
  }

  // The value of the metric's child with these extra labels (beyond
  // btc_chain and self_id), or nothing when no such child exists.
  std::optional<double> metric(const std::string& name,
                               const std::vector<std::pair<std::string, std::string>>& labels = {}) const {
    if (!telemetry_) return std::nullopt;
    for (const auto& family : telemetry_->metrics->registry().gather()) {
      if (family.name != name) continue;
      for (const auto& m : family.metric) {
        bool all = true;
        for (const auto& [key, value] : labels) {
          bool found = false;
          for (const auto& l : m.label) found = found || (l.name == key && l.value == value);
          all = all && found;
        }
        if (!all) continue;
        if (family.type == prometheus::MetricType::Counter) return m.counter.value;
        if (family.type == prometheus::MetricType::Histogram) {
          return static_cast<double>(m.histogram.sample_count);
        }
        return m.gauge.value;
      }
    }
    return std::nullopt;
  }

 private:
  std::filesystem::path dir_;
  database::Database db_;
  std::unique_ptr<telemetry::MetricRegistry> registry_;
  telemetry::TelemetryHandle telemetry_;
  std::shared_ptr<SelvaneService> service_;
};

// ---- requests ----------------------------------------------------------------

template <class M>
rpc::Request<M> request(M message = {}, rpc::Metadata metadata = {}) {
  rpc::Request<M> r;
  r.message = std::move(message);
  r.metadata = std::move(metadata);
  r.peer = "ipv4:127.0.0.1:50000";
  return r;
}

inline rpc::Metadata token_metadata(std::string token) {
  rpc::Metadata m;
  m.add("trace-proto-bin", std::move(token));
  return m;
}

// ---- tokens ------------------------------------------------------------------

inline constexpr std::string_view kSecretHex = "8d1f2b9c4e5a6f708192a3b4c5d6e7f8091a2b3c4d5e6f708192a3b4c5d6e7f8";

inline std::int64_t unix_now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// An HS256 token over {"iat": now + iat_offset} signed with the secret.
inline std::string make_token(std::string_view secret_hex = kSecretHex, std::int64_t iat_offset = 0) {
  return selvane::testing::hs256_token(secret_hex, unix_now() + iat_offset);
}

// ---- keys --------------------------------------------------------------------

// A key package whose group key is secret·G (one member's view; enough for
// the handlers that only read the group key).
inline frost::KeyPackage key_package(std::uint64_t secret = 424242) {
  const auto s = crypto::Scalar::from_u64(secret);
  return frost::KeyPackage{*frost::Identifier::from_u16(1), s, crypto::Point::base_mul(s),
                           crypto::Point::base_mul(s), 2};
}

// ---- records ------------------------------------------------------------------

inline std::string str(std::span<const std::uint8_t> bytes) { return std::string(bytes.begin(), bytes.end()); }
inline std::vector<std::uint8_t> bytes_of(std::string_view text) { return {text.begin(), text.end()}; }

inline bitcoin::Txid txid_of(std::uint8_t fill) {
  std::array<std::uint8_t, 32> bytes{};
  bytes.fill(fill);
  return bitcoin::Txid::from_bytes(bytes);
}

// A P2TR-shaped script of one repeated byte.
inline bitcoin::Script p2tr_script(std::uint8_t fill) {
  bitcoin::Bytes bytes{0x51, 0x20};
  bytes.resize(34, fill);
  return bitcoin::Script(std::move(bytes));
}

inline database::Utxo make_utxo(std::uint8_t fill, std::uint32_t vout, std::uint64_t value = 100'000,
                                std::optional<util::EvmAddress> address = std::nullopt) {
  return database::Utxo{bitcoin::OutPoint{txid_of(fill), vout},
                        bitcoin::TxOut{bitcoin::Amount::from_sat(value), p2tr_script(fill)}, address, 0};
}

inline util::PegoutId pegout_id(std::uint8_t fill, std::uint32_t index) {
  util::PegoutId id;
  id.tx_hash.fill(fill);
  id.index = index;
  return id;
}

inline database::PegoutRequest make_pegout(std::uint8_t fill, std::uint32_t index,
                                           std::optional<std::uint64_t> timestamp = 1'700'000'000) {
  return database::PegoutRequest{pegout_id(fill, index), p2tr_script(fill).bytes(), 50'000, 1000u + fill, timestamp};
}

// ---- log lines ---------------------------------------------------------------

// Captures the records of one log target as "<level> <text>" lines.
class LogCapture {
 public:
  explicit LogCapture(std::string_view target = "selvane")
      : logger_(util::logger(target)), sink_(std::make_shared<spdlog::sinks::ostream_sink_mt>(text_)) {
    sink_->set_pattern("%l %v");
    logger_->sinks().push_back(sink_);
  }
  ~LogCapture() { std::erase(logger_->sinks(), sink_); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<std::string> lines() const {
    sink_->flush();
    std::vector<std::string> out;
    std::istringstream in(text_.str());
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }
  // Whether a line of this level ("error", "warning", "info") reads exactly so.
  bool has(std::string_view level, std::string_view text) const { return count(level, text) > 0; }
  std::size_t count(std::string_view level, std::string_view text) const {
    std::size_t n = 0;
    const std::string want = std::string(level) + " " + std::string(text);
    for (const auto& line : lines()) n += line == want ? 1 : 0;
    return n;
  }
  void clear() { text_.str(""); }

 private:
  std::shared_ptr<spdlog::logger> logger_;
  std::ostringstream text_;
  std::shared_ptr<spdlog::sinks::ostream_sink_mt> sink_;
};

// The status of a failed reply.
template <class R>
rpc::Status status_of(const R& reply) {
  EXPECT_FALSE(reply.has_value());
  return reply.has_value() ? rpc::Status(grpc::StatusCode::OK, "") : reply.error();
}

}  // namespace selvane::service::testing
