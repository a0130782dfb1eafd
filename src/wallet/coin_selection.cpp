#include "wallet/coin_selection.h"

#include <algorithm>
#include <limits>
#include <numeric>

#include <fmt/format.h>

#include "util/hex.h"
#include "util/log.h"

namespace selvane::wallet {
namespace {

constexpr std::uint64_t kMaxU64 = std::numeric_limits<std::uint64_t>::max();
constexpr std::uint64_t kDustRelayFeePerKvb = 3'000;
constexpr std::uint64_t kReserveFloor = 10'000;
constexpr std::uint8_t kOpReturn = 0x6a;
constexpr std::uint8_t kOp0 = 0x00;
constexpr std::uint8_t kOp1 = 0x51;
constexpr std::uint8_t kOp16 = 0x60;

std::shared_ptr<spdlog::logger> log() { return util::logger("selvanelib::wallet::coin_selection"); }

// Bitcoins with only their significant decimals: 150000 sat is "0.0015 BTC".
std::string btc_trimmed(std::uint64_t sat) {
  constexpr std::uint64_t kCoin = 100'000'000;
  std::string text = std::to_string(sat / kCoin);
  if (sat % kCoin != 0) {
    std::string frac = fmt::format("{:08}", sat % kCoin);
    frac.erase(frac.find_last_not_of('0') + 1);
    text += "." + frac;
  }
  return text + " BTC";
}

std::string sat_text(std::uint64_t sat) { return std::to_string(sat) + " SAT"; }

std::uint64_t compact_size_len(std::uint64_t n) {
  if (n < 0xfd) return 1;
  if (n <= 0xffff) return 3;
  if (n <= 0xffffffff) return 5;
  return 9;
}

bool is_witness_program(std::span<const std::uint8_t> s) {
  if (s.size() < 4 || s.size() > 42) return false;
  if (s[0] != kOp0 && (s[0] < kOp1 || s[0] > kOp16)) return false;
  return std::size_t{s[1]} + 2 == s.size();
}

}  // namespace

std::string InsufficientFunds::display() const {
  return "Insufficient funds: " + btc_trimmed(available) + " available of " + btc_trimmed(needed) +
         " needed";
}

std::string InsufficientFunds::debug(bool alt) const {
  util::DebugBuilder b("InsufficientFunds", '{', '}', alt);
  b.raw_field("needed", sat_text(needed));
  b.raw_field("available", sat_text(available));
  return b.finish();
}

void wallet_calculation_error::BadRefundBalance::debug_fields(util::DebugStruct& d) const {
  struct Sat {
    std::uint64_t v;
    std::string debug(bool) const { return sat_text(v); }
  };
  d.field("change_output_value", Sat{change_output_value})
      .field("total_input_value", Sat{total_input_value})
      .field("target_amount", Sat{target_amount});
}

util::Result<std::uint64_t, CoinSelectionError> change_reserve(std::uint64_t needed,
                                                               std::uint64_t excess) {
  if (needed > kMaxU64 / 50 || excess > kMaxU64 / 5)
    return CoinSelectionError{coin_selection_error::FeeRateOverflow{}};
  const std::uint64_t half_of_needed = needed * 50 / 100;
  const std::uint64_t part_of_excess = excess * 5 / 100;
  return std::min(std::max(std::min(half_of_needed, part_of_excess), kReserveFloor), excess);
}

std::uint64_t dust_threshold(std::span<const std::uint8_t> script) {
  const std::uint64_t len = script.size();
  if (!script.empty() && script[0] == kOpReturn) return 0;
  // Size of the output plus the input that would spend it, witness data
  // discounted by four.
  const std::uint64_t spend_size = is_witness_program(script)
                                       ? len + 8 + compact_size_len(len) + 67
                                       : len + 8 + compact_size_len(len) + 148;
  return spend_size * kDustRelayFeePerKvb / 1000;
}

util::Result<std::uint64_t, CoinSelectionError> fee_at_rate(std::uint64_t fee_rate,
                                                            std::uint64_t weight) {
  if (weight != 0 && fee_rate > kMaxU64 / weight)
    return CoinSelectionError{coin_selection_error::FeeRateOverflow{}};
  const std::uint64_t product = fee_rate * weight;
  if (product > kMaxU64 - 999) return CoinSelectionError{coin_selection_error::FeeRateOverflow{}};
  return (product + 999) / 1000;
}

util::Result<FeeSplit, CoinSelectionError> split_fee(std::span<const PegoutOutput> pegouts,
                                                     std::uint64_t fee) {
  const std::size_t n = pegouts.size();
  if (n == 0) return CoinSelectionError{coin_selection_error::NoViableOutputs{}};
  std::vector<std::uint64_t> fees(n, fee / n);
  const std::uint64_t remainder = fee % n;

  std::vector<std::size_t> by_value(n);
  std::iota(by_value.begin(), by_value.end(), std::size_t{0});
  std::stable_sort(by_value.begin(), by_value.end(),
                   [&](std::size_t a, std::size_t b) { return pegouts[a].value > pegouts[b].value; });
  for (std::size_t k = 0; k < remainder; ++k) {
    std::uint64_t& share = fees[by_value[k]];
    if (share == kMaxU64) return CoinSelectionError{coin_selection_error::FeeRateOverflow{}};
    ++share;
  }

  FeeSplit split;
  for (std::size_t i = 0; i < n; ++i) {
    const PegoutOutput& pegout = pegouts[i];
    const std::uint64_t net = pegout.value > fees[i] ? pegout.value - fees[i] : 0;
    if (net < dust_threshold(pegout.spk)) {
      log()->debug("Filtered out pegout output due to dust: output_script={}, output_value={}, "
                   "fee_to_subtract={}",
                   util::to_hex(pegout.spk), sat_text(pegout.value), sat_text(fees[i]));
      split.dropped.push_back(pegout.id);
      continue;
    }
    PegoutOutput kept = pegout;
    kept.value = net;
    split.kept.push_back(std::move(kept));
  }
  if (split.kept.empty()) return CoinSelectionError{coin_selection_error::NoViableOutputs{}};
  if (!split.dropped.empty()) split.kept.clear();
  return split;
}

}  // namespace selvane::wallet
