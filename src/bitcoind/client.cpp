#include "bitcoind/client.h"

#include <cmath>
#include <cstdio>
#include <limits>

#include "util/hex.h"

namespace selvane::bitcoind {

namespace {

using nlohmann::json;

// Reads the members of one answer, keeping the first problem as a
// client_error::Response.
class Answer {
 public:
  Answer(std::string_view method, const json& value) : method_(method), value_(value) {
    if (!value_.is_object()) fail("expected a JSON object, got " + std::string(value_.type_name()));
  }

  const json* member(const char* key, bool required = true) {
    if (!value_.is_object()) return nullptr;
    auto it = value_.find(key);
    if (it == value_.end() || it->is_null()) {
      if (required) fail(std::string("missing member ") + key);
      return nullptr;
    }
    return &*it;
  }

  std::optional<std::uint64_t> u64(const char* key, bool required = true) {
    const json* v = member(key, required);
    if (!v) return std::nullopt;
    if (!v->is_number_unsigned()) return fail_type(key, "a non-negative integer");
    return v->get<std::uint64_t>();
  }
  std::optional<std::int64_t> i64(const char* key, bool required = true) {
    const json* v = member(key, required);
    if (!v) return std::nullopt;
    if (!v->is_number_integer()) return fail_type(key, "an integer");
    return v->get<std::int64_t>();
  }
  std::optional<bool> boolean(const char* key, bool required = true) {
    const json* v = member(key, required);
    if (!v) return std::nullopt;
    if (!v->is_boolean()) return fail_type(key, "a boolean");
    return v->get<bool>();
  }
  std::optional<std::string> string(const char* key, bool required = true) {
    const json* v = member(key, required);
    if (!v) return std::nullopt;
    if (!v->is_string()) return fail_type(key, "a string");
    return v->get<std::string>();
  }
  template <class Hash>
  std::optional<Hash> hash(const char* key, bool required = true) {
    auto text = string(key, required);
    if (!text) return std::nullopt;
    auto parsed = parse_hash<Hash>(*text, key);
    return parsed;
  }
  template <class Hash>
  std::optional<Hash> parse_hash(const std::string& text, const char* what) {
    auto parsed = Hash::from_display_hex(text);
    if (!parsed || text.size() != 64) return fail_type(what, "64 hex digits");
    return parsed;
  }
  std::optional<bitcoin::Bytes> hex(const char* key, bool required = true) {
    auto text = string(key, required);
    if (!text) return std::nullopt;
    auto bytes = util::from_hex(*text);
    if (!bytes) return fail_type(key, "hex");
    return bytes;
  }
  std::optional<bitcoin::Amount> amount(const char* key, bool required = true) {
    const json* v = member(key, required);
    if (!v) return std::nullopt;
    auto sat = amount_from_json(*v);
    if (!sat) return fail_type(key, "an amount in BTC");
    return bitcoin::Amount::from_sat(*sat);
  }

  // Satoshis of a non-negative BTC amount printed with at most 8 decimals.
  static std::optional<std::uint64_t> amount_from_json(const json& v) {
    if (v.is_number_unsigned()) {
      auto btc = v.get<std::uint64_t>();
      if (btc > 21'000'000) return std::nullopt;
      return btc * bitcoin::Amount::kSatPerBtc;
    }
    if (!v.is_number()) return std::nullopt;
    double btc = v.get<double>();
    if (!std::isfinite(btc) || btc < 0 || btc > 21'000'000.0) return std::nullopt;
    // The shortest decimal form with eight places round-trips the node's text.
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.8f", btc);
    std::uint64_t whole = 0;
    std::uint64_t frac = 0;
    if (std::sscanf(buf, "%lu.%lu", &whole, &frac) != 2) return std::nullopt;
    return whole * bitcoin::Amount::kSatPerBtc + frac;
  }

  std::optional<ClientError> error() const { return error_; }
  void fail(std::string detail) {
    if (!error_) error_ = ClientError(client_error::Response{std::string(method_), std::move(detail)});
  }

 private:
  std::nullopt_t fail_type(const char* key, const char* expected) {
    fail(std::string("member ") + key + " is not " + expected);
    return std::nullopt;
  }

