#include "wallet/coin_selection.h"

#include <algorithm>
#include <limits>
#include <numeric>
#include <set>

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

using detail::Candidate;
using detail::Candidates;
using detail::Claim;
using detail::Funds;
using detail::LeftOut;
using detail::Priced;
using detail::Window;

// The inputs of a priced session: the required UTXOs, then the optional
// ones, largest first: those its pegouts claim, the largest others its
// payment needs and the extra ones it consolidates.
std::vector<SpendableUtxo> inputs_of(const Funds& funds, const Priced& priced) {
  std::vector<SpendableUtxo> selected = funds.required;
  const Claim& claim = priced.claim;
  const std::size_t needed_end = claim.unclaimed_end(priced.largest);
  const std::size_t extra_from = claim.unclaimed_end(priced.extra_begin);
  const std::size_t extra_end = claim.unclaimed_end(priced.extra_begin + priced.extra);
  const auto claimed = claim.at();
  auto next_claimed = claimed.begin();
  selected.reserve(priced.inputs(funds));
  for (std::size_t i = 0; i < funds.optional.size(); ++i) {
    const bool is_claimed = next_claimed != claimed.end() && *next_claimed == i;
    if (is_claimed) ++next_claimed;
    if (is_claimed || i < needed_end || (i >= extra_from && i < extra_end)) selected.push_back(funds.optional[i]);
  }
  return selected;
}

