// DKG messages as they arrive from the other members, through the chain
// nodes, in the payload of a DkgPayload.
// Properties: decoding never fails hard; a decoded message writes a
// canonical form (unless it is a round-one package holding the identity
// point, which only a writer that no member runs makes), which reads back
// to the same message and writes the same bytes again.
#include <variant>

#include "dkg/message.h"
#include "driver/fuzz_check.h"

using namespace selvane;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto input = fuzz::bytes_of(data, size);
  auto message = dkg::deserialize_dkg_message(input);
  if (!message) {
    (void)message.error().display();
    return 0;
  }
  (void)dkg::variant_name(*message);
  auto canonical = dkg::serialize_dkg_message(*message);
  if (!canonical) {
    FUZZ_CHECK(std::holds_alternative<dkg::Round1>(*message));
    return 0;
  }
  auto again = dkg::deserialize_dkg_message(*canonical);
  FUZZ_CHECK(again);
  FUZZ_CHECK(*again == *message);
  auto rewritten = dkg::serialize_dkg_message(*again);
  FUZZ_CHECK(rewritten && *rewritten == *canonical);
  auto package_size = dkg::encoded_package_size(*message);
  FUZZ_CHECK(package_size);
  FUZZ_CHECK(package_size->has_value() ==
             (std::holds_alternative<dkg::Round1>(*message) || std::holds_alternative<dkg::Round2>(*message)));
  return 0;
}
