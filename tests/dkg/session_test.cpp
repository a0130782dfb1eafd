/*
 * Tests drive DkgSession instances through whole key-generation runs and through single hand-built
 * messages. Federation and Network come from dkg_support.h. In full runs, Network delivers every
 * session's queued envelopes, and its in_transit hook may change an envelope or, by returning
 * false, drop it. Single-message tests drain one session with take_outgoing and pass chosen
 * envelopes to another session's handle_message, then check its stage, nonce and replies. Time is
 * only the Instant handed to check_timeout, take_outgoing and time_left, so resends and deadlines
 * are tested without waiting.
 */
#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>

#include <filesystem>
#include <sstream>

#include "database/database.h"
#include "dkg/session.h"
#include "dkg_support.h"
#include "frost/frost.h"
#include "util/log.h"

namespace selvane::dkg {
namespace {

using namespace testing;

// Takes envelopes until take_outgoing returns an empty optional. Envelopes not yet due at `now`
// stay queued, so tests pass a later instant to see resends.
std::vector<DkgEnvelope> drain(DkgSession& session, Instant now) {
  std::vector<DkgEnvelope> out;
  while (auto envelope = session.take_outgoing(now)) out.push_back(std::move(*envelope));
  return out;
}

// Lets a test filter a mixed queue by message kind without std::get throwing on the wrong
// alternative.
template <class M>
bool holds(const DkgEnvelope& envelope) {
  return std::holds_alternative<M>(envelope.message);
}

// mkdtemp replaces the XXXXXX in the string's own buffer, so the returned path names the created
// directory. A failure is recorded as a test failure, but the unreplaced template is still
// returned.
std::filesystem::path temp_dir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "selvane-dkg-XXXXXX").string();
  EXPECT_NE(::mkdtemp(pattern.data()), nullptr);
  return pattern;
}

void expect_all_finalized(const std::vector<DkgSession>& sessions) {
  for (const auto& s : sessions) EXPECT_EQ(s.stage(), DkgStage::Finalized);
}

// ---- a whole run --------------------------------------------------------------

struct RunCase {
  std::uint16_t n;
  std::uint16_t t;
};

// Parameterised by member count n and threshold t.
class FullRun : public ::testing::TestWithParam<RunCase> {};

