#pragma once
// The SETTINGS the relay sends as the server's first frame, and the
// values of a client's SETTINGS that are connection errors.
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "rpc/port/bounds.h"

namespace selvane::rpc::port {

// The relay's SETTINGS frame: the bounds it holds the client to, the same
// gRPC advertises after it.
std::string own_settings(const RelayBounds& bounds);
// What in a client's SETTINGS is a connection error (RFC 9113, section
// 6.5.2), with its code; nothing when every value is valid.
std::optional<std::pair<std::uint32_t, const char*>> invalid_setting(std::uint16_t id, std::uint32_t value);

}  // namespace selvane::rpc::port
