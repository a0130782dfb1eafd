#include "rpc/port/settings.h"

#include <algorithm>
#include <climits>

#include "rpc/port/frames.h"

namespace selvane::rpc::port {

// The relay's SETTINGS, the server's first frame: the bounds it holds the
// client to, the same gRPC advertises after it.
std::string own_settings(const RelayBounds& bounds) {
  std::string payload;
  h2::append_setting(payload, h2::kSettingsMaxConcurrentStreams,
                     static_cast<std::uint32_t>(std::min<std::size_t>(bounds.max_streams, UINT32_MAX)));
  h2::append_setting(payload, h2::kSettingsMaxHeaderListSize, bounds.grpc_header_list);
  std::string frame;
  h2::append_frame(frame, h2::kSettings, 0, 0, payload);
  return frame;
}

// What in a client's SETTINGS is a connection error (RFC 9113, section
// 6.5.2), with its code; nothing when every value is valid.
std::optional<std::pair<std::uint32_t, const char*>> invalid_setting(std::uint16_t id, std::uint32_t value) {
  if (id == h2::kSettingsEnablePush && value > 1) {
    return std::pair(std::uint32_t{h2::kProtocolError}, "an invalid push setting");
  }
  if (id == h2::kSettingsInitialWindowSize && value > h2::kLargestWindow) {
    return std::pair(std::uint32_t{h2::kFlowControlError}, "an initial window size too large");
  }
  if (id == h2::kSettingsMaxFrameSize && (value < h2::kDefaultFrameSize || value > h2::kLargestFrameSize)) {
    return std::pair(std::uint32_t{h2::kProtocolError}, "an invalid maximum frame size");
  }
  return std::nullopt;
}

}  // namespace selvane::rpc::port
