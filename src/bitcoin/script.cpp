/*
 * Builds witness and taproot output scripts and reads them back, and renders any script as
 * assembly text. A witness script is a version opcode, a one-byte length and the program;
 * `witness_program` recognises the same layout. `asm_text` walks the bytes, printing each push
 * opcode with its data in hex. It calls `opcode_name` for every other opcode.
 */
#include "bitcoin/script.h"

#include <string_view>

#include "util/hex.h"

namespace selvane::bitcoin {
namespace {

std::string opcode_name(std::uint8_t op) {
  static constexpr std::string_view kNames[] = {
      "OP_NOP", "OP_VER", "OP_IF", "OP_NOTIF", "OP_VERIF", "OP_VERNOTIF", "OP_ELSE", "OP_ENDIF",
      "OP_VERIFY", "OP_RETURN", "OP_TOALTSTACK", "OP_FROMALTSTACK", "OP_2DROP", "OP_2DUP",
      "OP_3DUP", "OP_2OVER", "OP_2ROT", "OP_2SWAP", "OP_IFDUP", "OP_DEPTH", "OP_DROP", "OP_DUP",
      "OP_NIP", "OP_OVER", "OP_PICK", "OP_ROLL", "OP_ROT", "OP_SWAP", "OP_TUCK", "OP_CAT",
      "OP_SUBSTR", "OP_LEFT", "OP_RIGHT", "OP_SIZE", "OP_INVERT", "OP_AND", "OP_OR", "OP_XOR",
      "OP_EQUAL", "OP_EQUALVERIFY", "OP_RESERVED1", "OP_RESERVED2", "OP_1ADD", "OP_1SUB",
      "OP_2MUL", "OP_2DIV", "OP_NEGATE", "OP_ABS", "OP_NOT", "OP_0NOTEQUAL", "OP_ADD", "OP_SUB",
      "OP_MUL", "OP_DIV", "OP_MOD", "OP_LSHIFT", "OP_RSHIFT", "OP_BOOLAND", "OP_BOOLOR",
      "OP_NUMEQUAL", "OP_NUMEQUALVERIFY", "OP_NUMNOTEQUAL", "OP_LESSTHAN", "OP_GREATERTHAN",
      "OP_LESSTHANOREQUAL", "OP_GREATERTHANOREQUAL", "OP_MIN", "OP_MAX", "OP_WITHIN",
      "OP_RIPEMD160", "OP_SHA1", "OP_SHA256", "OP_HASH160", "OP_HASH256", "OP_CODESEPARATOR",
      "OP_CHECKSIG", "OP_CHECKSIGVERIFY", "OP_CHECKMULTISIG", "OP_CHECKMULTISIGVERIFY", "OP_NOP1",
      "OP_CLTV", "OP_CSV", "OP_NOP4", "OP_NOP5", "OP_NOP6", "OP_NOP7", "OP_NOP8", "OP_NOP9",
      "OP_NOP10", "OP_CHECKSIGADD"};
  if (op == 0x00) return "OP_0";
  if (op == 0x4f) return "OP_PUSHNUM_NEG1";
  if (op == 0x50) return "OP_RESERVED";
  if (op >= 0x51 && op <= 0x60) return "OP_PUSHNUM_" + std::to_string(op - 0x50);
  if (op >= 0x61 && op <= 0xba) return std::string(kNames[op - 0x61]);
  if (op == 0xff) return "OP_INVALIDOPCODE";
  return "OP_RETURN_" + std::to_string(op);
}

}  // namespace

Script Script::p2tr(std::span<const std::uint8_t, 32> output_key) {
  return witness(1, output_key);
}

Script Script::witness(std::uint8_t version, ByteSpan program) {
  Bytes b;
  b.reserve(program.size() + 2);
  // Version 0 is OP_0 and versions from 1 map onto OP_1 onward, so version 1 gives OP_1 itself;
  // the program length is written as one byte, which acts as a direct push only for lengths 1 to
  // 75.
  b.push_back(version == 0 ? OP_0 : static_cast<std::uint8_t>(OP_1 + version - 1));
  b.push_back(static_cast<std::uint8_t>(program.size()));
  b.insert(b.end(), program.begin(), program.end());
  return Script(std::move(b));
}

std::optional<WitnessProgram> Script::witness_program() const {
  // A total of 4 to 42 bytes leaves a program of 2 to 40 bytes after the version opcode and the
  // length byte.
  if (bytes_.size() < 4 || bytes_.size() > 42) return std::nullopt;
  std::uint8_t op = bytes_[0];
  if (op != OP_0 && (op < OP_1 || op > OP_16)) return std::nullopt;
  // The length byte must cover exactly the rest of the script, so a 34-byte script needs bytes_[1]
  // == 32.
  if (bytes_[1] + 2u != bytes_.size()) return std::nullopt;
  WitnessProgram wp;
  wp.version = op == OP_0 ? 0 : static_cast<std::uint8_t>(op - OP_1 + 1);
  wp.program.assign(bytes_.begin() + 2, bytes_.end());
  return wp;
}

bool Script::is_p2tr() const {
  return bytes_.size() == 34 && bytes_[0] == OP_1 && bytes_[1] == 32;
}

std::string Script::asm_text() const {
  std::string out;
  std::size_t i = 0;
  auto sep = [&] {
    if (!out.empty()) out.push_back(' ');
  };
  while (i < bytes_.size()) {
    std::uint8_t op = bytes_[i++];
    sep();
    std::size_t len = 0;
    std::size_t width = 0;
    // 0x01..0x4b push that many bytes directly; the PUSHDATA forms first read a little-endian
    // length of 1, 2 or 4 bytes, so OP_PUSHDATA2 followed by 0x10 0x01 pushes 272 bytes.
    if (op >= 0x01 && op <= 0x4b) {
      out += "OP_PUSHBYTES_" + std::to_string(op);
      len = op;
    } else if (op >= OP_PUSHDATA1 && op <= OP_PUSHDATA4) {
      width = op == OP_PUSHDATA1 ? 1 : op == OP_PUSHDATA2 ? 2 : 4;
      out += op == OP_PUSHDATA1 ? "OP_PUSHDATA1" : op == OP_PUSHDATA2 ? "OP_PUSHDATA2" : "OP_PUSHDATA4";
      // Here i never exceeds the size, so the subtraction cannot wrap, and a truncated length
      // field ends the text with a marker.
      if (bytes_.size() - i < width) {
        out += " <unexpected end>";
        return out;
      }
      for (std::size_t k = 0; k < width; ++k) len |= std::size_t{bytes_[i + k]} << (8 * k);
      i += width;
    } else {
      out += opcode_name(op);
      // Non-push opcodes, OP_0 among them, carry no data, so the hex step below is skipped.
      continue;
    }
    if (bytes_.size() - i < len) {
      out += " <push past end>";
      return out;
    }
    out.push_back(' ');
    out += util::to_hex(ByteSpan(bytes_).subspan(i, len));
    i += len;
  }
  return out;
}

// The flag is ignored; the output is always the assembly text.
std::string Script::debug(bool) const { return "Script(" + asm_text() + ")"; }

}  // namespace selvane::bitcoin
