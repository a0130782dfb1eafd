#pragma once
// Logging: one named spdlog logger per target ("selvane" for the program,
// "selvanelib::<module>" for the libraries), one line per record on
// standard error.
//
// Filtering follows directives: a bare level sets the default, and
// "target=level" sets the level for targets that begin with that prefix; the
// longest matching prefix wins. Directives come from the environment
// (SELVANE_LOG, comma-separated) and from the program, whose own directives
// replace the environment's for the same target. SELVANE_LOG_STYLE picks
// colours: auto, always or never.
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <spdlog/spdlog.h>

namespace selvane::util {

// Target of the Bitcoin node client's records.
inline constexpr std::string_view kBitcoinNodeClientTarget = "selvanelib::bitcoind";

struct LogDirective {
  std::string target;  // empty: the default
  spdlog::level::level_enum level;
  friend bool operator==(const LogDirective&, const LogDirective&) = default;
};

// "info,selvanelib::wallet=debug,selvane::x" (a bare target means trace).
// Unknown levels and empty entries are skipped.
std::vector<LogDirective> parse_log_directives(std::string_view spec);

// Merges: `program` replaces entries of `env` with the same target.
std::vector<LogDirective> merge_log_directives(std::vector<LogDirective> env,
                                               const std::vector<LogDirective>& program);

// The level a record of `target` must reach under `directives` (info when
// nothing matches).
spdlog::level::level_enum level_for(const std::vector<LogDirective>& directives,
                                    std::string_view target);

// The program's own directives: default info, trace for "selvane::" and for
// the Bitcoin node client.
std::vector<LogDirective> program_log_directives();

// Reads SELVANE_LOG and SELVANE_LOG_STYLE, merges the program's directives
// and applies them to every logger, present and future.
void init_logging();
// For tests and tools: installs exactly these directives.
void set_log_directives(std::vector<LogDirective> directives);

// The logger of a target, created on first use.
std::shared_ptr<spdlog::logger> logger(std::string_view target);

// Writes out what every logger and C stream holds, for a process about to
// end without its normal teardown.
void flush_logs();

}  // namespace selvane::util
