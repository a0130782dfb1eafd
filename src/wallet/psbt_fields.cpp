/*
 * Reads and writes this wallet's proprietary PSBT entries under kQzrPrefix: an input's EVM address
 * and version, an output's pegout id, and per-signer FROST signing commitments and signature
 * shares keyed by the signer's serialized identifier. Writers replace any entry with the same key.
 * Single-value readers return nullopt for a missing or malformed entry, while per-signer readers
 * skip entries that fail to parse. psbt_signature_shares pairs each input's taproot key-spend
 * sighash with the shares found on it.
 */
#include "wallet/psbt_fields.h"

#include <algorithm>

#include "util/panic.h"

namespace selvane::wallet {

bitcoin::ProprietaryKey qzr_key(std::uint64_t subtype, bitcoin::ByteSpan key_data) {
  // Per-signer entries put the identifier in key_data, so one subtype can hold an entry for each
  // signer.
  return bitcoin::ProprietaryKey{bitcoin::Bytes(kQzrPrefix.begin(), kQzrPrefix.end()), subtype,
                                 bitcoin::Bytes(key_data.begin(), key_data.end())};
}

void put_input_eth_address(bitcoin::PsbtInput& input, const util::EvmAddress& address) {
  input.proprietary[qzr_key(kInputEthAddressSubtype)] =
      bitcoin::Bytes(address.bytes.begin(), address.bytes.end());
}

void put_input_version(bitcoin::PsbtInput& input, std::uint32_t version) {
  // Four bytes, least significant first: 0x01020304 becomes 04 03 02 01.
  input.proprietary[qzr_key(kInputVersionSubtype)] = {
      static_cast<std::uint8_t>(version), static_cast<std::uint8_t>(version >> 8),
      static_cast<std::uint8_t>(version >> 16), static_cast<std::uint8_t>(version >> 24)};
}

void put_output_pegout_id(bitcoin::PsbtOutput& output,
                          const std::array<std::uint8_t, util::PegoutId::kSize>& id) {
  output.proprietary[qzr_key(kOutputPegoutIdSubtype)] = bitcoin::Bytes(id.begin(), id.end());
}

std::optional<util::EvmAddress> get_input_eth_address(const bitcoin::PsbtInput& input) {
  const bitcoin::Bytes* value = input.find_proprietary(qzr_key(kInputEthAddressSubtype));
  util::EvmAddress address;
  // Any length other than the address's is treated as absent.
  if (value == nullptr || value->size() != address.bytes.size()) return std::nullopt;
  std::copy(value->begin(), value->end(), address.bytes.begin());
  return address;
}

std::optional<util::PegoutId> get_output_pegout_id(const bitcoin::PsbtOutput& output) {
  const bitcoin::Bytes* value = output.find_proprietary(qzr_key(kOutputPegoutIdSubtype));
  if (value == nullptr) return std::nullopt;
  return util::PegoutId::from_bytes(*value);
}

std::size_t pegout_output_count(const bitcoin::Psbt& psbt) {
  // Counts outputs whose pegout id entry is present and parses.
  return static_cast<std::size_t>(std::count_if(psbt.outputs.begin(), psbt.outputs.end(), [](const auto& output) {
    return get_output_pegout_id(output).has_value();
  }));
}

namespace {

// Calls `visit(identifier, value)` for every "qzr" entry of `subtype` whose
// key data is a valid FROST identifier.
template <class Visit>
void for_each_member_entry(const bitcoin::ProprietaryMap& entries, std::uint64_t subtype, Visit visit) {
  const bitcoin::ProprietaryKey first = qzr_key(subtype);
  // The walk starts at the first key not below the subtype's base key and stops at the first
  // change of prefix or subtype, so it relies on the map keeping one subtype's entries together.
  for (auto it = entries.lower_bound(first); it != entries.end(); ++it) {
    const bitcoin::ProprietaryKey& key = it->first;
    if (key.prefix != first.prefix || key.subtype != subtype) break;
    auto identifier = frost::Identifier::parse(key.key_data);
    // Key data that is not an identifier is skipped, not an error.
    if (!identifier) continue;
    visit(*identifier, it->second);
  }
}

}  // namespace

void put_signing_commitment(bitcoin::PsbtInput& input, const frost::Identifier& identifier,
                            const frost::SigningCommitments& commitments) {
  auto encoded = commitments.serialize();
  if (!encoded) util::panic("commit serialize can fail??");
  // A second call for the same signer replaces its earlier commitments.
  input.proprietary[qzr_key(kInputSigningCommitmentsSubtype, identifier.serialize())] =
      bitcoin::Bytes(encoded->begin(), encoded->end());
}

void put_signature_share(bitcoin::PsbtInput& input, const frost::Identifier& identifier,
                         const frost::SignatureShare& share) {
  const auto encoded = share.serialize();
  input.proprietary[qzr_key(kInputSignatureShareSubtype, identifier.serialize())] =
      bitcoin::Bytes(encoded.begin(), encoded.end());
}

std::optional<frost::SigningCommitments> get_signing_commitment(const bitcoin::PsbtInput& input,
                                                                const frost::Identifier& identifier) {
  const bitcoin::Bytes* value =
      input.find_proprietary(qzr_key(kInputSigningCommitmentsSubtype, identifier.serialize()));
  if (value == nullptr) return std::nullopt;
  // A value that does not deserialize reads as absent, like a missing one.
  auto commitments = frost::SigningCommitments::deserialize(*value);
  if (!commitments) return std::nullopt;
  return *commitments;
}

std::map<frost::Identifier, frost::SigningCommitments> get_signing_commitments(
    const bitcoin::PsbtInput& input) {
  std::map<frost::Identifier, frost::SigningCommitments> out;
  for_each_member_entry(input.proprietary, kInputSigningCommitmentsSubtype,
                        [&](const frost::Identifier& id, const bitcoin::Bytes& value) {
                          // Values that fail to deserialize are skipped; if two keys parse to one
                          // identifier, emplace keeps the first.
                          if (auto c = frost::SigningCommitments::deserialize(value)) out.emplace(id, *c);
                        });
  return out;
}

std::map<frost::Identifier, frost::SignatureShare> get_signature_shares(const bitcoin::PsbtInput& input) {
  std::map<frost::Identifier, frost::SignatureShare> out;
  for_each_member_entry(input.proprietary, kInputSignatureShareSubtype,
                        [&](const frost::Identifier& id, const bitcoin::Bytes& value) {
                          if (auto s = frost::SignatureShare::deserialize(value)) out.emplace(id, *s);
                        });
  return out;
}

util::Result<std::vector<crypto::Digest>, PsbtSighashError> psbt_key_spend_sighashes(
    const bitcoin::Psbt& psbt) {
  auto prevouts = psbt.witness_prevouts();
  // Every input needs its witness UTXO to hash any of them, so one missing fails the whole PSBT.
  if (!prevouts) return PsbtSighashError{psbt_sighash_error::MissingWitnessUtxo{}};
  bitcoin::SighashCache cache(psbt.unsigned_tx, std::move(*prevouts));
  std::vector<crypto::Digest> out;
  out.reserve(psbt.inputs.size());
  for (std::size_t i = 0; i < psbt.inputs.size(); ++i) {
    auto hash = cache.taproot_key_spend_signature_hash(i, bitcoin::SighashType::Default);
    // The first input that cannot be hashed fails the whole call.
    if (!hash) return PsbtSighashError{std::move(hash).error()};
    out.push_back(*hash);
  }
  return out;
}

util::Result<std::vector<InputSignatureShares>, SigningPackageConversionError>
psbt_signature_shares(const bitcoin::Psbt& psbt) {
  std::vector<InputSignatureShares> out;
  // No inputs gives an empty result without computing sighashes.
  if (psbt.inputs.empty()) return out;
  // One input without its witness UTXO leaves every input without a hash.
  auto hashes = psbt_key_spend_sighashes(psbt);
  if (!hashes) return SigningPackageConversionError{std::move(hashes).error()};
  out.reserve(psbt.inputs.size());
  for (std::size_t i = 0; i < psbt.inputs.size(); ++i) {
    auto shares = get_signature_shares(psbt.inputs[i]);
    // An input with no shares fails the whole conversion; otherwise out[i] belongs to input i.
    if (shares.empty())
      return SigningPackageConversionError{
          signing_package_conversion_error::MissingSigningCommitments{}};
    out.push_back(InputSignatureShares{(*hashes)[i], std::move(shares)});
  }
  return out;
}

}  // namespace selvane::wallet
