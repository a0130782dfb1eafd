#pragma once
// BIP 341 key tweak of a taproot internal key.
#include <array>
#include <cstdint>
#include <optional>
#include <span>

#include "bitcoin/script.h"
#include "crypto/hash.h"
#include "util/error.h"
#include "util/result.h"

namespace selvane::bitcoin {

// A BIP 340 x-only public key: the 32-byte x coordinate, y taken even.
using XOnlyKey = std::array<std::uint8_t, 32>;

namespace taproot_error {
using InvalidInternalKey = util::Unit<"InvalidInternalKey", "invalid x-only public key">;
using InvalidTweak = util::Unit<"InvalidTweak", "taproot tweak out of range">;
}  // namespace taproot_error

struct TaprootError
    : util::ErrorEnum<TaprootError, taproot_error::InvalidInternalKey, taproot_error::InvalidTweak> {
  using ErrorEnum::ErrorEnum;
};

// t = tagged_hash("TapTweak", internal_key || merkle_root), the root omitted
// when there is no script tree.
crypto::Digest tap_tweak_hash(const XOnlyKey& internal_key,
                              const std::optional<crypto::Digest>& merkle_root = std::nullopt);

struct TweakedKey {
  XOnlyKey output_key{};
  bool odd_y = false;  // parity of the output point, as a script-path spend needs it
};

// Q = lift_x(internal_key) + t·G. Fails for a key off the curve, or for the
// negligible case of a tweak at or above the group order.
util::Result<TweakedKey, TaprootError> tweak_internal_key(
    const XOnlyKey& internal_key, const std::optional<crypto::Digest>& merkle_root = std::nullopt);

// OP_1 <output key> for an internal key with no script tree.
util::Result<Script, TaprootError> p2tr_script_for_internal_key(const XOnlyKey& internal_key);

}  // namespace selvane::bitcoin