TEST_P(FullRun, EveryMemberEndsWithTheSameGroupKeyAndStoresItsPackages) {
  const auto [n, t] = GetParam();
  Federation fed(n);
  auto sessions = start_all(fed, t);
  Network net{&sessions, fed.ids};
  net.run();
  EXPECT_TRUE(net.errors.empty());
  expect_all_finalized(sessions);

  // Serialised bytes of member 0's public key package; every other member's package must match
  // them byte for byte.
  const auto reference = sessions[0].public_key_package()->serialize();
  ASSERT_TRUE(reference.has_value());
  for (std::uint16_t i = 0; i < n; ++i) {
    const DkgSession& s = sessions[i];
    // A finalized session reports neither a session nonce nor a remaining time.
    EXPECT_FALSE(s.session_nonce().has_value());
    EXPECT_FALSE(s.time_left(net.now).has_value());
    EXPECT_EQ(*s.public_key_package()->serialize(), *reference);
    const frost::KeyPackage& key = *s.key_package();
    EXPECT_EQ(key.identifier, fed.ids[i]);
    EXPECT_EQ(key.min_signers, t);
    EXPECT_EQ(key.verifying_key, s.public_key_package()->verifying_key);
    // The signing share times the base point must give the verifying share, which ties each
    // member's secret to the public data the others hold.
    EXPECT_EQ(crypto::Point::base_mul(key.signing_share), key.verifying_share);
    EXPECT_EQ(s.public_key_package()->verifying_shares.at(fed.ids[i]), key.verifying_share);
  }

  // What the payload handler does on completion: the packages survive the store.
  const auto dir = temp_dir();
  {
    // The inner scope closes the database before remove_all deletes its directory.
    auto db = database::Database::open(dir / "db");
    ASSERT_TRUE(db.has_value());
    ASSERT_TRUE(db->store_key_package(*sessions[1].key_package()).has_value());
    ASSERT_TRUE(db->store_public_key_package(*sessions[1].public_key_package()).has_value());
    ASSERT_TRUE(db->flush().has_value());
    // Reads give a nested result: the outer value is a successful read and the inner optional is a
    // stored package, so both must be present.
    auto key = db->get_key_package();
    ASSERT_TRUE(key.has_value() && key->has_value());
    EXPECT_EQ((*key)->signing_share, sessions[1].key_package()->signing_share);
    auto pub = db->get_public_key_package();
    ASSERT_TRUE(pub.has_value() && pub->has_value());
    EXPECT_EQ(*(*pub)->serialize(), *reference);
  }
  std::filesystem::remove_all(dir);

  // The threshold of members signs under the group key.
  frost::SigningPackage package;
  package.message.assign(32, 0x5a);
  // Nonces are kept per identifier because sign consumes each one by move, so no nonce can be used
  // twice.
  std::map<Identifier, frost::SigningNonces> nonces;
  // Only the first t members commit and sign, showing that exactly the threshold is enough.
  for (std::uint16_t i = 0; i < t; ++i) {
    nonces.emplace(fed.ids[i], frost::commit(sessions[i].key_package()->signing_share, frost::os_random()));
    package.signing_commitments.emplace(fed.ids[i], nonces.at(fed.ids[i]).commitments);
  }
  std::map<Identifier, frost::SignatureShare> shares;
  for (std::uint16_t i = 0; i < t; ++i) {
    auto share = frost::sign(package, std::move(nonces.at(fed.ids[i])), *sessions[i].key_package());
    ASSERT_TRUE(share.has_value());
    shares.emplace(fed.ids[i], *share);
  }
  // Success shows that t shares, checked against member 0's public key package, combine into a
  // signature under the group key.
  EXPECT_TRUE(frost::aggregate(package, shares, *sessions[0].public_key_package()).has_value());
}

// The cases are 2-of-3, 3-of-5 and 2-of-2; in the last, every member is required.
INSTANTIATE_TEST_SUITE_P(Federations, FullRun, ::testing::Values(RunCase{3, 2}, RunCase{5, 3}, RunCase{2, 2}));

TEST(DkgSession, CompletesOverALossyNodeThroughResends) {
  Federation fed(4);
  auto sessions = start_all(fed, 3);
  Network net{&sessions, fed.ids};
  std::size_t count = 0;
  // The counter spans all traffic, so the loss falls on every third envelope regardless of round,
  // kind or recipient.
  net.in_transit = [&](DkgEnvelope&) { return ++count % 3 != 0; };  // every third payload is lost
  // Runs until member 1 finalizes or 200 passes go by; each 3s tick lets lost envelopes fall due
  // for resending.
  for (int i = 0; i < 200 && sessions[1].stage() != DkgStage::Finalized; ++i) {
    net.run();
    net.tick(3s);
  }
  // With loss turned off, a few clean passes let any member still behind finish.
  net.in_transit = nullptr;
  for (int i = 0; i < 5; ++i) {
    net.run();
    net.tick(3s);
  }
  EXPECT_TRUE(net.errors.empty());
  expect_all_finalized(sessions);
  EXPECT_EQ(*sessions[0].public_key_package()->serialize(), *sessions[3].public_key_package()->serialize());
}

// ---- construction -----------------------------------------------------------------

