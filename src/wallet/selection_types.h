#pragma once
// The values coin selection works on and its errors, shared by the builder
// (coin_selection.h) and the parts it runs in rounds (detail/).
#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "bitcoin/psbt.h"
#include "bitcoin/transaction.h"
#include "database/records.h"
#include "util/error.h"
#include "util/fee.h"
#include "util/ids.h"

namespace selvane::wallet {

// One pegout to pay, in the order its output takes.
struct PegoutOutput {
  util::PegoutId id;
  bitcoin::Script spk;
  std::uint64_t value = 0;
  friend bool operator==(const PegoutOutput&, const PegoutOutput&) = default;
};

// A federation UTXO as the selection sees it; the order of a selection is
// the input order of the transaction.
struct SpendableUtxo {
  bitcoin::OutPoint outpoint;
  bitcoin::TxOut output;
  std::optional<util::EvmAddress> eth_address;
  friend bool operator==(const SpendableUtxo&, const SpendableUtxo&) = default;
};

// The selection found less than it needed.
struct InsufficientFunds {
  std::uint64_t needed = 0;
  std::uint64_t available = 0;
  // "Insufficient funds: 0.001 BTC available of 0.0015 BTC needed".
  std::string display() const;
  // "InsufficientFunds { needed: 150000 SAT, available: 100000 SAT }".
  std::string debug(bool alt = false) const;
  friend bool operator==(const InsufficientFunds&, const InsufficientFunds&) = default;
};

namespace wallet_calculation_error {
struct BadRefundBalance {
  static constexpr std::string_view name = "BadRefundBalance";
  std::uint64_t change_output_value = 0;
  std::uint64_t total_input_value = 0;
  std::uint64_t target_amount = 0;
  std::string display() const { return "Bad refund balance in change output"; }
  void debug_fields(util::DebugStruct& d) const;
  friend bool operator==(const BadRefundBalance&, const BadRefundBalance&) = default;
};
using RecalculationFilteredMoreOutputs =
    util::Unit<"RecalculationFilteredMoreOutputs",
               "Recalculation filtered out more outputs than the original attempt">;
}  // namespace wallet_calculation_error

// The checks on the result of the fee recalculation.
struct WalletCalculationError
    : util::ErrorEnum<WalletCalculationError, wallet_calculation_error::BadRefundBalance,
                      wallet_calculation_error::RecalculationFilteredMoreOutputs> {
  using ErrorEnum::ErrorEnum;
};

namespace coin_selection_error {
using CoinSelectionBnb = util::Wrap<"CoinSelectionBnb", "Coin selection error: ", InsufficientFunds>;
using PsbtError = util::Wrap<"PsbtError", "PSBT error: ", bitcoin::PsbtError>;
using ExtractTxError = util::Wrap<"ExtractTxError", "Extract tx error: ", bitcoin::ExtractTxError>;
using OutputsCannotBeEmpty = util::Unit<"OutputsCannotBeEmpty", "Outputs cannot be empty">;
using PegoutFeeOverflow =
    util::Unit<"PegoutFeeOverflow", "Pegout value is smaller than pegout fee">;
using FeeRateOverflow = util::Unit<"FeeRateOverflow", "Fee rate overflow">;
using TotalUtxosValueOverflow =
    util::Unit<"TotalUtxosValueOverflow", "Total utxos value overflow">;
using SanityCheckError = util::Wrap<"SanityCheckError", "Sanity check error - SHOULD NOT HAPPEN: ",
                                    WalletCalculationError>;
using NoViableOutputs =
    util::Unit<"NoViableOutputs", "No viable outputs after applying fees and filtering dust">;
using WalletCalculationError =
    util::Wrap<"WalletCalculationError", "Wallet calculation error: ", util::FeeWeightError>;
// The finished transaction would pay more than kMaxTxFeeRate; carries the
// rate it would pay (sat/kwu).
using FeeRateAboveCeiling =
    util::Wrap<"FeeRateAboveCeiling",
               "Fee rate above the ceiling of 6250000 sat/kwu (25000 sat/vB): ", std::uint64_t>;
}  // namespace coin_selection_error

struct CoinSelectionError
    : util::ErrorEnum<CoinSelectionError, coin_selection_error::CoinSelectionBnb,
                      coin_selection_error::PsbtError, coin_selection_error::ExtractTxError,
                      coin_selection_error::OutputsCannotBeEmpty,
                      coin_selection_error::PegoutFeeOverflow,
                      coin_selection_error::FeeRateOverflow,
                      coin_selection_error::TotalUtxosValueOverflow,
                      coin_selection_error::SanityCheckError,
                      coin_selection_error::NoViableOutputs,
                      coin_selection_error::WalletCalculationError,
                      coin_selection_error::FeeRateAboveCeiling> {
  using ErrorEnum::ErrorEnum;
};

// UTXO records keyed by outpoint, as the store gives them.
using UtxoMap = std::map<bitcoin::OutPoint, database::Utxo>;

}  // namespace selvane::wallet
