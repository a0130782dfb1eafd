/*
 * Turns a satoshi count into bitcoin text.
 */
#include "util/amount.h"

#include <fmt/format.h>

namespace selvane::util {

std::string btc_text(std::uint64_t satoshis) {
  constexpr std::uint64_t kCoin = 100'000'000;
  if (satoshis % kCoin == 0) return fmt::format("{} BTC", satoshis / kCoin);
  // Zero-padding keeps eight places: 150000000 sat gives "1.50000000 BTC".
  return fmt::format("{}.{:08} BTC", satoshis / kCoin, satoshis % kCoin);
}

}  // namespace selvane::util