TEST(DkgSession, CreateRefusesBadConfigurationsInOrder) {
  Federation fed(3);
  const Identifier outsider = member_id(7);
  struct Case {
    Identifier me;
    Identifier coordinator;
    std::uint16_t max_signers;
    std::uint16_t min_signers;
    std::optional<std::uint64_t> nonce;
    const char* text;
  };
  // The first case breaks both membership rules but reports only my_frost_id, which shows the
  // order the checks run in. The third case keeps max_signers equal to the member count so that
  // only min_signers > max_signers fails.
  const Case cases[] = {
      {outsider, outsider, 3, 2, 1, "my_frost_id not in members"},
      {fed.ids[1], outsider, 3, 2, 1, "coordinator not in members"},
      {fed.ids[1], fed.ids[0], 3, 4, 1, "min_signers cannot be greater than max_signers"},
      {fed.ids[1], fed.ids[0], 4, 2, 1, "max_signers does not match member size"},
      {fed.ids[0], fed.ids[0], 3, 2, std::nullopt, "coordinator must provide a session nonce"},
  };
  for (const Case& c : cases) {
    auto session = DkgSession::create(c.me, fed.keys[0], c.coordinator, fed.members,
                                      DkgConfig{3s, 3s, 3s, 300s, c.max_signers, c.min_signers}, c.nonce);
    ASSERT_FALSE(session.has_value()) << c.text;
    // display() prefixes the reason with "Bad DKG configuration: ", while debug() gives the
    // variant name and the quoted reason.
    EXPECT_EQ(session.error().display(), std::string("Bad DKG configuration: ") + c.text);
    EXPECT_EQ(session.error().debug(), std::string("BadConfig(\"") + c.text + "\")");
  }
}

// min_signers 1 passes the session's own checks (1 ≤ 3, three members). FROST part one refuses it
// when the coordinator is created, and that error is passed through as dkg_error::Frost.
TEST(DkgSession, CoordinatorWithAFailingPartOneIsRefusedWithTheFrostError) {
  Federation fed(3);
  auto session = DkgSession::create(fed.ids[0], fed.keys[0], fed.ids[0], fed.members,
                                    DkgConfig{3s, 3s, 3s, 300s, 3, 1}, 5);
  ASSERT_FALSE(session.has_value());
  EXPECT_TRUE(session.error().is<dkg_error::Frost>());
  EXPECT_EQ(session.error().display(),
            "Frost error: min_signers must be at least 2 and not larger than max_signers");
}

TEST(DkgSession, FollowerWaitsWithoutDeadlineAndCoordinatorQueuesItsRoundOne) {
  Federation fed(3);
  // Even given a nonce, a non-coordinator reports none. It has no deadline and nothing to send
  // until the coordinator's round one arrives.
  DkgSession follower = fed.session(1, 2, 77);
  EXPECT_EQ(follower.stage(), DkgStage::AwaitingInitialization);
  EXPECT_FALSE(follower.session_nonce().has_value());
  EXPECT_FALSE(follower.time_left(Instant{}).has_value());
  EXPECT_FALSE(follower.take_outgoing(Instant{}).has_value());

  DkgSession coordinator = fed.session(0, 2, 77);
  EXPECT_EQ(coordinator.stage(), DkgStage::RoundOne);
  EXPECT_EQ(coordinator.session_nonce(), 77u);
  const auto out = drain(coordinator, Instant{});
  ASSERT_EQ(out.size(), 2u);
  // Envelopes come out ordered by recipient identifier, so the expected list is sorted to compare
  // position by position.
  std::vector<Identifier> others{fed.ids[1], fed.ids[2]};
  std::sort(others.begin(), others.end());
  for (std::size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(out[i].recipient, others[i]);
    EXPECT_EQ(out[i].sender, fed.ids[0]);
    const auto& round1 = std::get<Round1>(out[i].message);
    EXPECT_EQ(round1.initiator, fed.ids[0]);
    EXPECT_EQ(round1.nonce, 77u);
    EXPECT_EQ(round1.context.size(), 26u);
  }
}

// ---- incoming messages ----------------------------------------------------------------

