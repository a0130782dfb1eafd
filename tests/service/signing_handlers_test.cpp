// The signing-session handlers called directly on three members' services
// over real stores, with a scripted node for the coordinator's node calls.
#include <gtest/gtest.h>
#include <spdlog/sinks/base_sink.h>

#include <mutex>
#include <stop_token>

#include "coordinator/coordinator.h"
#include "e2e/federation.h"
#include "e2e/scripted_node.h"

namespace selvane::signing_e2e {
namespace {

using service::testing::LogCapture;
using service::testing::request;
using service::testing::status_of;

// Views the string's characters as bytes without copying, so the span borrows the string's storage
// and is valid only while that string lives unchanged; each use here parses the result at once,
// inside the same expression as the string it reads.
std::span<const std::uint8_t> bytes(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Thirty-one bytes, named short. Every handler that takes a signing session id rejects it with
// kParsingSession's text, and that rejection reaches the reply and the log.
const std::string kShortId(31, '\x01');
// The handlers wrap this text twice: as "internal error: …" in the reply's status and as "INTERNAL
// ERROR: …" on one error log line, as each Expected built from it shows.
const std::string kParsingSession = "Parsing error: invalid signing session id";

// What one failing handler call must produce: the gRPC code, the exact status message, and at most
// one exact error log line.
struct Expected {
  grpc::StatusCode code;
  std::string message;
  // When set, this is compared whole against the text after the "error " level prefix, through
  // LogCapture::has.
  std::string log_line;  // an error line; empty: none expected
};

// gtest builds a new fixture for every test, so each test gets its own scripted node and
// federation, seeded with the same UTXOs and pegouts before the test body runs.
class SigningHandlersTest : public ::testing::Test {
 protected:
  // Members are built in declaration order, and node_ is declared above federation_. node_.url()
  // and node_.tip() therefore read a node that is already constructed; swapping the two member
  // declarations would hand the federation an unbuilt node.
  SigningHandlersTest() : federation_(NodeAddress{node_.url()}, node_.tip(), 2) {
    utxos_ = wallet_utxos(3);
    // Two pegouts are seeded. Tests compare pending() against pegouts_.size() to prove a handler
    // kept them all, and round 2's "Found 2 pegout ids" log line counts these two.
    pegouts_ = {pegout(1, 120'000, 10), pegout(2, 130'000, 11)};
    federation_.seed(utxos_, pegouts_);
  }

  template <class R>
  void expect_failure(const R& reply, const Expected& want, const LogCapture& log) {
    // status_of records a test failure by itself when the reply succeeded, and then returns an OK
    // status, so the code and message checks below also fail visibly.
    const rpc::Status status = status_of(reply);
    EXPECT_EQ(status.code, want.code) << status.message;
    EXPECT_EQ(status.message, want.message);
    if (want.log_line.empty()) {
      // rfind(prefix, 0) == 0 is a prefix test. When no error line is expected, any captured line
      // that begins with "error " fails the test, while info and warning lines pass.
      for (const auto& line : log.lines()) EXPECT_NE(line.rfind("error ", 0), 0u) << line;
    } else {
      // On a miss, the whole capture is printed, so the failure shows which lines the handler
      // actually logged.
      EXPECT_TRUE(log.has("error", want.log_line)) << ::testing::PrintToString(log.lines());
    }
  }

  // Builds the request that opens a session on the coordinator: the session id plus the node's
  // current tip as the checkpoint. GetPsbt shows that a 20-byte checkpoint is refused as an
  // argument, and that an unknown 32-byte one fails in the node synchronisation.
  MakeTxRequest make_tx_request(const util::SessionId& session) {
    MakeTxRequest r;
    r.set_signing_session_id(field(session.bytes));
    r.set_checkpoint_block_hash(field(node_.tip().bytes()));
    return r;
  }

  SigningPackage get_psbt(const util::SessionId& session) {
    // Always asks member 0, the coordinator in every test here. On failure it returns an empty
    // package, so the test goes on and the failed expectation marks it.
    auto reply = federation_.service(0).get_psbt(request(make_tx_request(session)));
    EXPECT_TRUE(reply) << reply.error().message;
    return reply ? reply->message : SigningPackage{};
  }

  SigningPackageRequest package_request(const std::string& psbt, const util::SessionId& session) {
    SigningPackageRequest r;
    r.set_psbt(psbt);
    r.set_signing_session_id(field(session.bytes));
    return r;
  }

  SigningPackage round1(std::size_t m, const std::string& psbt, const util::SessionId& session) {
    // Member m's round 1 over the given PSBT. The Round1 test checks that the returned package
    // holds m's commitment on every input, and a second call before round 2 or an abort is
    // refused.
    auto reply = federation_.service(m).get_round1_signing_package(request(package_request(psbt, session)));
    EXPECT_TRUE(reply) << reply.error().message;
    return reply ? reply->message : SigningPackage{};
  }

  // GetPsbt, round 1 on every member with its package delivered, the
  // package to sign, round 2 on the members whose commitments it holds (all
  // of them) with their shares delivered. Gives the signers.
  std::vector<std::size_t> run_rounds(const util::SessionId& session) {
    const SigningPackage start = get_psbt(session);
    for (std::size_t m = 0; m < kMembers; ++m) {
      SigningPackage mine = round1(m, start.psbt(), session);
      // Every member's round-1 package goes to member 0, which collects the commitments that the
      // package to sign is built from.
      auto taken = federation_.service(0).new_round1_signing_package(request(mine));
      EXPECT_TRUE(taken) << taken.error().message;
    }
    ToSignRequest ask;
    ask.set_signing_session_id(field(session.bytes));
    auto to_sign = federation_.service(0).get_to_sign_package(request(ask));
    EXPECT_TRUE(to_sign) << to_sign.error().message;
    if (!to_sign) return {};
    // Membership is read from input 0 alone. A member counts as a signer when the package to sign
    // carries its commitment there.
    auto psbt = bitcoin::Psbt::parse(bytes(to_sign->message.psbt()));
    std::vector<std::size_t> signers;
    for (std::size_t m = 0; m < kMembers; ++m) {
      if (wallet::get_signing_commitment(psbt->inputs[0], federation_.id(m))) signers.push_back(m);
    }
    // Round 2 runs on each listed signer, and each share goes back to the coordinator. A signer
    // that fails is skipped, so the remaining shares are still delivered.
    for (std::size_t m : signers) {
      auto signed_ = federation_.service(m).get_round2_signing_package(
          request(package_request(to_sign->message.psbt(), session)));
      EXPECT_TRUE(signed_) << signed_.error().message;
      if (!signed_) continue;
      auto taken = federation_.service(0).new_round2_signing_package(request(signed_->message));
      EXPECT_TRUE(taken) << taken.error().message;
    }
    // Both callers ignore this list and run the rounds only for their effect on the coordinator's
    // session.
    return signers;
  }

  rpc::Reply<FinalizeSigningResponse> finalize(const util::SessionId& session) {
    FinalizeSigningRequest r;
    r.set_signing_session_id(field(session.bytes));
    // Finalization always goes through member 0, the member that collected the packages.
    return federation_.service(0).finalize_signing(request(r));
  }

  SigningStatus status(std::size_t m, const util::SessionId& session) {
    GetSigningStatusRequest r;
    r.set_signing_session_id(field(session.bytes));
    auto reply = federation_.service(m).get_signing_status(request(r));
    EXPECT_TRUE(reply);
    // A failed reply maps to FAILED. The EXPECT_TRUE above has already marked the failure, so
    // FAILED is only a placeholder.
    return reply ? reply->message.status() : SigningStatus::FAILED;
  }

  // The number of member m's pending pegouts. Tests use it to show which handlers removed the
  // pegouts and which left them in place.
  std::size_t pending(std::size_t m) { return federation_.db(m).get_pending_pegouts()->size(); }

  ScriptedNode node_;
  Federation federation_;
  // These are kept so tests can reseed stores, build other harnesses over the same data, and
  // compare counts.
  std::vector<database::Utxo> utxos_;
  std::vector<database::PegoutRequest> pegouts_;
};

TEST_F(SigningHandlersTest, Round1) {
  const auto session = session_id(1);
  const SigningPackage start = get_psbt(session);
  auto& signer = federation_.service(1);
  {
    LogCapture log;
    SigningPackageRequest short_id = package_request(start.psbt(), session);
    // Only the id is made malformed. The reply is the internal parsing failure, yet the info line
    // still shows the short id in hex, so the handler logs the request before it parses the id.
    short_id.set_signing_session_id(kShortId);
    expect_failure(signer.get_round1_signing_package(request(short_id)),
                   {grpc::StatusCode::INTERNAL, "internal error: " + kParsingSession, "INTERNAL ERROR: " + kParsingSession},
                   log);
    EXPECT_TRUE(log.has("info", "Received round1 signing package request for signing session id: " +
                                    util::to_hex(bytes(kShortId))));
  }
  {
    LogCapture log;
    // A valid session with a body that is not a PSBT gets INVALID_ARGUMENT and no error line,
    // unlike the id parsing failures, which are INTERNAL and logged.
    SigningPackageRequest garbage = package_request("garbage", session);
    expect_failure(signer.get_round1_signing_package(request(garbage)),
                   {grpc::StatusCode::INVALID_ARGUMENT, "Failed to parse PSBT: invalid PSBT magic bytes", ""}, log);
  }
  // Succeeds because both refusals above left member 1 without nonces.
  const SigningPackage made = round1(1, start.psbt(), session);
  EXPECT_EQ(made.identifier(), field(federation_.id(1).serialize()));
  EXPECT_EQ(made.signing_session_id(), field(session.bytes));
  auto psbt = bitcoin::Psbt::parse(bytes(made.psbt()));
  ASSERT_TRUE(psbt);
  // Round 1 adds member 1's commitment under its identifier to every input, not only the first.
  for (const auto& input : psbt->inputs) EXPECT_TRUE(wallet::get_signing_commitment(input, federation_.id(1)));
  {
    // Nonces held: refused before the PSBT is even parsed.
    LogCapture log;
    // Once nonces are held, a valid body and a garbage body get the same "Already in signing
    // session" answer with no error line. This shows that the nonce check comes before PSBT
    // parsing.
    for (const std::string& body : {start.psbt(), std::string("garbage")}) {
      expect_failure(signer.get_round1_signing_package(request(package_request(body, session))),
                     {grpc::StatusCode::INTERNAL, "Already in signing session", ""}, log);
    }
  }
  // No key package: the signer says so, and the slot stays empty.
  ServiceHarness keyless(ServiceSetup{});
  // A fresh store with the federation's public key package, UTXOs and pegouts, but the default
  // setup has no DKG state, so round 1 fails for lack of a key package.
  ASSERT_TRUE(keyless.db().store_public_key_package(federation_keys().public_key_package));
  ASSERT_TRUE(keyless.db().store_utxos(utxos_));
  ASSERT_TRUE(keyless.db().store_pegout_requests(pegouts_));
  LogCapture log;
  const std::string text = "Signing error: round 1 error: missing key package";
  expect_failure(keyless.service().get_round1_signing_package(request(package_request(start.psbt(), session))),
                 {grpc::StatusCode::INTERNAL, "internal error: " + text, "INTERNAL ERROR: " + text}, log);
}

TEST_F(SigningHandlersTest, Round2TracksTheTransactionAndDropsExactlyThePegoutsItPays) {
  const auto session = session_id(2);
  auto& signer = federation_.service(1);
  {
    LogCapture log;
    // Before any round 1, member 1 holds no nonces, so even a garbage body gets "Not in signing
    // session": this check also comes before parsing.
    expect_failure(signer.get_round2_signing_package(request(package_request("garbage", session))),
                   {grpc::StatusCode::INTERNAL, "Not in signing session", ""}, log);
  }
  // A pegout stored after the session started is not paid and must stay.
  const SigningPackage start = get_psbt(session);
  // Stored on every member after GetPsbt built the session's PSBT, so the transaction does not pay
  // it, and round 2 must leave it pending.
  const auto late = pegout(9, 50'000, 99);
  for (std::size_t m = 0; m < kMembers; ++m) ASSERT_TRUE(federation_.db(m).store_pegout_request(late));

  const SigningPackage mine = round1(1, start.psbt(), session);
  {
    // Another session's PSBT: refused, the nonces stay for the right one.
    LogCapture log;
    // A PSBT from session 3 sent under session 2's id. Round 2 refuses it with a round 2 signing
    // error and keeps the nonces: the garbage request that follows gets the parse error, not "Not
    // in signing session".
    const auto other = get_psbt(session_id(3));
    auto refused = signer.get_round2_signing_package(request(package_request(other.psbt(), session)));
    const rpc::Status s = status_of(refused);
    EXPECT_EQ(s.code, grpc::StatusCode::INTERNAL);
    // Only the prefix of the refusal text is fixed; the detail after it is not checked.
    EXPECT_EQ(s.message.rfind("internal error: Signing error: round 2 error: ", 0), 0u) << s.message;
    // A fresh capture, because the refused call above may log an error line that the no-error
    // check for the garbage body would otherwise see.
    LogCapture parse_log;
    expect_failure(signer.get_round2_signing_package(request(package_request("garbage", session))),
                   {grpc::StatusCode::INVALID_ARGUMENT, "Failed to parse PSBT: invalid PSBT magic bytes", ""},
                   parse_log);
  }
  // Complete the session's commitments and sign as member 1.
  ASSERT_TRUE(federation_.service(0).new_round1_signing_package(request(mine)));
  // Member 0's own commitments, delivered to itself. With member 1's, the coordinator holds two
  // members' packages, enough for the package to sign; ToSignPackage shows that one is not enough.
  const SigningPackage other = round1(0, start.psbt(), session);
  ASSERT_TRUE(federation_.service(0).new_round1_signing_package(request(other)));
  ToSignRequest ask;
  ask.set_signing_session_id(field(session.bytes));
  auto to_sign = federation_.service(0).get_to_sign_package(request(ask));
  ASSERT_TRUE(to_sign) << to_sign.error().message;

  LogCapture log;
  auto signed_ = signer.get_round2_signing_package(request(package_request(to_sign->message.psbt(), session)));
  ASSERT_TRUE(signed_) << signed_.error().message;
  // Three pending pegouts are in the store, the two seeded ones plus the late one, but only the
  // two that the PSBT names match. The late pegout is therefore the one that remains.
  EXPECT_TRUE(log.has("info", "[get_round2_signing_package] Found 2 pegout ids in the psbt"));
  EXPECT_TRUE(log.has("info", "[get_round2_signing_package] Found 3 pending pegouts in the DB"));
  EXPECT_TRUE(log.has("info", "[get_round2_signing_package] Found 2 matching pending pegouts in the psbt"));
  EXPECT_TRUE(log.has("info", "[get_round2_signing_package] Pending pegouts removed and DB flushed."));

  const auto& db = federation_.db(1);
  auto left = db.get_pending_pegouts();
  ASSERT_TRUE(left);
  ASSERT_EQ(left->size(), 1u);
  EXPECT_EQ(left->front().id, late.id);
  auto tracked = db.get_tracked_txs();
  // Round 2 on the signer records exactly one tracked transaction, holding both pegout requests it
  // pays.
  ASSERT_EQ(tracked->size(), 1u);
  EXPECT_EQ(tracked->front().pegout_requests.size(), 2u);
  // Both requests pay the same script: the record names its first output for both.
  const auto& idxs = tracked->front().pegout_idxs;
  ASSERT_EQ(idxs.size(), 2u);
  EXPECT_EQ(idxs[0], idxs[1]);
  EXPECT_EQ(tracked->front().change_idxs.size(), 1u);
  // The stored roots are those of the trees.
  const auto roots = *database::wallet_state(db);
  ASSERT_TRUE(db.update_pegouts_root());
  ASSERT_TRUE(db.update_tracked_txs_root());
  EXPECT_EQ(database::wallet_state(db)->wallet_state_commitment, roots.wallet_state_commitment);
  // The nonces are used up.
  expect_failure(signer.get_round2_signing_package(request(package_request(to_sign->message.psbt(), session))),
                 {grpc::StatusCode::INTERNAL, "Not in signing session", ""}, log);
}

// Requests a stop when a line with this text is logged: a caller that
// leaves at exactly that point of a handler.
class LeaveAtLine : public spdlog::sinks::base_sink<std::mutex> {
 public:
  // Holds a reference to the stop source, so the source must outlive the sink's time on the
  // logger. Here both live in the test body, and the sink is removed before the source goes out of
  // scope.
  LeaveAtLine(std::string text, std::stop_source& leaving) : text_(std::move(text)), leaving_(leaving) {}

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    // Compares the bare message payload, without the level prefix that LogCapture adds. Only an
    // exact, whole match requests the stop.
    if (std::string_view(msg.payload.data(), msg.payload.size()) == text_) leaving_.request_stop();
  }
  // Nothing is buffered, so a flush has nothing to do.
  void flush_() override {}

 private:
  std::string text_;
  std::stop_source& leaving_;
};

TEST_F(SigningHandlersTest, Round2WhoseCallerLeftAfterSigningTracksNothing) {
  const auto session = session_id(4);
  auto& signer = federation_.service(1);
  const SigningPackage start = get_psbt(session);
  // Members 0 and 1 commit and the coordinator collects both, so member 1 is in the package to
  // sign.
  for (std::size_t m : {0, 1}) {
    ASSERT_TRUE(federation_.service(0).new_round1_signing_package(request(round1(m, start.psbt(), session))));
  }
  ToSignRequest ask;
  ask.set_signing_session_id(field(session.bytes));
  auto to_sign = federation_.service(0).get_to_sign_package(request(ask));
  ASSERT_TRUE(to_sign) << to_sign.error().message;

  std::stop_source leaving;
  // Fires on round 2's first pegout-counting line, which comes after the share is made. From there
  // the handler answers CANCELLED, removes no pending pegout and tracks no transaction.
  auto sink = std::make_shared<LeaveAtLine>("[get_round2_signing_package] Found 2 pegout ids in the psbt", leaving);
  auto logger = util::logger("selvane");
  // Added to the shared "selvane" logger only around this one call, and erased right after it, so
  // no later call can trip the stop.
  logger->sinks().push_back(sink);
  auto signing = request(package_request(to_sign->message.psbt(), session));
  // The request's stop token is how a handler sees that its caller left; here it turns true
  // partway through the handler.
  signing.stop = leaving.get_token();
  auto reply = signer.get_round2_signing_package(std::move(signing));
  std::erase(logger->sinks(), sink);

  // Confirms the line was logged, so the cancellation came from that point of the handler rather
  // than from an earlier one.
  ASSERT_TRUE(leaving.stop_requested());
  EXPECT_EQ(status_of(reply).code, grpc::StatusCode::CANCELLED);
  EXPECT_EQ(pending(1), pegouts_.size());
  EXPECT_TRUE(federation_.db(1).get_tracked_txs()->empty());
  // The nonces went with the share, as after any round 2.
  LogCapture log;
  expect_failure(signer.get_round2_signing_package(request(package_request(to_sign->message.psbt(), session))),
                 {grpc::StatusCode::INTERNAL, "Not in signing session", ""}, log);
}

TEST_F(SigningHandlersTest, AbortSigningAndSignerFinalize) {
  const auto session = session_id(4);
  const SigningPackage start = get_psbt(session);
  auto& signer = federation_.service(2);
  // Aborting with no nonces held still succeeds.
  ASSERT_TRUE(signer.abort_signing(request(Empty{})));  // nothing held
  round1(2, start.psbt(), session);
  // The abort drops the nonces that round 1 left, so the next round 1 succeeds instead of
  // answering "Already in signing session".
  ASSERT_TRUE(signer.abort_signing(request(Empty{})));
  round1(2, start.psbt(), session);  // a new round 1 is possible again

  auto finalize_reply = signer.signer_finalize(request(FinalizeSignerRequest{}));
  // Signer finalization is answered UNIMPLEMENTED.
  EXPECT_EQ(status_of(finalize_reply).code, grpc::StatusCode::UNIMPLEMENTED);

  // With a secret, the abort needs the token like every method.
  ServiceSetup guarded;
  guarded.jwt_secret_hex = std::string(service::testing::kSecretHex);
  ServiceHarness secured(std::move(guarded));
  // With a secret configured, a request without token metadata is refused before the abort runs. A
  // fresh token made under the same secret passes.
  EXPECT_EQ(status_of(secured.service().abort_signing(request(Empty{}))).code, grpc::StatusCode::UNAUTHENTICATED);
  EXPECT_TRUE(secured.service().abort_signing(
      request(Empty{}, service::testing::token_metadata(service::testing::make_token()))));
}

TEST_F(SigningHandlersTest, RoundPackageIntake) {
  const auto session = session_id(5);
  const SigningPackage start = get_psbt(session);
  const SigningPackage mine = round1(1, start.psbt(), session);
  auto& coordinator = federation_.service(0);
  // Each case changes one or two fields of a copy of member 1's valid round-1 package and names
  // the single failure expected from it.
  struct Case {
    std::string name;
    std::function<void(SigningPackage&)> change;
    Expected want;
  };
  const std::vector<Case> cases = {
      {"short session id", [](SigningPackage& p) { p.set_signing_session_id(kShortId); },
       {grpc::StatusCode::INTERNAL, "internal error: " + kParsingSession, "INTERNAL ERROR: " + kParsingSession}},
      {"zero identifier", [](SigningPackage& p) { p.set_identifier(std::string(32, '\0')); },
       {grpc::StatusCode::INTERNAL, "internal error: Parsing error: invalid frost id",
        "INTERNAL ERROR: Parsing error: invalid frost id"}},
      {"short identifier", [](SigningPackage& p) { p.set_identifier(std::string(31, '\x01')); },
       {grpc::StatusCode::INTERNAL, "internal error: Parsing error: invalid frost id",
        "INTERNAL ERROR: Parsing error: invalid frost id"}},
      {"bad psbt", [](SigningPackage& p) { p.set_psbt("garbage"); },
       {grpc::StatusCode::INVALID_ARGUMENT, "Failed to parse PSBT: invalid PSBT magic bytes", ""}},
      {"session id checked first", [](SigningPackage& p) {
         // Both the session id and the body are bad, and the session-id failure is the one
         // expected, so intake parses the id before the PSBT.
         p.set_signing_session_id(kShortId);
         p.set_psbt("garbage");
       },
       {grpc::StatusCode::INTERNAL, "internal error: " + kParsingSession, "INTERNAL ERROR: " + kParsingSession}},
      {"without the sender's commitments", [&](SigningPackage& p) { p.set_psbt(start.psbt()); },
       {grpc::StatusCode::INTERNAL, "internal error: Coordination error: Could not find participant information",
        "INTERNAL ERROR: Coordination error: Could not find participant information"}},
  };
  // SCOPED_TRACE adds the case's name to any failure, and each case gets its own capture so its
  // log lines do not leak into the next case.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A copy, so every case starts from the unmodified package.
    SigningPackage p = mine;
    c.change(p);
    LogCapture log;
    expect_failure(coordinator.new_round1_signing_package(request(p)), c.want, log);
  }
  LogCapture log;
  // A valid delivery is logged with its session id in hex.
  ASSERT_TRUE(coordinator.new_round1_signing_package(request(mine)));
  EXPECT_TRUE(log.has("info", "Received new round1 signing package for signing session id: " + session.hex()));
  // Sending the identical package again is accepted, so a repeated delivery is not an error.
  ASSERT_TRUE(coordinator.new_round1_signing_package(request(mine)));  // an identical resend
  // Round 2 texts: the same checks, its own log line.
  SigningPackage p = mine;
  // Round 2 intake rejects the same zero identifier with the same text, but its info line names no
  // session id.
  p.set_identifier(std::string(32, '\0'));
  LogCapture log2;
  expect_failure(coordinator.new_round2_signing_package(request(p)),
                 {grpc::StatusCode::INTERNAL, "internal error: Parsing error: invalid frost id",
                  "INTERNAL ERROR: Parsing error: invalid frost id"},
                 log2);
  EXPECT_TRUE(log2.has("info", "Received round2 signing package"));
}

// A member that commits after the package to sign froze: its package is
// refused, it refuses round 2 (it is not in the package) and drops its
// nonces, and the next session's round 1 takes it without an abort.
TEST_F(SigningHandlersTest, LateCommitterIsLeftOutAndJoinsTheNextSession) {
  const auto extra = wallet_utxos(6);
  // Skips the first three of six wallet UTXOs; the fixture seeded wallet_utxos(3).
  const std::vector<database::Utxo> more(extra.begin() + 3, extra.end());
  federation_.seed(more, {});
  const auto session = session_id(12);
  const SigningPackage start = get_psbt(session);
  // Only members 0 and 1 commit before the coordinator makes the package to sign, which fixes the
  // signer set.
  for (std::size_t m : {0, 1})
    ASSERT_TRUE(federation_.service(0).new_round1_signing_package(request(round1(m, start.psbt(), session))));
  ToSignRequest ask;
  ask.set_signing_session_id(field(session.bytes));
  auto to_sign = federation_.service(0).get_to_sign_package(request(ask));
  ASSERT_TRUE(to_sign) << to_sign.error().message;

  auto& late = federation_.service(2);
  // Member 2's round 1 succeeds locally and leaves it holding nonces, but the coordinator refuses
  // the package because the session is frozen.
  const SigningPackage too_late = round1(2, start.psbt(), session);
  const std::string late_text = "Coordination error: invalid signing package: round-1 package from " +
                                federation_.id(2).display() + " came too late: signing session " + session.hex() +
                                " is frozen at its package to sign";
  {
    LogCapture log;
    expect_failure(federation_.service(0).new_round1_signing_package(request(too_late)),
                   {grpc::StatusCode::INTERNAL, "internal error: " + late_text, "INTERNAL ERROR: " + late_text}, log);
  }
  {
    LogCapture log;
    // Index 0 is the first input. Member 2's commitment is not among those the package lists
    // there, so round 2 refuses it.
    const std::string text = "Signing error: round 2 error: signer not found in signing package at index: 0";
    expect_failure(late.get_round2_signing_package(request(package_request(to_sign->message.psbt(), session))),
                   {grpc::StatusCode::INTERNAL, "internal error: " + text, "INTERNAL ERROR: " + text}, log);
  }
  // Left out, it tracks nothing: the package's commitments prove no
  // signature. It keeps the package as a hint.
  EXPECT_EQ(pending(2), pegouts_.size());
  EXPECT_TRUE(federation_.db(2).get_tracked_txs()->empty());
  const auto txid = bitcoin::Psbt::parse(bytes(to_sign->message.psbt()))->unsigned_tx.txid();
  // The refused round 2 still stores the package's transaction as a session hint, keyed by its
  // txid.
  EXPECT_TRUE(federation_.db(2).get_session_tx(txid).value());

  // The two signers finish; a new pegout makes the next session.
  for (std::size_t m : {0, 1}) {
    auto signed_ = federation_.service(m).get_round2_signing_package(
        request(package_request(to_sign->message.psbt(), session)));
    ASSERT_TRUE(signed_) << signed_.error().message;
    ASSERT_TRUE(federation_.service(0).new_round2_signing_package(request(signed_->message)));
  }
  ASSERT_TRUE(finalize(session));
  // Members 0 and 1 dropped the pegouts they signed for. Without a new pegout, GetPsbt would fail
  // with "Outputs cannot be empty", as the GetPsbt test shows.
  const auto next_pegout = pegout(9, 60'000, 20);
  for (std::size_t m = 0; m < kMembers; ++m) ASSERT_TRUE(federation_.db(m).store_pegout_request(next_pegout));
  const auto next = session_id(13);
  const SigningPackage next_start = get_psbt(next);
  // There is no abort_signing call before this. Contrast Round1, where held nonces make a second
  // round 1 answer "Already in signing session".
  auto joined = late.get_round1_signing_package(request(package_request(next_start.psbt(), next)));
  ASSERT_TRUE(joined) << joined.error().message;
  EXPECT_TRUE(federation_.service(0).new_round1_signing_package(request(joined->message)));
}

// A member handed the package to sign without nonces of its own (it
// refused round 1, restarted, or was never asked) answers the refusal and
// tracks nothing, whatever commitments the package lists: anyone can make
// them. It keeps what the package names, as a hint for the payment it may
// track or learn later.
TEST_F(SigningHandlersTest, AMemberWithoutNoncesTracksNoPackage) {
  const auto session = session_id(14);
  const SigningPackage start = get_psbt(session);
  for (std::size_t m : {0, 1})
    ASSERT_TRUE(federation_.service(0).new_round1_signing_package(request(round1(m, start.psbt(), session))));
  ToSignRequest ask;
  ask.set_signing_session_id(field(session.bytes));
  auto to_sign = federation_.service(0).get_to_sign_package(request(ask));
  ASSERT_TRUE(to_sign) << to_sign.error().message;
  const auto txid = bitcoin::Psbt::parse(bytes(to_sign->message.psbt()))->unsigned_tx.txid();
  auto& absent = federation_.service(2);
  auto& db = federation_.db(2);

  // The genuine package, and one whose every input lists commitments under
  // every member's identifier.
  auto forged = bitcoin::Psbt::parse(bytes(to_sign->message.psbt())).value();
  // Copies member 0's commitment under every member's identifier, so member 2 appears as a listed
  // signer although it never ran round 1.
  for (auto& input : forged.inputs) {
    const auto member_0 = wallet::get_signing_commitment(input, federation_.id(0));
    ASSERT_TRUE(member_0);
    for (std::size_t m = 0; m < kMembers; ++m) wallet::put_signing_commitment(input, federation_.id(m), *member_0);
  }
  // The genuine package and the forged one must produce the same refusal, the same info line, and
  // the same untouched tracked transactions and pending pegouts.
  for (const std::string& package : {to_sign->message.psbt(), field(forged.serialize())}) {
    LogCapture log;
    expect_failure(absent.get_round2_signing_package(request(package_request(package, session))),
                   {grpc::StatusCode::INTERNAL, "Not in signing session", ""}, log);
    EXPECT_TRUE(log.has("info", "[get_round2_signing_package] Not in signing session; the package is kept as a hint only"));
    EXPECT_TRUE(db.get_tracked_txs()->empty());
    EXPECT_EQ(pending(2), pegouts_.size());
  }
  // After both calls the kept hint names every seeded pegout.
  const auto kept = db.get_session_tx(txid).value();
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->pegouts.size(), pegouts_.size());
  // It signed nothing: its next round 1 is open.
  round1(2, start.psbt(), session);
}

TEST_F(SigningHandlersTest, ToSignPackage) {
  // When raw is non-empty it replaces the session's bytes, so malformed ids can be sent; the empty
  // default uses the session's own bytes.
  auto ask = [&](const util::SessionId& session, std::string raw = {}) {
    ToSignRequest r;
    r.set_signing_session_id(raw.empty() ? field(session.bytes) : raw);
    return federation_.service(0).get_to_sign_package(request(r));
  };
  {
    LogCapture log;
    expect_failure(ask({}, kShortId),
                   {grpc::StatusCode::INTERNAL, "internal error: " + kParsingSession, "INTERNAL ERROR: " + kParsingSession},
                   log);
  }
  {
    LogCapture log;
    // A well-formed id for which the coordinator made no PSBT is reported as a coordination
    // failure.
    expect_failure(ask(session_id(6)),
                   {grpc::StatusCode::INTERNAL, "internal error: Coordination error: Could not find psbt",
                    "INTERNAL ERROR: Coordination error: Could not find psbt"},
                   log);
  }
  const auto session = session_id(7);
  const SigningPackage start = get_psbt(session);
  // One member's commitments are not enough for the package to sign; after a second member's
  // package, the request succeeds.
  ASSERT_TRUE(federation_.service(0).new_round1_signing_package(request(round1(1, start.psbt(), session))));
  {
    LogCapture log;
    expect_failure(ask(session),
                   {grpc::StatusCode::INTERNAL, "internal error: Coordination error: not enough signers",
                    "INTERNAL ERROR: Coordination error: not enough signers"},
                   log);
  }
  ASSERT_TRUE(federation_.service(0).new_round1_signing_package(request(round1(2, start.psbt(), session))));
  auto first = ask(session);
  ASSERT_TRUE(first) << first.error().message;
  // The package to sign carries the coordinator's own identifier.
  EXPECT_EQ(first->message.identifier(), field(federation_.id(0).serialize()));
  auto second = ask(session);
  ASSERT_TRUE(second);
  // A second request returns the same PSBT, so the package stays fixed once it is made.
  EXPECT_EQ(second->message.psbt(), first->message.psbt());
}

TEST_F(SigningHandlersTest, GetPsbt) {
  auto& coordinator = federation_.service(0);
  {
    MakeTxRequest r = make_tx_request(session_id(8));
    r.set_signing_session_id(kShortId);
    LogCapture log;
    expect_failure(coordinator.get_psbt(request(r)),
                   {grpc::StatusCode::INTERNAL, "internal error: " + kParsingSession, "INTERNAL ERROR: " + kParsingSession},
                   log);
  }
  {
    MakeTxRequest r = make_tx_request(session_id(8));
    // A 20-byte checkpoint fails the 32-byte length check and is answered INVALID_ARGUMENT, with
    // no error line.
    r.set_checkpoint_block_hash(std::string(20, '\x02'));
    LogCapture log;
    expect_failure(coordinator.get_psbt(request(r)),
                   {grpc::StatusCode::INVALID_ARGUMENT, "invalid checkpoint hash: invalid slice length 20 (expected 32)",
                    ""},
                   log);
  }
  {
    // A checkpoint the node does not know: the synchronisation fails.
    MakeTxRequest r = make_tx_request(session_id(8));
    // The right length, but a block the node does not know, so the scheduler's synchronisation
    // fails. Only the message prefix is fixed.
    r.set_checkpoint_block_hash(std::string(32, '\x03'));
    auto reply = coordinator.get_psbt(request(r));
    EXPECT_EQ(status_of(reply).message.rfind("internal error: Pegout scheduler sync error: bitcoind RPC error: ", 0), 0u)
        << status_of(reply).message;
  }
  {
    ServiceSetup setup;
    setup.bitcoind = NodeAddress{node_.url()};
    // The harness reaches the scripted node and starts its scheduler at the tip, so the request
    // gets past synchronisation and fails on the missing key package.
    setup.start = node_.tip();
    ServiceHarness keyless(std::move(setup));
    LogCapture log;
    const std::string text = "missing key package, run the dkg process first";
    expect_failure(keyless.service().get_psbt(request(make_tx_request(session_id(8)))),
                   {grpc::StatusCode::INTERNAL, "internal error: " + text, "INTERNAL ERROR: " + text}, log);
  }
  {
    // Nothing to pay.
    ASSERT_TRUE(federation_.db(0).clear_pending_pegouts());
    LogCapture log;
    // With no pending pegouts, coin selection has no outputs to pay. The pegouts are stored again
    // right after, for the successful call that follows.
    const std::string text = "Coordination error: coin selection error: Outputs cannot be empty";
    expect_failure(coordinator.get_psbt(request(make_tx_request(session_id(8)))),
                   {grpc::StatusCode::INTERNAL, "internal error: " + text, "INTERNAL ERROR: " + text}, log);
    ASSERT_TRUE(federation_.db(0).store_pegout_requests(pegouts_));
  }
  LogCapture log;
  const SigningPackage made = get_psbt(session_id(8));
  // Matched as a whole line, so the PSBT text is not on this line.
  EXPECT_TRUE(log.has("info", "PSBT generated by make_tx for session " + session_id(8).hex() + ":"));
  EXPECT_EQ(made.identifier(), field(federation_.id(0).serialize()));
  auto stored = federation_.db(0).get_psbt(session_id(8));
  ASSERT_TRUE(stored && *stored);
  // The PSBT stored under the session id serializes to the same bytes the reply carried.
  EXPECT_EQ(field((*stored)->serialize()), made.psbt());
  EXPECT_EQ(status(0, session_id(8)), SigningStatus::RUNNING);
}

TEST_F(SigningHandlersTest, FinalizeSigning) {
  {
    LogCapture log;
    FinalizeSigningRequest r;
    r.set_signing_session_id(kShortId);
    expect_failure(federation_.service(0).finalize_signing(request(r)),
                   {grpc::StatusCode::INTERNAL, "internal error: " + kParsingSession, "INTERNAL ERROR: " + kParsingSession},
                   log);
  }
  {
    LogCapture log;
    const std::string text =
        "Failed to finalize signing: Could not find psbt, signing session id: " + session_id(9).hex();
    expect_failure(finalize(session_id(9)), {grpc::StatusCode::INTERNAL, "internal error: " + text, "INTERNAL ERROR: " + text},
                   log);
  }
  const auto session = session_id(10);
  // Full rounds, so the coordinator holds every share.
  run_rounds(session);
  ToSignRequest ask;
  ask.set_signing_session_id(field(session.bytes));
  const auto package = federation_.service(0).get_to_sign_package(request(ask));
  ASSERT_TRUE(package) << package.error().message;
  // As on a coordinator that did not sign: the pegouts are still pending
  // and it tracks no transaction.
  ASSERT_TRUE(federation_.db(0).store_pegout_requests(pegouts_));
  const auto tracked = federation_.db(0).get_tracked_txs();
  ASSERT_TRUE(tracked);
  for (const auto& record : *tracked) ASSERT_TRUE(federation_.db(0).remove_tracked_tx(record.txid));
  // Two equals pegouts_.size(): every seeded pegout is pending again.
  ASSERT_EQ(pending(0), 2u);

  // Tracked before the broadcast, whatever the node answers: a refused
  // transaction is tracked as the signers track it, for the mempool check
  // to release as on them.
  node_.refuse_broadcast(RpcFailure{-26, "min relay fee not met, 0 < 12"});
  {
    LogCapture log;
    auto refused = finalize(session);
    const rpc::Status s = status_of(refused);
    EXPECT_EQ(s.code, grpc::StatusCode::INTERNAL);
    EXPECT_NE(s.message.find("internal error: Coordination error: Failed to broadcast tx: "), std::string::npos);
    EXPECT_NE(s.message.find("min relay fee not met"), std::string::npos);
    EXPECT_EQ(pending(0), 0u);
    const auto now_tracked = federation_.db(0).get_tracked_txs().value();
    ASSERT_EQ(now_tracked.size(), 1u);
    EXPECT_EQ(now_tracked[0].txid, federation_.db(0).get_psbt(session).value()->unsigned_tx.txid());
    EXPECT_EQ(now_tracked[0].pegout_requests.size(), 2u);
    EXPECT_EQ(status(0, session), SigningStatus::RUNNING);
  }
  // Inputs missing or spent: the ones the node reports spent leave the UTXO set.
  node_.refuse_broadcast(RpcFailure{-25, "bad-txns-inputs-missingorspent"});
  const bitcoin::Transaction tx = federation_.db(0).get_psbt(session).value()->unsigned_tx;
  // The node reports input 0 unspent, so only input 1 counts as spent. It is warned about and
  // dropped from the UTXO set, while input 0 stays.
  node_.set_unspent(tx.inputs[0].previous_output.display(), true);
  {
    LogCapture log;
    auto refused = finalize(session);
    EXPECT_NE(status_of(refused).message.find("Failed to broadcast tx: "), std::string::npos);
    EXPECT_TRUE(log.has("warning", "Input " + tx.inputs[1].previous_output.display() +
                                        " was spent without being tracked by the PegoutScheduler"));
    EXPECT_TRUE(federation_.db(0).get_utxo(tx.inputs[0].previous_output).value().has_value());
    EXPECT_FALSE(federation_.db(0).get_utxo(tx.inputs[1].previous_output).value().has_value());
    EXPECT_EQ(pending(0), 0u);
    EXPECT_EQ(federation_.db(0).get_tracked_txs().value().size(), 1u);
  }
  // Bitcoin Core's answer for a transaction it already holds in a block.
  node_.refuse_broadcast(RpcFailure{-27, "Transaction outputs already in utxo set"});
  LogCapture log;
  auto done = finalize(session);
  ASSERT_TRUE(done) << done.error().message;
  EXPECT_TRUE(log.has("info", "Transaction already in chain, skipping"));
  EXPECT_TRUE(log.has("info", "Transaction already broadcasted and in pool"));
  EXPECT_EQ(pending(0), 0u);
  EXPECT_EQ(status(0, session), SigningStatus::FINALIZED);
  auto finalized = bitcoin::Psbt::parse(bytes(done->message.psbt()));
  ASSERT_TRUE(finalized);
  EXPECT_TRUE(finalized->extract_tx());
  // The pegouts it pays are gone; the package to sign is still the same.
  auto again = federation_.service(0).get_to_sign_package(request(ask));
  ASSERT_TRUE(again) << again.error().message;
  // Finalization leaves the package to sign as it was, byte for byte.
  EXPECT_EQ(again->message.psbt(), package->message.psbt());
}

TEST_F(SigningHandlersTest, FinalizeSigningBroadcastsAndCounts) {
  const auto session = session_id(11);
  run_rounds(session);
  ASSERT_TRUE(federation_.db(0).store_pegout_requests(pegouts_));
  LogCapture log;
  auto done = finalize(session);
  ASSERT_TRUE(done) << done.error().message;
  // Exactly one broadcast reached the node, and the log names the extracted transaction's txid in
  // display hex.
  EXPECT_EQ(node_.broadcasts(), 1u);
  auto tx = bitcoin::Psbt::parse(bytes(done->message.psbt()))->extract_tx();
  EXPECT_TRUE(log.has("info", "Broadcasted tx: " + tx->txid().to_display_hex()));
  EXPECT_EQ(status(0, session), SigningStatus::FINALIZED);
  EXPECT_EQ(pending(0), 0u);
}

TEST_F(SigningHandlersTest, GetPsbtStoresNoSessionForACallerThatLeft) {
  const auto session = session_id(14);
  std::stop_source leave;
  // The caller leaves while the member synchronises with its node.
  node_.on_call([&](const std::string& method) {
    // The stop is requested when the member first asks the node for its best block, that is,
    // during synchronisation and before any PSBT is stored.
    if (method == "getbestblockhash") leave.request_stop();
  });
  auto call = request(make_tx_request(session));
  call.stop = leave.get_token();
  auto left = federation_.service(0).get_psbt(std::move(call));
  // The caller left, so the reply is CANCELLED and no PSBT is stored under the session.
  EXPECT_EQ(status_of(left).code, grpc::StatusCode::CANCELLED);
  EXPECT_FALSE(federation_.db(0).get_psbt(session).value());
  // Clears the hook. The later request carries no stop token, so the same session id now succeeds
  // and is stored.
  node_.on_call({});
  get_psbt(session);
  EXPECT_TRUE(federation_.db(0).get_psbt(session).value());
}

TEST_F(SigningHandlersTest, SigningStatusAndSessionIds) {
  GetSigningStatusRequest bad;
  bad.set_signing_session_id(kShortId);
  LogCapture log;
  expect_failure(federation_.service(0).get_signing_status(request(bad)),
                 {grpc::StatusCode::INTERNAL, "internal error: " + kParsingSession, "INTERNAL ERROR: " + kParsingSession},
                 log);
  // A session that was never made reports FAILED rather than an error.
  EXPECT_EQ(status(0, session_id(12)), SigningStatus::FAILED);

  auto ids = [&](std::uint32_t max) {
    GetSessionIdsRequest r;
    r.set_max_results(max);
    auto reply = federation_.service(0).get_session_ids(request(r));
    EXPECT_TRUE(reply);
    std::vector<std::string> out(reply->message.data().begin(), reply->message.data().end());
    return out;
  };
  // With no sessions stored, even the unlimited query returns nothing.
  EXPECT_TRUE(ids(0).empty());
  // Sessions are made out of order, but the ids come back in the order of all. A max_results of 0
  // returns every id, smaller limits truncate, and larger ones, up to the type's maximum, return
  // all three.
  for (std::uint8_t tag : {0x30, 0x10, 0x20}) get_psbt(session_id(tag));
  const std::vector<std::string> all = {field(session_id(0x10).bytes), field(session_id(0x20).bytes),
                                        field(session_id(0x30).bytes)};
  EXPECT_EQ(ids(0), all);
  EXPECT_EQ(ids(1), std::vector<std::string>(all.begin(), all.begin() + 1));
  EXPECT_EQ(ids(2), std::vector<std::string>(all.begin(), all.begin() + 2));
  EXPECT_EQ(ids(3), all);
  EXPECT_EQ(ids(4), all);
  EXPECT_EQ(ids(std::numeric_limits<std::uint32_t>::max()), all);
}

}  // namespace
}  // namespace selvane::signing_e2e
