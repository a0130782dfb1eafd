// GetDkgPayloads and NewDkgPayload: a federation of services relayed by the
// test as the chain nodes would, and each failure of the two methods.
#include <gtest/gtest.h>

#include <deque>
#include <limits>

#include "dkg/message.h"
#include "service/service_fixture.h"

namespace selvane::service::testing {
namespace {

using namespace std::chrono_literals;

// The largest std::uint64_t, which the tests expect as `timeout` when a member has no pending
// deadline; any real deadline compares below it.
constexpr std::uint64_t kNoDeadline = std::numeric_limits<std::uint64_t>::max();

// Builds n members with random secret keys and identifiers taken from member numbers 0 to n-1,
// then one ServiceHarness per member whose DKG state holds a session made for that member. The
// harnesses share nothing, and run() carries payloads between them as the chain nodes would.
struct Federation {
  std::vector<crypto::SecretKey> keys;
  std::vector<frost::Identifier> ids;
  dkg::Members members;
  std::vector<std::unique_ptr<ServiceHarness>> services;

  // Two loops are needed because session(i) reads the full `members` map, which is complete only
  // after the first loop. For n = 3, member numbers 0, 1 and 2 give three identifiers, and each
  // service gets max_signers 3.
  explicit Federation(std::uint16_t n, bool telemetry = false) {
    for (std::uint16_t i = 0; i < n; ++i) {
      keys.push_back(crypto::SecretKey::random());
      ids.push_back(*frost::Identifier::from_member_number(i));
      members.emplace(ids.back(), keys.back().public_key());
    }
    for (std::uint16_t i = 0; i < n; ++i) {
      ServiceSetup setup;
      setup.identifier = i;
      setup.telemetry = telemetry;
      setup.max_signers = n;
      setup.dkg = DkgState{session(i), std::nullopt, std::nullopt};
      services.push_back(std::make_unique<ServiceHarness>(std::move(setup)));
    }
  }

  // Makes a new session for member i from the stored keys, so each call yields a session in its
  // starting state. Every session is given ids[0] in the same argument position, which makes
  // member 0 the one the tests call the coordinator.
  dkg::DkgSession session(std::uint16_t i) const {
    const auto n = static_cast<std::uint16_t>(ids.size());
    auto s = dkg::DkgSession::create(ids[i], keys[i], ids[0], members, dkg::DkgConfig{3s, 3s, 3s, 300s, n, 2}, 1000);
    // On failure, the error's display text is printed with the failed expectation.
    EXPECT_TRUE(s.has_value()) << (s ? "" : s.error().display());
    return std::move(*s);
  }

  // Finds the service whose serialized identifier equals a payload's recipient field by a linear
  // scan. An unknown recipient records a test failure and falls back to member 0, so the relay can
  // keep going.
  SelvaneService& of(const std::string& recipient) {
    for (std::size_t i = 0; i < ids.size(); ++i) {
      if (str(ids[i].serialize()) == recipient) return services[i]->service();
    }
    ADD_FAILURE() << "unknown recipient";
    return services[0]->service();
  }

