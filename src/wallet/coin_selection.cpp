#include "wallet/coin_selection.h"

#include <algorithm>
#include <limits>
#include <numeric>

#include "util/log.h"
#include "util/panic.h"
#include "wallet/detail/session_pricing.h"
#include "wallet/detail/session_window.h"
#include "wallet/psbt_fields.h"
#include "wallet/session_terms.h"

namespace selvane::wallet {
namespace {

constexpr std::uint64_t kMaxU64 = std::numeric_limits<std::uint64_t>::max();
constexpr std::uint64_t kReserveFloor = 10'000;

std::shared_ptr<spdlog::logger> log() { return util::logger("selvanelib::wallet::coin_selection"); }

}  // namespace

std::string InsufficientFunds::display() const {
  return "Insufficient funds: " + bitcoin::Amount{available}.display_trimmed() + " available of " +
         bitcoin::Amount{needed}.display_trimmed() + " needed";
}

std::string InsufficientFunds::debug(bool alt) const {
  util::DebugStruct d("InsufficientFunds", alt);
  d.field("needed", bitcoin::Amount{needed}).field("available", bitcoin::Amount{available});
  return d.finish();
}

void wallet_calculation_error::BadRefundBalance::debug_fields(util::DebugStruct& d) const {
  d.field("change_output_value", bitcoin::Amount{change_output_value})
      .field("total_input_value", bitcoin::Amount{total_input_value})
      .field("target_amount", bitcoin::Amount{target_amount});
}

util::Result<std::uint64_t, CoinSelectionError> change_reserve(std::uint64_t needed,
                                                               std::uint64_t excess) {
  if (needed > kMaxU64 / 50 || excess > kMaxU64 / 5)
    return CoinSelectionError{coin_selection_error::FeeRateOverflow{}};
  const std::uint64_t half_of_needed = needed * 50 / 100;
  const std::uint64_t part_of_excess = excess * 5 / 100;
  return std::min(std::max(std::min(half_of_needed, part_of_excess), kReserveFloor), excess);
}

util::Result<std::uint64_t, CoinSelectionError> fee_at_rate(std::uint64_t fee_rate,
                                                            std::uint64_t weight) {
  const auto fee = fee_for_weight(fee_rate, weight);
  if (!fee) return CoinSelectionError{coin_selection_error::FeeRateOverflow{}};
  return *fee;
}

std::uint64_t equal_fee_share(std::uint64_t fee, std::size_t n) {
  if (n == 0) return 0;
  return fee / n + (fee % n != 0 ? 1 : 0);
}

util::Result<std::vector<std::uint64_t>, CoinSelectionError> uneven_fee_shares(
    std::span<const std::uint64_t> values, std::uint64_t fee) {
  const std::size_t n = values.size();
  if (n == 0) return std::vector<std::uint64_t>{};
  std::vector<std::uint64_t> fees(n, fee / n);
  const std::uint64_t remainder = fee % n;
  std::vector<std::size_t> by_value(n);
  std::iota(by_value.begin(), by_value.end(), std::size_t{0});
  std::stable_sort(by_value.begin(), by_value.end(),
                   [&](std::size_t a, std::size_t b) { return values[a] > values[b]; });
  for (std::size_t k = 0; k < remainder; ++k) {
    std::uint64_t& share = fees[by_value[k]];
    if (share == kMaxU64) return CoinSelectionError{coin_selection_error::FeeRateOverflow{}};
    ++share;
  }
  return fees;
}

util::Result<FeeSplit, CoinSelectionError> split_fee(std::span<const PegoutOutput> pegouts,
                                                     std::uint64_t fee) {
  if (pegouts.empty()) return CoinSelectionError{coin_selection_error::NoViableOutputs{}};
  const std::uint64_t share = equal_fee_share(fee, pegouts.size());
  FeeSplit split;
  for (const PegoutOutput& pegout : pegouts) {
    const std::uint64_t net = pegout.value > share ? pegout.value - share : 0;
    if (net < dust_threshold(pegout.spk.bytes())) {
      log()->debug("Filtered out pegout output due to dust: output_script={}, output_value={}, "
                   "fee_to_subtract={}",
                   pegout.spk.debug(), bitcoin::Amount{pegout.value}.debug(), bitcoin::Amount{share}.debug());
      split.dropped.push_back(pegout.id);
      continue;
    }
    PegoutOutput kept = pegout;
    kept.value = net;
    split.kept.push_back(std::move(kept));
  }
  if (!split.dropped.empty()) split.kept.clear();
  return split;
}

bitcoin::Psbt psbt_from_unsigned_tx(std::span<const SpendableUtxo> selected,
                                    std::span<const PegoutOutput> pegouts,
                                    const std::optional<bitcoin::TxOut>& change) {
  bitcoin::Transaction tx;
  tx.version = 2;
  tx.lock_time = 0;
  tx.inputs.reserve(selected.size());
  for (const SpendableUtxo& utxo : selected) {
    bitcoin::TxIn in;
    in.previous_output = utxo.outpoint;
    in.sequence = kPegoutInputSequence;
    tx.inputs.push_back(std::move(in));
  }
  tx.outputs.reserve(pegouts.size() + 1);
  for (const PegoutOutput& pegout : pegouts)
    tx.outputs.push_back(bitcoin::TxOut{bitcoin::Amount{pegout.value}, pegout.spk});
  if (change) tx.outputs.push_back(*change);

  auto made = bitcoin::Psbt::from_unsigned_tx(std::move(tx));
  if (!made) util::panic("tx is unsigned");
  bitcoin::Psbt psbt = std::move(made).value();
  for (std::size_t i = 0; i < selected.size(); ++i) {
    bitcoin::PsbtInput& input = psbt.inputs[i];
    input.witness_utxo = selected[i].output;
    if (selected[i].eth_address) put_input_eth_address(input, *selected[i].eth_address);
    put_input_version(input, 0);
  }
  for (std::size_t i = 0; i < pegouts.size(); ++i)
    put_output_pegout_id(psbt.outputs[i], pegouts[i].id.to_bytes());
  return psbt;
}

std::optional<std::size_t> change_output_index(std::span<const bitcoin::TxOut> outputs,
                                               const bitcoin::Script& change_script) {
  if (outputs.empty() || outputs.back().script_pubkey != change_script) return std::nullopt;
  return outputs.size() - 1;
}

bool keeps_change(std::uint64_t surplus, const bitcoin::Script& change_script) {
  return surplus >= dust_threshold(change_script.bytes());
}

namespace {

std::uint64_t selected_total(std::span<const SpendableUtxo> selected) {
  std::uint64_t total = 0;
  for (const auto& utxo : selected) total += utxo.output.value.sat;  // bounded by select_coins
  return total;
}

std::uint64_t pegout_total(std::span<const PegoutOutput> pegouts) {
  std::uint64_t total = 0;
  for (const auto& pegout : pegouts) total += pegout.value;  // bounded by select_coins
  return total;
}

struct PsbtPriced {
  std::optional<bitcoin::TxOut> change;
  FeeSplit split;
};

// Change before fee, fee of the resulting transaction, and its split.
util::Result<PsbtPriced, CoinSelectionError> price_psbt(std::span<const SpendableUtxo> selected,
                                               std::span<const PegoutOutput> pegouts,
                                               const bitcoin::Script& change_script,
                                               std::uint64_t fee_rate) {
  std::optional<bitcoin::TxOut> change = SELVANE_TRY(change_before_fee(selected, pegouts, change_script));
  const std::uint64_t fee = SELVANE_TRY(estimate_fee(selected, pegouts, change, fee_rate));
  FeeSplit split = SELVANE_TRY(split_fee(pegouts, fee));
  return PsbtPriced{std::move(change), std::move(split)};
}

// A surplus too small for a change output cannot go to the fee either: the
// fee of a transaction without change is what its pegouts pay, so that
// signers and learners split it alike. The newest pegouts wait instead
// until the surplus is none or worth a change output (the last one too).
util::Result<void, CoinSelectionError> leave_no_dust_surplus(std::span<const SpendableUtxo> selected,
                                                             std::vector<PegoutOutput>& pegouts,
                                                             std::vector<util::PegoutId>& dropped,
                                                             const bitcoin::Script& change_script) {
  const std::uint64_t inputs = selected_total(selected);
  while (!pegouts.empty()) {
    const std::uint64_t outputs = pegout_total(pegouts);
    if (inputs < outputs) return CoinSelectionError{InsufficientFunds{outputs, inputs}};
    const std::uint64_t surplus = inputs - outputs;
    if (surplus == 0 || keeps_change(surplus, change_script)) return {};
    const PegoutOutput& newest = pegouts.back();
    log()->debug("Left out pegout {} ({} sat): the surplus of {} sat is too small for a change output",
                 newest.id.display(), newest.value, surplus);
    dropped.push_back(newest.id);
    pegouts.pop_back();
  }
  return {};
}

std::vector<PegoutOutput> without(std::span<const PegoutOutput> pegouts, std::span<const util::PegoutId> ids) {
  std::vector<PegoutOutput> remaining;
  for (const PegoutOutput& pegout : pegouts)
    if (std::find(ids.begin(), ids.end(), pegout.id) == ids.end()) remaining.push_back(pegout);
  return remaining;
}

}  // namespace

util::Result<std::optional<bitcoin::TxOut>, CoinSelectionError> change_before_fee(
    std::span<const SpendableUtxo> selected, std::span<const PegoutOutput> pegouts,
    const bitcoin::Script& change_script) {
  const std::uint64_t inputs = selected_total(selected);
  const std::uint64_t outputs = pegout_total(pegouts);
  if (inputs < outputs) return CoinSelectionError{InsufficientFunds{outputs, inputs}};
  if (!keeps_change(inputs - outputs, change_script)) return std::optional<bitcoin::TxOut>{};
  return std::optional<bitcoin::TxOut>{bitcoin::TxOut{bitcoin::Amount{inputs - outputs}, change_script}};
}

util::Result<std::uint64_t, CoinSelectionError> estimate_fee(std::span<const SpendableUtxo> selected,
                                                             std::span<const PegoutOutput> pegouts,
                                                             const std::optional<bitcoin::TxOut>& change,
                                                             std::uint64_t fee_rate) {
  const bitcoin::Psbt psbt = psbt_from_unsigned_tx(selected, pegouts, change);
  auto weight = predicted_weight(psbt);
  if (!weight) return CoinSelectionError{std::move(weight).error()};
  return fee_at_rate(fee_rate, *weight);
}

namespace {

// The PSBT paying what is left of `pegouts` once pricing drops nothing more
// (none when it drops them all), and the ids it dropped.
struct Pricing {
  std::optional<bitcoin::Psbt> psbt;
  std::vector<util::PegoutId> dropped;
};

util::Result<Pricing, CoinSelectionError> price_until_nothing_drops(std::span<const SpendableUtxo> selected,
                                                                    std::span<const PegoutOutput> pegouts,
                                                                    const bitcoin::Script& change_script,
                                                                    std::uint64_t fee_rate) {
  Pricing pricing;
  std::vector<PegoutOutput> remaining(pegouts.begin(), pegouts.end());
  for (;;) {
    SELVANE_TRY(leave_no_dust_surplus(selected, remaining, pricing.dropped, change_script));
    if (remaining.empty()) return pricing;
    PsbtPriced priced = SELVANE_TRY(price_psbt(selected, remaining, change_script, fee_rate));
    if (priced.split.all_kept()) {
      pricing.psbt = psbt_from_unsigned_tx(selected, priced.split.kept, priced.change);
      return pricing;
    }
    // A lighter transaction costs less, so a round never needs to take back
    // what an earlier one dropped; each drops at least one, so this ends.
    log()->debug("Filtered out {} outputs due to dust or insufficient funds", priced.split.dropped.size());
    remaining = without(remaining, priced.split.dropped);
    pricing.dropped.insert(pricing.dropped.end(), priced.split.dropped.begin(), priced.split.dropped.end());
  }
}

}  // namespace

util::Result<PegoutPsbt, CoinSelectionError> apply_fee_to_pegouts(
    std::span<const SpendableUtxo> selected, std::span<const PegoutOutput> pegouts,
    const bitcoin::Script& change_script, std::uint64_t fee_rate) {
  Pricing pricing = SELVANE_TRY(price_until_nothing_drops(selected, pegouts, change_script, fee_rate));
  if (!pricing.psbt) return CoinSelectionError{coin_selection_error::NoViableOutputs{}};
  return PegoutPsbt{std::move(*pricing.psbt), std::move(pricing.dropped)};
}

util::Result<void, CoinSelectionError> check_refund_balance(const bitcoin::Psbt& psbt,
                                                            std::span<const SpendableUtxo> selected,
                                                            const bitcoin::Script& change_script,
                                                            std::uint64_t kept_total) {
  auto extracted = psbt.extract_tx(kMaxTxFeeRate);
  if (!extracted) {
    const bitcoin::ExtractTxError& error = extracted.error();
    if (const auto* absurd = error.get<bitcoin::extract_tx_error::AbsurdFeeRate>())
      return CoinSelectionError{coin_selection_error::FeeRateAboveCeiling{absurd->value}};
    util::panic("pegout psbt must extract: " + error.debug());
  }
  const std::uint64_t inputs = selected_total(selected);
  const auto& outputs = extracted->outputs;
  const auto change = change_output_index(outputs, change_script);
  const std::uint64_t refunded = change ? outputs[*change].value.sat : 0;
  if (inputs < kept_total) return CoinSelectionError{coin_selection_error::FeeRateOverflow{}};
  if (refunded != inputs - kept_total)
    return CoinSelectionError{
        WalletCalculationError{wallet_calculation_error::BadRefundBalance{refunded, inputs, kept_total}}};
  return {};
}


namespace {

// Rounds that take new pegouts into a session after pricing left some out;
// past them the session pays what the last round that kept any kept.
constexpr std::size_t kMaxSelectionRounds = 16;

using detail::Candidates;
using detail::Funds;
using detail::LeftOut;
using detail::Priced;
using detail::Window;

// The inputs of a priced session: the required UTXOs, the largest optional
// ones its payment needs, then the extra small ones, the smallest first.
std::vector<SpendableUtxo> inputs_of(const Funds& funds, const Priced& priced) {
  std::vector<SpendableUtxo> selected = funds.required;
  selected.insert(selected.end(), funds.optional.begin(),
                  funds.optional.begin() + static_cast<std::ptrdiff_t>(priced.largest));
  for (std::size_t k = 0; k < priced.extra; ++k) selected.push_back(funds.optional[priced.extra_end - 1 - k]);
  return selected;
}

util::Result<bitcoin::Psbt, CoinSelectionError> finish(const Funds& funds, Priced priced, const LeftOut& left_out,
                                                      bool waits_for_limits, std::uint64_t fee_rate,
                                                      const bitcoin::Script& change_script) {
  left_out.report();
  if (waits_for_limits) {
    priced = SELVANE_TRY(detail::consolidate(funds, std::move(priced), fee_rate));
    if (priced.extra > 0)
      log()->info("Spending {} more UTXOs into the change: the wallet is too fragmented for a pending pegout",
                  priced.extra);
  }
  const std::vector<SpendableUtxo> selected = inputs_of(funds, priced);
  PegoutPsbt built = SELVANE_TRY(apply_fee_to_pegouts(selected, priced.kept, change_script, fee_rate));
  if (!built.dropped.empty()) util::panic("a priced session dropped pegouts once built");
  std::uint64_t kept_total = 0;
  for (const PegoutOutput& pegout : priced.kept) kept_total += pegout.value;
  SELVANE_TRY(check_refund_balance(built.psbt, selected, change_script, kept_total));
  if (auto exceeded = exceeded_session_limit(built.psbt))
    util::panic("a session was built beyond the session limits: " + exceeded->display());
  if (auto exceeded = exceeded_session_charge(built.psbt)) {
    // Only required UTXOs the payment does not need can bring this about
    // (the inputs of transactions it replaces): the signers would refuse it.
    log()->warn("Not building a session the signers would refuse: {}", exceeded->display());
    return CoinSelectionError{coin_selection_error::NoViableOutputs{}};
  }
  return std::move(built.psbt);
}

CoinSelectionError nothing_payable(std::size_t dust, std::span<const PegoutOutput> pegouts, const Funds& funds) {
  if (dust > 0) return coin_selection_error::NoViableOutputs{};
  std::uint64_t needed = 0;
  std::uint64_t lightest = kMaxU64;
  for (const auto& pegout : pegouts) {
    if (__builtin_add_overflow(needed, pegout.value, &needed)) needed = kMaxU64;
    lightest = std::min(lightest, output_weight(pegout.spk));
  }
  return InsufficientFunds{needed, funds.reach(1, lightest)};
}

bool same_ids(std::span<const PegoutOutput> a, std::span<const PegoutOutput> b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                    [](const PegoutOutput& x, const PegoutOutput& y) { return x.id == y.id; });
}

util::Result<bitcoin::Psbt, CoinSelectionError> build_session(const Funds& funds,
                                                              std::span<const PegoutOutput> pegouts,
                                                              std::uint64_t fee_rate,
                                                              const bitcoin::Script& change_script) {
  // Pegouts dust after the smallest share any session could give them take
  // no place in any round: whatever the list holds, the rounds stay few.
  const std::uint64_t floor = detail::smallest_share(fee_rate, funds.required.size(), pegouts);
  std::size_t dust = 0;
  std::vector<const PegoutOutput*> list;
  list.reserve(pegouts.size());
  for (const PegoutOutput& pegout : pegouts) {
    if (detail::dust_after(pegout, floor))
      ++dust;
    else
      list.push_back(&pegout);
  }
  if (dust > 0)
    log()->debug("Left out {} pegouts below dust after the smallest fee share a session could give them ({} sat)",
                 dust, floor);

  // Each round prices its window; the pegouts pricing drops leave the
  // running, and the share it gave over the whole window filters the ones
  // read next (a window of those would give about the same), whether it
  // kept any or not. The session stands when a round drops nothing, when
  // the next window is the one the last round kept, or after the last round.
  Candidates candidates(list);
  std::uint64_t share = floor;
  std::optional<Priced> best;
  LeftOut best_left_out;
  bool waits_for_limits = false;
  for (std::size_t round = 0; round < kMaxSelectionRounds; ++round) {
    Window window = candidates.next_window(funds, share, dust);
    waits_for_limits = waits_for_limits || window.left_out.beyond_limits > 0;
    if (window.pegouts.empty()) {
      window.left_out.report();
      break;
    }
    if (best && same_ids(window.pegouts, best->kept))
      return finish(funds, std::move(*best), window.left_out, waits_for_limits, fee_rate, change_script);
    Priced priced = SELVANE_TRY(detail::price(funds, window.pegouts, fee_rate));
    if (priced.dropped.empty())
      return finish(funds, std::move(priced), window.left_out, waits_for_limits, fee_rate, change_script);
    candidates.settle(priced.dropped, priced.kept);
    dust += priced.dropped.size();
    share = std::max(share, priced.first_share);
    if (!priced.kept.empty()) {
      best = std::move(priced);
      best_left_out = window.left_out;
    }
  }
  if (best) return finish(funds, std::move(*best), best_left_out, waits_for_limits, fee_rate, change_script);

  // No round kept any: the crowd before the payable pegouts is tuned to
  // the rounds. The oldest pegout a session pays alone is paid (one dust
  // after the smallest share is dust alone too).
  for (const PegoutOutput* pegout : list) {
    Priced alone = SELVANE_TRY(detail::price(funds, std::span(pegout, 1), fee_rate));
    if (!alone.kept.empty()) {
      log()->info("No window of pending pegouts could be paid; paying pegout {} alone", pegout->id.display());
      return finish(funds, std::move(alone), LeftOut{}, waits_for_limits, fee_rate, change_script);
    }
  }
  return nothing_payable(dust, pegouts, funds);
}

util::Result<bitcoin::Psbt, CoinSelectionError> select(std::vector<SpendableUtxo> optional,
                                                       std::vector<SpendableUtxo> conflicting,
                                                       std::vector<PegoutOutput> pegouts, std::uint64_t fee_rate,
                                                       const bitcoin::Script& change_script, std::mt19937_64* ties) {
  if (pegouts.empty()) return CoinSelectionError{coin_selection_error::OutputsCannotBeEmpty{}};
  const Funds funds = SELVANE_TRY(detail::gather(std::move(optional), std::move(conflicting), change_script, ties));
  return build_session(funds, pegouts, fee_rate, change_script);
}

std::vector<SpendableUtxo> spendable(const UtxoMap& utxos) {
  std::vector<SpendableUtxo> out;
  out.reserve(utxos.size());
  for (const auto& [outpoint, utxo] : utxos) out.push_back({outpoint, utxo.output, utxo.eth_address});
  return out;
}

}  // namespace

