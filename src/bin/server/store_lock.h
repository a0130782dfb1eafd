#pragma once
// One running member per store directory. LMDB lets two processes share one
// environment, and two members writing the same wallet state would undo each
// other's work; an exclusive lock on a file inside the directory, held for
// the life of the process, refuses the second one.
#include <filesystem>

#include "bin/server/server_error.h"
#include "util/result.h"

namespace selvane::server {

class StoreLock {
 public:
  // The lock file's name inside the store directory.
  static constexpr const char* kFileName = "selvane.lock";

  // Creates the directory (owner only) when absent, then takes the lock
  // without waiting: StoreInUse when another process holds it, Io when the
  // directory or the lock file cannot be made.
  static util::Result<StoreLock, ServerError> acquire(const std::filesystem::path& dir);

  StoreLock(StoreLock&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  StoreLock& operator=(StoreLock&&) = delete;
  StoreLock(const StoreLock&) = delete;
  ~StoreLock();

 private:
  explicit StoreLock(int fd) : fd_(fd) {}
  int fd_ = -1;
};

}  // namespace selvane::server
