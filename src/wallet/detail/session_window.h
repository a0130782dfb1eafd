#pragma once
// The parts of building a session that select_coins runs in rounds: the
// UTXOs it spends from and the inputs a payment needs of them, the smallest
// fee share any session could give a pegout, and the pending pegouts each
// round tries, read from the list once.
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <random>
#include <span>
#include <vector>

#include "bitcoin/script.h"
#include "util/ids.h"
#include "util/result.h"
#include "wallet/selection_types.h"
#include "wallet/session_terms.h"

namespace selvane::wallet::detail {

// A pending pegout the session may pay, with the largest fee share it bears
// (share_cap: twice its lone cost, and no more than leaves it at its dust
// threshold), and the optional UTXOs its payment must spend to conflict with
// the tracked transactions paying it (positions in Funds::optional,
// ascending; none for a fresh request).
struct Candidate {
  const PegoutOutput* pegout = nullptr;
  std::uint64_t cap = 0;
  std::span<const std::size_t> claims = {};
};

// Whether `candidate` bears a fee share of `share`.
inline bool bears(const Candidate& candidate, std::uint64_t share) { return share <= candidate.cap; }

// No session paying any of `candidates` gives it a smaller share of its fee
// than this: a session of n of them weighs at least its frame (with its real
// counts), its inputs (the `required` ones, at least one, since every pegout
// has a value) and the n lightest of their outputs, without change; the
// least such share over every n a session may take. Saturates.
std::uint64_t smallest_share(std::uint64_t fee_rate, std::size_t required, std::span<const Candidate> candidates);

// Optional UTXOs a session must spend for the pegouts it pays (their
// conflicting inputs), by position in Funds::optional: a session spends
// them, then the largest of the others its payment needs.
class Claim {
 public:
  Claim() = default;
  // `at` ascending and distinct, each a position among `values`.
  Claim(std::vector<std::size_t> at, std::span<const std::uint64_t> values);

  std::span<const std::size_t> at() const { return at_; }
  std::size_t size() const { return at_.size(); }
  std::uint64_t total() const { return sums_.back(); }
  // Of the positions below `end`, how many are claimed, and their value.
  std::size_t count_below(std::size_t end) const;
  std::uint64_t value_below(std::size_t end) const { return sums_[count_below(end)]; }
  // How many of `more` (ascending, distinct) it does not hold.
  std::size_t added_by(std::span<const std::size_t> more) const;
  // The position just past the `j` first unclaimed ones: 0 for none.
  std::size_t unclaimed_end(std::size_t j) const;

 private:
  std::vector<std::size_t> at_;
  std::vector<std::uint64_t> sums_ = {0};  // sums_[k]: the first k claimed values summed
  std::vector<std::size_t> shifted_;       // at_[k] − k: nondecreasing
};

// The UTXOs a session spends from: the required ones, always spent, and
// the optional ones, largest first (equal values in list order, or in the
// order of a random source's draws). The measures below take the claim of
// the pegouts they price: a session spends those UTXOs, and the largest of
// the others after them.
struct Funds {
  std::vector<SpendableUtxo> required, optional;
  std::vector<std::uint64_t> optional_values;  // largest first
  std::vector<std::uint64_t> largest;          // largest[k]: the k largest optional values summed
  // What lone costs read: the settled wallet and the inputs each replaced
  // request's payment must spend (by default every value, required and
  // optional, and none).
  WalletValues wallet;
  RequiredValues required_values;
  std::uint64_t required_total = 0;
  std::uint64_t total = 0;
  std::uint64_t change_weight = 0;
  std::uint64_t change_dust = 0;

  // Positions in `optional` of the UTXOs each replaced pegout's payment
  // must spend, ascending.
  std::map<util::PegoutId, std::vector<std::size_t>> claims;