  std::string_view method_;
  const json& value_;
  std::optional<ClientError> error_;
};

ClientError response_error(std::string_view method, std::string detail) {
  return client_error::Response{std::string(method), std::move(detail)};
}

template <class Hash>
ClientResult<Hash> hash_result(std::string_view method, const json& v) {
  if (!v.is_string()) return response_error(method, "expected a hash string");
  auto text = v.get<std::string>();
  auto parsed = Hash::from_display_hex(text);
  if (!parsed || text.size() != 64) return response_error(method, "expected 64 hex digits");
  return *parsed;
}

ClientResult<bitcoin::Bytes> hex_result(std::string_view method, const json& v) {
  if (!v.is_string()) return response_error(method, "expected a hex string");
  auto bytes = util::from_hex(v.get<std::string>());
  if (!bytes) return response_error(method, "expected hex");
  return std::move(*bytes);
}

std::string_view mode_text(EstimateMode mode) {
  switch (mode) {
    case EstimateMode::Unset: return "UNSET";
    case EstimateMode::Economical: return "ECONOMICAL";
    case EstimateMode::Conservative: return "CONSERVATIVE";
  }
  return "UNSET";
}

// One entry of an estimate's errors as text. Arrays and objects are named,
// not written out: their size and nesting are the node's to choose.
std::string error_entry_text(const json& entry) {
  if (entry.is_string()) return entry.get<std::string>();
  if (entry.is_array()) return "(an array)";
  if (entry.is_object()) return "(an object)";
  return entry.dump();
}

}  // namespace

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
  auto rpc = SELVANE_TRY(RpcClient::create(url, std::move(user), std::move(password), options));
  return BitcoindClient(std::move(rpc));
}

ClientResult<std::uint64_t> BitcoindClient::get_block_count() const {
  auto v = SELVANE_TRY(rpc_.call("getblockcount", json::array(), answer_values::kScalar));
  if (!v.is_number_unsigned()) return response_error("getblockcount", "expected a block count");
  return v.get<std::uint64_t>();
}

ClientResult<bitcoin::BlockHash> BitcoindClient::get_block_hash(std::uint64_t height) const {
  auto v = SELVANE_TRY(rpc_.call("getblockhash", json::array({height}), answer_values::kScalar));
  return hash_result<bitcoin::BlockHash>("getblockhash", v);
}

ClientResult<bitcoin::BlockHash> BitcoindClient::get_best_block_hash() const {
  auto v = SELVANE_TRY(rpc_.call("getbestblockhash", json::array(), answer_values::kScalar));
  return hash_result<bitcoin::BlockHash>("getbestblockhash", v);
}

ClientResult<bitcoin::Bytes> BitcoindClient::get_block_bytes(const bitcoin::BlockHash& hash) const {
  auto v = SELVANE_TRY(rpc_.call("getblock", json::array({hash.to_display_hex(), 0}), answer_values::kScalar));
  return hex_result("getblock", v);
}

ClientResult<bitcoin::Block> BitcoindClient::get_block(const bitcoin::BlockHash& hash) const {
  auto bytes = SELVANE_TRY(get_block_bytes(hash));
  auto block = bitcoin::Block::parse(bytes);
  if (!block) return response_error("getblock", "the block does not decode: " + block.error().display());
  if (block->hash() != hash) return response_error("getblock", "the block has another hash than asked for");
  return std::move(*block);
}

ClientResult<BlockInfo> BitcoindClient::get_block_info(const bitcoin::BlockHash& hash) const {
  auto v = SELVANE_TRY(rpc_.call("getblock", json::array({hash.to_display_hex(), 1}), answer_values::kContents));
  Answer a("getblock", v);
  BlockInfo info;
  info.hash = a.hash<bitcoin::BlockHash>("hash").value_or(info.hash);
  info.confirmations = a.i64("confirmations").value_or(0);
  info.height = a.u64("height").value_or(0);
  info.time = a.u64("time").value_or(0);
  info.previous_block_hash = a.hash<bitcoin::BlockHash>("previousblockhash", false);
  if (const json* txs = a.member("tx")) {
    if (!txs->is_array()) a.fail("member tx is not an array");
    for (const auto& t : txs->is_array() ? *txs : json::array()) {
      if (!t.is_string()) {
        a.fail("member tx holds a non-string");
        break;
      }
      if (auto txid = a.parse_hash<bitcoin::Txid>(t.get<std::string>(), "tx")) info.txids.push_back(*txid);
    }
  }
  if (auto e = a.error()) return *e;
  return info;
}

