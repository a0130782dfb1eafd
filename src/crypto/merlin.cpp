/*
 * Implements the Merlin transcript as a byte-level STROBE-128 duplex over Keccak-f[1600].
 * Transcript turns each labelled message or challenge into a meta-AD operation holding the label
 * and a 4-byte little-endian length, followed by an AD or PRF operation on Strobe128. Strobe128
 * keeps three pieces of state: the 200-byte state, the position pos_ within the rate, and
 * pos_begin_, which marks where the current operation started. absorb and squeeze advance pos_ and
 * call run_f whenever the rate is full. begin_op runs before each new operation so that its flags
 * and the previous start are mixed in.
 */
#include "crypto/merlin.h"

#include <openssl/crypto.h>

#include <cstring>

namespace selvane::crypto {
namespace {

constexpr std::uint8_t kRate = 166;  // STROBE-128: 200 - 2·(128/8) - 2

constexpr std::uint8_t kFlagI = 1;
constexpr std::uint8_t kFlagA = 1 << 1;
constexpr std::uint8_t kFlagC = 1 << 2;
constexpr std::uint8_t kFlagM = 1 << 4;
constexpr std::uint8_t kFlagK = 1 << 5;

constexpr std::uint64_t kRoundConstants[24] = {
    0x0000000000000001ULL, 0x0000000000008082ULL, 0x800000000000808AULL, 0x8000000080008000ULL,
    0x000000000000808BULL, 0x0000000080000001ULL, 0x8000000080008081ULL, 0x8000000000008009ULL,
    0x000000000000008AULL, 0x0000000000000088ULL, 0x0000000080008009ULL, 0x000000008000000AULL,
    0x000000008000808BULL, 0x800000000000008BULL, 0x8000000000008089ULL, 0x8000000000008003ULL,
    0x8000000000008002ULL, 0x8000000000000080ULL, 0x000000000000800AULL, 0x800000008000000AULL,
    0x8000000080008081ULL, 0x8000000000008080ULL, 0x0000000080000001ULL, 0x8000000080008008ULL};

constexpr int kRotations[25] = {0, 1, 62, 28, 27, 36, 44, 6, 55, 20, 3, 10, 43,
                                25, 39, 41, 45, 15, 21, 8, 18, 2, 61, 56, 14};

// Rotation by zero is handled apart because shifting a 64-bit value by 64 is undefined behaviour.
std::uint64_t rotl(std::uint64_t x, int n) { return n == 0 ? x : (x << n) | (x >> (64 - n)); }

std::span<const std::uint8_t> text(std::string_view s) {
  // Views the string's bytes without copying, so the span is only usable while the string lives.
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Encodes the low 32 bits of n little-endian, so 300 gives {0x2C, 0x01, 0, 0}; any higher bits are
// dropped.
std::array<std::uint8_t, 4> le32(std::size_t n) {
  return {static_cast<std::uint8_t>(n), static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n >> 16),
          static_cast<std::uint8_t>(n >> 24)};
}

}  // namespace

void keccak_f1600(std::array<std::uint8_t, 200>& bytes) {
  std::uint64_t a[25];
  // Loads the 25 lanes so that byte i*8 is the least significant byte of lane i.
  for (int i = 0; i < 25; ++i) {
    std::uint64_t lane = 0;
    for (int j = 7; j >= 0; --j) lane = (lane << 8) | bytes[i * 8 + j];
    a[i] = lane;
  }
  for (int round = 0; round < 24; ++round) {
    // theta
    std::uint64_t c[5], d[5];
    for (int x = 0; x < 5; ++x) c[x] = a[x] ^ a[x + 5] ^ a[x + 10] ^ a[x + 15] ^ a[x + 20];
    for (int x = 0; x < 5; ++x) d[x] = c[(x + 4) % 5] ^ rotl(c[(x + 1) % 5], 1);
    for (int i = 0; i < 25; ++i) a[i] ^= d[i % 5];
    // rho and pi: B[y, 2x + 3y] = rot(A[x, y], r[x, y])
    std::uint64_t b[25];
    for (int x = 0; x < 5; ++x) {
      for (int y = 0; y < 5; ++y) {
        b[y + 5 * ((2 * x + 3 * y) % 5)] = rotl(a[x + 5 * y], kRotations[x + 5 * y]);
      }
    }
    // chi
    for (int y = 0; y < 5; ++y) {
      for (int x = 0; x < 5; ++x) {
        a[x + 5 * y] = b[x + 5 * y] ^ (~b[(x + 1) % 5 + 5 * y] & b[(x + 2) % 5 + 5 * y]);
      }
    }
    // iota
    a[0] ^= kRoundConstants[round];
  }
  // Stores the lanes back in the same little-endian order, then wipes the local copy, which held
  // state derived from transcript data.
  for (int i = 0; i < 25; ++i) {
    for (int j = 0; j < 8; ++j) bytes[i * 8 + j] = static_cast<std::uint8_t>(a[i] >> (8 * j));
  }
  OPENSSL_cleanse(a, sizeof(a));
}

// Writes a fixed header and version string, permutes once, then absorbs the protocol label as a
// fresh meta-AD operation, so every transcript with the same labels starts from the same state.
Strobe128::Strobe128(std::span<const std::uint8_t> protocol_label) {
  const std::uint8_t init[6] = {1, kRate + 2, 1, 0, 1, 96};
  std::memcpy(state_.data(), init, 6);
  std::memcpy(state_.data() + 6, "STROBEv1.0.2", 12);
  keccak_f1600(state_);
  meta_ad(protocol_label, false);
}

// Wipes the duplex state, which determines every later challenge.
Strobe128::~Strobe128() { OPENSSL_cleanse(state_.data(), state_.size()); }

void Strobe128::meta_ad(std::span<const std::uint8_t> data, bool more) {
  begin_op(kFlagM | kFlagA, more);
  absorb(data);
}

void Strobe128::ad(std::span<const std::uint8_t> data, bool more) {
  begin_op(kFlagA, more);
  absorb(data);
}

void Strobe128::prf(std::span<std::uint8_t> out, bool more) {
  begin_op(kFlagI | kFlagA | kFlagC, more);
  squeeze(out);
}

void Strobe128::run_f() {
  // Closes the current block: mixes in where the operation began, a byte just after the last
  // position and a bit just past the rate, then permutes and restarts both positions at 0.
  state_[pos_] ^= pos_begin_;
  state_[pos_ + 1] ^= 0x04;
  state_[kRate + 1] ^= 0x80;
  keccak_f1600(state_);
  pos_ = 0;
  pos_begin_ = 0;
}

void Strobe128::absorb(std::span<const std::uint8_t> data) {
  // Each byte is XORed into the rate; reaching kRate permutes, so absorbing 200 bytes from
  // position 0 runs run_f once and leaves pos_ at 34.
  for (std::uint8_t byte : data) {
    state_[pos_] ^= byte;
    if (++pos_ == kRate) run_f();
  }
}

void Strobe128::squeeze(std::span<std::uint8_t> out) {
  for (std::uint8_t& byte : out) {
    // The state byte is copied out and then set to zero before advancing; a full rate permutes as
    // in absorb.
    byte = state_[pos_];
    state_[pos_] = 0;
    if (++pos_ == kRate) run_f();
  }
}

void Strobe128::begin_op(std::uint8_t flags, bool more) {
  // Continuing the previous operation (same flags): nothing to frame.
  if (more) return;
  // Keeps the previous operation's start for the header and records the new start at the flags
  // byte's position; absorbing the two header bytes may itself trigger run_f.
  const std::uint8_t old_begin = pos_begin_;
  pos_begin_ = static_cast<std::uint8_t>(pos_ + 1);
  const std::uint8_t header[2] = {old_begin, flags};
  absorb(header);
  // Operations with the C or K flag, such as prf, start from a freshly permuted state; a pos_ of 0
  // means absorbing the header has just run run_f.
  const bool force_f = (flags & (kFlagC | kFlagK)) != 0;
  if (force_f && pos_ != 0) run_f();
}

Transcript::Transcript(std::string_view label) : Transcript(kMerlinProtocolLabel, label) {}

// The application label is absorbed under the fixed label dom-sep as the transcript's first
// message.
Transcript::Transcript(std::string_view protocol_label, std::string_view label) : strobe_(text(protocol_label)) {
  append_message("dom-sep", text(label));
}

// The label and its 4-byte length form one meta-AD operation, the length continuing it with more
// set; the message follows as its own AD operation. An empty message still absorbs its label and a
// zero length.
void Transcript::append_message(std::string_view label, std::span<const std::uint8_t> message) {
  strobe_.meta_ad(text(label), false);
  strobe_.meta_ad(le32(message.size()), true);
  strobe_.ad(message, false);
}

// Framed like append_message, but with the requested output length and a PRF squeezing out.size()
// bytes; the framing changes the state, so a second call with the same label yields different
// bytes.
void Transcript::challenge_bytes(std::string_view label, std::span<std::uint8_t> out) {
  strobe_.meta_ad(text(label), false);
  strobe_.meta_ad(le32(out.size()), true);
  strobe_.prf(out, false);
}

}  // namespace selvane::crypto
