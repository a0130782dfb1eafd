/*
 * Keeps one process-wide directive list and one shared standard-error sink behind a mutex.
 * logger() creates and registers each named logger on that sink, with its level taken from the
 * directives. init_logging and set_log_directives replace the list and reapply the levels to every
 * logger registered with spdlog. init_logging also swaps in a new sink, so loggers created before
 * it still pick up the chosen colour mode.
 */
#include "util/log.h"

#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/stdout_color_sinks.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace selvane::util {
namespace {

// Upper-case level padded to five columns: "INFO ", "ERROR".
class LevelFlag final : public spdlog::custom_flag_formatter {
 public:
  // The names are indexed by spdlog's level order (trace through off), so critical also prints as
  // "ERROR".
  void format(const spdlog::details::log_msg& msg, const std::tm&, spdlog::memory_buf_t& dest) override {
    static constexpr std::string_view kNames[] = {"TRACE", "DEBUG", "INFO ", "WARN ", "ERROR", "ERROR", "OFF  "};
    auto name = kNames[static_cast<int>(msg.level)];
    dest.append(name.data(), name.data() + name.size());
  }
  std::unique_ptr<custom_flag_formatter> clone() const override { return std::make_unique<LevelFlag>(); }
};

struct LogState {
  std::mutex mutex;
  // Starts as a single default of info, so loggers made before init_logging log at info.
  std::vector<LogDirective> directives{{"", spdlog::level::info}};
  std::shared_ptr<spdlog::sinks::stderr_color_sink_mt> sink;
};

// A function-local static is built on first use, whichever caller comes first.
LogState& state() {
  static LogState s;
  return s;
}

std::optional<spdlog::level::level_enum> parse_level(std::string_view text) {
  std::string lower(text);
  // Matching ignores case, so "WARN" is accepted, but "warning" is not.
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  if (lower == "trace") return spdlog::level::trace;
  if (lower == "debug") return spdlog::level::debug;
  if (lower == "info") return spdlog::level::info;
  if (lower == "warn") return spdlog::level::warn;
  if (lower == "error") return spdlog::level::err;
  if (lower == "off") return spdlog::level::off;
  return std::nullopt;
}

std::shared_ptr<spdlog::sinks::stderr_color_sink_mt> make_sink(spdlog::color_mode mode) {
  auto sink = std::make_shared<spdlog::sinks::stderr_color_sink_mt>(mode);
  auto formatter = std::make_unique<spdlog::pattern_formatter>(spdlog::pattern_time_type::utc);
  // The custom '*' flag prints the LevelFlag name, %^...%$ marks the coloured span, and timestamps
  // are in UTC.
  formatter->add_flag<LevelFlag>('*').set_pattern("[%Y-%m-%dT%H:%M:%SZ %^%*%$ %n] %v");
  sink->set_formatter(std::move(formatter));
  return sink;
}

// Caller holds the state mutex.
void apply_locked(LogState& s) {
  // Creates a sink with automatic colour if none exists yet.
  if (!s.sink) s.sink = make_sink(spdlog::color_mode::automatic);
  spdlog::apply_all([&](const std::shared_ptr<spdlog::logger>& l) {
    l->set_level(level_for(s.directives, l->name()));
  });
}

}  // namespace

std::vector<LogDirective> parse_log_directives(std::string_view spec) {
  std::vector<LogDirective> out;
  while (!spec.empty()) {
    auto comma = spec.find(',');
    std::string_view item = spec.substr(0, comma);
    // Advances past the comma; the last item takes the rest of the text.
    spec = comma == std::string_view::npos ? std::string_view{} : spec.substr(comma + 1);
    while (!item.empty() && item.front() == ' ') item.remove_prefix(1);
    while (!item.empty() && item.back() == ' ') item.remove_suffix(1);
    // Empty items, as in "info,,debug" or " , ", are skipped.
    if (item.empty()) continue;
    auto eq = item.find('=');
    // An item without '=' is either a level, such as "debug" giving {"", debug}, or a bare target,
    // such as "selvane::x" giving {"selvane::x", trace}.
    if (eq == std::string_view::npos) {
      if (auto level = parse_level(item)) {
        out.push_back({"", *level});
      } else {
        out.push_back({std::string(item), spdlog::level::trace});
      }
    } else if (auto level = parse_level(item.substr(eq + 1))) {
      out.push_back({std::string(item.substr(0, eq)), *level});
    }
  }
  return out;
}

