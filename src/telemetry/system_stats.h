#pragma once
// Host and process statistics: the sampling state kept behind a read-write
// lock, the snapshot taken for each GET /metrics, and its "system_*" lines.
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "telemetry/detail/system_reader.h"
#include "util/error.h"
#include "util/result.h"

namespace selvane::telemetry {

// A percent as a decimal number rounded to four places, ties to the even
// digit. Division by zero and overflow (beyond a 96-bit mantissa) give 0.
class Percent {
 public:
  Percent() = default;
  // part ÷ whole × 100.
  static Percent of(std::uint64_t part, std::uint64_t whole);
  // A reading in percent; a non-finite reading gives 0.
  static Percent from_f32(float reading);
  // From decimal text such as "12.34567" (tests and fixed figures).
  static std::optional<Percent> parse(std::string_view text);

  double to_double() const;
  std::string to_decimal_string() const;  // four places: "12.3457"
  friend bool operator==(const Percent&, const Percent&) = default;

 private:
  explicit Percent(__int128 units) : units_(units) {}
  __int128 units_ = 0;  // ten-thousandths of a percent
};

struct MemoryUsage {
  std::uint64_t size = 0;
  std::optional<std::uint64_t> free;
  Percent usage;
};

struct ApplicationStats {
  std::int32_t pid = 0;
  std::string name;
  Percent cpu_usage;
  MemoryUsage memory;  // without free
};

struct MemoryStats {
  MemoryUsage system;
  MemoryUsage swap;
};

struct LoadAverage {
  double one = 0, five = 0, fifteen = 0;
};

struct HostStats {
  std::string os_version;
  std::string kernel_version;
  std::uint64_t uptime = 0;
};

struct DiskStats {
  std::uint64_t size = 0;
  std::uint64_t free = 0;
  Percent usage;
};

struct CpuStats {
  std::uint64_t frequency = 0;  // MHz
  Percent usage;
};

struct SystemStatsSnapshot {
  ApplicationStats application;
  MemoryStats memory;
  LoadAverage load_average;
  HostStats host;
  std::map<std::string, DiskStats> disk;  // by mount point
  std::uint64_t cpu_physical_core_count = 1;
  std::uint64_t cpu_count = 0;
  std::map<std::uint64_t, CpuStats> cpu;  // by 0-based CPU index
};

namespace system_stats_error {
// The own process is missing from the process table.
struct ProcessNotFound {
  static constexpr std::string_view name = "ProcessNotFound";
  std::int32_t pid;
  std::string display() const { return "process " + std::to_string(pid) + " not found"; }
  std::string debug(bool) const { return "ProcessNotFound(Pid(" + std::to_string(pid) + "))"; }
};
}  // namespace system_stats_error
struct SystemStatsError : util::ErrorEnum<SystemStatsError, system_stats_error::ProcessNotFound> {
  using ErrorEnum::ErrorEnum;
};

namespace render_error {
using InvalidPath = util::Unit<"InvalidPath", "path contains invalid UTF-8 characters">;
}
struct RenderError : util::ErrorEnum<RenderError, render_error::InvalidPath> {
  using ErrorEnum::ErrorEnum;
};

// The sampling state: the reader with its latest samples and the own process.
class SystemStats {
 public:
  // Samples memory, CPUs and disks, then the process `pid` twice, `process_gap`
  // apart, so that its CPU usage spans two samples.
  static SystemStats sample(std::int32_t pid = current_pid(),
                            std::chrono::milliseconds process_gap = std::chrono::milliseconds(100),
                            detail::SystemPaths paths = {});

  // Re-reads the own process, memory, CPU usage and frequency, and the disks.
  void refresh();

  std::int32_t pid() const { return pid_; }
  std::optional<std::uint64_t> physical_core_count() const { return physical_cores_; }
  const detail::SystemReader& reader() const { return reader_; }

  static std::int32_t current_pid();

 private:
  SystemStats(detail::SystemReader reader, std::int32_t pid, std::optional<std::uint64_t> cores)
      : physical_cores_(cores), reader_(std::move(reader)), pid_(pid) {}

  std::optional<std::uint64_t> physical_cores_;
  detail::SystemReader reader_;
  std::int32_t pid_;
};

// SystemStats behind its read-write lock, with the time of its last refresh.
// Sampling reads every mount, and a hung network mount blocks it for as long
// as it hangs: it works on a copy outside the lock, which is held for writing
// only to put the new samples in place, so readers never wait on a file system.
class LockedSystemStats : public std::enable_shared_from_this<LockedSystemStats> {
 public:
  explicit LockedSystemStats(SystemStats stats)
      : stats_(std::move(stats)), last_refresh_(std::chrono::steady_clock::now()) {}

  // Samples afresh and puts the samples in place.
  void refresh();
  // Without waiting: when the last refresh is at least `min_age` old and no
  // refresh is under way, starts one on a thread of its own (which keeps
  // this object alive). Readers see the last samples until it is done. Only
  // for an object owned by a shared_ptr; otherwise nothing happens.
  void refresh_in_background_if_older_than(std::chrono::steady_clock::duration min_age);

  // Runs `f` with the statistics under the read lock.
  template <class F>
  auto read(F&& f) const {
    std::shared_lock lock(mutex_);
    return f(stats_);
  }

 private:
  mutable std::shared_mutex mutex_;
  SystemStats stats_;
  std::mutex refresh_mutex_;  // guards the two below
  std::chrono::steady_clock::time_point last_refresh_;
  bool refreshing_ = false;
};

// The snapshot of one request: the last samples, plus load averages,
// versions, host uptime and an unknown core count read now.
util::Result<SystemStatsSnapshot, SystemStatsError> system_stats_snapshot(const SystemStats& stats);

// The "system_*" lines of a snapshot in the Prometheus text format.
util::Result<std::string, RenderError> render_system_stats(const SystemStatsSnapshot& snapshot);

// Shortest decimal text that reads back as `value`, never in exponent form.
std::string format_double(double value);

// Whether `text` is well-formed UTF-8.
bool is_utf8(std::string_view text);

}  // namespace selvane::telemetry
