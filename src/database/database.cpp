// The handle: opening the store (bringing one written by an earlier build in
// step) and flushing it. The operations are defined by the tree family they
// serve, in the files named in the README.
#include "database/database.h"

#include "database/detail/finalization_times.h"
#include "database/detail/lmdb.h"
#include "database/detail/operations.h"
#include "database/detail/pending_index.h"
#include "database/detail/settled_outputs.h"
#include "util/log.h"

namespace selvane::database {
namespace {

using detail::Env;
using detail::Trees;
using detail::Txn;
using detail::log;
using detail::read;
using detail::seconds_now;
using detail::write;
using ByteSpan = std::span<const std::uint8_t>;

// Gives the finalized pegouts without a timestamp the timestamp `now`.
DbResult<void> stamp_finalized_pegouts(Txn& txn, const Trees& trees, std::uint64_t now) {
  std::vector<FinalizedPegout> unstamped;
  SELVANE_TRY(txn.for_each(trees.pids, [&](ByteSpan, ByteSpan value) {
    auto pegout = decode_finalized_pegout(value);
    // An undecodable record stays as it is: readers report it.
    if (pegout && !pegout->timestamp) unstamped.push_back(std::move(*pegout));
    return true;
  }));
  for (FinalizedPegout& pegout : unstamped) {
    pegout.timestamp = now;
    log()->info("Updating finalized pegout id with timestamp: {}", pegout.id.display());
    SELVANE_TRY(txn.put(trees.pids, pegout_key(pegout.id), encode_finalized_pegout(pegout)));
  }
  return {};
}

// A store written before finalization times were kept (or by a build that
// kept them without their "pidsdue" entries) is brought in step once; for
// any other the test costs three entry counts.
DbResult<void> complete_finalized_pegouts(const Env& env) {
  const Trees& trees = env.trees();
  const auto complete = [&](const Txn& txn) -> DbResult<bool> {
    return SELVANE_TRY(detail::finalization_times_complete(txn, trees));
  };
  if (SELVANE_TRY(read(env, complete))) return {};
  const std::uint64_t now = SELVANE_TRY(seconds_now());
  return write(env, [&](Txn& txn) -> DbResult<void> {
    // Another handle may have done it meanwhile.
    if (SELVANE_TRY(complete(txn))) return {};
    const std::uint64_t given = SELVANE_TRY(detail::complete_finalization_times(txn, trees, now));
    log()->info("Gave {} finalized pegout ids the finalization time {}", given, now);
    return stamp_finalized_pegouts(txn, trees, now);
  });
}

// A store written before the outputs of finalized payments were indexed by
// script gets its index once; for any other the test costs two entry counts.
DbResult<void> index_settled_outputs(const Env& env) {
  const Trees& trees = env.trees();
  const auto complete = [&](const Txn& txn) -> DbResult<bool> {
    return SELVANE_TRY(detail::settled_index_complete(txn, trees));
  };
  if (SELVANE_TRY(read(env, complete))) return {};
  return write(env, [&](Txn& txn) -> DbResult<void> {
    if (SELVANE_TRY(complete(txn))) return {};
    const std::size_t indexed = SELVANE_TRY(detail::rebuild_settled_index(txn, trees));
    log()->info("Indexed {} outputs of finalized payments by script and time", indexed);
    return {};
  });
}

// A store written before the pending requests were indexed by script gets
// its index once; for any other the test costs two entry counts.
DbResult<void> index_pending_pegouts(const Env& env) {
  const Trees& trees = env.trees();
  const auto complete = [&](const Txn& txn) -> DbResult<bool> {
    return SELVANE_TRY(detail::pending_index_complete(txn, trees));
  };
  if (SELVANE_TRY(read(env, complete))) return {};
  return write(env, [&](Txn& txn) -> DbResult<void> {
    if (SELVANE_TRY(complete(txn))) return {};
    const std::size_t indexed = SELVANE_TRY(detail::rebuild_pending_index(txn, trees));
    log()->info("Indexed {} pending pegout requests by script", indexed);
    return {};
  });
}

}  // namespace

// ---- handle -----------------------------------------------------------------

DbResult<Database> Database::open(const std::filesystem::path& dir) {
  auto env = SELVANE_TRY(Env::open(dir));
  SELVANE_TRY(complete_finalized_pegouts(*env));
  SELVANE_TRY(index_settled_outputs(*env));
  SELVANE_TRY(index_pending_pegouts(*env));
  return Database(std::move(env));
}

DbResult<void> Database::flush() const {
  SELVANE_TRY(env_->sync());
  return {};
}

}  // namespace selvane::database
