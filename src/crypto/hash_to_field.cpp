/*
 * Implements expand_message_xmd with SHA-256 and reduces its output to a scalar. A tag over 255
 * bytes is first shortened by hashing. b0 hashes a 64-byte zero block, the message, the two-byte
 * length, a zero byte and the tag with its length byte. Each further 32-byte block chains from b0
 * and the block before it.
 */
#include "crypto/hash_to_field.h"

#include <openssl/crypto.h>

#include <array>

#include "crypto/hash.h"

namespace selvane::crypto {

std::optional<std::vector<std::uint8_t>> expand_message_xmd(std::span<const std::uint8_t> message,
                                                            std::span<const std::uint8_t> dst,
                                                            std::size_t length) {
  constexpr std::size_t kBlock = 32;  // b_in_bytes of SHA-256
  constexpr std::size_t kRate = 64;   // s_in_bytes of SHA-256
  // Rounds up to whole 32-byte blocks. For example, 48 bytes take 2 blocks, and the last 16 bytes
  // are cut off at the end.
  std::size_t blocks = (length + kBlock - 1) / kBlock;
  if (blocks > 255 || length > 65535) return std::nullopt;

  std::vector<std::uint8_t> tag(dst.begin(), dst.end());
  if (tag.size() > 255) {
    Digest hashed = Sha256().update(std::string_view("H2C-OVERSIZE-DST-")).update(dst).finish();
    tag.assign(hashed.begin(), hashed.end());
  }
  const std::uint8_t tag_len = static_cast<std::uint8_t>(tag.size());

  const std::array<std::uint8_t, kRate> zero_pad{};
  const std::array<std::uint8_t, 3> lib_str = {static_cast<std::uint8_t>(length >> 8),
                                               static_cast<std::uint8_t>(length), 0};
  Digest b0 = Sha256()
                  .update(zero_pad)
                  .update(message)
                  .update(lib_str)
                  .update(tag)
                  .update(std::span<const std::uint8_t>(&tag_len, 1))
                  .finish();

  std::vector<std::uint8_t> out;
  out.reserve(blocks * kBlock);
  Digest previous{};
  for (std::size_t i = 1; i <= blocks; ++i) {
    Digest input;
    for (std::size_t j = 0; j < kBlock; ++j) input[j] = b0[j] ^ previous[j];
    const std::uint8_t index = static_cast<std::uint8_t>(i);
    Sha256 h;
    // The first block hashes b0 itself. Each later block hashes b0 XOR the previous block,
    // followed by the block index and the tag.
    if (i == 1) {
      h.update(b0);
    } else {
      h.update(input);
    }
    previous = h.update(std::span<const std::uint8_t>(&index, 1))
                   .update(tag)
                   .update(std::span<const std::uint8_t>(&tag_len, 1))
                   .finish();
    out.insert(out.end(), previous.begin(), previous.end());
    OPENSSL_cleanse(input.data(), input.size());
  }
  OPENSSL_cleanse(b0.data(), b0.size());
  OPENSSL_cleanse(previous.data(), previous.size());
  // Drops the tail of the last block. A length of 0 runs no block and leaves the result empty.
  out.resize(length);
  return out;
}

Scalar hash_to_scalar(std::span<const std::uint8_t> message, std::string_view dst) {
  auto dst_bytes = std::span(reinterpret_cast<const std::uint8_t*>(dst.data()), dst.size());
  // 48 bytes never exceed the expansion limits.
  std::vector<std::uint8_t> uniform = *expand_message_xmd(message, dst_bytes, 48);
  // 48 bytes carry 128 bits more than the 256-bit order, which keeps the bias left by the modular
  // reduction negligible.
  Scalar s = Scalar::reduce_wide(std::span<const std::uint8_t, 48>(uniform.data(), 48));
  OPENSSL_cleanse(uniform.data(), uniform.size());
  return s;
}

}  // namespace selvane::crypto
