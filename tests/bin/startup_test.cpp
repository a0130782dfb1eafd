// The built program as an operator meets it: what it writes and which exit
// status it ends with when start-up fails, when it is stopped by a signal,
// and when a handler panics.
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <random>
#include <regex>

#include <sys/resource.h>

#include "bitcoind/standin_node.h"
#include "grpc/health/v1/health.grpc.pb.h"
#include "grpc/reflection/v1/reflection.grpc.pb.h"
#include "member_process.h"
#include "proto/selvane.grpc.pb.h"

namespace selvane::testing {
namespace {

// Tests that set SELVANE_TEST_* environment variables run kTestMember; every other test runs
// kProgram. Both paths are fixed at build time.
const fs::path kProgram = SELVANE_PROGRAM;
const fs::path kTestMember = SELVANE_TEST_MEMBER;

class StartupTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { node_ = new StandinNode(); }
  static void TearDownTestSuite() {
    delete node_;
    node_ = nullptr;
  }

  void SetUp() override {
    std::random_device random;
    // The random suffix keeps each test's directory apart from the others. TearDown removes it
    // through an error_code, so a removal that fails does not fail the test.
    dir_ = fs::temp_directory_path() / ("selvane-startup-" + std::to_string(random()));
    // Federation supplies the federation file and the key files that member() uses. The
    // bad-member-key case reads federation.toml from dir_, so the file is found there.
    federation_ = std::make_unique<Federation>(dir_);
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  // Member 0 on the stand-in node, on a free port, with its own store.
  MemberOptions member(const std::string& store = "db0") const {
    // Each call picks a fresh free gRPC port, so two option sets never share a port. The store
    // name alone picks the directory, so two calls with the same name share one store, as the
    // second-member test needs.
    MemberOptions options;
    options.db = dir_ / store;
    options.federation_file = federation_->federation_file();
    options.p2p_key = federation_->key_file(0);
    options.grpc_port = free_port();
    options.node_url = node_->url();
    options.node_user = node_->user();
    options.node_password = node_->password();
    return options;
  }

  // Expects the process to have started and returns it without waiting for anything else. Its
  // output goes to <name>.log under dir_.
  std::unique_ptr<MemberProcess> run(const MemberOptions& options, const std::string& name,
                                     const fs::path& program = kProgram,
                                     const std::map<std::string, std::string>& env = {}) const {
    auto process = std::make_unique<MemberProcess>(program, options.args(), dir_ / (name + ".log"), env);
    EXPECT_TRUE(process->started());
    return process;
  }

  // Runs the member until it serves: on new ports (in `options`) when one
  // picked free was taken before the member bound it.
  std::unique_ptr<MemberProcess> run_until_serving(MemberOptions& options, const std::string& name,
                                                   const fs::path& program = kProgram,
                                                   const std::map<std::string, std::string>& env = {}) const {
    // start_member is handed run as its launcher, so a retry on new ports starts again with the
    // same name, program and environment.
    auto process = start_member(options, [&](const MemberOptions& o) { return run(o, name, program, env); });
    // serving_line is told whether a metrics port is set, so the awaited line differs when
    // telemetry is on.
    EXPECT_TRUE(process->wait_for_output(serving_line(options.metrics_port.has_value()))) << process->output();
    return process;
  }

  static std::shared_ptr<grpc::Channel> channel(const MemberOptions& options) {
    return grpc::CreateChannel("127.0.0.1:" + std::to_string(options.grpc_port),
                               grpc::InsecureChannelCredentials());
  }

  static grpc::Status health_check(const MemberOptions& options) {
    auto stub = ::selvane::Selvane::NewStub(channel(options));
    grpc::ClientContext context;
    // The 20-second deadline keeps a call to a stuck or slow test handler from blocking the test
    // thread for good.
    context.set_deadline(std::chrono::system_clock::now() + 20s);
    ::selvane::Empty request, response;
    return stub->HealthCheck(&context, request, &response);
  }

  static StandinNode* node_;
  fs::path dir_;
  std::unique_ptr<Federation> federation_;
};

StandinNode* StartupTest::node_ = nullptr;

// ---- start-up failures --------------------------------------------------------

struct StartupFailure {
  std::string name;
  // Runs before the member starts. It may change any option and write files into the test
  // directory, which it receives as `dir`.
  std::function<void(MemberOptions&, const fs::path& dir)> arrange;
  std::string error;                 // what follows "Error: " on standard error
  std::vector<std::string> logged;   // records written before it, in order
};

TEST_F(StartupTest, StartupFailuresEndWithStatusOneAndTheErrorOnStandardError) {
  // One port is held busy for the whole loop. Both port cases point the member at it, so binding
  // fails there.
  BusyPort busy;
  const std::vector<StartupFailure> cases = {
      {"p2p key with a 0x prefix",
       [&](MemberOptions& o, const fs::path& dir) {
         // The secret in hex with a 0x prefix is refused. The identifier line logged before the
         // error shows that the member got that far before it parsed the key.
         write_file(dir / "bad.key", "0x" + federation_->keys[0].secret_hex);
         o.p2p_key = dir / "bad.key";
       },
       "DkgStateMachine(BadConfig(\"invalid p2p secret key\"))",
       {"Local Frost identifier: 0"}},
      {"p2p key file missing",
       [](MemberOptions& o, const fs::path& dir) { o.p2p_key = dir / "absent.key"; },
       "Io(Os { code: 2, kind: NotFound",
       {}},
      {"federation file not a federation",
       [](MemberOptions& o, const fs::path& dir) {
         write_file(dir / "bad-federation.toml", "members = 3\n");
         o.federation_file = dir / "bad-federation.toml";
       },
       "DkgStateMachine(BadConfig(\"invalid federation Toml config\"))",
       {}},
      {"federation member key not a key",
       [](MemberOptions& o, const fs::path& dir) {
         auto text = read_file(dir / "federation.toml");
         // Overwrites the two characters after the first `key = "` with "zz". The copy's first
         // member key then no longer reads as a public key, while the rest of the file stays valid
         // TOML.
         text.replace(text.find("key = \"") + 7, 2, "zz");
         write_file(dir / "bad-key-federation.toml", text);
         o.federation_file = dir / "bad-key-federation.toml";
       },
       "DkgStateMachine(BadConfig(\"invalid federation member public key\"))",
       {"No key package found, starting DKG process..."}},
      {"Bitcoin node unreachable",
       [](MemberOptions& o, const fs::path&) { o.node_url = "http://127.0.0.1:" + std::to_string(free_port()); },
       "PegoutSchedulerSync(Rpc(Transport",
       {}},
      {"main TOML file missing a key",
       [](MemberOptions& o, const fs::path& dir) {
         // A [grpc] table holding only enable-reflection leaves out keys the config needs, so
         // parsing fails rather than opening.
         write_file(dir / "main.toml", "[grpc]\nenable-reflection = true\n");
         o.toml = dir / "main.toml";
       },
       "Config(ParseConfig(",
       {"Grpc server: Join Error config error: Failed to parse config: "}},
      {"main TOML file absent",
       [](MemberOptions& o, const fs::path& dir) { o.toml = dir / "absent.toml"; },
       "Config(OpenConfig(",
       {"Grpc server: Join Error config error: Open config file: "}},
      {"gRPC port busy",
       [&](MemberOptions& o, const fs::path&) { o.grpc_port = busy.port(); },
       "Grpc(Bind(",
       {"Grpc server: Join Error grpc server error: cannot serve on 127.0.0.1:"}},
      {"metrics port busy",
       [&](MemberOptions& o, const fs::path&) { o.metrics_port = busy.port(); },
       "Io(",
       {"Grpc server: started successfully on", "Grpc server: waiting for a shutdown signal..."}},
  };
  // n is used before the increment for the store and after it for the log. Case 0 therefore runs
  // on db-failure-0 and logs to failure-1.log, and every case gets a store and log of its own.
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto options = member("db-failure-" + std::to_string(n++));
    c.arrange(options, dir_);
    auto process = run(options, "failure-" + std::to_string(n));
    // Status 1 is the ordinary error exit. The invariant checks further down end with 101 instead.
    EXPECT_EQ(process->wait_exit(), 1);
    auto output = process->output();
    // The leading newline makes the match start at the beginning of a line, so a record that
    // merely contains "Error: " mid-line does not count.
    EXPECT_NE(output.find("\nError: " + c.error), std::string::npos) << output;
    auto logged = c.logged;
    // Appending "Error: " requires every expected record to come before the error line.
    logged.push_back("Error: ");
    EXPECT_TRUE(in_order(output, logged)) << output;
    // A start-up that fails never reaches the orderly stop, so the completion line must be
    // missing.
    EXPECT_EQ(output.find("Selvane shutdown complete."), std::string::npos) << output;
  }
}

TEST_F(StartupTest, AnAddressThatIsNotASocketAddressEndsStartUp) {
  auto options = member();
  auto args = options.args();
  // args holds "--address" followed by its value. Replacing that value with a host name instead of
  // an IP address is refused with the Grpc(Address( error.
  auto at = std::find(args.begin(), args.end(), "--address");
  *(at + 1) = "localhost:" + std::to_string(options.grpc_port);
  MemberProcess process(kProgram, args, dir_ / "address.log");
  EXPECT_EQ(process.wait_exit(), 1);
  EXPECT_NE(process.output().find("Error: Grpc(Address("), std::string::npos) << process.output();
}

// A broken invariant panics, giving status 101 instead of the 1 of an Error. The panic record is
// followed by the message on the next line, and no "Error: " line appears.
TEST_F(StartupTest, StartUpChecksOfInvariantsEndWithStatus101AfterThePanicRecord) {
  struct Case {
    std::string option;
    std::string value;
    std::string message;
  };
  // Min 1 breaks the lower bound. Max 1 falls below the min-signers value that member() leaves in
  // place, which the expected message shows is greater than 1.
  for (const auto& c : {Case{"--min-signers", "1", "min_signers should be at least 2"},
                        Case{"--max-signers", "1", "min_signers should be less than or equal to max_signers"}}) {
    SCOPED_TRACE(c.message);
    auto options = member("db-" + c.value);
    auto args = options.args();
    *(std::find(args.begin(), args.end(), c.option) + 1) = c.value;
    MemberProcess process(kProgram, args, dir_ / "invariant.log");
    EXPECT_EQ(process.wait_exit(), 101);
    auto output = process.output();
    EXPECT_TRUE(in_order(output, {"Selvane panicked: panicked at ", ":\n" + c.message})) << output;
    EXPECT_EQ(output.find("Error: "), std::string::npos) << output;
  }
}

// The command line takes the two test networks; start-up refuses them
// before it makes or locks the store directory.
TEST_F(StartupTest, ATestNetworkIsRefusedBeforeTheStoreIsMade) {
  for (const std::string network : {"testnet", "testnet4"}) {
    SCOPED_TRACE(network);
    auto options = member("db-" + network);
    auto args = options.args();
    *(std::find(args.begin(), args.end(), "--btc-network") + 1) = network;
    MemberProcess process(kProgram, args, dir_ / (network + ".log"));
    EXPECT_EQ(process.wait_exit(), 1);
    const auto output = process.output();
    EXPECT_NE(output.find("Error: UnsupportedNetwork(\"" + network + "\")\n"), std::string::npos) << output;
    EXPECT_EQ(output.find("panicked"), std::string::npos) << output;
    EXPECT_FALSE(fs::exists(options.db)) << output;
  }
}

// The first member holds the store. The second must exit with status 1 without opening it, and the
// first must keep serving.
TEST_F(StartupTest, ASecondMemberOnTheSameStoreIsRefusedAndTheFirstRunsOn) {
  auto first_options = member("shared");
  auto first = run_until_serving(first_options, "first");

  auto second_options = member("shared");
  // A different key and identifier leave the shared store as the only conflict between the two
  // members.
  second_options.p2p_key = federation_->key_file(1);
  second_options.identifier = 1;
  auto second = run(second_options, "second");
  EXPECT_EQ(second->wait_exit(), 1);
  auto output = second->output();
  EXPECT_NE(output.find("Error: StoreInUse(\"" + (dir_ / "shared").string() + "\")"), std::string::npos)
      << output;
  // The lock is checked before the store is opened. The identifier line, which comes from an
  // opened store, must therefore be missing.
  EXPECT_EQ(output.find("Local Frost identifier"), std::string::npos) << "the store was opened: " << output;

  // The first still answers (whatever the method's own answer).
  EXPECT_NE(health_check(first_options).error_code(), grpc::StatusCode::UNAVAILABLE);
  // The first member still stops cleanly with status 0 after the second was refused.
  first->signal(SIGTERM);
  EXPECT_EQ(first->wait_exit(), 0);
}

// ---- signals ------------------------------------------------------------------

struct SignalCase {
  int signal;
  std::string name;
  bool telemetry;
};

TEST_F(StartupTest, TheFirstSignalStopsInOrderAndASecondOneDuringTheStopIsIgnored) {
  // SIGINT runs without telemetry and SIGTERM with a metrics port. Each signal therefore covers a
  // different stop path: the gRPC server alone, or the metrics server as well.
  for (const auto& c : {SignalCase{SIGINT, "SIGINT", false}, SignalCase{SIGTERM, "SIGTERM", true}}) {
    SCOPED_TRACE(c.name);
    auto options = member("db-" + c.name);
    if (c.telemetry) options.metrics_port = free_port();
    // A call still running keeps the stop busy long enough for a second signal.
    auto process = run_until_serving(options, "signal-" + c.name, kTestMember, {{"SELVANE_TEST_HEALTH_CHECK", "slow"}});
    // The call runs on its own thread because the slow handler holds it. The half-second sleep
    // lets it reach the member before the signal is sent.
    auto call = std::async(std::launch::async, [&] { return health_check(options); });
    std::this_thread::sleep_for(500ms);

    process->signal(c.signal);
    // The second signal is sent only after the first is logged, so it lands during the stop and
    // not before it starts.
    ASSERT_TRUE(process->wait_for_output("Received " + c.name + " ...")) << process->output();
    process->signal(c.signal);
    EXPECT_EQ(process->wait_exit(), 0);
    call.wait();

    auto output = process->output();
    // With a metrics port, the metrics server's two stop lines are expected. Without one, the gRPC
    // server's stop line is expected instead. Both orders end with the completion line.
    std::vector<std::string> expected = {"Received " + c.name + " ...", "Grpc Api finished cleanly"};
    if (c.telemetry) {
      expected.insert(expected.end(), {"Ensuring metrics server is stopped...", "Metrics server stopped."});
    } else {
      expected.push_back("gRPC server stopped");
    }
    expected.push_back("Selvane shutdown complete.");
    EXPECT_TRUE(in_order(output, expected)) << output;
    EXPECT_EQ(count_of(output, "Received " + c.name + " ..."), 1u) << output;
    // Each line appears exactly once. The second signal is logged as ignored and does not start a
    // second stop.
    EXPECT_EQ(count_of(output, "Received " + c.name + " again while stopping; ignored"), 1u) << output;
    EXPECT_EQ(count_of(output, "Selvane shutdown complete."), 1u) << output;
    // The open-door warning appears once per run, because no JWT secret was given. The JWT test
    // below shows that it is missing when a secret is given.
    EXPECT_EQ(count_of(output, "every gRPC method is open to whoever reaches"), 1u) << output;
    EXPECT_EQ(output.find("Error: "), std::string::npos) << output;
  }
}

TEST_F(StartupTest, ASignalDuringStartUpEndsTheProcessByThatSignalAtOnce) {
  for (const auto& c : {SignalCase{SIGINT, "SIGINT", false}, SignalCase{SIGTERM, "SIGTERM", false}}) {
    SCOPED_TRACE(c.name);
    // A node that takes the connection and never answers.
    BusyPort hanging_node;
    auto options = member("db-startup-" + c.name);
    options.node_url = "http://127.0.0.1:" + std::to_string(hanging_node.port());
    auto process = run(options, "startup-" + c.name);
    // The JSON-RPC request line shows the member is waiting on the hanging node during start-up
    // when the signal arrives.
    ASSERT_TRUE(process->wait_for_output("JSON-RPC request: ")) << process->output();

    process->signal(c.signal);
    // The node call would hold start-up for a minute; a generous bound.
    EXPECT_EQ(process->wait_exit(20s), 128 + c.signal);
    auto output = process->output();
    EXPECT_NE(output.find("Received " + c.name + " during start-up; exiting."), std::string::npos) << output;
    EXPECT_EQ(output.find("Error: "), std::string::npos) << output;
  }
}

TEST_F(StartupTest, WithAJwtSecretThereIsNoOpenDoorWarningAndTheSecretFileIsMade) {
  auto options = member();
  auto secret = dir_ / "secrets" / "jwt.hex";
  // A custom launcher adds the JWT secret option to the usual arguments. The secrets directory
  // does not exist beforehand, so the member has to make it.
  auto process = start_member(options, [&](const MemberOptions& o) {
    auto args = o.args();
    args.insert(args.end(), {"--btc-signing-server-jwt-secret", secret.string()});
    return std::make_unique<MemberProcess>(kProgram, args, dir_ / "jwt.log");
  });
  ASSERT_TRUE(process->wait_for_output("Telemetry is disabled.")) << process->output();
  process->signal(SIGTERM);
  EXPECT_EQ(process->wait_exit(), 0);
  EXPECT_EQ(process->output().find("open to whoever reaches"), std::string::npos) << process->output();
  // 64 characters, consistent with a 32-byte secret written as hex in jwt.hex.
  EXPECT_EQ(read_file(secret).size(), 64u);
  // No group permission of any kind may be set on the secret file.
  EXPECT_EQ(fs::status(secret).permissions() & fs::perms::group_all, fs::perms::none);
}

// The start-up line about the threshold says how many hostile members it
// tolerates (2t > n + f), and is a warning when it is none.
TEST_F(StartupTest, TheThresholdLineSaysHowManyHostileMembersItTolerates) {
  struct Case {
    std::string min, max;
    std::string line;
  };
  // By 2t > n + f: 2 of 3 gives 4 > 3 + f, so f is 0 and a warning; 3 of 4 gives 6 > 4 + f, so f
  // is 1; 3 of 3 gives 6 > 3 + f, so f is 2; 2 of 4 gives 4 > 4 + f, which no f meets.
  const std::vector<Case> cases = {
      {"2", "3", "WARN  selvane] The signing threshold 2 of 3 tolerates no hostile member"},
      {"3", "4", "INFO  selvane] The signing threshold 3 of 4 tolerates 1 hostile member at most"},
      {"3", "3", "INFO  selvane] The signing threshold 3 of 3 tolerates 2 hostile members at most"},
      {"2", "4", "WARN  selvane] The signing threshold 2 of 4 tolerates no hostile member"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.min + " of " + c.max);
    auto args = member("db-" + c.min + "-" + c.max).args();
    // Rewrites the value that follows each flag, leaving every other argument as member() made it.
    for (std::size_t i = 0; i + 1 < args.size(); ++i) {
      if (args[i] == "--min-signers") args[i + 1] = c.min;
      if (args[i] == "--max-signers") args[i + 1] = c.max;
    }
    MemberProcess process(kProgram, args, dir_ / ("threshold-" + c.min + "-" + c.max + ".log"));
    // A federation file of three members may end start-up later on: the
    // line comes before.
    EXPECT_TRUE(process.wait_for_output(c.line)) << process.output();
    process.signal(SIGTERM);
    // The exit status is not checked, because the three-member federation file may already have
    // ended start-up.
    process.wait_exit();
  }
}

// A member started under the usual soft limit of 1024 descriptors would run
// out of them long before its hard limit.
TEST_F(StartupTest, TheMemberRunsWithItsHardOpenFileLimit) {
  rlimit own{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &own), 0);
  // The raise can only be seen if 512 lies below the hard limit, so the test is skipped where the
  // hard limit is 512 or less.
  if (own.rlim_max <= 512) GTEST_SKIP() << "hard limit " << own.rlim_max;
  const rlimit lowered{512, own.rlim_max};
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
  auto options = member();
  auto process = run_until_serving(options, "open-files");  // inherits the lowered limit
  // The test's own limit is restored right after the launch, so only the member starts with 512 as
  // its soft limit.
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &own), 0);

  // The "Max open files" row of /proc/<pid>/limits gives the soft limit, then the hard one. Both
  // must now equal the hard limit.
  const std::string limits = read_file("/proc/" + std::to_string(process->pid()) + "/limits");
  std::smatch m;
  ASSERT_TRUE(std::regex_search(limits, m, std::regex(R"(Max open files +([0-9]+) +([0-9]+))"))) << limits;
  EXPECT_EQ(m[1].str(), std::to_string(own.rlim_max));
  EXPECT_EQ(m[2].str(), std::to_string(own.rlim_max));
  EXPECT_NE(process->output().find("Open file limit raised from 512 to " + std::to_string(own.rlim_max)),
            std::string::npos)
      << process->output();
  process->signal(SIGTERM);
  EXPECT_EQ(process->wait_exit(), 0);
}

