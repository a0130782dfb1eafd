#pragma once
// The UTXOs a session may spend, and the wallet its requests' lone costs are
// priced from, read alike by the coordinator's builder, which selects from
// them, and by every signer, which judges a session's charge by them: the
// same store gives the same funds.
#include <map>
#include <set>
#include <span>
#include <vector>

#include "bitcoin/transaction.h"
#include "database/records.h"
#include "util/ids.h"
#include "wallet/selection_types.h"
#include "wallet/session_terms.h"

namespace selvane::wallet {

struct SessionFunds {
  // What a session may spend: every UTXO that no live tracked transaction
  // spends (one neither released nor replaced). The inputs of a replaced
  // transaction are among them, and so are those of a released one: it is
  // priced as if it never confirms, and a session spending its input only
  // makes sure it never does. Each of its requests is pending, its new
  // payment conflicting with it, or paid by a live transaction that
  // conflicts with it.
  UtxoMap optional;
  // Pegouts of a replaced transaction with no input left to replace it
  // with: that transaction is confirmed or conflicted, and finalization
  // settles them. They wait.
  std::set<util::PegoutId> waiting;
  std::vector<bitcoin::Txid> unreplaceable;

  // A tracked transaction paying a pending pegout: a session paying one of
  // `pays` again must spend one of `inputs` (those still UTXOs that no
  // live tracked transaction spends), so that at most one of the two can
  // ever confirm.
  struct Replaced {
    std::set<util::PegoutId> pays;
    std::vector<bitcoin::OutPoint> inputs;
  };
  std::vector<Replaced> replaced;

  // The wallet as it stands once every signed transaction that may still
  // confirm does is the optional UTXOs and these: the change outputs of the
  // live tracked transactions (a released one's never count). Of those
  // that spend a common outpoint (one may replace the other) only one can
  // confirm, and only one's change counts: the one with the most change
  // (then the lowest txid). A request's lone cost is priced from this
  // settled wallet, so that no transaction in flight, withheld or
  // unconfirmed, makes it higher than it is once that transaction confirms.
  std::map<bitcoin::OutPoint, std::uint64_t> tracked_change;
};

// The funds of a session over the store's `utxos` beside its `tracked`
// transactions, of which `released` gave their pegouts back, while
// `pending` are the pending pegout ids. A tracked transaction paying a
// pending pegout is replaced: a new transaction paying it again must
// conflict with it. Inputs of other tracked transactions stay off limits.
SessionFunds session_funds(const UtxoMap& utxos, std::span<const database::Tx> tracked,
                           const std::set<util::PegoutId>& pending,
                           const std::set<bitcoin::Txid>& released = {});

// The fewest optional UTXOs a session paying `paid` must spend: at least
// one input of each replaced transaction paying any of them. Taken
// greedily, each time the input that conflicts with the most transactions
// not yet conflicted with, the largest among those; the inputs of one
// transaction conflicting with all of them when they are fewer (the
// payments of one request conflict pairwise, so any one of them does).
UtxoMap conflicting_inputs(const SessionFunds& funds, const std::set<util::PegoutId>& paid);

// For each of `pegouts` that a replaced transaction pays, and for no other,
// the inputs its own payment must spend (conflicting_inputs of it alone). A
// session paying several of them spends the inputs of each. Linear in the
// pegouts and the replaced transactions.
using RequiredInputs = std::map<util::PegoutId, std::vector<bitcoin::OutPoint>>;
RequiredInputs required_inputs(const SessionFunds& funds, std::span<const util::PegoutId> pegouts);

// The values of those inputs: what each request's lone cost counts.
RequiredValues required_values(const SessionFunds& funds, std::span<const util::PegoutId> pegouts);
RequiredValues required_values(const SessionFunds& funds, const RequiredInputs& inputs);

// The values of the settled wallet, each outpoint once: the wallet a
// request's lone cost is priced from.
std::vector<std::uint64_t> settled_values(const SessionFunds& funds);

// Whether the settled wallet holds `outpoint`.
bool settles(const SessionFunds& funds, const bitcoin::OutPoint& outpoint);

}  // namespace selvane::wallet