  // Polls every member and delivers what comes out, replies included, until
  // every member has stored its key package. Returns the payloads delivered.
  std::size_t run() {
    std::size_t delivered = 0;
    // Each round first polls every member, then drains the resulting queue. Fifty rounds is the
    // limit before the run is declared stuck.
    for (int round = 0; round < 50; ++round) {
      std::deque<DkgPayload> queue;
      std::size_t finished = 0;
      for (auto& h : services) {
        auto reply = h->service().get_dkg_payloads(request(Empty{}));
        // ALREADY_EXISTS is the answer of a member that already holds its key package (see
        // WithoutSessionOrWithKeyPackage), so it counts as finished. Any other error fails the
        // expectation but is still counted.
        if (!reply.has_value()) {
          EXPECT_EQ(reply.error().code, grpc::StatusCode::ALREADY_EXISTS) << reply.error().message;
          ++finished;
          continue;
        }
        for (const auto& p : reply->message.payloads()) queue.push_back(p);
      }
      // Run ends only in a round where every member refuses to hand out payloads; the total
      // delivered so far is returned.
      if (finished == services.size()) return delivered;
      // Replies from new_dkg_payload go onto the same queue, so a whole cascade of messages is
      // delivered before the members are polled again.
      while (!queue.empty()) {
        auto payload = std::move(queue.front());
        queue.pop_front();
        // Both ends of a payload are 32-byte serialized identifiers, the same form that of()
        // matches against.
        EXPECT_EQ(payload.sender().size(), 32u);
        EXPECT_EQ(payload.recipient().size(), 32u);
        auto reply = of(payload.recipient()).new_dkg_payload(request(payload));
        ++delivered;
        // A refused delivery is recorded, but the relay goes on with the rest of the queue.
        if (!reply.has_value()) {
          ADD_FAILURE() << reply.error().message;
          continue;
        }
        for (const auto& p : reply->message.payloads()) queue.push_back(p);
      }
    }
    ADD_FAILURE() << "the DKG did not finish";
    return delivered;
  }
};

// Telemetry is on so the per-round counters can be read. After the exchange, each member must hold
// both packages with one verifying key, and all members must give the same group key and the same
// gateway address for the same Ethereum address.
TEST(DkgExchange, ThreeMembersRelayedByTheirNodesAgreeOnTheGroupKey) {
  LogCapture log;
  Federation federation(3, true);
  EXPECT_GT(federation.run(), 0u);

  std::optional<std::string> group_key;
  std::optional<std::string> gateway;
  for (auto& h : federation.services) {
    auto key = h->db().get_key_package();
    ASSERT_TRUE(key.has_value() && key->has_value());
    auto group = h->db().get_public_key_package();
    ASSERT_TRUE(group.has_value() && group->has_value());
    EXPECT_EQ((*group)->verifying_key, (*key)->verifying_key);
    auto answer = h->service().get_public_key(request(Empty{}));
    ASSERT_TRUE(answer.has_value());
    // Comparing each answer with the previous member's answer makes all three equal by chaining.
    if (group_key) {
      EXPECT_EQ(answer->message.publickey(), *group_key);
    }
    group_key = answer->message.publickey();
    GetGatewayAddressRequest r;
    r.set_eth_address("0x52908400098527886e0f7030069857d2e4169ee7");
    auto address = h->service().get_gateway_address(request(r));
    ASSERT_TRUE(address.has_value());
    if (gateway) {
      EXPECT_EQ(address->message.gateway_address(), *gateway);
    }
    gateway = address->message.gateway_address();
    // Every member counted the round messages it received.
    EXPECT_GE(h->metric("total_received_round1_dkg_packages").value_or(0), 1.0);
    EXPECT_GE(h->metric("total_received_round2_dkg_packages").value_or(0), 1.0);
    EXPECT_GE(h->metric("total_received_round3_dkg_packages").value_or(0), 1.0);
  }
  // Each member stored its result once.
  EXPECT_EQ(log.count("info", "DKG completed successfully, saving key packages..."), 3u);
  // Either wording of the stage log line is accepted.
  EXPECT_TRUE(log.has("info", "DKG stage changed to: Finalized") || log.has("info", "DKG stage set to: Finalized"));
}

TEST(DkgExchange, FinalizedSessionWithStoredResultWritesNothingAgain) {
  Federation federation(3);
  federation.run();
  // A stale round-1 message of the coordinator, delivered again.
  auto fresh = federation.session(0);
  auto envelope = fresh.take_outgoing(dkg::Clock::now());
  ASSERT_TRUE(envelope.has_value());
  DkgPayload payload;
  payload.set_sender(str(envelope->sender.serialize()));
  payload.set_recipient(str(envelope->recipient.serialize()));
  payload.set_payload(str(*dkg::serialize_dkg_message(envelope->message)));
  LogCapture log;
  auto& member = federation.of(payload.recipient());
  auto reply = member.new_dkg_payload(request(payload));
  ASSERT_TRUE(reply.has_value()) << reply.error().message;
  // After storing its result, the member reports no pending deadline for a replayed message.
  EXPECT_EQ(reply->message.timeout(), kNoDeadline);
  // The absence of the completion line shows the key packages are not saved a second time.
  EXPECT_FALSE(log.has("info", "DKG completed successfully, saving key packages..."));
}

TEST(DkgExchange, TimeoutIsTheNextDeadlineOrNone) {
  Federation federation(3);
  // A member that has heard nothing has no deadline.
  auto idle = federation.services[1]->service().get_dkg_payloads(request(Empty{}));
  ASSERT_TRUE(idle.has_value());
  EXPECT_EQ(idle->message.payloads_size(), 0);
  EXPECT_EQ(idle->message.timeout(), kNoDeadline);
  // The coordinator hands out its round-1 messages and waits for their
  // acknowledgements: at most the resend interval.
  auto first = federation.services[0]->service().get_dkg_payloads(request(Empty{}));
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->message.payloads_size(), 2);
  EXPECT_LE(first->message.timeout(), 3000u);
}

// A harness set up without DKG state.
TEST(DkgExchange, WithoutSessionOrWithKeyPackage) {
  ServiceSetup setup;
  setup.telemetry = true;
  ServiceHarness h(std::move(setup));
  LogCapture log;
  // Without a session, polling is refused with INTERNAL and the fixed message "dkg not
  // initialized".
  auto none = status_of(h.service().get_dkg_payloads(request(Empty{})));
  EXPECT_EQ(none.code, grpc::StatusCode::INTERNAL);
  EXPECT_EQ(none.message, "dkg not initialized");

  // A well-formed payload reaches the missing session and is counted.
  Federation federation(3);
  auto out = federation.services[0]->service().get_dkg_payloads(request(Empty{}));
  ASSERT_TRUE(out.has_value());
  ASSERT_GT(out->message.payloads_size(), 0);
  log.clear();
  // A real payload, produced by a member of an unrelated federation, is sent to the harness that
  // has no session.
  auto missing = status_of(h.service().new_dkg_payload(request(out->message.payloads(0))));
  EXPECT_EQ(missing.code, grpc::StatusCode::INTERNAL);
  EXPECT_EQ(missing.message, "dkg not initialized");
  // Here the error_type label is the bare message, and the case writes no log line at all.
  EXPECT_EQ(h.metric("dkg_error_rates", {{"error_type", "dkg not initialized"}}), 1.0);
  EXPECT_TRUE(log.lines().empty()) << ::testing::PrintToString(log.lines());

  // The harness still has no session, yet polling now answers ALREADY_EXISTS, so the stored key
  // package is checked before the session is.
  ASSERT_TRUE(h.db().store_key_package(key_package()).has_value());
  auto exists = status_of(h.service().get_dkg_payloads(request(Empty{})));
  EXPECT_EQ(exists.code, grpc::StatusCode::ALREADY_EXISTS);
  EXPECT_EQ(exists.message, "already have key package");

  // A one-byte value written under "keypk" makes the stored key package fail to decode. Polling
  // then reports a database corruption as INTERNAL and logs it at error level.
  h.put_raw(&database::detail::Trees::fixed, bytes_of("keypk"), std::vector<std::uint8_t>{0xa0});
  auto broken = status_of(h.service().get_dkg_payloads(request(Empty{})));
  EXPECT_EQ(broken.code, grpc::StatusCode::INTERNAL);
  EXPECT_EQ(broken.message, "internal error: Db error: data corruption error");
  EXPECT_TRUE(log.has("error", "INTERNAL ERROR: Db error: data corruption error"));
}

// ---- failures of NewDkgPayload ---------------------------------------------------------

struct PayloadFailure {
  // The name is used for the test suffix and for printing the case.
  std::string name;
  // Mutates a valid round-1 payload in place.
  std::function<void(DkgPayload&)> spoil;
  std::string text_prefix;  // of T; answered "internal error: " + T
};

// Lets gtest print the case by its name rather than by its fields.
void PrintTo(const PayloadFailure& c, std::ostream* os) { *os << c.name; }

std::vector<PayloadFailure> payload_failures() {
  // The first four cases all fail identifier parsing: an empty sender, a recipient one byte short,
  // one byte long, and 32 zero bytes are each answered with this text.
  const std::string invalid_id = "Parsing error: invalid frost id";
  return {
      {"empty_sender", [](DkgPayload& p) { p.set_sender(""); }, invalid_id},
      {"short_recipient", [](DkgPayload& p) { p.set_recipient(p.recipient().substr(1)); }, invalid_id},
      {"long_recipient", [](DkgPayload& p) { p.set_recipient(p.recipient() + "x"); }, invalid_id},
      {"zero_sender", [](DkgPayload& p) { p.set_sender(std::string(32, '\0')); }, invalid_id},
      {"payload_not_a_message", [](DkgPayload& p) { p.set_payload("\xa1\x63zzz\x01"); },
       "Dkg deserialization error: DecodeError {"},
      {"forged_round1",
       [](DkgPayload& p) {
         // The forged case decodes the real payload, swaps the ephemeral key and re-encodes it.
         // The result still parses but is refused by the state machine rather than by
         // deserialization.
         auto message = dkg::deserialize_dkg_message(bytes_of(p.payload()));
         ASSERT_TRUE(message.has_value());
         // std::get throws unless the decoded message is Round1; this holds because the payload
         // spoiled is member 0's first output.
         auto& round1 = std::get<dkg::Round1>(*message);
         // Another ephemeral key than the one the signature covers.
         round1.ephemeral_pub = crypto::SecretKey::random().public_key();
         p.set_payload(str(*dkg::serialize_dkg_message(*message)));
       },
       "Dkg state machine error: "},
  };
}

class NewDkgPayloadFailureTest : public ::testing::TestWithParam<PayloadFailure> {};

TEST_P(NewDkgPayloadFailureTest, AnswersInternalLogsAndCounts) {
  const auto& c = GetParam();
  Federation federation(3, true);
  auto out = federation.services[0]->service().get_dkg_payloads(request(Empty{}));
  ASSERT_TRUE(out.has_value());
  // Member 0's first round-1 payload is spoiled in a copy; the original is kept for reading the
  // recipient.
  DkgPayload payload = out->message.payloads(0);
  c.spoil(payload);
  LogCapture log;
  // The recipient is resolved from the unspoiled payload, since some cases break the recipient
  // field itself.
  auto& member = federation.of(out->message.payloads(0).recipient());
  // Member 0 does not send to itself, so the recipient is member 1 or member 2; its harness is
  // needed to read the metric.
  auto* harness = federation.services[1].get();
  if (&harness->service() != &member) harness = federation.services[2].get();
  auto s = status_of(member.new_dkg_payload(request(payload)));
  EXPECT_EQ(s.code, grpc::StatusCode::INTERNAL);
  ASSERT_TRUE(s.message.starts_with("internal error: " + c.text_prefix)) << s.message;
  // T is the message with the "internal error: " prefix removed, and the log line must carry
  // exactly T.
  const std::string text = s.message.substr(std::string("internal error: ").size());
  EXPECT_TRUE(log.has("error", "INTERNAL ERROR: " + text)) << ::testing::PrintToString(log.lines());
  // Unlike the "dkg not initialized" case, these errors are counted under the full status_label
  // text of the status.
  EXPECT_EQ(harness->metric("dkg_error_rates", {{"error_type", status_label(s)}}), 1.0) << status_label(s);
  EXPECT_EQ(status_label(s), "status: Internal, message: " + util::quote(s.message) + ", details: [], metadata: {}");
}

INSTANTIATE_TEST_SUITE_P(Cases, NewDkgPayloadFailureTest, ::testing::ValuesIn(payload_failures()),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace selvane::service::testing
