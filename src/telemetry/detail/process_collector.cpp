/*
 * Reports the seven standard Prometheus process metrics for the running process, rebuilt on each
 * Collect from /proc/self/stat, /proc/self/fd, the open-file limit and the boot time in
 * /proc/stat. Collect splits the stat record after the name and reads fields by position, and
 * single wraps each figure as an unlabelled counter or gauge family. family_names lists the same
 * seven names in the order Collect emits them. Missing or unparsable fields come out as 0, and an
 * unreadable stat record yields no families at all.
 */
#include "telemetry/detail/process_collector.h"

#include <sys/resource.h>
#include <unistd.h>

#include <charconv>
#include <filesystem>
#include <string_view>

#include "telemetry/detail/system_reader.h"

namespace selvane::telemetry::detail {
namespace {

prometheus::MetricFamily single(std::string name, std::string help, prometheus::MetricType type, double value) {
  prometheus::MetricFamily family{std::move(name), std::move(help), type, {}};
  prometheus::ClientMetric metric;
  if (type == prometheus::MetricType::Counter) metric.counter.value = value;
  else metric.gauge.value = value;
  family.metric.push_back(std::move(metric));
  return family;
}

// An absent or unparsable token gives 0, because from_chars leaves v untouched on failure.
double field(const std::vector<std::string_view>& fields, std::size_t index) {
  if (index >= fields.size()) return 0;
  double v = 0;
  std::from_chars(fields[index].data(), fields[index].data() + fields[index].size(), v);
  return v;
}

std::vector<std::string_view> split(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && (text[i] == ' ' || text[i] == '\n')) ++i;
    std::size_t start = i;
    while (i < text.size() && text[i] != ' ' && text[i] != '\n') ++i;
    if (i > start) out.push_back(text.substr(start, i - start));
  }
  return out;
}

double boot_time() {
  auto stat = read_file("/proc/stat");
  if (!stat) return 0;
  auto pos = stat->find("\nbtime ");
  if (pos == std::string::npos) return 0;
  // Skips the 7 characters of "\nbtime " and parses the first token in the next 24 characters.
  return field(split(std::string_view(*stat).substr(pos + 7, 24)), 0);
}

}  // namespace

std::vector<std::string> ProcessCollector::family_names() {
  return {"process_cpu_seconds_total",     "process_open_fds",           "process_max_fds",
          "process_virtual_memory_bytes",  "process_resident_memory_bytes", "process_start_time_seconds",
          "process_threads"};
}

std::vector<prometheus::MetricFamily> ProcessCollector::Collect() const {
  using prometheus::MetricType;
  std::vector<prometheus::MetricFamily> out;
  auto stat = read_file("/proc/self/stat");
  if (!stat) return out;
  // The last ')' ends the process name, which may itself contain blanks or parentheses, so
  // counting fields from there keeps the indices fixed.
  auto close = stat->rfind(')');
  if (close == std::string::npos) return out;
  // Fields after the name: index 0 is field 3 (state) of proc(5).
  auto f = split(std::string_view(*stat).substr(close + 1));
  const double ticks = static_cast<double>(::sysconf(_SC_CLK_TCK));
  const double page = static_cast<double>(::sysconf(_SC_PAGESIZE));

  std::size_t open_fds = 0;
  std::error_code ec;
  // The error_code overloads end the count instead of throwing when the directory cannot be read.
  for (auto it = std::filesystem::directory_iterator("/proc/self/fd", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec))
    ++open_fds;
  struct rlimit limit {};
  double max_fds = ::getrlimit(RLIMIT_NOFILE, &limit) == 0 ? static_cast<double>(limit.rlim_cur) : 0;

  out.push_back(single("process_cpu_seconds_total", "Total user and system CPU time spent in seconds.",
                       MetricType::Counter, (field(f, 11) + field(f, 12)) / ticks));
  out.push_back(single("process_open_fds", "Number of open file descriptors.", MetricType::Gauge,
                       static_cast<double>(open_fds)));
  out.push_back(single("process_max_fds", "Maximum number of open file descriptors.", MetricType::Gauge, max_fds));
  out.push_back(single("process_virtual_memory_bytes", "Virtual memory size in bytes.", MetricType::Gauge,
                       field(f, 20)));
  out.push_back(single("process_resident_memory_bytes", "Resident memory size in bytes.", MetricType::Gauge,
                       field(f, 21) * page));
  out.push_back(single("process_start_time_seconds", "Start time of the process since unix epoch in seconds.",
                       MetricType::Gauge, boot_time() + field(f, 19) / ticks));
  out.push_back(single("process_threads", "Number of OS threads in the process.", MetricType::Gauge, field(f, 17)));
  return out;
}

}  // namespace selvane::telemetry::detail
