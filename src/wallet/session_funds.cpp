#include "wallet/session_funds.h"

#include <algorithm>
#include <optional>

namespace selvane::wallet {

SessionFunds session_funds(const UtxoMap& utxos, std::span<const database::Tx> tracked,
                           const std::set<util::PegoutId>& pending) {
  std::vector<const database::Tx*> replaced;
  std::set<bitcoin::OutPoint> tracked_inputs;
  std::set<bitcoin::OutPoint> other_tracked_inputs;
  for (const auto& tx : tracked) {
    const bool pays_pending = std::any_of(tx.pegout_requests.begin(), tx.pegout_requests.end(),
                                          [&](const auto& request) { return pending.contains(request.id); });
    for (const auto& input : tx.tx.inputs) tracked_inputs.insert(input.previous_output);
    if (pays_pending) {
      replaced.push_back(&tx);
    } else {
      for (const auto& input : tx.tx.inputs) other_tracked_inputs.insert(input.previous_output);
    }
  }

  SessionFunds funds;
  // A replacement needs as much as what it replaces: it may spend every
  // input of it that is still a UTXO, and spends one of each for sure.
  for (const database::Tx* tx : replaced) {
    std::optional<bitcoin::OutPoint> forced;
    for (const auto& input : tx->tx.inputs) {
      const auto& outpoint = input.previous_output;
      const auto utxo = utxos.find(outpoint);
      if (utxo == utxos.end() || other_tracked_inputs.contains(outpoint)) continue;
      if (!forced) forced = outpoint;
      funds.optional.emplace(outpoint, utxo->second);
    }
    if (forced) {
      funds.conflicting.emplace(*forced, utxos.at(*forced));
      continue;
    }
    funds.unreplaceable.push_back(tx->txid);
    for (const auto& request : tx->pegout_requests) funds.waiting.insert(request.id);
  }
  for (const auto& [outpoint, utxo] : utxos)
    if (!tracked_inputs.contains(outpoint)) funds.optional.emplace(outpoint, utxo);
  return funds;
}

std::vector<std::uint64_t> spendable_values(const SessionFunds& funds) {
  // The conflicting UTXOs are among the optional ones.
  std::vector<std::uint64_t> values;
  values.reserve(funds.optional.size());
  for (const auto& [outpoint, utxo] : funds.optional) values.push_back(utxo.output.value.sat);
  return values;
}

bool holds(const SessionFunds& funds, const bitcoin::OutPoint& outpoint) { return funds.optional.contains(outpoint); }

}  // namespace selvane::wallet
