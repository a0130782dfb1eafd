/*
 * Turns the process arguments into a CliConfig using one static table of options; each row pairs a
 * declared option with the setter that converts and stores its value. Parser walks the arguments
 * once. An option either carries its value after '=' or leaves its row index pending until the
 * next argument arrives. A per-row flag catches repeats and, at the end, missing required options.
 * Every failure becomes a CliExit with status 2 for standard error, and help gets status 0 for
 * standard output; CliConfig::parse prints and exits on these, or masks passwords inside argv and
 * returns the configuration.
 */
#include "config/cli.h"

#include <string.h>

#include <charconv>
#include <cstring>
#include <limits>
#include <cstdio>
#include <cstdlib>
#include <functional>

#include "config/error.h"
#include "util/error.h"

namespace selvane::config {
namespace {


// What a value converter gives: nothing when the value was stored, or the
// reason it was refused.
using Reason = std::optional<std::string>;
using Setter = std::function<Reason(CliConfig&, const std::string&)>;

// Parses decimal text as int64 and accepts it only in 0..=max, so callers can narrow without
// wrapping. from_chars takes no '+' or spaces, and `out` is written only on success. With max
// 65535, "70000" fails with "70000 is not in 0..=65535". "-1" parses but fails the same range
// check. "-99999999999999999999" overflows and gets the "too small" text because it starts with
// '-'.
Reason parse_signed_range(const std::string& text, std::int64_t max, std::int64_t& out) {
  if (text.empty()) return "cannot parse integer from empty string";
  std::int64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec == std::errc::result_out_of_range) {
    return text[0] == '-' ? "number too small to fit in target type"
                          : "number too large to fit in target type";
  }
  // Trailing bytes, as in "12a", stop from_chars early and are caught by the end check.
  if (ec != std::errc() || end != text.data() + text.size()) return "invalid digit found in string";
  if (value < 0 || value > max) return text + " is not in 0..=" + std::to_string(max);
  out = value;
  return std::nullopt;
}

// Builds a setter for a plain unsigned field; T's maximum bounds the accepted range, e.g. 65535
// for uint16_t and 4294967295 for uint32_t, both of which fit the int64 parse.
template <class T>
Setter small_unsigned(T CliConfig::*field) {
  return [field](CliConfig& c, const std::string& text) -> Reason {
    std::int64_t value = 0;
    if (auto reason = parse_signed_range(text, std::numeric_limits<T>::max(), value)) return reason;
    c.*field = static_cast<T>(value);
    return std::nullopt;
  };
}

// Same conversion as small_unsigned but stores into an optional field, so a given option makes it
// engaged while an option never given leaves it empty.
template <class T>
Setter optional_small_unsigned(std::optional<T> CliConfig::*field) {
  return [field](CliConfig& c, const std::string& text) -> Reason {
    std::int64_t value = 0;
    if (auto reason = parse_signed_range(text, std::numeric_limits<T>::max(), value)) return reason;
    c.*field = static_cast<T>(value);
    return std::nullopt;
  };
}

// Covers the full uint64 range by parsing the unsigned type directly; a leading '-' is no digit
// for it, so "-1" gets the invalid-digit text rather than a range error.
Reason parse_u64(const std::string& text, std::uint64_t& out) {
  if (text.empty()) return "cannot parse integer from empty string";
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  if (ec == std::errc::result_out_of_range) return "number too large to fit in target type";
  if (ec != std::errc() || end != text.data() + text.size()) return "invalid digit found in string";
  return std::nullopt;
}

// A setter that never fails: the field's type is built straight from the text, a std::string or
// std::filesystem::path in the table.
template <class F>
Setter text_field(F CliConfig::*field) {
  return [field](CliConfig& c, const std::string& text) -> Reason {
    c.*field = F(text);
    return std::nullopt;
  };
}

// One table row: what the command declares about an option, and how its value lands in CliConfig.
struct Declared {
  CliOption option;
  Setter set;
};

const std::vector<Declared>& declared() {
  using K = ValueKind;
  // Built once on first use. A row's position is its index in Parser's given_ flags and pending_
  // slot, and the order fixes usage, help, missing-argument and build_command order. Long names
  // must stay distinct, because lookup stops at the first match.
  static const std::vector<Declared> table = {
      {{"db", "db", "DB", "The path to the database", K::Path, true}, text_field(&CliConfig::db)},
      {{"btc_network", "btc-network", "BTC_NETWORK", "The bitcoin network to operate on", K::Network, true},
       [](CliConfig& c, const std::string& text) -> Reason {
         const auto network = parse_network(text);
         if (!network) return "failed to parse " + text + " as network";
         c.btc_network = *network;
         return std::nullopt;
       }},
      {{"identifier", "identifier", "IDENTIFIER", "Frost participant identifier", K::U16, true},
       small_unsigned(&CliConfig::identifier)},
      {{"coordinator", "coordinator", "COORDINATOR", "the coordinator's number (0 when absent)", K::U16, false},
       optional_small_unsigned(&CliConfig::coordinator)},
      {{"federation_config_path", "federation-config-path", "FEDERATION_CONFIG_FILE",
        "The path to the configuration file for the federation setup.", K::Path, true},
       text_field(&CliConfig::federation_config_path)},
      {{"p2p_secret_key", "p2p-secret-key", "P2P_SECRET_KEY", "Secret key to use for this node", K::Path, true},
       text_field(&CliConfig::p2p_secret_key)},
      {{"address", "address", "ADDRESS", "gRPC listen address", K::Text, true}, text_field(&CliConfig::address)},
      {{"max_signers", "max-signers", "MAX_SIGNERS", "max signers", K::U16, true},
       small_unsigned(&CliConfig::max_signers)},
      {{"min_signers", "min-signers", "MIN_SIGNERS", "min signers", K::U16, true},
       small_unsigned(&CliConfig::min_signers)},
      {{"toml", "toml", "TOML", "toml configuration path (its grpc max-concurrent-streams is 100 when it sets none)",
        K::Path, false},
       [](CliConfig& c, const std::string& text) -> Reason {
         c.toml = std::filesystem::path(text);
         return std::nullopt;
       }},
      {{"btc_signing_server_jwt_secret", "btc-signing-server-jwt-secret", "BTC_SIGNING_SERVER_JWT_SECRET",
        "jwt secret path", K::Path, false},
       [](CliConfig& c, const std::string& text) -> Reason {
         c.btc_signing_server_jwt_secret = std::filesystem::path(text);
         return std::nullopt;
       }},
      {{"bitcoind_url", "bitcoind-url", "BITCOIND_URL", "bitcoind url", K::Url, true},
       [](CliConfig& c, const std::string& text) -> Reason {
         auto url = parse_url(text);
         // The URL parser's own error text becomes the reason shown to the user.
         if (!url) return std::move(url).error();
         c.bitcoind_url = std::move(url).value();
         return std::nullopt;
       }},
      {{"bitcoind_user", "bitcoind-user", "BITCOIND_USER", "bitcoind user", K::Text, true},
       text_field(&CliConfig::bitcoind_user)},
      {{"bitcoind_pass", "bitcoind-pass", "BITCOIND_PASS", "bitcoind pass", K::Text, true},
       [](CliConfig& c, const std::string& text) -> Reason {
         c.bitcoind_pass = SecretText(text);
         return std::nullopt;
       }},
      {{"fee_rate_diff_percentage", "fee-rate-diff-percentage", "FEE_RATE_DIFF_PERCENTAGE",
        "acceptable fee rate difference percentage as an integer (ex. 2 = 2%, 20 = 20%)", K::U32, false},
       small_unsigned(&CliConfig::fee_rate_diff_percentage)},
      {{"fall_back_fee_rate_sat_per_vbyte", "fall-back-fee-rate-sat-per-vbyte", "FALL_BACK_FEE_RATE_SAT_PER_VBYTE",
        "Fall back fee rate expressed in sat per vbyte", K::U64, false},
       [](CliConfig& c, const std::string& text) -> Reason {
         return parse_u64(text, c.fall_back_fee_rate_sat_per_vbyte);
       }},
      {{"metrics_port", "metrics-port", "METRICS_PORT", "http port", K::U16, false},
       optional_small_unsigned(&CliConfig::metrics_port)},
  };
  return table;
}

// Overwrites the whole buffer of `text`, also the bytes a short string keeps
// inline, then empties it.
void wipe_string(std::string& text) {
  // Growing to capacity makes every allocated byte part of size(), so explicit_bzero also reaches
  // old contents beyond the current length; clear() then leaves length zero.
  text.resize(text.capacity());
  explicit_bzero(text.data(), text.size());
  text.clear();
}

// Text for the terminal: bytes that are not UTF-8 become U+FFFD.
std::string lossy(std::string_view bytes) {
  std::string out;
  std::size_t i = 0;
  while (i < bytes.size()) {
    std::size_t n = 1;
    while (n <= 4 && i + n <= bytes.size() && !is_utf8(bytes.substr(i, n))) ++n;
    if (n <= 4 && i + n <= bytes.size()) {
      out.append(bytes.substr(i, n));
      i += n;
    } else {
      out += "\xEF\xBF\xBD";
      ++i;
    }
  }
  return out;
}

// Uses the last path component of args[0], e.g. "/opt/bin/selvane-node" gives "selvane-node". It
// falls back to "selvane" when there are no arguments or that component is empty or not UTF-8.
std::string program_name(const std::vector<std::string>& args) {
  if (args.empty()) return "selvane";
  const std::string name = std::filesystem::path(args[0]).filename().string();
  if (name.empty() || !is_utf8(name)) return "selvane";
  return name;
}

// E.g. "--btc-network <BTC_NETWORK>".
std::string arg_text(const CliOption& o) {
  return "--" + std::string(o.long_name) + " <" + std::string(o.value_name) + ">";
}

// Only required options appear after [OPTIONS], in table order.
std::string usage_line(std::string_view program) {
  std::string out = "Usage: " + std::string(program) + " [OPTIONS]";
  for (const auto& d : declared()) {
    if (d.option.required) out += " " + arg_text(d.option);
  }
  return out;
}

// Every parse failure ends here: status 2, to standard error, with the usage line and the help
// hint after the problem.
CliExit report(std::string_view program, const std::string& problem) {
  return CliExit{"error: " + problem + "\n\n" + usage_line(program) +
                     "\n\nFor more information, try '--help'.\n",
                 2, false};
}

class Parser {
 public:
  explicit Parser(const std::vector<std::string>& args) : args_(args), program_(program_name(args)) {}