struct Trio {
  Federation fed{3};
  // Member 0 coordinates under nonce 100; b and c are followers still awaiting its round one.
  DkgSession a = fed.session(0, 2, 100);
  DkgSession b = fed.session(1, 2);
  DkgSession c = fed.session(2, 2);
  Instant now = Instant{} + 10s;

  // Draining a consumes all of its round-one envelopes at `now` and throws away those for other
  // recipients. A second call at the same instant would therefore find nothing and abort.
  DkgEnvelope round1_of_a_to(const Identifier& recipient) {
    for (auto& e : drain(a, now)) {
      if (e.recipient == recipient) return e;
    }
    std::abort();  // the coordinator queues one for every other member
  }
};

TEST(DkgSession, EnvelopeForAnotherMemberChangesNothing) {
  Trio trio;
  DkgEnvelope to_b = trio.round1_of_a_to(trio.fed.ids[1]);
  // Only the recipient field is redirected to c. b returns success but keeps its state and queues
  // nothing.
  to_b.recipient = trio.fed.ids[2];
  EXPECT_TRUE(trio.b.handle_message(to_b).has_value());
  EXPECT_EQ(trio.b.stage(), DkgStage::AwaitingInitialization);
  EXPECT_FALSE(trio.b.take_outgoing(trio.now).has_value());
}

TEST(DkgSession, TamperedRoundOneIsRefusedWithoutAcknowledgement) {
  Trio trio;
  const DkgEnvelope original = trio.round1_of_a_to(trio.fed.ids[1]);
  const crypto::PublicKey stranger = crypto::SecretKey::random().public_key();
  // Each tamper changes exactly one signed field: nonce, ephemeral key, proof scalar, or last
  // commitment point.
  std::vector<std::function<void(Round1&)>> tampers = {
      [](Round1& m) { m.nonce += 1; },
      [&](Round1& m) { m.ephemeral_pub = stranger; },
      [](Round1& m) { m.package.proof_of_knowledge.z += crypto::Scalar::one(); },
      [](Round1& m) { m.package.commitment.back() = crypto::Point::generator(); },
  };
  for (const auto& tamper : tampers) {
    DkgEnvelope forged = original;
    tamper(std::get<Round1>(forged.message));
    auto result = trio.b.handle_message(forged);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().display(), "Encryption error: Signature verification failed");
    EXPECT_EQ(trio.b.stage(), DkgStage::AwaitingInitialization);
    EXPECT_FALSE(trio.b.take_outgoing(trio.now).has_value());
  }
  // The genuine message is still accepted afterwards.
  ASSERT_TRUE(trio.b.handle_message(original).has_value());
  EXPECT_EQ(trio.b.stage(), DkgStage::RoundOne);
}

TEST(DkgSession, IgnoredRoundOneMessages) {
  Trio trio;
  const DkgEnvelope original = trio.round1_of_a_to(trio.fed.ids[1]);
  // The context is lengthened, the initiator is an outsider, or the initiator is b itself. Each is
  // dropped silently: success, no stage change, no reply.
  std::vector<std::function<void(DkgEnvelope&)>> changes = {
      [](DkgEnvelope& e) { std::get<Round1>(e.message).context.push_back('x'); },
      [](DkgEnvelope& e) { std::get<Round1>(e.message).initiator = member_id(9); },
      [&](DkgEnvelope& e) { std::get<Round1>(e.message).initiator = trio.fed.ids[1]; },
  };
  for (const auto& change : changes) {
    DkgEnvelope e = original;
    change(e);
    EXPECT_TRUE(trio.b.handle_message(e).has_value());
    EXPECT_EQ(trio.b.stage(), DkgStage::AwaitingInitialization);
    EXPECT_FALSE(trio.b.take_outgoing(trio.now).has_value());
  }
  // Before the coordinator's round one, a follower ignores other members and acknowledgements.
  EXPECT_TRUE(trio.b.handle_message({AckRound1{trio.fed.ids[1]}, trio.fed.ids[0], trio.fed.ids[1]}).has_value());
  EXPECT_FALSE(trio.b.take_outgoing(trio.now).has_value());
}

