/*
 * Samples host and process statistics through a reader and turns them into a snapshot whose
 * percentages are fixed-point decimals with four fractional digits. The snapshot is then rendered
 * as Prometheus-style text lines. `LockedSystemStats` swaps in a refreshed copy under its lock and
 * runs at most one background refresh at a time. `system_stats_snapshot` fails only when the
 * process is gone, and `render_system_stats` fails only on a mount point that is not UTF-8; names
 * and versions are made valid earlier by replacement.
 */
#include "telemetry/system_stats.h"

#include <unistd.h>

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <thread>

namespace selvane::telemetry {
namespace {

// The largest mantissa of a 96-bit decimal.
constexpr __int128 kMaxMantissa = (static_cast<__int128>(1) << 96) - 1;

bool is_digits(std::string_view s) {
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

// Rounds a fraction that follows the kept digits to the even neighbour:
// returns whether the kept value must go up by one unit.
bool rounds_up(std::string_view dropped, bool kept_is_odd) {
  // Half-to-even on the digits past the fourth place: "49" is dropped, "51" and "6" round up, and
  // a lone "5" or "500" rounds up only when the kept value is odd.
  if (dropped.empty() || dropped[0] < '5') return false;
  if (dropped[0] > '5') return true;
  for (char c : dropped.substr(1))
    if (c != '0') return true;
  return kept_is_odd;
}

// Escapes backslash, double quote and newline, the characters a quoted label value may not hold
// raw.
std::string escape_label_value(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (char c : value) {
    if (c == '\\') out += "\\\\";
    else if (c == '"') out += "\\\"";
    else if (c == '\n') out += "\\n";
    else out.push_back(c);
  }
  return out;
}

class LineWriter {
 public:
  void line(std::string_view name, std::string_view value) {
    out_.append(name).append(" ").append(value).append("\n");
  }
  void line(std::string_view name, std::string_view label, std::string_view label_value,
            std::string_view value) {
    out_.append(name).append("{").append(label).append(" = \"").append(escape_label_value(label_value));
    out_.append("\"} ").append(value).append("\n");
  }
  std::string take() { return std::move(out_); }

 private:
  std::string out_;
};

std::string u64(std::uint64_t v) { return std::to_string(v); }
std::string pct(const Percent& p) { return format_double(p.to_double()); }

// Valid UTF-8 is kept; anything else becomes U+FFFD per bad byte.
std::string lossy_utf8(std::string_view text) {
  if (is_utf8(text)) return std::string(text);
  std::string out;
  // At each byte the longest valid sequence, trying four down to one bytes, is copied and skipped;
  // a byte that starts none becomes U+FFFD, so "a\xFFb" becomes a, U+FFFD, b.
  for (std::size_t i = 0; i < text.size(); ++i) {
    for (std::size_t len = 4; len >= 1; --len) {
      if (i + len <= text.size() && is_utf8(text.substr(i, len))) {
        out.append(text.substr(i, len));
        i += len - 1;
        goto next;
      }
    }
    out += "\xEF\xBF\xBD";
  next:;
  }
  return out;
}

}  // namespace

Percent Percent::of(std::uint64_t part, std::uint64_t whole) {
  // A zero whole (no memory, swap or disk size) gives the default Percent and avoids dividing by
  // zero.
  if (whole == 0) return Percent();
  // part × 10^6 ÷ whole, rounded to whole ten-thousandths of a percent.
  unsigned __int128 scaled = static_cast<unsigned __int128>(part) * 1000000u;
  unsigned __int128 quotient = scaled / whole;
  unsigned __int128 remainder = scaled % whole;
  unsigned __int128 twice = remainder * 2;
  // Ties go to even: 1 of 2000000 leaves remainder 1000000, twice that equals the whole, and
  // quotient 0 is even, so it stays 0.
  if (twice > whole || (twice == whole && (quotient & 1) == 1)) ++quotient;
  if (quotient > static_cast<unsigned __int128>(kMaxMantissa)) return Percent();
  return Percent(static_cast<__int128>(quotient));
}

Percent Percent::from_f32(float reading) {
  if (!std::isfinite(reading)) return Percent();
  // The shortest decimal digits that read back as the float, as a decimal
  // type converts it, then rounded to four places.
  char buf[64];
  // Without a precision, the shortest round-trip scientific text is written. For 12.5f that is
  // "1.25e+01": digits "125", exponent 1, two integer digits, giving "12.5". For 0.05f it is
  // "5e-02": integer_digits -1 pads one zero to give "0.05".
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, reading, std::chars_format::scientific);
  if (ec != std::errc()) return Percent();
  std::string_view text(buf, end - buf);
  bool negative = text.front() == '-';
  if (negative) text.remove_prefix(1);
  auto e = text.find('e');
  std::string digits;
  for (char c : text.substr(0, e))
    if (c != '.') digits.push_back(c);
  int exponent = 0;
  auto exp_text = text.substr(e + 1);
  if (exp_text.front() == '+') exp_text.remove_prefix(1);
  std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exponent);
  // Place the decimal point: `integer_digits` digits stand before it.
  int integer_digits = exponent + 1;
  std::string decimal;
  if (integer_digits <= 0) {
    decimal = "0." + std::string(static_cast<std::size_t>(-integer_digits), '0') + digits;
  } else if (static_cast<std::size_t>(integer_digits) >= digits.size()) {
    decimal = digits + std::string(static_cast<std::size_t>(integer_digits) - digits.size(), '0');
  } else {
    decimal = digits.substr(0, integer_digits) + "." + digits.substr(integer_digits);
  }
  return parse((negative ? "-" : "") + decimal).value_or(Percent());
}

