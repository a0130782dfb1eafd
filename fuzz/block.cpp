// Blocks as the node's getblock returns them (verbosity 0).
// Properties: parse then serialise gives the input back; the header reads
// alone as the block's first 80 bytes; the Merkle root is computable.
#include "bitcoin/block.h"
#include "crypto/hash.h"
#include "driver/fuzz_check.h"

using namespace selvane;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto input = fuzz::bytes_of(data, size);
  const bitcoin::Bytes bytes(input.begin(), input.end());

  auto header = bitcoin::BlockHeader::parse(input);
  FUZZ_CHECK(static_cast<bool>(header) == (size == bitcoin::BlockHeader::kSize));
  if (header) {
    bitcoin::Bytes encoded;
    header->encode(encoded);
    FUZZ_CHECK(encoded == bytes);
    FUZZ_CHECK(header->hash().bytes() == crypto::sha256d(input));
  }

  auto block = bitcoin::Block::parse(input);
  if (!block) return 0;
  FUZZ_CHECK(block->serialize() == bytes);
  FUZZ_CHECK(size >= bitcoin::BlockHeader::kSize);
  auto first = bitcoin::BlockHeader::parse(input.first(bitcoin::BlockHeader::kSize));
  FUZZ_CHECK(first && *first == block->header);
  FUZZ_CHECK(block->hash() == first->hash());
  (void)block->check_merkle_root();
  auto again = bitcoin::Block::parse(block->serialize());
  FUZZ_CHECK(again && *again == *block);
  return 0;
}
