/*
 * Covers the system-statistics side of telemetry. Percent is a fixed four-place value rounded half
 * to even; format_double prints doubles in shortest form without exponents. render_system_stats
 * turns a snapshot into text lines in a fixed order. SystemStats::sample reads figures from paths
 * described by detail::SystemPaths, and refresh() takes a further sample. FixtureTree points those
 * paths at a hand-written /proc-like tree in a temporary directory, so every figure can be traced
 * from file to snapshot. The LockedSystemStats tests show that a background refresh is skipped
 * while recent, and that readers keep getting the previous figures while a refresh is blocked.
 */
#include "telemetry/system_stats.h"

#include "telemetry/metrics.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <filesystem>
#include <future>
#include <fstream>
#include <limits>
#include <sstream>
#include <thread>

namespace selvane::telemetry {
namespace {

// Parses and unwraps; every text passed here is a valid number.
Percent pct(std::string_view text) { return Percent::parse(text).value(); }

// Each row is the exact decimal text and its expected four-place result.
TEST(Percent, RoundsToFourPlacesHalfToEven) {
  struct Case {
    std::string_view input;
    std::string_view rounded;
  };
  // Ties at the fifth place go to the even fourth digit. 0.00015 rounds up to 0.0002 because 1 is
  // odd, 0.00025 stays at 0.0002 because 2 is even, and 0.000250001 is past the tie, so it gives
  // 0.0003. 99.99995 ends in an odd 9 and carries up to 100.0000.
  for (const auto& c : std::vector<Case>{
           {"50.00005", "50.0000"},
           {"12.34567", "12.3457"},
           {"0.00015", "0.0002"},
           {"0.00025", "0.0002"},
           {"0.000250001", "0.0003"},
           {"99.99995", "100.0000"},
           {"7", "7.0000"},
       }) {
    EXPECT_EQ(pct(c.input).to_decimal_string(), c.rounded) << c.input;
  }
}

TEST(Percent, RatiosAndReadings) {
  // of(a, b) is a/b*100, so 1/3 gives 33.3333... and 2/3 gives 66.6666..., which rounds up to
  // 66.6667.
  EXPECT_EQ(Percent::of(1, 3).to_decimal_string(), "33.3333");
  EXPECT_EQ(Percent::of(2, 3).to_decimal_string(), "66.6667");
  EXPECT_EQ(Percent::of(1, 2).to_decimal_string(), "50.0000");
  // Exactly half a unit of the last place: to the even digit.
  EXPECT_EQ(Percent::of(1, 2000000).to_decimal_string(), "0.0000");
  EXPECT_EQ(Percent::of(3, 2000000).to_decimal_string(), "0.0002");
  // A zero denominator gives the default Percent, not an error.
  EXPECT_EQ(Percent::of(5, 0), Percent());
  // The ratio of two equal maxima gives exactly 100, with no overflow from the multiplication.
  EXPECT_EQ(Percent::of(UINT64_MAX, UINT64_MAX).to_decimal_string(), "100.0000");
  // A reading converts through its shortest decimal text, as a decimal type would.
  EXPECT_EQ(Percent::from_f32(0.00015f).to_decimal_string(), "0.0002");
  EXPECT_EQ(Percent::from_f32(12.34567f).to_decimal_string(), "12.3457");
  // NaN and infinity both give the default Percent.
  EXPECT_EQ(Percent::from_f32(std::numeric_limits<float>::quiet_NaN()), Percent());
  EXPECT_EQ(Percent::from_f32(std::numeric_limits<float>::infinity()), Percent());
  // Beyond a 96-bit mantissa: overflow gives 0.
  EXPECT_EQ(Percent::from_f32(1e30f), Percent());
  EXPECT_EQ(Percent::from_f32(1e20f).to_decimal_string(), "100000000000000000000.0000");
}

TEST(Percent, DoublesAreShortestAndNeverExponential) {
  // 50.00005 is stored as 50.0000, so the double is exactly 50 and prints without a fraction.
  EXPECT_EQ(format_double(pct("12.5").to_double()), "12.5");
  EXPECT_EQ(format_double(pct("50.00005").to_double()), "50");
  EXPECT_EQ(format_double(0.0), "0");
  EXPECT_EQ(format_double(0.1), "0.1");
  // Large and small magnitudes print as plain digits, never as 1e+21 or 1e-06.
  EXPECT_EQ(format_double(1e21), "1000000000000000000000");
  EXPECT_EQ(format_double(0.000001), "0.000001");
}

// Hand-set figures covering every line render_system_stats writes. The second disk key holds a
// space and double quotes to exercise escaping, and the application's second memory field is left
// empty.
SystemStatsSnapshot fixed_snapshot() {
  SystemStatsSnapshot s;
  // CPU usage 12.34567 is stored as 12.3457, which is what renders.
  s.application = {4242, "selvane", pct("12.34567"), {52428800, std::nullopt, pct("0.3125")}};
  s.memory.system = {16777216000, 4194304000, pct("75")};
  s.memory.swap = {0, 0, Percent()};
  s.load_average = {0.52, 0.58, 1.5};
  s.host = {"Linux 12 Debian GNU/Linux", "6.1.0-18-amd64", 86400};
  s.disk["/"] = {100000000000, 25000000000, pct("75")};
  s.disk["/data \"x\""] = {0, 0, Percent()};
  s.cpu_physical_core_count = 2;
  s.cpu_count = 2;
  // 50.00005 is stored as 50.0000 and renders through format_double as 50.
  s.cpu[0] = {2400, pct("50.00005")};
  s.cpu[1] = {2600, pct("12.5")};
  return s;
}

// The labels use the form name = "value", with spaces around '='. Percentages print in shortest
// form: 75 renders as "75" and 0.3125 stays as it is. Info lines such as the application name
// carry the value 1. The application has a size line and a usage line but no free line.
TEST(SystemStatsLines, FixedSnapshotRendersEveryLineInOrder) {
  auto text = render_system_stats(fixed_snapshot());
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(*text,
            "system_application_pid 4242\n"
            "system_application_name{path = \"selvane\"} 1\n"
            "system_application_cpu_usage 12.3457\n"
            "system_memory_size{type = \"application\"} 52428800\n"
            "system_memory_usage{type = \"application\"} 0.3125\n"
            "system_memory_size{type = \"system\"} 16777216000\n"
            "system_memory_free{type = \"system\"} 4194304000\n"
            "system_memory_usage{type = \"system\"} 75\n"
            "system_memory_size{type = \"swap\"} 0\n"
            "system_memory_free{type = \"swap\"} 0\n"
            "system_memory_usage{type = \"swap\"} 0\n"
            "system_load_average_1 0.52\n"
            "system_load_average_5 0.58\n"
            "system_load_average_15 1.5\n"
            "system_host_os_version{path = \"Linux 12 Debian GNU/Linux\"} 1\n"
            "system_host_kernel_version{path = \"6.1.0-18-amd64\"} 1\n"
            "system_host_uptime 86400\n"
            "system_disk_size{path = \"/\"} 100000000000\n"
            "system_disk_free{path = \"/\"} 25000000000\n"
            "system_disk_usage{path = \"/\"} 75\n"
            "system_disk_size{path = \"/data \\\"x\\\"\"} 0\n"
            "system_disk_free{path = \"/data \\\"x\\\"\"} 0\n"
            "system_disk_usage{path = \"/data \\\"x\\\"\"} 0\n"
            "system_cpu_physical_core_count 2\n"
            "system_cpu_count 2\n"
            "system_cpu_frequency{id = \"0\"} 2400\n"
            "system_cpu_usage{id = \"0\"} 50\n"
            "system_cpu_frequency{id = \"1\"} 2600\n"
            "system_cpu_usage{id = \"1\"} 12.5\n");
}

// One mount key with the byte 0xff, which is invalid UTF-8, makes the whole rendering fail rather
// than skipping that disk.
TEST(SystemStatsLines, MountPointThatIsNotUtf8FailsTheRendering) {
  auto s = fixed_snapshot();
  s.disk["/mnt/\xff"] = {1, 1, Percent()};
  auto text = render_system_stats(s);
  ASSERT_FALSE(text.has_value());
  EXPECT_EQ(text.error().display(), "path contains invalid UTF-8 characters");
}

// A /proc-like tree with figures chosen by hand.
class FixtureTree : public ::testing::Test {
 protected:
  // The directory name includes the pid, and any leftover tree from an earlier run is removed
  // first. All later figures come from these files.
  void SetUp() override {
    root_ = std::filesystem::path(::testing::TempDir()) / ("proc-fixture-" + std::to_string(::getpid()));
    std::filesystem::remove_all(root_);
    // kB figures become bytes ×1024. Total is 1000 kB, 1024000 bytes; free is taken from
    // MemAvailable (250 kB, 256000 bytes), not MemFree, giving 75% use. Swap is 400 kB total and
    // 300 kB free, 409600 and 307200 bytes, giving 25%.
    write("proc/meminfo", "MemTotal:       1000 kB\nMemFree:         100 kB\nMemAvailable:    250 kB\n"
                          "SwapTotal:       400 kB\nSwapFree:        300 kB\n");
    // Per-CPU lines: cpu0 has 200 busy of 1000 ticks, cpu1 has 200 busy of 1000; the usage test
    // rewrites this file for a second sample.
    write("proc/stat", "cpu  300 0 100 1600 0 0 0 0 0 0\ncpu0 100 0 100 800 0 0 0 0 0 0\n"
                       "cpu1 200 0 0 800 0 0 0 0 0 0\nbtime 1700000000\n");
    // Both processors share physical id 0 and core id 0, so one physical core is counted. The
    // frequency 2600.700 is expected as 2600, dropping the fraction.
    write("proc/cpuinfo", "processor\t: 0\nphysical id\t: 0\ncore id\t\t: 0\ncpu MHz\t\t: 2400.000\n\n"
                          "processor\t: 1\nphysical id\t: 0\ncore id\t\t: 0\ncpu MHz\t\t: 2600.700\n\n");
    // Only the first and third figures are checked, as the 1 and 15 minute averages.
    write("proc/loadavg", "0.52 0.58 0.59 1/123 4567\n");
    // Uptime keeps whole seconds: 12345.67 gives 12345.
    write("proc/uptime", "12345.67 54321.00\n");
    write("proc/sys/kernel/osrelease", "6.1.0-test\n");
    // /proc and /run are virtual filesystems. "\040" is an escaped space, naming a directory that
    // does not exist under this tree. Only "/" is expected to survive.
    write("proc/mounts", "/dev/sda1 / ext4 rw 0 0\nproc /proc proc rw 0 0\ntmpfs /run tmpfs rw 0 0\n"
                         "/dev/sdb1 /no\\040such\\040dir ext4 rw 0 0\n");
    // The command name contains spaces and parentheses and is expected to read back as "sel (v)
    // ane". In statm, the second field, 256 pages, is the resident size.
    write("proc/4242/stat", "4242 (sel (v) ane) S 1 1 1 0 -1 0 0 0 0 0 150 50 0 0 20 0 3 0 100 4096 2\n");
    write("proc/4242/statm", "1000 256 0 0 0 0 0\n");
    // The expected OS text is "Linux 12 Debian GNU/Linux", built from VERSION_ID and NAME;
    // PRETTY_NAME does not appear in it.
    write("os-release", "PRETTY_NAME=\"x\"\nNAME=\"Debian GNU/Linux\"\nVERSION_ID=\"12\"\n");
  }
  void TearDown() override { std::filesystem::remove_all(root_); }

