#include "wallet/keys.h"

#include "crypto/hash.h"
#include "frost/frost.h"
#include "util/panic.h"

namespace selvane::wallet {

util::Result<crypto::PublicKey, KeyConversionError> frost_to_secp_pk(const crypto::Point& element) {
  auto encoded = frost::serialize_element(element);
  if (!encoded) return util::err(key_conversion_error::FrostError{std::move(encoded).error()});
  auto key = crypto::PublicKey::parse(*encoded);
  if (!key) {
    return util::err(key_conversion_error::FailedToConvertToSecpPk{std::move(key).error()});
  }
  return *key;
}

util::Result<crypto::PublicKey, KeyConversionError> verifying_key_to_secp_pk(
    const crypto::Point& verifying_key, const util::EvmAddress& address) {
  // The signing side tweaks its key packages with this same function, so the
  // signatures it makes verify against the key computed here.
  auto gateway = frost::tweaked_output_key(verifying_key, address);
  if (!gateway) return util::err(key_conversion_error::FrostError{std::move(gateway).error()});
  return frost_to_secp_pk(*gateway);
}

bitcoin::Script taproot_output_key(const crypto::PublicKey& key) {
  const auto [internal, parity] = key.x_only();
  const crypto::Digest tweak = crypto::tagged_hash("TapTweak", internal.serialize());
  const auto output = internal.tweak_add(tweak, crypto::Context::create());
  // A tagged hash at or above n, or one that cancels the key, is out of
  // reach of any search.
  if (!output) util::panic("taproot tweak of a valid key failed");
  return bitcoin::Script::p2tr(output->first.serialize());
}

std::string taproot_address(const crypto::PublicKey& key, bitcoin::Network network) {
  return bitcoin::p2tr_address(key.x_only().first.serialize(), network);
}

util::Result<bitcoin::Script, KeyConversionError> federation_script(const crypto::Point& group_key,
                                                                    const std::optional<util::EvmAddress>& address) {
  if (address) {
    auto gateway = SELVANE_TRY(verifying_key_to_secp_pk(group_key, *address));
    return bitcoin::Script::p2tr(gateway.x_only().first.serialize());
  }
  auto key = SELVANE_TRY(frost_to_secp_pk(group_key));
  return taproot_output_key(key);
}

}  // namespace selvane::wallet
