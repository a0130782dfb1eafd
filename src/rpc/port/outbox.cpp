#include "rpc/port/outbox.h"

namespace selvane::rpc::port {

void Outbox::consume(std::size_t n) {
  sent_ += n;
  if (sent_ == bytes_.size()) {
    bytes_.clear();
    sent_ = 0;
    // A burst leaves no large buffer behind on a quiet connection.
    if (bytes_.capacity() > kOutboxHigh) bytes_.shrink_to_fit();
  } else if (sent_ > kOutboxHigh) {
    bytes_.erase(0, sent_);
    sent_ = 0;
  }
}

}  // namespace selvane::rpc::port
