// Spends a member has not finalized yet: those of the blocks in the window
// above the last finalized block, and those of blocks the node connected
// after the window's newest.
#include <algorithm>

#include "pegout_scheduler/detail/common.h"

namespace selvane::pegout_scheduler {

util::Result<bool, bitcoind::ClientError> PegoutScheduler::spent_above_finalized(
    const bitcoind::BitcoindClient& client, const OutPoint& outpoint) const {
  for (const auto& entry : last_blocks_) {
    if (entry.hash == last_finalized_) continue;
    const bool spends = std::any_of(entry.spends.begin(), entry.spends.end(),
                                    [&](const auto& spend) { return spend.first == outpoint; });
    if (spends) return true;
  }
  // Blocks the node connected since the window last moved: walked back from
  // its tip to the window's newest, no further than the depth.
  BlockHash hash = SELVANE_TRY(client.get_best_block_hash());
  for (std::uint32_t read = 0; read < depth_ && hash != last_blocks_.back().hash; ++read) {
    const bitcoin::Block block = SELVANE_TRY(client.get_block(hash));
    for (const auto& tx : block.txdata) {
      for (const auto& input : tx.inputs)
        if (input.previous_output == outpoint) return true;
    }
    hash = block.header.prev_blockhash;
  }
  return false;
}

}  // namespace selvane::pegout_scheduler
