#pragma once
// What a signing session may be and what it may charge its requests, read
// alike by the builder (coin selection) and by every signer: a session the
// builder makes is one the signers sign, and one Bitcoin Core relays.
//
// Limits. Bitcoin Core relays no transaction above 400,000 weight units
// (MAX_STANDARD_TX_WEIGHT). A session spends only taproot key-path inputs,
// each weighing 230 once signed (outpoint, empty script and sequence: 41
// bytes at 4 units; item count, length and a 64-byte signature: 66 units of
// witness), so no session spends more than 1,739 of them.
//
// Charge. The requests a session pays bear its whole fee (it comes off
// their outputs), so a session spends only the inputs its payment needs:
// the fewest of its own inputs, largest first, that cover the requests'
// whole amounts with a change worth keeping or none, plus at most
// kConsolidationInputsPerPegout extra inputs per pegout it pays. Whoever
// builds or relays a session can add no more than that to the inputs its
// own inputs need; a session paid from many small UTXOs, each of them
// needed, is bounded by the fee check alone.
//
// Amounts are satoshis, fee rates satoshis per 1000 weight units, weights
// BIP 141 weight units.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "bitcoin/psbt.h"
#include "bitcoin/script.h"
#include "util/fee.h"
#include "util/result.h"

namespace selvane::wallet {

// Weight of the key-path witness of one input once signed: item count, length
// byte and a 64-byte signature.
inline constexpr std::uint64_t kKeyPathWitnessWeight = 66;
// Weight of the segregated-witness marker and flag.
inline constexpr std::uint64_t kSegwitMarkerWeight = 2;

inline constexpr std::uint64_t kMaxSessionWeight = 400'000;
inline constexpr std::uint64_t kKeyPathInputWeight = 41 * 4 + kKeyPathWitnessWeight;
inline constexpr std::size_t kMaxSessionInputs = kMaxSessionWeight / kKeyPathInputWeight;
static_assert(kMaxSessionInputs == 1739);

// Extra inputs a session may spend into its change, per pegout it pays,
// beyond those its payment needs (consolidation of a fragmented wallet).
inline constexpr std::size_t kConsolidationInputsPerPegout = 8;

// ⌈fee_rate × weight / 1000⌉; nullopt when it does not fit 64 bits.
std::optional<std::uint64_t> fee_for_weight(std::uint64_t fee_rate, std::uint64_t weight);

// Smallest value an output to `script` may carry to be relayed (dust relay
// fee 3,000 sat/kvB): 0 for OP_RETURN, 330 for P2TR/P2WSH, 294 for P2WPKH,
// 546 for P2PKH, 540 for P2SH.
std::uint64_t dust_threshold(std::span<const std::uint8_t> script);

// Weight of an output paying `script` (its serialized bytes, 4 units each).
std::uint64_t output_weight(const bitcoin::Script& script);

// The parts of a session transaction its weight follows from.
struct SessionShape {
  std::size_t inputs = 0;          // key-path inputs
  std::size_t outputs = 0;         // every output, the change included
  std::uint64_t outputs_weight = 0;  // their serialized bytes, 4 units each
};

// Weight of the session transaction once every input carries its key-path
// signature: the same as predicted_weight of its PSBT. Saturates.
std::uint64_t session_weight(const SessionShape& shape);

// Weight of the PSBT's transaction once every input carries a 64-byte
// key-path signature.
util::Result<std::uint64_t, util::FeeWeightError> predicted_weight(const bitcoin::Psbt& psbt);

// The most key-path inputs a session may spend beside `outputs` outputs
// whose serialized bytes weigh `outputs_weight` (4 units a byte): its weight
// once signed stays within kMaxSessionWeight, its inputs within
// kMaxSessionInputs. 0 when the outputs alone leave no room.
std::size_t max_session_inputs(std::size_t outputs, std::uint64_t outputs_weight);

// How many of `values` (largest first) the payment of `requested` needs: the
// fewest largest values whose sum covers it and leaves a surplus of none or
// at least `change_dust`. A surplus in between can neither be a change
// output nor go to the fee (the requests' shares are the fee), so the next
// value is needed too. values.size() when no prefix does (the sum itself
// then falls short, or leaves such a surplus).
std::size_t needed_inputs(std::span<const std::uint64_t> largest_first, std::uint64_t requested,
                          std::uint64_t change_dust);

// The most inputs a session paying `pegouts` pegouts may spend when its
// payment needs `needed` of them.
std::size_t allowed_inputs(std::size_t needed, std::size_t pegouts);

// A limit a PSBT's transaction is beyond.
struct SessionLimitExceeded {
  enum class Limit { Inputs, Weight };
  Limit limit = Limit::Inputs;
  std::uint64_t found = 0;    // inputs, or predicted weight once signed
  std::uint64_t allowed = 0;  // kMaxSessionInputs or kMaxSessionWeight
  // "The psbt spends 1800 inputs; a session spends at most 1739", or
  // "The psbt weighs 400230 weight units signed; a session weighs at most 400000".
  std::string display() const;
  friend bool operator==(const SessionLimitExceeded&, const SessionLimitExceeded&) = default;
};

// Judges the PSBT's transaction as it will be once every input carries its
// key-path signature (predicted_weight); the input count is judged first.
// nullopt when it is within both limits.
std::optional<SessionLimitExceeded> exceeded_session_limit(const bitcoin::Psbt& psbt);

// A PSBT that makes its requests pay for inputs their payment does not need.
struct SessionChargeExceeded {
  std::uint64_t inputs = 0;   // the PSBT spends
  std::uint64_t needed = 0;   // its payment needs
  std::uint64_t pegouts = 0;  // it pays
  std::uint64_t allowed = 0;  // allowed_inputs(needed, pegouts)
  // "The psbt spends 401 inputs where its 1 pegouts need 13 and a session
  // adds at most 8 per pegout (21 in all)".
  std::string display() const;
  friend bool operator==(const SessionChargeExceeded&, const SessionChargeExceeded&) = default;
};

// Judges the PSBT's inputs against what its payment needs. The requests'
// whole amounts are what the inputs hold less the change (the outputs that
// carry no pegout id): the fee comes off the pegout outputs. nullopt when
// the PSBT spends no more than allowed_inputs, or when it cannot be read
// (an input without its witness UTXO, sums beyond 64 bits, outputs above
// the inputs): the fee and output checks refuse those.
std::optional<SessionChargeExceeded> exceeded_session_charge(const bitcoin::Psbt& psbt);

}  // namespace selvane::wallet
