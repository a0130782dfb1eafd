#pragma once
// How a learner reads the fee split of a payment it did not build. Builders
// before the equal share took ⌊fee/n⌋ off each of the n paying outputs and
// one satoshi more off the fee % n largest requested values (ties in output
// order): wallet::uneven_fee_shares. A learner knows the outputs, not the
// requested values, so it asks which outputs can have taken the extra
// satoshi, and accepts only matches of outputs to requests that a split of
// that builder could have produced together.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "bitcoin/transaction.h"
#include "database/records.h"
#include "util/ids.h"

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

// What a payment of the federation paid, read from the transaction alone.
// Every pegout output of a session carries the same share of the fee, so an
// output paid the request of its script whose amount is the output's value
// plus fee / n (n the pegout outputs). A transaction whose fee is no
// multiple of n was built before that rule, with the uneven split
// (wallet::uneven_fee_shares): it is read as one assignment of the whole
// transaction that a split of that builder allows, the one that pays the
// most outputs, the kept package's where it is among those.
struct PaymentReading {
  // Per paying output, in output order: the index in `open` of the request
  // it paid, or none.
  std::vector<std::optional<std::size_t>> paid;
  // Per paying output: the share of the fee it carried, and whether it may
  // have carried one satoshi more (an unclaimed output of an uneven split).
  std::vector<std::uint64_t> share;
  std::vector<bool> one_more;
};

// `paying`: the outputs that pay requests (all but the change), in order;
// `open`: the requests they may pay, none of them taken; `named`: what the
// kept package names per output (vout, id). Each request is paid at most
// once; among alike requests (same script and amount) the package's name
// chooses, else the oldest (database::is_older).
PaymentReading read_payment(std::span<const bitcoin::TxOut> paying, std::uint64_t fee,
                            std::span<const database::PegoutRequest> open,
                            std::span<const std::pair<std::uint32_t, util::PegoutId>> named);

}  // namespace selvane::pegout_scheduler::detail
