/*
 * Mutates a fuzz input in place: mutate applies one to four edits, each picked by mutate_once from
 * ten kinds (bit flip, random byte, interesting byte, interesting 32-bit word, insertion, erasure,
 * in-place duplication, truncation, splice from another seed, and a byte nudged by one). Every
 * choice comes from the caller's Prng, so the edits depend only on its state, the input and the
 * seeds. Insertion and duplication are skipped when they would pass max_size, and a splice is
 * clamped to it.
 */
#include "driver/mutate.h"

#include <algorithm>
#include <array>

namespace selvane::fuzz {
namespace {

// Bytes that decide lengths, markers and limits in the formats under test:
// compact-size prefixes, CBOR heads, ASCII separators.
constexpr std::array<std::uint8_t, 16> kInterestingBytes = {
    0x00, 0x01, 0x02, 0x7f, 0x80, 0xff, 0xfc, 0xfd, 0xfe, 0x1f, 0x9f, 0xbf, 0x40, '"', '=', '\n'};
// Each word is written little-endian, so 0x02000000 lands as the bytes 00 00 00 02.
constexpr std::array<std::uint32_t, 8> kInterestingWords = {
    0, 1, 0x7fffffff, 0x80000000, 0xffffffff, 0x02000000, 0x02000001, 0xffff};

// size is taken before the edit, and every index below is drawn against it.
void mutate_once(std::vector<std::uint8_t>& in, const std::vector<Seed>& others, Prng& prng,
                 std::size_t max_size) {
  const std::size_t size = in.size();
  switch (prng.below(10)) {
    case 0:  // flip a bit
      if (size) in[prng.below(size)] ^= static_cast<std::uint8_t>(1u << prng.below(8));
      break;
    case 1:  // any byte
      if (size) in[prng.below(size)] = static_cast<std::uint8_t>(prng.next());
      break;
    case 2:  // a byte that matters
      if (size) in[prng.below(size)] = kInterestingBytes[prng.below(kInterestingBytes.size())];
      break;
    case 3: {  // a little-endian word that matters
      if (size < 4) break;
      const std::uint32_t w = kInterestingWords[prng.below(kInterestingWords.size())];
      // The start is drawn from size - 3 positions so the four written bytes stay inside; with
      // size 4 the only start is 0.
      const std::size_t at = prng.below(size - 3);
      for (int i = 0; i < 4; ++i) in[at + i] = static_cast<std::uint8_t>(w >> (8 * i));
      break;
    }
    case 4: {  // insert random bytes
      const std::size_t n = 1 + prng.below(8);
      if (size + n > max_size) break;
      // at may equal size, which appends the new bytes.
      const std::size_t at = prng.below(size + 1);
      std::vector<std::uint8_t> extra(n);
      for (auto& b : extra) b = static_cast<std::uint8_t>(prng.next());
      in.insert(in.begin() + static_cast<std::ptrdiff_t>(at), extra.begin(), extra.end());
      break;
    }
    case 5: {  // erase a range
      if (!size) break;
      const std::size_t at = prng.below(size);
      // n is capped by the bytes left after at and by 16; with size 10 and at 7, n is 1 to 3.
      const std::size_t n = 1 + prng.below(std::min<std::size_t>(size - at, 16));
      in.erase(in.begin() + static_cast<std::ptrdiff_t>(at), in.begin() + static_cast<std::ptrdiff_t>(at + n));
      break;
    }
    case 6: {  // duplicate a range in place
      if (!size) break;
      const std::size_t at = prng.below(size);
      const std::size_t n = 1 + prng.below(std::min<std::size_t>(size - at, 64));
      if (size + n > max_size) break;
      // The range is copied out first, because inserting from the vector's own iterators could
      // read through invalidated ones.
      std::vector<std::uint8_t> chunk(in.begin() + static_cast<std::ptrdiff_t>(at),
                                      in.begin() + static_cast<std::ptrdiff_t>(at + n));
      const std::size_t to = prng.below(size + 1);
      in.insert(in.begin() + static_cast<std::ptrdiff_t>(to), chunk.begin(), chunk.end());
      break;
    }
    case 7:  // truncate
      // The new length is drawn below size, so the input always shrinks, possibly to empty.
      if (size) in.resize(prng.below(size));
      break;
    case 8: {  // splice: a range of another seed over or into this one
      if (others.empty()) break;
      const auto& other = others[prng.below(others.size())].bytes;
      if (other.empty()) break;
      const std::size_t from = prng.below(other.size());
      const std::size_t n = 1 + prng.below(std::min<std::size_t>(other.size() - from, 128));
      const std::size_t at = prng.below(size + 1);
      // A splice may lengthen the input but never past max_size: with size 5, at 4, n 10 and
      // max_size 8 it resizes to 8, and the loop copies only four bytes.
      in.resize(std::min(std::max(size, at + n), max_size));
      for (std::size_t i = 0; i < n && at + i < in.size(); ++i) in[at + i] = other[from + i];
      break;
    }
    default: {  // increment or decrement a byte (lengths off by one)
      if (!size) break;
      auto& b = in[prng.below(size)];
      // The cast wraps, so 0x00 can become 0xff and 0xff can become 0x00.
      b = static_cast<std::uint8_t>(prng.below(2) ? b + 1 : b - 1);
      break;
    }
  }
}

}  // namespace

void mutate(std::vector<std::uint8_t>& input, const std::vector<Seed>& others, Prng& prng,
            std::size_t max_size) {
  const std::size_t edits = 1 + prng.below(4);
  for (std::size_t i = 0; i < edits; ++i) mutate_once(input, others, prng, max_size);
}

}  // namespace selvane::fuzz
