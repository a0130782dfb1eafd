#pragma once
// The signer's check of what a session charges each of its requests: a
// member signs no session in which a request pays more than twice what its
// own payment would cost alone, as this member's own wallet prices it, nor
// one paying a pegout output below its dust threshold
// (wallet::exceeded_session_charge). Whoever builds or relays a session
// cannot make one request pay for another's payment, or for inputs its own
// payment does not need, beyond that bound.
#include <cstdint>
#include <optional>

#include "bitcoin/psbt.h"
#include "database/database.h"
#include "signer/fee_check.h"
#include "util/result.h"
#include "wallet/session_terms.h"

namespace selvane::signer {

// The rate this member prices lone costs at: its own rate and the margin
// above it that it still signs (a session built at any rate it signs is
// priced at least as its builder priced it). Saturates.
std::uint64_t lone_cost_rate(const FeePolicy& policy);

// Judges `psbt` against the member's own wallet in `db`: the settled wallet
// (wallet::session_funds over its UTXOs, tracked and released transactions
// and pending pegouts with the PSBT's, as its builder prices from them:
// the wallet once every signed transaction confirms), and the same with the
// PSBT's own inputs beside it, each request's lone cost the lower of the
// two, priced at lone_cost_rate, counting the inputs a request's payment
// must spend to conflict with its tracked payments.
// nullopt when every pegout is within its bound, or when the store holds
// no group key (no change script to price against; nothing is signed
// without a key). A store failure is returned.
util::Result<std::optional<wallet::SessionChargeExceeded>, database::DbError> exceeded_charge(
    const bitcoin::Psbt& psbt, const database::Database& db, const FeePolicy& policy);

}  // namespace selvane::signer
