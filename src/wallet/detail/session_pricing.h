#pragma once
// Pricing a session by its shape alone: the inputs its payment needs, its
// weight, the fee share each pegout carries, and which pegouts that share
// leaves below dust; then the extra UTXOs the pegouts can bear when the
// wallet is too fragmented for a pending pegout. select_coins builds the
// PSBT only once a session stands.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "util/ids.h"
#include "util/result.h"
#include "wallet/coin_selection.h"
#include "wallet/detail/session_window.h"

namespace selvane::wallet::detail {

// A priced session: the pegouts it pays (as requested, before their shares)
// and the inputs that pay them: the required UTXOs, the `largest` largest
// optional ones, and `extra` of the smallest optional ones worth spending
// (consolidation), which end before optional index `extra_end`.
struct Priced {
  std::vector<PegoutOutput> kept;
  std::vector<util::PegoutId> dropped;
  std::size_t largest = 0;
  std::size_t extra = 0;
  std::size_t extra_end = 0;
  std::uint64_t first_share = 0;  // the share of the first pricing, over all the pegouts offered

  std::size_t inputs(const Funds& funds) const { return funds.required.size() + largest + extra; }
};

// Prices `pegouts` (in list order) until nothing more drops: each pricing
// takes the inputs their payment needs, weighs the session and leaves out
// the pegouts below dust after their share, then prices those left again
// with the inputs they need. Where no input count within the limits leaves
// a surplus of none or one worth a change output, the newest pegout waits.
// kept is empty when every pegout was left out. FeeRateOverflow when a fee
// does not fit 64 bits.
util::Result<Priced, CoinSelectionError> price(const Funds& funds, std::span<const PegoutOutput> pegouts,
                                               std::uint64_t fee_rate);

// `priced` with as many extra optional UTXOs as its pegouts can bear, the
// smallest worth more than their own input's fee first: up to
// kConsolidationInputsPerPegout per pegout, within the session limits and
// the inputs the signers allow (allowed_inputs), while every pegout stays
// at or above dust after its heavier share.
util::Result<Priced, CoinSelectionError> consolidate(const Funds& funds, Priced priced, std::uint64_t fee_rate);

}  // namespace selvane::wallet::detail
