/*
 * Parses absolute URLs after the pattern of the WHATWG URL standard, only so far as this code
 * needs: pre-processing, the scheme, fragment and query, an authority with userinfo, host and
 * port, then the path. The schemes with a known default port plus "file" are special: their
 * backslashes count as slashes, their hosts are percent-decoded, lowercased and read as IPv4 when
 * the last label is a number, and their paths are always made absolute and normalized.
 * Url::serialize writes the parts back, and redacted hides the password. url_password_span and
 * mask_url_password find the password in raw text without parsing it.
 */
#include "config/url.h"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <vector>

namespace selvane::config {
namespace {

// ASCII-only tests, unaffected by the C locale, unlike <cctype>.
bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }

// parse_url uses this to leave an explicit default port unstored, and port_or_known_default uses
// it to bring that port back.
std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

bool is_special(std::string_view scheme) {
  return default_port(scheme).has_value() || scheme == "file";
}

// Strips leading and trailing C0 controls and spaces, and drops every tab and
// newline, as the standard's pre-processing does.
std::string preprocess(std::string_view in) {
  std::size_t b = 0, e = in.size();
  while (b < e && static_cast<unsigned char>(in[b]) <= 0x20) ++b;
  while (e > b && static_cast<unsigned char>(in[e - 1]) <= 0x20) --e;
  std::string out;
  for (char c : in.substr(b, e - b)) {
    if (c != '\t' && c != '\n' && c != '\r') out.push_back(c);
  }
  return out;
}

// A '%' without two hex digits after it is kept as written; "%41b" decodes to "Ab".
std::string percent_decode(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && is_hex(s[i + 1]) &&
        is_hex(s[i + 2])) {
      int v = 0;
      std::from_chars(s.data() + i + 1, s.data() + i + 3, v, 16);
      out.push_back(static_cast<char>(v));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

// One IPv4 part: decimal, octal with a leading 0, or hexadecimal with 0x.
std::optional<std::uint64_t> ipv4_number(std::string_view part) {
  // "0x" alone and "0" both read as 0, "010" as octal 8; an octal part containing 8 or 9 is no
  // number at all.
  if (part.empty()) return std::nullopt;
  int base = 10;
  if (part.size() >= 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
    base = 16;
    part.remove_prefix(2);
  } else if (part.size() >= 2 && part[0] == '0') {
    base = 8;
    part.remove_prefix(1);
  }
  if (part.empty()) return 0;
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), value, base);
  // All digits but too large for 64 bits counts as a huge number, not as "no number", so it fails
  // later on the range check rather than changing how the host is read.
  if (ec == std::errc::result_out_of_range && end == part.data() + part.size()) return UINT64_MAX;
  if (ec != std::errc() || end != part.data() + part.size()) return std::nullopt;
  return value;
}

// Always gives at least one part; "a..b" yields an empty middle part and a trailing dot an empty
// last one.
std::vector<std::string_view> split_dots(std::string_view host) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    const std::size_t dot = host.find('.', start);
    parts.push_back(host.substr(start, dot == std::string_view::npos ? host.npos : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return parts;
}

// Whether the host's last label is a number, which makes it an IPv4 address.
bool ends_in_number(std::string_view host) {
  // One trailing dot is ignored: "1.2.3.4." ends in "4". "example.0x1f" ends in a number;
  // "example.com" does not.
  auto parts = split_dots(host);
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  const std::string_view last = parts.back();
  if (!last.empty() && std::all_of(last.begin(), last.end(), is_digit)) return true;
  return ipv4_number(last).has_value() && last.size() >= 2 && last[0] == '0' &&
         (last[1] == 'x' || last[1] == 'X');
}

util::Result<std::string, std::string> parse_ipv4(std::string_view host) {
  auto parts = split_dots(host);
  if (parts.size() > 1 && parts.back().empty()) parts.pop_back();
  if (parts.size() > 4) return util::err(std::string("invalid IPv4 address"));
  std::vector<std::uint64_t> numbers;
  for (std::string_view part : parts) {
    const auto n = ipv4_number(part);
    if (!n) return util::err(std::string("invalid IPv4 address"));
    numbers.push_back(*n);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
    if (numbers[i] > 255) return util::err(std::string("invalid IPv4 address"));
  }
  const std::uint64_t limit = 1ULL << (8 * (5 - numbers.size()));
  if (numbers.back() >= limit) return util::err(std::string("invalid IPv4 address"));
  std::uint64_t address = numbers.back();
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) address += numbers[i] << (8 * (3 - i));
  return std::to_string(address >> 24) + "." + std::to_string((address >> 16) & 255) + "." +
         std::to_string((address >> 8) & 255) + "." + std::to_string(address & 255);
}

