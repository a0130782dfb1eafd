#pragma once
// An amount of bitcoin in satoshis (unsigned, 64 bits).
#include <compare>
#include <cstdint>
#include <optional>
#include <string>

namespace selvane::bitcoin {

struct Amount {
  std::uint64_t sat = 0;

  static constexpr std::uint64_t kSatPerBtc = 100'000'000;
  static constexpr Amount from_sat(std::uint64_t s) { return Amount{s}; }
  constexpr std::uint64_t to_sat() const { return sat; }

  // Bitcoins with eight decimal places, or none for a whole number of
  // bitcoins, then " BTC": 5000 sat is "0.00005000 BTC", 1e8 sat "1 BTC".
  std::string display() const;
  // Bitcoins with only the significant decimals, then " BTC":
  // 150000 sat is "0.0015 BTC".
  std::string display_trimmed() const;
  // Bitcoins with only the significant decimals, no unit: "0.00051", "1".
  std::string btc_decimal() const;
  // Satoshis then " SAT": "700 SAT".
  std::string debug(bool = false) const;

  std::optional<Amount> checked_add(Amount other) const;
  std::optional<Amount> checked_sub(Amount other) const;

  friend constexpr auto operator<=>(const Amount&, const Amount&) = default;
  friend constexpr bool operator==(const Amount&, const Amount&) = default;
};

}  // namespace selvane::bitcoin
