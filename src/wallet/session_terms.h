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
// Charge. The requests a session pays bear its whole fee, in equal shares
// (it comes off their outputs), so no request may pay for what another's
// payment costs or for inputs its own payment does not need beyond a
// bound: a request's lone cost is the fee of the session that would pay it
// alone from the fewest of the wallet's largest UTXOs its payment needs,
// with its output and one change, and no request's share may exceed twice
// it. Nor may a pegout output fall below its script's dust threshold. The
// builder chooses which requests go together so that every share stays
// within its bound; every signer judges the same bound from its own wallet.
//
// Amounts are satoshis, fee rates satoshis per 1000 weight units, weights
// BIP 141 weight units.
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "bitcoin/psbt.h"
#include "bitcoin/script.h"
#include "util/fee.h"
#include "util/ids.h"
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

// Most pegouts one session pays.
inline constexpr std::size_t kMaxPegoutsPerSession = 500;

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

// The share of `fee` every one of `n` pegout outputs carries: ⌈fee / n⌉, so
// that the transaction's fee is n times it (at most n − 1 sat above `fee`)
// and each output's request reads from the transaction alone: its value
// plus fee / n. 0 when n is 0.
std::uint64_t equal_fee_share(std::uint64_t fee, std::size_t n);

// Whether a session paying `outputs_total` in all may pay `fee`: no member
// signs, and no builder hands, a transaction paying more in fees than it
// pays out.
constexpr bool fee_within_outputs(std::uint64_t fee, std::uint64_t outputs_total) { return fee <= outputs_total; }

// A member's spendable UTXO values, largest first, with their running sums:
// what a payment needs of the wallet, read in logarithmic time.
class WalletValues {
 public:
  WalletValues() = default;
  explicit WalletValues(std::vector<std::uint64_t> values);

  // How many of the largest values the payment of `requested` needs: the
  // fewest whose sum covers it and leaves a surplus of none or at least
  // `change_dust`. A surplus in between can neither be a change output nor
  // go to the fee (the requests' shares are the fee), so the next value is
  // needed too. Every value when no prefix does but all of them together
  // cover it; nullopt when they do not.
  std::optional<std::size_t> needed(std::uint64_t requested, std::uint64_t change_dust) const;
  // The inputs a payment of `requested` spends when it must spend the
  // `required` values (each one of the wallet's) too: the largest ones it
  // needs (needed), and those of `required` that are not among them. At
  // least what a payment spending the required values needs; nullopt when
  // the wallet does not hold the value.
  std::optional<std::size_t> needed_beside(std::uint64_t requested, std::uint64_t change_dust,
                                           std::span<const std::uint64_t> required) const;

 private:
  std::vector<std::uint64_t> values_;
  std::vector<std::uint64_t> sums_ = {0};  // sums_[k]: the k largest values summed, saturating
};

// A request's lone cost: the fee at `fee_rate` of a session paying it alone
// from the inputs its payment needs of `wallet` (WalletValues::needed), with
// its output to `spk` and one change output to `change_script`. A request
// that tracked transactions already pay is paid again only by a session
// conflicting with each of them: its payment also spends the `required`
// values (WalletValues::needed_beside). nullopt when no such session is
// within the session limits (or the wallet does not hold the value): no
// session pays the request then.
std::optional<std::uint64_t> lone_cost(const WalletValues& wallet, std::uint64_t value, const bitcoin::Script& spk,
                                       std::uint64_t fee_rate, const bitcoin::Script& change_script,
                                       std::span<const std::uint64_t> required = {});

// The values of the inputs each request's payment must spend beside what
// it needs: the fewest that conflict with every tracked transaction paying
// it. A request not named spends none.
using RequiredValues = std::map<util::PegoutId, std::vector<std::uint64_t>>;

// The largest fee share a pegout of `value` to `spk` bears: twice its lone
// cost, and no more than leaves its output at its dust threshold. nullopt
// when it has no lone cost or is below its dust threshold already.
std::optional<std::uint64_t> share_cap(std::uint64_t value, const bitcoin::Script& spk,
                                       std::optional<std::uint64_t> lone);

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

// A pegout a PSBT charges beyond what its request bears.
struct SessionChargeExceeded {
  enum class Kind {
    BelowDust,     // its output is below its script's dust threshold
    NoLoneCost,    // no session within the limits pays it alone from the wallet
    AboveBound,    // its share exceeds twice its lone cost, plus the rounding
  };
  Kind kind = Kind::BelowDust;
  util::PegoutId id;
  std::uint64_t paid = 0;     // its output's value
  std::uint64_t share = 0;    // the equal share of the PSBT's fee
  std::uint64_t lone = 0;     // AboveBound: its lone cost
  std::uint64_t allowed = 0;  // BelowDust: the dust threshold; AboveBound: 2 × lone + n − 1
  // "The psbt pays pegout <id> 0 sat, below its dust threshold of 330 sat",
  // "The psbt charges pegout <id> a fee share of 4415 sat where paying it
  // alone costs 1571 sat (at most 3142 sat)", or "The psbt charges pegout
  // <id> a fee share of 4415 sat where no session within the limits pays it
  // alone from this member's wallet".
  std::string display() const;
  friend bool operator==(const SessionChargeExceeded&, const SessionChargeExceeded&) = default;
};

// Judges every pegout output of the PSBT (those carrying a pegout id), in
// output order: its value against its script's dust threshold, then the
// equal share of the PSBT's fee (inputs less outputs, ⌈fee / n⌉ over its n
// pegout outputs) against twice its request's lone cost (the request being
// the output's value plus that share) plus n − 1 sat of rounding. Lone costs
// are priced from `wallet` at `lone_rate`, or at the PSBT's own rate (its fee
// per predicted signed weight, rounded down) when that is higher: a session
// built at a rate within the member's own is priced at least as the builder
// priced it. The first pegout beyond its bound is named; nullopt when none
// is, or when the PSBT cannot be read (an input without its witness UTXO,
// sums beyond 64 bits, outputs above the inputs): the fee and output checks
// refuse those.
// Each request's lone cost counts the inputs `required` names for it.
std::optional<SessionChargeExceeded> exceeded_session_charge(const bitcoin::Psbt& psbt, const WalletValues& wallet,
                                                             std::uint64_t lone_rate,
                                                             const bitcoin::Script& change_script,
                                                             const RequiredValues& required = {});
// The same with the lone cost of each request the least that any of
// `wallets` prices (one that prices none counts for nothing).
std::optional<SessionChargeExceeded> exceeded_session_charge(const bitcoin::Psbt& psbt,
                                                             std::span<const WalletValues> wallets,
                                                             std::uint64_t lone_rate,
                                                             const bitcoin::Script& change_script,
                                                             const RequiredValues& required = {});

}  // namespace selvane::wallet
