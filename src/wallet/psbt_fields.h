#pragma once
// The system's own PSBT entries: BIP 174 proprietary keys (type 0xFC) with
// the identifier prefix "qzr", a one-byte subtype and key data.
//
//   input  1  (no key data)         20-byte EVM address owning the spent UTXO
//   input  2  FROST identifier (32) 71-byte signing commitments of that member
//   input  3  FROST identifier (32) 32-byte signature share of that member
//   input  4  (no key data)         UTXO version, u32 little-endian (always 0)
//   output 4  (no key data)         36-byte pegout id: tx hash, index big-endian
//
// Readers never fail: an entry that is missing, of the wrong length or that
// does not decode reads as absent (or is left out of a map). Entries under
// other prefixes or subtypes are left alone.
#include <array>
#include <cstdint>
#include <optional>

#include "bitcoin/psbt.h"
#include "util/ids.h"

namespace selvane::wallet {

inline constexpr std::array<std::uint8_t, 3> kQzrPrefix = {'q', 'z', 'r'};
inline constexpr std::uint64_t kInputEthAddressSubtype = 1;
inline constexpr std::uint64_t kInputSigningCommitmentsSubtype = 2;
inline constexpr std::uint64_t kInputSignatureShareSubtype = 3;
inline constexpr std::uint64_t kInputVersionSubtype = 4;
inline constexpr std::uint64_t kOutputPegoutIdSubtype = 4;

// The "qzr" key of a subtype with the given key data.
bitcoin::ProprietaryKey qzr_key(std::uint64_t subtype, bitcoin::ByteSpan key_data = {});

void put_input_eth_address(bitcoin::PsbtInput& input, const util::EvmAddress& address);
void put_input_version(bitcoin::PsbtInput& input, std::uint32_t version);
// `id` is the pegout id's 36-byte form (PegoutId::to_bytes).
void put_output_pegout_id(bitcoin::PsbtOutput& output,
                          const std::array<std::uint8_t, util::PegoutId::kSize>& id);

// The subtype-1 value when it is exactly 20 bytes.
std::optional<util::EvmAddress> get_input_eth_address(const bitcoin::PsbtInput& input);
// The output's pegout id when its value is exactly 36 bytes (index
// big-endian); any other output is a change output.
std::optional<util::PegoutId> get_output_pegout_id(const bitcoin::PsbtOutput& output);

}  // namespace selvane::wallet
