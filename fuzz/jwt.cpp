// Tokens in the Authorization header of the chain node's calls, and the
// secret file's text.
// The first input byte picks the form: even, the rest is a token as it
// arrives; odd, the rest is a header and a payload (split at the first line
// break) that are encoded and signed with the right secret, so that the
// header and claim checks behind the signature are reached.
// Properties: no input fails hard; a correctly signed token is never refused
// for its signature; the secret text reads back as the same secret.
#include <string>

#include "client/src/jwt.h"
#include "crypto/hash.h"
#include "driver/fuzz_check.h"

using namespace selvane;

namespace {

constexpr std::uint64_t kNow = 1'700'000'000;

std::string base64url(std::span<const std::uint8_t> bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t n = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
    for (int s = 18; s >= 0; s -= 6) out.push_back(kAlphabet[(n >> s) & 63]);
  }
  const std::size_t rest = bytes.size() - i;
  if (rest > 0) {
    std::uint32_t n = bytes[i] << 16;
    if (rest == 2) n |= bytes[i + 1] << 8;
    out.push_back(kAlphabet[(n >> 18) & 63]);
    out.push_back(kAlphabet[(n >> 12) & 63]);
    if (rest == 2) out.push_back(kAlphabet[(n >> 6) & 63]);
  }
  return out;
}

std::span<const std::uint8_t> as_bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

const client::JwtSecret& secret() {
  static const client::JwtSecret s =
      *client::JwtSecret::from_hex("0x2a2a2a2a2a2a2a2a2a2a2a2a2a2a2a2a2a2a2a2a2a2a2a2a2a2a2a2a2a2a2a2a");
  return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view rest = fuzz::text_of(data + 1, size - 1);

  if (auto parsed = client::JwtSecret::from_hex(rest)) {
    std::string hex;
    for (auto b : parsed->bytes().bytes()) {
      static constexpr char kDigits[] = "0123456789abcdef";
      hex.push_back(kDigits[b >> 4]);
      hex.push_back(kDigits[b & 15]);
    }
    auto again = client::JwtSecret::from_hex(hex);
    FUZZ_CHECK(again && *again == *parsed);
  } else {
    (void)parsed.error().display();
  }

  if (data[0] % 2 == 0) {
    auto result = secret().validate_at(rest, kNow);
    if (!result) (void)result.error().display();
    return 0;
  }

  const std::size_t split = rest.find('\n');
  const std::string_view header = rest.substr(0, split);
  const std::string_view payload = split == std::string_view::npos ? std::string_view{} : rest.substr(split + 1);
  std::string token = base64url(as_bytes(header)) + "." + base64url(as_bytes(payload));
  const crypto::Digest mac = crypto::hmac_sha256(secret().bytes().bytes(), as_bytes(token));
  token += "." + base64url(mac);

  auto result = secret().validate_at(token, kNow);
  if (!result) {
    FUZZ_CHECK(!result.error().is<client::jwt_error::InvalidSignature>());
    (void)result.error().display();
  }
  return 0;
}
