#pragma once
// Bitcoin scripts as byte strings, with the assembly text used in logs.
#include <array>
#include <compare>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "bitcoin/encode.h"

namespace selvane::bitcoin {

inline constexpr std::uint8_t OP_0 = 0x00;
inline constexpr std::uint8_t OP_PUSHDATA1 = 0x4c;
inline constexpr std::uint8_t OP_PUSHDATA2 = 0x4d;
inline constexpr std::uint8_t OP_PUSHDATA4 = 0x4e;
inline constexpr std::uint8_t OP_1 = 0x51;
inline constexpr std::uint8_t OP_16 = 0x60;
inline constexpr std::uint8_t OP_RETURN = 0x6a;

// A segregated-witness output program (BIP 141): version 0..16 and a
// program of 2..40 bytes.
struct WitnessProgram {
  std::uint8_t version = 0;
  Bytes program;
  friend bool operator==(const WitnessProgram&, const WitnessProgram&) = default;
};

class Script {
 public:
  Script() = default;
  explicit Script(Bytes bytes) : bytes_(std::move(bytes)) {}
  explicit Script(ByteSpan bytes) : bytes_(bytes.begin(), bytes.end()) {}

  // OP_1 <32-byte x-only output key> (BIP 341).
  static Script p2tr(std::span<const std::uint8_t, 32> output_key);
  // OP_n <program>; the program must be 2..40 bytes, version 0..16.
  static Script witness(std::uint8_t version, ByteSpan program);

  const Bytes& bytes() const { return bytes_; }
  std::size_t size() const { return bytes_.size(); }
  bool empty() const { return bytes_.empty(); }

  // The version and program when the script is exactly a witness program:
  // 4..42 bytes, a version opcode and one direct push of 2..40 bytes.
  std::optional<WitnessProgram> witness_program() const;
  bool is_p2tr() const;
  bool is_op_return() const { return !bytes_.empty() && bytes_[0] == OP_RETURN; }

  // Assembly text: opcode names with pushes as OP_PUSHBYTES_n and their hex,
  // e.g. "OP_PUSHNUM_1 OP_PUSHBYTES_32 53a1...a343".
  std::string asm_text() const;
  // "Script(" + asm_text() + ")".
  std::string debug(bool = false) const;

  friend auto operator<=>(const Script&, const Script&) = default;
  friend bool operator==(const Script&, const Script&) = default;

 private:
  Bytes bytes_;
};

}  // namespace selvane::bitcoin
