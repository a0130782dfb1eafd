// Identifiers in requests: FROST peer ids, signing session ids, EVM
// addresses, pegout ids.
// Properties: a FROST id is accepted exactly when the FROST library accepts
// it as an identifier; byte forms read back to the same bytes; an EVM address
// reads as the hex after any "0x" prefixes, in lower case.
#include <algorithm>
#include <cctype>
#include <string>

#include "driver/fuzz_check.h"
#include "frost/error.h"
#include "frost/identifier.h"
#include "util/ids.h"

using namespace selvane;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto input = fuzz::bytes_of(data, size);

  auto frost_id = util::parse_frost_id(input);
  auto identifier = frost::Identifier::parse(input);
  FUZZ_CHECK(static_cast<bool>(frost_id) == static_cast<bool>(identifier));
  if (frost_id) FUZZ_CHECK(std::equal(frost_id->bytes.begin(), frost_id->bytes.end(), input.begin(), input.end()));

  auto session = util::parse_session_id(input);
  FUZZ_CHECK(static_cast<bool>(session) == (size == 32));
  if (session) FUZZ_CHECK(std::equal(session->bytes.begin(), session->bytes.end(), input.begin(), input.end()));

  auto pegout = util::PegoutId::from_bytes(input);
  FUZZ_CHECK(pegout.has_value() == (size == util::PegoutId::kSize));
  if (pegout) {
    const auto back = pegout->to_bytes();
    FUZZ_CHECK(std::equal(back.begin(), back.end(), input.begin(), input.end()));
    (void)pegout->display();
  }

  const std::string_view text = fuzz::text_of(data, size);
  auto address = util::parse_eth_address(text);
  if (address) {
    std::string_view digits = text;
    while (digits.starts_with("0x")) digits.remove_prefix(2);
    std::string lower(digits);
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    FUZZ_CHECK(address->hex() == lower);
  } else {
    (void)address.error().display();
  }
  return 0;
}
