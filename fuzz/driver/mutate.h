#pragma once
// Deterministic mutations of seed inputs: a fixed pseudo-random sequence, so
// a replay run sees the same inputs every time and a failure reproduces.
#include <cstdint>
#include <vector>

#include "driver/seeds.h"

namespace selvane::fuzz {

// splitmix64: small, fast and good enough to pick mutations.
class Prng {
 public:
  explicit Prng(std::uint64_t seed) : state_(seed) {}
  std::uint64_t next() {
    std::uint64_t z = (state_ += 0x9e3779b97f4a7c15ULL);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
  }
  // Uniform enough in [0, bound); bound > 0.
  std::size_t below(std::size_t bound) { return static_cast<std::size_t>(next() % bound); }

 private:
  std::uint64_t state_;
};

// Applies one to four random edits to `input` (bit flips, bytes that matter
// to length prefixes, inserts, erasures, duplicated ranges, splices from
// `others`), never growing it past `max_size`.
void mutate(std::vector<std::uint8_t>& input, const std::vector<Seed>& others, Prng& prng,
            std::size_t max_size);

}  // namespace selvane::fuzz