// The system's inet_pton decides what is valid; inet_ntop writes the address back in its canonical
// form, inside brackets.
util::Result<std::string, std::string> parse_ipv6(std::string_view inside) {
  std::array<unsigned char, 16> bytes{};
  const std::string text(inside);
  if (inet_pton(AF_INET6, text.c_str(), bytes.data()) != 1) return util::err(std::string("invalid IPv6 address"));
  char out[INET6_ADDRSTRLEN];
  inet_ntop(AF_INET6, bytes.data(), out, sizeof out);
  return "[" + std::string(out) + "]";
}

bool forbidden_host_char(char c) {
  const auto u = static_cast<unsigned char>(c);
  if (u == 0 || u == '\t' || u == '\n' || u == '\r' || u == ' ') return true;
  return std::string_view("#/:<>?@[\\]^|").find(c) != std::string_view::npos;
}

// A domain also refuses every control byte, '%' and DEL, on top of the host set.
bool forbidden_domain_char(char c) {
  const auto u = static_cast<unsigned char>(c);
  return forbidden_host_char(c) || u <= 0x1f || c == '%' || u == 0x7f;
}

// A non-special host is kept as written, neither decoded nor lowercased. A special one is
// percent-decoded first, so an encoded forbidden character is still refused; a byte of 0x80 or
// more is refused rather than converted.
util::Result<std::string, std::string> parse_host(std::string_view raw, bool special) {
  if (!raw.empty() && raw.front() == '[') {
    // With the opening bracket at the front, a lone "[" fails here because its last character is
    // not "]".
    if (raw.back() != ']') return util::err(std::string("invalid IPv6 address"));
    return parse_ipv6(raw.substr(1, raw.size() - 2));
  }
  if (!special) {
    for (char c : raw) {
      if (forbidden_host_char(c)) return util::err(std::string("invalid domain character"));
    }
    return std::string(raw);
  }
  std::string domain = percent_decode(raw);
  for (char& c : domain) {
    if (static_cast<unsigned char>(c) >= 0x80) return util::err(std::string("invalid international domain name"));
    if (forbidden_domain_char(c)) return util::err(std::string("invalid domain character"));
    c = lower(c);
  }
  if (domain.empty()) return util::err(std::string("empty host"));
  if (ends_in_number(domain)) return parse_ipv4(domain);
  return domain;
}

// Removes "." and ".." segments of a hierarchical path.
std::string normalize_path(std::string_view path) {
  std::vector<std::string> out;
  std::size_t start = 1;  // path begins with '/'
  for (;;) {
    const std::size_t slash = path.find('/', start);
    const std::string_view seg = path.substr(start, slash == path.npos ? path.npos : slash - start);
    const bool last = slash == path.npos;
    if (seg == "..") {
      if (!out.empty()) out.pop_back();
      if (last) out.emplace_back();
    } else if (seg == ".") {
      if (last) out.emplace_back();
    } else {
      out.emplace_back(seg);
    }
    if (last) break;
    start = slash + 1;
  }
  std::string result;
  for (const auto& seg : out) result += "/" + seg;
  return result.empty() ? "/" : result;
}

}  // namespace

std::optional<std::uint16_t> Url::port_or_known_default() const {
  return port ? port : default_port(scheme);
}

// Userinfo is written only when a username or password is set; a username alone gives "user@".
std::string Url::serialize() const {
  std::string out = scheme + ":";
  if (has_host) {
    out += "//";
    if (!username.empty() || !password.empty()) {
      out += username;
      if (!password.empty()) out += ":" + password;
      out += "@";
    }
    out += host;
    if (port) out += ":" + std::to_string(*port);
  }
  // A path that begins with "//" would read back as an authority: "/." in
  // front keeps it a path.
  if (!has_host && path.size() > 1 && path[0] == '/' && path[1] == '/') out += "/.";
  out += path;
  if (query) out += "?" + *query;
  if (fragment) out += "#" + *fragment;
  return out;
}

// Only a non-empty password becomes "***"; the username stays visible.
std::string Url::redacted() const {
  Url copy = *this;
  if (!copy.password.empty()) copy.password = "***";
  return copy.serialize();
}

