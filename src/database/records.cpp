/*
 * Converts the database's records (pegout requests, finalized pegouts, UTXOs and tracked
 * transactions with their Bitcoin inputs and outputs) to and from CBOR maps keyed by field name,
 * and builds their debug text and byte keys. Each writer emits a map with a fixed count of fields
 * in declared order. Each reader passes its field-name table to read_fields, whose callback
 * receives the position of the field in that table; afterwards require reports the first missing
 * field not marked optional. Optional numbers travel as an unsigned integer or null, and times as
 * seconds plus nanoseconds since the epoch.
 */
#include "database/records.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <tuple>

namespace selvane::database {
namespace {

using cbor::DecodeError;
using cbor::DecodeResult;
using cbor::Reader;
using cbor::Writer;

// Field names in declared (written) order.
constexpr std::string_view kPegoutIdFields[] = {"txid", "idx"};
// A field's position in its table is the case number its reader switches on, so names must stay in
// the order the readers expect.
constexpr std::string_view kPegoutRequestFields[] = {"id", "spk", "value", "korvane_height",
                                                     "timestamp"};
constexpr std::string_view kFinalizedPegoutFields[] = {"id", "block_number", "timestamp"};
constexpr std::string_view kUtxoFields[] = {"output", "eth_address", "version"};
constexpr std::string_view kTxOutFields[] = {"value", "script_pubkey"};
constexpr std::string_view kTxFields[] = {"txid",        "tx",          "pegout_idxs",
                                          "pegout_requests", "change_idxs", "created"};
constexpr std::string_view kTransactionFields[] = {"version", "lock_time", "input", "output"};
constexpr std::string_view kTxInFields[] = {"previous_output", "script_sig", "sequence",
                                            "witness"};
constexpr std::string_view kOutPointFields[] = {"txid", "vout"};
constexpr std::string_view kTimeFields[] = {"secs_since_epoch", "nanos_since_epoch"};

// Used both to carry whole seconds out of a nanosecond count and to split a time into seconds and
// nanoseconds.
constexpr std::uint64_t kNanosPerSecond = 1'000'000'000;

// ---- writing --------------------------------------------------------------

void write_optional(Writer& w, const std::optional<std::uint64_t>& value) {
  if (value) {
    w.uint(*value);
  } else {
    // A missing value is written as null, which read_optional_u64 accepts through read_absent.
    w.null();
  }
}

void write_pegout_id(Writer& w, const PegoutId& id) {
  // tx_hash is written with byte_array, and read_pegout_id reads it back as a fixed 32-byte array.
  w.map(2).text("txid").byte_array(id.tx_hash).text("idx").uint(id.index);
}

void write_pegout_request(Writer& w, const PegoutRequest& r) {
  w.map(5).text("id");
  write_pegout_id(w, r.id);
  w.text("spk").bytes(r.spk);
  w.text("value").uint(r.value);
  w.text("korvane_height").uint(r.korvane_height);
  w.text("timestamp");
  write_optional(w, r.timestamp);
}

void write_tx_out(Writer& w, const btc::TxOut& out) {
  // The amount is stored as a count of satoshis and rebuilt with Amount::from_sat.
  w.map(2).text("value").uint(out.value.to_sat()).text("script_pubkey").bytes(out.script_pubkey.bytes());
}

void write_outpoint(Writer& w, const btc::OutPoint& outpoint) {
  w.map(2).text("txid").bytes(outpoint.txid.bytes()).text("vout").uint(outpoint.vout);
}

void write_transaction(Writer& w, const btc::Transaction& tx) {
  // The version is written as a signed integer to match read_i32 in read_transaction.
  w.map(4).text("version").integer(tx.version).text("lock_time").uint(tx.lock_time);
  w.text("input").array(tx.inputs.size());
  for (const auto& in : tx.inputs) {
    w.map(4).text("previous_output");
    write_outpoint(w, in.previous_output);
    w.text("script_sig").bytes(in.script_sig.bytes());
    w.text("sequence").uint(in.sequence);
    w.text("witness").array(in.witness.size());
    // Each witness item is written with byte_array and read back with read_byte_seq.
    for (const auto& item : in.witness) w.byte_array(item);
  }
  w.text("output").array(tx.outputs.size());
  for (const auto& out : tx.outputs) write_tx_out(w, out);
}

void write_uints(Writer& w, const std::vector<std::uint64_t>& values) {
  w.array(values.size());
  for (std::uint64_t v : values) w.uint(v);
}

// ---- reading --------------------------------------------------------------

// The first required field, in declared order, that did not appear.
DecodeResult<void> require(const cbor::FieldsSeen& seen, std::span<const std::string_view> names,
                           std::initializer_list<std::size_t> optional, std::size_t offset) {
  // For example, a PegoutRequest map without "spk" has seen[1] false and 1 is not optional, so the
  // error names "spk".
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (seen[i] || std::find(optional.begin(), optional.end(), i) != optional.end()) continue;
    // The offset passed in is the reader's position after the map, not the position of the missing
    // field.
    return util::err(DecodeError::missing_field(names[i], offset));
  }
  return {};
}

DecodeResult<std::optional<std::uint64_t>> read_optional_u64(Reader& r) {
  // A null or absent value yields an empty optional instead of a read error.
  if (SELVANE_TRY(r.read_absent())) return std::optional<std::uint64_t>{};
  return std::optional<std::uint64_t>{SELVANE_TRY(r.read_u64())};
}

DecodeResult<PegoutId> read_pegout_id(Reader& r) {
  PegoutId id;
  auto seen = SELVANE_TRY(r.read_fields(kPegoutIdFields, "map", [&](std::size_t f) -> DecodeResult<void> {
    if (f == 0) {
      id.tx_hash = SELVANE_TRY(r.read_byte_array<32>());
    } else {
      // read_u32 rejects an index that does not fit 32 bits.
      id.index = SELVANE_TRY(r.read_u32());
    }
    return {};
  }));
  SELVANE_TRY(require(seen, kPegoutIdFields, {}, r.offset()));
  return id;
}

DecodeResult<PegoutRequest> read_pegout_request(Reader& r) {
  PegoutRequest out;
  auto seen = SELVANE_TRY(r.read_fields(kPegoutRequestFields, "map", [&](std::size_t f) -> DecodeResult<void> {
    switch (f) {
      case 0:
        out.id = SELVANE_TRY(read_pegout_id(r));
        break;
      case 1:
        out.spk = SELVANE_TRY(r.read_bytes());
        break;
      case 2:
        out.value = SELVANE_TRY(r.read_u64());
        break;
      case 3:
        out.korvane_height = SELVANE_TRY(r.read_u64());
        break;
      default:
        out.timestamp = SELVANE_TRY(read_optional_u64(r));
        break;
    }
    return {};
  }));
  // Position 4, "timestamp", is optional: a record without it decodes with an empty timestamp.
  SELVANE_TRY(require(seen, kPegoutRequestFields, {4}, r.offset()));
  return out;
}

DecodeResult<FinalizedPegout> read_finalized_pegout(Reader& r) {
  FinalizedPegout out;
  auto seen = SELVANE_TRY(r.read_fields(kFinalizedPegoutFields, "map", [&](std::size_t f) -> DecodeResult<void> {
    switch (f) {
      case 0:
        out.id = SELVANE_TRY(read_pegout_id(r));
        break;
      case 1:
        out.block_number = SELVANE_TRY(r.read_u64());
        break;
      default:
        out.timestamp = SELVANE_TRY(read_optional_u64(r));
        break;
    }
    return {};
  }));
  // Position 2, "timestamp", is optional, as in pegout requests.
  SELVANE_TRY(require(seen, kFinalizedPegoutFields, {2}, r.offset()));
  return out;
}

// A Bitcoin txid: a byte string of exactly 32 bytes.
DecodeResult<btc::Txid> read_txid(Reader& r) {
  // The offset is taken before reading so a length error points at the start of the byte string.
  const std::size_t start = r.offset();
  cbor::Bytes bytes = SELVANE_TRY(r.read_bytes());
  auto txid = btc::Txid::from_bytes(bytes);
  // Any length other than 32 is refused, with the actual length in the error.
  if (!txid) return util::err(DecodeError::invalid_length(bytes.size(), "32 bytes", start));
  return *txid;
}

DecodeResult<btc::TxOut> read_tx_out(Reader& r) {
  btc::TxOut out;
  auto seen = SELVANE_TRY(r.read_fields(kTxOutFields, "map", [&](std::size_t f) -> DecodeResult<void> {
    if (f == 0) {
      out.value = btc::Amount::from_sat(SELVANE_TRY(r.read_u64()));
    } else {
      out.script_pubkey = btc::Script(SELVANE_TRY(r.read_bytes()));
    }
    return {};
  }));
  SELVANE_TRY(require(seen, kTxOutFields, {}, r.offset()));
  return out;
}

DecodeResult<btc::OutPoint> read_outpoint(Reader& r) {
  btc::OutPoint out;
  auto seen = SELVANE_TRY(r.read_fields(kOutPointFields, "map", [&](std::size_t f) -> DecodeResult<void> {
    if (f == 0) {
      out.txid = SELVANE_TRY(read_txid(r));
    } else {
      out.vout = SELVANE_TRY(r.read_u32());
    }
    return {};
  }));
  SELVANE_TRY(require(seen, kOutPointFields, {}, r.offset()));
  return out;
}

// A list whose elements are records: a byte string stands for a list of
// integers, which no record is.
template <class T, class ReadElement>
DecodeResult<std::vector<T>> read_record_list(Reader& r, std::string_view record_name,
                                              ReadElement read_element) {
  std::vector<T> out;
  SELVANE_TRY(r.read_list(
      "a sequence",
      [&]() -> DecodeResult<void> {
        out.push_back(SELVANE_TRY(read_element(r)));
        return {};
      },
      [&](std::uint8_t b) -> DecodeResult<void> {
        return util::err(DecodeError::invalid_type("integer `" + std::to_string(b) + "`",
                                                   "struct " + std::string(record_name), r.offset()));
      }));
  return out;
}

DecodeResult<std::vector<std::uint64_t>> read_uints(Reader& r) {
  std::vector<std::uint64_t> out;
  SELVANE_TRY(r.read_list(
      "a sequence",
      [&]() -> DecodeResult<void> {
        out.push_back(SELVANE_TRY(r.read_u64()));
        return {};
      },
      [&](std::uint8_t b) -> DecodeResult<void> {
        // Here a byte string is accepted and each byte becomes an integer from 0 to 255, so index
        // lists decode from either form.
        out.push_back(b);
        return {};
      }));
  return out;
}

DecodeResult<btc::Witness> read_witness(Reader& r) {
  btc::Witness out;
  SELVANE_TRY(r.read_list(
      "a sequence",
      [&]() -> DecodeResult<void> {
        out.push_back(SELVANE_TRY(r.read_byte_seq()));
        return {};
      },
      [&](std::uint8_t b) -> DecodeResult<void> {
        // Witness lists accept no byte string in place of a list of items.
        return util::err(DecodeError::invalid_type("integer `" + std::to_string(b) + "`",
                                                   "a sequence", r.offset()));
      }));
  return out;
}

DecodeResult<btc::TxIn> read_tx_in(Reader& r) {
  btc::TxIn in;
  auto seen = SELVANE_TRY(r.read_fields(kTxInFields, "map", [&](std::size_t f) -> DecodeResult<void> {
    switch (f) {
      case 0:
        in.previous_output = SELVANE_TRY(read_outpoint(r));
        break;
      case 1:
        in.script_sig = btc::Script(SELVANE_TRY(r.read_bytes()));
        break;
      case 2:
        in.sequence = SELVANE_TRY(r.read_u32());
        break;
      default:
        in.witness = SELVANE_TRY(read_witness(r));
        break;
    }
    return {};
  }));
  SELVANE_TRY(require(seen, kTxInFields, {}, r.offset()));
  return in;
}

DecodeResult<btc::Transaction> read_transaction(Reader& r) {
  btc::Transaction tx;
  auto seen = SELVANE_TRY(r.read_fields(kTransactionFields, "map", [&](std::size_t f) -> DecodeResult<void> {
    switch (f) {
      case 0:
        tx.version = SELVANE_TRY(r.read_i32());
        break;
      case 1:
        tx.lock_time = SELVANE_TRY(r.read_u32());
        break;
      case 2:
        tx.inputs = SELVANE_TRY(read_record_list<btc::TxIn>(r, "TxIn", read_tx_in));
        break;
      default:
        tx.outputs = SELVANE_TRY(read_record_list<btc::TxOut>(r, "TxOut", read_tx_out));
        break;
    }
    return {};
  }));
  SELVANE_TRY(require(seen, kTransactionFields, {}, r.offset()));
  return tx;
}

DecodeResult<SystemTime> read_time(Reader& r) {
  std::uint64_t secs = 0;
  std::uint32_t nanos = 0;
  auto seen = SELVANE_TRY(r.read_fields(kTimeFields, "map", [&](std::size_t f) -> DecodeResult<void> {
    if (f == 0) {
      secs = SELVANE_TRY(r.read_u64());
    } else {
      nanos = SELVANE_TRY(r.read_u32());
    }
    return {};
  }));
  SELVANE_TRY(require(seen, kTimeFields, {}, r.offset()));
  // Nanoseconds of a second or more carry into the seconds.
  const std::uint64_t carry = nanos / kNanosPerSecond;
  // Checked before the addition so a carry can never wrap the seconds.
  if (secs > std::numeric_limits<std::uint64_t>::max() - carry) {
    return util::err(DecodeError::custom("overflow deserializing SystemTime epoch offset", r.offset()));
  }
  secs += carry;
  nanos = static_cast<std::uint32_t>(nanos % kNanosPerSecond);
  // The clock holds signed 64-bit nanoseconds.
  constexpr auto kMax = std::numeric_limits<SystemTime::duration::rep>::max();
  constexpr std::uint64_t kMaxSecs = static_cast<std::uint64_t>(kMax) / kNanosPerSecond;
  constexpr std::uint64_t kMaxNanos = static_cast<std::uint64_t>(kMax) % kNanosPerSecond;
  // With a 64-bit nanosecond count the limit is 9223372036 seconds and 854775807 nanoseconds;
  // anything later is refused rather than wrapping.
  if (secs > kMaxSecs || (secs == kMaxSecs && nanos > kMaxNanos)) {
    return util::err(DecodeError::custom("overflow deserializing SystemTime", r.offset()));
  }
  return SystemTime(std::chrono::seconds(static_cast<std::int64_t>(secs)) +
                    std::chrono::nanoseconds(nanos));
}

DecodeResult<Tx> read_tx(Reader& r) {
  Tx out;
  auto seen = SELVANE_TRY(r.read_fields(kTxFields, "map", [&](std::size_t f) -> DecodeResult<void> {
    switch (f) {
      case 0:
        out.txid = SELVANE_TRY(read_txid(r));
        break;
      case 1:
        out.tx = SELVANE_TRY(read_transaction(r));
        break;
      case 2:
        out.pegout_idxs = SELVANE_TRY(read_uints(r));
        break;
      case 3:
        out.pegout_requests =
            SELVANE_TRY(read_record_list<PegoutRequest>(r, "PegoutRequest", read_pegout_request));
        break;
      case 4:
        out.change_idxs = SELVANE_TRY(read_uints(r));
        break;
      default:
        // Unlike the optional fields elsewhere, "created" and every other Tx field are required.
        out.created = SELVANE_TRY(read_time(r));
        break;
    }
    return {};
  }));
  SELVANE_TRY(require(seen, kTxFields, {}, r.offset()));
  return out;
}

DecodeResult<Utxo> read_utxo(Reader& r) {
  Utxo out;
  // The encoded form carries no outpoint, so a decoded Utxo has vout set to the largest u32 value
  // and its txid left default.
  out.outpoint.vout = std::numeric_limits<std::uint32_t>::max();
  auto seen = SELVANE_TRY(r.read_fields(kUtxoFields, "map", [&](std::size_t f) -> DecodeResult<void> {
    switch (f) {
      case 0:
        out.output = SELVANE_TRY(read_tx_out(r));
        break;
      case 1:
        // A null address gives an empty eth_address rather than an error.
        if (SELVANE_TRY(r.read_absent())) {
          out.eth_address.reset();
        } else {
          out.eth_address = EvmAddress{SELVANE_TRY(r.read_byte_array<20>())};
        }
        break;
      default:
        out.version = SELVANE_TRY(r.read_u32());
        break;
    }
    return {};
  }));
  // "eth_address" and "version" may be missing; a missing version keeps Utxo's default value.
  SELVANE_TRY(require(seen, kUtxoFields, {1, 2}, r.offset()));
  return out;
}

// ---- debug forms ----------------------------------------------------------

// A value whose debug text is given.
struct Shown {
  // Gives preformatted text a debug(bool) that ignores the alternate flag, so it can be passed as
  // a DebugStruct field.
  std::string text;
  std::string debug(bool) const { return text; }
};

Shown show_optional(const std::optional<std::uint64_t>& v) {
  // Shown as Some(n) or None.
  return {v ? "Some(" + std::to_string(*v) + ")" : "None"};
}

Shown show_time(const SystemTime& t) {
  const auto since = t.time_since_epoch();
  // Flooring keeps the nanoseconds between 0 and one second: a time 1.5 s before the epoch shows
  // tv_sec -2 and tv_nsec 500000000.
  const auto secs = std::chrono::floor<std::chrono::seconds>(since);
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since - secs);
  return {"SystemTime { tv_sec: " + std::to_string(secs.count()) +
          ", tv_nsec: " + std::to_string(nanos.count()) + " }"};
}

}  // namespace