TEST(DkgSession, FollowerFollowsOnlyLargerSessionNonces) {
  Trio trio;  // the coordinator runs nonce 100
  ASSERT_TRUE(trio.b.handle_message(trio.round1_of_a_to(trio.fed.ids[1])).has_value());
  EXPECT_EQ(trio.b.session_nonce(), 100u);
  // Discards b's acknowledgement and its own round one, so later checks see only replies to the
  // next messages.
  drain(trio.b, trio.now);

  // Two fresh coordinator sessions for member 0, one below and one above b's current nonce of 100.
  DkgSession older = trio.fed.session(0, 2, 99);
  DkgSession newer = trio.fed.session(0, 2, 101);
  for (auto& e : drain(older, trio.now)) {
    if (e.recipient == trio.fed.ids[1]) {
      EXPECT_TRUE(trio.b.handle_message(e).has_value());
    }
  }
  // The lower nonce is ignored: b keeps 100 and sends nothing.
  EXPECT_EQ(trio.b.session_nonce(), 100u);
  EXPECT_FALSE(trio.b.take_outgoing(trio.now).has_value());

  for (auto& e : drain(newer, trio.now)) {
    if (e.recipient == trio.fed.ids[1]) {
      EXPECT_TRUE(trio.b.handle_message(e).has_value());
    }
  }
  // The larger nonce restarts b under 101. It acknowledges the coordinator first, then sends its
  // own round one for 101, also addressed to the coordinator.
  EXPECT_EQ(trio.b.session_nonce(), 101u);
  const auto out = drain(trio.b, trio.now);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_TRUE(holds<AckRound1>(out[0]));
  EXPECT_EQ(out[0].recipient, trio.fed.ids[0]);
  ASSERT_TRUE(holds<Round1>(out[1]));
  EXPECT_EQ(std::get<Round1>(out[1].message).nonce, 101u);
  EXPECT_EQ(out[1].recipient, trio.fed.ids[0]);
}

TEST(DkgSession, CoordinatorAcknowledgesAndRelaysRoundOneOnce) {
  Trio trio;
  const Identifier A = trio.fed.ids[0], B = trio.fed.ids[1], C = trio.fed.ids[2];
  ASSERT_TRUE(trio.b.handle_message(trio.round1_of_a_to(B)).has_value());
  std::optional<DkgEnvelope> found;
  for (auto& e : drain(trio.b, trio.now)) {
    if (holds<Round1>(e)) found = e;
  }
  ASSERT_TRUE(found.has_value());
  const DkgEnvelope from_b = *found;
  // A follower's round one reaches others only through the coordinator. The coordinator
  // acknowledges the sender and relays the unchanged message to the remaining member.
  ASSERT_TRUE(trio.a.handle_message(from_b).has_value());
  auto out = drain(trio.a, trio.now);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_TRUE(holds<AckRound1>(out[0]));
  EXPECT_EQ(out[0].recipient, B);
  ASSERT_TRUE(holds<Round1>(out[1]));
  EXPECT_EQ(out[1].recipient, C);
  EXPECT_EQ(std::get<Round1>(out[1].message), std::get<Round1>(from_b.message));

  // The same message again: acknowledged again, not relayed again.
  ASSERT_TRUE(trio.a.handle_message(from_b).has_value());
  out = drain(trio.a, trio.now);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_TRUE(holds<AckRound1>(out[0]));

  // C's acknowledgement of the relay ends its resending.
  const Instant later = trio.now + 3s;
  // C acknowledges A's relay of B's round one.
  ASSERT_TRUE(trio.a.handle_message({AckRound1{B}, C, A}).has_value());
  // After the 3s interval, resends fall due; the relay that C acknowledged is not among them.
  trio.a.check_timeout(later);
  for (auto& e : drain(trio.a, later)) {
    ASSERT_TRUE(holds<Round1>(e));
    EXPECT_EQ(std::get<Round1>(e.message).initiator, A);  // only its own, unacknowledged ones
  }
}

