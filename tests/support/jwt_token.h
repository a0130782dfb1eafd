#pragma once
// HS256 tokens as a chain node makes them, for tests that call a member.
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cstdint>
#include <string>
#include <string_view>

namespace selvane::testing {

inline std::string base64url(std::string_view data) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  std::uint32_t bits = 0;
  int count = 0;
  for (unsigned char c : data) {
    bits = (bits << 8) | c;
    count += 8;
    while (count >= 6) {
      count -= 6;
      out += kAlphabet[(bits >> count) & 63];
    }
  }
  if (count > 0) out += kAlphabet[(bits << (6 - count)) & 63];
  return out;
}

// A token over {"iat": iat} signed with the secret given in hex.
inline std::string hs256_token(std::string_view secret_hex, std::int64_t iat) {
  std::string key;
  for (std::size_t i = 0; i + 1 < secret_hex.size(); i += 2) {
    key += static_cast<char>(std::stoi(std::string(secret_hex.substr(i, 2)), nullptr, 16));
  }
  const std::string input = base64url(R"({"alg":"HS256","typ":"JWT"})") + "." +
                            base64url(R"({"iat":)" + std::to_string(iat) + "}");
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int length = sizeof mac;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(input.data()),
       input.size(), mac, &length);
  return input + "." + base64url(std::string_view(reinterpret_cast<const char*>(mac), length));
}

}  // namespace selvane::testing
