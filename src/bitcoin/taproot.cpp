/*
 * Derives a taproot output key from an x-only internal key through libsecp256k1. The tweak is a
 * TapTweak tagged hash of the key and an optional Merkle root, and it is added as a scalar to the
 * lifted key. The resulting point is reduced back to x-only form, with its y parity kept.
 */
#include "bitcoin/taproot.h"

#include <secp256k1.h>
#include <secp256k1_extrakeys.h>

#include "bitcoin/detail/secp.h"

namespace selvane::bitcoin {

crypto::Digest tap_tweak_hash(const XOnlyKey& internal_key, const std::optional<crypto::Digest>& merkle_root) {
  crypto::Sha256 h = crypto::tagged_hasher("TapTweak");
  h.update(internal_key);
  if (merkle_root) h.update(*merkle_root);
  return h.finish();
}

util::Result<TweakedKey, TaprootError> tweak_internal_key(const XOnlyKey& internal_key,
                                                          const std::optional<crypto::Digest>& merkle_root) {
  const secp256k1_context* ctx = detail::secp_context();
  secp256k1_xonly_pubkey internal;
  // Parsing fails for 32 bytes that are not the x coordinate of a curve point.
  if (!secp256k1_xonly_pubkey_parse(ctx, &internal, internal_key.data()))
    return TaprootError{taproot_error::InvalidInternalKey{}};
  crypto::Digest tweak = tap_tweak_hash(internal_key, merkle_root);
  secp256k1_pubkey output;
  if (!secp256k1_xonly_pubkey_tweak_add(ctx, &output, &internal, tweak.data()))
    return TaprootError{taproot_error::InvalidTweak{}};
  secp256k1_xonly_pubkey output_x;
  int parity = 0;
  if (!secp256k1_xonly_pubkey_from_pubkey(ctx, &output_x, &parity, &output))
    return TaprootError{taproot_error::InvalidTweak{}};
  TweakedKey out;
  secp256k1_xonly_pubkey_serialize(ctx, out.output_key.data(), &output_x);
  out.odd_y = parity != 0;
  return out;
}

util::Result<Script, TaprootError> p2tr_script_for_internal_key(const XOnlyKey& internal_key) {
  // No Merkle root is passed, so the tweak commits to the internal key alone.
  TweakedKey k = SELVANE_TRY(tweak_internal_key(internal_key));
  return Script::p2tr(k.output_key);
}

}  // namespace selvane::bitcoin
