/*
 * Runs one member's side of a three-round FROST key generation as a state machine held in stage_.
 * Messages are queued in outgoing_ and handed out by take_outgoing, which drops those no longer
 * pending and stamps a resend time on the rest. check_timeout re-queues due messages and, at the
 * coordinator, restarts an overlong session with the next nonce. Incoming envelopes go through
 * handle_message to a per-message handler, then to the matching advance_round_* method. That
 * method moves on once every other member's contribution has arrived and every pending delivery
 * has been acknowledged. Followers address their own messages to the coordinator, which relays
 * them on.
 */
#include "dkg/session.h"

#include <algorithm>
#include <string>
#include <utility>

#include "util/log.h"
#include "util/panic.h"

namespace selvane::dkg {
namespace {

namespace de = dkg_error;

// Target for the stage and nonce reports of report_dkg_state.
constexpr std::string_view kLogTarget = "selvane";
// Failures of the key generation itself.
constexpr std::string_view kDkgLogTarget = "selvanelib::dkg";

// A fixed text of the system, sent and compared byte for byte.
cbor::Bytes session_context() { return cbor::Bytes(kSessionContext.begin(), kSessionContext.end()); }

// Panics instead of wrapping. Only a positive duration can carry the sum past Instant::max().
Instant add(Instant t, Duration d) {
  if (d > Duration::zero() && t > Instant::max() - d) util::panic("overflow when adding duration to instant");
  return t + d;
}

std::optional<Instant> resend_time(Instant now, const std::optional<Duration>& interval) {
  // With no interval configured, resend_at stays empty, so check_timeout never resends the
  // message.
  if (!interval) return std::nullopt;
  return add(now, *interval);
}

DkgError bad_config(std::string_view text) { return de::BadConfig{util::Message{text}}; }

// Who a failure of DKG part 2 is down to: the member the FROST error names,
// or for a package of the wrong form the first member whose package has it.
std::pair<std::optional<Identifier>, std::string> part2_culprit(
    const frost::FrostError& error, const std::map<Identifier, frost::dkg::Round1Package>& packages,
    std::uint16_t min_signers) {
  // A culprit named by the error wins. Otherwise the packages are scanned in identifier order, and
  // the first one showing the error's fault is blamed. Example: with IncorrectNumberOfCommitments
  // and min_signers 3, a package holding 2 commitments gives the detail " (its round-one package
  // has 2 commitments, this member expects 3)". If nothing matches, there is no culprit.
  if (const Identifier* named = frost::culprit(error)) return {*named, ""};
  for (const auto& [id, package] : packages) {
    if (error.is<frost::frost_error::IncorrectNumberOfCommitments>() && package.commitment.size() != min_signers) {
      return {id, " (its round-one package has " + std::to_string(package.commitment.size()) +
                      " commitments, this member expects " + std::to_string(min_signers) + ")"};
    }
    if (error.is<frost::frost_error::IdentityCommitment>() &&
        std::any_of(package.commitment.begin(), package.commitment.end(),
                    [](const crypto::Point& c) { return c.is_identity(); })) {
      return {id, " (its round-one package commits to the identity)"};
    }
  }
  return {std::nullopt, ""};
}

// One error line per failed FROST part: the stage the session was in, this
// member, the FROST error and whom it names.
void log_frost_failure(std::string_view part, DkgStage stage, const Identifier& member,
                       const frost::FrostError& error, const std::optional<Identifier>& culprit,
                       std::string_view detail, std::string_view outcome) {
  // detail is appended right after the culprit's name, which is why the details start with a
  // space.
  util::logger(kDkgLogTarget)
      ->error("DKG {} failed in stage {} at member {}: {} Culprit: {}{}. {}", part, display(stage), member.display(),
              error.display(), culprit ? culprit->display() : std::string("none named"), detail, outcome);
}

void log_frost_failure(std::string_view part, DkgStage stage, const Identifier& member,
                       const frost::FrostError& error, std::string_view outcome) {
  // For callers without a detail: the culprit is only the one the error itself names.
  const Identifier* named = frost::culprit(error);
  log_frost_failure(part, stage, member, error, named ? std::optional<Identifier>(*named) : std::nullopt, "",
                    outcome);
}

}  // namespace

std::string_view display(DkgStage stage) {
  switch (stage) {
    case DkgStage::AwaitingInitialization:
      return "Awaiting-Initialization";
    case DkgStage::RoundOne:
      return "Round-One";
    case DkgStage::RoundTwo:
      return "Round-Two";
    case DkgStage::RoundThree:
      return "Round-Three";
    case DkgStage::Aborted:
      return "Aborted";
    case DkgStage::Finalized:
      return "Finalized";
  }
  // Reached only for a value outside the enumerators.
  return "Aborted";
}

// ---- construction and start ------------------------------------------------------

DkgSession::DkgSession(const Identifier& my_frost_id, const crypto::SecretKey& secret_key,
                       const Identifier& coordinator, Members members, DkgConfig config)
    : my_frost_id_(my_frost_id),
      secret_key_(secret_key),
      coordinator_(coordinator),
      members_(std::move(members)),
      config_(config),
      stage_(AwaitingInitialization{}) {}

util::Result<DkgSession, DkgError> DkgSession::create(const Identifier& my_frost_id,
                                                      const crypto::SecretKey& secret_key,
                                                      const Identifier& coordinator, Members members,
                                                      DkgConfig config, std::optional<std::uint64_t> session_nonce) {
  // Both identifiers must be members, and min_signers ≤ max_signers = member count.
  if (!members.contains(my_frost_id)) return bad_config("my_frost_id not in members");
  if (!members.contains(coordinator)) return bad_config("coordinator not in members");
  if (config.max_signers < config.min_signers) return bad_config("min_signers cannot be greater than max_signers");
  if (config.max_signers != members.size()) return bad_config("max_signers does not match member size");
  if (my_frost_id == coordinator && !session_nonce) return bad_config("coordinator must provide a session nonce");

  DkgSession session(my_frost_id, secret_key, coordinator, std::move(members), config);
  // The nonce check above ensures the nonce is present here. Only the coordinator starts round one
  // at creation. A follower stays in AwaitingInitialization until the coordinator's first Round1
  // reaches handle_round1, where the missing nonce tracker makes it a newer session.
  if (session.is_coordinator()) SELVANE_TRY(session.init(*session_nonce));
  return session;
}

util::Result<void, DkgError> DkgSession::init(std::uint64_t nonce) {
  // Reached only on coordinator paths (create and check_timeout). Any earlier session's timer,
  // nonce and queued messages are dropped first, so nothing from it goes out after the restart.
  session_started_.reset();
  nonce_tracker_ = nonce;
  outgoing_.clear();

  auto part1 = frost::dkg::part1(my_frost_id_, config_.max_signers, config_.min_signers, frost::os_random());
  if (!part1) {
    log_frost_failure("part 1", stage(), my_frost_id_, part1.error(), "The session was not started");
    return DkgError{de::Frost{std::move(part1).error()}};
  }
  auto& [secret, package] = *part1;
  const cbor::Bytes context = session_context();
  RoundOneSealing sealing = SELVANE_TRY(RoundOneSealing::create(context, nonce, my_frost_id_, secret_key_, members_));
  auto [ephemeral_pub, signature] = SELVANE_TRY(sealing.seal_package(package));

  // One entry per ordered pair (initiator, target) of distinct members whose target is not this
  // member. Its own entries carry the package at once; the others wait for that initiator's Round1
  // to arrive. With 3 members that is 4 entries: 2 own and 2 relays.
  PendingMap<Round1Content> pending;
  for (const auto& [initiator, initiator_key] : members_) {
    for (const auto& [target, target_key] : members_) {
      if (target == my_frost_id_ || target == initiator) continue;
      PendingDelivery<Round1Content> entry;
      if (initiator == my_frost_id_) entry.content = Round1Content{ephemeral_pub, signature, package};
      pending.emplace(std::pair{initiator, target}, std::move(entry));
    }
  }
  for (const auto& [target, key] : members_) {
    if (target == my_frost_id_) continue;
    // Resend times stay empty until take_outgoing hands each of these out.
    queue(Round1{my_frost_id_, context, nonce, ephemeral_pub, signature, package}, target);
  }
  stage_ = RoundOneState{nonce, {}, std::move(pending), std::move(sealing), context, std::move(secret)};
  return {};
}

// ---- queue, resends and deadlines ---------------------------------------------------

void DkgSession::queue(DkgMessage message, const Identifier& recipient) {
  // The sender is always this member, including on relayed messages.
  outgoing_.push_back(DkgEnvelope{std::move(message), my_frost_id_, recipient});
}

// The ack goes to whoever delivered the message. That may be the coordinator relaying, not the
// initiator.
void DkgSession::acknowledge(DkgMessage ack, const Identifier& delivered_by) { queue(std::move(ack), delivered_by); }

std::optional<DkgEnvelope> DkgSession::take_outgoing(Instant now) {
  while (!outgoing_.empty()) {
    DkgEnvelope envelope = std::move(outgoing_.front());
    outgoing_.pop_front();
    // Round messages go out only while their delivery is still pending with content in the current
    // stage. One from an earlier stage, or already acknowledged, is dropped and the next one is
    // tried. Acks pass straight through.
    if (const auto* m = std::get_if<Round1>(&envelope.message)) {
      auto* st = std::get_if<RoundOneState>(&stage_);
      if (st == nullptr) continue;
      auto entry = st->pending.find({m->initiator, envelope.recipient});
      if (entry == st->pending.end() || !entry->second.content) continue;
      // The first Round1 handed out in a session starts the clock that check_timeout and time_left
      // measure.
      if (!session_started_) session_started_ = now;
      entry->second.resend_at = resend_time(now, config_.round1_resend_interval);
    } else if (const auto* m = std::get_if<Round2>(&envelope.message)) {
      auto* st = std::get_if<RoundTwoState>(&stage_);
      if (st == nullptr) continue;
      // Round2 is keyed by the share's target rather than the envelope's recipient, because a
      // follower's shares are addressed to the coordinator.
      auto entry = st->pending.find({m->initiator, m->target});
      if (entry == st->pending.end() || !entry->second.content) continue;
      entry->second.resend_at = resend_time(now, config_.round2_resend_interval);
    } else if (const auto* m = std::get_if<Round3>(&envelope.message)) {
      auto* st = std::get_if<RoundThreeState>(&stage_);
      if (st == nullptr) continue;
      auto entry = st->pending.find({m->initiator, envelope.recipient});
      if (entry == st->pending.end() || !entry->second.content) continue;
      entry->second.resend_at = resend_time(now, config_.round3_resend_interval);
    }
    return envelope;
  }
  return std::nullopt;
}

void DkgSession::check_timeout(Instant now) {
  // Example: nonce 7 first sent at time t with a 30 s timeout; from t+30 s the coordinator runs
  // init(8). At UINT64_MAX there is no next nonce and it panics rather than wrap.
  if (is_coordinator() && stage() != DkgStage::Finalized && config_.session_timeout && session_started_ &&
      now >= add(*session_started_, *config_.session_timeout)) {
    if (!nonce_tracker_) util::panic("nonce tracker must be set");
    if (*nonce_tracker_ == UINT64_MAX) util::panic("failed to init new session: session nonce exhausted");
    auto restarted = init(*nonce_tracker_ + 1);
    if (!restarted) util::panic("failed to init new session: " + restarted.error().debug());
  }

  // A message handed out within a millisecond of its resend time counts as due.
  const Instant due = add(now, std::chrono::milliseconds(1));
  // Entries whose message has been queued but not yet handed out have no resend time and are
  // skipped. The resend time is set again only when take_outgoing hands out the new copy.
  auto is_due = [due](const auto& entry) { return entry.content && entry.resend_at && *entry.resend_at <= due; };
  if (auto* st = std::get_if<RoundOneState>(&stage_)) {
    for (const auto& [key, entry] : st->pending) {
      if (!is_due(entry)) continue;
      const Round1Content& c = *entry.content;
      // Relays are rebuilt from the stored content with this session's context and nonce.
      queue(Round1{key.first, st->context, st->nonce, c.ephemeral_pub, c.signature, c.package}, key.second);
    }
  } else if (auto* st = std::get_if<RoundTwoState>(&stage_)) {
    for (const auto& [key, entry] : st->pending) {
      if (!is_due(entry)) continue;
      // Members other than the coordinator send everything through it.
      const Identifier& recipient = is_coordinator() ? key.second : coordinator_;
      queue(Round2{key.first, key.second, entry.content->counter, entry.content->ciphertext}, recipient);
    }
  } else if (auto* st = std::get_if<RoundThreeState>(&stage_)) {
    for (const auto& [key, entry] : st->pending) {
      if (!is_due(entry)) continue;
      queue(Round3{key.first, entry.content->signature}, key.second);
    }
  }
}

std::optional<Duration> DkgSession::time_left(Instant now) const {
  // Returns the smallest wait until the session deadline or any pending resend, using the same
  // conditions as check_timeout. A deadline already passed counts as zero. nullopt means nothing
  // is scheduled.
  std::optional<Duration> least;
  auto consider = [&](Instant deadline) {
    const Duration left = deadline > now ? deadline - now : Duration::zero();
    least = least ? std::min(*least, left) : left;
  };
  if (is_coordinator() && stage() != DkgStage::Finalized && config_.session_timeout && session_started_) {
    consider(add(*session_started_, *config_.session_timeout));
  }
  auto consider_pending = [&](const auto& pending) {
    for (const auto& [key, entry] : pending) {
      if (entry.content && entry.resend_at) consider(*entry.resend_at);
    }
  };
  if (const auto* st = std::get_if<RoundOneState>(&stage_)) consider_pending(st->pending);
  if (const auto* st = std::get_if<RoundTwoState>(&stage_)) consider_pending(st->pending);
  if (const auto* st = std::get_if<RoundThreeState>(&stage_)) consider_pending(st->pending);
  return least;
}

// ---- incoming messages ------------------------------------------------------------

util::Result<void, DkgError> DkgSession::handle_message(DkgEnvelope envelope) {
  // Envelopes addressed to another member are ignored without error.
  if (envelope.recipient != my_frost_id_) return {};
  const Identifier& sender = envelope.sender;
  return std::visit(
      [&](const auto& m) -> util::Result<void, DkgError> {
        using M = std::decay_t<decltype(m)>;
        // Each handler runs first, then its round's advance check. A handler error returns early
        // and skips the advance; the ack handlers cannot fail.
        if constexpr (std::is_same_v<M, Round1>) {
          SELVANE_TRY(handle_round1(m, sender));
          return advance_round_one();
        } else if constexpr (std::is_same_v<M, AckRound1>) {
          handle_ack_round1(m, sender);
          return advance_round_one();
        } else if constexpr (std::is_same_v<M, Round2>) {
          SELVANE_TRY(handle_round2(m, sender));
          return advance_round_two();
        } else if constexpr (std::is_same_v<M, AckRound2>) {
          handle_ack_round2(m);
          return advance_round_two();
        } else if constexpr (std::is_same_v<M, Round3>) {
          SELVANE_TRY(handle_round3(m, sender));
          return advance_round_three();
        } else {
          handle_ack_round3(m, sender);
          return advance_round_three();
        }
      },
      envelope.message);
}

util::Result<void, DkgError> DkgSession::handle_round1(const Round1& m, const Identifier& sender) {
  // Non-members, this member's own package coming back and a foreign session context are all
  // ignored without an ack.
  if (!is_member(m.initiator) || m.initiator == my_frost_id_ || m.context != session_context()) return {};
  bool newer_session = true;
  // An older nonce is dropped. A newer one counts as a newer session, and so does any nonce while
  // none is tracked, which happens before the first session and after finalization.
  if (nonce_tracker_) {
    if (m.nonce < *nonce_tracker_) return {};
    newer_session = m.nonce > *nonce_tracker_;
  }
  // A follower joins the coordinator's newer session. A finalized member never restarts; it falls
  // through and acks.
  if (newer_session && !is_coordinator() && m.initiator == coordinator_ && stage() != DkgStage::Finalized) {
    return restart_as_follower(m);
  }

  const AckRound1 ack{m.initiator};
  // Later stages ack so the sender's delivery is cleared. AwaitingInitialization and Aborted stay
  // silent, which leaves it pending at the sender.
  switch (stage()) {
    case DkgStage::RoundTwo:
    case DkgStage::RoundThree:
    case DkgStage::Finalized:
      acknowledge(ack, sender);
      return {};
    case DkgStage::AwaitingInitialization:
    case DkgStage::Aborted:
      return {};
    case DkgStage::RoundOne:
      break;
  }
  auto& st = std::get<RoundOneState>(stage_);
  // A repeat is acked again without re-verification. At the coordinator it also fills any of this
  // initiator's relay entries still lacking content.
  if (st.received.contains(m.initiator)) {
    acknowledge(ack, sender);
    if (is_coordinator()) fill_round_one_relays(st, m.initiator);
    return {};
  }
  // A verification failure returns the error before anything is stored or acked.
  SELVANE_TRY(st.sealing.open_package(m.initiator, m.ephemeral_pub, m.signature, m.package));
  st.received.emplace(m.initiator, m.package);
  acknowledge(ack, sender);
  if (!is_coordinator()) return {};
  // Every member but the initiator gets the package, the one that delivered
  // it included: the envelope's sender is not authenticated, and a forged
  // one must not keep the member it names from the real package.
  for (const auto& [member, key] : members_) {
    if (member == my_frost_id_ || member == m.initiator) continue;
    auto entry = st.pending.find({m.initiator, member});
    if (entry == st.pending.end()) continue;
    // Clearing resend_at keeps the entry out of check_timeout until take_outgoing hands out the
    // copy queued below.
    entry->second.content = Round1Content{m.ephemeral_pub, m.signature, m.package};
    entry->second.resend_at.reset();
    queue(Round1{m.initiator, st.context, st.nonce, m.ephemeral_pub, m.signature, m.package}, member);
  }
  return {};
}

// A relay entry of an accepted initiator that still lacks its content gets
// the content already verified for another one, and goes out.
void DkgSession::fill_round_one_relays(RoundOneState& st, const Identifier& initiator) {
  const Round1Content* verified = nullptr;
  for (const auto& [key, entry] : st.pending) {
    // Any entry of the initiator that has content will do; the last one in key order is taken.
    if (key.first == initiator && entry.content) verified = &*entry.content;
  }
  if (verified == nullptr) return;
  // Copied before entries of the same map are assigned.
  const Round1Content content = *verified;
  for (auto& [key, entry] : st.pending) {
    if (key.first != initiator || entry.content) continue;
    entry.content = content;
    entry.resend_at.reset();
    queue(Round1{initiator, st.context, st.nonce, content.ephemeral_pub, content.signature, content.package},
          key.second);
  }
}

// The coordinator's round-one message of a newer session: join it.
util::Result<void, DkgError> DkgSession::restart_as_follower(const Round1& m) {
  RoundOneSealing sealing =
      SELVANE_TRY(RoundOneSealing::create(m.context, m.nonce, my_frost_id_, secret_key_, members_));
  SELVANE_TRY(sealing.open_package(m.initiator, m.ephemeral_pub, m.signature, m.package));

  // From here the old session is dropped. The ack is queued after the clear, so it survives, and
  // the coordinator's package already counts as received.
  session_started_.reset();
  nonce_tracker_ = m.nonce;
  outgoing_.clear();
  std::map<Identifier, frost::dkg::Round1Package> received{{coordinator_, m.package}};
  acknowledge(AckRound1{coordinator_}, coordinator_);

  auto part1 = frost::dkg::part1(my_frost_id_, config_.max_signers, config_.min_signers, frost::os_random());
  if (!part1) {
    log_frost_failure("part 1", stage(), my_frost_id_, part1.error(),
                      "The member waits for the coordinator's next session");
    return DkgError{de::Frost{std::move(part1).error()}};
  }
  auto& [secret, package] = *part1;
  auto [ephemeral_pub, signature] = SELVANE_TRY(sealing.seal_package(package));

  // A follower sends its package only to the coordinator, which relays it, so there is a single
  // pending entry.
  PendingMap<Round1Content> pending;
  pending.emplace(std::pair{my_frost_id_, coordinator_},
                  PendingDelivery<Round1Content>{Round1Content{ephemeral_pub, signature, package}, std::nullopt});
  queue(Round1{my_frost_id_, m.context, m.nonce, ephemeral_pub, signature, package}, coordinator_);
  stage_ = RoundOneState{m.nonce, std::move(received), std::move(pending), std::move(sealing), m.context,
                         std::move(secret)};
  return {};
}

void DkgSession::handle_ack_round1(const AckRound1& ack, const Identifier& sender) {
  if (!is_member(ack.initiator)) return;
  // An ack from sender shows that sender holds the initiator's package, so the (initiator, sender)
  // delivery is done. Acks outside round one are ignored.
  if (auto* st = std::get_if<RoundOneState>(&stage_)) st->pending.erase({ack.initiator, sender});
}

util::Result<void, DkgError> DkgSession::handle_round2(const Round2& m, const Identifier& sender) {
  if (!is_member(m.initiator) || m.initiator == my_frost_id_) return {};
  const AckRound2 ack{m.initiator, m.target};
  // Later stages only ack, so the sender's delivery is cleared.
  if (stage() == DkgStage::RoundThree || stage() == DkgStage::Finalized) {
    acknowledge(ack, sender);
    return {};
  }
  auto* st = std::get_if<RoundTwoState>(&stage_);
  // Before round two nothing is acked, so the share stays pending at its sender.
  if (st == nullptr) return {};

  if (m.target == my_frost_id_) {
    if (st->received.contains(m.initiator)) {
      acknowledge(ack, sender);
      return {};
    }
    // A decryption failure returns before the share is stored or acked.
    frost::dkg::Round2Package share = SELVANE_TRY(st->sealing.decrypt_from(m.initiator, m.nonce, m.package));
    st->received.emplace(m.initiator, std::move(share));
    acknowledge(ack, sender);
    // A follower holds back its own shares until its first share arrives. Followers send only to
    // the coordinator, which ignores Round2 outside round two. Any share reaching a follower was
    // sent or relayed by a coordinator already in round two.
    if (st->deferred_own_messages) {
      for (const auto& [key, entry] : st->pending) {
        if (!entry.content) continue;
        queue(Round2{key.first, key.second, entry.content->counter, entry.content->ciphertext}, coordinator_);
      }
      st->deferred_own_messages = false;
    }
    return {};
  }

  // A share for another member: only the coordinator relays it, and only
  // while it still waits for that delivery.
  if (!is_coordinator()) return {};
  // No entry means this delivery was already acked by its target, or the pair is not one the
  // coordinator relays. Then nothing is acked or forwarded.
  auto entry = st->pending.find({m.initiator, m.target});
  if (entry == st->pending.end()) return {};
  // The arriving ciphertext and counter replace the entry's content; the resend time starts over
  // when the forward is handed out.
  entry->second.content = Round2Content{m.package, m.nonce};
  entry->second.resend_at.reset();
  acknowledge(ack, sender);
  queue(Round2{m.initiator, m.target, m.nonce, m.package}, m.target);
  return {};
}

void DkgSession::handle_ack_round2(const AckRound2& ack) {
  if (!is_member(ack.initiator)) return;
  // Keyed by (initiator, target), not by sender. The target's ack clears the coordinator's relay
  // entry, and the coordinator's ack of a relayed share clears the follower's own entry.
  if (auto* st = std::get_if<RoundTwoState>(&stage_)) st->pending.erase({ack.initiator, ack.target});
}

util::Result<void, DkgError> DkgSession::handle_round3(const Round3& m, const Identifier& sender) {
  if (!is_member(m.initiator) || m.initiator == my_frost_id_) return {};
  const AckRound3 ack{m.initiator};
  // Only the finalized stage acks a Round3 outside round three. Earlier stages ignore it, so it
  // stays pending at the sender.
  if (stage() == DkgStage::Finalized) {
    acknowledge(ack, sender);
    return {};
  }
  auto* st = std::get_if<RoundThreeState>(&stage_);
  if (st == nullptr) return {};
  if (st->received.contains(m.initiator)) {
    acknowledge(ack, sender);
    return {};
  }
  // A bad signature returns before the initiator is recorded or acked.
  SELVANE_TRY(st->sealing.verify_signature(m.initiator, m.signature));
  st->received.insert(m.initiator);
  acknowledge(ack, sender);
  // Same hold-back as in round two. The coordinator handles Round3 only in round three, and any
  // Round3 reaching a follower comes from a coordinator already there.
  if (st->deferred_own_messages) {
    for (const auto& [key, entry] : st->pending) {
      if (entry.content) queue(Round3{key.first, entry.content->signature}, key.second);
    }
    st->deferred_own_messages = false;
  }
  if (!is_coordinator()) return {};
  // As in round one: relayed to every member but the initiator.
  for (const auto& [member, key] : members_) {
    if (member == my_frost_id_ || member == m.initiator) continue;
    auto entry = st->pending.find({m.initiator, member});
    if (entry == st->pending.end()) continue;
    entry->second.content = Round3Content{m.signature};
    entry->second.resend_at.reset();
    queue(Round3{m.initiator, m.signature}, member);
  }
  return {};
}

void DkgSession::handle_ack_round3(const AckRound3& ack, const Identifier& sender) {
  if (!is_member(ack.initiator)) return;
  // As in round one: an ack from sender clears the (initiator, sender) delivery, and only in round
  // three.
  if (auto* st = std::get_if<RoundThreeState>(&stage_)) st->pending.erase({ack.initiator, sender});
}

// ---- round transitions ------------------------------------------------------------

util::Result<void, DkgError> DkgSession::advance_round_one() {
  auto* st = std::get_if<RoundOneState>(&stage_);
  // Ready when a package from each of the other members is held and every own and relayed delivery
  // has been acked. With 4 members that is 3 packages and an empty pending map.
  if (st == nullptr || st->received.size() != members_.size() - 1 || !st->pending.empty()) return {};

  std::map<Identifier, frost::dkg::Round1Package> round1_packages = std::exchange(st->received, {});
  auto part2 = frost::dkg::part2(st->secret, round1_packages);
  // A part-2 failure moves to Aborted without returning an error. From there, only a newer session
  // from the coordinator (handle_round1 at a follower, check_timeout at the coordinator) starts
  // round one again.
  if (!part2) {
    const auto [culprit, detail] = part2_culprit(part2.error(), round1_packages, config_.min_signers);
    log_frost_failure("part 2", stage(), my_frost_id_, part2.error(), culprit, detail,
                      "The session is aborted until the coordinator restarts it");
    stage_ = Aborted{};
    return {};
  }
  auto& [secret, shares] = *part2;
  RoundTwoSealing sealing = SELVANE_TRY(st->sealing.into_round_two());

  PendingMap<Round2Content> pending;
  // One encrypted share per other member; the counter returned with it becomes the message's
  // nonce. The coordinator sends its shares at once. A follower's shares wait in pending for its
  // first incoming share.
  for (const auto& [member, key] : members_) {
    if (member == my_frost_id_) continue;
    auto share = shares.find(member);
    if (share == shares.end()) util::panic("round-2 package must exist for every other member");
    auto [ciphertext, counter] = SELVANE_TRY(sealing.encrypt_for(member, share->second));
    if (is_coordinator()) queue(Round2{my_frost_id_, member, counter, ciphertext}, member);
    pending.emplace(std::pair{my_frost_id_, member},
                    PendingDelivery<Round2Content>{Round2Content{std::move(ciphertext), counter}, std::nullopt});
  }
  // Empty relay entries for every ordered pair of other members, filled as shares arrive in
  // handle_round2. With 4 members that is 3 × 2 = 6 entries.
  if (is_coordinator()) {
    for (const auto& [x, x_key] : members_) {
      for (const auto& [y, y_key] : members_) {
        if (x == y || x == my_frost_id_ || y == my_frost_id_) continue;
        pending.emplace(std::pair{x, y}, PendingDelivery<Round2Content>{});
      }
    }
  }
  // The first field is the hold-back flag: true at followers only.
  stage_ = RoundTwoState{!is_coordinator(), std::move(round1_packages), {}, std::move(pending), std::move(sealing),
                         std::move(secret)};
  return {};
}

util::Result<void, DkgError> DkgSession::advance_round_two() {
  auto* st = std::get_if<RoundTwoState>(&stage_);
  if (st == nullptr || st->received.size() != members_.size() - 1 || !st->pending.empty()) return {};

  auto round1_packages = std::exchange(st->round1_packages, {});
  auto round2_packages = std::exchange(st->received, {});
  auto part3 = frost::dkg::part3(st->secret, round1_packages, round2_packages);
  if (!part3) {
    // Stays in round two until the coordinator restarts the session.
    log_frost_failure("part 3", stage(), my_frost_id_, part3.error(),
                      "The session waits in round two until the coordinator restarts it");
    return {};
  }
  auto& [key_package, public_key_package] = *part3;
  RoundThreeSealing sealing = SELVANE_TRY(st->sealing.into_round_three());
  // Each member signs the public key package it computed in part 3; the other members' Round3
  // signatures are verified against their own transcripts.
  const crypto::EcdsaSignature signature = SELVANE_TRY(sealing.sign_public_key_package(public_key_package));

  PendingMap<Round3Content> pending;
  // The coordinator's entries follow the round-one layout: its own entries have the signature and
  // are queued now, and the relays start empty. A follower keeps one held-back entry for the
  // coordinator.
  if (is_coordinator()) {
    for (const auto& [x, x_key] : members_) {
      for (const auto& [y, y_key] : members_) {
        if (y == my_frost_id_ || y == x) continue;
        PendingDelivery<Round3Content> entry;
        if (x == my_frost_id_) entry.content = Round3Content{signature};
        pending.emplace(std::pair{x, y}, std::move(entry));
      }
    }
    for (const auto& [y, key] : members_) {
      if (y != my_frost_id_) queue(Round3{my_frost_id_, signature}, y);
    }
  } else {
    pending.emplace(std::pair{my_frost_id_, coordinator_},
                    PendingDelivery<Round3Content>{Round3Content{signature}, std::nullopt});
  }
  stage_ = RoundThreeState{!is_coordinator(), {}, std::move(pending), std::move(sealing), std::move(key_package),
                           std::move(public_key_package)};
  return {};
}

util::Result<void, DkgError> DkgSession::advance_round_three() {
  auto* st = std::get_if<RoundThreeState>(&stage_);
  // Needs each other member's Round3 signature, verified, and every delivery acked.
  if (st == nullptr || st->received.size() != members_.size() - 1 || !st->pending.empty()) return {};
  // A final_commit failure returns the error and leaves the session in round three.
  SELVANE_TRY(st->sealing.final_commit());
  stage_ = Finalized{std::move(st->key_package), std::move(st->public_key_package)};
  // With the nonce and timer cleared, check_timeout and time_left stop counting this session. A
  // later Round1 from the coordinator is acked here rather than restarting the session.
  nonce_tracker_.reset();
  session_started_.reset();
  return {};
}

// ---- state --------------------------------------------------------------------

DkgStage DkgSession::stage() const { return static_cast<DkgStage>(stage_.index()); }

const frost::KeyPackage* DkgSession::key_package() const {
  // Null before finalization. The pointer refers into stage_ and stays valid only while stage_ is
  // not replaced; the same holds for public_key_package.
  const auto* done = std::get_if<Finalized>(&stage_);
  return done ? &done->key_package : nullptr;
}

const frost::PublicKeyPackage* DkgSession::public_key_package() const {
  const auto* done = std::get_if<Finalized>(&stage_);
  return done ? &done->public_key_package : nullptr;
}

void report_dkg_state(DkgState& state) {
  auto log = util::logger(kLogTarget);
  // The nonce is logged when first seen or when it changes. A new nonce also clears
  // reported_stage, so the stage is logged again as "set". When session_nonce() gives nothing,
  // this part is skipped and reported_nonce is kept.
  if (const auto nonce = state.session.session_nonce()) {
    if (!state.reported_nonce) {
      log->info("DKG session nonce set to: {}", *nonce);
      state.reported_nonce = nonce;
    } else if (*state.reported_nonce != *nonce) {
      log->info("DKG session nonce changed to: {}", *nonce);
      state.reported_nonce = nonce;
      state.reported_stage.reset();
    }
  }
  const DkgStage stage = state.session.stage();
  // The stage is logged on the first report and on each change. reported_stage is updated every
  // time.
  if (!state.reported_stage) {
    log->info("DKG stage set to: {}", display(stage));
  } else if (*state.reported_stage != stage) {
    log->info("DKG stage changed to: {}", display(stage));
  }
  state.reported_stage = stage;
}

}  // namespace selvane::dkg
