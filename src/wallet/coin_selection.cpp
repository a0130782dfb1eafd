#include "wallet/coin_selection.h"

#include <algorithm>
#include <limits>
#include <numeric>
#include <set>
#include <unordered_set>

#include "util/log.h"
#include "util/panic.h"
#include "wallet/detail/branch_and_bound.h"
#include "wallet/detail/session_window.h"
#include "wallet/psbt_fields.h"
#include "wallet/session_limits.h"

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

bool is_witness_program(std::span<const std::uint8_t> s) {
  if (s.size() < 4 || s.size() > 42) return false;
  if (s[0] != kOp0 && (s[0] < kOp1 || s[0] > kOp16)) return false;
  return std::size_t{s[1]} + 2 == s.size();
}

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

std::uint64_t dust_threshold(std::span<const std::uint8_t> script) {
  const std::uint64_t len = script.size();
  if (!script.empty() && script[0] == kOpReturn) return 0;
  // Size of the output plus the input that would spend it, witness data
  // discounted by four.
  const std::uint64_t spend_size = is_witness_program(script)
                                       ? len + 8 + bitcoin::compact_size_len(len) + 67
                                       : len + 8 + bitcoin::compact_size_len(len) + 148;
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

util::Result<std::uint64_t, util::FeeWeightError> predicted_weight(const bitcoin::Psbt& psbt) {
  const std::uint64_t unsigned_weight = psbt.unsigned_tx.weight();
  const std::uint64_t inputs = psbt.inputs.size();
  const util::FeeWeightError overflow{util::fee_weight_error::WeightOverflow{}};
  if (inputs > kMaxU64 / kKeyPathWitnessWeight) return overflow;
  const std::uint64_t witnesses = inputs * kKeyPathWitnessWeight;
  if (unsigned_weight > kMaxU64 - witnesses) return overflow;
  const std::uint64_t weight = unsigned_weight + witnesses;
  if (weight >= kMaxU64 - 1) return overflow;
  return weight + kSegwitMarkerWeight;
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

struct Priced {
  std::optional<bitcoin::TxOut> change;
  FeeSplit split;
  std::uint64_t share = 0;  // each pegout's part of the fee
};

// Change before fee, fee of the resulting transaction, and its split.
util::Result<Priced, CoinSelectionError> price(std::span<const SpendableUtxo> selected,
                                               std::span<const PegoutOutput> pegouts,
                                               const bitcoin::Script& change_script,
                                               std::uint64_t fee_rate) {
  std::optional<bitcoin::TxOut> change = SELVANE_TRY(change_before_fee(selected, pegouts, change_script));
  const std::uint64_t fee = SELVANE_TRY(estimate_fee(selected, pegouts, change, fee_rate));
  FeeSplit split = SELVANE_TRY(split_fee(pegouts, fee));
  return Priced{std::move(change), std::move(split), equal_fee_share(fee, pegouts.size())};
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
  // The share of the first pricing, the one over the most pegouts.
  std::uint64_t first_share = 0;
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
    Priced priced = SELVANE_TRY(price(selected, remaining, change_script, fee_rate));
    if (pricing.first_share == 0) pricing.first_share = priced.share;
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
// past them the session pays what its last round kept.
constexpr std::size_t kMaxSelectionRounds = 16;
// Extra small UTXOs a session spends into its change, per pegout it pays,
// when the wallet is too fragmented for a pending pegout (see select_coins).
constexpr std::size_t kConsolidationInputsPerPegout = 8;

using detail::Candidates;
using detail::Funds;
using detail::LeftOut;
using detail::Window;

// One priced selection: the PSBT paying what pricing kept (none when it
// dropped everything), from `selected`.
struct Built {
  std::optional<bitcoin::Psbt> psbt;
  std::vector<SpendableUtxo> selected;
  std::vector<PegoutOutput> kept;  // as requested, before their shares
  std::vector<util::PegoutId> dropped;
  std::uint64_t first_share = 0;
};

util::Result<Built, CoinSelectionError> price_selection(std::vector<SpendableUtxo> selected,
                                                        std::span<const PegoutOutput> pegouts,
                                                        const bitcoin::Script& change_script,
                                                        std::uint64_t fee_rate) {
  Pricing pricing = SELVANE_TRY(price_until_nothing_drops(selected, pegouts, change_script, fee_rate));
  Built built{std::move(pricing.psbt), std::move(selected), {}, std::move(pricing.dropped), pricing.first_share};
  const std::set<util::PegoutId> dropped(built.dropped.begin(), built.dropped.end());
  for (const PegoutOutput& pegout : pegouts)
    if (!dropped.contains(pegout.id)) built.kept.push_back(pegout);
  return built;
}

// Inputs for the window within the session limits, then priced. The
// reserve above the pegouts is cut to what the limits reach.
util::Result<Built, CoinSelectionError> select_and_price(const Funds& funds, const Window& window,
                                                         std::uint64_t fee_rate,
                                                         const bitcoin::Script& change_script,
                                                         std::mt19937_64* ties) {
  const std::size_t outputs = window.pegouts.size();
  const std::uint64_t reserve = SELVANE_TRY(change_reserve(window.total, funds.total - window.total));
  const std::uint64_t target = std::min(window.total + reserve, funds.reach(outputs, window.weight));
  const detail::SelectionRequest request{funds.required_values, funds.optional_values, fee_rate, target,
                                         change_script.size(), funds.max_inputs(outputs, window.weight)};
  auto chosen = ties ? detail::select_inputs(request, *ties) : detail::select_inputs(request);
  if (!chosen) return CoinSelectionError{InsufficientFunds{chosen.error().needed, chosen.error().available}};
  std::vector<SpendableUtxo> selected = funds.required;
  for (std::size_t i : chosen->optional_indices) selected.push_back(funds.optional[i]);
  return price_selection(std::move(selected), window.pegouts, change_script, fee_rate);
}

// The session with up to kConsolidationInputsPerPegout extra UTXOs per
// pegout, the smallest first, spent into its change as far as the limits
// leave room; nullopt when there is no room, or when the heavier
// transaction's shares would leave a pegout below dust.
util::Result<std::optional<Built>, CoinSelectionError> consolidated(const Built& built, const Funds& funds,
                                                                    std::uint64_t fee_rate,
                                                                    const bitcoin::Script& change_script) {
  std::uint64_t weight = 0;
  for (const PegoutOutput& pegout : built.kept) weight += detail::output_weight(pegout.spk);
  const std::size_t limit = funds.max_inputs(built.kept.size(), weight);
  if (limit <= built.selected.size()) return std::optional<Built>{};
  const std::size_t extra = std::min(limit - built.selected.size(), kConsolidationInputsPerPegout * built.kept.size());

  std::unordered_set<bitcoin::OutPoint> spent;
  for (const SpendableUtxo& utxo : built.selected) spent.insert(utxo.outpoint);
  // Worth spending: more than the fee of its own input.
  const std::uint64_t input_fee = detail::fee_for_weight(fee_rate, kKeyPathInputWeight);
  std::vector<std::size_t> smallest;
  for (std::size_t i = 0; i < funds.optional.size(); ++i)
    if (!spent.contains(funds.optional[i].outpoint) && funds.optional_values[i] > input_fee) smallest.push_back(i);
  const std::size_t taken = std::min(extra, smallest.size());
  if (taken == 0) return std::optional<Built>{};
  const auto by_value = [&](std::size_t a, std::size_t b) {
    return std::pair{funds.optional_values[a], a} < std::pair{funds.optional_values[b], b};
  };
  std::partial_sort(smallest.begin(), smallest.begin() + static_cast<std::ptrdiff_t>(taken), smallest.end(), by_value);

  std::vector<SpendableUtxo> selected = built.selected;
  for (std::size_t k = 0; k < taken; ++k) selected.push_back(funds.optional[smallest[k]]);
  Built wider = SELVANE_TRY(price_selection(std::move(selected), built.kept, change_script, fee_rate));
  if (!wider.psbt || !wider.dropped.empty()) return std::optional<Built>{};
  return std::optional<Built>{std::move(wider)};
}

util::Result<bitcoin::Psbt, CoinSelectionError> finish(Built built, const Funds& funds, const LeftOut& left_out,
                                                      std::uint64_t fee_rate, const bitcoin::Script& change_script) {
  left_out.report();
  if (left_out.beyond_limits > 0) {
    if (auto wider = SELVANE_TRY(consolidated(built, funds, fee_rate, change_script))) {
      log()->info("Spending {} more UTXOs into the change: the wallet is too fragmented for a pending pegout",
                  wider->selected.size() - built.selected.size());
      built = std::move(*wider);
    }
  }
  std::uint64_t kept_total = 0;
  for (const PegoutOutput& pegout : built.kept) kept_total += pegout.value;
  SELVANE_TRY(check_refund_balance(*built.psbt, built.selected, change_script, kept_total));
  if (auto exceeded = exceeded_session_limit(*built.psbt))
    util::panic("a session was built beyond the session limits: " + exceeded->display());
  return std::move(*built.psbt);
}

CoinSelectionError nothing_payable(std::size_t dust, std::span<const PegoutOutput> pegouts, const Funds& funds,
                                   std::uint64_t lightest_output) {
  if (dust > 0) return coin_selection_error::NoViableOutputs{};
  std::uint64_t needed = 0;
  for (const auto& pegout : pegouts)
    if (__builtin_add_overflow(needed, pegout.value, &needed)) needed = kMaxU64;
  return InsufficientFunds{needed, funds.reach(1, lightest_output)};
}

bool same_ids(std::span<const PegoutOutput> a, std::span<const PegoutOutput> b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                    [](const PegoutOutput& x, const PegoutOutput& y) { return x.id == y.id; });
}

util::Result<bitcoin::Psbt, CoinSelectionError> build_session(const Funds& funds,
                                                              std::span<const PegoutOutput> pegouts,
                                                              std::uint64_t fee_rate,
                                                              const bitcoin::Script& change_script,
                                                              std::mt19937_64* ties) {
  // Pegouts dust after the smallest share any session could give them take
  // no place in any round: whatever the list holds, the rounds stay few.
  std::uint64_t lightest = kMaxU64;
  for (const PegoutOutput& pegout : pegouts) lightest = std::min(lightest, detail::output_weight(pegout.spk));
  const std::uint64_t floor = detail::smallest_share(fee_rate, funds.required.size(), lightest);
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

  // Each round prices a selection for its window; the pegouts pricing drops
  // leave the running, and so do those dust after the share that dropped
  // them beside the ones it kept (the next window, those and more, would
  // drop them again). The session stands when a round drops nothing, when
  // the next window is the one the last round kept, or after the last round.
  Candidates candidates(list);
  std::uint64_t share = floor;
  std::optional<Built> previous;
  LeftOut last_left_out;
  for (std::size_t round = 0;; ++round) {
    if (round == kMaxSelectionRounds) {
      if (previous) return finish(std::move(*previous), funds, last_left_out, fee_rate, change_script);
      return nothing_payable(dust, pegouts, funds, lightest);
    }
    Window window = candidates.next_window(funds, share, dust);
    if (previous && same_ids(window.pegouts, previous->kept))
      return finish(std::move(*previous), funds, window.left_out, fee_rate, change_script);
    if (window.pegouts.empty()) {
      window.left_out.report();
      return nothing_payable(dust, pegouts, funds, lightest);
    }
    Built built = SELVANE_TRY(select_and_price(funds, window, fee_rate, change_script, ties));
    if (built.dropped.empty()) return finish(std::move(built), funds, window.left_out, fee_rate, change_script);
    candidates.drop(built.dropped);
    dust += built.dropped.size();
    last_left_out = window.left_out;
    previous.reset();
    // A round that kept nothing says nothing of the next one's inputs.
    if (built.psbt) {
      share = std::max(share, built.first_share);
      previous = std::move(built);
    }
  }
}

util::Result<bitcoin::Psbt, CoinSelectionError> select(std::vector<SpendableUtxo> optional,
                                                       std::vector<SpendableUtxo> conflicting,
                                                       std::vector<PegoutOutput> pegouts, std::uint64_t fee_rate,
                                                       const bitcoin::Script& change_script, std::mt19937_64* ties) {
  if (pegouts.empty()) return CoinSelectionError{coin_selection_error::OutputsCannotBeEmpty{}};
  const Funds funds = SELVANE_TRY(detail::gather(std::move(optional), std::move(conflicting), change_script));
  return build_session(funds, pegouts, fee_rate, change_script, ties);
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
