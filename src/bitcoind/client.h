#pragma once
// The Bitcoin Core calls the server makes, with typed answers.
//
// Each call reads only the members it needs from the node's answer and
// ignores the rest, so that node versions that add members keep working; a
// needed member that is missing or of the wrong type is a
// client_error::Response. Hashes go out and come back in display order
// (the node's hex) and are held in internal order by the bitcoin types.
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "bitcoin/amount.h"
#include "bitcoin/block.h"
#include "bitcoin/hash_types.h"
#include "bitcoin/script.h"
#include "bitcoin/transaction.h"
#include "bitcoind/rpc.h"

namespace selvane::bitcoind {

// getblockheader (verbose).
struct BlockHeaderInfo {
  bitcoin::BlockHash hash;
  std::int64_t confirmations = 0;  // -1 when the block is off the node's main chain
  std::uint64_t height = 0;
  std::int32_t version = 0;
  std::uint64_t time = 0;         // seconds since the UNIX epoch
  std::uint64_t median_time = 0;
  std::uint32_t nonce = 0;
  std::uint64_t n_tx = 0;
  std::optional<bitcoin::BlockHash> previous_block_hash;  // absent for the genesis block
  std::optional<bitcoin::BlockHash> next_block_hash;      // absent at the tip

  // "BlockHeaderInfo { hash: ..., confirmations: ..., ... }".
  std::string debug(bool alt = false) const;
  friend bool operator==(const BlockHeaderInfo&, const BlockHeaderInfo&) = default;
};

// getblock (verbosity 1).
struct BlockInfo {
  bitcoin::BlockHash hash;
  std::int64_t confirmations = 0;
  std::uint64_t height = 0;
  std::uint64_t time = 0;
  std::optional<bitcoin::BlockHash> previous_block_hash;
  std::vector<bitcoin::Txid> txids;

  std::string debug(bool alt = false) const;
  friend bool operator==(const BlockInfo&, const BlockInfo&) = default;
};

// getblockchaininfo.
struct BlockchainInfo {
  std::string chain;
  std::uint64_t blocks = 0;
  std::uint64_t headers = 0;
  bitcoin::BlockHash best_block_hash;
  bool initial_block_download = false;

  std::string debug(bool alt = false) const;
};

// getrawtransaction (verbose).
struct RawTransactionInfo {
  bitcoin::Transaction transaction;
  bitcoin::Txid txid;
  std::optional<bitcoin::BlockHash> block_hash;  // absent while in the mempool
  std::optional<std::int64_t> confirmations;
  std::optional<std::uint64_t> block_time;
  std::optional<bool> in_active_chain;            // only when a block hash was given

  std::string debug(bool alt = false) const;
};

// getrawtransaction with verbosity 2 for a transaction of a given block:
// the transaction and, for each input in order, the output it spends (the
// node reads them from the block's undo data).
struct SpendingTransaction {
  bitcoin::Transaction transaction;
  std::vector<bitcoin::TxOut> prevouts;
};

// getmempoolentry. Members that node versions renamed over time are optional.
struct MempoolEntry {
  std::optional<std::uint64_t> vsize;
  std::optional<std::uint64_t> weight;
  std::optional<std::uint64_t> time;
  std::optional<std::uint64_t> height;
  std::optional<bitcoin::Amount> base_fee;

  std::string debug(bool alt = false) const;
};

// gettxout, for an unspent output.
struct TxOutInfo {
  bitcoin::BlockHash best_block;
  std::uint64_t confirmations = 0;  // 0 for an output of a mempool transaction
  bitcoin::Amount value;
  bitcoin::Script script_pubkey;
  bool coinbase = false;

  std::string debug(bool alt = false) const;
};

enum class EstimateMode { Unset, Economical, Conservative };

// estimatesmartfee. A node without enough data gives no fee rate and says
// why in `errors`.
struct FeeEstimate {
  std::optional<bitcoin::Amount> fee_rate_per_kvb;  // satoshis per 1000 virtual bytes
  std::vector<std::string> errors;
  std::uint64_t blocks = 0;

  std::string debug(bool alt = false) const;
};

class BitcoindClient {
 public:
  // See RpcClient::create.
  static ClientResult<BitcoindClient> create(std::string_view url, std::string user,
                                             std::string password, ClientOptions options = {});
  explicit BitcoindClient(RpcClient rpc) : rpc_(std::move(rpc)) {}

  // See RpcClient::with_stop.
  BitcoindClient with_stop(std::stop_token stop) const { return BitcoindClient(rpc_.with_stop(std::move(stop))); }

  ClientResult<std::uint64_t> get_block_count() const;
  ClientResult<bitcoin::BlockHash> get_block_hash(std::uint64_t height) const;
  ClientResult<bitcoin::BlockHash> get_best_block_hash() const;
  // getblock with verbosity 0: the serialised block, and parsed.
  ClientResult<bitcoin::Bytes> get_block_bytes(const bitcoin::BlockHash& hash) const;
  ClientResult<bitcoin::Block> get_block(const bitcoin::BlockHash& hash) const;
  ClientResult<BlockInfo> get_block_info(const bitcoin::BlockHash& hash) const;
  ClientResult<BlockHeaderInfo> get_block_header_info(const bitcoin::BlockHash& hash) const;
  ClientResult<BlockchainInfo> get_blockchain_info() const;
  // getrawtransaction, not verbose: the transaction itself.
  ClientResult<bitcoin::Transaction> get_raw_transaction(
      const bitcoin::Txid& txid, const std::optional<bitcoin::BlockHash>& block = std::nullopt) const;
  ClientResult<RawTransactionInfo> get_raw_transaction_info(
      const bitcoin::Txid& txid, const std::optional<bitcoin::BlockHash>& block = std::nullopt) const;
  ClientResult<SpendingTransaction> get_spending_transaction(const bitcoin::Txid& txid,
                                                             const bitcoin::BlockHash& block) const;
  ClientResult<MempoolEntry> get_mempool_entry(const bitcoin::Txid& txid) const;
  // gettxspendingprevout: for each outpoint in order, the txid of the
  // mempool transaction spending it, if any (Bitcoin Core 24 and later).
  ClientResult<std::vector<std::optional<bitcoin::Txid>>> get_tx_spending_prevouts(
      std::span<const bitcoin::OutPoint> outpoints) const;
  // nullopt when the output is spent or unknown (the node answers null).
  ClientResult<std::optional<TxOutInfo>> get_tx_out(const bitcoin::Txid& txid, std::uint32_t vout,
                                                    std::optional<bool> include_mempool = std::nullopt) const;
  // gettxout for each of `outpoints`, asked in one request (a JSON-RPC
  // batch): each answer in the order asked, or the node's error for it.
  ClientResult<std::vector<ClientResult<std::optional<TxOutInfo>>>> get_tx_outs(
      std::span<const bitcoin::OutPoint> outpoints, std::optional<bool> include_mempool = std::nullopt) const;
  ClientResult<FeeEstimate> estimate_smart_fee(std::uint16_t conf_target,
                                               std::optional<EstimateMode> mode = std::nullopt) const;
  ClientResult<bitcoin::Txid> send_raw_transaction(const bitcoin::Transaction& tx) const;
  ClientResult<bitcoin::Txid> send_raw_transaction(bitcoin::ByteSpan serialized) const;

  const RpcClient& rpc() const { return rpc_; }
  // See RpcClient::with_time_limit.
  BitcoindClient with_time_limit(std::chrono::milliseconds limit) const {
    return BitcoindClient(rpc_.with_time_limit(limit));
  }

 private:
  RpcClient rpc_;
};

}  // namespace selvane::bitcoind
