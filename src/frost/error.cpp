/*
 * Maps a FrostError to the identifier it blames; only the three Culprit kinds carry one, and every
 * other kind gives null.
 */
#include "frost/error.h"

namespace selvane::frost {

const Identifier* culprit(const FrostError& error) {
  if (auto* e = error.get<frost_error::InvalidSignatureShare>()) return &e->culprit;
  if (auto* e = error.get<frost_error::InvalidSecretShare>()) return &e->culprit;
  if (auto* e = error.get<frost_error::InvalidProofOfKnowledge>()) return &e->culprit;
  return nullptr;
}

}  // namespace selvane::frost
