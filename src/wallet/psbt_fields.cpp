#include "wallet/psbt_fields.h"

#include <algorithm>

namespace selvane::wallet {

bitcoin::ProprietaryKey qzr_key(std::uint64_t subtype, bitcoin::ByteSpan key_data) {
  return bitcoin::ProprietaryKey{bitcoin::Bytes(kQzrPrefix.begin(), kQzrPrefix.end()), subtype,
                                 bitcoin::Bytes(key_data.begin(), key_data.end())};
}

void put_input_eth_address(bitcoin::PsbtInput& input, const util::EvmAddress& address) {
  input.proprietary[qzr_key(kInputEthAddressSubtype)] =
      bitcoin::Bytes(address.bytes.begin(), address.bytes.end());
}

void put_input_version(bitcoin::PsbtInput& input, std::uint32_t version) {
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
  if (value == nullptr || value->size() != address.bytes.size()) return std::nullopt;
  std::copy(value->begin(), value->end(), address.bytes.begin());
  return address;
}

std::optional<util::PegoutId> get_output_pegout_id(const bitcoin::PsbtOutput& output) {
  const bitcoin::Bytes* value = output.find_proprietary(qzr_key(kOutputPegoutIdSubtype));
  if (value == nullptr) return std::nullopt;
  return util::PegoutId::from_bytes(*value);
}

}  // namespace selvane::wallet
