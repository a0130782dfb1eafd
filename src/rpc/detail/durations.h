#pragma once
// Durations of the main TOML file as the clock's.
#include <chrono>

#include "config/toml.h"

namespace selvane::rpc::detail {

// The duration on the clock's scale; beyond two centuries, which is as good
// as forever, it is cut there so that it fits.
std::chrono::nanoseconds to_nanoseconds(const config::Duration& d);

}  // namespace selvane::rpc::detail
