// The main TOML file and the federation file, as an operator writes them.
// Properties: parsing never fails hard, gives the same answer twice, and its
// error texts can be shown.
#include <string>

#include "config/toml.h"
#include "driver/fuzz_check.h"

using namespace selvane;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::text_of(data, size);

  auto server = config::parse_server_toml(text);
  auto server_again = config::parse_server_toml(text);
  FUZZ_CHECK(static_cast<bool>(server) == static_cast<bool>(server_again));
  if (server) {
    FUZZ_CHECK(*server == *server_again);
  } else {
    FUZZ_CHECK(server.error().display() == server_again.error().display());
    (void)server.error().debug(true);
  }

  auto federation = config::parse_federation_toml(text);
  auto federation_again = config::parse_federation_toml(text);
  FUZZ_CHECK(static_cast<bool>(federation) == static_cast<bool>(federation_again));
  if (federation) {
    FUZZ_CHECK(*federation == *federation_again);
  } else {
    FUZZ_CHECK(federation.error().display() == federation_again.error().display());
    (void)federation.error().debug(true);
  }
  return 0;
}
