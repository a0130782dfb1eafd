// FROST byte forms received from peers: scalars, points, identifiers,
// signing commitments, signature shares, the public key package and the DKG
// round packages.
// Properties: no byte form fails hard; what parses serialises back to the
// same bytes (the public key package: to a form that parses to the same
// package and serialises the same way again).
#include <vector>

#include "driver/fuzz_check.h"
#include "frost/dkg.h"
#include "frost/frost.h"
#include "frost/identifier.h"

using namespace selvane;
using namespace selvane::frost;

namespace {

template <class Array>
bool same(const Array& a, std::span<const std::uint8_t> b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin());
}

bool same_package(const PublicKeyPackage& a, const PublicKeyPackage& b) {
  return a.verifying_shares == b.verifying_shares && a.verifying_key == b.verifying_key;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto input = fuzz::bytes_of(data, size);

  if (auto s = deserialize_scalar(input)) FUZZ_CHECK(same(serialize_scalar(*s), input));
  if (auto p = deserialize_element(input)) {
    auto back = serialize_element(*p);
    FUZZ_CHECK(back && same(*back, input));
  }
  if (auto id = Identifier::parse(input)) {
    FUZZ_CHECK(same(id->serialize(), input));
    FUZZ_CHECK(!id->scalar().is_zero());
  }
  (void)Identifier::derive(input);

  if (auto c = SigningCommitments::deserialize(input)) {
    auto back = c->serialize();
    FUZZ_CHECK(back && same(*back, input));
  }
  if (auto share = SignatureShare::deserialize(input)) FUZZ_CHECK(same(share->serialize(), input));

  if (auto package = PublicKeyPackage::deserialize(input)) {
    auto first = package->serialize();
    FUZZ_CHECK(first && first->size() == size);
    auto again = PublicKeyPackage::deserialize(*first);
    FUZZ_CHECK(again && same_package(*again, *package));
    auto second = again->serialize();
    FUZZ_CHECK(second && *second == *first);
  }

  if (auto round1 = dkg::Round1Package::deserialize(input)) {
    auto back = round1->serialize();
    FUZZ_CHECK(back && same(*back, input));
    if (auto id = Identifier::from_u16(1)) (void)dkg::verify_proof_of_knowledge(*id, *round1);
  }
  if (auto proof = dkg::ProofOfKnowledge::deserialize(input)) {
    auto back = proof->serialize();
    FUZZ_CHECK(back && same(*back, input));
  }
  if (auto round2 = dkg::Round2Package::deserialize(input)) {
    // Bytes after the share are ignored.
    FUZZ_CHECK(size >= 37);
    FUZZ_CHECK(same(round2->serialize(), input.first(37)));
  }
  return 0;
}