ClientResult<BlockHeaderInfo> BitcoindClient::get_block_header_info(const bitcoin::BlockHash& hash) const {
  auto v = SELVANE_TRY(rpc_.call("getblockheader", json::array({hash.to_display_hex(), true}), answer_values::kRecord));
  Answer a("getblockheader", v);
  BlockHeaderInfo info;
  info.hash = a.hash<bitcoin::BlockHash>("hash").value_or(info.hash);
  info.confirmations = a.i64("confirmations").value_or(0);
  info.height = a.u64("height").value_or(0);
  auto version = a.i64("version").value_or(0);
  if (version < std::numeric_limits<std::int32_t>::min() || version > std::numeric_limits<std::int32_t>::max()) {
    a.fail("member version is out of range");
  }
  info.version = static_cast<std::int32_t>(version);
  info.time = a.u64("time").value_or(0);
  info.median_time = a.u64("mediantime").value_or(0);
  auto nonce = a.u64("nonce").value_or(0);
  if (nonce > std::numeric_limits<std::uint32_t>::max()) a.fail("member nonce is out of range");
  info.nonce = static_cast<std::uint32_t>(nonce);
  info.n_tx = a.u64("nTx").value_or(0);
  info.previous_block_hash = a.hash<bitcoin::BlockHash>("previousblockhash", false);
  info.next_block_hash = a.hash<bitcoin::BlockHash>("nextblockhash", false);
  if (auto e = a.error()) return *e;
  if (info.hash != hash) return response_error("getblockheader", "the header has another hash than asked for");
  return info;
}

ClientResult<BlockchainInfo> BitcoindClient::get_blockchain_info() const {
  auto v = SELVANE_TRY(rpc_.call("getblockchaininfo", json::array(), answer_values::kRecord));
  Answer a("getblockchaininfo", v);
  BlockchainInfo info;
  info.initial_block_download = a.boolean("initialblockdownload").value_or(false);
  info.chain = a.string("chain", false).value_or("");
  info.blocks = a.u64("blocks", false).value_or(0);
  info.headers = a.u64("headers", false).value_or(0);
  info.best_block_hash = a.hash<bitcoin::BlockHash>("bestblockhash", false).value_or(info.best_block_hash);
  if (auto e = a.error()) return *e;
  return info;
}

namespace {
json raw_transaction_params(const bitcoin::Txid& txid, bool verbose,
                            const std::optional<bitcoin::BlockHash>& block) {
  json params = json::array({txid.to_display_hex(), verbose});
  if (block) params.push_back(block->to_display_hex());
  return params;
}
}  // namespace

ClientResult<bitcoin::Transaction> BitcoindClient::get_raw_transaction(
    const bitcoin::Txid& txid, const std::optional<bitcoin::BlockHash>& block) const {
  auto v = SELVANE_TRY(
      rpc_.call("getrawtransaction", raw_transaction_params(txid, false, block), answer_values::kScalar));
  auto bytes = SELVANE_TRY(hex_result("getrawtransaction", v));
  auto tx = bitcoin::Transaction::parse(bytes);
  if (!tx) return response_error("getrawtransaction", "the transaction does not decode: " + tx.error().display());
  if (tx->txid() != txid) return response_error("getrawtransaction", "the transaction has another txid than asked for");
  return std::move(*tx);
}

ClientResult<RawTransactionInfo> BitcoindClient::get_raw_transaction_info(
    const bitcoin::Txid& txid, const std::optional<bitcoin::BlockHash>& block) const {
  auto v = SELVANE_TRY(
      rpc_.call("getrawtransaction", raw_transaction_params(txid, true, block), answer_values::kTransaction));
  Answer a("getrawtransaction", v);
  RawTransactionInfo info;
  auto bytes = a.hex("hex");
  info.txid = a.hash<bitcoin::Txid>("txid").value_or(info.txid);
  info.block_hash = a.hash<bitcoin::BlockHash>("blockhash", false);
  info.confirmations = a.i64("confirmations", false);
  info.block_time = a.u64("blocktime", false);
  info.in_active_chain = a.boolean("in_active_chain", false);
  if (auto e = a.error()) return *e;
  auto tx = bitcoin::Transaction::parse(*bytes);
  if (!tx) return response_error("getrawtransaction", "the transaction does not decode: " + tx.error().display());
  if (tx->txid() != txid || info.txid != txid) {
    return response_error("getrawtransaction", "the transaction has another txid than asked for");
  }
  info.transaction = std::move(*tx);
  return info;
}

