// Request authentication, through HealthCheck (telemetry off: it answers
// Empty without asking the node once the token passes).
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <thread>

#include "bin/service/log_rate.h"
#include "service/service_fixture.h"

namespace selvane::service::testing {
namespace {

// The refusal for a call with no token when a secret is set: the tests compare it for equality
// both as the reply message and as the error log line, so any change in wording must be made here
// too.
constexpr std::string_view kMissing =
    "Missing JWT in request metadata. Warning: Selvane cannot authenticate request!";
// Logged at warning level when no secret is configured but a value is present; the case with
// neither a secret nor a value expects no line at all.
constexpr std::string_view kNoAuthWarning =
    "Warning: selvane has no authentication activated. Request will be executed";

// A "trace-proto-bin" value, made when its case runs: a token is valid for a
// minute from when it is made, and a long run reaches a case much later
// than the cases are listed.
using Value = std::function<std::string()>;

// The move-capture gives the lambda its own copy, so a fixed value can sit in the same list as
// tokens that are made later.
Value text(std::string value) {
  return [value = std::move(value)] { return value; };
}

// The string_view itself is captured, not its text, so the secret passed in must outlive the
// Value; a literal does. The iat_offset shifts the issued-at claim, for example -61 puts it one
// second beyond the 60-second window.
Value token(std::string_view secret_hex = kSecretHex, std::int64_t iat_offset = 0) {
  return [secret_hex, iat_offset] { return make_token(secret_hex, iat_offset); };
}

struct AuthCase {
  std::string name;
  bool secret;
  // Each value becomes one more "trace-proto-bin" entry under the same key, in this order; the two
  // first-value cases depend on that order.
  std::vector<Value> values;  // in order
  grpc::StatusCode code;      // OK: the call proceeds
  std::string message;
  // When this is empty, the test requires every captured line to start with "info ".
  std::string log_level;  // empty: no line of authentication
  std::string log_line;
};

// Lets gtest print only the case name for a failing case instead of dumping the struct's bytes.
void PrintTo(const AuthCase& c, std::ostream* os) { *os << c.name; }

std::vector<AuthCase> auth_cases() {
  // One Value shared by three cases is still fine: it is a lambda, so each case calls make_token
  // afresh.
  const Value good = token();
  // Signed with a different secret, so the token decodes but fails the signature check rather than
  // the decoding.
  const Value other_secret = token("00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff");
  return {
      {"no secret, no token", false, {}, grpc::StatusCode::OK, "", "", ""},
      {"no secret, any value", false, {text("%% not a token")}, grpc::StatusCode::OK, "", "warning",
       std::string(kNoAuthWarning)},
      {"secret, no token", true, {}, grpc::StatusCode::UNAUTHENTICATED, std::string(kMissing), "error",
       std::string(kMissing)},
      {"secret, valid token", true, {good}, grpc::StatusCode::OK, "", "", ""},
      {"secret, empty token", true, {text("")}, grpc::StatusCode::UNAUTHENTICATED, "Request authentication failed",
       "error", "Request authentication failed JWT decoding error: InvalidToken"},
      {"secret, token of another secret", true, {other_secret}, grpc::StatusCode::UNAUTHENTICATED,
       "Request authentication failed", "error", "Request authentication failed provided signature is invalid"},
      {"secret, stale token", true, {token(kSecretHex, -61)}, grpc::StatusCode::UNAUTHENTICATED,
       "Request authentication failed", "error",
       "Request authentication failed IAT (issued-at) claim is not within \u00b160 seconds from the current time"},
      {"secret, value not UTF-8", true, {text("\xff")}, grpc::StatusCode::INVALID_ARGUMENT,
       "Failed to utf8 decode jwt value: invalid utf-8 sequence of 1 bytes from index 0", "error",
       "Failed to utf8 decode jwt value: invalid utf-8 sequence of 1 bytes from index 0"},
      {"secret, UTF-8 cut short", true, {text("ab\xe2\x82")}, grpc::StatusCode::INVALID_ARGUMENT,
       "Failed to utf8 decode jwt value: incomplete utf-8 byte sequence from index 2", "error",
       "Failed to utf8 decode jwt value: incomplete utf-8 byte sequence from index 2"},
      {"secret, surrogate", true, {text("a\xed\xa0\x80")}, grpc::StatusCode::INVALID_ARGUMENT,
       "Failed to utf8 decode jwt value: invalid utf-8 sequence of 1 bytes from index 1", "error",
       "Failed to utf8 decode jwt value: invalid utf-8 sequence of 1 bytes from index 1"},
      {"secret, broken third byte", true, {text("\xe2\x82x")}, grpc::StatusCode::INVALID_ARGUMENT,
       "Failed to utf8 decode jwt value: invalid utf-8 sequence of 2 bytes from index 0", "error",
       "Failed to utf8 decode jwt value: invalid utf-8 sequence of 2 bytes from index 0"},
      {"secret, first value counts (valid first)", true, {good, text("junk")}, grpc::StatusCode::OK, "", "", ""},
      {"secret, first value counts (invalid first)", true, {text("junk"), good}, grpc::StatusCode::UNAUTHENTICATED,
       "Request authentication failed", "error", "Request authentication failed JWT decoding error: InvalidToken"},
  };
}

class AuthTest : public ::testing::TestWithParam<AuthCase> {};

TEST_P(AuthTest, AnswersAndLogs) {
  const auto& c = GetParam();
  ServiceSetup setup;
  // The secret is set only when the case asks for one, so the no-secret cases run with no JWT
  // configured.
  if (c.secret) setup.jwt_secret_hex = std::string(kSecretHex);
  ServiceHarness h(std::move(setup));
  rpc::Metadata metadata;
  // value() runs here, after the harness is built, so a token's minute starts just before the
  // call.
  for (const auto& value : c.values) metadata.add("trace-proto-bin", value());
  LogCapture log;
  auto reply = h.service().health_check(request(Empty{}, metadata));
  if (c.code == grpc::StatusCode::OK) {
    // gtest evaluates a streamed message only when the check fails, so reply.error() is read only
    // when there is no value.
    EXPECT_TRUE(reply.has_value()) << reply.error().message;
    EXPECT_TRUE(log.has("info", "Health check request received"));
  } else {
    auto s = status_of(reply);
    EXPECT_EQ(s.code, c.code);
    EXPECT_EQ(s.message, c.message);
    // A refused reply carries no metadata entries.
    EXPECT_TRUE(s.metadata.entries().empty());
    // A refused call does nothing of its own.
    EXPECT_FALSE(log.has("info", "Health check request received"));
  }
  if (!c.log_level.empty()) {
    // count rather than has, so a line written twice fails as well as one that is missing.
    EXPECT_EQ(log.count(c.log_level, c.log_line), 1u) << ::testing::PrintToString(log.lines());
  } else {
    // rfind with position 0 is a starts-with test; any warning or error line fails this branch.
    for (const auto& line : log.lines()) EXPECT_EQ(line.rfind("info ", 0), 0u) << line;
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, AuthTest, ::testing::ValuesIn(auth_cases()),
                         [](const auto& info) {
                           std::string n;
                           // Test names may hold only letters, digits and '_', so every other
                           // character becomes '_', for example "no secret, no token" becomes
                           // "no_secret__no_token". The cast avoids passing a negative char to
                           // isalnum.
                           for (char ch : info.param.name) n += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
                           return n;
                         });

}  // namespace
}  // namespace selvane::service::testing

namespace selvane::service::testing {
namespace {

// With a secret configured, every method of the wallet side refuses a call
// without a token before it reads or writes anything.
struct MethodCase {
  std::string name;
  // Returns the refusal, or nullopt when the method answered, which then fails the ASSERT in the
  // test.
  std::function<std::optional<rpc::Status>(SelvaneService&)> call;
};

void PrintTo(const MethodCase& c, std::ostream* os) { *os << c.name; }

template <class R>
std::optional<rpc::Status> refusal(const R& reply) {
  // Works with any reply that offers has_value() and error(), whatever its value type.
  if (reply.has_value()) return std::nullopt;
  return reply.error();
}

// None of these requests carry metadata, so each one arrives without a token.
std::vector<MethodCase> wallet_methods() {
  return {
      {"HealthCheck", [](SelvaneService& s) { return refusal(s.health_check(request(Empty{}))); }},
      {"GetPendingPegouts", [](SelvaneService& s) { return refusal(s.get_pending_pegouts(request(Empty{}))); }},
      {"GetFinalizedPegoutIds",
       [](SelvaneService& s) {
         GetFinalizedPegoutIdsRequest r;
         // A chunk size, like the full 32-byte hash below, keeps the request well formed, so the
         // expected refusal can only come from authentication.
         r.set_chunk_size(1);
         return refusal(s.get_finalized_pegout_ids(request(r)));
       }},
      {"GetGatewayAddress",
       [](SelvaneService& s) { return refusal(s.get_gateway_address(request(GetGatewayAddressRequest{}))); }},
      {"GetPublicKey", [](SelvaneService& s) { return refusal(s.get_public_key(request(Empty{}))); }},
      {"GetDkgPayloads", [](SelvaneService& s) { return refusal(s.get_dkg_payloads(request(Empty{}))); }},
      {"NewDkgPayload", [](SelvaneService& s) { return refusal(s.new_dkg_payload(request(DkgPayload{}))); }},
      {"GetAllUtxos", [](SelvaneService& s) { return refusal(s.get_all_utxos(request(Empty{}))); }},
      {"GetWalletState", [](SelvaneService& s) { return refusal(s.get_wallet_state(request(Empty{}))); }},
      {"ResetAllUtxos",
       [](SelvaneService& s) { return refusal(s.reset_all_utxos(request(ResetAllUtxosRequest{}))); }},
      {"RecoverMissingUtxos",
       [](SelvaneService& s) { return refusal(s.recover_missing_utxos(request(RecoverMissingUtxosRequest{}))); }},
      {"GetTrackedTxs", [](SelvaneService& s) { return refusal(s.get_tracked_txs(request(Empty{}))); }},
      {"ResetWalletState",
       [](SelvaneService& s) { return refusal(s.reset_wallet_state(request(ResetWalletStateRequest{}))); }},
      {"NewConsensusCheckpoint",
       [](SelvaneService& s) {
         ConsensusCheckpointRequest r;
         r.set_checkpoint_block_hash(std::string(32, '\0'));
         return refusal(s.new_consensus_checkpoint(request(r)));
       }},
  };
}

class EveryMethodAuthenticates : public ::testing::TestWithParam<MethodCase> {};

TEST_P(EveryMethodAuthenticates, RefusesACallWithoutTokenAndDoesNothing) {
  ServiceSetup setup;
  setup.jwt_secret_hex = std::string(kSecretHex);
  ServiceHarness h(std::move(setup));
  // One stored UTXO and one finalized pegout let the checks at the end notice any reset or write a
  // refused call might have made.
  ASSERT_TRUE(h.db().store_utxos(std::vector{make_utxo(1, 0)}).has_value());
  ASSERT_TRUE(h.db().store_finalized_pegouts(std::vector{database::FinalizedPegout{pegout_id(1, 0), 1, 1}}).has_value());
  LogCapture log;
  auto refused = GetParam().call(h.service());
  ASSERT_TRUE(refused.has_value());
  EXPECT_EQ(refused->code, grpc::StatusCode::UNAUTHENTICATED);
  EXPECT_EQ(refused->message, std::string(kMissing));
  // Exactly one line, the error, so not even the info line of a method that ran may appear.
  EXPECT_EQ(log.lines(), std::vector<std::string>{"error " + std::string(kMissing)});
  EXPECT_EQ(h.db().get_all_utxos()->size(), 1u);
  EXPECT_EQ(h.db().get_finalized_pegouts()->size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Methods, EveryMethodAuthenticates, ::testing::ValuesIn(wallet_methods()),
                         [](const auto& info) { return info.param.name; });

// Anyone who reaches the port can cause refusal lines: a flood of refused
// calls writes a few lines a second, and every line held back is counted in
// the summary written with the next line of a later second.
TEST(AuthLog, RefusalsAreLoggedAtABoundedRate) {
  ServiceSetup setup;
  setup.jwt_secret_hex = std::string(kSecretHex);
  ServiceHarness h(std::move(setup));
  LogCapture log;
  constexpr std::size_t kFlood = 5000;
  const auto started = std::chrono::steady_clock::now();
  for (std::size_t i = 0; i < kFlood; ++i) {
    ASSERT_EQ(status_of(h.service().health_check(request(Empty{}))).code, grpc::StatusCode::UNAUTHENTICATED);
  }
  // Truncated to whole seconds; the +2 below covers the partial seconds at the start and the end
  // of the flood.
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started);
  // Sleeping past a second puts the next refusal in a later second, so its line carries the
  // summary of what was held back.
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  EXPECT_EQ(status_of(h.service().health_check(request(Empty{}))).code, grpc::StatusCode::UNAUTHENTICATED);

  constexpr std::string_view kSummary = "error Unauthenticated requests: ";
  constexpr std::string_view kSummaryEnd = " more refused (not logged one by one)";
  std::size_t held_back = 0;
  std::size_t summaries = 0;
  for (const auto& line : log.lines()) {
    if (!line.starts_with(kSummary) || !line.ends_with(kSummaryEnd)) continue;
    ++summaries;
    // The count is the text between the fixed prefix and the fixed suffix.
    held_back += std::stoul(line.substr(kSummary.size(), line.size() - kSummary.size() - kSummaryEnd.size()));
  }
  const std::size_t written = log.count("error", kMissing);
  // With at most kRefusalLinesPerSecond lines in each second touched, 5000 refusals made quickly
  // write only a few lines.
  EXPECT_LE(written, kRefusalLinesPerSecond * static_cast<std::size_t>(seconds.count() + 2));
  EXPECT_GE(summaries, 1u);
  // Every refusal, the 5000 plus the one after the sleep, is either written or counted in a
  // summary, never both and never lost.
  EXPECT_EQ(written + held_back, kFlood + 1);
}

TEST(AuthLog, LinesBeyondTheBudgetAreCountedForTheNextSecond) {
  // A budget of three lines per second.
  LogRate rate(3);
  const auto t0 = LogRate::Clock::now();
  std::vector<bool> written;
  for (int i = 0; i < 5; ++i) {
    // Five takes at 0, 100, 200, 300 and 400 ms all fall within the first second: the first three
    // write and the last two are held, and nothing is reported held back while that second lasts.
    const auto turn = rate.take(t0 + std::chrono::milliseconds(100 * i));
    written.push_back(turn.write);
    EXPECT_EQ(turn.held_back, 0u);
  }
  EXPECT_EQ(written, (std::vector<bool>{true, true, true, false, false}));
  // Exactly one second later a new second begins: the take writes and reports the 2 held back.
  const auto next = rate.take(t0 + std::chrono::seconds(1));
  EXPECT_TRUE(next.write);
  EXPECT_EQ(next.held_back, 2u);
  // The two were reported already, so a later second with nothing held reports 0.
  EXPECT_EQ(rate.take(t0 + std::chrono::seconds(5)).held_back, 0u);
}

}  // namespace
}  // namespace selvane::service::testing
