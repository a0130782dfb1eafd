#pragma once
// Reads a JSON text into a document only once its structure is known to
// stay within bounds.
//
// A parsed document costs tens of bytes for every value, whatever the
// value's size in the text: an empty array takes three bytes to write and
// some sixty to hold, so the text's size alone does not bound the memory
// a parse takes. A first pass over the text (nlohmann's SAX interface)
// counts its values and measures its nesting without building anything,
// and stops at the first one beyond the bounds; only a text within them is
// parsed into a document.
#include <cstddef>
#include <string_view>

#include <nlohmann/json.hpp>

#include "util/result.h"

namespace selvane::bitcoind::detail {

struct JsonBounds {
  std::size_t max_depth;   // arrays and objects nested in each other
  std::size_t max_values;  // every scalar, array and object counts one
};

enum class JsonRefusal {
  Malformed,      // no JSON text
  TooDeep,        // nests deeper than max_depth
  TooManyValues,  // holds more than max_values
};

util::Result<nlohmann::json, JsonRefusal> parse_bounded(std::string_view text, const JsonBounds& bounds);

}  // namespace selvane::bitcoind::detail
