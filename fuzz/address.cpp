// Bech32 / bech32m strings and segregated-witness addresses given by users
// and peers, and txids in display hex.
// Properties: a decoded string encodes back to itself (in lower case); a
// decoded address gives a script whose address is the same string.
#include <algorithm>
#include <cctype>
#include <string>

#include "bitcoin/address.h"
#include "bitcoin/hash_types.h"
#include "driver/fuzz_check.h"

using namespace selvane;
using namespace selvane::bitcoin;

namespace {

std::string lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

std::optional<Network> network_of_hrp(std::string_view hrp) {
  if (hrp == "bc") return Network::Bitcoin;
  if (hrp == "tb") return Network::Testnet;
  if (hrp == "bcrt") return Network::Regtest;
  return std::nullopt;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::text_of(data, size);

  auto decoded = bech32_decode(text);
  if (decoded) {
    for (auto v : decoded->data) FUZZ_CHECK(v < 32);
    FUZZ_CHECK(bech32_encode(decoded->hrp, decoded->data, decoded->variant) == lower(text));
  }

  auto address = decode_segwit_address(text);
  if (address) {
    FUZZ_CHECK(decoded);
    const Script script = address->script_pubkey();
    auto program = script.witness_program();
    FUZZ_CHECK(program && *program == address->program);
    auto encoded = encode_segwit_address(address->hrp, address->program);
    FUZZ_CHECK(encoded && *encoded == lower(text));
    if (auto network = network_of_hrp(address->hrp)) {
      auto again = address_from_script(script, *network);
      FUZZ_CHECK(again && *again == lower(text));
      FUZZ_CHECK(decode_segwit_address(text, *network));
    }
  }
  for (Network n : {Network::Bitcoin, Network::Signet, Network::Regtest}) {
    auto on_network = decode_segwit_address(text, n);
    FUZZ_CHECK(!on_network || address);
  }

  // The same bytes as an output script.
  const Script script(fuzz::bytes_of(data, size));
  (void)script.asm_text();
  if (auto program = script.witness_program()) {
    FUZZ_CHECK(Script::witness(program->version, program->program) == script);
    auto text_form = address_from_script(script, Network::Bitcoin);
    // Version 0 programs are 20 or 32 bytes (BIP 141); no address for others.
    const bool v0_size = program->program.size() == 20 || program->program.size() == 32;
    FUZZ_CHECK(static_cast<bool>(text_form) == (program->version != 0 || v0_size));
    if (text_form) {
      auto back = decode_segwit_address(*text_form, Network::Bitcoin);
      FUZZ_CHECK(back && back->script_pubkey() == script);
    }
  }

  if (auto txid = Txid::from_display_hex(text)) {
    FUZZ_CHECK(txid->to_display_hex() == lower(text));
  }
  return 0;
}