util::Result<Url, std::string> parse_url(std::string_view input) {
  const std::string text = preprocess(input);
  std::string_view rest = text;
  std::size_t colon = 0;
  // There is no base URL to resolve against, so text without a leading letter and a scheme is
  // refused. "localhost:8080" parses as scheme "localhost" with the path "8080".
  if (rest.empty() || !is_alpha(rest[0])) return util::err(std::string("relative URL without a base"));
  while (colon < rest.size() && (is_alpha(rest[colon]) || is_digit(rest[colon]) ||
                                 rest[colon] == '+' || rest[colon] == '-' || rest[colon] == '.')) {
    ++colon;
  }
  if (colon == rest.size() || rest[colon] != ':') return util::err(std::string("relative URL without a base"));

  Url url;
  for (char c : rest.substr(0, colon)) url.scheme.push_back(lower(c));
  rest.remove_prefix(colon + 1);
  const bool special = is_special(url.scheme);
  const auto is_slash = [&](char c) { return c == '/' || (special && c == '\\'); };

  // The fragment and the query end everything before them.
  if (const std::size_t hash = rest.find('#'); hash != rest.npos) {
    url.fragment = std::string(rest.substr(hash + 1));
    rest = rest.substr(0, hash);
  }
  if (const std::size_t q = rest.find('?'); q != rest.npos) {
    url.query = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }

  bool authority = false;
  // For special schemes other than file, any number of slashes or backslashes, none included, goes
  // before the authority: "http:example.com" has the host example.com. Other schemes need exactly
  // two.
  if (special && url.scheme != "file") {
    while (!rest.empty() && is_slash(rest.front())) rest.remove_prefix(1);
    authority = true;
  } else if (rest.size() >= 2 && is_slash(rest[0]) && is_slash(rest[1])) {
    rest.remove_prefix(2);
    authority = true;
  }

  if (authority) {
    std::size_t end = 0;
    while (end < rest.size() && !is_slash(rest[end])) ++end;
    std::string_view auth = rest.substr(0, end);
    rest.remove_prefix(end);
    // The last '@' ends the userinfo, so a password may contain '@': in "u:p@ss@h" the host is
    // "h"; the username ends at the first ':'.
    if (const std::size_t at = auth.rfind('@'); at != auth.npos) {
      const std::string_view userinfo = auth.substr(0, at);
      const std::size_t sep = userinfo.find(':');
      url.username = std::string(userinfo.substr(0, sep));
      if (sep != userinfo.npos) url.password = std::string(userinfo.substr(sep + 1));
      auth.remove_prefix(at + 1);
      if (auth.empty()) return util::err(std::string("empty host"));
    }
    std::string_view host = auth;
    std::optional<std::string_view> port_text;
    std::size_t port_colon = auth.npos;
    // A bracketed host must end the authority or be followed by ':' and a port; the brackets stay
    // in `host` for parse_host.
    if (!auth.empty() && auth.front() == '[') {
      const std::size_t close = auth.find(']');
      if (close == auth.npos) return util::err(std::string("invalid IPv6 address"));
      if (close + 1 < auth.size()) {
        if (auth[close + 1] != ':') return util::err(std::string("invalid port number"));
        port_colon = close + 1;
      }
    } else {
      port_colon = auth.find(':');
    }
    if (port_colon != auth.npos) {
      host = auth.substr(0, port_colon);
      port_text = auth.substr(port_colon + 1);
    }
    // A port needs a host, whatever the scheme.
    if (host.empty() && (port_text || (special && url.scheme != "file"))) {
      return util::err(std::string("empty host"));
    }
    // An empty port, as in "host:", is allowed and sets no port.
    if (port_text && !port_text->empty()) {
      if (!std::all_of(port_text->begin(), port_text->end(), is_digit)) {
        return util::err(std::string("invalid port number"));
      }
      std::uint64_t port = 0;
      const auto [p, ec] = std::from_chars(port_text->data(), port_text->data() + port_text->size(), port);
      // from_chars reports overflow itself; anything above 65535 is refused as well.
      if (ec != std::errc() || port > 65535) return util::err(std::string("invalid port number"));
      if (default_port(url.scheme) != port) url.port = static_cast<std::uint16_t>(port);
    }
    if (!host.empty()) {
      auto parsed = parse_host(host, special);
      if (!parsed) return std::move(parsed).error();
      url.host = std::move(parsed).value();
    }
    url.has_host = true;
  }

  // A file URL always has a host, empty when none is written.
  if (url.scheme == "file") url.has_host = true;

  std::string path(rest);
  if (special) {
    std::replace(path.begin(), path.end(), '\\', '/');
    if (path.empty() || path.front() != '/') path.insert(path.begin(), '/');
    path = normalize_path(path);
  } else if (!path.empty() && path.front() == '/') {
    path = normalize_path(path);
  }
  url.path = std::move(path);
  return url;
}

std::optional<std::pair<std::size_t, std::size_t>> url_password_span(std::string_view text) {
  const std::size_t scheme_end = text.find("://");
  if (scheme_end == std::string_view::npos) return std::nullopt;
  const std::size_t authority_begin = scheme_end + 3;
  const std::size_t authority_end = text.find_first_of("/?#", authority_begin);
  const std::string_view authority =
      text.substr(authority_begin, authority_end == std::string_view::npos ? std::string_view::npos
                                                                           : authority_end - authority_begin);
  const std::size_t at = authority.rfind('@');
  if (at == std::string_view::npos) return std::nullopt;
  const std::size_t colon = authority.substr(0, at).find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  return std::pair{authority_begin + colon + 1, at - colon - 1};
}

// A zero-length span, as in "u:@h", still gets "***" inserted.
std::string mask_url_password(std::string_view text) {
  std::string out(text);
  if (auto span = url_password_span(text)) out.replace(span->first, span->second, "***");
  return out;
}

}  // namespace selvane::config