  // Creates missing parent directories; the temporary ofstream is flushed and closed at the end of
  // the statement.
  void write(const std::string& relative, const std::string& text) {
    auto path = root_ / relative;
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path) << text;
  }

  detail::SystemPaths paths() const {
    // The sys directory does not exist under the root, so nothing is read from it.
    return {(root_ / "proc").string(), (root_ / "no-sys").string(), {(root_ / "os-release").string()}};
  }

  std::filesystem::path root_;
};

TEST_F(FixtureTree, SnapshotTakesEveryFigureFromTheReader) {
  // A zero interval takes the first sample at once; refresh() below supplies the second.
  auto stats = SystemStats::sample(4242, std::chrono::milliseconds(0), paths());
  // CPU usage spans two samples.
  write("proc/stat", "cpu  0 0 0 0\ncpu0 200 0 100 900 0 0 0 0 0 0\ncpu1 200 0 0 1000 0 0 0 0 0 0\n");
  stats.refresh();
  auto s = system_stats_snapshot(stats);
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(s->application.pid, 4242);
  EXPECT_EQ(s->application.name, "sel (v) ane");
  // The process's stat file is unchanged between samples, so its CPU time did not grow.
  EXPECT_EQ(s->application.cpu_usage, Percent());  // no CPU time between the samples
  // Resident pages from statm times the host page size.
  EXPECT_EQ(s->application.memory.size, 256u * static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE)));
  EXPECT_EQ(s->memory.system.size, 1024000u);
  EXPECT_EQ(s->memory.system.free, 256000u);
  EXPECT_EQ(s->memory.system.usage, pct("75"));
  EXPECT_EQ(s->memory.swap.size, 409600u);
  EXPECT_EQ(s->memory.swap.free, 307200u);
  EXPECT_EQ(s->memory.swap.usage, pct("25"));
  EXPECT_EQ(s->load_average.one, 0.52);
  EXPECT_EQ(s->load_average.fifteen, 0.59);
  EXPECT_EQ(s->host.os_version, "Linux 12 Debian GNU/Linux");
  EXPECT_EQ(s->host.kernel_version, "6.1.0-test");
  EXPECT_EQ(s->host.uptime, 12345u);
  ASSERT_EQ(s->disk.size(), 1u);  // virtual and unreachable mounts are left out
  EXPECT_TRUE(s->disk.contains("/"));
  EXPECT_EQ(s->cpu_physical_core_count, 1u);
  EXPECT_EQ(s->cpu_count, 2u);
  EXPECT_EQ(s->cpu.at(0).frequency, 2400u);
  EXPECT_EQ(s->cpu.at(1).frequency, 2600u);
  EXPECT_EQ(s->cpu.at(0).usage, pct("50"));  // 100 busy of 200
  EXPECT_EQ(s->cpu.at(1).usage, pct("0"));
}

