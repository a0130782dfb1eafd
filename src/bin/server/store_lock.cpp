/*
 * Gives one process at a time a store directory by taking a non-blocking exclusive flock on a lock
 * file inside it. The open descriptor lives in a StoreLock, and the lock lasts until that
 * descriptor is closed.
 */
#include "bin/server/store_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

namespace selvane::server {
namespace {

ServerError io_error(int code, const std::string& what) {
  auto os = config::IoError::from_errno(code);
  return ServerError(server_error::Io{util::PlatformError(what + ": " + os.display(), os.debug())});
}

}  // namespace

util::Result<StoreLock, ServerError> StoreLock::acquire(const std::filesystem::path& dir) {
  std::error_code ec;
  if (!std::filesystem::exists(dir, ec)) {
    std::filesystem::create_directories(dir, ec);
    if (ec) return io_error(ec.value(), "cannot create store directory " + dir.string());
    std::filesystem::permissions(dir, std::filesystem::perms::owner_all, ec);
  }
  auto path = dir / kFileName;
  // O_CLOEXEC stops child processes from inheriting the descriptor and with it the lock.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return io_error(errno, "cannot open store lock file " + path.string());
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    // errno is saved before close can overwrite it. Only EWOULDBLOCK, meaning another holder,
    // becomes StoreInUse.
    int code = errno;
    ::close(fd);
    if (code == EWOULDBLOCK) return ServerError(server_error::StoreInUse{util::Message(dir.string())});
    return io_error(code, "cannot lock store lock file " + path.string());
  }
  return StoreLock(fd);
}

StoreLock::~StoreLock() {
  // A moved-from lock holds -1, so only the final owner closes the descriptor and releases the
  // lock.
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace selvane::server