TEST(DkgSession, TamperedRoundTwoIsRefusedAndTheResendRepairsIt) {
  Federation fed(3);
  auto sessions = start_all(fed, 2);
  Network net{&sessions, fed.ids};
  bool tampered = false;
  net.in_transit = [&](DkgEnvelope& e) {
    auto* m = std::get_if<Round2>(&e.message);
    // Flips one bit in byte 3 of the first round-two package that is both delivered to and
    // targeted at member 1, so decryption cannot authenticate it.
    if (m != nullptr && !tampered && e.recipient == fed.ids[1] && m->target == fed.ids[1]) {
      m->package[3] ^= 0x01;
      tampered = true;
    }
    return true;
  };
  net.run();
  ASSERT_TRUE(tampered);
  // The failure is reported once through the network's error list, and member 1 cannot finish
  // without that share.
  ASSERT_EQ(net.errors.size(), 1u);
  EXPECT_EQ(net.errors[0], "Encryption error: Decryption failed");
  EXPECT_NE(sessions[1].stage(), DkgStage::Finalized);
  // After 3s the sender resends the untouched share, which is accepted with no new error.
  net.tick(3s);
  net.run();
  EXPECT_EQ(net.errors.size(), 1u);
  expect_all_finalized(sessions);
}

TEST(DkgSession, RoundTwoBeforeRoundTwoIsIgnoredThenAcceptedOnResend) {
  Federation fed(3);
  auto sessions = start_all(fed, 2);
  Network net{&sessions, fed.ids};
  // Hold C back: everything for C is lost until it is let through.
  bool hold_c = true;
  std::optional<DkgEnvelope> early;
  // While C is held, round-one messages still reach it. Every round-two share and every AckRound1
  // for it is lost, which keeps C in round one. The first round-two envelope addressed to C is
  // saved.
  net.in_transit = [&](DkgEnvelope& e) {
    if (e.recipient != fed.ids[2] || !hold_c) return true;
    if (holds<Round2>(e) && !early) early = e;
    return !holds<Round2>(e) && !holds<AckRound1>(e);
  };
  net.run();
  ASSERT_TRUE(early.has_value());
  ASSERT_EQ(sessions[2].stage(), DkgStage::RoundOne);
  // Delivered early by hand, the share is accepted without error but ignored: C stays in round one
  // and sends no AckRound2, so the sender keeps resending.
  ASSERT_TRUE(sessions[2].handle_message(*early).has_value());
  EXPECT_EQ(sessions[2].stage(), DkgStage::RoundOne);
  for (auto& e : drain(sessions[2], net.now)) EXPECT_FALSE(holds<AckRound2>(e));

  hold_c = false;
  for (int i = 0; i < 4; ++i) {
    net.tick(3s);
    net.run();
  }
  EXPECT_TRUE(net.errors.empty());
  expect_all_finalized(sessions);
}

TEST(DkgSession, FollowerSendsItsRoundTwoOnlyAfterTheFirstShareForIt) {
  Federation fed(3);
  auto sessions = start_all(fed, 2);
  Network net{&sessions, fed.ids};
  std::vector<DkgEnvelope> from_b;
  bool b_saw_share = false;
  net.in_transit = [&](DkgEnvelope& e) {
    if (e.sender == fed.ids[1] && holds<Round2>(e)) {
      // Every round two sent by B must come after a share targeted at B has passed through.
      EXPECT_TRUE(b_saw_share);
      from_b.push_back(e);
    }
    if (e.recipient == fed.ids[1] && holds<Round2>(e) && std::get<Round2>(e.message).target == fed.ids[1]) {
      b_saw_share = true;
    }
    return true;
  };
  net.run();
  expect_all_finalized(sessions);
  // B sends one share for each other member, each with a different target, and all go through
  // coordinator A.
  ASSERT_EQ(from_b.size(), 2u);
  for (const auto& e : from_b) {
    EXPECT_EQ(e.recipient, fed.ids[0]);
    EXPECT_EQ(std::get<Round2>(e.message).initiator, fed.ids[1]);
  }
  EXPECT_NE(std::get<Round2>(from_b[0].message).target, std::get<Round2>(from_b[1].message).target);
}

