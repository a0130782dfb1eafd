// Replays a fuzz target without libFuzzer: over every seed, then over a fixed
// number of deterministic mutations of the seeds. A broken property or a
// crash ends the process abnormally after the failing input is printed in
// hex, so that it can be added to the corpus.
//
//   fuzz_<target> <corpus folder or file>... [--hex FILE] [--text FILE]
//                 [--tt FILE] [--mutations N]
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "driver/fuzz_check.h"
#include "driver/mutate.h"
#include "driver/seeds.h"

namespace {

using selvane::fuzz::Seed;

// The input under test, for the crash report.
const std::uint8_t* g_data = nullptr;
std::size_t g_size = 0;
char g_label[256] = "";

void write_all(const char* text, std::size_t n) {
  while (n > 0) {
    const ssize_t w = ::write(STDERR_FILENO, text, n);
    if (w <= 0) return;
    text += w;
    n -= static_cast<std::size_t>(w);
  }
}

// Signal-safe: only write(2) and a fixed buffer.
void report_crash(int sig) {
  static constexpr char kDigits[] = "0123456789abcdef";
  write_all("\n== failing input: ", 19);
  write_all(g_label, std::strlen(g_label));
  write_all("\n== hex: ", 9);
  char buf[512];
  std::size_t used = 0;
  for (std::size_t i = 0; g_data != nullptr && i < g_size; ++i) {
    buf[used++] = kDigits[g_data[i] >> 4];
    buf[used++] = kDigits[g_data[i] & 15];
    if (used == sizeof buf) {
      write_all(buf, used);
      used = 0;
    }
  }
  write_all(buf, used);
  write_all("\n", 1);
  std::signal(sig, SIG_DFL);
  std::raise(sig);
}

void run(const std::string& label, const std::vector<std::uint8_t>& input) {
  std::snprintf(g_label, sizeof g_label, "%s", label.c_str());
  // A copy of exactly the input's size, so that a read past its end is not
  // hidden by spare capacity.
  std::vector<std::uint8_t> exact(input);
  exact.shrink_to_fit();
  g_data = exact.data();
  g_size = exact.size();
  LLVMFuzzerTestOneInput(exact.empty() ? nullptr : exact.data(), exact.size());
  g_data = nullptr;
  g_size = 0;
}

int usage() {
  std::fprintf(stderr,
               "usage: fuzz_<target> <corpus folder or file>... [--hex FILE] [--text FILE] "
               "[--tt FILE] [--mutations N]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  using selvane::fuzz::VectorForm;
  for (int sig : {SIGABRT, SIGSEGV, SIGBUS, SIGFPE, SIGILL}) std::signal(sig, report_crash);

  std::vector<Seed> seeds;
  std::size_t mutations = 4000;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--hex" || arg == "--text" || arg == "--tt" || arg == "--mutations") {
      if (i + 1 >= argc) return usage();
      const std::string value = argv[++i];
      if (arg == "--mutations") {
        mutations = std::stoul(value);
        continue;
      }
      const VectorForm form = arg == "--hex"    ? VectorForm::JsonHex
                              : arg == "--text" ? VectorForm::JsonText
                                                : VectorForm::Tt;
      std::string error;
      auto found = selvane::fuzz::vector_seeds(value, form, error);
      if (!error.empty()) {
        std::fprintf(stderr, "%s\n", error.c_str());
        return 1;
      }
      seeds.insert(seeds.end(), found.begin(), found.end());
    } else if (arg.starts_with("--")) {
      return usage();
    } else if (std::filesystem::is_directory(arg)) {
      auto found = selvane::fuzz::corpus_seeds(arg);
      seeds.insert(seeds.end(), found.begin(), found.end());
    } else {
      std::vector<Seed> one = selvane::fuzz::corpus_seeds(std::filesystem::path(arg).parent_path());
      bool matched = false;
      for (auto& s : one) {
        if (s.name == std::filesystem::path(arg).filename().string()) {
          seeds.push_back(std::move(s));
          matched = true;
        }
      }
      if (!matched) {
        std::fprintf(stderr, "no such input: %s\n", arg.c_str());
        return 1;
      }
    }
  }
  if (seeds.empty()) {
    std::fprintf(stderr, "no seed inputs\n");
    return 1;
  }

  for (const auto& seed : seeds) run(seed.name, seed.bytes);

  selvane::fuzz::Prng prng(0x5e17a9e5eed5ULL);
  constexpr std::size_t kMaxSize = 1 << 16;
  for (std::size_t i = 0; i < mutations; ++i) {
    const Seed& base = seeds[i % seeds.size()];
    std::vector<std::uint8_t> input = base.bytes;
    selvane::fuzz::mutate(input, seeds, prng, kMaxSize);
    run(base.name + " mutation " + std::to_string(i), input);
  }
  std::printf("%zu seeds, %zu mutations: no failure\n", seeds.size(), mutations);
  return 0;
}
