#include "wallet/coin_selection.h"

#include <algorithm>
#include <limits>
#include <numeric>
#include <set>
#include <unordered_set>

#include "util/log.h"
#include "util/panic.h"
#include "wallet/detail/branch_and_bound.h"
#include "wallet/psbt_fields.h"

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
};

// Change before fee, fee of the resulting transaction, and its split.
util::Result<Priced, CoinSelectionError> price(std::span<const SpendableUtxo> selected,
                                               std::span<const PegoutOutput> pegouts,
                                               const bitcoin::Script& change_script,
                                               std::uint64_t fee_rate) {
  std::optional<bitcoin::TxOut> change = SELVANE_TRY(change_before_fee(selected, pegouts, change_script));
  const std::uint64_t fee = SELVANE_TRY(estimate_fee(selected, pegouts, change, fee_rate));
  FeeSplit split = SELVANE_TRY(split_fee(pegouts, fee));
  return Priced{std::move(change), std::move(split)};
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
    Priced priced = SELVANE_TRY(price(selected, remaining, change_script, fee_rate));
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

util::Result<bitcoin::Psbt, CoinSelectionError> select_coins(std::vector<SpendableUtxo> optional,
                                                             std::vector<SpendableUtxo> conflicting,
                                                             std::vector<PegoutOutput> pegouts,
                                                             std::uint64_t fee_rate,
                                                             bitcoin::Script change_script) {
  std::mt19937_64 rng(std::random_device{}());
  return select_coins(std::move(optional), std::move(conflicting), std::move(pegouts), fee_rate,
                      std::move(change_script), rng);
}

namespace {
std::vector<SpendableUtxo> spendable(const UtxoMap& utxos) {
  std::vector<SpendableUtxo> out;
  out.reserve(utxos.size());
  for (const auto& [outpoint, utxo] : utxos) out.push_back({outpoint, utxo.output, utxo.eth_address});
  return out;
}
}  // namespace

util::Result<bitcoin::Psbt, CoinSelectionError> select_coins(const UtxoMap& optional,
                                                             const UtxoMap& conflicting,
                                                             std::vector<PegoutOutput> pegouts,
                                                             std::uint64_t fee_rate,
                                                             bitcoin::Script change_script) {
  return select_coins(spendable(optional), spendable(conflicting), std::move(pegouts), fee_rate,
                      std::move(change_script));
}

namespace {

// The pegouts a round of the selection tries: in list order, skipping those
// left out, each that still fits what the UTXOs hold beside the ones before
// it, up to the session's limit.
struct Window {
  std::vector<PegoutOutput> pegouts;
  std::uint64_t total = 0;
  std::size_t unaffordable = 0;
  std::optional<util::PegoutId> first_unaffordable;
};

Window next_window(std::span<const PegoutOutput> pegouts, const std::set<util::PegoutId>& left_out,
                   std::uint64_t available) {
  Window window;
  for (const PegoutOutput& pegout : pegouts) {
    if (window.pegouts.size() == kMaxPegoutsPerSession) break;
    if (left_out.contains(pegout.id)) continue;
    if (pegout.value > available - window.total) {
      if (!window.first_unaffordable) window.first_unaffordable = pegout.id;
      ++window.unaffordable;
      continue;
    }
    window.total += pegout.value;
    window.pegouts.push_back(pegout);
  }
  return window;
}

bool same_ids(std::span<const PegoutOutput> pegouts, std::span<const util::PegoutId> ids) {
  return std::equal(pegouts.begin(), pegouts.end(), ids.begin(), ids.end(),
                    [](const PegoutOutput& p, const util::PegoutId& id) { return p.id == id; });
}

std::vector<util::PegoutId> kept_ids(std::span<const PegoutOutput> window, std::span<const util::PegoutId> dropped) {
  std::vector<util::PegoutId> kept;
  for (const PegoutOutput& pegout : window)
    if (std::find(dropped.begin(), dropped.end(), pegout.id) == dropped.end()) kept.push_back(pegout.id);
  return kept;
}

}  // namespace

util::Result<bitcoin::Psbt, CoinSelectionError> select_coins(std::vector<SpendableUtxo> optional,
                                                             std::vector<SpendableUtxo> conflicting,
                                                             std::vector<PegoutOutput> pegouts,
                                                             std::uint64_t fee_rate,
                                                             bitcoin::Script change_script,
                                                             std::mt19937_64& rng) {
  if (pegouts.empty()) return CoinSelectionError{coin_selection_error::OutputsCannotBeEmpty{}};

  // An outpoint must not become two inputs.
  std::unordered_set<bitcoin::OutPoint> spent;
  spent.reserve(conflicting.size() + optional.size());
  std::vector<SpendableUtxo> required;
  for (auto& utxo : conflicting)
    if (spent.insert(utxo.outpoint).second) required.push_back(std::move(utxo));
  std::erase_if(optional, [&](const SpendableUtxo& utxo) { return !spent.insert(utxo.outpoint).second; });

  const CoinSelectionError value_overflow{coin_selection_error::TotalUtxosValueOverflow{}};
  std::uint64_t required_total = 0, optional_total = 0;
  for (const auto& utxo : required)
    if (__builtin_add_overflow(required_total, utxo.output.value.sat, &required_total)) return value_overflow;
  for (const auto& utxo : optional)
    if (__builtin_add_overflow(optional_total, utxo.output.value.sat, &optional_total)) return value_overflow;
  std::uint64_t available;
  if (__builtin_add_overflow(required_total, optional_total, &available)) return value_overflow;

  std::vector<std::uint64_t> required_values, optional_values;
  for (const auto& utxo : required) required_values.push_back(utxo.output.value.sat);
  for (const auto& utxo : optional) optional_values.push_back(utxo.output.value.sat);

  // Each round either builds the transaction or leaves out at least one more
  // pegout for this session, so the rounds end. A pegout left out frees its
  // place for the next one in the list.
  std::set<util::PegoutId> left_out;
  struct Built {
    bitcoin::Psbt psbt;
    std::vector<SpendableUtxo> selected;
    std::vector<util::PegoutId> kept;
    std::uint64_t kept_total = 0;
  };
  std::optional<Built> previous;
  for (;;) {
    const Window window = next_window(pegouts, left_out, available);
    // Said once, of the window that stands.
    const auto report_unaffordable = [&window] {
      if (window.unaffordable > 0)
        log()->info("Left out {} pegouts the wallet cannot pay now, the first {}", window.unaffordable,
                    window.first_unaffordable->display());
    };
    if (previous && same_ids(window.pegouts, previous->kept)) {
      report_unaffordable();
      SELVANE_TRY(check_refund_balance(previous->psbt, previous->selected, change_script, previous->kept_total));
      return std::move(previous->psbt);
    }
    if (window.pegouts.empty()) {
      report_unaffordable();
      if (!left_out.empty()) return CoinSelectionError{coin_selection_error::NoViableOutputs{}};
      std::uint64_t needed = 0;
      for (const auto& pegout : pegouts)
        if (__builtin_add_overflow(needed, pegout.value, &needed)) needed = kMaxU64;
      return CoinSelectionError{InsufficientFunds{needed, available}};
    }

    const std::uint64_t reserve = SELVANE_TRY(change_reserve(window.total, available - window.total));
    const std::uint64_t target = window.total + reserve;  // reserve ≤ available − total
    auto chosen = detail::select_inputs(
        {required_values, optional_values, fee_rate, target, change_script.size()}, rng);
    if (!chosen)
      return CoinSelectionError{InsufficientFunds{chosen.error().needed, chosen.error().available}};
    std::vector<SpendableUtxo> selected = required;
    for (std::size_t i : chosen->optional_indices) selected.push_back(optional[i]);

    Pricing pricing = SELVANE_TRY(price_until_nothing_drops(selected, window.pegouts, change_script, fee_rate));
    std::uint64_t kept_total = window.total;
    for (const PegoutOutput& pegout : window.pegouts)
      if (std::find(pricing.dropped.begin(), pricing.dropped.end(), pegout.id) != pricing.dropped.end())
        kept_total -= pegout.value;
    if (pricing.dropped.empty()) {
      report_unaffordable();
      SELVANE_TRY(check_refund_balance(*pricing.psbt, selected, change_script, kept_total));
      return std::move(*pricing.psbt);
    }
    left_out.insert(pricing.dropped.begin(), pricing.dropped.end());
    previous.reset();
    if (pricing.psbt)
      previous = Built{std::move(*pricing.psbt), std::move(selected), kept_ids(window.pegouts, pricing.dropped),
                       kept_total};
  }
}

}  // namespace selvane::wallet