// ---- a call that never ends ------------------------------------------------------

TEST_F(StartupTest, AStopCutShortByItsTimeLimitEndsWithStatus3) {
  auto options = member();
  // A stuck handler with a 1500 ms stop limit means the stop cannot finish, so the member gives up
  // after 1.5 seconds.
  auto process = run_until_serving(options, "cut-short", kTestMember,
                                   {{"SELVANE_TEST_HEALTH_CHECK", "stuck"}, {"SELVANE_TEST_STOP_LIMIT_MS", "1500"}});
  auto call = std::async(std::launch::async, [&] { return health_check(options); });
  std::this_thread::sleep_for(500ms);

  process->signal(SIGTERM);
  // Status 3 marks a stop cut short by its limit rather than one that completed.
  EXPECT_EQ(process->wait_exit(), 3);
  call.wait();
  auto output = process->output();
  EXPECT_TRUE(in_order(output, {"Received SIGTERM ...", "Selvane shutdown did not finish within 1500 ms; exiting now."}))
      << output;
  EXPECT_EQ(output.find("torn-down"), std::string::npos) << output;
}

// With no stop limit set, the stop completes with status 0. The call still stuck in its handler is
// reported only after the completion line, and "torn-down" never appears.
TEST_F(StartupTest, ACallThatOutlastsTheDrainNeverRunsIntoTheTeardownOfTheProcess) {
  auto options = member();
  auto process = run_until_serving(options, "left-running", kTestMember, {{"SELVANE_TEST_HEALTH_CHECK", "stuck"}});
  auto call = std::async(std::launch::async, [&] { return health_check(options); });
  std::this_thread::sleep_for(500ms);

  process->signal(SIGTERM);
  EXPECT_EQ(process->wait_exit(), 0);
  call.wait();
  auto output = process->output();
  EXPECT_TRUE(in_order(output, {"Selvane shutdown complete.", "still running after the shutdown grace period"}))
      << output;
  EXPECT_EQ(output.find("torn-down"), std::string::npos) << output;
}