  // Arguments from index 1 are handled in order, and the first failure wins. After the loop, an
  // option still waiting for its value is reported before missing required ones. Missing ones are
  // listed together, one per line, in table order.
  std::variant<CliConfig, CliExit> run() {
    for (std::size_t i = 1; i < args_.size(); ++i) {
      if (auto exit = step(args_[i])) return std::move(*exit);
    }
    if (pending_) return empty_value(*pending_);
    std::string missing;
    for (std::size_t k = 0; k < declared().size(); ++k) {
      if (declared()[k].option.required && !given_[k]) missing += "\n  " + arg_text(declared()[k].option);
    }
    if (!missing.empty()) return report(program_, "the following required arguments were not provided:" + missing);
    // Defaults of the two fee settings are the initial values of their fields.
    return std::move(config_);
  }

 private:
  // A token counts as an option only with at least two bytes and a leading '-', so "-" alone can
  // serve as a value. After "--", every argument is unexpected. With an option pending, a
  // non-option token becomes its value, and a known option or -h/--help reports the empty value.
  // An unknown dash token is reported as unexpected, with a tip to use the '=' form.
  std::optional<CliExit> step(const std::string& arg) {
    const bool looks_like_option = arg.size() >= 2 && arg[0] == '-';
    if (trailing_ || !looks_like_option) {
      if (pending_ && !trailing_) {
        const std::size_t index = *pending_;
        pending_.reset();
        return assign(index, arg);
      }
      return unexpected(arg);
    }
    if (arg == "--") {
      trailing_ = true;
      return std::nullopt;
    }
    if (arg == "-h" || arg == "--help") {
      if (pending_) return empty_value(*pending_);
      return CliExit{help_text(program_), 0, true};
    }
    // Single-dash tokens other than -h, such as "-x", are never options here.
    if (arg[1] != '-') return unexpected(arg);
    const std::size_t eq = arg.find('=');
    // The name is the text between "--" and the first '=', so "--db=a=b" gives name "db" and value
    // "a=b".
    const std::string name = arg.substr(2, eq == std::string::npos ? std::string::npos : eq - 2);
    const auto& table = declared();
    std::size_t index = 0;
    while (index < table.size() && table[index].option.long_name != name) ++index;
    if (index == table.size()) return unexpected(arg);
    if (pending_) return empty_value(*pending_);
    if (given_[index]) {
      return report(program_, "the argument '" + arg_text(table[index].option) +
                                  "' cannot be used multiple times");
    }
    // Set before any value is seen, so "--db a --db b" fails on the second --db as a repeat.
    given_[index] = true;
    if (eq == std::string::npos) {
      // Without '=', the next argument must supply the value; pending_ keeps the row index until
      // then.
      pending_ = index;
      return std::nullopt;
    }
    return assign(index, arg.substr(eq + 1));
  }

