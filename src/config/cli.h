#pragma once
// The command line: 17 long options, only -h/--help as a flag.
//
// parse_cli is the pure core (arguments in, a CliConfig or the report to
// print and the exit status out); CliConfig::parse prints and exits.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "config/url.h"
#include "util/network.h"

namespace selvane::config {

using util::Network;
using util::network_name;
using util::parse_network;

// A text that must not be shown: its debug form is "<redacted>" and its bytes
// are wiped when it is destroyed.
class SecretText {
 public:
  SecretText() = default;
  explicit SecretText(std::string text) : text_(std::move(text)) {}
  SecretText(const SecretText& other) : text_(other.text_) {}
  SecretText(SecretText&& other) noexcept;
  SecretText& operator=(const SecretText& other);
  SecretText& operator=(SecretText&& other) noexcept;
  ~SecretText();

  // The secret itself, for the one place that needs it (basic authentication).
  const std::string& expose() const { return text_; }
  std::string debug(bool = false) const { return "<redacted>"; }
  friend bool operator==(const SecretText& a, const SecretText& b) { return a.text_ == b.text_; }

 private:
  void wipe();
  std::string text_;
};

// The declared command: value kinds, option names and texts.
enum class ValueKind { Path, Text, Network, U16, U32, U64, Url };
struct CliOption {
  std::string_view id;          // the field name
  std::string_view long_name;   // without the leading dashes
  std::string_view value_name;  // shown in angle brackets
  std::string_view help;        // empty: none
  ValueKind kind;
  bool required;
};
struct CliCommand {
  std::string_view name;
  std::vector<CliOption> options;  // in field order
};

// The parsed command line; fields in option order. Immutable after parsing,
// shared by copying.
struct CliConfig {
  std::filesystem::path db;
  Network btc_network = Network::Bitcoin;
  std::uint16_t identifier = 0;
  std::optional<std::uint16_t> coordinator;
  std::filesystem::path federation_config_path;
  std::filesystem::path p2p_secret_key;
  std::string address;
  std::uint16_t max_signers = 0;
  std::uint16_t min_signers = 0;
  std::optional<std::filesystem::path> toml;
  std::optional<std::filesystem::path> btc_signing_server_jwt_secret;
  Url bitcoind_url;
  std::string bitcoind_user;
  SecretText bitcoind_pass;
  std::uint32_t fee_rate_diff_percentage = 2;
  std::uint64_t fall_back_fee_rate_sat_per_vbyte = 10;
  std::optional<std::uint16_t> metrics_port;

  // Parses the process arguments. Prints help (exit 0) or the report of a
  // bad command line (exit 2) and ends the process instead of returning.
  // Overwrites the --bitcoind-pass value in argv so the process listing
  // does not show it.
  static CliConfig parse(int argc, char** argv);

  // The declared command (name, the 17 options in order, their texts).
  static const CliCommand& build_command();

  // The structural form; the Bitcoin node password shows as <redacted> and
  // the URL's password as ***.
  std::string debug(bool alternate = false) const;

  friend bool operator==(const CliConfig&, const CliConfig&) = default;
};

// How a command-line report ends the process.
struct CliExit {
  std::string text;  // what to print, ending in a line break
  int status;        // 0 for help, 2 for every failure
  bool to_stdout;    // help goes to standard output, reports to standard error
};

// Parses `args`; args[0] is the program's path (its last component, when
// UTF-8, is the program name shown in usage lines). Pure.
std::variant<CliConfig, CliExit> parse_cli(const std::vector<std::string>& args);


// The help text for a program name (what --help prints).
std::string help_text(std::string_view program);

}  // namespace selvane::config