util::Result<bitcoin::Psbt, CoinSelectionError> select_coins(std::vector<SpendableUtxo> optional,
                                                             std::vector<SpendableUtxo> conflicting,
                                                             std::vector<PegoutOutput> pegouts,
                                                             std::uint64_t fee_rate,
                                                             bitcoin::Script change_script) {
  return select(std::move(optional), std::move(conflicting), std::move(pegouts), fee_rate, change_script, nullptr);
}

util::Result<bitcoin::Psbt, CoinSelectionError> select_coins(const UtxoMap& optional,
                                                             const UtxoMap& conflicting,
                                                             std::vector<PegoutOutput> pegouts,
                                                             std::uint64_t fee_rate,
                                                             bitcoin::Script change_script) {
  return select_coins(spendable(optional), spendable(conflicting), std::move(pegouts), fee_rate,
                      std::move(change_script));
}

util::Result<bitcoin::Psbt, CoinSelectionError> select_coins(std::vector<SpendableUtxo> optional,
                                                             std::vector<SpendableUtxo> conflicting,
                                                             std::vector<PegoutOutput> pegouts,
                                                             std::uint64_t fee_rate,
                                                             bitcoin::Script change_script,
                                                             std::mt19937_64& ties) {
  return select(std::move(optional), std::move(conflicting), std::move(pegouts), fee_rate, change_script, &ties);
}

}  // namespace selvane::wallet