  std::optional<CliExit> assign(std::size_t index, const std::string& value) {
    const Declared& d = declared()[index];
    // Paths may hold any bytes, as filesystem names can; every other kind must be valid UTF-8
    // before its setter runs.
    if (d.option.kind != ValueKind::Path && !is_utf8(value)) {
      return report(program_, "invalid UTF-8 was detected in one or more arguments");
    }
    if (auto reason = d.set(config_, value)) {
      // A node URL may carry a password: never echo it.
      const std::string shown = d.option.kind == ValueKind::Url ? mask_url_password(value) : value;
      return report(program_, "invalid value '" + shown + "' for '" + arg_text(d.option) + "': " + *reason);
    }
    return std::nullopt;
  }

  // With nothing pending, the token is simply unexpected and is shown lossily for the terminal.
  // With an option pending, the token was probably meant as its value, so the tip spells out the
  // '--name=value' form, which accepts a leading '-'.
  CliExit unexpected(const std::string& arg) {
    if (!pending_) return report(program_, "unexpected argument '" + lossy(arg) + "' found");
    const CliOption& o = declared()[*pending_].option;
    const std::string attached = "--" + std::string(o.long_name) + "=";
    if (o.id == "bitcoind_pass") {
      // This argument is most likely the password itself: never echo it.
      return report(program_, "unexpected argument '<hidden>' found\n\n  tip: to pass a value that begins with '-', use '" +
                                  attached + "<" + std::string(o.value_name) + ">'");
    }
    return report(program_, "unexpected argument '" + lossy(arg) + "' found\n\n  tip: to pass '" + lossy(arg) +
                                "' as a value, use '" + attached + lossy(arg) + "'");
  }

