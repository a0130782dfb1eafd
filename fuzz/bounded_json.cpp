// The bounded JSON reader that every answer of the Bitcoin node goes
// through before it is parsed into a document.
// The first input byte picks the depth bound, the second the value bound;
// the rest is the text.
// Properties: nothing fails hard; a text is refused as malformed exactly
// when it is no JSON text; an accepted one is the document an unbounded
// parse gives and stays within both bounds; a text refused for a bound, if
// it is JSON at all, really goes beyond that bound (bounds count the
// values of the text, a repeated key's included).
#include <algorithm>
#include <array>
#include <cstddef>
#include <string>

#include <nlohmann/json.hpp>

#include "bitcoind/detail/bounded_json.h"
#include "driver/fuzz_check.h"

using namespace selvane;
using bitcoind::detail::JsonRefusal;
using nlohmann::json;

namespace {

constexpr std::array<std::size_t, 7> kDepths = {0, 1, 2, 3, 8, 64, 512};
constexpr std::array<std::size_t, 7> kValues = {0, 1, 2, 10, 100, 4096, std::size_t{1} << 20};

struct Shape {
  std::size_t depth = 0;   // arrays and objects nested in each other
  std::size_t values = 0;  // scalars, arrays and objects
};

// The shape of the text itself, measured without bounds: an object whose
// key repeats holds fewer values than its text, and the text is what the
// parse pays for.
class ShapeOfText final : public nlohmann::json_sax<json> {
 public:
  Shape shape;

  bool null() override { return value(); }
  bool boolean(bool) override { return value(); }
  bool number_integer(number_integer_t) override { return value(); }
  bool number_unsigned(number_unsigned_t) override { return value(); }
  bool number_float(number_float_t, const string_t&) override { return value(); }
  bool string(string_t&) override { return value(); }
  bool binary(binary_t&) override { return value(); }
  bool start_object(std::size_t) override { return open(); }
  bool key(string_t&) override { return true; }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(); }
  bool end_array() override { return close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

 private:
  bool value() {
    ++shape.values;
    return true;
  }
  bool open() {
    shape.depth = std::max(shape.depth, ++depth_);
    return value();
  }
  bool close() {
    --depth_;
    return true;
  }
  std::size_t depth_ = 0;
};

Shape shape_of(std::string_view text) {
  ShapeOfText measure;
  FUZZ_CHECK(json::sax_parse(text, &measure));
  return measure.shape;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const bitcoind::detail::JsonBounds bounds{kDepths[data[0] % kDepths.size()], kValues[data[1] % kValues.size()]};
  const std::string_view text = fuzz::text_of(data + 2, size - 2);

  const auto parsed = bitcoind::detail::parse_bounded(text, bounds);
  const bool is_json = json::accept(text);
  if (parsed) {
    FUZZ_CHECK(is_json);
    const Shape shape = shape_of(text);
    FUZZ_CHECK(shape.depth <= bounds.max_depth);
    FUZZ_CHECK(shape.values <= bounds.max_values);
    FUZZ_CHECK(*parsed == json::parse(text));
    return 0;
  }
  if (parsed.error() == JsonRefusal::Malformed) {
    FUZZ_CHECK(!is_json);
    return 0;
  }
  if (!is_json) return 0;  // a bound was met before the fault
  const Shape shape = shape_of(text);
  if (parsed.error() == JsonRefusal::TooDeep) FUZZ_CHECK(shape.depth > bounds.max_depth);
  if (parsed.error() == JsonRefusal::TooManyValues) FUZZ_CHECK(shape.values > bounds.max_values);
  return 0;
}
