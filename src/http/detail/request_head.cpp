#include "http/detail/request_head.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <vector>

namespace selvane::http::detail {
namespace {

// A line without its LF and the CR that may precede it.
std::string_view without_cr(std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

std::vector<std::string_view> lines_of(std::string_view head) {
  std::vector<std::string_view> lines;
  while (!head.empty()) {
    const auto lf = head.find('\n');
    lines.push_back(without_cr(head.substr(0, lf)));
    if (lf == std::string_view::npos) break;
    head.remove_prefix(lf + 1);
  }
  return lines;
}

bool iequals(std::string_view a, std::string_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
  });
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

std::optional<std::uint64_t> decimal(std::string_view text) {
  if (text.empty() || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// A field's name as httplib takes it: everything before the first colon.
std::string_view field_name(std::string_view line) {
  const auto colon = line.find(':');
  return colon == std::string_view::npos ? std::string_view() : line.substr(0, colon);
}

}  // namespace

std::optional<std::size_t> HeadFinder::find(std::string_view bytes) {
  while (scanned_ < bytes.size()) {
    const void* found = std::memchr(bytes.data() + scanned_, '\n', bytes.size() - scanned_);
    if (found == nullptr) {
      scanned_ = bytes.size();
      break;
    }
    const auto lf = static_cast<std::size_t>(static_cast<const char*>(found) - bytes.data());
    const bool empty = without_cr(bytes.substr(line_start_, lf - line_start_)).empty();
    scanned_ = line_start_ = lf + 1;
    if (!empty) {
      request_line_seen_ = true;
      continue;
    }
    if (request_line_seen_) return line_start_;
    start_ = line_start_;
  }
  return std::nullopt;
}

util::Result<std::string, Refusal> forwarded_head(std::string_view head, std::size_t max_body_bytes,
                                                  std::size_t max_field_line_bytes) {
  const auto lines = lines_of(head);
  std::string forwarded;
  forwarded.reserve(head.size() + 24);
  std::optional<std::uint64_t> length;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const auto line = lines[i];
    if (line.empty()) break;
    // httplib would refuse the line with a 400 and read what follows it as
    // the next request.
    if (i > 0 && line.size() + 2 > max_field_line_bytes) return Refusal::HeaderFieldsTooLarge;
    const auto name = i == 0 ? std::string_view() : field_name(line);
    // Nothing served here is partial: a Range would have httplib build a
    // multipart answer of every range, each a copy of the whole body, so a
    // few kilobytes of request ask for megabytes of answer.
    if (iequals(name, "range") || iequals(name, "if-range")) continue;
    if (iequals(name, "transfer-encoding")) return Refusal::LengthRequired;
    if (iequals(name, "content-length")) {
      const auto value = decimal(trim(line.substr(name.size() + 1)));
      if (!value || (length && *length != *value)) return Refusal::BadRequest;
      length = value;
      continue;  // one is added below, so that httplib reads the length decided here
    }
    forwarded.append(line).append("\r\n");
  }
  if (length.value_or(0) > max_body_bytes) return Refusal::ContentTooLarge;
  forwarded.append("Content-Length: ").append(std::to_string(length.value_or(0))).append("\r\n\r\n");
  return forwarded;
}

std::string_view refusal_response(Refusal refusal) {
  switch (refusal) {
    case Refusal::BadRequest:
      return "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    case Refusal::LengthRequired:
      return "HTTP/1.1 411 Length Required\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    case Refusal::ContentTooLarge:
      return "HTTP/1.1 413 Content Too Large\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    case Refusal::HeaderFieldsTooLarge:
      return "HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
  }
  return "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
}

}  // namespace selvane::http::detail