  CliExit empty_value(std::size_t index) {
    return report(program_, "a value is required for '" + arg_text(declared()[index].option) +
                                "' but none was supplied");
  }

  // A reference: the argument vector must outlive the Parser, as it does within parse_cli.
  const std::vector<std::string>& args_;
  std::string program_;
  CliConfig config_;
  // One flag per table row, indexed like declared().
  std::vector<bool> given_ = std::vector<bool>(declared().size(), false);
  // Index of the row whose value the next argument must supply.
  std::optional<std::size_t> pending_;
  // Set by "--"; from then on no further argument is accepted.
  bool trailing_ = false;
};

// Path bytes need not be UTF-8, so they pass through lossy before quoting.
std::string debug_path(const std::filesystem::path& path) { return util::quote(lossy(path.native())); }

// Text already in its final debug form, handed to DebugStruct through the same debug(bool) call
// that other field types provide.
struct Raw {
  std::string text;
  std::string debug(bool) const { return text; }
};

// Renders an optional as None or Some(...), e.g. Some(3) for coordinator 3.
template <class T>
Raw debug_optional(const std::optional<T>& value, const std::function<std::string(const T&)>& show) {
  if (!value) return Raw{"None"};
  return Raw{"Some(" + show(*value) + ")"};
}

}  // namespace

// Takes the buffer, then wipes whatever bytes the moved-from string still owns.
SecretText::SecretText(SecretText&& other) noexcept : text_(std::move(other.text_)) { other.wipe(); }

// The old secret is wiped before the copy replaces it. Self-assignment is skipped, so the wipe can
// never erase the source.
SecretText& SecretText::operator=(const SecretText& other) {
  if (this != &other) {
    wipe();
    text_ = other.text_;
  }
  return *this;
}

SecretText& SecretText::operator=(SecretText&& other) noexcept {
  if (this != &other) {
    wipe();
    text_ = std::move(other.text_);
    other.wipe();
  }
  return *this;
}

SecretText::~SecretText() { wipe(); }

void SecretText::wipe() { wipe_string(text_); }

const CliCommand& CliConfig::build_command() {
  // Built once from the table, keeping table order.
  static const CliCommand command = [] {
    CliCommand c{"selvane", {}};
    for (const auto& d : declared()) c.options.push_back(d.option);
    return c;
  }();
  return command;
}