std::vector<LogDirective> merge_log_directives(std::vector<LogDirective> env,
                                               const std::vector<LogDirective>& program) {
  // The order of env is kept. Each program entry overwrites the level of the first env entry with
  // the same target, or is appended.
  for (const auto& d : program) {
    auto same = std::find_if(env.begin(), env.end(), [&](const LogDirective& e) { return e.target == d.target; });
    if (same != env.end()) {
      same->level = d.level;
    } else {
      env.push_back(d);
    }
  }
  return env;
}

spdlog::level::level_enum level_for(const std::vector<LogDirective>& directives, std::string_view target) {
  const LogDirective* best = nullptr;
  for (const auto& d : directives) {
    // Plain string-prefix match: the empty target matches everything, and "selvane::" matches
    // "selvane::x" but not "selvane".
    if (!target.starts_with(d.target)) continue;
    // Using >= lets a later directive of equal length win, so duplicate targets resolve to the
    // last one.
    if (!best || d.target.size() >= best->target.size()) best = &d;
  }
  return best ? best->level : spdlog::level::info;
}

std::vector<LogDirective> program_log_directives() {
  // Because these are merged over the environment, SELVANE_LOG cannot change the default or the
  // levels for "selvane::" and the node client target; it can only add other targets.
  return {{"", spdlog::level::info},
          {"selvane::", spdlog::level::trace},
          {std::string(kBitcoinNodeClientTarget), spdlog::level::trace}};
}

void init_logging() {
  std::vector<LogDirective> env;
  if (const char* spec = std::getenv("SELVANE_LOG")) env = parse_log_directives(spec);
  spdlog::color_mode mode = spdlog::color_mode::automatic;
  if (const char* style = std::getenv("SELVANE_LOG_STYLE")) {
    std::string_view s(style);
    if (s == "always") mode = spdlog::color_mode::always;
    if (s == "never") mode = spdlog::color_mode::never;
  }
  auto& s = state();
  std::lock_guard lock(s.mutex);
  s.directives = merge_log_directives(std::move(env), program_log_directives());
  s.sink = make_sink(mode);
  // Points every existing logger at the new sink only, so loggers registered earlier use the new
  // colour mode.
  spdlog::apply_all([&](const std::shared_ptr<spdlog::logger>& l) {
    l->sinks().assign(1, s.sink);
  });
  apply_locked(s);
}

void set_log_directives(std::vector<LogDirective> directives) {
  auto& s = state();
  std::lock_guard lock(s.mutex);
  s.directives = std::move(directives);
  apply_locked(s);
}

void flush_logs() {
  spdlog::apply_all([](const std::shared_ptr<spdlog::logger>& l) { l->flush(); });
  // Passing null flushes every open C output stream.
  std::fflush(nullptr);
}

std::shared_ptr<spdlog::logger> logger(std::string_view target) {
  auto& s = state();
  std::lock_guard lock(s.mutex);
  std::string name(target);
  // An already registered logger of that name is returned as is; its level is not reset here.
  if (auto existing = spdlog::get(name)) return existing;
  if (!s.sink) s.sink = make_sink(spdlog::color_mode::automatic);
  auto l = std::make_shared<spdlog::logger>(name, s.sink);
  l->set_level(level_for(s.directives, name));
  // Registration lets apply_all reach this logger on later directive changes.
  spdlog::register_logger(l);
  return l;
}

}  // namespace selvane::util