// ---- a panic in a handler -------------------------------------------------------

TEST_F(StartupTest, APanicInAHandlerWithTelemetryStopsTheMemberWithStatus101) {
  auto options = member();
  options.metrics_port = free_port();
  auto process = run_until_serving(options, "panic-telemetry", kTestMember, {{"SELVANE_TEST_HEALTH_CHECK", "panic"}});

  // The panicking handler fails the call. With a metrics port set, the panic stops the whole
  // member with status 101, and the metrics server goes down in the order checked below.
  EXPECT_FALSE(health_check(options).ok());
  EXPECT_EQ(process->wait_exit(), 101);
  auto output = process->output();
  EXPECT_TRUE(in_order(output, {"Selvane panicked: panicked at ", "test handler panicked on purpose",
                                "Metrics server received shutdown signal", "Metrics server stopped",
                                "Ensuring metrics server is stopped...", "Metrics server stopped.",
                                "Selvane shutdown complete."}))
      << output;
  // This path never logs the gRPC server's stop line.
  EXPECT_EQ(output.find("gRPC server stopped"), std::string::npos) << output;
}

TEST_F(StartupTest, APanicInAHandlerWithoutTelemetryEndsOnlyThatCall) {
  auto options = member();
  auto process = run_until_serving(options, "panic-plain", kTestMember, {{"SELVANE_TEST_HEALTH_CHECK", "panic"}});

  EXPECT_FALSE(health_check(options).ok());
  ASSERT_TRUE(process->wait_for_output("Selvane panicked: panicked at ")) << process->output();
  // Still serving: the next call reaches the member again.
  EXPECT_FALSE(health_check(options).ok());
  // Two panic records, one for each call, show the member went on serving between them.
  EXPECT_EQ(count_of(process->output(), "Selvane panicked: "), 2u) << process->output();

  process->signal(SIGTERM);
  EXPECT_EQ(process->wait_exit(), 0);
  EXPECT_NE(process->output().find("Selvane shutdown complete."), std::string::npos);
}

