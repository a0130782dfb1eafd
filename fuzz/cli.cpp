// The command line, the node URL given on it and the log filter of the
// environment. The input is split into arguments at NUL bytes and line breaks.
// Properties: parsing never fails hard; help ends with status 0 on standard
// output, every other report with status 2 on standard error; a URL that
// parses serialises to a URL that parses to the same value (visible ASCII).
#include <algorithm>
#include <string>
#include <variant>
#include <vector>

#include "config/cli.h"
#include "config/url.h"
#include "driver/fuzz_check.h"
#include "util/log.h"

using namespace selvane;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::text_of(data, size);

  std::vector<std::string> args{"selvane"};
  std::string current;
  for (char c : text) {
    if (c == '\0' || c == '\n') {
      args.push_back(std::move(current));
      current.clear();
    } else {
      current.push_back(c);
    }
  }
  args.push_back(std::move(current));

  auto outcome = config::parse_cli(args);
  if (auto* exit = std::get_if<config::CliExit>(&outcome)) {
    FUZZ_CHECK(exit->status == 0 || exit->status == 2);
    FUZZ_CHECK(exit->to_stdout == (exit->status == 0));
    FUZZ_CHECK(!exit->text.empty() && exit->text.back() == '\n');
  } else {
    const auto& cfg = std::get<config::CliConfig>(outcome);
    FUZZ_CHECK(cfg.debug(false).find("<redacted>") != std::string::npos);
  }

  // The log filter comes from the environment; it never fails, only skips.
  const auto directives = util::parse_log_directives(text);
  (void)util::merge_log_directives(directives, util::parse_log_directives(args.back()));

  for (std::size_t i = 1; i < args.size(); ++i) {
    auto url = config::parse_url(args[i]);
    if (!url) continue;
    const std::string serialized = url->serialize();
    (void)url->redacted();
    (void)url->port_or_known_default();
    // The parser keeps characters as written instead of percent-encoding
    // them, so only a URL of visible ASCII is expected to read back alike.
    if (!std::all_of(serialized.begin(), serialized.end(), [](char c) { return c > 0x20 && c < 0x7f; })) {
      continue;
    }
    auto again = config::parse_url(serialized);
    FUZZ_CHECK(again);
    FUZZ_CHECK(*again == *url);
    FUZZ_CHECK(again->serialize() == serialized);
  }
  return 0;
}
