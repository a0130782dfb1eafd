#include "store_fixture.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <random>
#include <set>

namespace selvane::database::testing {
namespace {

// Records identified by an operation number.
btc::Txid numbered_txid(std::uint32_t n) {
  std::array<std::uint8_t, 32> bytes{};
  bytes.fill(0x5a);
  for (int i = 0; i < 4; ++i) bytes[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(n >> (8 * i));
  return btc::Txid::from_bytes(bytes);
}
Utxo numbered_utxo(std::uint32_t n) {
  Utxo utxo = make_utxo(0, n);
  utxo.outpoint.txid = numbered_txid(n);
  return utxo;
}
PegoutRequest numbered_request(std::uint32_t n) { return make_request(0x77, n, n); }
FinalizedPegout numbered_finalized(std::uint32_t n) { return make_finalized(0x88, n); }
Tx numbered_tx(std::uint32_t n) {
  Tx tx = make_tx(0);
  tx.txid = numbered_txid(n);
  return tx;
}

// Operation n, as the writer runs it. Every fifth removes what an earlier
// one stored.
DbResult<void> run_operation(const Database& db, std::uint32_t n) {
  switch (n % 5) {
    case 0:
      SELVANE_TRY(db.store_utxos(std::vector{numbered_utxo(n)}));
      return {};
    case 1:
      return db.store_pegout_request(numbered_request(n));
    case 2:
      // Two records in one transaction: both or neither.
      return db.apply_finalized_pegouts_transaction(
          std::vector{numbered_finalized(n), numbered_finalized(n + 1'000'000)});
    case 3:
      return db.store_tracked_tx(numbered_tx(n));
    default:
      return db.remove_utxos(std::vector{numbered_utxo(n - 4).outpoint});
  }
}

// Whether the effect of operation n is in the store.
bool operation_visible(const Database& db, std::uint32_t n) {
  switch (n % 5) {
    case 0:
      // A later removal (operation n + 4) may have taken it again.
      return db.get_utxo(numbered_utxo(n).outpoint)->has_value();
    case 1: {
      const auto pending = *db.get_pending_pegouts();
      return std::find(pending.begin(), pending.end(), numbered_request(n)) != pending.end();
    }
    case 2: {
      const auto finalized = *db.get_finalized_pegouts();
      auto has = [&](std::uint32_t m) {
        return std::find(finalized.begin(), finalized.end(), numbered_finalized(m)) != finalized.end();
      };
      return has(n) && has(n + 1'000'000);
    }
    case 3: {
      const auto tracked = *db.get_tracked_txs();
      return std::find(tracked.begin(), tracked.end(), numbered_tx(n)) != tracked.end();
    }
    default:
      return !db.get_utxo(numbered_utxo(n - 4).outpoint)->has_value();
  }
}

// Runs operations from `first` on, writing each number to `fd` once the
// operation has returned; never returns.
[[noreturn]] void writer(const std::filesystem::path& dir, std::uint32_t first, int fd) {
  auto db = Database::open(dir);
  if (!db) ::_exit(2);
  for (std::uint32_t n = first;; ++n) {
    if (!run_operation(*db, n)) ::_exit(3);
    if (n % 7 == 0 && !db->flush()) ::_exit(4);
    if (::write(fd, &n, sizeof n) != static_cast<ssize_t>(sizeof n)) ::_exit(5);
  }
}

TEST(CrashSafety, AKilledWriterLosesNothingItReportedDone) {
  const auto root = make_temp_dir();
  const auto dir = root / "db";
  ASSERT_TRUE(Database::open(dir).has_value());  // created before the first writer

  std::mt19937 rng(20261213);
  std::uint32_t next = 0;
  std::set<std::uint32_t> done;
  for (int round = 0; round < 20; ++round) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(fds[0]);
      writer(dir, next, fds[1]);
    }
    ::close(fds[1]);
    // Let the writer report a random number of operations (so every round
    // makes progress however slow the disk), then kill it a random moment
    // later, most likely in the middle of an operation.
    std::uint32_t n = 0;
    std::vector<std::uint32_t> reported;
    const std::uint32_t wait_for = rng() % 40;
    while (reported.size() < wait_for && ::read(fds[0], &n, sizeof n) == static_cast<ssize_t>(sizeof n)) {
      reported.push_back(n);
    }
    ::usleep(static_cast<useconds_t>(rng() % 5000));
    ASSERT_EQ(::kill(pid, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the writer stopped on its own with " << WEXITSTATUS(status);
    while (::read(fds[0], &n, sizeof n) == static_cast<ssize_t>(sizeof n)) reported.push_back(n);
    ::close(fds[0]);

    auto db = Database::open(dir);
    ASSERT_TRUE(db.has_value()) << "round " << round << ": " << db.error().debug();
    done.insert(reported.begin(), reported.end());
    if (!reported.empty()) next = reported.back() + 1;
    // Every operation reported so far, in any round, is there; a stored UTXO
    // may have been taken again by its removal, four operations later, which
    // ran once it was reported or may have been cut off unreported.
    for (std::uint32_t m : done) {
      if (m % 5 == 0 && m + 4 <= next) continue;
      EXPECT_TRUE(operation_visible(*db, m)) << "round " << round << ", operation " << m;
    }
    // The roots still match their trees.
    const auto utxos = *db->get_all_utxos();
    std::vector<merkle::Hash> leaves;
    for (const auto& u : utxos) leaves.push_back(utxo_leaf(u.outpoint));
    EXPECT_EQ(*db->get_utxos_root(), merkle::root(leaves)) << "round " << round;
  }
  std::filesystem::remove_all(root);
}

// ---- a block's finalization ------------------------------------------------

btc::BlockHash numbered_block(std::uint32_t n) {
  btc::BlockHash::Array bytes{};
  bytes.fill(0x3c);
  for (int i = 0; i < 4; ++i) bytes[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(n >> (8 * i));
  return btc::BlockHash::from_bytes(bytes);
}

SettledOutput numbered_settled(std::uint32_t n) {
  const Utxo paying = numbered_utxo(n);
  return SettledOutput{{paying.outpoint.txid, 1}, paying.output, 7, false, true, numbered_finalized(n).id};
}

// Block n: its change becomes a UTXO, the change of block n - 1 is spent,
// two pegouts are finalized (one of them taken out of pending), an output
// is settled, a tracked transaction leaves, and the block becomes the tip.
BlockFinalization numbered_finalization(std::uint32_t n) {
  BlockFinalization block;
  block.block = numbered_block(n);
  block.utxos = {numbered_utxo(n)};
  if (n > 0) block.spent = {numbered_utxo(n - 1).outpoint};
  block.finalized = {numbered_finalized(n), numbered_finalized(n + 1'000'000)};
  block.settled = {numbered_settled(n)};
  block.untracked = {numbered_tx(n).txid};
  return block;
}

// Whether the outpoint block n spends is kept as spent by a finalized block.
bool spend_kept(const Database& db, std::uint32_t n) {
  if (n == 0) return true;
  const std::vector<btc::OutPoint> spent = {numbered_utxo(n - 1).outpoint};
  return !db.spent_by_finalized_blocks(spent)->empty();
}

// Whether every part of block n's finalization is in the store.
bool block_finalized(const Database& db, std::uint32_t n) {
  const auto finalized = *db.get_finalized_pegouts();
  auto has = [&](const FinalizedPegout& p) {
    return std::any_of(finalized.begin(), finalized.end(), [&](const FinalizedPegout& f) { return f.id == p.id; });
  };
  const auto settled = *db.get_settled_output(numbered_settled(n).outpoint);
  const auto tracked = *db.get_tracked_txs();
  return spend_kept(db, n) && db.get_utxo(numbered_utxo(n).outpoint)->has_value() && has(numbered_finalized(n)) &&
         has(numbered_finalized(n + 1'000'000)) && settled && settled->paid == numbered_settled(n).paid &&
         std::none_of(tracked.begin(), tracked.end(), [&](const Tx& t) { return t.txid == numbered_tx(n).txid; });
}

// Whether no part of block n's finalization is in the store.
bool block_untouched(const Database& db, std::uint32_t n) {
  const auto finalized = *db.get_finalized_pegouts();
  auto has = [&](const FinalizedPegout& p) {
    return std::any_of(finalized.begin(), finalized.end(), [&](const FinalizedPegout& f) { return f.id == p.id; });
  };
  const auto tracked = *db.get_tracked_txs();
  const bool spent_before = n == 0 || db.get_utxo(numbered_utxo(n - 1).outpoint)->has_value();
  return !db.get_utxo(numbered_utxo(n).outpoint)->has_value() && spent_before && (n == 0 || !spend_kept(db, n)) &&
         !has(numbered_finalized(n)) &&
         !has(numbered_finalized(n + 1'000'000)) && !*db.is_settled_output(numbered_settled(n).outpoint) &&
         std::any_of(tracked.begin(), tracked.end(), [&](const Tx& t) { return t.txid == numbered_tx(n).txid; });
}

[[noreturn]] void finalizing_writer(const std::filesystem::path& dir, std::uint32_t first, int fd) {
  auto db = Database::open(dir);
  if (!db) ::_exit(2);
  for (std::uint32_t n = first;; ++n) {
    // What the block will take: its tracked transaction and a pending request.
    if (!db->store_tracked_tx(numbered_tx(n)) || !db->store_pegout_request(numbered_request(n))) ::_exit(3);
    BlockFinalization block = numbered_finalization(n);
    block.finalized.push_back(FinalizedPegout{numbered_request(n).id, n, n});
    if (!db->finalize_block(block, std::chrono::system_clock::now())) ::_exit(3);
    if (::write(fd, &n, sizeof n) != static_cast<ssize_t>(sizeof n)) ::_exit(5);
  }
}

// A kill, at any moment of a block's finalization, leaves that block wholly
// finalized, tip included, or not at all.
TEST(CrashSafety, AKilledFinalizationLeavesItsBlockWholeOrUntouched) {
  const auto root = make_temp_dir();
  const auto dir = root / "db";
  ASSERT_TRUE(Database::open(dir).has_value());

  std::mt19937 rng(20261214);
  std::uint32_t next = 0;
  for (int round = 0; round < 12; ++round) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(fds[0]);
      finalizing_writer(dir, next, fds[1]);
    }
    ::close(fds[1]);
    std::uint32_t n = 0;
    std::size_t reported = 0;
    const std::uint32_t wait_for = rng() % 20;
    while (reported < wait_for && ::read(fds[0], &n, sizeof n) == static_cast<ssize_t>(sizeof n)) ++reported;
    ::usleep(static_cast<useconds_t>(rng() % 3000));
    ASSERT_EQ(::kill(pid, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ::close(fds[0]);

    auto db = Database::open(dir);
    ASSERT_TRUE(db.has_value()) << "round " << round << ": " << db.error().debug();
    const auto tip = *db->get_pegout_manager_tip();
    if (!tip) {
      EXPECT_EQ(next, 0u) << "round " << round << ": no tip after finalized blocks";
      continue;
    }
    std::uint32_t last = 0;
    while (numbered_block(last) != *tip) ASSERT_LT(++last, 100'000u);
    EXPECT_GE(last + 1, next) << "round " << round << ": the tip went back";
    EXPECT_TRUE(block_finalized(*db, last)) << "round " << round << ", block " << last;
    if (last > 0) {
      EXPECT_FALSE(db->get_utxo(numbered_utxo(last - 1).outpoint)->has_value());
    }
    // The block the kill cut short, if any, left nothing behind (its
    // tracked transaction and request were written before it began).
    const bool started = *db->get_tracked_txs() != std::vector<Tx>{};
    if (started) {
      EXPECT_TRUE(block_untouched(*db, last + 1)) << "round " << round << ", block " << last + 1;
    }
    next = last + 1;
    // Finish the cut block, as the next synchronisation would.
    if (started) {
      BlockFinalization block = numbered_finalization(next);
      block.finalized.push_back(FinalizedPegout{numbered_request(next).id, next, next});
      ASSERT_TRUE(db->finalize_block(block, std::chrono::system_clock::now()));
      ++next;
    }
  }
  std::filesystem::remove_all(root);
}

}  // namespace
}  // namespace selvane::database::testing
