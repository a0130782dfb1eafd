/*
 * Builds fuzz seeds from two sources: every regular file of a corpus folder, named by file name,
 * and the strings inside one vector file, named base#index. For a vector file, the strings come
 * either from between <tt> tags or from every JSON string; for the hex form they are then decoded,
 * and strings that are not valid hex are dropped.
 */
#include "driver/seeds.h"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>

namespace selvane::fuzz {
namespace {

std::vector<std::uint8_t> read_file(const std::filesystem::path& path, bool& ok) {
  std::ifstream in(path, std::ios::binary);
  // ok only says whether the file opened; the bytes are whatever the stream yields afterwards.
  ok = static_cast<bool>(in);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Example: "0aFf" gives {0x0a, 0xff}, while "" and "abc" fail; a bad digit part way through leaves
// out partly filled.
bool decode_hex(const std::string& text, std::vector<std::uint8_t>& out) {
  if (text.empty() || text.size() % 2 != 0) return false;
  out.clear();
  for (std::size_t i = 0; i < text.size(); i += 2) {
    const int hi = hex_digit(text[i]);
    const int lo = hex_digit(text[i + 1]);
    if (hi < 0 || lo < 0) return false;
    out.push_back(static_cast<std::uint8_t>(hi * 16 + lo));
  }
  return true;
}

// Walks depth-first in document order, taking array items and object values but not object keys;
// numbers, booleans and null add nothing.
void collect_strings(const nlohmann::json& value, std::vector<std::string>& out) {
  if (value.is_string()) {
    out.push_back(value.get<std::string>());
  } else if (value.is_structured()) {
    for (const auto& item : value) collect_strings(item, out);
  }
}

}  // namespace

std::vector<Seed> corpus_seeds(const std::filesystem::path& dir) {
  std::vector<Seed> seeds;
  std::error_code ec;
  if (!std::filesystem::is_directory(dir, ec)) return seeds;
  std::vector<std::filesystem::path> files;
  for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
    if (entry.is_regular_file()) files.push_back(entry.path());
  }
  // Sorted because directory_iterator's order is unspecified, so replays see the same seed order
  // every time.
  std::sort(files.begin(), files.end());
  for (const auto& file : files) {
    bool ok = false;
    auto bytes = read_file(file, ok);
    // A file that cannot be opened is skipped without an error.
    if (ok) seeds.push_back({file.filename().string(), std::move(bytes)});
  }
  return seeds;
}

std::vector<Seed> vector_seeds(const std::filesystem::path& file, VectorForm form, std::string& error) {
  std::vector<Seed> seeds;
  bool ok = false;
  const auto raw = read_file(file, ok);
  if (!ok) {
    error = "cannot read " + file.string();
    return seeds;
  }
  const std::string text(raw.begin(), raw.end());
  const std::string base = file.filename().string();
  std::vector<std::string> strings;
  if (form == VectorForm::Tt) {
    static constexpr std::string_view kOpen = "<tt>", kClose = "</tt>";
    std::size_t pos = 0;
    // An opening tag with no closing tag after it ends the scan.
    while ((pos = text.find(kOpen, pos)) != std::string::npos) {
      pos += kOpen.size();
      const std::size_t end = text.find(kClose, pos);
      if (end == std::string::npos) break;
      strings.push_back(text.substr(pos, end - pos));
      pos = end + kClose.size();
    }
  } else {
    // Parses without exceptions, so malformed JSON comes back as a discarded value.
    const auto json = nlohmann::json::parse(text, nullptr, false);
    if (json.is_discarded()) {
      error = "not JSON: " + file.string();
      return seeds;
    }
    collect_strings(json, strings);
  }
  // index counts only kept seeds: the strings "00", "zz", "01" give #0 and #1.
  std::size_t index = 0;
  for (const auto& s : strings) {
    std::vector<std::uint8_t> bytes;
    if (form == VectorForm::JsonHex) {
      if (!decode_hex(s, bytes)) continue;
    } else {
      bytes.assign(s.begin(), s.end());
    }
    seeds.push_back({base + "#" + std::to_string(index++), std::move(bytes)});
  }
  if (seeds.empty()) error = "no inputs in " + file.string();
  return seeds;
}

}  // namespace selvane::fuzz
