/*
 * Parses the Linux text interfaces behind SystemReader and read_file, finding every file through
 * SystemPaths and disk space through an injected reader. The refresh calls replace the stored
 * memory, CPU, disk and per-process samples. CPU and process usage are the difference from the
 * sample stored before, so the refresh order of each CPU and pid matters. Other queries re-read
 * their file on each call and fall back to zero, empty or nullopt when a file or field is missing.
 * Local helpers split text into lines and tokens and parse numbers without throwing.
 */
#include "telemetry/detail/system_reader.h"

#include <sys/statvfs.h>
#include <unistd.h>

#include <charconv>
#include <cmath>
#include <fstream>
#include <set>
#include <sstream>
#include <string_view>
#include <utility>

namespace selvane::telemetry::detail {
namespace {

// Splits only on blanks and tabs, so a newline stays inside the last token; the parsers below stop
// at it, so "0.52\n" still reads as 0.52.
std::vector<std::string_view> split_ws(std::string_view line) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    std::size_t start = i;
    while (i < line.size() && line[i] != ' ' && line[i] != '\t') ++i;
    if (i > start) out.push_back(line.substr(start, i - start));
  }
  return out;
}

// A trailing newline adds no empty line, but a blank line between two others yields an empty view,
// which cpuinfo_blocks uses as a separator.
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    out.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

// Parses the leading digits; text that does not begin with a digit, or a value past 64 bits, gives
// 0.
std::uint64_t to_u64(std::string_view text) {
  std::uint64_t v = 0;
  std::from_chars(text.data(), text.data() + text.size(), v);
  return v;
}

// Unparsable text and infinities or NaN all give 0, so callers store only finite values.
double to_double(std::string_view text) {
  double v = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || !std::isfinite(v)) return 0;
  return v;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\n' || s.back() == '\r'))
    s.remove_suffix(1);
  return s;
}

// "key: value" pairs of /proc/cpuinfo, one map per processor.
std::vector<std::map<std::string, std::string>> cpuinfo_blocks(const std::string& text) {
  std::vector<std::map<std::string, std::string>> blocks;
  bool open = false;
  for (auto line : lines_of(text)) {
    auto colon = line.find(':');
    if (colon == std::string_view::npos) {
      open = false;
      continue;
    }
    auto key = std::string(trim(line.substr(0, colon)));
    auto value = std::string(trim(line.substr(colon + 1)));
    // A block opens on a "processor" key or on the first key after a line without a colon. So
    // processor: 0, cpu MHz: 2400, a blank line, then processor: 1 gives two maps.
    if (key == "processor" || !open) {
      blocks.emplace_back();
      open = true;
    }
    blocks.back()[key] = value;
  }
  return blocks;
}

// Mount points in /proc/mounts escape blanks, tabs, newlines and backslashes
// as three octal digits.
std::string unescape_mount(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\' && i + 3 < text.size()) {
      auto digits = text.substr(i + 1, 3);
      bool octal = digits.size() == 3;
      for (char c : digits) octal = octal && c >= '0' && c <= '7';
      if (octal) {
        // Three octal digits make one byte: \040 is 0*64 + 4*8 + 0 = 32, a blank.
        out.push_back(static_cast<char>((digits[0] - '0') * 64 + (digits[1] - '0') * 8 + (digits[2] - '0')));
        i += 3;
        continue;
      }
    }
    out.push_back(text[i]);
  }
  return out;
}

// File systems that hold no disk space of their own.
bool is_virtual_fs(std::string_view type) {
  static const std::set<std::string_view> kVirtual = {
      "proc",     "sysfs",       "tmpfs",      "devtmpfs", "devpts",     "cgroup",  "cgroup2",
      "mqueue",   "debugfs",     "tracefs",    "securityfs", "pstore",   "bpf",     "autofs",
      "hugetlbfs", "fusectl",    "configfs",   "binfmt_misc", "nsfs",    "ramfs",   "rpc_pipefs",
      "efivarfs", "fuse.gvfsd-fuse", "fuse.portal", "selinuxfs"};
  return kVirtual.contains(type);
}

std::optional<std::string> os_release_value(const std::string& text, std::string_view key) {
  for (auto line : lines_of(text)) {
    // Only KEY= at the start of a line matches, and the first match wins. One pair of matching
    // quotes is stripped, so VERSION_ID="12" gives 12.
    if (line.size() > key.size() && line.substr(0, key.size()) == key && line[key.size()] == '=') {
      auto value = trim(line.substr(key.size() + 1));
      if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front())
        value = value.substr(1, value.size() - 2);
      return std::string(value);
    }
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  // An empty file yields an empty string; nullopt comes only from a failed open or a stream error.
  if (in.bad()) return std::nullopt;
  return text.str();
}