TEST(DkgSession, FinalizedSessionAcknowledgesEveryRoundAndChangesNothing) {
  Federation fed(3);
  auto sessions = start_all(fed, 2);
  Network net{&sessions, fed.ids};
  std::vector<DkgEnvelope> seen;
  net.in_transit = [&](DkgEnvelope& e) {
    // Records every round message delivered to member 1 so they can be replayed after it
    // finalizes.
    if (e.recipient == fed.ids[1] && (holds<Round1>(e) || holds<Round2>(e) || holds<Round3>(e))) seen.push_back(e);
    return true;
  };
  net.run();
  expect_all_finalized(sessions);
  const auto key = sessions[1].public_key_package()->serialize();
  ASSERT_GE(seen.size(), 3u);
  for (const auto& e : seen) {
    // Each replayed message gets exactly one acknowledgement, addressed back to its sender. The
    // stage and the group key stay as they were.
    ASSERT_TRUE(sessions[1].handle_message(e).has_value());
    auto out = drain(sessions[1], net.now);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].recipient, e.sender);
    EXPECT_TRUE(holds<AckRound1>(out[0]) || holds<AckRound2>(out[0]) || holds<AckRound3>(out[0]));
  }
  EXPECT_EQ(sessions[1].stage(), DkgStage::Finalized);
  EXPECT_EQ(*sessions[1].public_key_package()->serialize(), *key);
}

TEST(DkgSession, MessagesOfALaterRoundAreIgnoredInRoundOne) {
  Trio trio;
  ASSERT_TRUE(trio.b.handle_message(trio.round1_of_a_to(trio.fed.ids[1])).has_value());
  drain(trio.b, trio.now);
  const auto signature = crypto::ecdsa_sign(crypto::Digest{}, trio.fed.keys[2]);
  // Messages of later rounds and their acknowledgements, sent from the coordinator to b while b is
  // in round one.
  const DkgMessage messages[] = {
      Round2{trio.fed.ids[2], trio.fed.ids[1], 0, cbor::Bytes(53, 1)},
      Round3{trio.fed.ids[2], signature},
      AckRound2{trio.fed.ids[1], trio.fed.ids[0]},
      AckRound3{trio.fed.ids[1]},
  };
  for (const auto& m : messages) {
    ASSERT_TRUE(trio.b.handle_message({m, trio.fed.ids[0], trio.fed.ids[1]}).has_value());
    EXPECT_EQ(trio.b.stage(), DkgStage::RoundOne);
    EXPECT_FALSE(trio.b.take_outgoing(trio.now).has_value());
  }
}

// ---- time ------------------------------------------------------------------------

TEST(DkgSession, ResendsFallDueWithinAMillisecondOfTheInterval) {
  Federation fed(3);
  DkgSession a = fed.session(0, 2);
  // t is an arbitrary nonzero start; a's two round-one envelopes are taken at t.
  const Instant t = Instant{} + 50s;
  ASSERT_EQ(drain(a, t).size(), 2u);
  // The resend wait starts when envelopes are taken, so 3s remain at t.
  EXPECT_EQ(a.time_left(t), Duration(3s));
  // At 2998ms nothing is due and 2ms remain.
  a.check_timeout(t + 2998ms);
  EXPECT_FALSE(a.take_outgoing(t + 2998ms).has_value());
  EXPECT_EQ(a.time_left(t + 2998ms), Duration(2ms));
  // At 2999ms, within a millisecond of the interval, both envelopes are released again.
  a.check_timeout(t + 2999ms);
  EXPECT_EQ(drain(a, t + 2999ms).size(), 2u);
  // Taking the resends restarts the 3s wait from t+2999ms.
  EXPECT_EQ(a.time_left(t + 2999ms), Duration(3s));
  // The next resend is due at t+5999ms. Asked at t+6999ms, one second later, time_left reports
  // zero rather than a negative span.
  EXPECT_EQ(a.time_left(t + 3999ms + 3s), Duration::zero());
}

