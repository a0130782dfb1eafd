#pragma once
// A federation of in-process DKG sessions and a node that carries their
// payloads as the chain nodes would: encoded, handed over, decoded.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "dkg/message.h"
#include "dkg/session.h"

namespace selvane::dkg::testing {

using namespace std::chrono_literals;

inline Identifier member_id(std::uint16_t number) { return *Identifier::from_member_number(number); }

inline DkgConfig config_for(std::uint16_t n, std::uint16_t t) {
  return DkgConfig{3s, 3s, 3s, 300s, n, t};
}

struct Federation {
  std::vector<crypto::SecretKey> keys;
  std::vector<Identifier> ids;  // by member number
  Members members;
  Identifier coordinator() const { return ids[0]; }

  explicit Federation(std::uint16_t n) {
    for (std::uint16_t i = 0; i < n; ++i) {
      keys.push_back(crypto::SecretKey::random());
      ids.push_back(member_id(i));
      members.emplace(ids.back(), keys.back().public_key());
    }
  }

  DkgSession session(std::uint16_t number, std::uint16_t t, std::uint64_t nonce = 1000) const {
    auto s = DkgSession::create(ids[number], keys[number], coordinator(), members,
                                config_for(static_cast<std::uint16_t>(ids.size()), t), nonce);
    EXPECT_TRUE(s.has_value()) << (s ? "" : s.error().display());
    return std::move(*s);
  }
};

// The wire: what one session hands out is encoded, decoded and delivered.
struct Network {
  Network(std::vector<DkgSession>* sessions, std::vector<Identifier> ids) : sessions(sessions), ids(std::move(ids)) {}

  std::vector<DkgSession>* sessions;
  std::vector<Identifier> ids;
  Instant now = Instant{} + 1000s;
  // Return false to drop a message in transit; may also alter it.
  std::function<bool(DkgEnvelope&)> in_transit;
  std::vector<std::string> errors;

  std::size_t index_of(const Identifier& id) const {
    for (std::size_t i = 0; i < ids.size(); ++i) {
      if (ids[i] == id) return i;
    }
    ADD_FAILURE() << "unknown recipient";
    return 0;
  }

  // Drains every session's queue, delivers what came out; repeats until
  // nothing moves. Returns the number of payloads delivered.
  std::size_t run(std::size_t limit = 100000) {
    std::size_t delivered = 0;
    for (bool moved = true; moved && delivered < limit;) {
      moved = false;
      for (std::size_t i = 0; i < sessions->size(); ++i) {
        std::vector<DkgEnvelope> out;
        while (auto envelope = (*sessions)[i].take_outgoing(now)) out.push_back(std::move(*envelope));
        for (auto& envelope : out) {
          moved = true;
          deliver(envelope);
          ++delivered;
        }
      }
    }
    return delivered;
  }

  void deliver(DkgEnvelope envelope) {
    if (in_transit && !in_transit(envelope)) return;
    auto payload = serialize_dkg_message(envelope.message);
    ASSERT_TRUE(payload.has_value());
    auto message = deserialize_dkg_message(*payload);
    ASSERT_TRUE(message.has_value()) << message.error().display();
    auto handled = (*sessions)[index_of(envelope.recipient)].handle_message(
        DkgEnvelope{std::move(*message), envelope.sender, envelope.recipient});
    if (!handled) errors.push_back(handled.error().display());
  }

  // Moves the clock on and lets every session queue its due resends.
  void tick(Duration step) {
    now += step;
    for (auto& s : *sessions) s.check_timeout(now);
  }
};

inline std::vector<DkgSession> start_all(const Federation& fed, std::uint16_t t, std::uint64_t nonce = 1000) {
  std::vector<DkgSession> sessions;
  for (std::uint16_t i = 0; i < fed.ids.size(); ++i) sessions.push_back(fed.session(i, t, nonce));
  return sessions;
}

}  // namespace selvane::dkg::testing