std::optional<DiskSpace> read_disk_space(const std::string& mount_point) {
  struct statvfs st {};
  if (::statvfs(mount_point.c_str(), &st) != 0) return std::nullopt;
  // Block counts times fragment size, so 1000 available blocks of 4096 bytes give 4096000;
  // f_bavail is the space left to unprivileged users.
  return DiskSpace{static_cast<std::uint64_t>(st.f_blocks) * st.f_frsize,
                   static_cast<std::uint64_t>(st.f_bavail) * st.f_frsize};
}

SystemReader::SystemReader(SystemPaths paths) : paths_(std::move(paths)) {
  refresh_memory();
  refresh_cpus();
  refresh_disks();
}

void SystemReader::refresh_memory() {
  MemorySample m;
  auto text = read_file(paths_.proc + "/meminfo");
  if (text) {
    std::optional<std::uint64_t> available;
    std::uint64_t free = 0;
    for (auto line : lines_of(*text)) {
      auto fields = split_ws(line);
      if (fields.size() < 2) continue;
      // meminfo reports kB, so MemTotal: 2048 kB becomes 2097152 bytes.
      std::uint64_t bytes = to_u64(fields[1]) * 1024;
      if (fields[0] == "MemTotal:") m.total = bytes;
      else if (fields[0] == "MemAvailable:") available = bytes;
      else if (fields[0] == "MemFree:") free = bytes;
      else if (fields[0] == "SwapTotal:") m.swap_total = bytes;
      else if (fields[0] == "SwapFree:") m.swap_free = bytes;
    }
    m.available = available.value_or(free);
  }
  // Replaced even when the file is unreadable, which leaves an all-zero sample.
  memory_ = m;
}

void SystemReader::refresh_cpus() {
  auto text = read_file(paths_.proc + "/stat");
  std::vector<CpuTimes> times;
  if (text) {
    for (auto line : lines_of(*text)) {
      auto fields = split_ws(line);
      // Keeps cpuN lines and skips the aggregate line named exactly "cpu"; the Nth kept line is
      // treated as CPU N.
      if (fields.empty() || fields[0].size() <= 3 || fields[0].substr(0, 3) != "cpu") continue;
      CpuTimes t;
      for (std::size_t i = 1; i < fields.size() && i <= 8; ++i) {
        std::uint64_t v = to_u64(fields[i]);
        t.total += v;
        if (i != 4 && i != 5) t.busy += v;  // idle and iowait are not busy
      }
      times.push_back(t);
    }
  }
  std::vector<CpuSample> next(times.size());
  for (std::size_t i = 0; i < times.size(); ++i) {
    next[i].times = times[i];
    if (i < cpus_.size()) {
      const auto& prev = cpus_[i].times;
      // Busy share of the ticks since the previous sample: busy 100 to 150 and total 400 to 600
      // give 50/200 = 25%. A total that did not grow, busy ticks that went back, or a CPU new
      // since the last refresh leaves usage 0.
      if (times[i].total > prev.total && times[i].busy >= prev.busy) {
        next[i].usage = static_cast<float>(
            static_cast<double>(times[i].busy - prev.busy) / static_cast<double>(times[i].total - prev.total) * 100.0);
      }
    }
    next[i].frequency_mhz = cpu_frequency(i);
  }
  cpus_ = std::move(next);
}

std::uint64_t SystemReader::cpu_frequency(std::size_t index) const {
  // scaling_cur_freq holds kHz, so 2400000 becomes 2400 MHz; without that file, cpuinfo is re-read
  // for each such CPU.
  auto khz = read_file(paths_.sys_cpu + "/cpu" + std::to_string(index) + "/cpufreq/scaling_cur_freq");
  if (khz) return to_u64(trim(*khz)) / 1000;
  auto info = read_file(paths_.proc + "/cpuinfo");
  if (!info) return 0;
  auto blocks = cpuinfo_blocks(*info);
  if (index >= blocks.size()) return 0;
  auto it = blocks[index].find("cpu MHz");
  if (it == blocks[index].end()) return 0;
  return static_cast<std::uint64_t>(to_double(it->second));
}

void SystemReader::refresh_disks() {
  std::vector<DiskSample> disks;
  auto text = read_file(paths_.proc + "/mounts");
  if (text) {
    for (auto line : lines_of(*text)) {
      auto fields = split_ws(line);
      if (fields.size() < 3 || is_virtual_fs(fields[2])) continue;
      DiskSample d;
      d.mount_point = unescape_mount(fields[1]);
      // The injected reader may block, and mounts it cannot measure are left out rather than kept
      // at zero.
      auto space = paths_.disk_space(d.mount_point);
      if (!space) continue;
      d.total = space->total;
      d.available = space->available;
      disks.push_back(std::move(d));
    }
  }
  disks_ = std::move(disks);
}

