// Spends a member has not finalized yet: those of the blocks in the window
// above the last finalized block, and those of blocks the node connected
// after the window's newest.
#include "pegout_scheduler/detail/common.h"

namespace selvane::pegout_scheduler {

util::Result<std::set<OutPoint>, bitcoind::ClientError> PegoutScheduler::spent_above_finalized(
    const bitcoind::BitcoindClient& client, std::span<const OutPoint> outpoints) const {
  std::set<OutPoint> sought(outpoints.begin(), outpoints.end());
  std::set<OutPoint> spent;
  const auto found = [&](const OutPoint& outpoint) {
    if (sought.erase(outpoint) > 0) spent.insert(outpoint);
  };
  for (const auto& entry : last_blocks_) {
    if (entry.hash == last_finalized_) continue;
    for (const auto& spend : entry.spends) found(spend.first);
  }
  // Blocks the node connected since the window last moved: walked back from
  // its tip to the window's newest, no further than the depth.
  if (sought.empty()) return spent;
  BlockHash hash = SELVANE_TRY(client.get_best_block_hash());
  for (std::uint32_t read = 0; read < depth_ && !sought.empty() && hash != last_blocks_.back().hash; ++read) {
    const bitcoin::Block block = SELVANE_TRY(client.get_block(hash));
    for (const auto& tx : block.txdata) {
      for (const auto& input : tx.inputs) found(input.previous_output);
    }
    hash = block.header.prev_blockhash;
  }
  return spent;
}

}  // namespace selvane::pegout_scheduler
