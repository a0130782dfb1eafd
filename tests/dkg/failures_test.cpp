// DKG failures that a member cannot see coming: they must say where they
// happened and whom they name. And a forged sender must not stall round one.
#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>

#include <memory>
#include <sstream>

#include "crypto/merlin.h"
#include "dkg/labels.h"
#include "dkg/session.h"
#include "dkg_support.h"
#include "util/log.h"

namespace selvane::dkg {

// Plays a member whose round-two shares do not fit its round-one
// commitment, as a dishonest member's would.
struct DkgSessionTestAccess {
  // The session must be in round one, or std::get throws. Adding one to the constant coefficient
  // changes the secret that later shares come from, while the commitment made from the old
  // coefficient stays as it was.
  static void shift_polynomial(DkgSession& session) {
    auto& stage = std::get<DkgSession::RoundOneState>(session.stage_);
    stage.secret.coefficients[0] += crypto::Scalar::one();
  }
};

namespace {

using namespace testing;

// Copies everything the dkg logger writes into text while this object lives, as "level message"
// lines. text is declared before sink, so it exists when the sink takes it and outlives the sink.
// The destructor must take the sink off the shared logger, or later tests would write into a
// destroyed stream.
struct ErrorLog {
  std::ostringstream text;
  std::shared_ptr<spdlog::logger> logger = util::logger("selvanelib::dkg");
  std::shared_ptr<spdlog::sinks::ostream_sink_mt> sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(text);
  ErrorLog() {
    sink->set_pattern("%l %v");
    logger->sinks().push_back(sink);
  }
  ~ErrorLog() { std::erase(logger->sinks(), sink); }
  // The appended newline makes a match end where a log line ends, so a text that stops partway
  // through a line does not count.
  bool has(const std::string& line) const { return text.str().find(line + "\n") != std::string::npos; }
};

// Members 0 and 1 use threshold 2 and member 2 uses threshold 3. Their round-one packages
// therefore carry different numbers of commitments, and every member aborts in part 2. The failure
// goes to the log, so the network records no error.
TEST(DkgFailures, AMemberWithAnotherThresholdIsNamedByThePartTwoFailure) {
  Federation fed(3);
  std::vector<DkgSession> sessions;
  sessions.push_back(fed.session(0, 2));
  sessions.push_back(fed.session(1, 2));
  sessions.push_back(fed.session(2, 3));
  Network net{&sessions, fed.ids};
  ErrorLog log;
  net.run();
  EXPECT_TRUE(net.errors.empty());
  for (std::size_t m : {0u, 1u}) {
    EXPECT_EQ(sessions[m].stage(), DkgStage::Aborted);
    EXPECT_TRUE(log.has("error DKG part 2 failed in stage Round-One at member " + fed.ids[m].display() +
                        ": Incorrect number of commitments. Culprit: " + fed.ids[2].display() +
                        " (its round-one package has 3 commitments, this member expects 2). "
                        "The session is aborted until the coordinator restarts it"))
        << log.text.str();
  }
  // The odd member out sees every other package as wrong; it names the first.
  EXPECT_EQ(sessions[2].stage(), DkgStage::Aborted);
  // Identifiers are ordered, and the member named is the smaller of its two peers.
  EXPECT_TRUE(log.has("error DKG part 2 failed in stage Round-One at member " + fed.ids[2].display() +
                      ": Incorrect number of commitments. Culprit: " + std::min(fed.ids[0], fed.ids[1]).display() +
                      " (its round-one package has 2 commitments, this member expects 3). "
                      "The session is aborted until the coordinator restarts it"))
      << log.text.str();
}

// Member 2's polynomial is shifted once, at the first envelope in transit while it is still in
// round one. The two honest members then refuse its share in part 3 and stay in round two instead
// of aborting.
TEST(DkgFailures, ABadShareIsNamedByThePartThreeFailure) {
  Federation fed(3);
  auto sessions = start_all(fed, 2);
  Network net{&sessions, fed.ids};
  ErrorLog log;
  bool shifted = false;
  net.in_transit = [&](DkgEnvelope&) {
    if (!shifted && sessions[2].stage() == DkgStage::RoundOne) {
      DkgSessionTestAccess::shift_polynomial(sessions[2]);
      shifted = true;
    }
    return true;
  };
  net.run();
  // Without the shift the test would check nothing.
  ASSERT_TRUE(shifted);
  for (std::size_t m : {0u, 1u}) {
    EXPECT_EQ(sessions[m].stage(), DkgStage::RoundTwo);
    EXPECT_TRUE(log.has("error DKG part 3 failed in stage Round-Two at member " + fed.ids[m].display() +
                        ": Invalid secret share. Culprit: " + fed.ids[2].display() +
                        ". The session waits in round two until the coordinator restarts it"))
        << log.text.str();
  }
}

// B's Round1 reaches A only once, and then with C named as sender. The members must recover
// through resends: ten ticks of three seconds come to at most 30 s, far below the coordinator's
// restart.
TEST(DkgFailures, AForgedFirstSenderNoLongerKeepsAMemberFromRoundOne) {
  Federation fed(3);
  auto sessions = start_all(fed, 2);
  Network net{&sessions, fed.ids};
  const Identifier A = fed.ids[0], B = fed.ids[1], C = fed.ids[2];
  bool forged = false;
  net.in_transit = [&](DkgEnvelope& envelope) {
    const auto* round1 = std::get_if<Round1>(&envelope.message);
    if (!forged && round1 != nullptr && round1->initiator == B && envelope.recipient == A) {
      envelope.sender = C;
      forged = true;
    }
    return true;
  };
  net.run();
  ASSERT_TRUE(forged);
  // A few resend intervals at most; the coordinator's restart after 300 s
  // is far away.
  for (int i = 0; i < 10 && sessions[2].stage() != DkgStage::Finalized; ++i) {
    net.tick(3s);
    net.run();
  }
  for (const auto& s : sessions) EXPECT_EQ(s.stage(), DkgStage::Finalized);
  EXPECT_TRUE(net.errors.empty());
}

// A transcript built from the protocol label plus the setup label must yield the same challenge
// bytes as a Merlin transcript made from the setup label alone.
TEST(DkgLabels, TheFixedTextsAndAMerlinTranscript) {
  EXPECT_EQ(kSetupLabel, "selvane-federation-dkg-setup");
  EXPECT_EQ(kSessionContext, "selvane-dkg-session-ctx-v1");
  EXPECT_EQ(kProtocolLabel, crypto::kMerlinProtocolLabel);
  crypto::Transcript ours(kProtocolLabel, kSetupLabel);
  crypto::Transcript merlin(kSetupLabel);
  std::array<std::uint8_t, 32> a{}, b{};
  ours.challenge_bytes("c", a);
  merlin.challenge_bytes("c", b);
  EXPECT_EQ(a, b);
}

}  // namespace
}  // namespace selvane::dkg
