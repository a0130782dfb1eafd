#pragma once
// The parts of building a session that select_coins runs in rounds: the
// UTXOs it spends from and how much of them one session can reach within
// the session limits, the smallest fee share any session could give a
// pegout, and the pending pegouts each round tries, read from the list once.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "bitcoin/script.h"
#include "util/ids.h"
#include "util/result.h"
#include "wallet/coin_selection.h"

namespace selvane::wallet::detail {

// Weight of an output paying `script` (its serialized bytes, 4 units each).
std::uint64_t output_weight(const bitcoin::Script& script);

// Whether `pegout` falls below its dust threshold once it carries `share`.
bool dust_after(const PegoutOutput& pegout, std::uint64_t share);

// No session gives a pegout a smaller share of its fee than this. A session
// with n pegouts weighs at least its frame (version, lock time, marker and
// flag, one byte for each count), its inputs (the `required` ones, at least
// one, since every pegout has a value) and n outputs as light as
// `lightest_output`, without change; its share is at least that weight's
// fee over n, which is least for the largest n a session takes. Saturates.
std::uint64_t smallest_share(std::uint64_t fee_rate, std::size_t required, std::uint64_t lightest_output);

// The UTXOs a session spends from, and the most value it can reach within
// the session limits: the required UTXOs and the largest optional ones that
// fit beside its outputs.
struct Funds {
  std::vector<SpendableUtxo> required, optional;
  std::vector<std::uint64_t> required_values, optional_values;
  std::uint64_t required_total = 0;
  std::uint64_t total = 0;
  std::vector<std::uint64_t> largest;  // largest[k]: the k largest optional values summed
  std::uint64_t change_weight = 0;

  // Beside `outputs` pegouts whose outputs weigh `weight`, and the change.
  std::size_t max_inputs(std::size_t outputs, std::uint64_t weight) const;
  std::uint64_t reach(std::size_t outputs, std::uint64_t weight) const;
};

// The conflicting UTXOs become the required ones (an outpoint in both lists
// counts once, as required). TotalUtxosValueOverflow when the values
// overflow.
util::Result<Funds, CoinSelectionError> gather(std::vector<SpendableUtxo> optional,
                                               std::vector<SpendableUtxo> conflicting,
                                               const bitcoin::Script& change_script);

// Why pegouts took no place in the session; said once, when it is built.
struct LeftOut {
  std::size_t unaffordable = 0;   // beyond what the wallet holds beside older ones
  std::size_t beyond_limits = 0;  // the wallet holds it, one session cannot spend it
  std::optional<util::PegoutId> first_unaffordable, first_beyond_limits;

  void report() const;
};

// The pegouts one round tries, in list order, and those it left out.
struct Window {
  std::vector<PegoutOutput> pegouts;
  std::uint64_t total = 0;
  std::uint64_t weight = 0;  // of their outputs
  LeftOut left_out;

  // Takes `pegout` when the session has a place for it and can pay it
  // beside the ones it holds.
  void offer(const PegoutOutput& pegout, const Funds& funds);
  bool full() const { return pegouts.size() == kMaxPegoutsPerSession; }
};

// The pegouts still in the running, read from the list once: each round
// judges again only those it has read (they may fit once pricing has left
// others out), then reads on from where the last round stopped until its
// window is full.
class Candidates {
 public:
  explicit Candidates(std::span<const PegoutOutput* const> list) : list_(list) {}

  // The next round's window. Pegouts dust after `share` leave the running
  // (counted in `dust`).
  Window next_window(const Funds& funds, std::uint64_t share, std::size_t& dust);
  // Pegouts pricing left out leave the running.
  void drop(std::span<const util::PegoutId> ids);

 private:
  std::span<const PegoutOutput* const> list_;
  std::size_t cursor_ = 0;
  std::vector<const PegoutOutput*> read_;
};

}  // namespace selvane::wallet::detail
