#pragma once
// A small reader of the host and process figures that Linux publishes under
// /proc, /sys and /etc, and of disk space through statvfs. It keeps the last
// sample of each figure; CPU usages are computed between two samples, so the
// first sample of a CPU or of a process reports 0.
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace selvane::telemetry::detail {

struct DiskSpace {
  std::uint64_t total = 0;      // bytes
  std::uint64_t available = 0;  // bytes
};

// The space of the file system mounted at a path; nullopt when it cannot be
// read. It blocks for as long as the file system does (a hung network mount).
using DiskSpaceReader = std::function<std::optional<DiskSpace>(const std::string& mount_point)>;

// statvfs.
std::optional<DiskSpace> read_disk_space(const std::string& mount_point);

// Where the reader looks; tests point it at a fixture tree.
struct SystemPaths {
  std::string proc = "/proc";
  std::string sys_cpu = "/sys/devices/system/cpu";
  std::vector<std::string> os_release = {"/etc/os-release", "/usr/lib/os-release"};
  DiskSpaceReader disk_space = read_disk_space;
};

struct MemorySample {
  std::uint64_t total = 0;      // bytes
  std::uint64_t available = 0;  // bytes
  std::uint64_t swap_total = 0;
  std::uint64_t swap_free = 0;
};

struct CpuTimes {
  std::uint64_t busy = 0;
  std::uint64_t total = 0;
};

struct CpuSample {
  std::uint64_t frequency_mhz = 0;
  float usage = 0;  // percent of this CPU since the previous sample
  CpuTimes times;
};

struct DiskSample {
  std::string mount_point;  // raw bytes, as the kernel reports them
  std::uint64_t total = 0;  // bytes
  std::uint64_t available = 0;
};

struct ProcessSample {
  std::string name;
  float cpu_usage = 0;  // percent of one CPU since the previous sample; above 100 on several
  std::uint64_t resident_memory = 0;  // bytes
  std::uint64_t cpu_ticks = 0;
  std::chrono::steady_clock::time_point sampled_at;
};

struct LoadAverages {
  double one = 0, five = 0, fifteen = 0;
};

class SystemReader {
 public:
  explicit SystemReader(SystemPaths paths = {});

  void refresh_memory();
  void refresh_cpus();
  void refresh_disks();
  // Re-reads one process; a process that cannot be read leaves the table.
  void refresh_process(std::int32_t pid);

  const MemorySample& memory() const { return memory_; }
  const std::vector<CpuSample>& cpus() const { return cpus_; }
  const std::vector<DiskSample>& disks() const { return disks_; }
  const ProcessSample* process(std::int32_t pid) const;

  // Read afresh on every call.
  LoadAverages load_average() const;
  std::string long_os_version() const;  // "Linux <version> <name>"
  std::string kernel_version() const;
  std::uint64_t uptime_seconds() const;
  std::optional<std::uint64_t> physical_core_count() const;

 private:
  std::uint64_t cpu_frequency(std::size_t index) const;

  SystemPaths paths_;
  MemorySample memory_;
  std::vector<CpuSample> cpus_;
  std::vector<DiskSample> disks_;
  std::map<std::int32_t, ProcessSample> processes_;
};

// Reads a whole (small) file; nullopt when it cannot be read.
std::optional<std::string> read_file(const std::string& path);

}  // namespace selvane::telemetry::detail