bool SettledOutput::pays(const PegoutRequest& request) const {
  // The request must pay exactly this output's script.
  if (request.spk != output.script_pubkey.bytes()) return false;
  const std::uint64_t value = output.value.to_sat();
  if (request.value < value) return false;
  const std::uint64_t share = request.value - value;
  // The output plus the fee share must equal the request's value, or exceed the share by one when
  // one_more is set: output 9,699 with a request of 10,000 leaves 301, which pays with a fee share
  // of 300 only if one_more is set.
  return share == fee_share || (one_more && share == fee_share + 1);
}

bool is_older(const PegoutRequest& a, const PegoutRequest& b) {
  // A missing timestamp sorts after any present one at the same height, and the id breaks
  // remaining ties, so no two distinct requests compare equal.
  constexpr auto kNever = std::numeric_limits<std::uint64_t>::max();
  return std::tuple(a.korvane_height, a.timestamp.value_or(kNever), a.id) <
         std::tuple(b.korvane_height, b.timestamp.value_or(kNever), b.id);
}

std::string PegoutRequest::debug(bool alt) const {
  return util::DebugStruct("PegoutRequest", alt)
      .field("id", id)
      .field("spk", Shown{util::to_hex(spk)})
      .field("value", value)
      .field("korvane_height", korvane_height)
      .field("timestamp", show_optional(timestamp))
      .finish();
}

