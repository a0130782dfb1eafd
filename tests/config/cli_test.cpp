#include "config/cli.h"

#include <gtest/gtest.h>

#include <functional>

namespace selvane::config {
namespace {

using Args = std::vector<std::string>;

// The eleven required options with acceptable values.
Args required() {
  return {"selvane",
          "--db", "/var/lib/selvane",
          "--btc-network", "regtest",
          "--identifier", "1",
          "--federation-config-path", "/etc/selvane/federation.toml",
          "--p2p-secret-key", "/etc/selvane/p2p.key",
          "--address", "127.0.0.1:50051",
          "--max-signers", "3",
          "--min-signers", "2",
          "--bitcoind-url", "http://127.0.0.1:18443",
          "--bitcoind-user", "rpcuser",
          "--bitcoind-pass", "hunter2-secret"};
}

Args with(Args base, const Args& extra) {
  base.insert(base.end(), extra.begin(), extra.end());
  return base;
}

// The required options minus the named ones (with their values).
Args without(const std::vector<std::string>& names) {
  Args all = required(), out = {all[0]};
  for (std::size_t i = 1; i < all.size(); i += 2) {
    if (std::find(names.begin(), names.end(), all[i]) == names.end()) {
      out.push_back(all[i]);
      out.push_back(all[i + 1]);
    }
  }
  return out;
}

CliConfig accepted(const Args& args) {
  auto result = parse_cli(args);
  if (auto* exit = std::get_if<CliExit>(&result)) {
    ADD_FAILURE() << "refused: " << exit->text;
    return {};
  }
  return std::get<CliConfig>(std::move(result));
}

CliExit refused(const Args& args) {
  auto result = parse_cli(args);
  if (!std::holds_alternative<CliExit>(result)) {
    ADD_FAILURE() << "accepted";
    return {};
  }
  return std::get<CliExit>(std::move(result));
}

std::string first_line(const std::string& text) { return text.substr(0, text.find('\n')); }

const std::string kUsage =
    "Usage: selvane [OPTIONS] --db <DB> --btc-network <BTC_NETWORK> --identifier <IDENTIFIER> "
    "--federation-config-path <FEDERATION_CONFIG_FILE> --p2p-secret-key <P2P_SECRET_KEY> "
    "--address <ADDRESS> --max-signers <MAX_SIGNERS> --min-signers <MIN_SIGNERS> "
    "--bitcoind-url <BITCOIND_URL> --bitcoind-user <BITCOIND_USER> --bitcoind-pass <BITCOIND_PASS>";

TEST(CommandLine, RequiredOptionsAloneLeaveOptionalsAbsentAndSettleDefaults) {
  const CliConfig c = accepted(required());
  EXPECT_EQ(c.db, "/var/lib/selvane");
  EXPECT_EQ(c.btc_network, Network::Regtest);
  EXPECT_EQ(c.identifier, 1);
  EXPECT_EQ(c.federation_config_path, "/etc/selvane/federation.toml");
  EXPECT_EQ(c.p2p_secret_key, "/etc/selvane/p2p.key");
  EXPECT_EQ(c.address, "127.0.0.1:50051");
  EXPECT_EQ(c.max_signers, 3);
  EXPECT_EQ(c.min_signers, 2);
  EXPECT_EQ(c.bitcoind_url.host, "127.0.0.1");
  EXPECT_EQ(c.bitcoind_url.port, 18443);
  EXPECT_EQ(c.bitcoind_user, "rpcuser");
  EXPECT_EQ(c.bitcoind_pass.expose(), "hunter2-secret");
  EXPECT_EQ(c.coordinator, std::nullopt);
  EXPECT_EQ(c.toml, std::nullopt);
  EXPECT_EQ(c.btc_signing_server_jwt_secret, std::nullopt);
  EXPECT_EQ(c.metrics_port, std::nullopt);
  EXPECT_EQ(c.fee_rate_diff_percentage, 2u);
  EXPECT_EQ(c.fall_back_fee_rate_sat_per_vbyte, 10u);
}

TEST(CommandLine, AcceptedValues) {
  struct Case {
    Args extra;
    std::function<void(const CliConfig&)> check;
  };
  const std::vector<Case> cases = {
      {{"--fee-rate-diff-percentage", "0"}, [](const CliConfig& c) { EXPECT_EQ(c.fee_rate_diff_percentage, 0u); }},
      {{"--fall-back-fee-rate-sat-per-vbyte", "0"},
       [](const CliConfig& c) { EXPECT_EQ(c.fall_back_fee_rate_sat_per_vbyte, 0u); }},
      {{"--fall-back-fee-rate-sat-per-vbyte", "18446744073709551615"},
       [](const CliConfig& c) { EXPECT_EQ(c.fall_back_fee_rate_sat_per_vbyte, UINT64_MAX); }},
      {{"--fee-rate-diff-percentage=4294967295"},
       [](const CliConfig& c) { EXPECT_EQ(c.fee_rate_diff_percentage, 4294967295u); }},
      {{"--metrics-port", "0"}, [](const CliConfig& c) { EXPECT_EQ(c.metrics_port, 0); }},
      {{"--metrics-port=65535"}, [](const CliConfig& c) { EXPECT_EQ(c.metrics_port, 65535); }},
      {{"--coordinator", "2"}, [](const CliConfig& c) { EXPECT_EQ(c.coordinator, 2); }},
      {{"--toml", "grpc.toml"}, [](const CliConfig& c) { EXPECT_EQ(c.toml, "grpc.toml"); }},
      {{"--btc-signing-server-jwt-secret=/run/jwt"},
       [](const CliConfig& c) { EXPECT_EQ(c.btc_signing_server_jwt_secret, "/run/jwt"); }},
      // A value beginning with a dash is taken when attached with '='.
      {{"--toml=-weird.toml"}, [](const CliConfig& c) { EXPECT_EQ(c.toml, "-weird.toml"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.extra[0]);
    c.check(accepted(with(required(), c.extra)));
  }
}

TEST(CommandLine, NetworksMatchExactly) {
  for (const auto& [text, network] : std::vector<std::pair<std::string, Network>>{
           {"bitcoin", Network::Bitcoin}, {"testnet", Network::Testnet}, {"testnet4", Network::Testnet4},
           {"signet", Network::Signet}, {"regtest", Network::Regtest}}) {
    Args args = without({"--btc-network"});
    args.push_back("--btc-network=" + text);
    EXPECT_EQ(accepted(args).btc_network, network);
    EXPECT_EQ(network_name(network), text);
  }
}

TEST(CommandLine, ValuesAndIdentifierZeroAndEqualsForm) {
  Args args = without({"--identifier", "--db"});
  args.insert(args.end(), {"--identifier=0", "--db=/x=y"});
  const CliConfig c = accepted(args);
  EXPECT_EQ(c.identifier, 0);
  EXPECT_EQ(c.db, "/x=y");
}

TEST(CommandLine, RefusedArgumentsReportTheProblemAndExitWithTwo) {
  struct Case {
    Args args;
    std::string problem;
  };
  const std::vector<Case> cases = {
      {with(without({"--btc-network"}), {"--btc-network", "Bitcoin"}),
       "error: invalid value 'Bitcoin' for '--btc-network <BTC_NETWORK>': failed to parse Bitcoin as network"},
      {with(required(), {"--metrics-port", "65536"}),
       "error: invalid value '65536' for '--metrics-port <METRICS_PORT>': 65536 is not in 0..=65535"},
      {with(required(), {"--fee-rate-diff-percentage", "4294967296"}),
       "error: invalid value '4294967296' for '--fee-rate-diff-percentage <FEE_RATE_DIFF_PERCENTAGE>': "
       "4294967296 is not in 0..=4294967295"},
      {with(required(), {"--fall-back-fee-rate-sat-per-vbyte", "18446744073709551616"}),
       "error: invalid value '18446744073709551616' for '--fall-back-fee-rate-sat-per-vbyte "
       "<FALL_BACK_FEE_RATE_SAT_PER_VBYTE>': number too large to fit in target type"},
      {with(required(), {"--fall-back-fee-rate-sat-per-vbyte=-1"}),
       "error: invalid value '-1' for '--fall-back-fee-rate-sat-per-vbyte <FALL_BACK_FEE_RATE_SAT_PER_VBYTE>': "
       "invalid digit found in string"},
      {with(without({"--identifier"}), {"--identifier", "1x"}),
       "error: invalid value '1x' for '--identifier <IDENTIFIER>': invalid digit found in string"},
      {with(without({"--identifier"}), {"--identifier="}),
       "error: invalid value '' for '--identifier <IDENTIFIER>': cannot parse integer from empty string"},
      {with(without({"--identifier"}), {"--identifier=-1"}),
       "error: invalid value '-1' for '--identifier <IDENTIFIER>': -1 is not in 0..=65535"},
      {with(without({"--identifier"}), {"--identifier=+1"}),
       "error: invalid value '+1' for '--identifier <IDENTIFIER>': invalid digit found in string"},
      {with(without({"--bitcoind-url"}), {"--bitcoind-url", "127.0.0.1:8332"}),
       "error: invalid value '127.0.0.1:8332' for '--bitcoind-url <BITCOIND_URL>': relative URL without a base"},
      {with(without({"--bitcoind-url"}), {"--bitcoind-url", "http://:8332"}),
       "error: invalid value 'http://:8332' for '--bitcoind-url <BITCOIND_URL>': empty host"},
      {with(without({"--bitcoind-url"}), {"--bitcoind-url", "http://node:83320"}),
       "error: invalid value 'http://node:83320' for '--bitcoind-url <BITCOIND_URL>': invalid port number"},
      {with(required(), {"--version"}), "error: unexpected argument '--version' found"},
      {with(required(), {"extra"}), "error: unexpected argument 'extra' found"},
      {with(required(), {"-v"}), "error: unexpected argument '-v' found"},
      {with(required(), {"--", "--db"}), "error: unexpected argument '--db' found"},
      {with(required(), {"--db", "/other"}), "error: the argument '--db <DB>' cannot be used multiple times"},
      {with(required(), {"--toml"}), "error: a value is required for '--toml <TOML>' but none was supplied"},
      {with(required(), {"--toml", "--coordinator", "1"}),
       "error: a value is required for '--toml <TOML>' but none was supplied"},
      {with(required(), {"--toml", "--help"}), "error: a value is required for '--toml <TOML>' but none was supplied"},
      // A negative number as the next argument is read as an option.
      {with(required(), {"--coordinator", "-1"}), "error: unexpected argument '-1' found"},
      // Errors found while reading come before help asked for later.
      {with(required(), {"--coordinator", "x", "--help"}),
       "error: invalid value 'x' for '--coordinator <COORDINATOR>': invalid digit found in string"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.problem);
    const CliExit exit = refused(c.args);
    EXPECT_EQ(first_line(exit.text), c.problem);
    EXPECT_EQ(exit.status, 2);
    EXPECT_FALSE(exit.to_stdout);
    EXPECT_NE(exit.text.find("\n" + kUsage + "\n\nFor more information, try '--help'.\n"), std::string::npos);
  }
}

TEST(CommandLine, NoArgumentsListsTheElevenRequiredOptionsInOrder) {
  const CliExit exit = refused({"/usr/local/bin/selvane"});
  EXPECT_EQ(exit.status, 2);
  EXPECT_EQ(exit.text,
            "error: the following required arguments were not provided:\n"
            "  --db <DB>\n"
            "  --btc-network <BTC_NETWORK>\n"
            "  --identifier <IDENTIFIER>\n"
            "  --federation-config-path <FEDERATION_CONFIG_FILE>\n"
            "  --p2p-secret-key <P2P_SECRET_KEY>\n"
            "  --address <ADDRESS>\n"
            "  --max-signers <MAX_SIGNERS>\n"
            "  --min-signers <MIN_SIGNERS>\n"
            "  --bitcoind-url <BITCOIND_URL>\n"
            "  --bitcoind-user <BITCOIND_USER>\n"
            "  --bitcoind-pass <BITCOIND_PASS>\n"
            "\n" + kUsage + "\n\nFor more information, try '--help'.\n");
}

TEST(CommandLine, SeveralMissingOptionsAreReportedAtOnceInTableOrder) {
  // Given in reverse order: the report still follows the table.
  const Args given = without({"--bitcoind-user", "--identifier", "--address"});
  Args args = {given[0]};
  for (int i = static_cast<int>(given.size()) - 2; i >= 1; i -= 2) {
    args.push_back(given[i]);
    args.push_back(given[i + 1]);
  }
  const CliExit exit = refused(args);
  EXPECT_EQ(exit.text.substr(0, exit.text.find("\n\n")),
            "error: the following required arguments were not provided:\n"
            "  --identifier <IDENTIFIER>\n"
            "  --address <ADDRESS>\n"
            "  --bitcoind-user <BITCOIND_USER>");
}

TEST(CommandLine, HelpListsTheOptionsInOrderOnStandardOutput) {
  for (const Args& args : {Args{"selvane", "--help"}, Args{"selvane", "-h"}, with(required(), {"-h"})}) {
    const CliExit exit = refused(args);
    EXPECT_EQ(exit.status, 0);
    EXPECT_TRUE(exit.to_stdout);
    EXPECT_EQ(exit.text, help_text("selvane"));
  }
  EXPECT_EQ(help_text("selvane"),
            kUsage +
                "\n\nOptions:\n"
                "      --db <DB>\n          The path to the database\n\n"
                "      --btc-network <BTC_NETWORK>\n          The bitcoin network to operate on\n\n"
                "      --identifier <IDENTIFIER>\n          Frost participant identifier\n\n"
                "      --coordinator <COORDINATOR>\n          the coordinator's number (0 when absent)\n\n"
                "      --federation-config-path <FEDERATION_CONFIG_FILE>\n"
                "          The path to the configuration file for the federation setup.\n\n"
                "      --p2p-secret-key <P2P_SECRET_KEY>\n          Secret key to use for this node\n\n"
                "      --address <ADDRESS>\n          gRPC listen address\n\n"
                "      --max-signers <MAX_SIGNERS>\n          max signers\n\n"
                "      --min-signers <MIN_SIGNERS>\n          min signers\n\n"
                "      --toml <TOML>\n          toml configuration path (its grpc max-concurrent-streams is 100 when it sets none)\n\n"
                "      --btc-signing-server-jwt-secret <BTC_SIGNING_SERVER_JWT_SECRET>\n          jwt secret path\n\n"
                "      --bitcoind-url <BITCOIND_URL>\n          bitcoind url\n\n"
                "      --bitcoind-user <BITCOIND_USER>\n          bitcoind user\n\n"
                "      --bitcoind-pass <BITCOIND_PASS>\n          bitcoind pass\n\n"
                "      --fee-rate-diff-percentage <FEE_RATE_DIFF_PERCENTAGE>\n"
                "          acceptable fee rate difference percentage as an integer (ex. 2 = 2%, 20 = 20%)\n\n"
                "      --fall-back-fee-rate-sat-per-vbyte <FALL_BACK_FEE_RATE_SAT_PER_VBYTE>\n"
                "          Fall back fee rate expressed in sat per vbyte\n\n"
                "      --metrics-port <METRICS_PORT>\n          http port\n\n"
                "  -h, --help\n          Print help\n");
}

TEST(CommandLine, CommandDeclaresSeventeenLongOptions) {
  const CliCommand& command = CliConfig::build_command();
  EXPECT_EQ(command.name, "selvane");
  ASSERT_EQ(command.options.size(), 17u);
  EXPECT_EQ(std::count_if(command.options.begin(), command.options.end(),
                          [](const CliOption& o) { return o.required; }),
            11);
  EXPECT_EQ(command.options[4].value_name, "FEDERATION_CONFIG_FILE");
  EXPECT_EQ(command.options[16].long_name, "metrics-port");
}

TEST(CommandLine, OnlyPathOptionsAcceptBytesThatAreNotUtf8) {
  Args args = without({"--db"});
  args.insert(args.end(), {"--db", "/data/\xff\xfe"});
  EXPECT_EQ(accepted(args).db.native(), "/data/\xff\xfe");

  for (const std::string name : {"--address", "--bitcoind-user", "--bitcoind-pass", "--identifier"}) {
    Args bad = without({name});
    bad.insert(bad.end(), {name, "ab\xff"});
    EXPECT_EQ(first_line(refused(bad).text), "error: invalid UTF-8 was detected in one or more arguments") << name;
  }
}

TEST(CommandLine, ProgramNameComesFromTheFirstArgument) {
  EXPECT_NE(refused({"/opt/bin/selvane-member"}).text.find("Usage: selvane-member [OPTIONS]"), std::string::npos);
  EXPECT_NE(refused({"/opt/bin/\xff"}).text.find("Usage: selvane [OPTIONS]"), std::string::npos);
}

TEST(CommandLine, PasswordNeverReachesAReportOrTheDebugForm) {
  const std::string password = "-hunter2-secret";
  const std::vector<Args> bad = {
      with(without({"--bitcoind-pass"}), {"--bitcoind-pass", password}),
      with(without({"--bitcoind-pass"}), {"--bitcoind-pass=" + password, "--bitcoind-pass=" + password}),
      with(without({"--bitcoind-pass"}), {"--bitcoind-pass=" + password, "--identifier=x"}),
      with(without({"--bitcoind-pass"}), {"--bitcoind-pass"}),
  };
  for (const Args& args : bad) {
    const CliExit exit = refused(args);
    EXPECT_EQ(exit.text.find("hunter2"), std::string::npos) << exit.text;
  }
  EXPECT_EQ(first_line(refused(bad[0]).text), "error: unexpected argument '<hidden>' found");

  Args good = without({"--bitcoind-pass", "--bitcoind-url"});
  good.insert(good.end(), {"--bitcoind-pass=" + password, "--bitcoind-url", "http://u:urlsecret@node:8332/"});
  const CliConfig c = accepted(good);
  EXPECT_EQ(c.bitcoind_pass.expose(), password);
  for (bool alternate : {false, true}) {
    const std::string debug = c.debug(alternate);
    EXPECT_EQ(debug.find("hunter2"), std::string::npos);
    EXPECT_EQ(debug.find("urlsecret"), std::string::npos);
    EXPECT_NE(debug.find("bitcoind_pass: <redacted>"), std::string::npos);
  }
}

TEST(CommandLine, DebugFormShowsEveryField) {
  EXPECT_EQ(accepted(with(required(), {"--metrics-port", "9100"})).debug(),
            "CliConfig { db: \"/var/lib/selvane\", btc_network: Regtest, identifier: 1, coordinator: None, "
            "federation_config_path: \"/etc/selvane/federation.toml\", p2p_secret_key: \"/etc/selvane/p2p.key\", "
            "address: \"127.0.0.1:50051\", max_signers: 3, min_signers: 2, toml: None, "
            "btc_signing_server_jwt_secret: None, bitcoind_url: \"http://127.0.0.1:18443/\", "
            "bitcoind_user: \"rpcuser\", bitcoind_pass: <redacted>, fee_rate_diff_percentage: 2, "
            "fall_back_fee_rate_sat_per_vbyte: 10, metrics_port: Some(9100) }");
}

TEST(SecretText, MovedFromAndAssignedValuesHoldNoCopy) {
  SecretText a("short");
  SecretText b(std::move(a));
  EXPECT_EQ(b.expose(), "short");
  EXPECT_EQ(a.expose(), "");  // NOLINT(bugprone-use-after-move)
  SecretText c;
  c = b;
  EXPECT_EQ(c, b);
  EXPECT_EQ(c.debug(), "<redacted>");
}

}  // namespace
}  // namespace selvane::config

namespace selvane::config {
namespace {

// argv as the process gets it: writable C strings.
struct Argv {
  explicit Argv(const Args& args) : storage(args) {
    for (auto& s : storage) pointers.push_back(s.data());
    pointers.push_back(nullptr);
  }
  int argc() const { return static_cast<int>(storage.size()); }
  char** argv() { return pointers.data(); }
  Args storage;
  std::vector<char*> pointers;
};

TEST(CommandLineProcess, ParseHidesThePasswordFromTheProcessArguments) {
  Args args = without({"--bitcoind-pass"});
  args.push_back("--bitcoind-pass=hunter2");
  Argv split(required());
  Argv attached(args);
  EXPECT_EQ(CliConfig::parse(split.argc(), split.argv()).bitcoind_pass.expose(), "hunter2-secret");
  EXPECT_EQ(std::string(split.argv()[split.argc() - 1]), "**************");
  EXPECT_EQ(CliConfig::parse(attached.argc(), attached.argv()).bitcoind_pass.expose(), "hunter2");
  EXPECT_EQ(std::string(attached.argv()[attached.argc() - 1]), "--bitcoind-pass=*******");
  EXPECT_EQ(std::string(split.argv()[2]), "/var/lib/selvane");
}

TEST(CommandLineProcess, ParseEndsTheProcessWithTheStatusOfTheReport) {
  Argv none({"selvane"});
  EXPECT_EXIT(CliConfig::parse(none.argc(), none.argv()), ::testing::ExitedWithCode(2),
              "the following required arguments were not provided:");
  Argv help({"selvane", "--help"});
  EXPECT_EXIT(CliConfig::parse(help.argc(), help.argv()), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace selvane::config