TEST_F(FixtureTree, MissingFilesGiveDefaultsAndAMissingProcessFails) {
  std::filesystem::remove(root_ / "proc/loadavg");
  std::filesystem::remove(root_ / "proc/cpuinfo");
  std::filesystem::remove(root_ / "os-release");
  std::filesystem::remove(root_ / "proc/sys/kernel/osrelease");
  auto stats = SystemStats::sample(4242, std::chrono::milliseconds(0), paths());
  auto s = system_stats_snapshot(stats);
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(s->load_average.one, 0.0);
  // With os-release gone, both parts of "Linux <version> <name>" are empty, leaving two spaces.
  EXPECT_EQ(s->host.os_version, "Linux  ");
  EXPECT_EQ(s->host.kernel_version, "");
  EXPECT_EQ(s->cpu_physical_core_count, 1u);  // unknown

  // Sampling a pid with no directory in the tree does not fail; the failure appears only when the
  // snapshot is taken.
  auto missing = SystemStats::sample(999999, std::chrono::milliseconds(0), paths());
  auto failed = system_stats_snapshot(missing);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().debug(), "ProcessNotFound(Pid(999999))");
}

// Polls `done` for a generous while; whether it came true.
template <class F>
bool eventually(F done) {
  // Up to 1000 polls 10 ms apart, about 10 seconds, with a final check after the loop.
  for (int i = 0; i < 1000; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return done();
}

TEST_F(FixtureTree, BackgroundRefreshIsSkippedWhileTheLastOneIsRecent) {
  auto locked = std::make_shared<LockedSystemStats>(SystemStats::sample(4242, std::chrono::milliseconds(0), paths()));
  auto total = [&] {
    return locked->read([](const SystemStats& s) { return system_stats_snapshot(s)->memory.system.size; });
  };
  // MemTotal 2000 kB would read as 2048000 bytes once a refresh picks it up.
  write("proc/meminfo", "MemTotal:       2000 kB\nMemAvailable:    250 kB\n");
  // The sample is only moments old, so this refresh is skipped; the 50 ms sleep gives a wrongly
  // started refresh time to show up.
  locked->refresh_in_background_if_older_than(std::chrono::hours(1));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(total(), 1024000u);
  // A zero age forces a refresh; it runs in the background, so the result is polled for.
  locked->refresh_in_background_if_older_than(std::chrono::seconds(0));
  EXPECT_TRUE(eventually([&] { return total() == 2048000u; }));

  write("proc/meminfo", "MemTotal:       3000 kB\nMemAvailable:    250 kB\n");
  // This call completes its refresh before returning, so the new total is checked at once.
  refresh_system_stats_task(locked);
  EXPECT_EQ(total(), 3072000u);
}

// A hung mount holds up the refresh that reads it, never a reader.
TEST_F(FixtureTree, ReadersDoNotWaitForARefreshHeldUpByAMount) {
  // The flag stays false during the first sample so that it completes; after that, every disk
  // lookup blocks until release is ready.
  auto hung = std::make_shared<std::atomic<bool>>(false);
  auto released = std::make_shared<std::promise<void>>();
  std::shared_future<void> release = released->get_future().share();
  auto slow_paths = paths();
  // Replaces the disk-space lookup and reports fixed figures once released.
  slow_paths.disk_space = [hung, release](const std::string&) -> std::optional<detail::DiskSpace> {
    if (*hung) release.wait();
    return detail::DiskSpace{1000, 250};
  };
  auto locked =
      std::make_shared<LockedSystemStats>(SystemStats::sample(4242, std::chrono::milliseconds(0), slow_paths));
  *hung = true;
  write("proc/meminfo", "MemTotal:       2000 kB\nMemAvailable:    250 kB\n");

  // Starts a refresh, which then hangs in the disk lookup, and reads while it is blocked.
  auto scrape = std::async(std::launch::async, [&] {
    locked->refresh_in_background_if_older_than(std::chrono::seconds(0));
    return locked->read([](const SystemStats& s) { return system_stats_snapshot(s)->memory.system.size; });
  });
  // The reader must answer within 10 seconds even though the refresh cannot finish.
  const bool answered = scrape.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  // Released before the assertion so that the blocked refresh thread can finish even when the test
  // stops here.
  released->set_value();
  ASSERT_TRUE(answered);
  EXPECT_EQ(scrape.get(), 1024000u);  // the last samples
  // Once released, the pending refresh completes and the new MemTotal shows.
  EXPECT_TRUE(eventually([&] {
    return locked->read([](const SystemStats& s) { return system_stats_snapshot(s)->memory.system.size; }) ==
           2048000u;
  }));
}

TEST(SystemStatsOfThisHost, CpuLinesMatchTheCount) {
  // Samples the real host and this process, so only counts and positive sizes are checked.
  auto stats = SystemStats::sample(SystemStats::current_pid(), std::chrono::milliseconds(0));
  auto s = system_stats_snapshot(stats);
  ASSERT_TRUE(s.has_value());
  EXPECT_GT(s->memory.system.size, 0u);
  EXPECT_GT(s->application.memory.size, 0u);
  auto text = render_system_stats(*s);
  ASSERT_TRUE(text.has_value());
  std::istringstream in(*text);
  std::size_t usage_lines = 0, frequency_lines = 0;
  for (std::string line; std::getline(in, line);) {
    // Each comparison adds 1 for a matching line and 0 otherwise.
    usage_lines += line.rfind("system_cpu_usage{", 0) == 0;
    frequency_lines += line.rfind("system_cpu_frequency{", 0) == 0;
  }
  EXPECT_GT(s->cpu_count, 0u);
  // Exactly one usage line and one frequency line per counted CPU.
  EXPECT_EQ(usage_lines, s->cpu_count);
  EXPECT_EQ(frequency_lines, s->cpu_count);
}

}  // namespace
}  // namespace selvane::telemetry
