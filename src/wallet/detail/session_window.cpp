/*
 * Splits pegout selection into rounds. gather removes duplicate UTXOs and orders them into Funds,
 * with running sums of the optional values, largest first, and each replaced pegout's claimed
 * positions. Claim keeps sorted claimed positions with their running sums, so Funds can price
 * "required, claimed, plus the j largest unclaimed" with binary searches. Window::offer takes
 * pegouts in list order while Funds::reach says one session can still pay them all. Candidates
 * builds each round's window by offering again the pegouts it has already read, then reading on.
 * settle must run between rounds so that dropped pegouts leave and kept ones are marked.
 */
#include "wallet/detail/session_window.h"

#include <algorithm>
#include <functional>
#include <iterator>
#include <limits>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include "util/log.h"
#include "util/panic.h"
#include "wallet/session_terms.h"

namespace selvane::wallet::detail {
namespace {

// Saturated value for fee shares and for clamped 128-bit results.
constexpr std::uint64_t kMaxU64 = std::numeric_limits<std::uint64_t>::max();

std::shared_ptr<spdlog::logger> log() { return util::logger("selvanelib::wallet::coin_selection"); }

// Each claimed outpoint's position among the optional UTXOs, read in one
// pass over them.
void claim_positions(Funds& funds, const std::map<util::PegoutId, std::vector<bitcoin::OutPoint>>& claims) {
  // Each claimed outpoint starts at optional.size(), a position no UTXO has; the scan below
  // overwrites it with the real one, so an outpoint still holding it is not optional.
  std::unordered_map<bitcoin::OutPoint, std::size_t> position;
  for (const auto& [id, outpoints] : claims)
    for (const auto& outpoint : outpoints) position.emplace(outpoint, funds.optional.size());
  for (std::size_t i = 0; i < funds.optional.size(); ++i)
    if (const auto found = position.find(funds.optional[i].outpoint); found != position.end()) found->second = i;
  for (const auto& [id, outpoints] : claims) {
    std::vector<std::size_t> at;
    for (const auto& outpoint : outpoints) {
      // at() cannot miss: the first loop entered every claimed outpoint.
      const std::size_t i = position.at(outpoint);
      if (i == funds.optional.size()) util::panic("a claimed outpoint must be an optional UTXO");
      at.push_back(i);
    }
    // A pegout listing one outpoint twice claims its position once, since Claim needs ascending,
    // distinct positions.
    std::sort(at.begin(), at.end());
    at.erase(std::unique(at.begin(), at.end()), at.end());
    funds.claims.emplace(id, std::move(at));
  }
}

}  // namespace

// Sums the n lightest output weights for every n up to the session limit, prices a session of that
// shape, splits its fee n ways and keeps the least share. A fee that fee_for_weight cannot give
// counts as kMaxU64, and no candidates returns kMaxU64. For example, with weights 172, 124 and 136
// and a limit of two, the shares for 124 and for 260 are compared.
std::uint64_t smallest_share(std::uint64_t fee_rate, std::size_t required, std::span<const Candidate> candidates) {
  // The lightest outputs a session could take, lightest first.
  std::vector<std::uint64_t> weights;
  weights.reserve(candidates.size());
  for (const Candidate& candidate : candidates) weights.push_back(output_weight(candidate.pegout->spk));
  const std::size_t most = std::min(weights.size(), kMaxPegoutsPerSession);
  // Moves the `most` lightest weights to the front, in no particular order; the sort below orders
  // just those.
  std::nth_element(weights.begin(), weights.begin() + static_cast<std::ptrdiff_t>(most), weights.end());
  weights.resize(most);
  std::sort(weights.begin(), weights.end());

  std::uint64_t least = kMaxU64;
  std::uint64_t outputs_weight = 0;
  for (std::size_t n = 1; n <= most; ++n) {
    outputs_weight += weights[n - 1];
    // At least one input is priced even when nothing is required, as every payment spends one.
    const SessionShape shape{std::max<std::size_t>(required, 1), n, outputs_weight};
    const auto fee = fee_for_weight(fee_rate, session_weight(shape));
    least = std::min(least, fee ? equal_fee_share(*fee, n) : kMaxU64);
  }
  return least;
}

// sums_ starts as {0}, so sums_[k] is the sum of the first k claimed values. Because at_ rises
// strictly, at_[k] ≥ k, and shifted_[k] counts the unclaimed positions before the k-th claimed
// one. For example, at_ {1,2,5} gives shifted_ {1,1,3}.
Claim::Claim(std::vector<std::size_t> at, std::span<const std::uint64_t> values) : at_(std::move(at)) {
  sums_.reserve(at_.size() + 1);
  shifted_.reserve(at_.size());
  for (std::size_t k = 0; k < at_.size(); ++k) {
    sums_.push_back(sums_.back() + values[at_[k]]);  // bounded by the funds' total
    shifted_.push_back(at_[k] - k);
  }
}

// The index of the first claimed position not below `end`, which is the number of claimed
// positions under it.
std::size_t Claim::count_below(std::size_t end) const {
  return static_cast<std::size_t>(std::lower_bound(at_.begin(), at_.end(), end) - at_.begin());
}

// Lets offer check the input room before building the merged claim.
std::size_t Claim::added_by(std::span<const std::size_t> more) const {
  return static_cast<std::size_t>(
      std::count_if(more.begin(), more.end(), [&](std::size_t at) { return !std::binary_search(at_.begin(), at_.end(), at); }));
}

std::size_t Claim::unclaimed_end(std::size_t j) const {
  // The k-th claimed position lies before the j-th unclaimed one exactly
  // when at_[k] − k < j.
  const auto before = static_cast<std::size_t>(std::lower_bound(shifted_.begin(), shifted_.end(), j) - shifted_.begin());
  // With at_ {1,2,5} and j = 2, two shifted entries are below 2, so the result is 4: the first two
  // unclaimed positions are 0 and 3.
  return j + before;
}

std::size_t Funds::max_inputs(std::size_t outputs, std::uint64_t weight) const {
  // One more output for the change, with its weight, so the input count always leaves room for a
  // change output.
  return max_session_inputs(outputs + 1, weight + change_weight);
}

std::uint64_t Funds::unclaimed_sum(std::size_t j, const Claim& claim) const {
  const std::size_t end = claim.unclaimed_end(j);
  // The running sum up to `end` covers the j unclaimed values and the claimed ones among them; the
  // claimed part is taken out.
  return largest[end] - claim.value_below(end);
}

std::uint64_t Funds::spent_total(std::size_t j, const Claim& claim) const {
  // The three parts are disjoint subsets of the values whose sum gather checked, so this cannot
  // overflow.
  return required_total + claim.total() + unclaimed_sum(j, claim);
}

std::uint64_t Funds::reach(std::size_t outputs, std::uint64_t weight, const Claim& claim) const {
  const std::size_t inputs = max_inputs(outputs, weight);
  const std::size_t spent = required.size() + claim.size();
  // Required and claimed inputs alone exceed the limit, so the session can spend nothing.
  if (inputs < spent) return 0;
  // Spends every required and claimed UTXO, then the largest unclaimed ones the remaining room
  // allows, at most all of them.
  return spent_total(std::min(inputs - spent, optional.size() - claim.size()), claim);
}

std::optional<std::size_t> Funds::needed(std::uint64_t requested, std::size_t room, const Claim& claim) const {
  // hi starts one past `most`, so lo == most + 1 means that no j within room reaches `requested`.
  const std::size_t most = std::min(room, optional.size() - claim.size());
  // The fewest that cover it: the sums grow with j.
  std::size_t lo = 0, hi = most + 1;
  while (lo < hi) {
    const std::size_t mid = lo + (hi - lo) / 2;
    if (spent_total(mid, claim) >= requested)
      hi = mid;
    else
      lo = mid + 1;
  }
  // A surplus too small for a change output needs the next UTXO too.
  for (std::size_t k = lo; k <= most; ++k) {
    // The sums grow with k and k ≥ lo, so this never underflows. For example, with change_dust 330
    // and requested 10000, a total of 10100 leaves 100 and the scan moves on, while 12000 leaves
    // 2000 and that count is returned.
    const std::uint64_t surplus = spent_total(k, claim) - requested;
    if (surplus == 0 || surplus >= change_dust) return k;
  }
  return std::nullopt;
}

std::span<const std::uint64_t> Funds::required_of(const util::PegoutId& pegout) const {
  const auto found = required_values.find(pegout);
  // A pegout with no entry gets an empty span; a found entry's span views storage inside Funds.
  if (found == required_values.end()) return {};
  return found->second;
}

std::span<const std::size_t> Funds::claims_of(const util::PegoutId& pegout) const {
  const auto found = claims.find(pegout);
  if (found == claims.end()) return {};
  return found->second;
}

Claim Funds::claim_of(std::span<const Candidate> pegouts) const {
  std::vector<std::size_t> at;
  for (const Candidate& candidate : pegouts) at.insert(at.end(), candidate.claims.begin(), candidate.claims.end());
  // No claims gives an empty Claim with a total of 0.
  if (at.empty()) return {};
  std::sort(at.begin(), at.end());
  // Two pegouts may claim the same UTXO; it is counted once.
  at.erase(std::unique(at.begin(), at.end()), at.end());
  return Claim(std::move(at), optional_values);
}

Claim Funds::with(const Claim& claim, const Candidate& pegout) const {
  std::vector<std::size_t> at;
  at.reserve(claim.size() + pegout.claims.size());
  // set_union keeps shared positions once and stays ascending, which Claim requires; pegout.claims
  // must be ascending too.
  std::set_union(claim.at().begin(), claim.at().end(), pegout.claims.begin(), pegout.claims.end(),
                 std::back_inserter(at));
  return Claim(std::move(at), optional_values);
}

bool fee_within_payout(std::uint64_t total, std::size_t n, std::uint64_t share, std::uint64_t surplus) {
  using Wide = unsigned __int128;
  // share·n and total + surplus can each pass 2^64; 128 bits hold both exactly, so this comparison
  // never wraps.
  const Wide fee = Wide{share} * n;
  const Wide held = Wide{total} + surplus;
  if (fee > held) return false;
  // Both fit 64 bits whenever the fee is within what is paid out.
  const auto clamp = [](Wide v) { return v > kMaxU64 ? kMaxU64 : static_cast<std::uint64_t>(v); };
  return fee_within_outputs(clamp(fee), clamp(held - fee));
}

util::Result<Funds, CoinSelectionError> gather(std::vector<SpendableUtxo> optional,
                                               std::vector<SpendableUtxo> conflicting,
                                               const bitcoin::Script& change_script, std::mt19937_64* ties,
                                               const std::map<util::PegoutId, std::vector<bitcoin::OutPoint>>& claims) {
  Funds funds;
  // An outpoint must not become two inputs.
  std::unordered_set<bitcoin::OutPoint> spent;
  spent.reserve(conflicting.size() + optional.size());
  // A conflicting outpoint listed twice is kept once, the first time.
  for (auto& utxo : conflicting)
    if (spent.insert(utxo.outpoint).second) funds.required.push_back(std::move(utxo));
  // Drops optional UTXOs that are already required, and later repeats of an optional outpoint.
  std::erase_if(optional, [&](const SpendableUtxo& utxo) { return !spent.insert(utxo.outpoint).second; });

  const CoinSelectionError value_overflow{coin_selection_error::TotalUtxosValueOverflow{}};
  for (const auto& utxo : funds.required)
    if (__builtin_add_overflow(funds.required_total, utxo.output.value.sat, &funds.required_total))
      return value_overflow;
  std::uint64_t optional_total = 0;
  for (const auto& utxo : optional)
    if (__builtin_add_overflow(optional_total, utxo.output.value.sat, &optional_total)) return value_overflow;
  // total is the sum of every UTXO kept; later running sums stay below it.
  if (__builtin_add_overflow(funds.required_total, optional_total, &funds.total)) return value_overflow;

  // Largest first; equal values in list order unless a random source orders them.
  struct Key {
    std::uint64_t value, tie;
    std::size_t index;
  };
  std::vector<Key> order;
  order.reserve(optional.size());
  for (std::size_t i = 0; i < optional.size(); ++i)
    order.push_back({optional[i].output.value.sat, ties ? (*ties)() : std::uint64_t{0}, i});
  std::sort(order.begin(), order.end(), [](const Key& a, const Key& b) {
    if (a.value != b.value) return a.value > b.value;
    // std::sort is not stable; the index breaks equal draws, so the order stays fixed.
    return a.tie != b.tie ? a.tie < b.tie : a.index < b.index;
  });
  funds.optional.reserve(optional.size());
  funds.optional_values.reserve(optional.size());
  std::vector<std::uint64_t> every_value;
  every_value.reserve(funds.required.size() + optional.size());
  for (const auto& utxo : funds.required) every_value.push_back(utxo.output.value.sat);
  funds.largest.assign(optional.size() + 1, 0);
  for (std::size_t i = 0; i < order.size(); ++i) {
    funds.optional.push_back(std::move(optional[order[i].index]));
    funds.optional_values.push_back(order[i].value);
    // Cannot overflow: these sum to optional_total, which fitted.
    funds.largest[i + 1] = funds.largest[i] + order[i].value;
    every_value.push_back(order[i].value);
  }
  funds.wallet = WalletValues(std::move(every_value));
  // Must follow the reordering, since claims are positions in the sorted optional list.
  if (!claims.empty()) claim_positions(funds, claims);
  funds.change_weight = output_weight(change_script);
  funds.change_dust = dust_threshold(change_script.bytes());
  return funds;
}

void LeftOut::count(const util::PegoutId& pegout, bool held) {
  (held ? beyond_limits : unaffordable)++;
  auto& first = held ? first_beyond_limits : first_unaffordable;
  if (!first) first = pegout;
}

void LeftOut::add(const LeftOut& other) {
  unaffordable += other.unaffordable;
  beyond_limits += other.beyond_limits;
  // Keeps this side's first ids and takes the other's only where none is set.
  if (!first_unaffordable) first_unaffordable = other.first_unaffordable;
  if (!first_beyond_limits) first_beyond_limits = other.first_beyond_limits;
}

void LeftOut::report() const {
  // count and add set the first id whenever a count becomes nonzero, so these dereferences find a
  // value.
  if (unaffordable > 0)
    log()->info("Left out {} pegouts the wallet cannot pay now, the first {}", unaffordable,
                first_unaffordable->display());
  if (beyond_limits > 0)
    log()->info("Left out {} pegouts a session cannot pay within its limits ({} inputs, {} weight units) "
                "beside older ones, the first {}",
                beyond_limits, kMaxSessionInputs, kMaxSessionWeight, first_beyond_limits->display());
}

void Window::offer(const Candidate& candidate, const Funds& funds) {
  if (full()) return;
  const PegoutOutput& pegout = *candidate.pegout;
  const std::uint64_t outputs_weight = weight + output_weight(pegout.spk);
  // A replaced pegout's place costs the inputs its payment claims too. One
  // whose claims leave no room takes none before its claim is built: once a
  // window is at the limit, each pegout read after it costs only that count.
  std::optional<Claim> grown;
  std::uint64_t reach = 0;
  // Without claims, the current claim prices the session as it stands.
  if (candidate.claims.empty()) {
    reach = funds.reach(pegouts.size() + 1, outputs_weight, claim);
  } else if (funds.max_inputs(pegouts.size() + 1, outputs_weight) >=
             funds.required.size() + claim.size() + claim.added_by(candidate.claims)) {
    grown = funds.with(claim, candidate);
    reach = funds.reach(pegouts.size() + 1, outputs_weight, *grown);
  }
  // Checks value + total ≤ reach without the sum overflowing.
  if (pegout.value > reach || total > reach - pegout.value) {
    // total ≤ reach ≤ funds.total, so this subtraction is safe. For example, with 100000 held,
    // 60000 taken and a pegout of 30000 whose reach is 80000, it is counted beyond limits, since
    // 30000 ≤ 40000.
    left_out.count(pegout.id, pegout.value <= funds.total - total);
    return;
  }
  pegouts.push_back(candidate);
  total += pegout.value;
  weight = outputs_weight;
  if (grown) claim = std::move(*grown);
}

Window Candidates::next_window(const Funds& funds, std::uint64_t share, std::size_t& dust) {
  Window window;
  // Read pegouts that no longer bear the share leave for good, unless the last round kept them.
  std::erase_if(read_, [&](const Read& read) {
    if (read.kept || bears(read.candidate, share)) return false;
    ++dust;
    return true;
  });
  // Pegouts read earlier come first, in reading order, and may now fit since pricing dropped
  // others.
  for (const Read& read : read_) window.offer(read.candidate, funds);
  // cursor_ only advances, so each list entry is read once over all rounds.
  while (!window.full() && cursor_ < list_.size()) {
    const Candidate& candidate = list_[cursor_++];
    if (!bears(candidate, share)) {
      ++dust;
      continue;
    }
    // Entered even when offer refuses it, so later rounds judge it again.
    read_.push_back({candidate, false});
    window.offer(candidate, funds);
  }
  return window;
}

void Candidates::settle(std::span<const util::PegoutId> dropped, std::span<const Candidate> kept) {
  const std::set<util::PegoutId> gone(dropped.begin(), dropped.end());
  std::set<util::PegoutId> payable;
  for (const Candidate& candidate : kept) payable.insert(candidate.pegout->id);
  std::erase_if(read_, [&](const Read& read) { return gone.contains(read.candidate.pegout->id); });
  // Resets every kept flag: only pegouts kept by this round keep it.
  for (Read& read : read_) read.kept = payable.contains(read.candidate.pegout->id);
}

}  // namespace selvane::wallet::detail
