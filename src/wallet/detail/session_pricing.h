#pragma once
// Pricing a session by its shape alone: the inputs its payment needs, its
// weight, the fee share each pegout carries, and which pegouts that share
// leaves beyond what they bear; then the extra UTXOs the pegouts can bear
// when the wallet is too fragmented for a pending pegout. select_coins
// builds the PSBT only once a session stands.
#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>
#include <vector>

#include "util/ids.h"
#include "util/result.h"
#include "wallet/detail/session_window.h"
#include "wallet/selection_types.h"

namespace selvane::wallet::detail {

// A priced session: the pegouts it pays (as requested, before their shares)
// and the inputs that pay them: the required UTXOs, the ones its pegouts
// claim, the `largest` largest unclaimed optional ones, and `extra` more
// unclaimed ones from the `extra_begin`-th on (consolidation).
struct Priced {
  std::vector<Candidate> kept;
  std::vector<util::PegoutId> dropped;
  Claim claim;
  std::size_t largest = 0;
  std::size_t extra = 0;
  std::size_t extra_begin = 0;
  // The least share any of its pricings gave: no session of these pegouts
  // gave less.
  std::uint64_t least_share = std::numeric_limits<std::uint64_t>::max();

  std::size_t inputs(const Funds& funds) const { return funds.required.size() + claim.size() + largest + extra; }
};

// Prices `pegouts` (in list order) until nothing more drops: each pricing
// takes the inputs their payment needs, weighs the session and leaves out
// the pegouts that do not bear their share, then prices those left again
// with the inputs they need. Where none bears it, or no input count within
// the limits leaves a surplus of none or one worth a change output, the
// newest pegout waits.
// kept is empty when every pegout was left out. FeeRateOverflow when a fee
// does not fit 64 bits.
util::Result<Priced, CoinSelectionError> price(const Funds& funds, std::span<const Candidate> pegouts,
                                               std::uint64_t fee_rate);

// `priced` with as many extra optional UTXOs as its pegouts bear, to raise
// what one session can reach: the largest of those outside the reach of a
// session paying one pegout, each worth more than its own input's fee,
// within the session limits, while every pegout bears its heavier share.
util::Result<Priced, CoinSelectionError> consolidate(const Funds& funds, Priced priced, std::uint64_t fee_rate);

}  // namespace selvane::wallet::detail
