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
  std::set<BlockHash> window;
  for (const auto& entry : last_blocks_) {
    window.insert(entry.hash);
    if (entry.hash == last_finalized_) continue;
    for (const auto& spend : entry.spends) found(spend.first);
  }
  // Blocks the node connected since the window last moved, however many (a
  // member far behind finalizes them in its next synchronisation): walked
  // back from its tip to the window, newest first, until every outpoint is
  // found. The node's heights bound the walk, so a chain that does not
  // lead to the window is not read down to its genesis.
  if (sought.empty()) return spent;
  const BlockHash best = SELVANE_TRY(client.get_best_block_hash());
  const bitcoind::BlockHeaderInfo tip = SELVANE_TRY(client.get_block_header_info(best));
  const bitcoind::BlockHeaderInfo finalized = SELVANE_TRY(client.get_block_header_info(last_finalized_));
  const std::uint64_t above = tip.height > finalized.height ? tip.height - finalized.height : 0;
  BlockHash hash = best;
  for (std::uint64_t read = 0; read < above && !sought.empty() && !window.contains(hash); ++read) {
    const bitcoin::Block block = SELVANE_TRY(client.get_block(hash));
    for (const auto& tx : block.txdata) {
      for (const auto& input : tx.inputs) found(input.previous_output);
    }
    hash = block.header.prev_blockhash;
  }
  return spent;
}

}  // namespace selvane::pegout_scheduler
