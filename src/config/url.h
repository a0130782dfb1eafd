#pragma once
// Absolute URLs, parsed by the rules of the WHATWG URL Standard for what a
// node endpoint needs: scheme, credentials, host, port, path, query, fragment.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "util/result.h"

namespace selvane::config {

struct Url {
  std::string scheme;    // lower case, without ':'
  std::string username;  // as written
  std::string password;  // as written; a secret, left out of redacted()
  std::string host;      // lower case for special schemes; IPv6 in brackets
  bool has_host = false;
  std::optional<std::uint16_t> port;  // absent when not given or the scheme's default
  std::string path;                   // "/" at least for special schemes
  std::optional<std::string> query;
  std::optional<std::string> fragment;

  // The port, or the scheme's default port (http 80, https 443, ...).
  std::optional<std::uint16_t> port_or_known_default() const;
  // The serialised URL, credentials included.
  std::string serialize() const;
  // The serialised URL with the password shown as "***".
  std::string redacted() const;

  friend bool operator==(const Url&, const Url&) = default;
};

// Parses an absolute URL. The error is the reason: "relative URL without a
// base", "empty host", "invalid port number", "invalid IPv4 address",
// "invalid IPv6 address", "invalid domain character" or "invalid
// international domain name".
util::Result<Url, std::string> parse_url(std::string_view input);

// Where the password of "scheme://user:password@host..." stands in a URL
// text that may not parse: offset and length, or nothing.
std::optional<std::pair<std::size_t, std::size_t>> url_password_span(std::string_view text);
// The text with that password replaced by "***".
std::string mask_url_password(std::string_view text);

}  // namespace selvane::config
