/*
 * Turns Bitcoin Core's JSON-RPC HTTP replies into typed answers or a ClientError. rpc_result and
 * batch_results check the status, the size and depth of the body, the id and the error member, and
 * hand on the raw result. The *_of functions then read that result into the client's structs. Each
 * of them reads through an Answer, which keeps only the first problem it meets. Every read is made
 * first and the error is checked once at the end, so one wrong member is enough to reject the
 * whole answer.
 */
#include "bitcoind/detail/answers.h"

#include <cmath>
#include <cstdio>
#include <limits>
#include <string>

#include "bitcoind/detail/bounded_json.h"
#include "util/hex.h"

namespace selvane::bitcoind::detail {

namespace {

using nlohmann::json;

// Reads the members of one answer, keeping the first problem as a
// client_error::Response.
class Answer {
 public:
  // A non-object fails at once. Later reads then find no members and add no further error, because
  // only the first problem is kept.
  Answer(std::string_view method, const json& value) : method_(method), value_(value) {
    if (!value_.is_object()) fail("expected a JSON object, got " + std::string(value_.type_name()));
  }

  // A member that holds JSON null counts as missing. Optional members therefore treat an explicit
  // null the same as an absent one.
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
    // nlohmann reports negative integers and floats as not unsigned, so a value of -1 or 3.0 is
    // refused here rather than wrapped or truncated.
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
  // Both conditions are checked: the parse must succeed and the text must be exactly 64 characters
  // long. Block hashes in the tx array are parsed through this as well, so they get the same
  // failure text.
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
  // The value is in BTC as the node writes it, and is turned into satoshis by satoshis_of.
  std::optional<bitcoin::Amount> amount(const char* key, bool required = true) {
    const json* v = member(key, required);
    if (!v) return std::nullopt;
    auto sat = satoshis_of(*v);
    if (!sat) return fail_type(key, "an amount in BTC");
    return bitcoin::Amount::from_sat(*sat);
  }

  std::optional<ClientError> error() const { return error_; }
  // Only the first failure is stored. The later reads fail as a consequence of it, and their
  // messages would only repeat the cause.
  void fail(std::string detail) {
    if (!error_) error_ = ClientError(client_error::Response{std::string(method_), std::move(detail)});
  }

