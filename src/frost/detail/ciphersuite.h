#pragma once
// The hash functions of the ciphersuite FROST-secp256k1-SHA256-TR-v1.
#include <array>
#include <cstdint>
#include <span>

#include "crypto/hash.h"
#include "crypto/point.h"
#include "crypto/scalar.h"

namespace selvane::frost::detail {

using Bytes = std::span<const std::uint8_t>;

crypto::Scalar h1_rho(Bytes input);    // binding factors
crypto::Scalar h3_nonce(Bytes input);  // nonces
crypto::Scalar hdkg(Bytes input);      // DKG proof-of-knowledge challenge
crypto::Scalar hid(Bytes input);       // identifier derivation
crypto::Digest h4_msg(Bytes input);
crypto::Digest h5_com(Bytes input);

// BIP 340 challenge: tagged "BIP0340/challenge" over x(R) || x(Y) || message, mod n.
// R and Y must not be the identity.
crypto::Scalar challenge(const crypto::Point& r, const crypto::Point& y, Bytes message);

// Appends bytes to a buffer.
template <class Buffer, class Range>
void append(Buffer& out, const Range& bytes) {
  out.insert(out.end(), std::begin(bytes), std::end(bytes));
}

}  // namespace selvane::frost::detail
