#pragma once
#include <secp256k1.h>

namespace selvane::bitcoin::detail {
// A process-wide libsecp256k1 context for public-key operations; read-only
// after creation, so any thread may use it.
const secp256k1_context* secp_context();
}  // namespace selvane::bitcoin::detail
