/*
 * Builds and reads bech32 and bech32m strings and the segwit addresses carried in them.
 * bech32_decode checks characters and case, splits at the last '1', verifies the checksum and
 * reports which variant constant it matched. decode_segwit_address then reads the version from the
 * first 5-bit value, regroups the rest into bytes, and checks the lengths and the variant that
 * version requires. Encoding runs the other way and ends in bech32_encode's six checksum
 * characters.
 */
#include "bitcoin/address.h"

#include <array>

namespace selvane::bitcoin {
namespace {

constexpr char kCharset[] = "qpzry9x8gf2tvdw0s3jn54khce6mua7l";
constexpr std::uint32_t kBech32Const = 1;
constexpr std::uint32_t kBech32mConst = 0x2bc830a3;

// Keeps a 30-bit running value; each step shifts in one 5-bit value and folds the five bits
// shifted out back in through the generator table.
std::uint32_t polymod(std::span<const std::uint8_t> values) {
  static constexpr std::uint32_t kGen[5] = {0x3b6a57b2, 0x26508e6d, 0x1ea119fa, 0x3d4233dd, 0x2a1462b3};
  std::uint32_t chk = 1;
  for (std::uint8_t v : values) {
    std::uint32_t top = chk >> 25;
    chk = ((chk & 0x1ffffff) << 5) ^ v;
    for (int i = 0; i < 5; ++i)
      if ((top >> i) & 1) chk ^= kGen[i];
  }
  return chk;
}

// Emits the high three bits of each character, a zero, then the low five bits; "bc" expands to 3,
// 3, 0, 2, 3.
std::vector<std::uint8_t> hrp_expand(std::string_view hrp) {
  std::vector<std::uint8_t> out;
  out.reserve(hrp.size() * 2 + 1);
  for (char c : hrp) out.push_back(static_cast<std::uint8_t>(c) >> 5);
  out.push_back(0);
  for (char c : hrp) out.push_back(static_cast<std::uint8_t>(c) & 31);
  return out;
}

std::uint32_t variant_const(Bech32Variant v) { return v == Bech32Variant::Bech32 ? kBech32Const : kBech32mConst; }

// A character's index in the alphabet is its 5-bit value; -1 means it is not in the alphabet, and
// that includes upper case, so callers lower-case first.
int charset_index(char c) {
  for (int i = 0; i < 32; ++i)
    if (kCharset[i] == c) return i;
  return -1;
}

// Regroups bits; from 8 to 5 pads with zeros, from 5 to 8 refuses more than
// 4 bits of padding or non-zero padding.
std::optional<std::vector<std::uint8_t>> convert_bits(std::span<const std::uint8_t> in, int from, int to, bool pad) {
  // Example, 8 to 5: 32 bytes are 256 bits, giving 51 groups with 1 bit left over, which is padded
  // into a 52nd group with 4 zero bits. Decoding those 52 groups gives back 32 bytes with 4 zero
  // bits left over, and those pass.
  std::uint32_t acc = 0;
  int bits = 0;
  std::vector<std::uint8_t> out;
  const std::uint32_t maxv = (1u << to) - 1;
  for (std::uint8_t v : in) {
    acc = (acc << from) | v;
    bits += from;
    while (bits >= to) {
      bits -= to;
      out.push_back(static_cast<std::uint8_t>((acc >> bits) & maxv));
    }
  }
  // With padding on, any leftover bits fill one last zero-extended group, so this branch never
  // fails.
  if (pad) {
    if (bits) out.push_back(static_cast<std::uint8_t>((acc << (to - bits)) & maxv));
  } else if (bits >= from || ((acc << (to - bits)) & maxv)) {
    return std::nullopt;
  }
  return out;
}

}  // namespace

std::string_view address_hrp(Network n) {
  switch (n) {
    case Network::Bitcoin: return "bc";
    case Network::Regtest: return "bcrt";
    case Network::Testnet:
    case Network::Testnet4:
    case Network::Signet: return "tb";
  }
  return "bc";
}

// The checksum is the polymod of the expanded hrp, the data and six zeros, xored with the variant
// constant; its 30 bits become six characters, highest group first.
std::string bech32_encode(std::string_view hrp, std::span<const std::uint8_t> data5, Bech32Variant variant) {
  std::vector<std::uint8_t> values = hrp_expand(hrp);
  values.insert(values.end(), data5.begin(), data5.end());
  values.insert(values.end(), 6, 0);
  std::uint32_t mod = polymod(values) ^ variant_const(variant);
  std::string out(hrp);
  out.push_back('1');
  for (std::uint8_t d : data5) out.push_back(kCharset[d]);
  for (int i = 0; i < 6; ++i) out.push_back(kCharset[(mod >> (5 * (5 - i))) & 31]);
  return out;
}

util::Result<Bech32Decoded, AddressError> bech32_decode(std::string_view text) {
  if (text.size() > 90) return AddressError{bech32_error::InvalidLength{}};
  bool lower = false, upper = false;
  // Only printable ASCII passes; all-upper-case input is accepted and lowered below, while mixed
  // case is refused.
  for (char c : text) {
    if (c < 33 || c > 126) return AddressError{bech32_error::InvalidCharacter{}};
    lower |= (c >= 'a' && c <= 'z');
    upper |= (c >= 'A' && c <= 'Z');
  }
  if (lower && upper) return AddressError{bech32_error::MixedCase{}};
  std::string s(text);
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  // The last '1' is the separator, because the hrp may contain '1' and the data alphabet never
  // does.
  std::size_t sep = s.rfind('1');
  if (sep == std::string::npos) return AddressError{bech32_error::MissingSeparator{}};
  if (sep == 0) return AddressError{bech32_error::EmptyHrp{}};
  if (s.size() - sep - 1 < 6) return AddressError{bech32_error::InvalidLength{}};
  Bech32Decoded d;
  d.hrp = s.substr(0, sep);
  for (std::size_t i = sep + 1; i < s.size(); ++i) {
    int v = charset_index(s[i]);
    if (v < 0) return AddressError{bech32_error::InvalidCharacter{}};
    d.data.push_back(static_cast<std::uint8_t>(v));
  }
  std::vector<std::uint8_t> values = hrp_expand(d.hrp);
  values.insert(values.end(), d.data.begin(), d.data.end());
  // With the checksum included, a valid string's polymod equals one of the variant constants, and
  // which one it equals identifies the variant.
  std::uint32_t mod = polymod(values);
  if (mod == kBech32Const) {
    d.variant = Bech32Variant::Bech32;
  } else if (mod == kBech32mConst) {
    d.variant = Bech32Variant::Bech32m;
  } else {
    return AddressError{bech32_error::InvalidChecksum{}};
  }
  d.data.resize(d.data.size() - 6);
  return d;
}

util::Result<SegwitAddress, AddressError> decode_segwit_address(std::string_view text) {
  Bech32Decoded d = SELVANE_TRY(bech32_decode(text));
  if (d.data.empty()) return AddressError{bech32_error::InvalidLength{}};
  std::uint8_t version = d.data[0];
  if (version > 16) return AddressError{bech32_error::InvalidWitnessVersion{version}};
  // Regroups strictly: 32 values are 160 bits, exactly 20 bytes.
  auto program = convert_bits(std::span(d.data).subspan(1), 5, 8, false);
  if (!program) return AddressError{bech32_error::InvalidPadding{}};
  if (program->size() < 2 || program->size() > 40)
    return AddressError{bech32_error::InvalidProgramLength{program->size()}};
  if (version == 0 && program->size() != 20 && program->size() != 32)
    return AddressError{bech32_error::InvalidProgramLength{program->size()}};
  // Version 0 needs a bech32 checksum; versions 1 to 16 need bech32m.
  Bech32Variant want = version == 0 ? Bech32Variant::Bech32 : Bech32Variant::Bech32m;
  if (d.variant != want) return AddressError{bech32_error::WrongVariant{}};
  return SegwitAddress{std::move(d.hrp), WitnessProgram{version, std::move(*program)}};
}

util::Result<SegwitAddress, AddressError> decode_segwit_address(std::string_view text, Network network) {
  SegwitAddress a = SELVANE_TRY(decode_segwit_address(text));
  // Decoding lower-cased the hrp, so upper-case input still matches its network.
  if (a.hrp != address_hrp(network)) return AddressError{bech32_error::WrongNetwork{}};
  return a;
}

util::Result<std::string, AddressError> encode_segwit_address(std::string_view hrp, const WitnessProgram& program) {
  if (program.version > 16) return AddressError{bech32_error::InvalidWitnessVersion{program.version}};
  std::size_t n = program.program.size();
  if (n < 2 || n > 40 || (program.version == 0 && n != 20 && n != 32))
    return AddressError{bech32_error::InvalidProgramLength{n}};
  std::vector<std::uint8_t> data{program.version};
  // Regrouping with padding cannot fail, so the optional is dereferenced directly.
  auto five = *convert_bits(program.program, 8, 5, true);
  data.insert(data.end(), five.begin(), five.end());
  std::string out = bech32_encode(hrp, data, program.version == 0 ? Bech32Variant::Bech32 : Bech32Variant::Bech32m);
  // A long hrp can push the result past 90 characters; a p2tr address under "bc" is 2 + 1 + 1 + 52
  // + 6 = 62 characters.
  if (out.size() > 90) return AddressError{bech32_error::InvalidLength{}};
  return out;
}

util::Result<std::string, AddressError> address_from_script(const Script& script, Network network) {
  auto wp = script.witness_program();
  if (!wp) return AddressError{bech32_error::NotWitnessProgram{}};
  return encode_segwit_address(address_hrp(network), *wp);
}

std::string p2tr_address(std::span<const std::uint8_t, 32> output_key, Network network) {
  // A 32-byte version-1 program always encodes.
  return *encode_segwit_address(address_hrp(network), WitnessProgram{1, Bytes(output_key.begin(), output_key.end())});
}

}  // namespace selvane::bitcoin
