// PSBTs from the coordinator and from peers, and the system's own entries
// read out of them.
// Properties: serialisation is stable (serialise, parse, serialise gives the
// same bytes and the same PSBT), combining a PSBT with itself changes
// nothing but the signing data of final inputs, which goes as in Bitcoin
// Core (so a PSBT without such data is unchanged, and a second combine
// changes nothing), and nothing that reads a parsed PSBT fails hard on it.
#include "bitcoin/psbt.h"
#include "driver/fuzz_check.h"
#include "wallet/psbt_fields.h"

using namespace selvane;
using bitcoin::Psbt;

namespace {

void read_own_entries(const Psbt& psbt) {
  for (const auto& input : psbt.inputs) {
    (void)wallet::get_input_eth_address(input);
    const auto commitments = wallet::get_signing_commitments(input);
    for (const auto& [id, c] : commitments) {
      auto one = wallet::get_signing_commitment(input, id);
      FUZZ_CHECK(one && *one == c);
    }
    (void)wallet::get_signature_shares(input);
  }
  for (const auto& output : psbt.outputs) {
    auto id = wallet::get_output_pegout_id(output);
    if (id) {
      bitcoin::PsbtOutput copy;
      wallet::put_output_pegout_id(copy, id->to_bytes());
      FUZZ_CHECK(wallet::get_output_pegout_id(copy) == id);
    }
  }
  (void)wallet::psbt_key_spend_sighashes(psbt);
  (void)wallet::psbt_signature_shares(psbt);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto parsed = Psbt::parse(fuzz::bytes_of(data, size));
  if (!parsed) return 0;
  const Psbt& psbt = *parsed;
  FUZZ_CHECK(psbt.inputs.size() == psbt.unsigned_tx.inputs.size());
  FUZZ_CHECK(psbt.outputs.size() == psbt.unsigned_tx.outputs.size());

  const bitcoin::Bytes serialized = psbt.serialize();
  auto again = Psbt::parse(serialized);
  FUZZ_CHECK(again);
  FUZZ_CHECK(*again == psbt);
  FUZZ_CHECK(again->serialize() == serialized);

  Psbt expected = psbt;
  for (auto& input : expected.inputs) {
    if (input.is_final()) input.clear_signing_data();
  }
  Psbt combined = psbt;
  FUZZ_CHECK(combined.combine(psbt));
  FUZZ_CHECK(combined == expected);
  FUZZ_CHECK(combined.combine(psbt));
  FUZZ_CHECK(combined == expected);

  for (std::size_t i = 0; i < psbt.inputs.size(); ++i) (void)psbt.spent_output(i);
  (void)psbt.fee();
  (void)psbt.witness_prevouts();
  (void)psbt.extract_tx();
  (void)psbt.extract_tx_unchecked();
  read_own_entries(psbt);

  Psbt finalized = psbt;
  if (finalized.finalize_key_path()) {
    // A finalized PSBT is still a PSBT that reads back the same.
    auto reread = Psbt::parse(finalized.serialize());
    FUZZ_CHECK(reread && *reread == finalized);
  }
  return 0;
}
