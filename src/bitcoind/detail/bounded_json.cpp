/*
 * Parses JSON text in two passes so that only text within the bounds is ever built into a
 * document. The Measure handler rides nlohmann's SAX pass, counting each value and tracking the
 * nesting depth. At the first excess or syntax error it notes the reason and returns false, which
 * ends the pass. parse_bounded then reports that reason or, if the pass finished, does the real
 * parse.
 */
#include "bitcoind/detail/bounded_json.h"

#include <string>

namespace selvane::bitcoind::detail {
namespace {

using nlohmann::json;

// Counts values and nesting; answering false ends the pass at once.
class Measure final : public nlohmann::json_sax<json> {
 public:
  explicit Measure(const JsonBounds& bounds) : bounds_(bounds) {}

  // Why the pass ended early (Malformed unless a bound ended it).
  JsonRefusal refusal() const { return refusal_; }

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
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    refusal_ = JsonRefusal::Malformed;
    return false;
  }

 private:
  bool value() {
    if (++values_ <= bounds_.max_values) return true;
    refusal_ = JsonRefusal::TooManyValues;
    return false;
  }
  // A container counts as a value before its depth is checked: with max_depth 1, "[[]]" is refused
  // at the inner open, at depth 2.
  bool open() {
    if (!value()) return false;
    if (++depth_ <= bounds_.max_depth) return true;
    refusal_ = JsonRefusal::TooDeep;
    return false;
  }
  bool close() {
    --depth_;
    return true;
  }

  const JsonBounds& bounds_;
  std::size_t values_ = 0;
  std::size_t depth_ = 0;
  // Stays Malformed whenever the pass ends for any reason other than a bound.
  JsonRefusal refusal_ = JsonRefusal::Malformed;
};

}  // namespace

util::Result<json, JsonRefusal> parse_bounded(std::string_view text, const JsonBounds& bounds) {
  Measure measure(bounds);
  if (!json::sax_parse(text, &measure)) return util::err(measure.refusal());
  // Parses without exceptions; a discarded result still becomes Malformed, although the first pass
  // has already accepted the text.
  auto document = json::parse(text, nullptr, false);
  if (document.is_discarded()) return util::err(JsonRefusal::Malformed);
  return document;
}

}  // namespace selvane::bitcoind::detail
