#pragma once
// Bytes waiting to be written to one side of a connection.
#include <cstddef>
#include <string>
#include <string_view>

namespace selvane::rpc::port {

// What either outbox may hold before the side that fills it is no longer
// taken in (checked between two frames, so an outbox holds at most this
// and one frame more).
inline constexpr std::size_t kOutboxHigh = 64 * 1024;

class Outbox {
 public:
  void append(std::string_view bytes) { bytes_.append(bytes); }
  std::string& raw() { return bytes_; }
  std::string_view pending() const { return std::string_view(bytes_).substr(sent_); }
  std::size_t size() const { return bytes_.size() - sent_; }
  void consume(std::size_t n);

 private:
  std::string bytes_;
  std::size_t sent_ = 0;
};

}  // namespace selvane::rpc::port