std::string FinalizedPegout::debug(bool alt) const {
  return util::DebugStruct("FinalizedPegout", alt)
      .field("id", id)
      .field("block_number", block_number)
      .field("timestamp", show_optional(timestamp))
      .finish();
}

std::string Utxo::debug(bool alt) const {
  return util::DebugStruct("Utxo", alt)
      .field("outpoint", outpoint)
      .field("output", output)
      .field("eth_address", Shown{eth_address ? "Some(0x" + eth_address->hex() + ")" : "None"})
      .field("version", version)
      .finish();
}

std::string Tx::debug(bool alt) const {
  return util::DebugStruct("Tx", alt)
      .field("txid", txid)
      .field("tx", tx)
      .field("pegout_idxs", pegout_idxs)
      .field("pegout_requests", pegout_requests)
      .field("change_idxs", change_idxs)
      .field("created", show_time(created))
      .finish();
}

cbor::Bytes encode_pegout_request(const PegoutRequest& record) {
  Writer w;
  write_pegout_request(w, record);
  return w.take();
}

cbor::Bytes encode_finalized_pegout(const FinalizedPegout& record) {
  Writer w;
  // Three fields in the order of kFinalizedPegoutFields, with the timestamp possibly null.
  w.map(3).text("id");
  write_pegout_id(w, record.id);
  w.text("block_number").uint(record.block_number);
  w.text("timestamp");
  write_optional(w, record.timestamp);
  return w.take();
}