ClientResult<SpendingTransaction> BitcoindClient::get_spending_transaction(const bitcoin::Txid& txid,
                                                                          const bitcoin::BlockHash& block) const {
  json params = json::array({txid.to_display_hex(), 2, block.to_display_hex()});
  auto v = SELVANE_TRY(rpc_.call("getrawtransaction", std::move(params), answer_values::kTransaction));
  Answer a("getrawtransaction", v);
  auto bytes = a.hex("hex");
  const json* inputs = a.member("vin");
  if (auto e = a.error()) return *e;
  auto tx = bitcoin::Transaction::parse(*bytes);
  if (!tx) return response_error("getrawtransaction", "the transaction does not decode: " + tx.error().display());
  if (tx->txid() != txid) return response_error("getrawtransaction", "the transaction has another txid than asked for");
  if (!inputs->is_array() || inputs->size() != tx->inputs.size())
    return response_error("getrawtransaction", "member vin does not list the transaction's inputs");
  SpendingTransaction spending{std::move(*tx), {}};
  for (const json& input : *inputs) {
    Answer in("getrawtransaction", input);
    const json* prevout = in.member("prevout");
    if (auto e = in.error()) return *e;
    Answer out("getrawtransaction", *prevout);
    auto value = out.amount("value");
    const json* spk = out.member("scriptPubKey");
    if (auto e = out.error()) return *e;
    Answer script("getrawtransaction", *spk);
    auto spk_bytes = script.hex("hex");
    if (auto e = script.error()) return *e;
    spending.prevouts.push_back(bitcoin::TxOut{*value, bitcoin::Script(std::move(*spk_bytes))});
  }
  return spending;
}

ClientResult<MempoolEntry> BitcoindClient::get_mempool_entry(const bitcoin::Txid& txid) const {
  auto v = SELVANE_TRY(
      rpc_.call("getmempoolentry", json::array({txid.to_display_hex()}), answer_values::kMempoolEntry));
  Answer a("getmempoolentry", v);
  MempoolEntry entry;
  entry.vsize = a.u64("vsize", false);
  entry.weight = a.u64("weight", false);
  entry.time = a.u64("time", false);
  entry.height = a.u64("height", false);
  if (const json* fees = a.member("fees", false); fees && fees->is_object()) {
    Answer f("getmempoolentry", *fees);
    entry.base_fee = f.amount("base", false);
    if (auto e = f.error()) return *e;
  }
  if (auto e = a.error()) return *e;
  return entry;
}

ClientResult<std::optional<TxOutInfo>> BitcoindClient::get_tx_out(const bitcoin::Txid& txid, std::uint32_t vout,
                                                                  std::optional<bool> include_mempool) const {
  json params = json::array({txid.to_display_hex(), vout});
  if (include_mempool) params.push_back(*include_mempool);
  auto v = SELVANE_TRY(rpc_.call("gettxout", std::move(params), answer_values::kRecord));
  if (v.is_null()) return std::optional<TxOutInfo>();
  Answer a("gettxout", v);
  TxOutInfo info;
  info.best_block = a.hash<bitcoin::BlockHash>("bestblock").value_or(info.best_block);
  info.confirmations = a.u64("confirmations").value_or(0);
  info.value = a.amount("value").value_or(bitcoin::Amount{});
  info.coinbase = a.boolean("coinbase", false).value_or(false);
  if (const json* spk = a.member("scriptPubKey")) {
    Answer s("gettxout", *spk);
    info.script_pubkey = bitcoin::Script(s.hex("hex").value_or(bitcoin::Bytes{}));
    if (auto e = s.error()) return *e;
  }
  if (auto e = a.error()) return *e;
  return std::optional<TxOutInfo>(std::move(info));
}

ClientResult<FeeEstimate> BitcoindClient::estimate_smart_fee(std::uint16_t conf_target,
                                                            std::optional<EstimateMode> mode) const {
  json params = json::array({conf_target});
  if (mode) params.push_back(std::string(mode_text(*mode)));
  auto v = SELVANE_TRY(rpc_.call("estimatesmartfee", std::move(params), answer_values::kRecord));
  Answer a("estimatesmartfee", v);
  FeeEstimate estimate;
  if (auto btc_per_kvb = a.amount("feerate", false)) estimate.fee_rate_per_kvb = *btc_per_kvb;
  estimate.blocks = a.u64("blocks", false).value_or(0);
  if (const json* errors = a.member("errors", false)) {
    if (!errors->is_array()) a.fail("member errors is not an array");
    for (const auto& e : errors->is_array() ? *errors : json::array()) {
      estimate.errors.push_back(error_entry_text(e));
    }
  }
  if (auto e = a.error()) return *e;
  return estimate;
}

ClientResult<bitcoin::Txid> BitcoindClient::send_raw_transaction(const bitcoin::Transaction& tx) const {
  return send_raw_transaction(tx.serialize());
}

ClientResult<bitcoin::Txid> BitcoindClient::send_raw_transaction(bitcoin::ByteSpan serialized) const {
  auto v = SELVANE_TRY(
      rpc_.call("sendrawtransaction", json::array({util::to_hex(serialized)}), answer_values::kScalar));
  return hash_result<bitcoin::Txid>("sendrawtransaction", v);
}

}  // namespace selvane::bitcoind