// Adds an ostream sink that prints only message text to the shared logger at info level. The
// destructor removes it so no later log line writes into a destroyed stream.
struct LogCapture {
  std::ostringstream text;
  std::shared_ptr<spdlog::logger> logger = util::logger("selvane");
  std::shared_ptr<spdlog::sinks::ostream_sink_mt> sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(text);
  LogCapture() {
    sink->set_pattern("%v");
    logger->sinks().push_back(sink);
    logger->set_level(spdlog::level::info);
  }
  ~LogCapture() { std::erase(logger->sinks(), sink); }
  // Returns the text captured so far and clears the buffer, so each check sees only new lines.
  std::string take() {
    std::string out = text.str();
    text.str("");
    return out;
  }
};

TEST(DkgSession, CoordinatorRestartsAnUnfinishedSessionWithTheNextNonce) {
  Federation fed(3);
  auto sessions = start_all(fed, 2, 500);
  Network net{&sessions, fed.ids};
  LogCapture log;
  DkgState state{fed.session(1, 2), std::nullopt, std::nullopt};
  // report_dkg_state logs only what changed since its last call for this state. The first call
  // logs the stage; the repeat logs nothing.
  report_dkg_state(state);
  EXPECT_EQ(log.take(), "DKG stage set to: Awaiting-Initialization\n");
  report_dkg_state(state);
  EXPECT_EQ(log.take(), "");

  // The last acknowledgements never arrive: the coordinator stays in round three.
  net.in_transit = [](DkgEnvelope& e) { return !holds<AckRound3>(e); };
  net.run();
  ASSERT_EQ(sessions[0].stage(), DkgStage::RoundThree);
  // sessions[0] is moved-from until it is restored after the restart.
  DkgState coordinator{std::move(sessions[0]), std::nullopt, std::nullopt};
  report_dkg_state(coordinator);
  // The first report for this state uses "set to" wording for both the nonce and the stage.
  EXPECT_EQ(log.take(), "DKG session nonce set to: 500\nDKG stage set to: Round-Three\n");

  // The session deadline exercised here is 300s past the current network time.
  const Instant deadline = net.now + 300s;
  ASSERT_TRUE(coordinator.session.time_left(net.now).has_value());
  EXPECT_LE(*coordinator.session.time_left(net.now), Duration(300s));
  // One millisecond before the deadline nothing changes. At the deadline, the coordinator restarts
  // round one with nonce 500 + 1 = 501.
  coordinator.session.check_timeout(deadline - 1ms);
  EXPECT_EQ(coordinator.session.session_nonce(), 500u);
  coordinator.session.check_timeout(deadline);
  EXPECT_EQ(coordinator.session.stage(), DkgStage::RoundOne);
  EXPECT_EQ(coordinator.session.session_nonce(), 501u);
  report_dkg_state(coordinator);
  // The nonce was reported before, so the log uses "changed to" and shows the new stage.
  EXPECT_EQ(log.take(), "DKG session nonce changed to: 501\nDKG stage set to: Round-One\n");

  sessions[0] = std::move(coordinator.session);
  net.in_transit = nullptr;
  // The network clock moves to the deadline so its time matches the instant the coordinator
  // restarted at.
  net.now = deadline;
  net.run();
  EXPECT_TRUE(net.errors.empty());
  expect_all_finalized(sessions);
}

}  // namespace
}  // namespace selvane::dkg
