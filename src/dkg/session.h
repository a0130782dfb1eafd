#pragma once
// The DKG session of one federation member: the state machine of the
// three-round FROST key generation with sealed payloads.
//
// The session has no thread and no timer: the member's node fetches the
// outgoing messages (`take_outgoing`) and hands in the other members' ones
// (`handle_message`), and every call passes the current monotonic time in.
// The coordinator is the hub: it starts the session, relays every other
// member's messages and restarts the session with the next nonce when it has
// not finished in time. Every accepted message is acknowledged to whoever
// delivered it; an unacknowledged round message is queued again after its
// round's resend interval.
//
// Not thread-safe: the owner keeps it behind one lock.
#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <set>
#include <string_view>
#include <utility>
#include <variant>

#include "crypto/keys.h"
#include "dkg/encryption.h"
#include "dkg/error.h"
#include "dkg/message.h"
#include "frost/dkg.h"
#include "frost/frost.h"
#include "util/result.h"

namespace selvane::dkg {

using Clock = std::chrono::steady_clock;
using Instant = Clock::time_point;
using Duration = Clock::duration;

enum class DkgStage : std::uint8_t {
  AwaitingInitialization = 0,
  RoundOne = 1,
  RoundTwo = 2,
  RoundThree = 3,
  Aborted = 4,
  Finalized = 5,
};

// "Awaiting-Initialization", "Round-One", ..., "Finalized".
std::string_view display(DkgStage stage);

struct DkgConfig {
  // After a round message is handed out, the time after which it is queued
  // again while unacknowledged; none: never.
  std::optional<Duration> round1_resend_interval;
  std::optional<Duration> round2_resend_interval;
  std::optional<Duration> round3_resend_interval;
  // The coordinator restarts a session that has not finished this long after
  // its first round-one message was handed out; none: never.
  std::optional<Duration> session_timeout;
  std::uint16_t max_signers = 0;  // the number of members
  std::uint16_t min_signers = 0;  // the signing threshold
};

// One message into or out of the session, with its routing.
struct DkgEnvelope {
  DkgMessage message;
  Identifier sender;     // who hands the message over
  Identifier recipient;  // who is to receive it
};

class DkgSession {
 public:
  // Checks, in order: my_frost_id and the coordinator are members,
  // min_signers <= max_signers, max_signers equals the number of members, a
  // coordinator has a session nonce (BadConfig). The coordinator then starts
  // the session with that nonce (errors of `init`); any other member waits
  // for the coordinator's first round-one message and ignores the nonce.
  static util::Result<DkgSession, DkgError> create(const Identifier& my_frost_id, const crypto::SecretKey& secret_key,
                                                   const Identifier& coordinator, Members members, DkgConfig config,
                                                   std::optional<std::uint64_t> session_nonce);

  // (Re)starts the session as its leader with the given nonce: drops every
  // queued message, runs DKG part 1, seals the own round-one package and
  // queues it for every other member. Frost or Encryption on failure, with
  // the stage unchanged.
  util::Result<void, DkgError> init(std::uint64_t nonce);

  // The coordinator restarts a session that has run out of time (nonce + 1);
  // in a round stage, messages whose resend time has come are queued again.
  void check_timeout(Instant now);

  // The next message to hand out, skipping round messages that were
  // acknowledged meanwhile or belong to a round the session has left.
  std::optional<DkgEnvelope> take_outgoing(Instant now);

  // How long the caller may wait before something becomes due; none when
  // nothing is pending.
  std::optional<Duration> time_left(Instant now) const;

  // Checks and applies one incoming message, queues its acknowledgement and
  // relays, and advances the round when it is complete. Messages for another
  // member, from unknown members, of old sessions or of the wrong stage are
  // ignored (success, no acknowledgement). A failed cryptographic check is
  // an Encryption error and changes nothing.
  util::Result<void, DkgError> handle_message(DkgEnvelope envelope);

  DkgStage stage() const;
  // The nonce of the running session; none before the first start and once
  // finalized.
  std::optional<std::uint64_t> session_nonce() const { return nonce_tracker_; }
  const Identifier& my_frost_id() const { return my_frost_id_; }
  // The results, in stage Finalized only (nullptr before).
  const frost::KeyPackage* key_package() const;
  const frost::PublicKeyPackage* public_key_package() const;

