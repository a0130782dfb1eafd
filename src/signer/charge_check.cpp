#include "signer/charge_check.h"

#include <algorithm>
#include <limits>
#include <set>

#include "wallet/keys.h"
#include "wallet/psbt_fields.h"
#include "wallet/session_funds.h"

namespace selvane::signer {

std::uint64_t lone_cost_rate(const FeePolicy& policy) {
  constexpr std::uint64_t kMaxU64 = std::numeric_limits<std::uint64_t>::max();
  // ⌊rate × pct / 100⌋ without forming rate × pct.
  std::uint64_t margin = 0;
  if (__builtin_mul_overflow(policy.own_rate / 100, std::uint64_t{policy.diff_percentage}, &margin)) return kMaxU64;
  margin += policy.own_rate % 100 * policy.diff_percentage / 100;
  std::uint64_t rate = 0;
  return __builtin_add_overflow(policy.own_rate, margin, &rate) ? kMaxU64 : rate;
}

util::Result<std::optional<wallet::SessionChargeExceeded>, database::DbError> exceeded_charge(
    const bitcoin::Psbt& psbt, const database::Database& db, const FeePolicy& policy) {
  using Exceeded = std::optional<wallet::SessionChargeExceeded>;
  auto package = db.get_public_key_package();
  if (!package) return std::move(package).error();
  if (!*package) return Exceeded{};
  auto key = wallet::frost_to_secp_pk((*package)->verifying_key);
  if (!key) return Exceeded{};
  const bitcoin::Script change_script = wallet::taproot_output_key(*key);

  auto utxos = db.get_utxo_map();
  if (!utxos) return std::move(utxos).error();
  auto tracked = db.get_tracked_txs();
  if (!tracked) return std::move(tracked).error();
  auto pending = db.get_pending_pegouts();
  if (!pending) return std::move(pending).error();
  auto released = db.get_released_txids();
  if (!released) return std::move(released).error();
  // A tracked transaction paying a request this PSBT pays is one it
  // replaces: its inputs are the wallet's too, and the request's payment
  // must spend one of them.
  std::set<util::PegoutId> paid;
  for (const auto& request : *pending) paid.insert(request.id);
  std::vector<util::PegoutId> charged;
  for (const auto& output : psbt.outputs)
    if (auto id = wallet::get_output_pegout_id(output)) {
      paid.insert(*id);
      charged.push_back(*id);
    }

  const wallet::SessionFunds funds = wallet::session_funds(
      *utxos, *tracked, paid, std::set<bitcoin::Txid>(released->begin(), released->end()));
  std::vector<std::uint64_t> values = wallet::settled_values(funds);
  // The PSBT's own inputs the settled wallet does not hold are priced
  // beside it too (a pegin this member's chain node has not reported yet),
  // and each request's lone cost is the lower of the two pricings: what a
  // package claims of its inputs never loosens the bound, and a member a
  // step behind the builder prices what the builder priced.
  std::vector<std::uint64_t> with_inputs = values;
  const std::size_t inputs = std::min(psbt.inputs.size(), psbt.unsigned_tx.inputs.size());
  std::set<bitcoin::OutPoint> counted;
  for (std::size_t i = 0; i < inputs; ++i) {
    const auto& outpoint = psbt.unsigned_tx.inputs[i].previous_output;
    const auto& spent = psbt.inputs[i].witness_utxo;
    if (spent && !wallet::settles(funds, outpoint) && counted.insert(outpoint).second)
      with_inputs.push_back(spent->value.sat);
  }
  std::vector<wallet::WalletValues> wallets;
  wallets.emplace_back(std::move(values));
  if (!counted.empty()) wallets.emplace_back(std::move(with_inputs));
  return wallet::exceeded_session_charge(psbt, wallets, lone_cost_rate(policy), change_script,
                                         wallet::required_values(funds, charged));
}

}  // namespace selvane::signer
