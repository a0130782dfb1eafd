#pragma once
// What a signing session's transaction may be, read alike by the builder
// (coin selection) and by every signer: a session the builder makes is one
// the signers sign, and one Bitcoin Core relays.
//
// Bitcoin Core relays no transaction above 400,000 weight units
// (MAX_STANDARD_TX_WEIGHT). A session spends only taproot key-path inputs,
// each weighing 230 once signed (outpoint, empty script and sequence: 41
// bytes at 4 units; item count, length and a 64-byte signature: 66 units of
// witness), so no session spends more than 1,739 of them.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "bitcoin/psbt.h"

namespace selvane::wallet {

inline constexpr std::uint64_t kMaxSessionWeight = 400'000;
inline constexpr std::uint64_t kKeyPathInputWeight = 41 * 4 + 66;
inline constexpr std::size_t kMaxSessionInputs = kMaxSessionWeight / kKeyPathInputWeight;
static_assert(kMaxSessionInputs == 1739);

// The most key-path inputs a session may spend beside `outputs` outputs
// whose serialized bytes weigh `outputs_weight` (4 units a byte): its weight
// once signed stays within kMaxSessionWeight, its inputs within
// kMaxSessionInputs. 0 when the outputs alone leave no room.
std::size_t max_session_inputs(std::size_t outputs, std::uint64_t outputs_weight);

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

}  // namespace selvane::wallet
