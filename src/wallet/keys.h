#pragma once
// The federation's group key as Bitcoin sees it: a libsecp256k1 public key,
// the gateway key of an EVM address, and pay-to-taproot outputs and addresses.
#include <optional>
#include <string>

#include "bitcoin/address.h"
#include "bitcoin/script.h"
#include "crypto/keys.h"
#include "crypto/point.h"
#include "frost/error.h"
#include "util/error.h"
#include "util/ids.h"
#include "util/result.h"

namespace selvane::wallet {

namespace key_conversion_error {
using FailedToConvertToSecpPk = util::Wrap<"FailedToConvertToSecpPk", "Failed to convert to secp pk: ",
                                           crypto::SecpError, util::NoCause>;
using FrostError = util::Wrap<"FrostError", "Frost error: ", frost::FrostError>;
// Same opening words as the first variant; no operation here produces it.
using FailedToConvertToFrostPk = util::Wrap<"FailedToConvertToFrostPk", "Failed to convert to secp pk: ",
                                            frost::FrostError, util::NoCause>;
}  // namespace key_conversion_error

struct KeyConversionError
    : util::ErrorEnum<KeyConversionError, key_conversion_error::FailedToConvertToSecpPk,
                      key_conversion_error::FrostError, key_conversion_error::FailedToConvertToFrostPk> {
  using ErrorEnum::ErrorEnum;
};

// A FROST group element (such as the group verifying key) as a libsecp256k1
// public key, through its 33-byte compressed form. The identity fails with
// FrostError(GroupError).
util::Result<crypto::PublicKey, KeyConversionError> frost_to_secp_pk(const crypto::Point& element);

// The gateway key of an EVM address A for the group key P: with P0 = P taken
// with even y, t1 = SHA-256(x(P) || A) mod n and t2 = TapTweak(x(P0 + t1·G))
// mod n, Q = P0 + (t1 + t2)·G. The parity of P0 + t1·G is not normalised
// between the two steps, unlike a BIP 341 tweak of x(P0 + t1·G) would do:
// every deposit already paid to a gateway address depends on this exact Q.
util::Result<crypto::PublicKey, KeyConversionError> verifying_key_to_secp_pk(
    const crypto::Point& verifying_key, const util::EvmAddress& address);

// OP_1 <32-byte output key>: the BIP 341 key-path output of the key's x-only
// form with no script tree (the federation's own script).
bitcoin::Script taproot_output_key(const crypto::PublicKey& key);

// The script the group key gives an output of the federation: the gateway
// script of its EVM address (P2TR to the gateway key as it is, already
// tweaked), or the change script without one.
util::Result<bitcoin::Script, KeyConversionError> federation_script(const crypto::Point& group_key,
                                                                    const std::optional<util::EvmAddress>& address);

// The P2TR address whose witness program is the key's x-only form as it is
// (no further tweak), in the network's bech32m form.
std::string taproot_address(const crypto::PublicKey& key, bitcoin::Network network);

}  // namespace selvane::wallet