  // The most inputs beside `outputs` pegouts whose outputs weigh `weight`,
  // and the change.
  std::size_t max_inputs(std::size_t outputs, std::uint64_t weight) const;
  // The most value one session can spend beside them.
  std::uint64_t reach(std::size_t outputs, std::uint64_t weight, const Claim& claim = {}) const;
  // How many unclaimed optional UTXOs, largest first, the required and
  // claimed ones need beside them to pay `requested` with a change worth
  // keeping or none, within `room` such inputs; nullopt when none within it
  // does.
  std::optional<std::size_t> needed(std::uint64_t requested, std::size_t room, const Claim& claim = {}) const;
  // The value of the required and claimed UTXOs and the `j` largest others.
  std::uint64_t spent_total(std::size_t j, const Claim& claim) const;
  // The sum of the `j` largest unclaimed optional values.
  std::uint64_t unclaimed_sum(std::size_t j, const Claim& claim) const;
  // The values `pegout`'s own payment must spend beside what it needs.
  std::span<const std::uint64_t> required_of(const util::PegoutId& pegout) const;
  // The positions `pegout`'s payment claims (none for a fresh one).
  std::span<const std::size_t> claims_of(const util::PegoutId& pegout) const;
  // The claim of a session paying `pegouts`: every one's, each UTXO once.
  Claim claim_of(std::span<const Candidate> pegouts) const;
  // `claim` with `pegout`'s added.
  Claim with(const Claim& claim, const Candidate& pegout) const;
};

// Whether a session paying `n` pegouts of `total` in all, each carrying
// `share` of its fee, with `surplus` as change, pays no more in fees than
// it pays out (validation refuses it otherwise). Saturates.
bool fee_within_payout(std::uint64_t total, std::size_t n, std::uint64_t share, std::uint64_t surplus);

// The conflicting UTXOs become the required ones (an outpoint in both lists
// counts once, as required); each pegout of `claims` claims its outpoints,
// which must be among the optional ones. TotalUtxosValueOverflow when the values overflow.
util::Result<Funds, CoinSelectionError> gather(std::vector<SpendableUtxo> optional,
                                               std::vector<SpendableUtxo> conflicting,
                                               const bitcoin::Script& change_script, std::mt19937_64* ties,
                                               const std::map<util::PegoutId, std::vector<bitcoin::OutPoint>>& claims = {});

// Why pegouts took no place in the session; said once, when it is built.
struct LeftOut {
  std::size_t unaffordable = 0;   // beyond what the wallet holds beside older ones
  std::size_t beyond_limits = 0;  // the wallet holds it, one session cannot spend it
  std::optional<util::PegoutId> first_unaffordable, first_beyond_limits;

  // Counts `pegout` as one the wallet holds beside the older ones
  // (`held`) but one session cannot spend, or as one it does not hold.
  void count(const util::PegoutId& pegout, bool held);
  void add(const LeftOut& other);
  void report() const;
};

// The pegouts one round tries, in list order, and those it left out.
struct Window {
  std::vector<Candidate> pegouts;
  std::uint64_t total = 0;
  std::uint64_t weight = 0;  // of their outputs
  Claim claim;               // of the pegouts taken
  LeftOut left_out;

  // Takes `candidate` when the session has a place for it and can pay it
  // beside the ones it holds.
  void offer(const Candidate& candidate, const Funds& funds);
  bool full() const { return pegouts.size() == kMaxPegoutsPerSession; }
};

// The pegouts still in the running, read from the list once: each round
// judges again only those it has read (they may fit once pricing has left
// others out), then reads on from where the last round stopped until its
// window is full.
class Candidates {
 public:
  explicit Candidates(std::span<const Candidate> list) : list_(list) {}

  // The next round's window. Pegouts that do not bear `share` leave the
  // running (counted in `dust`), but those a round kept: a session pays
  // them.
  Window next_window(const Funds& funds, std::uint64_t share, std::size_t& dust);
  // After a round: the pegouts pricing left out leave the running, the ones
  // it kept are payable.
  void settle(std::span<const util::PegoutId> dropped, std::span<const Candidate> kept);

 private:
  struct Read {
    Candidate candidate;
    bool kept;
  };
  std::span<const Candidate> list_;
  std::size_t cursor_ = 0;
  std::vector<Read> read_;
};

}  // namespace selvane::wallet::detail
