#include "wallet/session_funds.h"

#include <algorithm>
#include <map>
#include <optional>
#include <unordered_set>

namespace selvane::wallet {
namespace {

bool pays_any(const database::Tx& tx, const std::set<util::PegoutId>& ids) {
  return std::any_of(tx.pegout_requests.begin(), tx.pegout_requests.end(),
                     [&](const auto& request) { return ids.contains(request.id); });
}

std::uint64_t change_total(const database::Tx& tx) {
  std::uint64_t total = 0;
  for (const std::uint64_t idx : tx.change_idxs)
    if (idx < tx.tx.outputs.size()) total += tx.tx.outputs[idx].value.sat;
  return total;
}

// The change outputs of tracked transactions that confirm once every signed
// one does: of those spending a common outpoint, the one with the most
// change; none that another live transaction spends (`held`).
void add_tracked_change(std::span<const database::Tx* const> in_flight, const UtxoMap& utxos,
                        const std::unordered_set<bitcoin::OutPoint>& held,
                        std::map<bitcoin::OutPoint, std::uint64_t>& settled) {
  std::vector<std::pair<std::uint64_t, const database::Tx*>> by_change;
  by_change.reserve(in_flight.size());
  for (const database::Tx* tx : in_flight) by_change.emplace_back(change_total(*tx), tx);
  std::sort(by_change.begin(), by_change.end(), [](const auto& a, const auto& b) {
    if (a.first != b.first) return a.first > b.first;
    return a.second->txid < b.second->txid;
  });
  std::set<bitcoin::OutPoint> claimed;
  for (const auto& [change, tx] : by_change) {
    const auto& inputs = tx->tx.inputs;
    if (std::any_of(inputs.begin(), inputs.end(), [&](const auto& in) { return claimed.contains(in.previous_output); }))
      continue;
    for (const auto& in : inputs) claimed.insert(in.previous_output);
    for (const std::uint64_t idx : tx->change_idxs) {
      if (idx >= tx->tx.outputs.size() || idx > UINT32_MAX) continue;
      const bitcoin::OutPoint outpoint{tx->txid, static_cast<std::uint32_t>(idx)};
      if (!utxos.contains(outpoint) && !held.contains(outpoint))
        settled.emplace(outpoint, tx->tx.outputs[idx].value.sat);
    }
  }
}

std::uint64_t value_of(const SessionFunds& funds, const bitcoin::OutPoint& outpoint) {
  return funds.optional.at(outpoint).output.value.sat;
}

// The fewest inputs, as conflicting_inputs takes them, that conflict with
// each of `txs`.
std::vector<bitcoin::OutPoint> cover(const SessionFunds& funds, std::span<const SessionFunds::Replaced* const> txs) {
  // Each input once, in outpoint order, with the transactions spending it.
  std::map<bitcoin::OutPoint, std::vector<std::size_t>> spenders;
  for (std::size_t t = 0; t < txs.size(); ++t)
    for (const auto& input : txs[t]->inputs) spenders[input].push_back(t);
  struct Input {
    const bitcoin::OutPoint* outpoint;
    const std::vector<std::size_t>* spenders;
    std::uint64_t value;
    std::size_t open;  // spenders not yet conflicted with
  };
  std::vector<Input> inputs;
  inputs.reserve(spenders.size());
  std::map<bitcoin::OutPoint, std::size_t> index;
  for (const auto& [outpoint, by] : spenders) {
    index.emplace(outpoint, inputs.size());
    inputs.push_back({&outpoint, &by, value_of(funds, outpoint), by.size()});
  }
  std::vector<bool> covered(txs.size(), false);
  std::size_t left = txs.size();
  std::vector<bitcoin::OutPoint> greedy;
  while (left > 0) {
    // Most conflicts, then the largest value, then the lowest outpoint:
    // the same store picks the same inputs.
    const Input* best = &inputs.front();
    for (const Input& input : inputs)
      if (input.open > best->open || (input.open == best->open && input.value > best->value)) best = &input;
    greedy.push_back(*best->outpoint);
    for (const std::size_t t : *best->spenders) {
      if (covered[t]) continue;
      covered[t] = true;
      --left;
      for (const auto& input : txs[t]->inputs) --inputs[index.at(input)].open;
    }
  }
  // The inputs of the transaction with the fewest conflict with every one
  // of them when each shares an input with it.
  const SessionFunds::Replaced* fewest = nullptr;
  for (const auto* tx : txs)
    if (!fewest || tx->inputs.size() < fewest->inputs.size()) fewest = tx;
  if (fewest && fewest->inputs.size() < greedy.size()) {
    const std::set<bitcoin::OutPoint> own(fewest->inputs.begin(), fewest->inputs.end());
    const bool covers = std::all_of(txs.begin(), txs.end(), [&](const auto* tx) {
      return std::any_of(tx->inputs.begin(), tx->inputs.end(), [&](const auto& in) { return own.contains(in); });
    });
    if (covers) return fewest->inputs;
  }
  return greedy;
}

std::vector<const SessionFunds::Replaced*> paying(const SessionFunds& funds, const std::set<util::PegoutId>& paid) {
  std::vector<const SessionFunds::Replaced*> txs;
  for (const auto& tx : funds.replaced)
    if (std::any_of(tx.pays.begin(), tx.pays.end(), [&](const auto& id) { return paid.contains(id); }))
      txs.push_back(&tx);
  return txs;
}

}  // namespace

SessionFunds session_funds(const UtxoMap& utxos, std::span<const database::Tx> tracked,
                           const std::set<util::PegoutId>& pending, const std::set<bitcoin::Txid>& released) {
  std::vector<const database::Tx*> replaced;
  std::vector<const database::Tx*> in_flight;
  // Inputs of the tracked transactions that may still confirm and that no
  // session replaces: spending one would make such a payment unconfirmable
  // while its requests count as paid.
  std::unordered_set<bitcoin::OutPoint> held;
  for (const auto& tx : tracked) {
    if (pays_any(tx, pending)) {
      replaced.push_back(&tx);
      continue;
    }
    // A released transaction is priced as if it never confirms: each of
    // its requests is pending, and its new payment must conflict with it,
    // or paid by a live transaction that conflicts with it. Its inputs are
    // the wallet's, its change never is.
    if (released.contains(tx.txid)) continue;
    for (const auto& input : tx.tx.inputs) held.insert(input.previous_output);
    in_flight.push_back(&tx);
  }

  SessionFunds funds;
  for (const auto& [outpoint, utxo] : utxos)
    if (!held.contains(outpoint)) funds.optional.emplace_hint(funds.optional.end(), outpoint, utxo);
  // A replacement needs as much as what it replaces: it may spend every
  // input of it that is still a UTXO, and spends one for sure.
  for (const database::Tx* tx : replaced) {
    SessionFunds::Replaced entry;
    std::unordered_set<bitcoin::OutPoint> seen;
    for (const auto& request : tx->pegout_requests)
      if (pending.contains(request.id)) entry.pays.insert(request.id);
    for (const auto& input : tx->tx.inputs) {
      const auto& outpoint = input.previous_output;
      if (!funds.optional.contains(outpoint) || !seen.insert(outpoint).second) continue;
      entry.inputs.push_back(outpoint);
    }
    if (!entry.inputs.empty()) {
      funds.replaced.push_back(std::move(entry));
      continue;
    }
    funds.unreplaceable.push_back(tx->txid);
    for (const auto& request : tx->pegout_requests) funds.waiting.insert(request.id);
  }

  add_tracked_change(in_flight, utxos, held, funds.tracked_change);
  return funds;
}

UtxoMap conflicting_inputs(const SessionFunds& funds, const std::set<util::PegoutId>& paid) {
  UtxoMap conflicting;
  for (const auto& outpoint : cover(funds, paying(funds, paid)))
    conflicting.emplace(outpoint, funds.optional.at(outpoint));
  return conflicting;
}

RequiredInputs required_inputs(const SessionFunds& funds, std::span<const util::PegoutId> pegouts) {
  std::map<util::PegoutId, std::vector<const SessionFunds::Replaced*>> paying_each;
  for (const auto& tx : funds.replaced)
    for (const auto& id : tx.pays) paying_each[id].push_back(&tx);
  RequiredInputs required;
  for (const auto& id : pegouts) {
    const auto txs = paying_each.find(id);
    if (txs == paying_each.end() || required.contains(id)) continue;
    required.emplace(id, cover(funds, txs->second));
  }
  return required;
}

RequiredValues required_values(const SessionFunds& funds, const RequiredInputs& inputs) {
  RequiredValues required;
  for (const auto& [id, outpoints] : inputs) {
    std::vector<std::uint64_t> values;
    values.reserve(outpoints.size());
    for (const auto& outpoint : outpoints) values.push_back(value_of(funds, outpoint));
    required.emplace(id, std::move(values));
  }
  return required;
}

RequiredValues required_values(const SessionFunds& funds, std::span<const util::PegoutId> pegouts) {
  return required_values(funds, required_inputs(funds, pegouts));
}

std::vector<std::uint64_t> settled_values(const SessionFunds& funds) {
  std::vector<std::uint64_t> values;
  values.reserve(funds.optional.size() + funds.tracked_change.size());
  for (const auto& [outpoint, utxo] : funds.optional) values.push_back(utxo.output.value.sat);
  for (const auto& [outpoint, value] : funds.tracked_change) values.push_back(value);
  return values;
}

bool settles(const SessionFunds& funds, const bitcoin::OutPoint& outpoint) {
  return funds.optional.contains(outpoint) || funds.tracked_change.contains(outpoint);
}

}  // namespace selvane::wallet
