/*
 * Wraps LMDB in three owners: Env opens one environment per canonical directory, with every named
 * tree, and shares it through a process-wide registry of weak pointers; Txn aborts in its
 * destructor unless commit ran; Cursor closes its LMDB cursor when destroyed. A Txn comes from an
 * open Env, and a Cursor or any ByteSpan read through a Txn must not outlive it. Every LMDB return
 * code passes through check, which turns a non-success code into a StoreError naming the call.
 */
#include "database/detail/lmdb.h"

#include <sys/stat.h>
#include <sys/types.h>

#include <cerrno>
#include <iterator>
#include <map>
#include <mutex>

namespace selvane::database::detail {
namespace {

// Address space reserved for the data file; the file itself only grows as
// pages are written.
constexpr std::size_t kMapSize = std::size_t{256} << 30;
// Equals the 21 trees opened by name in Env::open.
constexpr unsigned kMaxTrees = 21;
// Trees earlier builds kept and this one has replaced: dropped at opening.
constexpr const char* kRetiredTrees[] = {"sessiontxs", "sessiontxorder"};
// Caps how many read transactions can be open at the same time across all processes that use the
// store.
constexpr unsigned kMaxReaders = 1024;
// Each commit writes its data pages durably but not the meta page: a killed
// process loses nothing (the pages are in the kernel), an OS crash can at
// most take back the last commits since the last flush, never leave a store
// that does not open. flush() forces everything.
constexpr unsigned kEnvFlags = MDB_NOTLS | MDB_NOMETASYNC;
// Owner read and write only, matching the 0700 directory.
constexpr mdb_mode_t kFileMode = 0600;

// The cast only satisfies MDB_val's non-const pointer type.
MDB_val val(ByteSpan bytes) {
  return MDB_val{bytes.size(), const_cast<std::uint8_t*>(bytes.data())};
}
// Points into LMDB's memory, so it is valid only until the transaction ends or the next write in
// it.
ByteSpan span(const MDB_val& v) { return {static_cast<const std::uint8_t*>(v.mv_data), v.mv_size}; }

StoreResult<void> check(int rc, std::string_view operation) {
  if (rc != MDB_SUCCESS) return util::err(StoreError(operation, rc));
  return {};
}

// Creates the directory owner-only when it is absent.
StoreResult<void> make_directory(const std::filesystem::path& dir) {
  std::error_code ec;
  // An existing directory returns at once; an error from the test falls through to the attempt to
  // create it.
  if (std::filesystem::is_directory(dir, ec)) return {};
  // Parent directories get default permissions; only the final directory is made 0700.
  if (dir.has_parent_path() && !dir.parent_path().empty()) {
    std::filesystem::create_directories(dir.parent_path(), ec);
    if (ec) return util::err(StoreError("create_directories", ec.value()));
  }
  // EEXIST is accepted because the directory may appear between the test above and this call.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return util::err(StoreError("mkdir", errno));
  return {};
}

// Environments open in this process, by directory: LMDB must not open one
// directory twice in a process, so a second open shares the first.
std::mutex registry_mutex;
// A function-local static, so it exists on first use; the weak pointers let an Env close once its
// last owner releases it.
std::map<std::filesystem::path, std::weak_ptr<Env>>& registry() {
  static std::map<std::filesystem::path, std::weak_ptr<Env>> open_envs;
  return open_envs;
}

}  // namespace

StoreResult<std::shared_ptr<Env>> Env::open(const std::filesystem::path& dir) {
  SELVANE_TRY(make_directory(dir));
  std::error_code ec;
  // Canonicalizing lets different spellings of one directory share a registry entry; it needs the
  // directory to exist, which is why it is created first.
  const auto canonical = std::filesystem::canonical(dir, ec);
  if (ec) return util::err(StoreError("canonical", ec.value()));

  // The lock is held through the whole open, so two threads cannot both create an environment for
  // the same directory.
  std::lock_guard lock(registry_mutex);
  // operator[] inserts an empty weak pointer for a new path; lock() returns null for it, and for
  // an expired one.
  if (auto existing = registry()[canonical].lock()) return existing;

  std::shared_ptr<Env> env(new Env());
  SELVANE_TRY(check(mdb_env_create(&env->env_), "mdb_env_create"));
  // Sets 21 + 1 + 2 = 24 slots, leaving room for the retired trees that are opened below.
  SELVANE_TRY(check(mdb_env_set_maxdbs(env->env_, static_cast<MDB_dbi>(kMaxTrees + 1 + std::size(kRetiredTrees))), "mdb_env_set_maxdbs"));
  SELVANE_TRY(check(mdb_env_set_maxreaders(env->env_, kMaxReaders), "mdb_env_set_maxreaders"));
  SELVANE_TRY(check(mdb_env_set_mapsize(env->env_, kMapSize), "mdb_env_set_mapsize"));
  SELVANE_TRY(check(mdb_env_open(env->env_, canonical.c_str(), kEnvFlags, kFileMode), "mdb_env_open"));
  // Reader slots left behind by a killed process.
  int dead = 0;
  // The count of cleared slots is not used.
  SELVANE_TRY(check(mdb_reader_check(env->env_, &dead), "mdb_reader_check"));

  MDB_txn* txn = nullptr;
  // All trees are opened in one write transaction, and the raw handle is aborted by hand on each
  // failure path.
  SELVANE_TRY(check(mdb_txn_begin(env->env_, nullptr, 0, &txn), "mdb_txn_begin"));
  struct Named {
    const char* name;
    MDB_dbi* dbi;
  };
  Trees& t = env->trees_;
  const Named named[] = {{"default", &t.fixed}, {"utxos", &t.utxos},       {"r1dkg", &t.r1dkg},
                         {"r2dkg", &t.r2dkg},   {"psbt", &t.psbt},         {"trackedtxs", &t.trackedtxs},
                         {"pegouts", &t.pegouts}, {"pids", &t.pids},        {"frozen", &t.frozen},
                         {"pidsfinal", &t.pidsfinal}, {"released", &t.released},
                         {"pidsdue", &t.pidsdue}, {"sessionhints", &t.sessionhints},
                         {"sessionhintorder", &t.sessionhintorder}, {"settled", &t.settled},
                         {"settledspk", &t.settledspk}, {"settledpaid", &t.settledpaid},
                         {"settleddue", &t.settleddue}, {"pegoutspk", &t.pegoutspk},
                         {"finalspent", &t.finalspent}, {"finalspentdue", &t.finalspentdue}};
  for (const auto& n : named) {
    // MDB_CREATE adds any missing tree empty, so an older store gains the newer trees when it is
    // opened.
    const int rc = mdb_dbi_open(txn, n.name, MDB_CREATE, n.dbi);
    if (rc != MDB_SUCCESS) {
      mdb_txn_abort(txn);
      return util::err(StoreError("mdb_dbi_open", rc));
    }
  }
  for (const char* name : kRetiredTrees) {
    MDB_dbi retired = 0;
    // Opened without MDB_CREATE, so a tree that never existed gives MDB_NOTFOUND, which is
    // accepted; drop with 1 deletes the tree and closes its handle.
    int rc = mdb_dbi_open(txn, name, 0, &retired);
    if (rc == MDB_SUCCESS) rc = mdb_drop(txn, retired, 1);
    if (rc != MDB_SUCCESS && rc != MDB_NOTFOUND) {
      mdb_txn_abort(txn);
      return util::err(StoreError("mdb_drop", rc));
    }
  }
  SELVANE_TRY(check(mdb_txn_commit(txn), "mdb_txn_commit"));
  // Registered only after success; a failed open leaves just the expired entry, and the next open
  // tries again.
  registry()[canonical] = env;
  return env;
}

Env::~Env() {
  if (env_ != nullptr) mdb_env_close(env_);
}

// Forces a synchronous flush that includes the meta page that MDB_NOMETASYNC skips on commit.
StoreResult<void> Env::sync() const { return check(mdb_env_sync(env_, 1), "mdb_env_sync"); }

StoreResult<Txn> Txn::begin(const Env& env, bool write) {
  MDB_txn* txn = nullptr;
  SELVANE_TRY(check(mdb_txn_begin(env.handle(), nullptr, write ? 0 : MDB_RDONLY, &txn), "mdb_txn_begin"));
  return Txn(txn);
}

Txn::~Txn() {
  // A transaction dropped without commit discards its writes.
  if (txn_ != nullptr) mdb_txn_abort(txn_);
}

StoreResult<void> Txn::commit() {
  // LMDB frees the transaction on commit whether or not it succeeds, so the pointer is cleared
  // first to keep the destructor from aborting it.
  MDB_txn* txn = txn_;
  txn_ = nullptr;
  return check(mdb_txn_commit(txn), "mdb_txn_commit");
}

StoreResult<std::optional<ByteSpan>> Txn::get(MDB_dbi dbi, ByteSpan key) const {
  MDB_val k = val(key);
  MDB_val v{};
  const int rc = mdb_get(txn_, dbi, &k, &v);
  if (rc == MDB_NOTFOUND) return std::optional<ByteSpan>{};
  SELVANE_TRY(check(rc, "mdb_get"));
  return std::optional<ByteSpan>{span(v)};
}

StoreResult<void> Txn::put(MDB_dbi dbi, ByteSpan key, ByteSpan value) {
  MDB_val k = val(key);
  MDB_val v = val(value);
  // Flags 0 overwrite any existing value under the key.
  return check(mdb_put(txn_, dbi, &k, &v, 0), "mdb_put");
}

StoreResult<bool> Txn::del(MDB_dbi dbi, ByteSpan key) {
  MDB_val k = val(key);
  // A null data pointer removes the key whatever its value; an absent key returns false rather
  // than an error.
  const int rc = mdb_del(txn_, dbi, &k, nullptr);
  if (rc == MDB_NOTFOUND) return false;
  SELVANE_TRY(check(rc, "mdb_del"));
  return true;
}

// Flag 0 empties the tree but keeps its handle usable.
StoreResult<void> Txn::clear(MDB_dbi dbi) { return check(mdb_drop(txn_, dbi, 0), "mdb_drop"); }

StoreResult<std::uint64_t> Txn::count(MDB_dbi dbi) const {
  MDB_stat stat{};
  SELVANE_TRY(check(mdb_stat(txn_, dbi, &stat), "mdb_stat"));
  return static_cast<std::uint64_t>(stat.ms_entries);
}

StoreResult<void> Txn::for_each(MDB_dbi dbi,
                                const std::function<bool(ByteSpan key, ByteSpan value)>& visit) const {
  MDB_cursor* raw = nullptr;
  SELVANE_TRY(check(mdb_cursor_open(txn_, dbi, &raw), "mdb_cursor_open"));
  // Closed also when `visit` throws (a fatal stop on a corrupt entry).
  std::unique_ptr<MDB_cursor, decltype(&mdb_cursor_close)> cursor(raw, &mdb_cursor_close);
  MDB_val k{}, v{};
  int rc = mdb_cursor_get(cursor.get(), &k, &v, MDB_FIRST);
  while (rc == MDB_SUCCESS) {
    // A false return ends the walk with success, so callers must carry their own errors out of
    // `visit`.
    if (!visit(span(k), span(v))) return {};
    rc = mdb_cursor_get(cursor.get(), &k, &v, MDB_NEXT);
  }
  // MDB_NOTFOUND here only marks the end of the tree.
  if (rc != MDB_NOTFOUND) return util::err(StoreError("mdb_cursor_get", rc));
  return {};
}

StoreResult<Cursor> Cursor::open(const Txn& txn, MDB_dbi dbi) {
  MDB_cursor* raw = nullptr;
  SELVANE_TRY(check(mdb_cursor_open(txn.txn_, dbi, &raw), "mdb_cursor_open"));
  return Cursor(Handle(raw, &mdb_cursor_close));
}

StoreResult<std::optional<ByteSpan>> Cursor::first() { return move(MDB_FIRST); }

StoreResult<std::optional<ByteSpan>> Cursor::next() { return move(MDB_NEXT); }

StoreResult<std::optional<ByteSpan>> Cursor::last() { return move(MDB_LAST); }
// MDB_SET_RANGE lands on the first key at or above `key`: with keys 10 and 20, seeking 15 gives
// 20, and seeking 25 gives nothing.
StoreResult<std::optional<ByteSpan>> Cursor::seek(ByteSpan key) {
  MDB_val k{key.size(), const_cast<std::uint8_t*>(key.data())};
  MDB_val v{};
  const int rc = mdb_cursor_get(cursor_.get(), &k, &v, MDB_SET_RANGE);
  if (rc == MDB_NOTFOUND) return std::optional<ByteSpan>{};
  SELVANE_TRY(check(rc, "mdb_cursor_get"));
  return std::optional<ByteSpan>{span(k)};
}

// Returns only the key; the value read alongside it is discarded.
StoreResult<std::optional<ByteSpan>> Cursor::move(MDB_cursor_op op) {
  MDB_val k{}, v{};
  const int rc = mdb_cursor_get(cursor_.get(), &k, &v, op);
  if (rc == MDB_NOTFOUND) return std::optional<ByteSpan>{};
  SELVANE_TRY(check(rc, "mdb_cursor_get"));
  return std::optional<ByteSpan>{span(k)};
}

// Removes the entry under the cursor, so the caller needs no lookup by key.
StoreResult<void> Cursor::del() { return check(mdb_cursor_del(cursor_.get(), 0), "mdb_cursor_del"); }

}  // namespace selvane::database::detail
