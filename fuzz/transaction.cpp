// Transactions from the node, from peers and inside PSBTs.
// Properties: the consensus form is canonical (parse then serialise gives the
// input back), the ids and sizes agree with the bytes, and the legacy-only
// reading agrees with the general one where the bytes are not ambiguous.
#include "bitcoin/transaction.h"
#include "crypto/hash.h"
#include "driver/fuzz_check.h"

using namespace selvane;
using bitcoin::Transaction;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto input = fuzz::bytes_of(data, size);
  const bitcoin::Bytes bytes(input.begin(), input.end());

  auto parsed = Transaction::parse(input);
  if (parsed) {
    const Transaction& tx = *parsed;
    const bitcoin::Bytes serialized = tx.serialize();
    FUZZ_CHECK(serialized == bytes);
    auto again = Transaction::parse(serialized);
    FUZZ_CHECK(again && *again == tx);

    const bitcoin::Bytes legacy = tx.serialize_without_witness();
    FUZZ_CHECK(tx.total_size() == serialized.size());
    FUZZ_CHECK(tx.base_size() == legacy.size());
    FUZZ_CHECK(tx.weight() == 3 * tx.base_size() + tx.total_size());
    FUZZ_CHECK(tx.vsize() == (tx.weight() + 3) / 4);
    FUZZ_CHECK(tx.txid().bytes() == crypto::sha256d(legacy));
    FUZZ_CHECK(tx.wtxid().bytes() == crypto::sha256d(serialized));
    FUZZ_CHECK(tx.has_witness() == (legacy != serialized));
    (void)tx.debug(false);

  }

  // The legacy-only reading agrees with the general one on transactions
  // without witness. Bytes whose empty input list the general reading takes
  // for the BIP 144 marker can also be a legacy transaction without inputs:
  // then both readings succeed, give different transactions, and each
  // serialises back to the bytes.
  auto legacy_only = Transaction::parse(input, false);
  if (parsed && !parsed->has_witness()) FUZZ_CHECK(legacy_only && *legacy_only == *parsed);
  if (legacy_only) {
    FUZZ_CHECK(!legacy_only->has_witness());
    FUZZ_CHECK(legacy_only->serialize() == bytes);
    if (parsed && parsed->has_witness()) FUZZ_CHECK(legacy_only->inputs.empty());
  }

  // A stream reader stops after one transaction and leaves the rest.
  bitcoin::Reader reader(input);
  auto streamed = Transaction::decode(reader);
  if (streamed) {
    const bitcoin::Bytes prefix(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(reader.position()));
    FUZZ_CHECK(streamed->serialize() == prefix);
    FUZZ_CHECK(static_cast<bool>(parsed) == (reader.remaining() == 0));
  } else {
    FUZZ_CHECK(!parsed);
  }

  auto out = bitcoin::TxOut::parse(input);
  if (out) {
    bitcoin::Bytes encoded;
    out->encode(encoded);
    FUZZ_CHECK(encoded == bytes);
    FUZZ_CHECK(out->encoded_size() == encoded.size());
  }
  return 0;
}
