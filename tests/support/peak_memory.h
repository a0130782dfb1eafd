#pragma once
// The process's peak resident size, for tests that bound what an operation
// takes at its height.
#include <cstddef>
#include <fstream>
#include <string>

namespace selvane::testing {

// The peak resident size since the last reset, in bytes; 0 when it cannot be
// read.
inline std::size_t peak_resident_bytes() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stoull(line.substr(6)) * 1024;
  }
  return 0;
}

// Starts a new peak from the current resident size; false where the kernel
// does not allow it.
inline bool reset_peak_resident() {
  std::ofstream clear("/proc/self/clear_refs");
  clear << "5";
  clear.flush();
  return static_cast<bool>(clear);
}

// How much the peak grew between two readings. The kernel's resident counts
// are per-CPU approximations, so a reading right after a reset can be a few
// hundred KiB above the next one: a peak that seems to fall grew by nothing.
inline std::size_t peak_growth(std::size_t before, std::size_t after) { return after > before ? after - before : 0; }

}  // namespace selvane::testing
