/*
 * Wraps a bitcoind JSON-RPC connection in typed calls. Each method builds the positional
 * parameters and passes them to rpc_.call, with a bound on the answer's size counted in JSON
 * values. A detail helper then turns the JSON into a result type or a Response error. Calls that
 * fetch by hash or txid decode the answer and compare its hash with the one asked for, so a
 * mismatched answer becomes an error rather than data.
 */
#include "bitcoind/client.h"

#include "bitcoind/detail/answers.h"
#include "util/hex.h"

namespace selvane::bitcoind {

namespace {

using nlohmann::json;

// Every answer-shape error names the RPC method, so the text shows which call failed.
ClientError response_error(std::string_view method, std::string detail) {
  return client_error::Response{std::string(method), std::move(detail)};
}

std::string_view mode_text(EstimateMode mode) {
  switch (mode) {
    case EstimateMode::Unset: return "UNSET";
    case EstimateMode::Economical: return "ECONOMICAL";
    case EstimateMode::Conservative: return "CONSERVATIVE";
  }
  // Reached only for a value outside the three enumerators, which falls back to UNSET.
  return "UNSET";
}

}  // namespace

// The debug methods list every field by name, and alt is passed straight to DebugStruct.
std::string BlockHeaderInfo::debug(bool alt) const {
  return util::DebugStruct("BlockHeaderInfo", alt)
      .field("hash", hash)
      .field("confirmations", confirmations)
      .field("height", height)
      .field("version", version)
      .field("time", time)
      .field("median_time", median_time)
      .field("nonce", nonce)
      .field("n_tx", n_tx)
      .field("previous_block_hash", previous_block_hash)
      .field("next_block_hash", next_block_hash)
      .finish();
}

std::string BlockInfo::debug(bool alt) const {
  return util::DebugStruct("BlockInfo", alt)
      .field("hash", hash)
      .field("confirmations", confirmations)
      .field("height", height)
      .field("time", time)
      .field("previous_block_hash", previous_block_hash)
      .field("txids", txids)
      .finish();
}

std::string BlockchainInfo::debug(bool alt) const {
  return util::DebugStruct("BlockchainInfo", alt)
      .field("chain", chain)
      .field("blocks", blocks)
      .field("headers", headers)
      .field("best_block_hash", best_block_hash)
      .field("initial_block_download", initial_block_download)
      .finish();
}

std::string RawTransactionInfo::debug(bool alt) const {
  return util::DebugStruct("RawTransactionInfo", alt)
      .field("txid", txid)
      .field("block_hash", block_hash)
      .field("confirmations", confirmations)
      .field("block_time", block_time)
      .field("in_active_chain", in_active_chain)
      .finish();
}

std::string MempoolEntry::debug(bool alt) const {
  return util::DebugStruct("MempoolEntry", alt)
      .field("vsize", vsize)
      .field("weight", weight)
      .field("time", time)
      .field("height", height)
      .field("base_fee", base_fee)
      .finish();
}

std::string TxOutInfo::debug(bool alt) const {
  return util::DebugStruct("TxOutInfo", alt)
      .field("best_block", best_block)
      .field("confirmations", confirmations)
      .field("value", value)
      .field("script_pubkey", script_pubkey)
      .field("coinbase", coinbase)
      .finish();
}

std::string FeeEstimate::debug(bool alt) const {
  return util::DebugStruct("FeeEstimate", alt)
      .field("fee_rate_per_kvb", fee_rate_per_kvb)
      .field("errors", errors)
      .field("blocks", blocks)
      .finish();
}

ClientResult<BitcoindClient> BitcoindClient::create(std::string_view url, std::string user,
                                                    std::string password, ClientOptions options) {
  // Any failure to set up the connection is returned as it is, and no client is built.
  auto rpc = SELVANE_TRY(RpcClient::create(url, std::move(user), std::move(password), options));
  return BitcoindClient(std::move(rpc));
}

ClientResult<std::uint64_t> BitcoindClient::get_block_count() const {
  auto v = SELVANE_TRY(rpc_.call("getblockcount", json::array(), answer_values::kScalar));
  // A negative or fractional count is refused here rather than converted.
  if (!v.is_number_unsigned()) return response_error("getblockcount", "expected a block count");
  return v.get<std::uint64_t>();
}

ClientResult<bitcoin::BlockHash> BitcoindClient::get_block_hash(std::uint64_t height) const {
  auto v = SELVANE_TRY(rpc_.call("getblockhash", json::array({height}), answer_values::kScalar));
  return detail::block_hash_of("getblockhash", v);
}

ClientResult<bitcoin::BlockHash> BitcoindClient::get_best_block_hash() const {
  auto v = SELVANE_TRY(rpc_.call("getbestblockhash", json::array(), answer_values::kScalar));
  return detail::block_hash_of("getbestblockhash", v);
}

ClientResult<bitcoin::Bytes> BitcoindClient::get_block_bytes(const bitcoin::BlockHash& hash) const {
  // Verbosity 0 asks for the raw block as hex.
  auto v = SELVANE_TRY(rpc_.call("getblock", json::array({hash.to_display_hex(), 0}), answer_values::kScalar));
  return detail::hex_of("getblock", v);
}

ClientResult<bitcoin::Block> BitcoindClient::get_block(const bitcoin::BlockHash& hash) const {
  // A transport or hex error is returned before any decoding is attempted.
  auto bytes = SELVANE_TRY(get_block_bytes(hash));
  auto block = bitcoin::Block::parse(bytes);
  // A decode failure keeps the decoder's own message in the Response text.
  if (!block) return response_error("getblock", "the block does not decode: " + block.error().display());
  // The decoded block's hash must equal the one requested.
  if (block->hash() != hash) return response_error("getblock", "the block has another hash than asked for");
  return std::move(*block);
}

ClientResult<BlockInfo> BitcoindClient::get_block_info(const bitcoin::BlockHash& hash) const {
  // Verbosity 1 returns the block as a record that lists its txids.
  auto v = SELVANE_TRY(rpc_.call("getblock", json::array({hash.to_display_hex(), 1}), answer_values::kContents));
  return detail::block_info_of(v);
}

ClientResult<BlockHeaderInfo> BitcoindClient::get_block_header_info(const bitcoin::BlockHash& hash) const {
  auto v = SELVANE_TRY(rpc_.call("getblockheader", json::array({hash.to_display_hex(), true}), answer_values::kRecord));
  auto info = SELVANE_TRY(detail::block_header_info_of(v));
  // The header's own hash must match the request.
  if (info.hash != hash) return response_error("getblockheader", "the header has another hash than asked for");
  return info;
}

ClientResult<BlockchainInfo> BitcoindClient::get_blockchain_info() const {
  // getblockchaininfo takes no parameters, and its record goes straight to the helper.
  auto v = SELVANE_TRY(rpc_.call("getblockchaininfo", json::array(), answer_values::kRecord));
  return detail::blockchain_info_of(v);
}

namespace {
json raw_transaction_params(const bitcoin::Txid& txid, bool verbose,
                            const std::optional<bitcoin::BlockHash>& block) {
  json params = json::array({txid.to_display_hex(), verbose});
  // The block hash goes after the verbose flag, and only when one is given.
  if (block) params.push_back(block->to_display_hex());
  return params;
}
}  // namespace

ClientResult<bitcoin::Transaction> BitcoindClient::get_raw_transaction(
    const bitcoin::Txid& txid, const std::optional<bitcoin::BlockHash>& block) const {
  auto v = SELVANE_TRY(
      rpc_.call("getrawtransaction", raw_transaction_params(txid, false, block), answer_values::kScalar));
  auto bytes = SELVANE_TRY(detail::hex_of("getrawtransaction", v));
  // The transaction is parsed with witnesses allowed. The txid check holds either way, since the
  // txid covers only the legacy form.
  auto tx = bitcoin::Transaction::parse(bytes);
  if (!tx) return response_error("getrawtransaction", "the transaction does not decode: " + tx.error().display());
  // A node that answers with a different transaction is caught here.
  if (tx->txid() != txid) return response_error("getrawtransaction", "the transaction has another txid than asked for");
  return std::move(*tx);
}

ClientResult<RawTransactionInfo> BitcoindClient::get_raw_transaction_info(
    const bitcoin::Txid& txid, const std::optional<bitcoin::BlockHash>& block) const {
  auto v = SELVANE_TRY(
      rpc_.call("getrawtransaction", raw_transaction_params(txid, true, block), answer_values::kTransaction));
  return detail::raw_transaction_info_of(v, txid);
}

ClientResult<SpendingTransaction> BitcoindClient::get_spending_transaction(const bitcoin::Txid& txid,
                                                                          const bitcoin::BlockHash& block) const {
  // Numeric verbosity 2 comes first, followed by the block to look in.
  json params = json::array({txid.to_display_hex(), 2, block.to_display_hex()});
  auto v = SELVANE_TRY(rpc_.call("getrawtransaction", std::move(params), answer_values::kTransaction));
  return detail::spending_transaction_of(v, txid);
}

ClientResult<MempoolEntry> BitcoindClient::get_mempool_entry(const bitcoin::Txid& txid) const {
  auto v = SELVANE_TRY(
      rpc_.call("getmempoolentry", json::array({txid.to_display_hex()}), answer_values::kMempoolEntry));
  return detail::mempool_entry_of(v);
}

ClientResult<std::vector<std::optional<bitcoin::Txid>>> BitcoindClient::get_tx_spending_prevouts(
    std::span<const bitcoin::OutPoint> outpoints) const {
  json asked = json::array();
  // Each outpoint becomes a {txid, vout} object, and all of them go in one array as the single
  // positional parameter.
  for (const auto& outpoint : outpoints)
    asked.push_back(json{{"txid", outpoint.txid.to_display_hex()}, {"vout", outpoint.vout}});
  // Four values per entry at most: the object, the outpoint and the spender.
  const std::size_t bound = answer_values::kRecord + 4 * outpoints.size();
  // For example, three outpoints give a bound of kRecord plus 12 values.
  auto v = SELVANE_TRY(rpc_.call("gettxspendingprevout", json::array({std::move(asked)}), bound));
  // spenders_of receives the requested outpoints along with the answer.
  return detail::spenders_of(v, outpoints);
}

ClientResult<std::optional<TxOutInfo>> BitcoindClient::get_tx_out(const bitcoin::Txid& txid, std::uint32_t vout,
                                                                  std::optional<bool> include_mempool) const {
  json params = json::array({txid.to_display_hex(), vout});
  // include_mempool is sent only when set; otherwise bitcoind applies its own default.
  if (include_mempool) params.push_back(*include_mempool);
  // gettxout answers null for an output that is spent or unknown, which is why the result is
  // optional.
  auto v = SELVANE_TRY(rpc_.call("gettxout", std::move(params), answer_values::kRecord));
  return detail::tx_out_of(v);
}

ClientResult<std::vector<ClientResult<std::optional<TxOutInfo>>>> BitcoindClient::get_tx_outs(
    std::span<const bitcoin::OutPoint> outpoints, std::optional<bool> include_mempool) const {
  std::vector<json> calls;
  calls.reserve(outpoints.size());
  // One parameter array is built per outpoint, and all of them are sent in a single batch of
  // gettxout calls.
  for (const auto& outpoint : outpoints) {
    json params = json::array({outpoint.txid.to_display_hex(), outpoint.vout});
    if (include_mempool) params.push_back(*include_mempool);
    calls.push_back(std::move(params));
  }
  // An output's record holds a few tens of values, its envelope three more.
  const std::size_t bound = answer_values::kRecord + 64 * outpoints.size();
  // The whole batch fails only when the call itself fails; each answer below can still fail on its
  // own.
  auto answers = SELVANE_TRY(rpc_.call_batch("gettxout", std::move(calls), bound));
  std::vector<ClientResult<std::optional<TxOutInfo>>> outs;
  outs.reserve(answers.size());
  for (auto& answer : answers) {
    // A failed answer keeps its error in its own slot, so the later answers are still returned.
    if (!answer) {
      outs.emplace_back(std::move(answer).error());
      continue;
    }
    outs.push_back(detail::tx_out_of(*answer));
  }
  return outs;
}

ClientResult<FeeEstimate> BitcoindClient::estimate_smart_fee(std::uint16_t conf_target,
                                                            std::optional<EstimateMode> mode) const {
  // conf_target is the first positional parameter, for example 6 for six blocks.
  json params = json::array({conf_target});
  // The mode is sent as bitcoind's upper-case name, and only when given.
  if (mode) params.push_back(std::string(mode_text(*mode)));
  auto v = SELVANE_TRY(rpc_.call("estimatesmartfee", std::move(params), answer_values::kRecord));
  return detail::fee_estimate_of(v);
}

ClientResult<bitcoin::Txid> BitcoindClient::send_raw_transaction(const bitcoin::Transaction& tx) const {
  // The transaction is sent with witnesses when any input has one.
  return send_raw_transaction(tx.serialize());
}

ClientResult<bitcoin::Txid> BitcoindClient::send_raw_transaction(bitcoin::ByteSpan serialized) const {
  auto v = SELVANE_TRY(
      rpc_.call("sendrawtransaction", json::array({util::to_hex(serialized)}), answer_values::kScalar));
  return detail::txid_of("sendrawtransaction", v);
}

}  // namespace selvane::bitcoind
