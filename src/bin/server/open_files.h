#pragma once
// The process's limit on open descriptors. The usual soft limit (1024) is
// far below what a member needs at once: the node client's connections,
// gRPC's, and up to the metrics port's cap of its own.
#include <sys/resource.h>

namespace selvane::server {

// Raises the soft limit on open descriptors to the hard limit and logs the
// limit in force (info). A failure leaves the limit as it was and is logged
// as a warning: the member still runs, with fewer connections at once.
// Gives the soft limit in force afterwards.
rlim_t raise_open_files_limit();

}  // namespace selvane::server
