#include "wallet/detail/session_window.h"

#include <algorithm>
#include <functional>
#include <limits>
#include <set>
#include <unordered_set>

#include "bitcoin/encode.h"
#include "util/log.h"
#include "wallet/session_limits.h"

namespace selvane::wallet::detail {
namespace {

constexpr std::uint64_t kMaxU64 = std::numeric_limits<std::uint64_t>::max();

std::shared_ptr<spdlog::logger> log() { return util::logger("selvanelib::wallet::coin_selection"); }

}  // namespace

std::uint64_t output_weight(const bitcoin::Script& script) {
  const std::uint64_t len = script.size();
  return 4 * (8 + bitcoin::compact_size_len(len) + len);
}

bool dust_after(const PegoutOutput& pegout, std::uint64_t share) {
  const std::uint64_t net = pegout.value > share ? pegout.value - share : 0;
  return net < dust_threshold(pegout.spk.bytes());
}

std::uint64_t smallest_share(std::uint64_t fee_rate, std::size_t required, std::uint64_t lightest_output) {
  using Wide = unsigned __int128;
  const Wide inputs = std::max<std::size_t>(required, 1);
  const Wide weight = 8 * 4 + kSegwitMarkerWeight + 2 * 4 + inputs * kKeyPathInputWeight +
                      Wide{kMaxPegoutsPerSession} * lightest_output;
  const Wide divisor = Wide{1000} * kMaxPegoutsPerSession;
  const Wide share = (Wide{fee_rate} * weight + divisor - 1) / divisor;
  return share > kMaxU64 ? kMaxU64 : static_cast<std::uint64_t>(share);
}

std::size_t Funds::max_inputs(std::size_t outputs, std::uint64_t weight) const {
  return max_session_inputs(outputs + 1, weight + change_weight);
}

std::uint64_t Funds::reach(std::size_t outputs, std::uint64_t weight) const {
  const std::size_t inputs = max_inputs(outputs, weight);
  if (inputs < required.size()) return 0;
  return required_total + largest[std::min(inputs - required.size(), optional.size())];
}

util::Result<Funds, CoinSelectionError> gather(std::vector<SpendableUtxo> optional,
                                               std::vector<SpendableUtxo> conflicting,
                                               const bitcoin::Script& change_script) {
  Funds funds;
  // An outpoint must not become two inputs.
  std::unordered_set<bitcoin::OutPoint> spent;
  spent.reserve(conflicting.size() + optional.size());
  for (auto& utxo : conflicting)
    if (spent.insert(utxo.outpoint).second) funds.required.push_back(std::move(utxo));
  std::erase_if(optional, [&](const SpendableUtxo& utxo) { return !spent.insert(utxo.outpoint).second; });
  funds.optional = std::move(optional);

  const CoinSelectionError value_overflow{coin_selection_error::TotalUtxosValueOverflow{}};
  std::uint64_t optional_total = 0;
  for (const auto& utxo : funds.required) {
    funds.required_values.push_back(utxo.output.value.sat);
    if (__builtin_add_overflow(funds.required_total, utxo.output.value.sat, &funds.required_total))
      return value_overflow;
  }
  for (const auto& utxo : funds.optional) {
    funds.optional_values.push_back(utxo.output.value.sat);
    if (__builtin_add_overflow(optional_total, utxo.output.value.sat, &optional_total)) return value_overflow;
  }
  if (__builtin_add_overflow(funds.required_total, optional_total, &funds.total)) return value_overflow;

  std::vector<std::uint64_t> by_value = funds.optional_values;
  std::sort(by_value.begin(), by_value.end(), std::greater<>());
  funds.largest.assign(by_value.size() + 1, 0);
  for (std::size_t i = 0; i < by_value.size(); ++i) funds.largest[i + 1] = funds.largest[i] + by_value[i];
  funds.change_weight = output_weight(change_script);
  return funds;
}

void LeftOut::report() const {
  if (unaffordable > 0)
    log()->info("Left out {} pegouts the wallet cannot pay now, the first {}", unaffordable,
                first_unaffordable->display());
  if (beyond_limits > 0)
    log()->info("Left out {} pegouts a session cannot pay within its limits ({} inputs, {} weight units) "
                "beside older ones, the first {}",
                beyond_limits, kMaxSessionInputs, kMaxSessionWeight, first_beyond_limits->display());
}

void Window::offer(const PegoutOutput& pegout, const Funds& funds) {
  if (full()) return;
  const std::uint64_t outputs_weight = weight + output_weight(pegout.spk);
  const std::uint64_t reach = funds.reach(pegouts.size() + 1, outputs_weight);
  if (pegout.value > reach || total > reach - pegout.value) {
    const bool held = pegout.value <= funds.total - total;
    (held ? left_out.beyond_limits : left_out.unaffordable)++;
    auto& first = held ? left_out.first_beyond_limits : left_out.first_unaffordable;
    if (!first) first = pegout.id;
    return;
  }
  pegouts.push_back(pegout);
  total += pegout.value;
  weight = outputs_weight;
}

Window Candidates::next_window(const Funds& funds, std::uint64_t share, std::size_t& dust) {
  Window window;
  std::erase_if(read_, [&](const PegoutOutput* pegout) {
    if (!dust_after(*pegout, share)) return false;
    ++dust;
    return true;
  });
  for (const PegoutOutput* pegout : read_) window.offer(*pegout, funds);
  while (!window.full() && cursor_ < list_.size()) {
    const PegoutOutput* pegout = list_[cursor_++];
    if (dust_after(*pegout, share)) {
      ++dust;
      continue;
    }
    read_.push_back(pegout);
    window.offer(*pegout, funds);
  }
  return window;
}

void Candidates::drop(std::span<const util::PegoutId> ids) {
  const std::set<util::PegoutId> gone(ids.begin(), ids.end());
  std::erase_if(read_, [&](const PegoutOutput* pegout) { return gone.contains(pegout->id); });
}

}  // namespace selvane::wallet::detail
