#include "rpc/port/call_status.h"

namespace selvane::rpc {

std::optional<std::string> Metadata::get(std::string_view key) const {
  // The first of equal keys: find may give any of them.
  auto it = entries_.lower_bound(std::string(key));
  if (it == entries_.end() || it->first != key) return std::nullopt;
  return it->second;
}

}  // namespace selvane::rpc