std::optional<Percent> Percent::parse(std::string_view text) {
  bool negative = !text.empty() && text[0] == '-';
  if (negative) text.remove_prefix(1);
  auto dot = text.find('.');
  std::string_view whole = text.substr(0, dot);
  std::string_view fraction = dot == std::string_view::npos ? std::string_view() : text.substr(dot + 1);
  // A missing whole part (".5", "-") or any non-digit is refused; a missing fraction reads as
  // zero.
  if (whole.empty() || !is_digits(whole) || !is_digits(fraction)) return std::nullopt;
  while (whole.size() > 1 && whole[0] == '0') whole.remove_prefix(1);
  // Stops before the accumulation could overflow __int128; a whole part this long already exceeds
  // the 96-bit mantissa once scaled by 10^4.
  if (whole.size() > 30) return Percent();  // far beyond the mantissa
  __int128 units = 0;
  for (char c : whole) units = units * 10 + (c - '0');
  // The first four fraction digits are appended, zero-padded: "12.3" gives 123000. "12.34565"
  // gives 123456, and its dropped "5" is a tie on an even value, so it stays.
  for (std::size_t i = 0; i < 4; ++i) units = units * 10 + (i < fraction.size() ? fraction[i] - '0' : 0);
  if (fraction.size() > 4 && rounds_up(fraction.substr(4), (units & 1) == 1)) ++units;
  if (units > kMaxMantissa) return Percent();
  return Percent(negative ? -units : units);
}

std::string Percent::to_decimal_string() const {
  unsigned __int128 magnitude = units_ < 0 ? static_cast<unsigned __int128>(-units_) : units_;
  std::string digits;
  do {
    digits.insert(digits.begin(), static_cast<char>('0' + static_cast<int>(magnitude % 10)));
    magnitude /= 10;
  } while (magnitude > 0);
  while (digits.size() < 5) digits.insert(digits.begin(), '0');
  digits.insert(digits.size() - 4, ".");
  return (units_ < 0 ? "-" : "") + digits;
}

double Percent::to_double() const {
  // Parsing the decimal text gives the double nearest the exact four-place value.
  auto text = to_decimal_string();
  double value = 0;
  std::from_chars(text.data(), text.data() + text.size(), value);
  return value;
}

std::string format_double(double value) {
  // Fixed notation of the largest finite double needs about 310 characters, which the buffer
  // holds; a failure still yields "0".
  char buf[400];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed);
  if (ec != std::errc()) return "0";
  return std::string(buf, end);
}

