#pragma once
// Reading the node's JSON-RPC answers: the envelope of an HTTP answer, then
// the result of each call as the record the client hands out. Kept apart
// from the transport so that answers can be checked without a connection.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>
#include <string_view>

#include <nlohmann/json.hpp>

#include "bitcoind/client.h"

namespace selvane::bitcoind::detail {

// The deepest nesting of arrays and objects an answer may have: Bitcoin
// Core's own JSON parser stops at this depth, and its answers nest a few
// levels. Every walk over a parsed value (comparison, copy, dump) recurses
// once per level, so a deeper answer could exhaust the stack.
inline constexpr std::size_t kMaxJsonDepth = 512;

// The "result" member (null included) of the answer to request `id`, given
// the answer's HTTP status and body; the node's error object becomes
// client_error::Rpc. A body holding more than `max_values` JSON values is
// refused before it is parsed.
ClientResult<nlohmann::json> rpc_result(std::string_view method, int status, std::string_view body,
                                        std::uint64_t id, std::size_t max_values);

// The answers to a batch of `calls` calls of `method` whose ids are 0 to
// calls - 1: each call's "result" member or its error, in id order. An
// answer that does not answer each call exactly once is refused whole.
ClientResult<std::vector<ClientResult<nlohmann::json>>> batch_results(std::string_view method, int status,
                                                                      std::string_view body, std::size_t calls,
                                                                      std::size_t max_values);

// The results of the calls, read as records. Checks against what was asked
// for (a block's or a transaction's own hash) are the caller's.
ClientResult<std::uint64_t> block_count_of(const nlohmann::json& result);
ClientResult<bitcoin::BlockHash> block_hash_of(std::string_view method, const nlohmann::json& result);
ClientResult<bitcoin::Txid> txid_of(std::string_view method, const nlohmann::json& result);
ClientResult<bitcoin::Bytes> hex_of(std::string_view method, const nlohmann::json& result);
ClientResult<BlockInfo> block_info_of(const nlohmann::json& result);
ClientResult<BlockHeaderInfo> block_header_info_of(const nlohmann::json& result);
ClientResult<BlockchainInfo> blockchain_info_of(const nlohmann::json& result);
// Verbose getrawtransaction; its transaction must have `txid`.
ClientResult<RawTransactionInfo> raw_transaction_info_of(const nlohmann::json& result, const bitcoin::Txid& txid);
// getrawtransaction at verbosity 2; its transaction must have `txid`.
ClientResult<SpendingTransaction> spending_transaction_of(const nlohmann::json& result, const bitcoin::Txid& txid);
ClientResult<MempoolEntry> mempool_entry_of(const nlohmann::json& result);
// Nothing for null: the output is spent or unknown.
ClientResult<std::optional<TxOutInfo>> tx_out_of(const nlohmann::json& result);
ClientResult<FeeEstimate> fee_estimate_of(const nlohmann::json& result);
// gettxspendingprevout: the spender in the mempool of each outpoint asked
// about, in the order asked; the entries must name those outpoints.
ClientResult<std::vector<std::optional<bitcoin::Txid>>> spenders_of(const nlohmann::json& result,
                                                                   std::span<const bitcoin::OutPoint> outpoints);

// Satoshis of a non-negative BTC amount of at most 21 million printed with
// at most 8 decimals.
std::optional<std::uint64_t> satoshis_of(const nlohmann::json& btc);

}  // namespace selvane::bitcoind::detail
