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
#include <map>
#include <optional>
#include <vector>

#include "bitcoin/psbt.h"
#include "bitcoin/sighash.h"
#include "crypto/hash.h"
#include "frost/error.h"
#include "frost/frost.h"
#include "frost/identifier.h"
#include "util/error.h"
#include "util/ids.h"
#include "util/result.h"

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
// How many of the PSBT's outputs carry a pegout id.
std::size_t pegout_output_count(const bitcoin::Psbt& psbt);

// Writes (or replaces) a member's round-1 commitments for this input.
void put_signing_commitment(bitcoin::PsbtInput& input, const frost::Identifier& identifier,
                            const frost::SigningCommitments& commitments);
// Writes (or replaces) a member's signature share for this input.
void put_signature_share(bitcoin::PsbtInput& input, const frost::Identifier& identifier,
                         const frost::SignatureShare& share);

// The member's commitments when its entry exists and decodes.
std::optional<frost::SigningCommitments> get_signing_commitment(const bitcoin::PsbtInput& input,
                                                                const frost::Identifier& identifier);
// Every usable commitments entry, by identifier. Entries whose key data is
// not a valid identifier or whose value does not decode are left out.
std::map<frost::Identifier, frost::SigningCommitments> get_signing_commitments(
    const bitcoin::PsbtInput& input);
// Every usable signature share (32 bytes below the group order, zero
// included), by identifier.
std::map<frost::Identifier, frost::SignatureShare> get_signature_shares(const bitcoin::PsbtInput& input);

// ---- signing material of a whole PSBT -------------------------------------

namespace psbt_sighash_error {
using MissingWitnessUtxo = util::Unit<"MissingWitnessUtxo", "Missing witness utxo">;
using TaprootError = util::Wrap<"TaprootError", "taproot error: ", bitcoin::SighashError>;
}  // namespace psbt_sighash_error

// Failure to compute the taproot key-path signature hash of a PSBT input.
struct PsbtSighashError : util::ErrorEnum<PsbtSighashError, psbt_sighash_error::MissingWitnessUtxo,
                                          psbt_sighash_error::TaprootError> {
  using ErrorEnum::ErrorEnum;
};

namespace signing_package_conversion_error {
using SighashError = util::Wrap<"SighashError", "Sighash error: ", PsbtSighashError>;
using MissingSigningCommitments =
    util::Unit<"MissingSigningCommitments", "Missing signing commitments">;
using FrostError = util::Wrap<"FrostError", "Frost error: ", frost::FrostError>;
using FailedToDeserializeFrostPeerId =
    util::Fixed<"FailedToDeserializeFrostPeerId", "Failed to deserialize frost peer id",
                util::RequestIdError>;
}  // namespace signing_package_conversion_error

// Failure to turn a PSBT input into FROST signing material.
struct SigningPackageConversionError
    : util::ErrorEnum<SigningPackageConversionError, signing_package_conversion_error::SighashError,
                      signing_package_conversion_error::MissingSigningCommitments,
                      signing_package_conversion_error::FrostError,
                      signing_package_conversion_error::FailedToDeserializeFrostPeerId> {
  using ErrorEnum::ErrorEnum;
};

// BIP 341 key-path signature hash (default hash type) of every input, the
// witness UTXOs of all inputs as previous outputs. MissingWitnessUtxo when
// any input lacks one.
util::Result<std::vector<crypto::Digest>, PsbtSighashError> psbt_key_spend_sighashes(
    const bitcoin::Psbt& psbt);

// What one input's signature is aggregated from.
struct InputSignatureShares {
  crypto::Digest message{};
  std::map<frost::Identifier, frost::SignatureShare> shares;
};

// One entry per input, in input order; the first input that fails ends the
// operation: SighashError, or MissingSigningCommitments when it carries no
// usable share.
util::Result<std::vector<InputSignatureShares>, SigningPackageConversionError>
psbt_signature_shares(const bitcoin::Psbt& psbt);

}  // namespace selvane::wallet
