#pragma once
// The UTXOs a session may spend, read alike by the coordinator's builder,
// which selects from them, and by every signer, which prices the lone costs
// of a session's requests from them: the same store gives the same funds.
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
  // What a session may spend: every UTXO no tracked transaction spends,
  // and the inputs, still UTXOs, of the tracked transactions it replaces.
  UtxoMap optional;
  // What it must spend: one input of each transaction it replaces, so that
  // at most one of the two can ever confirm (each also in `optional`).
  UtxoMap conflicting;
  // Pegouts of a replaced transaction with no input left to replace it
  // with: that transaction is confirmed or conflicted, and finalization
  // settles them. They wait.
  std::set<util::PegoutId> waiting;
  std::vector<bitcoin::Txid> unreplaceable;
};

// The funds of a session over the store's `utxos` beside its `tracked`
// transactions, while `pending` are the pending pegout ids. A tracked
// transaction paying a pending pegout is replaced: a new transaction paying
// it again must conflict with it. Inputs of other tracked transactions stay
// off limits.
SessionFunds session_funds(const UtxoMap& utxos, std::span<const database::Tx> tracked,
                           const std::set<util::PegoutId>& pending);

// The values of every UTXO the funds hold, each outpoint once: the wallet a
// request's lone cost is priced from.
std::vector<std::uint64_t> spendable_values(const SessionFunds& funds);

// Whether the funds hold `outpoint`.
bool holds(const SessionFunds& funds, const bitcoin::OutPoint& outpoint);

}  // namespace selvane::wallet
