// The store's records as read back from disk (a file written by any build,
// or damaged).
// Properties: decoding never fails hard; a decoded record encodes to the
// canonical form, which decodes to the same record and encodes the same way
// again; a tree key reads back to the same bytes.
#include <algorithm>

#include "database/records.h"
#include "driver/fuzz_check.h"

using namespace selvane;
using namespace selvane::database;

namespace {

template <class Record, class Decode, class Encode>
void round_trip(cbor::ByteSpan input, Decode decode, Encode encode) {
  auto record = decode(input);
  if (!record) {
    (void)record.error().display();
    return;
  }
  const cbor::Bytes first = encode(*record);
  auto again = decode(first);
  FUZZ_CHECK(again);
  FUZZ_CHECK(*again == *record);
  FUZZ_CHECK(encode(*again) == first);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto input = fuzz::bytes_of(data, size);

  round_trip<PegoutRequest>(input, decode_pegout_request, encode_pegout_request);
  round_trip<FinalizedPegout>(input, decode_finalized_pegout, encode_finalized_pegout);
  round_trip<Utxo>(input, decode_utxo, encode_utxo);
  round_trip<Tx>(input, decode_tx, [](const Tx& tx) {
    auto encoded = encode_tx(tx);
    // A decoded record has a time the encoder can write.
    FUZZ_CHECK(encoded);
    return *encoded;
  });

  if (auto outpoint = outpoint_from_key(input)) {
    const auto key = outpoint_key(*outpoint);
    FUZZ_CHECK(std::equal(key.begin(), key.end(), input.begin(), input.end()));
  } else {
    FUZZ_CHECK(size != 36);
  }
  return 0;
}