void SystemReader::refresh_process(std::int32_t pid) {
  const std::string dir = paths_.proc + "/" + std::to_string(pid);
  auto stat = read_file(dir + "/stat");
  auto statm = read_file(dir + "/statm");
  // The name lies between the first '(' and the last ')', so a name containing parentheses still
  // parses.
  auto close = stat ? stat->rfind(')') : std::string::npos;
  auto open = stat ? stat->find('(') : std::string::npos;
  if (!stat || !statm || close == std::string::npos || open == std::string::npos || open > close) {
    processes_.erase(pid);
    return;
  }
  // Fields after the name start with the state (field 3); utime and stime are 14 and 15.
  auto rest = split_ws(std::string_view(*stat).substr(close + 1));
  // Thirteen tokens are needed to reach stime at index 12.
  if (rest.size() < 13) {
    processes_.erase(pid);
    return;
  }
  ProcessSample next;
  next.name = stat->substr(open + 1, close - open - 1);
  next.cpu_ticks = to_u64(rest[11]) + to_u64(rest[12]);
  next.sampled_at = std::chrono::steady_clock::now();
  auto pages = split_ws(*statm);
  static const long page_size = ::sysconf(_SC_PAGESIZE);
  if (pages.size() >= 2) next.resident_memory = to_u64(pages[1]) * static_cast<std::uint64_t>(page_size);

  auto prev = processes_.find(pid);
  // Requiring a strictly later time keeps the wall-time divisor above zero; ticks that went back
  // leave usage 0.
  if (prev != processes_.end() && next.sampled_at > prev->second.sampled_at &&
      next.cpu_ticks >= prev->second.cpu_ticks) {
    static const long ticks_per_second = ::sysconf(_SC_CLK_TCK);
    double cpu_seconds = static_cast<double>(next.cpu_ticks - prev->second.cpu_ticks) /
                         static_cast<double>(ticks_per_second);
    double wall_seconds = std::chrono::duration<double>(next.sampled_at - prev->second.sampled_at).count();
    // 50 ticks at 100 per second is 0.5 s of CPU time, which over 1 s of wall time is 50%.
    next.cpu_usage = static_cast<float>(cpu_seconds / wall_seconds * 100.0);
  }
  // Assigning into the existing node keeps its address, so a pointer from process() now sees the
  // new sample.
  processes_[pid] = std::move(next);
}

const ProcessSample* SystemReader::process(std::int32_t pid) const {
  auto it = processes_.find(pid);
  return it == processes_.end() ? nullptr : &it->second;
}

LoadAverages SystemReader::load_average() const {
  LoadAverages l;
  auto text = read_file(paths_.proc + "/loadavg");
  if (!text) return l;
  auto fields = split_ws(*text);
  if (fields.size() < 3) return l;
  l.one = to_double(fields[0]);
  l.five = to_double(fields[1]);
  l.fifteen = to_double(fields[2]);
  return l;
}

std::string SystemReader::long_os_version() const {
  std::string version, name;
  // The first readable file wins even when it lacks the keys; with no readable file the result is
  // "Linux" followed by two blanks.
  for (const auto& path : paths_.os_release) {
    auto text = read_file(path);
    if (!text) continue;
    version = os_release_value(*text, "VERSION_ID").value_or("");
    name = os_release_value(*text, "NAME").value_or("");
    break;
  }
  return "Linux " + version + " " + name;
}

std::string SystemReader::kernel_version() const {
  auto text = read_file(paths_.proc + "/sys/kernel/osrelease");
  return text ? std::string(trim(*text)) : std::string();
}

std::uint64_t SystemReader::uptime_seconds() const {
  auto text = read_file(paths_.proc + "/uptime");
  if (!text) return 0;
  auto fields = split_ws(*text);
  if (fields.empty()) return 0;
  double seconds = to_double(fields[0]);
  return seconds > 0 ? static_cast<std::uint64_t>(seconds) : 0;
}

std::optional<std::uint64_t> SystemReader::physical_core_count() const {
  auto info = read_file(paths_.proc + "/cpuinfo");
  if (!info) return std::nullopt;
  std::set<std::pair<std::string, std::string>> cores;
  for (const auto& block : cpuinfo_blocks(*info)) {
    auto core = block.find("core id");
    if (core == block.end()) continue;
    auto package = block.find("physical id");
    // Counts (package, core id) pairs, so hyperthread siblings collapse: 2 packages with 4 cores
    // of 2 threads each list 16 processors but give 8 pairs. A missing physical id counts as an
    // empty package.
    cores.emplace(package == block.end() ? std::string() : package->second, core->second);
  }
  if (cores.empty()) return std::nullopt;
  return cores.size();
}

}  // namespace selvane::telemetry::detail
