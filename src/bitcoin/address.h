#pragma once
// Bech32 and bech32m (BIP 173, BIP 350) and segregated-witness addresses.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "bitcoin/encode.h"
#include "bitcoin/script.h"
#include "util/error.h"
#include "util/network.h"
#include "util/result.h"

namespace selvane::bitcoin {

using util::Network;
using util::network_name;
using util::parse_network;
// Human-readable part of segwit addresses: bc, tb (testnet, testnet4,
// signet), bcrt.
std::string_view address_hrp(Network n);

enum class Bech32Variant { Bech32, Bech32m };

namespace bech32_error {
using InvalidLength = util::Unit<"InvalidLength", "invalid bech32 string length">;
using InvalidCharacter = util::Unit<"InvalidCharacter", "invalid character in bech32 string">;
using MixedCase = util::Unit<"MixedCase", "mixed case in bech32 string">;
using MissingSeparator = util::Unit<"MissingSeparator", "missing bech32 separator">;
using EmptyHrp = util::Unit<"EmptyHrp", "empty human-readable part">;
using InvalidChecksum = util::Unit<"InvalidChecksum", "invalid bech32 checksum">;
using InvalidWitnessVersion = util::Wrap<"InvalidWitnessVersion", "invalid witness version: ", std::uint64_t>;
using InvalidProgramLength = util::Wrap<"InvalidProgramLength", "invalid witness program length: ", std::uint64_t>;
using InvalidPadding = util::Unit<"InvalidPadding", "invalid padding in bech32 data">;
using WrongVariant = util::Unit<"WrongVariant", "wrong checksum variant for the witness version">;
using WrongNetwork = util::Unit<"WrongNetwork", "address of another network">;
using NotWitnessProgram = util::Unit<"NotWitnessProgram", "script is not a witness program">;
}  // namespace bech32_error

struct AddressError
    : util::ErrorEnum<AddressError, bech32_error::InvalidLength, bech32_error::InvalidCharacter,
                      bech32_error::MixedCase, bech32_error::MissingSeparator, bech32_error::EmptyHrp,
                      bech32_error::InvalidChecksum, bech32_error::InvalidWitnessVersion,
                      bech32_error::InvalidProgramLength, bech32_error::InvalidPadding,
                      bech32_error::WrongVariant, bech32_error::WrongNetwork,
                      bech32_error::NotWitnessProgram> {
  using ErrorEnum::ErrorEnum;
};

struct Bech32Decoded {
  std::string hrp;                 // lower case
  std::vector<std::uint8_t> data;  // 5-bit values, checksum removed
  Bech32Variant variant;
};

// Encodes 5-bit values under a lower-case hrp.
std::string bech32_encode(std::string_view hrp, std::span<const std::uint8_t> data5, Bech32Variant variant);
// Decodes a string of at most 90 characters, either case but not mixed.
util::Result<Bech32Decoded, AddressError> bech32_decode(std::string_view text);

struct SegwitAddress {
  std::string hrp;
  WitnessProgram program;
  Script script_pubkey() const { return Script::witness(program.version, program.program); }
};

// Any valid segwit address (BIP 173 for version 0, BIP 350 for 1..16).
util::Result<SegwitAddress, AddressError> decode_segwit_address(std::string_view text);
// A segwit address for the given network; fails for another network's hrp.
util::Result<SegwitAddress, AddressError> decode_segwit_address(std::string_view text, Network network);
util::Result<std::string, AddressError> encode_segwit_address(std::string_view hrp, const WitnessProgram& program);
// The address of a witness-program script on the network.
util::Result<std::string, AddressError> address_from_script(const Script& script, Network network);
// The pay-to-taproot address whose program is exactly this output key.
std::string p2tr_address(std::span<const std::uint8_t, 32> output_key, Network network);

}  // namespace selvane::bitcoin
