#pragma once
#include <cstdint>
#include <string>

namespace selvane::util {

// Text of an amount: bitcoins with eight decimal places, or none when the
// amount is a whole number of bitcoins, then " BTC".
// 5000 sat -> "0.00005000 BTC"; 100000000 sat -> "1 BTC".
std::string btc_text(std::uint64_t satoshis);

}  // namespace selvane::util
