/*
 * Raises the soft limit on open descriptors to the hard limit and logs the limit that results.
 */
#include "bin/server/open_files.h"

#include <cerrno>
#include <cstring>

#include "util/log.h"

namespace selvane::server {

rlim_t raise_open_files_limit() {
  auto log = util::logger("selvane");
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) {
    log->warn("Could not read the open file limit: {}", std::strerror(errno));
    return 0;
  }
  // Already at the hard limit, so there is nothing to raise.
  if (limit.rlim_cur == limit.rlim_max) {
    log->info("Open file limit: {}", limit.rlim_cur);
    return limit.rlim_cur;
  }
  const rlim_t before = limit.rlim_cur;
  limit.rlim_cur = limit.rlim_max;
  if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) {
    log->warn("Could not raise the open file limit from {} to {}: {}", before, limit.rlim_max, std::strerror(errno));
    // The soft limit is unchanged, so the old value is the one still in force.
    return before;
  }
  log->info("Open file limit raised from {} to {}", before, limit.rlim_cur);
  return limit.rlim_cur;
}

}  // namespace selvane::server
