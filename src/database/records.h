#pragma once
// The records the store keeps, their CBOR form and their tree keys.
//
// Every stored value is one CBOR map keyed by field name, fields in declared
// order: integers and lengths shortest, scripts and Bitcoin txids as byte
// strings, other fixed byte arrays (a pegout id's txid, an EVM address,
// witness items) as arrays of small integers, an absent option as null with
// its key still written. Reading accepts more (see cbor/cbor.h) so that
// values written by any build decode field for field.
#include "cbor/cbor.h"
#include "bitcoin/hash_types.h"
#include "bitcoin/psbt.h"
#include "bitcoin/transaction.h"
#include "frost/frost.h"
#include "util/ids.h"
#include "util/result.h"

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace selvane::database {

namespace btc = ::selvane::bitcoin;

using util::EvmAddress;
using util::PegoutId;
using SystemTime = std::chrono::system_clock::time_point;

// A pending pegout; value of "pegouts" and element of Tx.
struct PegoutRequest {
  PegoutId id;
  btc::Bytes spk;  // raw output script to pay
  std::uint64_t value = 0;  // satoshis
  std::uint64_t korvane_height = 0;
  std::optional<std::uint64_t> timestamp;  // seconds since the UNIX epoch

  std::string debug(bool alt = false) const;
  friend bool operator==(const PegoutRequest&, const PegoutRequest&) = default;
};

// The order in which requests are paid, the same for the coordinator that
// builds a session and for every member that reads a payment: the lower
// chain height first, then the earlier time (none counts as latest), then
// the lower id.
bool is_older(const PegoutRequest& a, const PegoutRequest& b);

// A pegout paid by a transaction that reached the confirmation depth; value
// of "pids".
struct FinalizedPegout {
  PegoutId id;
  std::uint64_t block_number = 0;  // the request's korvane_height
  std::optional<std::uint64_t> timestamp;

  std::string debug(bool alt = false) const;
  friend bool operator==(const FinalizedPegout&, const FinalizedPegout&) = default;
};

// An output the federation can spend; value of "utxos". The outpoint is the
// tree key, not part of the stored value.
struct Utxo {
  btc::OutPoint outpoint;
  btc::TxOut output;
  std::optional<EvmAddress> eth_address;  // absent for change outputs
  std::uint32_t version = 0;

  std::string debug(bool alt = false) const;
  friend bool operator==(const Utxo&, const Utxo&) = default;
};

// A pegout that a session PSBT names on one of its outputs.
struct SessionPegout {
  PegoutId id;
  std::uint32_t vout = 0;

  friend bool operator==(const SessionPegout&, const SessionPegout&) = default;
};

// The EVM address a session PSBT names as the owner of the output an input
// spends (a pegin).
struct SessionInput {
  std::uint32_t vin = 0;
  EvmAddress address;

  friend bool operator==(const SessionInput&, const SessionInput&) = default;
};

// The script of the output an input spends, as the node showed it when an
// owner named for that input was checked; none when the node held no such
// unspent output. Remembered so that owners named again for that input are
// judged without asking the node again.
struct SpentScript {
  std::uint32_t vin = 0;
  std::optional<btc::Script> script;

  friend bool operator==(const SpentScript&, const SpentScript&) = default;
};

// Distinct unchecked owners kept for one input without a checked owner.
inline constexpr std::size_t kMaxUncheckedOwnersPerInput = 4;

// What a member keeps of a session PSBT it was handed or built, under the
// txid of its unsigned transaction. Packages carry no sender signature, so
// this is a hint and never proof: it may choose between requests that an
// output pays alike, and name the owner of a pegin this member has not met.
// `inputs` holds owners whose gateway script was found to be the script of
// the output their input spends (one per input); `unchecked` those that
// could not be checked yet because that output was spent already when the
// package came: the block that spends it checks them; `spent` what the
// node showed of the outputs it was asked about.
struct SessionTx {
  btc::Txid txid;
  std::vector<SessionPegout> pegouts;
  std::vector<SessionInput> inputs;
  std::vector<SessionInput> unchecked = {};
  // What the node showed of the outputs the inputs spend (one per input).
  std::vector<SpentScript> spent = {};

  friend bool operator==(const SessionTx&, const SessionTx&) = default;
};

// An output of a finalized payment of the federation that is not change.
// It pays a request of its script whose value less `fee_share` (or one
// satoshi more, when `one_more`) is the output's value. Claimed once it
// paid a request here, `paid` naming that request (unknown for outputs
// claimed by builds that did not record it); an unclaimed one paid a
// request this member did not know when the payment was finalized, which
// is finalized when it arrives.
struct SettledOutput {
  btc::OutPoint outpoint;
  btc::TxOut output;
  std::uint64_t fee_share = 0;
  bool one_more = false;
  bool claimed = false;
  std::optional<PegoutId> paid;

  bool pays(const PegoutRequest& request) const;
  friend bool operator==(const SettledOutput&, const SettledOutput&) = default;
};

// A signed pegout transaction under tracking; value of "trackedtxs".
struct Tx {
  btc::Txid txid;
  btc::Transaction tx;
  std::vector<std::uint64_t> pegout_idxs;  // output paying each request, in request order
  std::vector<PegoutRequest> pegout_requests;
  std::vector<std::uint64_t> change_idxs;  // ascending
  SystemTime created;

  std::string debug(bool alt = false) const;
  friend bool operator==(const Tx&, const Tx&) = default;
};

// ---- CBOR form ------------------------------------------------------------

cbor::Bytes encode_pegout_request(const PegoutRequest& record);
cbor::Bytes encode_finalized_pegout(const FinalizedPegout& record);
cbor::Bytes encode_utxo(const Utxo& record);
// Fails only for a created time before the UNIX epoch.
util::Result<cbor::Bytes, cbor::EncodeError> encode_tx(const Tx& record);

cbor::DecodeResult<PegoutRequest> decode_pegout_request(cbor::ByteSpan bytes);
cbor::DecodeResult<FinalizedPegout> decode_finalized_pegout(cbor::ByteSpan bytes);
// The outpoint is left all-zero with vout 4294967295: readers take it from the key.
cbor::DecodeResult<Utxo> decode_utxo(cbor::ByteSpan bytes);
cbor::DecodeResult<Tx> decode_tx(cbor::ByteSpan bytes);

// Session PSBTs: a map of "unsigned_tx", "version", "xpub", "proprietary",
// "unknown", "inputs" and "outputs" that gives back every field exactly.
cbor::Bytes encode_psbt(const btc::Psbt& psbt);
cbor::DecodeResult<btc::Psbt> decode_psbt(cbor::ByteSpan bytes);

// Key packages: maps with a "header" ({"version": 0, "ciphersuite": the
// tag}), scalars as arrays of 32 integers and group elements as arrays of 33.
// Encoding fails only for an identity element. The key package's buffer
// holds the secret share: callers wipe it.
util::Result<cbor::Bytes, frost::FrostError> encode_key_package(const frost::KeyPackage& package);
cbor::DecodeResult<frost::KeyPackage> decode_key_package(cbor::ByteSpan bytes);
util::Result<cbor::Bytes, frost::FrostError> encode_public_key_package(const frost::PublicKeyPackage& package);
cbor::DecodeResult<frost::PublicKeyPackage> decode_public_key_package(cbor::ByteSpan bytes);

// ---- tree keys ------------------------------------------------------------

using OutpointKey = std::array<std::uint8_t, 36>;
using PegoutKey = std::array<std::uint8_t, 36>;

// txid (internal byte order) then vout little-endian.
OutpointKey outpoint_key(const btc::OutPoint& outpoint);
// Exactly 36 bytes: txid then vout little-endian.
std::optional<btc::OutPoint> outpoint_from_key(cbor::ByteSpan key);
// txid as held then idx big-endian.
PegoutKey pegout_key(const PegoutId& id);

}  // namespace selvane::database