cbor::Bytes encode_utxo(const Utxo& record) {
  Writer w;
  w.map(3).text("output");
  write_tx_out(w, record.output);
  w.text("eth_address");
  if (record.eth_address) {
    w.byte_array(record.eth_address->bytes);
  } else {
    // A missing address is written as null, which read_utxo turns back into an empty eth_address.
    w.null();
  }
  w.text("version").uint(record.version);
  return w.take();
}

util::Result<cbor::Bytes, cbor::EncodeError> encode_tx(const Tx& record) {
  const auto since = record.created.time_since_epoch();
  // Times before the epoch are refused because seconds and nanoseconds are written as unsigned
  // integers.
  if (since.count() < 0) {
    return util::err(cbor::EncodeError{cbor::encode_error::Value{"SystemTime must be later than UNIX_EPOCH"}});
  }
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since);
  // Since `since` is not negative here, the remainder is always between 0 and one second.
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since - secs);
  Writer w;
  w.map(6).text("txid").bytes(record.txid.bytes());
  w.text("tx");
  write_transaction(w, record.tx);
  w.text("pegout_idxs");
  write_uints(w, record.pegout_idxs);
  w.text("pegout_requests").array(record.pegout_requests.size());
  for (const auto& request : record.pegout_requests) write_pegout_request(w, request);
  w.text("change_idxs");
  write_uints(w, record.change_idxs);
  // The time is a nested map of two fields named as in kTimeFields, so read_time can decode it.
  w.text("created").map(2);
  w.text("secs_since_epoch").uint(static_cast<std::uint64_t>(secs.count()));
  w.text("nanos_since_epoch").uint(static_cast<std::uint64_t>(nanos.count()));
  return w.take();
}

