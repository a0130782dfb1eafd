#pragma once
// Coin selection and the pegout transaction: which UTXOs pay the pending
// pegouts, how the fee is spread over the pegout outputs, which pegouts are
// too small to pay this time, and the check of the change output.
//
// The federation never pays the fee: it is split over the pegout outputs and
// taken off their values, and the change output gets the whole surplus of the
// inputs over the pegouts as requested. Amounts are satoshis, fee rates
// satoshis per 1000 weight units, weights BIP 141 weight units.
#include <cstdint>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "bitcoin/psbt.h"
#include "bitcoin/transaction.h"
#include "util/result.h"
#include "wallet/selection_types.h"
#include "wallet/session_funds.h"
#include "wallet/session_terms.h"

namespace selvane::wallet {

// Highest fee rate a finished pegout transaction may pay: 25,000 sat/vB.
inline constexpr std::uint64_t kMaxTxFeeRate = bitcoin::kMaxFeeRateSatPerKwu;

// Sequence of every input: replaceable, no relative lock time.
inline constexpr std::uint32_t kPegoutInputSequence = bitcoin::kSequenceEnableRbfNoLocktime;

// Extra amount a selection could aim for beyond the pegouts: half the pegout
// total or 5 % of the surplus, whichever is smaller, at least 10,000 sat,
// never more than the surplus. FeeRateOverflow when a product overflows.
// select_coins aims for none: the requests would pay for the inputs that
// hold it.
util::Result<std::uint64_t, CoinSelectionError> change_reserve(std::uint64_t needed,
                                                               std::uint64_t excess);

// Which output of a session transaction is its change: the last one, when
// it pays the change script. The builder puts the pegouts first, in order,
// and the change last, so an earlier output at the change script is a
// pegout paid to that script, never change. nullopt: no change output.
std::optional<std::size_t> change_output_index(std::span<const bitcoin::TxOut> outputs,
                                               const bitcoin::Script& change_script);

// Whether a surplus of the inputs over the pegouts gets a change output: only
// at or above the change script's dust threshold, since Bitcoin Core relays
// no transaction with a dust output. A transaction without change has no
// surplus at all (the builder leaves out pegouts until it has none or one
// worth a change output): its fee is exactly what its pegouts pay.
bool keeps_change(std::uint64_t surplus, const bitcoin::Script& change_script);

// A session pays at most kMaxPegoutsPerSession pegouts
// (wallet/session_terms.h). The places go to the oldest pegouts that the
// session can pay; one it leaves out takes none.

// Result of spreading the fee over the pegouts.
struct FeeSplit {
  // Set when every pegout kept a value at or above its dust threshold: the
  // pegouts in order with their fee shares taken off.
  std::vector<PegoutOutput> kept;
  // Otherwise the ids, in pegout order, of the pegouts that fell below it
  // (possibly all of them).
  std::vector<util::PegoutId> dropped;
  bool all_kept() const { return dropped.empty(); }
};

// The split of builders before the equal share: ⌊fee / n⌋ each, the
// remainder one satoshi each to the largest values (ties in list order).
// Only reading transactions those builders made needs it. No values: an
// empty list. FeeRateOverflow when a share would overflow.
util::Result<std::vector<std::uint64_t>, CoinSelectionError> uneven_fee_shares(
    std::span<const std::uint64_t> values, std::uint64_t fee);

// Takes equal_fee_share(fee, n) off each of the n pegouts; those left below
// their script's dust threshold are dropped. NoViableOutputs only when there
// are no pegouts.
util::Result<FeeSplit, CoinSelectionError> split_fee(std::span<const PegoutOutput> pegouts,
                                                     std::uint64_t fee);

// ⌈fee_rate × weight / 1000⌉; FeeRateOverflow when it does not fit 64 bits.
util::Result<std::uint64_t, CoinSelectionError> fee_at_rate(std::uint64_t fee_rate,
                                                            std::uint64_t weight);

// The unsigned session PSBT: one input per selected UTXO (sequence
// kPegoutInputSequence, witness UTXO, EVM address when the UTXO has one,
// version 0), one output per pegout with its pegout id, then the change
// output when given (last). Version 2, lock time 0.
bitcoin::Psbt psbt_from_unsigned_tx(std::span<const SpendableUtxo> selected,
                                    std::span<const PegoutOutput> pegouts,
                                    const std::optional<bitcoin::TxOut>& change);

// The change output before any fee: the change script and the surplus of the
// selected UTXOs over the pegouts; nullopt when that surplus is too small to
// keep (keeps_change).
util::Result<std::optional<bitcoin::TxOut>, CoinSelectionError> change_before_fee(
    std::span<const SpendableUtxo> selected, std::span<const PegoutOutput> pegouts,
    const bitcoin::Script& change_script);

// Fee of the signed transaction at `fee_rate`.
util::Result<std::uint64_t, CoinSelectionError> estimate_fee(std::span<const SpendableUtxo> selected,
                                                             std::span<const PegoutOutput> pegouts,
                                                             const std::optional<bitcoin::TxOut>& change,
                                                             std::uint64_t fee_rate);

// The PSBT with the fee taken off the pegouts, and the ids of the pegouts
// left out (they stay pending): those left below their dust threshold by
// their fee share, and, while the surplus of the inputs over the pegouts is
// above zero yet below the change's dust threshold, the newest pegout.
// After a drop the fee is computed and split again over
// the pegouts left, until a round drops none; each round drops at least one,
// so it ends. NoViableOutputs when every pegout is left out.
struct PegoutPsbt {
  bitcoin::Psbt psbt;
  std::vector<util::PegoutId> dropped;
};
util::Result<PegoutPsbt, CoinSelectionError> apply_fee_to_pegouts(
    std::span<const SpendableUtxo> selected, std::span<const PegoutOutput> pegouts,
    const bitcoin::Script& change_script, std::uint64_t fee_rate);

// Checks that the change output (change_output_index) holds exactly the
// selected value less `kept_total` (the pegouts kept, before their fees), or
// that there is no such surplus when the transaction has no change, and that
// the transaction stays under the fee-rate ceiling.
util::Result<void, CoinSelectionError> check_refund_balance(const bitcoin::Psbt& psbt,
                                                            std::span<const SpendableUtxo> selected,
                                                            const bitcoin::Script& change_script,
                                                            std::uint64_t kept_total);

// The unsigned session PSBT paying, of `pegouts` (oldest first), the
// oldest kMaxPegoutsPerSession it can pay, from the `conflicting` UTXOs,
// which are always spent, and the optional UTXOs their payment needs; the
// change goes to `change_script`. An outpoint in both lists counts once, as
// conflicting.
//
// The session is one the signers sign (wallet/session_terms.h): within the
// session limits, spending the inputs its payment needs, the largest
// optional UTXOs first, until they cover the requests' whole amounts with a
// surplus of none or one worth a change output, and charging no request
// more than it bears: a share that leaves its output at its dust threshold
// at most, and no more than twice its lone cost, priced from the same UTXOs
// at `fee_rate`. The requests pay the fee, so the session is the lightest
// that pays them: a small UTXO never enters it to fill a gap. A pegout that
// no single session pays within the limits, that no longer fits what the
// UTXOs hold beside the older ones or what one session can spend beside
// them, or that does not bear its share in the pricing (the conflicting
// UTXOs' weight included), takes no place: the next one in the list does.
// It fails only when it can pay none: InsufficientFunds when none fits
// (available: the most one session can spend), else NoViableOutputs.
//
// Time linear in the pegouts, in a bounded number of rounds: a pegout that
// does not bear the smallest share any session could give it (with the
// session's real counts, its lightest outputs and no change) is left out
// before the first round; each round prices the window of the oldest
// pegouts still in the running, and the share its pricing gave over the
// whole window filters the pegouts the next round reads, whether the round
// kept any or not. When every round kept nothing, the list is read once more
// in windows of consecutive pegouts, each priced once: the first window
// that keeps any is paid, so that no crowd before them strands requests one
// session pays together.
//
// A pegout beyond one session's limits while the wallet holds enough
// (a wallet of many small UTXOs) is paid in the end as follows: every
// session built while such a pegout is pending also spends into its change
// the largest optional UTXOs outside the reach of a session paying one
// pegout, each worth more than its own input's fee, as many as its pegouts
// bear within their bound (their requesters pay those inputs' fees). Each
// such change output joins the largest UTXOs of the next session, so the
// value one session can reach grows with every session until the pegout
// fits; from then on it takes its place as the oldest. With no other pegout
// to pay, no session is built and the wallet waits for the next one (or for
// larger pegins).
//
// The same lists give the same session: UTXOs of equal value are taken in
// list order (by outpoint when they come from the store).
util::Result<bitcoin::Psbt, CoinSelectionError> select_coins(std::vector<SpendableUtxo> optional,
                                                             std::vector<SpendableUtxo> conflicting,
                                                             std::vector<PegoutOutput> pegouts,
                                                             std::uint64_t fee_rate,
                                                             bitcoin::Script change_script);
// The same over UTXO records keyed by outpoint, as the store gives them; a
// record's version plays no part.
util::Result<bitcoin::Psbt, CoinSelectionError> select_coins(const UtxoMap& optional,
                                                             const UtxoMap& conflicting,
                                                             std::vector<PegoutOutput> pegouts,
                                                             std::uint64_t fee_rate,
                                                             bitcoin::Script change_script);
// The session a coordinator builds from its `funds` for `pegouts` (oldest
// first; none of funds.waiting among them): select_coins with lone costs
// priced from the settled wallet. A replaced pegout (one a tracked
// transaction pays) takes its place in the window like any other, with the
// inputs its own payment must spend to conflict with those transactions
// (required_inputs): its place costs their weight and its share their fee,
// within its bound, and a session spends them only for the replaced
// pegouts it pays. However many payments were released, each session pays
// the oldest pegouts that fit; the others wait for the next one.
util::Result<bitcoin::Psbt, CoinSelectionError> select_session(const SessionFunds& funds,
                                                               std::span<const PegoutOutput> pegouts,
                                                               std::uint64_t fee_rate,
                                                               const bitcoin::Script& change_script);

// The same with UTXOs of equal value taken in the order of the random
// source's draws (tests).
util::Result<bitcoin::Psbt, CoinSelectionError> select_coins(std::vector<SpendableUtxo> optional,
                                                             std::vector<SpendableUtxo> conflicting,
                                                             std::vector<PegoutOutput> pegouts,
                                                             std::uint64_t fee_rate,
                                                             bitcoin::Script change_script,
                                                             std::mt19937_64& rng);

}  // namespace selvane::wallet