// ---- health and reflection to a standard client -------------------------------

TEST_F(StartupTest, HealthAnswersServingAndReflectionListsTheService) {
  auto options = member();
  write_file(dir_ / "main.toml", main_toml(true));
  options.toml = dir_ / "main.toml";
  auto process = run_until_serving(options, "reflection");

  auto health = grpc::health::v1::Health::NewStub(channel(options));
  grpc::health::v1::HealthCheckRequest request;
  // The health service is asked about the full service name, the same name that reflection has to
  // list.
  request.set_service("selvane.Selvane");
  grpc::health::v1::HealthCheckResponse response;
  grpc::ClientContext context;
  ASSERT_TRUE(health->Check(&context, request, &response).ok());
  EXPECT_EQ(response.status(), grpc::health::v1::HealthCheckResponse::SERVING);

  auto reflection = grpc::reflection::v1::ServerReflection::NewStub(channel(options));
  grpc::ClientContext stream_context;
  auto stream = reflection->ServerReflectionInfo(&stream_context);
  grpc::reflection::v1::ServerReflectionRequest list;
  // A list_services request with an empty string asks for the names of all services the server
  // exposes.
  list.set_list_services("");
  ASSERT_TRUE(stream->Write(list));
  grpc::reflection::v1::ServerReflectionResponse listed;
  ASSERT_TRUE(stream->Read(&listed));
  std::vector<std::string> names;
  for (const auto& service : listed.list_services_response().service()) names.push_back(service.name());
  EXPECT_NE(std::find(names.begin(), names.end(), "selvane.Selvane"), names.end());
  // WritesDone ends the client's side of the stream, so the server can finish it and Finish
  // returns its status.
  stream->WritesDone();
  EXPECT_TRUE(stream->Finish().ok());

  process->signal(SIGTERM);
  EXPECT_EQ(process->wait_exit(), 0);
}

}  // namespace
}  // namespace selvane::testing