 private:
  struct Round1Content {
    crypto::PublicKey ephemeral_pub;
    crypto::EcdsaSignature signature;
    frost::dkg::Round1Package package;
  };
  struct Round2Content {
    cbor::Bytes ciphertext;
    std::uint64_t counter = 0;
  };
  struct Round3Content {
    crypto::EcdsaSignature signature;
  };
  template <class Content>
  struct PendingDelivery {
    std::optional<Content> content;   // none: only waits for a relay's acknowledgement
    std::optional<Instant> resend_at;  // none until handed out
  };
  // Keyed by (initiator, the member that is to end up with the message).
  template <class Content>
  using PendingMap = std::map<std::pair<Identifier, Identifier>, PendingDelivery<Content>>;

  struct AwaitingInitialization {};
  struct RoundOneState {
    std::uint64_t nonce;
    std::map<Identifier, frost::dkg::Round1Package> received;
    PendingMap<Round1Content> pending;
    RoundOneSealing sealing;
    cbor::Bytes context;
    frost::dkg::Round1SecretPackage secret;
  };
  struct RoundTwoState {
    bool deferred_own_messages;
    std::map<Identifier, frost::dkg::Round1Package> round1_packages;
    std::map<Identifier, frost::dkg::Round2Package> received;
    PendingMap<Round2Content> pending;
    RoundTwoSealing sealing;
    frost::dkg::Round2SecretPackage secret;
  };
  struct RoundThreeState {
    bool deferred_own_messages;
    std::set<Identifier> received;
    PendingMap<Round3Content> pending;
    RoundThreeSealing sealing;
    frost::KeyPackage key_package;
    frost::PublicKeyPackage public_key_package;
  };
  struct Aborted {};
  struct Finalized {
    frost::KeyPackage key_package;
    frost::PublicKeyPackage public_key_package;
  };
  using Stage = std::variant<AwaitingInitialization, RoundOneState, RoundTwoState, RoundThreeState, Aborted,
                             Finalized>;

  DkgSession(const Identifier& my_frost_id, const crypto::SecretKey& secret_key, const Identifier& coordinator,
             Members members, DkgConfig config);

  bool is_coordinator() const { return my_frost_id_ == coordinator_; }
  bool is_member(const Identifier& id) const { return members_.contains(id); }
  void queue(DkgMessage message, const Identifier& recipient);
  void acknowledge(DkgMessage ack, const Identifier& delivered_by);

  util::Result<void, DkgError> handle_round1(const Round1& message, const Identifier& sender);
  util::Result<void, DkgError> restart_as_follower(const Round1& message);
  void fill_round_one_relays(RoundOneState& st, const Identifier& initiator);
  util::Result<void, DkgError> handle_round2(const Round2& message, const Identifier& sender);
  util::Result<void, DkgError> handle_round3(const Round3& message, const Identifier& sender);
  void handle_ack_round1(const AckRound1& ack, const Identifier& sender);
  void handle_ack_round2(const AckRound2& ack);
  void handle_ack_round3(const AckRound3& ack, const Identifier& sender);

  util::Result<void, DkgError> advance_round_one();
  util::Result<void, DkgError> advance_round_two();
  util::Result<void, DkgError> advance_round_three();

  // Lets tests play a member that misbehaves.
  friend struct DkgSessionTestAccess;

  Identifier my_frost_id_;
  crypto::SecretKey secret_key_;
  Identifier coordinator_;
  Members members_;
  DkgConfig config_;
  std::optional<std::uint64_t> nonce_tracker_;
  std::optional<Instant> session_started_;
  std::deque<DkgEnvelope> outgoing_;
  Stage stage_;
};

// The session with what the log last said about it.
struct DkgState {
  DkgSession session;
  std::optional<std::uint64_t> reported_nonce;
  std::optional<DkgStage> reported_stage;
};

// Logs (target "selvane", info) a session nonce or stage that differs from
// what was last reported, and remembers it; a new nonce reports the stage
// afresh.
void report_dkg_state(DkgState& state);

}  // namespace selvane::dkg
