/*
 * Formats coin-selection errors as text, wrapping each satoshi field in bitcoin::Amount so that
 * messages and debug output show it in that type's units.
 */
#include "wallet/selection_types.h"

#include "bitcoin/amount.h"

namespace selvane::wallet {

std::string InsufficientFunds::display() const {
  return "Insufficient funds: " + bitcoin::Amount{available}.display_trimmed() + " available of " +
         bitcoin::Amount{needed}.display_trimmed() + " needed";
}

// Lists needed before available, the opposite of the order display uses.
std::string InsufficientFunds::debug(bool alt) const {
  util::DebugStruct d("InsufficientFunds", alt);
  d.field("needed", bitcoin::Amount{needed}).field("available", bitcoin::Amount{available});
  return d.finish();
}

// Fields follow the struct's declaration order.
void wallet_calculation_error::BadRefundBalance::debug_fields(util::DebugStruct& d) const {
  d.field("change_output_value", bitcoin::Amount{change_output_value})
      .field("total_input_value", bitcoin::Amount{total_input_value})
      .field("target_amount", bitcoin::Amount{target_amount});
}

}  // namespace selvane::wallet