std::string help_text(std::string_view program) {
  std::string out = usage_line(program) + "\n\nOptions:\n";
  for (const auto& d : declared()) {
    out += "      " + arg_text(d.option) + "\n";
    // An empty help adds no help line, but the blank line after each option still follows.
    if (!d.option.help.empty()) out += "          " + std::string(d.option.help) + "\n";
    out += "\n";
  }
  out += "  -h, --help\n          Print help\n";
  return out;
}

std::variant<CliConfig, CliExit> parse_cli(const std::vector<std::string>& args) { return Parser(args).run(); }

CliConfig CliConfig::parse(int argc, char** argv) {
  // The pure parser works on string copies of argv. The copies are wiped right after parsing
  // because they hold the password; the result keeps only what the setters stored.
  std::vector<std::string> args(argv, argv + argc);
  auto result = parse_cli(args);
  for (auto& arg : args) wipe_string(arg);
  if (auto* exit = std::get_if<CliExit>(&result)) {
    std::FILE* stream = exit->to_stdout ? stdout : stderr;
    std::fwrite(exit->text.data(), 1, exit->text.size(), stream);
    std::fflush(stream);
    // std::exit does not return, so the code below runs only for a parsed configuration.
    std::exit(exit->status);
  }
  // Hide the passwords (the option's and one inside the node URL) from the
  // process listing.
  const std::string flag = "--bitcoind-pass";
  const std::string url_flag = "--bitcoind-url";
  // url_password_span gives the password's offset and length inside the text; those bytes become
  // '*', so the argument keeps its length.
  const auto hide_url_password = [](char* text) {
    if (auto span = url_password_span(text)) std::memset(text + span->first, '*', span->second);
  };
  // Masks both forms: a separate value ("--bitcoind-pass pw" stars all of argv[i+1]) and an
  // attached one ("--bitcoind-pass=pw" keeps the prefix and stars the rest). ++i skips a consumed
  // value, so that value is never read as a flag.
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == flag && i + 1 < argc) {
      std::memset(argv[i + 1], '*', std::strlen(argv[i + 1]));
      ++i;
    } else if (arg.starts_with(flag + "=")) {
      std::memset(argv[i] + flag.size() + 1, '*', arg.size() - flag.size() - 1);
    } else if (arg == url_flag && i + 1 < argc) {
      hide_url_password(argv[i + 1]);
      ++i;
    } else if (arg.starts_with(url_flag + "=")) {
      hide_url_password(argv[i] + url_flag.size() + 1);
    }
  }
  // Only a CliConfig can remain here, since every CliExit has already ended the process.
  return std::get<CliConfig>(std::move(result));
}

// Fields appear in declaration order. Paths are shown lossily and quoted, the password through
// SecretText's debug, and the node URL only in its redacted form.
std::string CliConfig::debug(bool alternate) const {
  const auto number = [](const std::uint16_t& v) { return std::to_string(v); };
  const auto path = [](const std::filesystem::path& p) { return debug_path(p); };
  util::DebugStruct d("CliConfig", alternate);
  d.field("db", Raw{debug_path(db)});
  d.field("btc_network", Raw{std::string(util::network_variant_name(btc_network))});
  d.field("identifier", identifier);
  d.field("coordinator", debug_optional<std::uint16_t>(coordinator, number));
  d.field("federation_config_path", Raw{debug_path(federation_config_path)});
  d.field("p2p_secret_key", Raw{debug_path(p2p_secret_key)});
  d.field("address", address);
  d.field("max_signers", max_signers);
  d.field("min_signers", min_signers);
  d.field("toml", debug_optional<std::filesystem::path>(toml, path));
  d.field("btc_signing_server_jwt_secret", debug_optional<std::filesystem::path>(btc_signing_server_jwt_secret, path));
  d.field("bitcoind_url", Raw{util::quote(bitcoind_url.redacted())});
  d.field("bitcoind_user", bitcoind_user);
  d.field("bitcoind_pass", bitcoind_pass);
  d.field("fee_rate_diff_percentage", fee_rate_diff_percentage);
  d.field("fall_back_fee_rate_sat_per_vbyte", fall_back_fee_rate_sat_per_vbyte);
  d.field("metrics_port", debug_optional<std::uint16_t>(metrics_port, number));
  return d.finish();
}

}  // namespace selvane::config