cbor::DecodeResult<PegoutRequest> decode_pegout_request(cbor::ByteSpan bytes) {
  // Each decoder reads one record starting at the first byte of `bytes`.
  Reader r(bytes);
  return read_pegout_request(r);
}

cbor::DecodeResult<FinalizedPegout> decode_finalized_pegout(cbor::ByteSpan bytes) {
  Reader r(bytes);
  return read_finalized_pegout(r);
}

cbor::DecodeResult<Utxo> decode_utxo(cbor::ByteSpan bytes) {
  Reader r(bytes);
  return read_utxo(r);
}

cbor::DecodeResult<Tx> decode_tx(cbor::ByteSpan bytes) {
  Reader r(bytes);
  return read_tx(r);
}

OutpointKey outpoint_key(const btc::OutPoint& outpoint) {
  OutpointKey key{};
  // The first 32 bytes of the 36-byte key are the txid.
  std::memcpy(key.data(), outpoint.txid.bytes().data(), 32);
  // The vout follows in little-endian order: vout 1 gives bytes 01 00 00 00 and vout 256 gives 00
  // 01 00 00.
  for (int i = 0; i < 4; ++i) key[32 + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(outpoint.vout >> (8 * i));
  return key;
}

std::optional<btc::OutPoint> outpoint_from_key(cbor::ByteSpan key) {
  // Any key not exactly 36 bytes long yields no outpoint.
  if (key.size() != 36) return std::nullopt;
  btc::OutPoint out;
  out.txid = *btc::Txid::from_bytes(key.first(32));
  out.vout = 0;
  // Rebuilds the vout from byte 35 down to byte 32, undoing the little-endian layout of
  // outpoint_key.
  for (int i = 3; i >= 0; --i) out.vout = (out.vout << 8) | key[32 + static_cast<std::size_t>(i)];
  return out;
}

// The pegout key is the id's own byte form, the same key used in both "pegouts" and "pids".
PegoutKey pegout_key(const PegoutId& id) { return id.to_bytes(); }

}  // namespace selvane::database