std::vector<PegoutOutput> pegouts_of(std::span<const Candidate> candidates) {
  std::vector<PegoutOutput> pegouts;
  pegouts.reserve(candidates.size());
  for (const Candidate& candidate : candidates) pegouts.push_back(*candidate.pegout);
  return pegouts;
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
  const std::vector<PegoutOutput> kept = pegouts_of(priced.kept);
  PegoutPsbt built = SELVANE_TRY(apply_fee_to_pegouts(selected, kept, change_script, fee_rate));
  if (!built.dropped.empty()) util::panic("a priced session dropped pegouts once built");
  std::uint64_t kept_total = 0;
  for (const PegoutOutput& pegout : kept) kept_total += pegout.value;
  SELVANE_TRY(check_refund_balance(built.psbt, selected, change_script, kept_total));
  if (auto exceeded = exceeded_session_limit(built.psbt))
    util::panic("a session was built beyond the session limits: " + exceeded->display());
  if (auto exceeded = exceeded_session_charge(built.psbt, funds.wallet, fee_rate, change_script, funds.required_values)) {
    // The pricing keeps every share within its bound; a session the signers
    // would refuse is not handed to them.
    log()->warn("Not building a session the signers would refuse: {}", exceeded->display());
    return CoinSelectionError{coin_selection_error::NoViableOutputs{}};
  }
  if (const auto fee = built.psbt.fee(); !fee || !fee_within_outputs(fee->sat, selected_total(selected) - fee->sat)) {
    log()->warn("Not building a session whose fee is above what it pays out");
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

bool same_ids(std::span<const Candidate> a, std::span<const Candidate> b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                    [](const Candidate& x, const Candidate& y) { return x.pegout->id == y.pegout->id; });
}

// The pegouts a session may pay, each with the largest share it bears.
// One no session pays alone within the limits takes no place (counted in
// `left_out`: it waits for the wallet to be less fragmented, or for more
// funds); one below dust after the smallest share any session could give
// it takes none either (counted in `dust`).
struct Eligible {
  std::vector<Candidate> list;
  LeftOut left_out;
  std::size_t dust = 0;
  std::uint64_t floor = 0;
};

Eligible eligible(const Funds& funds, std::span<const PegoutOutput> pegouts, std::uint64_t fee_rate,
                  const bitcoin::Script& change_script) {
  Eligible out;
  std::vector<Candidate> bearing;
  bearing.reserve(pegouts.size());
  for (const PegoutOutput& pegout : pegouts) {
    const auto lone =
        lone_cost(funds.wallet, pegout.value, pegout.spk, fee_rate, change_script, funds.required_of(pegout.id));
    if (!lone) {
      out.left_out.count(pegout.id, pegout.value <= funds.total);
      continue;
    }
    if (const auto cap = share_cap(pegout.value, pegout.spk, lone))
      bearing.push_back({&pegout, *cap, funds.claims_of(pegout.id)});
    else
      ++out.dust;
  }
  // Pegouts that bear less than the smallest share any session could give
  // them take no place in any round: whatever the list holds, the rounds
  // stay few.
  out.floor = detail::smallest_share(fee_rate, funds.required.size(), bearing);
  out.list.reserve(bearing.size());
  for (const Candidate& candidate : bearing) {
    if (detail::bears(candidate, out.floor))
      out.list.push_back(candidate);
    else
      ++out.dust;
  }
  if (out.dust > 0)
    log()->debug("Left out {} pegouts that bear no fee share a session could give them ({} sat at least)", out.dust,
                 out.floor);
  return out;
}

// When no round kept any, the crowd before the payable pegouts is tuned to
// the rounds: the list is read once more, in windows of consecutive
// pegouts, each priced once, and the first window that keeps any is paid.
// Requests that one session pays together are paid together, whatever
// crowd comes before them.
util::Result<std::optional<Priced>, CoinSelectionError> first_payable_window(const Funds& funds,
                                                                              std::span<const Candidate> list,
                                                                              std::uint64_t fee_rate,
                                                                              LeftOut& left_out) {
  std::size_t next = 0;
  while (next < list.size()) {
    Window window;
    while (!window.full() && next < list.size()) window.offer(list[next++], funds);
    left_out.add(window.left_out);
    if (window.pegouts.empty()) continue;
    Priced priced = SELVANE_TRY(detail::price(funds, window.pegouts, fee_rate));
    if (!priced.kept.empty()) return std::optional<Priced>(std::move(priced));
  }
  return std::optional<Priced>{};
}

util::Result<bitcoin::Psbt, CoinSelectionError> build_session(const Funds& funds,
                                                              std::span<const PegoutOutput> pegouts,
                                                              std::uint64_t fee_rate,
                                                              const bitcoin::Script& change_script) {
  // A rate at which no session's fee fits 64 bits prices no lone cost.
  if (!fee_for_weight(fee_rate, kMaxSessionWeight)) return CoinSelectionError{coin_selection_error::FeeRateOverflow{}};
  Eligible eligible_ = eligible(funds, pegouts, fee_rate, change_script);
  std::size_t dust = eligible_.dust;
  const LeftOut& unpayable_alone = eligible_.left_out;
  bool waits_for_limits = unpayable_alone.beyond_limits > 0;
  const auto left_out = [&](LeftOut window) {
    window.add(unpayable_alone);
    return window;
  };

  // Each round prices its window; the pegouts pricing drops leave the
  // running, and the least share its pricings gave filters the ones read
  // next (a window of those would give about the same), whether it kept any
  // or not. The session stands when a round drops nothing, when
  // the next window is the one the last round kept, or after the last round.
  Candidates candidates(eligible_.list);
  std::uint64_t share = eligible_.floor;
  std::optional<Priced> best;
  LeftOut best_left_out;
  for (std::size_t round = 0; round < kMaxSelectionRounds; ++round) {
    Window window = candidates.next_window(funds, share, dust);
    waits_for_limits = waits_for_limits || window.left_out.beyond_limits > 0;
    if (window.pegouts.empty()) break;
    if (best && same_ids(window.pegouts, best->kept))
      return finish(funds, std::move(*best), left_out(window.left_out), waits_for_limits, fee_rate, change_script);
    Priced priced = SELVANE_TRY(detail::price(funds, window.pegouts, fee_rate));
    if (priced.dropped.empty())
      return finish(funds, std::move(priced), left_out(window.left_out), waits_for_limits, fee_rate, change_script);
    candidates.settle(priced.dropped, priced.kept);
    dust += priced.dropped.size();
    if (priced.least_share != std::numeric_limits<std::uint64_t>::max()) share = std::max(share, priced.least_share);
    if (!priced.kept.empty()) {
      best = std::move(priced);
      best_left_out = window.left_out;
    }
  }
  if (best) return finish(funds, std::move(*best), left_out(best_left_out), waits_for_limits, fee_rate, change_script);

  LeftOut last_resort;
  auto window = SELVANE_TRY(first_payable_window(funds, eligible_.list, fee_rate, last_resort));
  waits_for_limits = waits_for_limits || last_resort.beyond_limits > 0;
  if (window) {
    log()->info("No round of pending pegouts could be paid; paying {} pegouts of a later window, the first {}",
                window->kept.size(), window->kept.front().pegout->id.display());
    return finish(funds, std::move(*window), left_out(last_resort), waits_for_limits, fee_rate, change_script);
  }
  left_out(last_resort).report();
  return nothing_payable(dust, pegouts, funds);
}

// What each request's bound is priced from when the UTXOs a session spends
// are not the whole wallet: the settled wallet (session_funds.h) and the
// inputs each replaced request's payment must spend.
struct SessionPricing {
  WalletValues settled;
  RequiredValues required;
};

util::Result<bitcoin::Psbt, CoinSelectionError> select(std::vector<SpendableUtxo> optional,
                                                       std::vector<SpendableUtxo> conflicting,
                                                       std::vector<PegoutOutput> pegouts, std::uint64_t fee_rate,
                                                       const bitcoin::Script& change_script, std::mt19937_64* ties,
                                                       const SessionPricing* pricing = nullptr,
                                                       const RequiredInputs& claims = {}) {
  if (pegouts.empty()) return CoinSelectionError{coin_selection_error::OutputsCannotBeEmpty{}};
  Funds funds =
      SELVANE_TRY(detail::gather(std::move(optional), std::move(conflicting), change_script, ties, claims));
  if (pricing) {
    funds.wallet = pricing->settled;
    funds.required_values = pricing->required;
  }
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

util::Result<bitcoin::Psbt, CoinSelectionError> select_session(const SessionFunds& funds,
                                                               std::span<const PegoutOutput> pegouts,
                                                               std::uint64_t fee_rate,
                                                               const bitcoin::Script& change_script) {
  if (pegouts.empty()) return CoinSelectionError{coin_selection_error::OutputsCannotBeEmpty{}};
  std::vector<util::PegoutId> ids;
  ids.reserve(pegouts.size());
  for (const PegoutOutput& pegout : pegouts) ids.push_back(pegout.id);
  // A replaced pegout takes its place in a session with the inputs its own
  // payment must spend, as a fresh one does with its output: the window and
  // the pricing weigh them, and a session spends them only for the pegouts
  // it pays.
  const RequiredInputs claims = required_inputs(funds, ids);
  const SessionPricing pricing{WalletValues(settled_values(funds)), required_values(funds, claims)};
  return select(spendable(funds.optional), {}, std::vector<PegoutOutput>(pegouts.begin(), pegouts.end()), fee_rate,
                change_script, nullptr, &pricing, claims);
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
