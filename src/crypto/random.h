#pragma once
// The operating system's random source (through OpenSSL's DRBG, seeded from
// the OS). A failure of the source is a broken platform: it panics.
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace selvane::crypto {

// Fills `out` with random bytes; never returns without doing so.
void random_bytes(std::span<std::uint8_t> out);

template <std::size_t N>
std::array<std::uint8_t, N> random_array() {
  std::array<std::uint8_t, N> out;
  random_bytes(out);
  return out;
}

}  // namespace selvane::crypto
