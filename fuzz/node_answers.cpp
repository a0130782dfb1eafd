// The Bitcoin node's JSON-RPC answers as the client reads them: the HTTP
// status and body of an answer to request 1, then its result as the record
// of the call.
// The first input byte picks the call (and the bound on the answer's values
// that goes with it) and the HTTP status; the rest is the body.
// Properties: nothing fails hard; only a 200 answer with id 1, no error and
// a result member gives a result, and that result is the body's own; the
// node's error object comes back with its code and message; a refused body
// gives the call's method; each record holds what its members say (hashes
// in the node's display order, one txid per listed txid, one spent output
// per input); an amount of at most 21 million BTC written with eight
// decimals reads back as the same number of satoshis.
#include <algorithm>
#include <array>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>

#include <nlohmann/json.hpp>

#include "bitcoind/detail/answers.h"
#include "bitcoind/detail/bounded_json.h"
#include "driver/fuzz_check.h"
#include "util/hex.h"

using namespace selvane;
using namespace selvane::bitcoind;
using nlohmann::json;

namespace {

constexpr std::uint64_t kId = 1;
constexpr std::array<int, 6> kStatuses = {200, 500, 404, 400, 401, 503};

std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

// The member's text in lower case, or nothing when it is not a string.
std::string text_of(const json& result, const char* key) {
  auto it = result.find(key);
  return it != result.end() && it->is_string() ? lower(it->get<std::string>()) : std::string();
}

template <class T>
void expect_refusal_of(const ClientResult<T>& record, std::string_view method) {
  if (record) return;
  const auto* response = record.error().template get<client_error::Response>();
  FUZZ_CHECK(response != nullptr && response->method == method);
  (void)record.error().display();
}

// The transaction the answer's "hex" member holds: the client checks it
// against the txid it asked for, so that is what this target asks for.
bitcoin::Txid asked_txid(const json& result) {
  if (!result.is_object()) return {};
  auto it = result.find("hex");
  if (it == result.end() || !it->is_string()) return {};
  auto bytes = util::from_hex(it->get<std::string>());
  if (!bytes) return {};
  auto tx = bitcoin::Transaction::parse(*bytes);
  return tx ? tx->txid() : bitcoin::Txid{};
}

void hash_call(std::string_view method, const json& result) {
  auto hash = detail::block_hash_of(method, result);
  expect_refusal_of(hash, method);
  if (hash) FUZZ_CHECK(hash->to_display_hex() == lower(result.get<std::string>()));
  auto txid = detail::txid_of(method, result);
  FUZZ_CHECK(static_cast<bool>(txid) == static_cast<bool>(hash));
}

void block_info(const json& result) {
  auto info = detail::block_info_of(result);
  expect_refusal_of(info, "getblock");
  if (!info) return;
  FUZZ_CHECK(info->hash.to_display_hex() == text_of(result, "hash"));
  const json& txs = result.at("tx");
  FUZZ_CHECK(info->txids.size() == txs.size());
  for (std::size_t i = 0; i < txs.size(); ++i) {
    FUZZ_CHECK(info->txids[i].to_display_hex() == lower(txs[i].get<std::string>()));
  }
}

void block_header_info(const json& result) {
  auto info = detail::block_header_info_of(result);
  expect_refusal_of(info, "getblockheader");
  if (!info) return;
  FUZZ_CHECK(info->hash.to_display_hex() == text_of(result, "hash"));
  FUZZ_CHECK(info->height == result.at("height").get<std::uint64_t>());
  FUZZ_CHECK(info->version == result.at("version").get<std::int64_t>());
  FUZZ_CHECK(info->nonce == result.at("nonce").get<std::uint64_t>());
  if (info->previous_block_hash) {
    FUZZ_CHECK(info->previous_block_hash->to_display_hex() == text_of(result, "previousblockhash"));
  }
}

void raw_transaction_info(const json& result) {
  const auto txid = asked_txid(result);
  auto info = detail::raw_transaction_info_of(result, txid);
  expect_refusal_of(info, "getrawtransaction");
  if (!info) return;
  FUZZ_CHECK(info->transaction.txid() == txid && info->txid == txid);
}

void spending_transaction(const json& result) {
  const auto txid = asked_txid(result);
  auto spending = detail::spending_transaction_of(result, txid);
  expect_refusal_of(spending, "getrawtransaction");
  if (!spending) return;
  FUZZ_CHECK(spending->transaction.txid() == txid);
  FUZZ_CHECK(spending->prevouts.size() == spending->transaction.inputs.size());
  for (const auto& prevout : spending->prevouts) {
    FUZZ_CHECK(prevout.value.sat <= 21'000'000 * bitcoin::Amount::kSatPerBtc);
  }
}

void tx_out(const json& result) {
  auto info = detail::tx_out_of(result);
  expect_refusal_of(info, "gettxout");
  if (!info) return;
  FUZZ_CHECK(info->has_value() == !result.is_null());
  if (*info) {
    FUZZ_CHECK((*info)->value.sat <= 21'000'000 * bitcoin::Amount::kSatPerBtc);
    FUZZ_CHECK((*info)->best_block.to_display_hex() == text_of(result, "bestblock"));
  }
}

void fee_estimate(const json& result) {
  auto estimate = detail::fee_estimate_of(result);
  expect_refusal_of(estimate, "estimatesmartfee");
  if (!estimate) return;
  auto errors = result.find("errors");
  const std::size_t listed = errors != result.end() && errors->is_array() ? errors->size() : 0;
  FUZZ_CHECK(estimate->errors.size() == listed);
}

struct Call {
  std::string_view method;
  std::size_t max_values;
  std::function<void(const json&)> read;
};

const std::array<Call, 12>& calls() {
  using namespace answer_values;
  static const std::array<Call, 12> table = {{
      {"getblockcount", kScalar,
       [](const json& r) {
         auto count = detail::block_count_of(r);
         expect_refusal_of(count, "getblockcount");
         if (count) FUZZ_CHECK(*count == r.get<std::uint64_t>());
       }},
      {"getblockhash", kScalar, [](const json& r) { hash_call("getblockhash", r); }},
      {"sendrawtransaction", kScalar, [](const json& r) { hash_call("sendrawtransaction", r); }},
      {"getblock", kScalar,
       [](const json& r) {
         auto bytes = detail::hex_of("getblock", r);
         expect_refusal_of(bytes, "getblock");
         if (bytes) FUZZ_CHECK(util::to_hex(*bytes) == lower(r.get<std::string>()));
       }},
      {"getblock", kContents, block_info},
      {"getblockheader", kRecord, block_header_info},
      {"getblockchaininfo", kRecord,
       [](const json& r) { expect_refusal_of(detail::blockchain_info_of(r), "getblockchaininfo"); }},
      {"getrawtransaction", kTransaction, raw_transaction_info},
      {"getrawtransaction", kTransaction, spending_transaction},
      {"getmempoolentry", kMempoolEntry,
       [](const json& r) { expect_refusal_of(detail::mempool_entry_of(r), "getmempoolentry"); }},
      {"gettxout", kRecord, tx_out},
      {"estimatesmartfee", kRecord, fee_estimate},
  }};
  return table;
}

void check_envelope(const Call& call, int status, std::string_view body, const ClientResult<json>& result) {
  if (status == 401) {
    FUZZ_CHECK(!result && result.error().is<client_error::Unauthorized>());
    return;
  }
  auto parsed = bitcoind::detail::parse_bounded(body, {detail::kMaxJsonDepth, call.max_values});
  if (!result) {
    (void)result.error().display();
    if (const auto* rpc = result.error().get<client_error::Rpc>()) {
      const json& error = parsed->at("error");
      FUZZ_CHECK(rpc->code == error.at("code").get<std::int64_t>());
      FUZZ_CHECK(rpc->message == error.at("message").get<std::string>());
    }
    return;
  }
  FUZZ_CHECK(status == 200);
  FUZZ_CHECK(parsed && parsed->is_object());
  FUZZ_CHECK(parsed->at("id") == kId);
  FUZZ_CHECK(!parsed->contains("error") || parsed->at("error").is_null());
  FUZZ_CHECK(parsed->at("result") == *result);
}

// Satoshis written as the node writes BTC amounts, and read back.
void amount_text(std::uint64_t seed) {
  const std::uint64_t sat = seed % (21'000'000 * bitcoin::Amount::kSatPerBtc + 1);
  char text[40];
  std::snprintf(text, sizeof text, "%lu.%08lu", sat / bitcoin::Amount::kSatPerBtc, sat % bitcoin::Amount::kSatPerBtc);
  FUZZ_CHECK(detail::satoshis_of(json::parse(text)) == sat);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const Call& call = calls()[data[0] % calls().size()];
  const int status = kStatuses[(data[0] / calls().size()) % kStatuses.size()];
  const std::string_view body = fuzz::text_of(data + 1, size - 1);

  std::uint64_t seed = 0;
  for (std::size_t i = 1; i < std::min<std::size_t>(size, 9); ++i) seed = seed << 8 | data[i];
  amount_text(seed);

  const auto result = detail::rpc_result(call.method, status, body, kId, call.max_values);
  check_envelope(call, status, body, result);
  if (result) call.read(*result);

  // The same body as the answer to a batch of a few calls: taken only as
  // one answer to each call, each answer read as that call's.
  const std::size_t batched = 1 + size % 4;
  const auto answers = detail::batch_results(call.method, status, body, batched, batched * call.max_values);
  if (!answers) {
    (void)answers.error().display();
    return 0;
  }
  FUZZ_CHECK(status == 200 && answers->size() == batched);
  for (const auto& answer : *answers) {
    if (answer) call.read(*answer);
  }
  return 0;
}