 private:
  // Returns nullopt_t, so each typed reader can report a failure and return its empty optional in
  // one statement.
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

// Used for results that are a bare hash string rather than an object. The checks match
// Answer::parse_hash, but the error is returned directly.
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

// One entry of an estimate's errors as text. Arrays and objects are named,
// not written out: their size and nesting are the node's to choose.
std::string error_entry_text(const json& entry) {
  if (entry.is_string()) return entry.get<std::string>();
  if (entry.is_array()) return "(an array)";
  if (entry.is_object()) return "(an object)";
  // Numbers, booleans and null are written as their JSON text, such as 3 or true.
  return entry.dump();
}

// Printable start of a body that carries no JSON answer, for error texts.
std::string body_excerpt(std::string_view body) {
  constexpr std::size_t kMax = 120;
  std::string out;
  for (char c : body) {
    // Stops after 120 kept characters and appends "..." to mark that the body went on.
    if (out.size() >= kMax) {
      out += "...";
      break;
    }
    // Control bytes and non-ASCII bytes become spaces, so a body such as "Bad\r\n" ends as "Bad"
    // once the trailing spaces are trimmed.
    out += (c >= 0x20 && c < 0x7f) ? c : ' ';
  }
  while (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

}  // namespace

// The status is checked first, then the body's parse, then the id, then error, and then result. A
// JSON-RPC error therefore wins over the HTTP status, so a 500 with an error object becomes an Rpc
// error.
ClientResult<json> rpc_result(std::string_view method, int status, std::string_view body, std::uint64_t id,
                              std::size_t max_values) {
  const std::string name(method);
  if (status == 401) return ClientError(client_error::Unauthorized{name});
  // Bitcoin Core sends JSON-RPC bodies with these statuses. Any other status is reported as a
  // plain HTTP failure without parsing the body.
  const bool json_status = status == 200 || status == 400 || status == 404 || status == 500;
  if (!json_status) return ClientError(client_error::Http{name, status, body_excerpt(body)});
  auto parsed = parse_bounded(body, {kMaxJsonDepth, max_values});
  if (!parsed || !parsed->is_object()) {
    // A non-200 body that does not parse is not treated as a malformed answer. It is reported as
    // HTTP with an excerpt of the body.
    if (status != 200) return ClientError(client_error::Http{name, status, body_excerpt(body)});
    if (parsed) return response_error(name, "the body is not a JSON object");
    switch (parsed.error()) {
      case JsonRefusal::TooDeep:
        return response_error(name, "the body nests deeper than " + std::to_string(kMaxJsonDepth) + " levels");
      case JsonRefusal::TooManyValues:
        return response_error(name, "the body holds more than " + std::to_string(max_values) +
                                        " JSON values, more than this call's answer can need");
      case JsonRefusal::Malformed:
        break;
    }
    return response_error(name, "the body is not a JSON object");
  }
  json& answer = *parsed;
  // A missing id, or one that does not equal the id sent, rejects the answer. This keeps a reply
  // to some other request from being taken for this one.
  if (auto it = answer.find("id"); it == answer.end() || *it != id) {
    return response_error(name, "the answer's id does not match the request");
  }
  if (auto it = answer.find("error"); it != answer.end() && !it->is_null()) {
    const auto& error = *it;
    if (!error.is_object() || !error.contains("code") || !error["code"].is_number_integer() ||
        !error.contains("message") || !error["message"].is_string()) {
      return response_error(name, "malformed error object in " + body_excerpt(body));
    }
    return ClientError(client_error::Rpc{name, error["code"].get<std::int64_t>(),
                                         error["message"].get<std::string>()});
  }
  // A non-200 status with no error object still fails, even when a result is present.
  if (status != 200) return ClientError(client_error::Http{name, status, body_excerpt(body)});
  auto result = answer.find("result");
  // The result may be null; gettxout answers null for a spent output, and tx_out_of reads it that
  // way.
  if (result == answer.end()) return response_error(name, "no result member");
  return std::move(*result);
}

// Each call in the batch must have been sent with its index as its id. Answers may arrive in any
// order, and each one is placed in the slot for its id.
ClientResult<std::vector<ClientResult<json>>> batch_results(std::string_view method, int status,
                                                           std::string_view body, std::size_t calls,
                                                           std::size_t max_values) {
  const std::string name(method);
  if (status == 401) return ClientError(client_error::Unauthorized{name});
  auto parsed = parse_bounded(body, {kMaxJsonDepth, max_values});
  // A whole-batch refusal comes back as a single object, not an array. It is turned into one Rpc
  // error before the status is checked.
  if (parsed && parsed->is_object()) {
    // The batch as a whole was refused: its error names no call.
    auto error = parsed->find("error");
    if (error != parsed->end() && error->is_object() && error->contains("code") &&
        (*error)["code"].is_number_integer() && error->contains("message") && (*error)["message"].is_string())
      return ClientError(client_error::Rpc{name, (*error)["code"].get<std::int64_t>(),
                                           (*error)["message"].get<std::string>()});
  }
  if (status != 200) return ClientError(client_error::Http{name, status, body_excerpt(body)});
  if (!parsed) {
    if (parsed.error() == JsonRefusal::TooManyValues)
      return response_error(name, "the body holds more than " + std::to_string(max_values) +
                                      " JSON values, more than this batch's answers can need");
    return response_error(name, "the body is not a JSON array");
  }
  // The answer must have exactly one entry per call. Together with the unique-id check below, this
  // means every slot is filled by the end of the loop.
  if (!parsed->is_array() || parsed->size() != calls)
    return response_error(name, "the batch's answer does not answer each call once");
  std::vector<std::optional<ClientResult<json>>> slots(calls);
  for (auto& answer : *parsed) {
    auto id = answer.is_object() ? answer.find("id") : answer.end();
    // An id outside 0..calls-1, or one already seen, rejects the whole batch. With 3 calls, the
    // ids 2, 0, 1 fill every slot, while 0, 0, 1 fails at the second 0.
    if (id == answer.end() || !id->is_number_unsigned() || id->get<std::uint64_t>() >= calls ||
        slots[id->get<std::size_t>()])
      return response_error(name, "the batch's answer does not answer each call once");
    auto& slot = slots[id->get<std::size_t>()];
    if (auto error = answer.find("error"); error != answer.end() && !error->is_null()) {
      if (!error->is_object() || !error->contains("code") || !(*error)["code"].is_number_integer() ||
          !error->contains("message") || !(*error)["message"].is_string())
        return response_error(name, "malformed error object in " + body_excerpt(body));
      // The node's error for one call is kept as that call's own result. The other calls still
      // return their answers.
      slot = ClientResult<json>(ClientError(client_error::Rpc{name, (*error)["code"].get<std::int64_t>(),
                                                              (*error)["message"].get<std::string>()}));
      continue;
    }
    auto result = answer.find("result");
    if (result == answer.end()) return response_error(name, "no result member");
    slot = ClientResult<json>(std::move(*result));
  }
  std::vector<ClientResult<json>> results;
  results.reserve(calls);
  // Dereferencing each slot is sound because of the count and id checks above. For example,
  // answers arriving as 2, 0, 1 come out in the order 0, 1, 2.
  for (auto& slot : slots) results.push_back(std::move(*slot));
  return results;
}

// Values above 21,000,000 BTC, negative values, and non-finite values give nullopt.
std::optional<std::uint64_t> satoshis_of(const json& v) {
  if (v.is_number_unsigned()) {
    auto btc = v.get<std::uint64_t>();
    // A whole number of BTC is multiplied without going through double, so 21 becomes 21 ×
    // kSatPerBtc exactly.
    if (btc > 21'000'000) return std::nullopt;
    return btc * bitcoin::Amount::kSatPerBtc;
  }
  // Negative integers are not unsigned, so they pass this check and are refused by the btc < 0
  // test below.
  if (!v.is_number()) return std::nullopt;
  double btc = v.get<double>();
  if (!std::isfinite(btc) || btc < 0 || btc > 21'000'000.0) return std::nullopt;
  // The shortest decimal form with eight places round-trips the node's text.
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.8f", btc);
  std::uint64_t whole = 0;
  std::uint64_t frac = 0;
  if (std::sscanf(buf, "%lu.%lu", &whole, &frac) != 2) return std::nullopt;
  // frac holds the eight decimal places as an integer, with leading zeros read as decimal. For
  // example, 0.00012345 prints as "0.00012345", giving whole 0 and frac 12345.
  return whole * bitcoin::Amount::kSatPerBtc + frac;
}

// A negative or fractional count is refused.
ClientResult<std::uint64_t> block_count_of(const json& v) {
  if (!v.is_number_unsigned()) return response_error("getblockcount", "expected a block count");
  return v.get<std::uint64_t>();
}

ClientResult<bitcoin::BlockHash> block_hash_of(std::string_view method, const json& v) {
  return hash_result<bitcoin::BlockHash>(method, v);
}

ClientResult<bitcoin::Txid> txid_of(std::string_view method, const json& v) {
  return hash_result<bitcoin::Txid>(method, v);
}

ClientResult<bitcoin::Bytes> hex_of(std::string_view method, const json& v) { return hex_result(method, v); }

// Requires hash, confirmations, height, time and tx. A missing member still yields a default value
// here, but the error check at the end returns the failure instead of the struct.
ClientResult<BlockInfo> block_info_of(const json& v) {
  Answer a("getblock", v);
  BlockInfo info;
  info.hash = a.hash<bitcoin::BlockHash>("hash").value_or(info.hash);
  info.confirmations = a.i64("confirmations").value_or(0);
  info.height = a.u64("height").value_or(0);
  info.time = a.u64("time").value_or(0);
  info.previous_block_hash = a.hash<bitcoin::BlockHash>("previousblockhash", false);
  if (const json* txs = a.member("tx")) {
    if (!txs->is_array()) a.fail("member tx is not an array");
    // If tx is not an array, the loop runs over an empty array, so the failure already recorded is
    // the one reported.
    for (const auto& t : txs->is_array() ? *txs : json::array()) {
      if (!t.is_string()) {
        a.fail("member tx holds a non-string");
        break;
      }
      // A txid that does not parse is left out and recorded as the error. The loop keeps going,
      // but the answer is rejected at the end anyway.
      if (auto txid = a.parse_hash<bitcoin::Txid>(t.get<std::string>(), "tx")) info.txids.push_back(*txid);
    }
  }
  if (auto e = a.error()) return *e;
  return info;
}

ClientResult<BlockHeaderInfo> block_header_info_of(const json& v) {
  Answer a("getblockheader", v);
  BlockHeaderInfo info;
  info.hash = a.hash<bitcoin::BlockHash>("hash").value_or(info.hash);
  info.confirmations = a.i64("confirmations").value_or(0);
  info.height = a.u64("height").value_or(0);
  // The value is read as 64 bits so that an out-of-range version can be reported rather than
  // wrapped. The cast below is only used when no error was recorded.
  auto version = a.i64("version").value_or(0);
  if (version < std::numeric_limits<std::int32_t>::min() || version > std::numeric_limits<std::int32_t>::max()) {
    a.fail("member version is out of range");
  }
  info.version = static_cast<std::int32_t>(version);
  info.time = a.u64("time").value_or(0);
  info.median_time = a.u64("mediantime").value_or(0);
  auto nonce = a.u64("nonce").value_or(0);
  // For example, a nonce of 4294967296 is one past the uint32 maximum and fails.
  if (nonce > std::numeric_limits<std::uint32_t>::max()) a.fail("member nonce is out of range");
  info.nonce = static_cast<std::uint32_t>(nonce);
  info.n_tx = a.u64("nTx").value_or(0);
  info.previous_block_hash = a.hash<bitcoin::BlockHash>("previousblockhash", false);
  info.next_block_hash = a.hash<bitcoin::BlockHash>("nextblockhash", false);
  if (auto e = a.error()) return *e;
  return info;
}

// Only initialblockdownload is required. The other members fall back to empty or zero values when
// absent.
ClientResult<BlockchainInfo> blockchain_info_of(const json& v) {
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

ClientResult<RawTransactionInfo> raw_transaction_info_of(const json& v, const bitcoin::Txid& txid) {
  Answer a("getrawtransaction", v);
  RawTransactionInfo info;
  auto bytes = a.hex("hex");
  info.txid = a.hash<bitcoin::Txid>("txid").value_or(info.txid);
  info.block_hash = a.hash<bitcoin::BlockHash>("blockhash", false);
  info.confirmations = a.i64("confirmations", false);
  info.block_time = a.u64("blocktime", false);
  info.in_active_chain = a.boolean("in_active_chain", false);
  // This check must come before the parse, because *bytes is only set when no error was recorded.
  if (auto e = a.error()) return *e;
  auto tx = bitcoin::Transaction::parse(*bytes);
  if (!tx) return response_error("getrawtransaction", "the transaction does not decode: " + tx.error().display());
  // The txid of the decoded transaction and the node's txid member must both equal the txid asked
  // for.
  if (tx->txid() != txid || info.txid != txid) {
    return response_error("getrawtransaction", "the transaction has another txid than asked for");
  }
  info.transaction = std::move(*tx);
  return info;
}

// Each prevout is taken from the matching entry of vin, so prevouts[i] is the output spent by
// input i of the decoded transaction.
ClientResult<SpendingTransaction> spending_transaction_of(const json& v, const bitcoin::Txid& txid) {
  Answer a("getrawtransaction", v);
  auto bytes = a.hex("hex");
  const json* inputs = a.member("vin");
  if (auto e = a.error()) return *e;
  auto tx = bitcoin::Transaction::parse(*bytes);
  if (!tx) return response_error("getrawtransaction", "the transaction does not decode: " + tx.error().display());
  if (tx->txid() != txid) return response_error("getrawtransaction", "the transaction has another txid than asked for");
  // vin must list exactly as many entries as the decoded transaction has inputs, so the two can be
  // paired by position.
  if (!inputs->is_array() || inputs->size() != tx->inputs.size())
    return response_error("getrawtransaction", "member vin does not list the transaction's inputs");
  SpendingTransaction spending{std::move(*tx), {}};
  // At each level, the nested Answer checks that the value is an object. Its error is returned
  // before the member it found is dereferenced.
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

// Every member is optional. A fees member that is not an object is skipped without an error.
ClientResult<MempoolEntry> mempool_entry_of(const json& v) {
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

// An explicit null is an answer of its own: no unspent output.
ClientResult<std::optional<TxOutInfo>> tx_out_of(const json& v) {
  if (v.is_null()) return std::optional<TxOutInfo>();
  Answer a("gettxout", v);
  TxOutInfo info;
  info.best_block = a.hash<bitcoin::BlockHash>("bestblock").value_or(info.best_block);
  // Confirmations must be non-negative. A mempool output gives 0.
  info.confirmations = a.u64("confirmations").value_or(0);
  info.value = a.amount("value").value_or(bitcoin::Amount{});
  info.coinbase = a.boolean("coinbase", false).value_or(false);
  // scriptPubKey is required. Its hex member is read by a nested Answer, and a problem there is
  // returned first.
  if (const json* spk = a.member("scriptPubKey")) {
    Answer s("gettxout", *spk);
    info.script_pubkey = bitcoin::Script(s.hex("hex").value_or(bitcoin::Bytes{}));
    if (auto e = s.error()) return *e;
  }
  if (auto e = a.error()) return *e;
  return std::optional<TxOutInfo>(std::move(info));
}

// Each entry echoes the outpoint it answers. Matching them by position makes spenders[i] belong to
// outpoints[i].
ClientResult<std::vector<std::optional<bitcoin::Txid>>> spenders_of(const json& v,
                                                                   std::span<const bitcoin::OutPoint> outpoints) {
  if (!v.is_array() || v.size() != outpoints.size())
    return response_error("gettxspendingprevout", "expected one entry per outpoint asked about");
  std::vector<std::optional<bitcoin::Txid>> spenders;
  spenders.reserve(outpoints.size());
  for (std::size_t i = 0; i < outpoints.size(); ++i) {
    Answer a("gettxspendingprevout", v[i]);
    const auto txid = a.hash<bitcoin::Txid>("txid");
    const auto vout = a.u64("vout");
    const auto spender = a.hash<bitcoin::Txid>("spendingtxid", false);
    if (auto e = a.error()) return *e;
    // An entry that fails to echo its outpoint, or echoes it out of place, rejects the whole
    // answer.
    if (txid != outpoints[i].txid || vout != outpoints[i].vout)
      return response_error("gettxspendingprevout", "the entries do not follow the outpoints asked about");
    // With no spendingtxid, the entry is nullopt, meaning no mempool spender was reported.
    spenders.push_back(spender);
  }
  return spenders;
}

// Every member is optional, so an answer that carries only errors still gives an estimate with no
// fee rate.
ClientResult<FeeEstimate> fee_estimate_of(const json& v) {
  Answer a("estimatesmartfee", v);
  FeeEstimate estimate;
  // The node's BTC per 1000 virtual bytes is stored as satoshis per 1000 virtual bytes. For
  // example, 0.00001 becomes 1000.
  if (auto btc_per_kvb = a.amount("feerate", false)) estimate.fee_rate_per_kvb = *btc_per_kvb;
  estimate.blocks = a.u64("blocks", false).value_or(0);
  // Each entry is kept as text, in the order given. An errors member that is not an array is
  // reported as a failure.
  if (const json* errors = a.member("errors", false)) {
    if (!errors->is_array()) a.fail("member errors is not an array");
    for (const auto& e : errors->is_array() ? *errors : json::array()) {
      estimate.errors.push_back(error_entry_text(e));
    }
  }
  if (auto e = a.error()) return *e;
  return estimate;
}

}  // namespace selvane::bitcoind::detail
