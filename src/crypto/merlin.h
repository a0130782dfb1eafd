#pragma once
// Merlin transcripts: STROBE-128 over Keccak-f[1600] with the protocol label
// "Merlin v1.0". A transcript absorbs labelled messages and gives challenge
// bytes that depend on everything absorbed before. The state is wiped when
// the transcript is destroyed.
#include <array>
#include <cstdint>
#include <span>
#include <string_view>

namespace selvane::crypto {

// The STROBE-128 subset that Merlin uses (meta-AD, AD, PRF).
class Strobe128 {
 public:
  explicit Strobe128(std::span<const std::uint8_t> protocol_label);
  ~Strobe128();
  Strobe128(const Strobe128&) = default;
  Strobe128& operator=(const Strobe128&) = default;

  void meta_ad(std::span<const std::uint8_t> data, bool more);
  void ad(std::span<const std::uint8_t> data, bool more);
  void prf(std::span<std::uint8_t> out, bool more);

 private:
  void begin_op(std::uint8_t flags, bool more);
  void absorb(std::span<const std::uint8_t> data);
  void squeeze(std::span<std::uint8_t> out);
  void run_f();

  std::array<std::uint8_t, 200> state_{};
  std::uint8_t pos_ = 0;
  std::uint8_t pos_begin_ = 0;
};

inline constexpr std::string_view kMerlinProtocolLabel = "Merlin v1.0";

class Transcript {
 public:
  // A Merlin transcript: the protocol label is kMerlinProtocolLabel.
  explicit Transcript(std::string_view label);
  // The same construction under another STROBE protocol label, for
  // protocols that name their own.
  Transcript(std::string_view protocol_label, std::string_view label);

  void append_message(std::string_view label, std::span<const std::uint8_t> message);
  void challenge_bytes(std::string_view label, std::span<std::uint8_t> out);

 private:
  Strobe128 strobe_;
};

// Keccak-f[1600] on 25 little-endian 64-bit lanes.
void keccak_f1600(std::array<std::uint8_t, 200>& state);

}  // namespace selvane::crypto