bool is_utf8(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    auto c = static_cast<unsigned char>(text[i]);
    std::size_t len;
    std::uint32_t cp;
    if (c < 0x80) { ++i; continue; }
    // Lead bytes 110xxxxx, 1110xxxx and 11110xxx start two-, three- and four-byte sequences; any
    // other non-ASCII byte here, a stray continuation byte included, fails.
    if ((c & 0xE0) == 0xC0) { len = 2; cp = c & 0x1F; }
    else if ((c & 0xF0) == 0xE0) { len = 3; cp = c & 0x0F; }
    else if ((c & 0xF8) == 0xF0) { len = 4; cp = c & 0x07; }
    else return false;
    if (i + len > text.size()) return false;
    for (std::size_t k = 1; k < len; ++k) {
      auto cc = static_cast<unsigned char>(text[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    // Overlong forms, surrogates and values past U+10FFFF are not UTF-8.
    if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) ||
        (cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF)
      return false;
    i += len;
  }
  return true;
}

std::int32_t SystemStats::current_pid() { return static_cast<std::int32_t>(::getpid()); }

SystemStats SystemStats::sample(std::int32_t pid, std::chrono::milliseconds process_gap,
                                detail::SystemPaths paths) {
  detail::SystemReader reader(std::move(paths));
  // The process is read twice, `process_gap` apart, before the stats are returned; the physical
  // core count is read once and kept with them.
  reader.refresh_process(pid);
  std::this_thread::sleep_for(process_gap);
  reader.refresh_process(pid);
  auto cores = reader.physical_core_count();
  return SystemStats(std::move(reader), pid, cores);
}

void SystemStats::refresh() {
  reader_.refresh_process(pid_);
  reader_.refresh_memory();
  reader_.refresh_cpus();
  reader_.refresh_disks();
}

void LockedSystemStats::refresh() {
  // The copy is refreshed outside `mutex_`, so the exclusive lock is held only for the swap and
  // readers keep the old figures during the slow reads.
  SystemStats next = read([](const SystemStats& current) { return current; });
  next.refresh();
  {
    std::unique_lock lock(mutex_);
    stats_ = std::move(next);
  }
  std::lock_guard lock(refresh_mutex_);
  last_refresh_ = std::chrono::steady_clock::now();
}

void LockedSystemStats::refresh_in_background_if_older_than(std::chrono::steady_clock::duration min_age) {
  // Acts only when the object is owned by a shared_ptr; otherwise the lock yields null and nothing
  // happens. The thread keeps `self` alive until it finishes.
  auto self = weak_from_this().lock();
  if (!self) return;
  {
    std::lock_guard lock(refresh_mutex_);
    // `refreshing_` limits this to one background refresh at a time, and the thread clears it
    // after `refresh` has stamped `last_refresh_`. With min_age 5 s and a refresh 3 s ago, the
    // call returns at once.
    if (refreshing_ || std::chrono::steady_clock::now() - last_refresh_ < min_age) return;
    refreshing_ = true;
  }
  std::thread([self] {
    self->refresh();
    std::lock_guard lock(self->refresh_mutex_);
    self->refreshing_ = false;
  }).detach();
}

util::Result<SystemStatsSnapshot, SystemStatsError> system_stats_snapshot(const SystemStats& stats) {
  const auto& reader = stats.reader();
  SystemStatsSnapshot s;

  std::uint64_t index = 0;
  // CPUs are keyed 0, 1, 2… in the reader's order, so `cpu_count` equals the number the reader
  // lists.
  for (const auto& cpu : reader.cpus()) s.cpu[index++] = CpuStats{cpu.frequency_mhz, Percent::from_f32(cpu.usage)};
  s.cpu_count = s.cpu.size();

  auto cores = stats.physical_core_count();
  // The count kept at sampling is used first, then a fresh reading, then 1.
  if (!cores) cores = reader.physical_core_count();
  s.cpu_physical_core_count = cores.value_or(1);

  const auto* process = reader.process(stats.pid());
  if (process == nullptr) return SystemStatsError{system_stats_error::ProcessNotFound{stats.pid()}};
  const auto& memory = reader.memory();
  s.application.pid = stats.pid();
  s.application.name = lossy_utf8(process->name);
  s.application.cpu_usage = Percent::from_f32(process->cpu_usage);
  s.application.memory.size = process->resident_memory;
  s.application.memory.usage = Percent::of(process->resident_memory, memory.total);

  // Available is clamped to the total so used cannot wrap: total 16 and available 4 give used 12,
  // free 4 and 75.0000%; an available above the total gives used 0.
  std::uint64_t used = memory.total - std::min(memory.available, memory.total);
  s.memory.system = MemoryUsage{memory.total, memory.total - used, Percent::of(used, memory.total)};
  std::uint64_t swap_used = memory.swap_total - std::min(memory.swap_free, memory.swap_total);
  s.memory.swap =
      MemoryUsage{memory.swap_total, memory.swap_total - swap_used, Percent::of(swap_used, memory.swap_total)};

  auto load = reader.load_average();
  s.load_average = LoadAverage{load.one, load.five, load.fifteen};
  s.host = HostStats{lossy_utf8(reader.long_os_version()), lossy_utf8(reader.kernel_version()),
                     reader.uptime_seconds()};

  for (const auto& disk : reader.disks()) {
    std::uint64_t disk_used = disk.total - std::min(disk.available, disk.total);
    // Free is the reader's available figure as given, while usage comes from the clamped used. A
    // second disk with the same mount point replaces the first.
    s.disk[disk.mount_point] = DiskStats{disk.total, disk.available, Percent::of(disk_used, disk.total)};
  }
  return s;
}

util::Result<std::string, RenderError> render_system_stats(const SystemStatsSnapshot& s) {
  for (const auto& [mount, disk] : s.disk)
    if (!is_utf8(mount)) return RenderError{render_error::InvalidPath{}};

  LineWriter w;
  w.line("system_application_pid", std::to_string(s.application.pid));
  // Text values go in the label with the sample value fixed at 1.
  w.line("system_application_name", "path", s.application.name, "1");
  w.line("system_application_cpu_usage", pct(s.application.cpu_usage));
  w.line("system_memory_size", "type", "application", u64(s.application.memory.size));
  if (s.application.memory.free) w.line("system_memory_free", "type", "application", u64(*s.application.memory.free));
  w.line("system_memory_usage", "type", "application", pct(s.application.memory.usage));
  // System and swap get the same three lines as the application, each labelled by its type; a free
  // line is written only when the figure is set.
  for (auto [type, usage] : {std::pair{"system", &s.memory.system}, std::pair{"swap", &s.memory.swap}}) {
    w.line("system_memory_size", "type", type, u64(usage->size));
    if (usage->free) w.line("system_memory_free", "type", type, u64(*usage->free));
    w.line("system_memory_usage", "type", type, pct(usage->usage));
  }
  w.line("system_load_average_1", format_double(s.load_average.one));
  w.line("system_load_average_5", format_double(s.load_average.five));
  w.line("system_load_average_15", format_double(s.load_average.fifteen));
  w.line("system_host_os_version", "path", s.host.os_version, "1");
  w.line("system_host_kernel_version", "path", s.host.kernel_version, "1");
  w.line("system_host_uptime", u64(s.host.uptime));
  for (const auto& [mount, disk] : s.disk) {
    w.line("system_disk_size", "path", mount, u64(disk.size));
    w.line("system_disk_free", "path", mount, u64(disk.free));
    w.line("system_disk_usage", "path", mount, pct(disk.usage));
  }
  w.line("system_cpu_physical_core_count", u64(s.cpu_physical_core_count));
  w.line("system_cpu_count", u64(s.cpu_count));
  for (const auto& [id, cpu] : s.cpu) {
    w.line("system_cpu_frequency", "id", u64(id), u64(cpu.frequency));
    w.line("system_cpu_usage", "id", u64(id), pct(cpu.usage));
  }
  return w.take();
}

}  // namespace selvane::telemetry
