/*
 * Creates one shared libsecp256k1 context on first use and never destroys it.
 */
#include "bitcoin/detail/secp.h"

namespace selvane::bitcoin::detail {
const secp256k1_context* secp_context() {
  static secp256k1_context* const ctx = secp256k1_context_create(SECP256K1_CONTEXT_NONE);
  return ctx;
}
}  // namespace selvane::bitcoin::detail
