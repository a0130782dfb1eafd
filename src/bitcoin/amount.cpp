/*
 * Formats satoshi amounts as bitcoin text, and adds or subtracts amounts with overflow and
 * underflow reported as nullopt.
 */
#include "bitcoin/amount.h"

#include "util/amount.h"

namespace selvane::bitcoin {
namespace {
// Left-pads the fractional satoshis to eight digits; frac is below 1e8, so it never has more than
// eight.
std::string fraction8(std::uint64_t frac) {
  std::string digits = std::to_string(frac);
  return std::string(8 - digits.size(), '0') + digits;
}
}  // namespace

std::string Amount::display() const { return util::btc_text(sat); }

std::string Amount::btc_decimal() const {
  // Example: 123450000 sat splits into 1 and 23450000, which is padded to "23450000", trimmed to
  // "2345" and gives "1.2345".
  std::uint64_t whole = sat / kSatPerBtc, frac = sat % kSatPerBtc;
  if (frac == 0) return std::to_string(whole);
  std::string f = fraction8(frac);
  f.erase(f.find_last_not_of('0') + 1);
  return std::to_string(whole) + "." + f;
}

std::string Amount::display_trimmed() const { return btc_decimal() + " BTC"; }

std::string Amount::debug(bool) const { return std::to_string(sat) + " SAT"; }

std::optional<Amount> Amount::checked_add(Amount other) const {
  std::uint64_t r;
  if (__builtin_add_overflow(sat, other.sat, &r)) return std::nullopt;
  return Amount{r};
}

std::optional<Amount> Amount::checked_sub(Amount other) const {
  if (other.sat > sat) return std::nullopt;
  return Amount{sat - other.sat};
}

}  // namespace selvane::bitcoin
