#pragma once
// How a learner reads the fee split of a payment it did not build. The
// builder takes ⌊fee/n⌋ off each of the n paying outputs and one satoshi
// more off the fee % n largest requested values (ties in output order):
// wallet::fee_shares. A learner knows the outputs, not the requested values,
// so it asks which outputs can have taken the extra satoshi, and accepts
// only matches of outputs to requests that a split of the builder could
// have produced together.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace selvane::pegout_scheduler::detail {

class FeeSplitReading {
 public:
  // `outputs`: the values of the paying outputs in building order.
  FeeSplitReading(std::vector<std::uint64_t> outputs, std::uint64_t fee);

  // ⌊fee/n⌋ (0 without outputs).
  std::uint64_t base_share() const { return base_; }

  // Whether output `i` may have paid a request of `value` given what is
  // fixed so far: the extra satoshi it then took (0 or 1), or none.
  std::optional<unsigned> extra_for(std::size_t i, std::uint64_t value) const;

  // Fixes that output `i` took `extra` (checked with extra_for first).
  void fix(std::size_t i, unsigned extra);

  // Whether output `i` may have taken no extra satoshi, or one, given what
  // is fixed so far.
  bool may_take(std::size_t i, unsigned extra) const;

  // The outputs whose extra satoshi follows from the outputs alone are
  // fixed.
  void fix_forced();

 private:
  bool consistent(const std::vector<std::optional<unsigned>>& fixed) const;

  std::vector<std::uint64_t> outputs_;
  std::uint64_t fee_;
  std::uint64_t base_ = 0;
  std::size_t extra_count_ = 0;
  std::vector<std::optional<unsigned>> fixed_;
};

}  // namespace selvane::pegout_scheduler::detail
