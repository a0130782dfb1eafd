// Display, debug and cause of the synchronisation error.
#include <gtest/gtest.h>

#include "pegout_scheduler/pegout_scheduler.h"

namespace selvane::pegout_scheduler {
namespace {

namespace e = pegout_scheduler_sync_error;

// Each of the nine alternatives of PegoutSchedulerSyncError is checked for its index(), display
// text, debug text and whether cause() returns anything.
TEST(PegoutSchedulerSyncError, TextsAndCauses) {
  // The two txid-carrying variants share this id, and its display hex reappears unchanged in both
  // their display and debug texts.
  const Txid txid = *Txid::from_display_hex("4eb0705383502734aeb7eff363f853c7ba0b5b613346099c137294c6cc449c3d");
  // The method name, code -28 and message all reappear in the Rpc row's display, in the form
  // "method: RPC error code: message".
  const bitcoind::ClientError rpc = bitcoind::client_error::Rpc{"getblockcount", -28, "Loading block index..."};
  // The Db row shows this error's display text after "database error: " and its debug name inside
  // Db(...).
  const DbError db = database::db_error::TrackedTxNotFoundInPegoutScheduler{};
  struct Case {
    PegoutSchedulerSyncError error;
    // The expected value of index(): the rows give 0 to 8 in the order they are listed.
    std::size_t index;
    std::string display;
    std::string debug;
    // Only the Rpc and Db rows expect a cause; Block wraps a BlockError, yet its row expects none.
    bool has_cause;
  };
  const std::vector<Case> cases = {
      {e::CheckPointNotReached{}, 0, "target sync checkpoint not reached yet", "CheckPointNotReached", false},
      {e::NodeNotSynced{}, 1, "the bitcoind isn't synced yet", "NodeNotSynced", false},
      {e::Rpc{rpc}, 2, "bitcoind RPC error: getblockcount: RPC error -28: Loading block index...",
       "Rpc(" + rpc.debug() + ")", true},
      {e::DeepReorg{}, 3, "deep reorg wiped out entire index", "DeepReorg", false},
      {e::Block{BlockError(block_error::CantConnectBlock{})}, 4, "failed to connect block to the index",
       "Block(CantConnectBlock)", false},
      {e::Db{db}, 5, "database error: Tracked tx not found in Pegout Scheduler",
       "Db(TrackedTxNotFoundInPegoutScheduler)", true},
      {e::TrackedTxNotInBlock{txid}, 6,
       "tracked tx not included in a block: 4eb0705383502734aeb7eff363f853c7ba0b5b613346099c137294c6cc449c3d",
       "TrackedTxNotInBlock(4eb0705383502734aeb7eff363f853c7ba0b5b613346099c137294c6cc449c3d)", false},
      {e::DeeplyConfirmedTxNotFinalized{txid}, 7,
       "deeply confirmed tx not finalized: 4eb0705383502734aeb7eff363f853c7ba0b5b613346099c137294c6cc449c3d",
       "DeeplyConfirmedTxNotFinalized(4eb0705383502734aeb7eff363f853c7ba0b5b613346099c137294c6cc449c3d)", false},
      {e::IncorrectChangeOutputCreated{}, 8, "incorrect change output created", "IncorrectChangeOutputCreated",
       false},
  };
  for (const auto& c : cases) {
    // Labels any failing expectation with the row's debug text, so a failure names its case.
    SCOPED_TRACE(c.debug);
    EXPECT_EQ(c.error.index(), c.index);
    EXPECT_EQ(c.error.display(), c.display);
    EXPECT_EQ(c.error.debug(), c.debug);
    // Only whether a cause exists is compared, not what it holds.
    EXPECT_EQ(c.error.cause() != nullptr, c.has_cause);
  }
}

}  // namespace
}  // namespace selvane::pegout_scheduler
