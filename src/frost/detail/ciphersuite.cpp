/*
 * Computes the ciphersuite's hash functions. The scalar-valued ones hash to a field element under
 * a domain tag made of the context string plus a short suffix. The digest-valued ones run the
 * context string, suffix and input through plain SHA-256. The challenge uses a BIP 340 tagged hash
 * reduced modulo the group order.
 */
#include "frost/detail/ciphersuite.h"

#include <string>

#include "crypto/hash_to_field.h"
#include "frost/frost.h"

namespace selvane::frost::detail {
namespace {

std::string tag(std::string_view suffix) { return std::string(kContextString) + std::string(suffix); }

crypto::Digest plain_hash(std::string_view suffix, Bytes input) {
  return crypto::Sha256().update(kContextString).update(suffix).update(input).finish();
}

}  // namespace

crypto::Scalar h1_rho(Bytes input) { return crypto::hash_to_scalar(input, tag("rho")); }
crypto::Scalar h3_nonce(Bytes input) { return crypto::hash_to_scalar(input, tag("nonce")); }
crypto::Scalar hdkg(Bytes input) { return crypto::hash_to_scalar(input, tag("dkg")); }
crypto::Scalar hid(Bytes input) { return crypto::hash_to_scalar(input, tag("id")); }
crypto::Digest h4_msg(Bytes input) { return plain_hash("msg", input); }
crypto::Digest h5_com(Bytes input) { return plain_hash("com", input); }

crypto::Scalar challenge(const crypto::Point& r, const crypto::Point& y, Bytes message) {
  // x_only() is dereferenced without a check, so an identity R or Y breaks this; the header states
  // that precondition.
  crypto::Digest d = crypto::tagged_hasher("BIP0340/challenge")
                         .update(*r.x_only())
                         .update(*y.x_only())
                         .update(message)
                         .finish();
  // The 32-byte digest can exceed the group order n, so it is reduced rather than parsed.
  return crypto::Scalar::reduce(d);
}

}  // namespace selvane::frost::detail
