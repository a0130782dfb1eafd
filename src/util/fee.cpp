#include "util/fee.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "util/amount.h"
#include "util/log.h"

namespace selvane::util {

std::string shortest_decimal(double value) {
  char buf[400];
  auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed);
  return std::string(buf, res.ptr);
}

std::uint64_t fee_rate_from_btc_per_kvb(std::uint64_t estimate) {
  auto log = logger("selvanelib::util");
  log->info("fee rate sats: {}", estimate);
  // The decimal text in bitcoins read as the nearest double, exactly as a
  // parser of the node's JSON number would.
  std::string text = fmt::format("{}.{:08}", estimate / 100'000'000, estimate % 100'000'000);
  double btc = std::strtod(text.c_str(), nullptr);
  double per_vb = btc * 100000.0;
  log->info("fee rate sat_per_vb: {}", shortest_decimal(per_vb));
  double ceiled = std::ceil(per_vb);
  std::uint64_t sat_vb;
  if (!(ceiled > 0)) {
    sat_vb = 0;
  } else if (ceiled >= 18446744073709551616.0) {
    sat_vb = std::numeric_limits<std::uint64_t>::max();
  } else {
    sat_vb = static_cast<std::uint64_t>(ceiled);
  }
  return sat_vb * kWeightUnitsPerVbyteRate;
}

}  // namespace selvane::util
