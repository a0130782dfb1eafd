/*
 * Reads and writes transactions in both the legacy and the BIP 144 witness forms, and computes
 * their ids, sizes and weight. Decoding goes through a Reader: the count helpers cap each
 * compact-size count by the bytes still unread before reserving, and Transaction::decode picks the
 * form from the marker byte. Encoding has one path, encode, which writes the witness section only
 * when an input has a witness. The size functions add up the same fields without encoding, so
 * serialize can reserve its buffer up front.
 */
#include "bitcoin/transaction.h"

#include "crypto/hash.h"
#include "util/hex.h"

namespace selvane::bitcoin {
namespace {

// Smallest encodings, used to bound counts by the bytes that remain so a
// forged count cannot make us allocate more than the input could hold.
constexpr std::size_t kMinTxInSize = 41;
// 41 is a 32-byte txid, a 4-byte vout, a 1-byte empty script length and a 4-byte sequence; 9 is an
// 8-byte value and a 1-byte empty script length.
constexpr std::size_t kMinTxOutSize = 9;

util::Result<std::uint64_t, DecodeError> bounded_count(Reader& r, std::size_t min_item) {
  std::uint64_t n = SELVANE_TRY(r.compact_size());
  // Dividing avoids overflowing n * min_item. With 100 bytes left and inputs of 41 bytes, at most
  // 2 fit, so a count of 3 fails.
  if (n > r.remaining() / min_item) return DecodeError{decode_error::UnexpectedEnd{}};
  return n;
}

util::Result<TxIn, DecodeError> decode_txin(Reader& r) {
  TxIn in;
  ByteSpan txid = SELVANE_TRY(r.take(32));
  in.previous_output.txid = *Txid::from_bytes(txid);
  in.previous_output.vout = SELVANE_TRY(r.u32le());
  in.script_sig = Script(SELVANE_TRY(r.var_bytes()));
  in.sequence = SELVANE_TRY(r.u32le());
  return in;
}

util::Result<std::vector<TxIn>, DecodeError> decode_inputs(Reader& r) {
  std::uint64_t n = SELVANE_TRY(bounded_count(r, kMinTxInSize));
  std::vector<TxIn> v;
  // The reserve is bounded, because bounded_count has already capped n by the bytes left.
  v.reserve(n);
  for (std::uint64_t i = 0; i < n; ++i) v.push_back(SELVANE_TRY(decode_txin(r)));
  return v;
}

util::Result<std::vector<TxOut>, DecodeError> decode_outputs(Reader& r) {
  std::uint64_t n = SELVANE_TRY(bounded_count(r, kMinTxOutSize));
  std::vector<TxOut> v;
  v.reserve(n);
  for (std::uint64_t i = 0; i < n; ++i) v.push_back(SELVANE_TRY(TxOut::decode(r)));
  return v;
}

util::Result<Witness, DecodeError> decode_witness(Reader& r) {
  // Each witness item needs at least its 1-byte length prefix.
  std::uint64_t n = SELVANE_TRY(bounded_count(r, 1));
  Witness w;
  w.reserve(n);
  for (std::uint64_t i = 0; i < n; ++i) w.push_back(SELVANE_TRY(r.var_bytes()));
  return w;
}

std::size_t var_size(std::size_t n) { return compact_size_len(n) + n; }

std::size_t witness_size(const Witness& w) {
  std::size_t s = compact_size_len(w.size());
  for (const Bytes& item : w) s += var_size(item.size());
  return s;
}

std::string witness_debug(const Witness& w) {
  std::string out = "[";
  for (std::size_t i = 0; i < w.size(); ++i) {
    if (i) out += ", ";
    out += util::to_hex(w[i]);
  }
  return out + "]";
}

}  // namespace

std::string OutPoint::display() const { return txid.to_display_hex() + ":" + std::to_string(vout); }

std::string TxIn::debug(bool alt) const {
  util::DebugStruct d("TxIn", alt);
  // Raw carries already formatted text through the same debug(bool) call that the other fields
  // use.
  struct Raw {
    std::string text;
    std::string debug(bool) const { return text; }
  };
  d.field("previous_output", Raw{previous_output.display()});
  d.field("script_sig", Raw{script_sig.debug()});
  d.field("sequence", Raw{std::to_string(sequence)});
  d.field("witness", Raw{witness_debug(witness)});
  return d.finish();
}

void TxOut::encode(Bytes& out) const {
  write_u64le(out, value.sat);
  write_var_bytes(out, script_pubkey.bytes());
}

util::Result<TxOut, DecodeError> TxOut::decode(Reader& r) {
  TxOut o;
  o.value = Amount::from_sat(SELVANE_TRY(r.u64le()));
  o.script_pubkey = Script(SELVANE_TRY(r.var_bytes()));
  return o;
}

util::Result<TxOut, DecodeError> TxOut::parse(ByteSpan bytes) {
  Reader r(bytes);
  TxOut o = SELVANE_TRY(decode(r));
  // Rejects any bytes left over after the output.
  SELVANE_TRY(r.finish());
  return o;
}

std::size_t TxOut::encoded_size() const { return 8 + var_size(script_pubkey.size()); }

std::string TxOut::debug(bool alt) const {
  util::DebugStruct d("TxOut", alt);
  d.field("value", value);
  d.field("script_pubkey", script_pubkey);
  return d.finish();
}

bool Transaction::has_witness() const {
  for (const TxIn& in : inputs)
    if (!in.witness.empty()) return true;
  return false;
}

void Transaction::encode(Bytes& out, bool with_witness) const {
  // A transaction with no witness at all is written in legacy form even when witnesses are asked
  // for, so its wtxid equals its txid.
  with_witness = with_witness && has_witness();
  write_u32le(out, static_cast<std::uint32_t>(version));
  if (with_witness) {
    // These are the BIP 144 marker 0x00 and flag 0x01.
    out.push_back(0x00);
    out.push_back(0x01);
  }
  write_compact_size(out, inputs.size());
  for (const TxIn& in : inputs) {
    write_bytes(out, in.previous_output.txid.bytes());
    write_u32le(out, in.previous_output.vout);
    write_var_bytes(out, in.script_sig.bytes());
    write_u32le(out, in.sequence);
  }
  write_compact_size(out, outputs.size());
  for (const TxOut& o : outputs) o.encode(out);
  if (with_witness) {
    for (const TxIn& in : inputs) {
      write_compact_size(out, in.witness.size());
      for (const Bytes& item : in.witness) write_var_bytes(out, item);
    }
  }
  write_u32le(out, lock_time);
}

Bytes Transaction::serialize() const {
  Bytes out;
  out.reserve(total_size());
  encode(out, true);
  return out;
}

Bytes Transaction::serialize_without_witness() const {
  Bytes out;
  out.reserve(base_size());
  encode(out, false);
  return out;
}

util::Result<Transaction, DecodeError> Transaction::decode(Reader& r, bool allow_witness) {
  Transaction tx;
  tx.version = static_cast<std::int32_t>(SELVANE_TRY(r.u32le()));
  tx.inputs = SELVANE_TRY(decode_inputs(r));
  std::uint8_t flags = 0;
  if (tx.inputs.empty() && allow_witness) {
    // An empty input list is the BIP 144 marker; the next byte is the flag
    // (or, for a transaction without inputs and outputs, the output count 0).
    flags = SELVANE_TRY(r.u8());
    // A flag of 0 is taken as the output count of a transaction with neither inputs nor outputs,
    // and no further counts are read.
    if (flags != 0) {
      tx.inputs = SELVANE_TRY(decode_inputs(r));
      tx.outputs = SELVANE_TRY(decode_outputs(r));
    }
  } else {
    tx.outputs = SELVANE_TRY(decode_outputs(r));
  }
  // Bit 0 announces witnesses. Any other bit that is left, such as the 0x02 remaining from a flag
  // of 0x03, is refused below.
  if (flags & 1) {
    flags ^= 1;
    for (TxIn& in : tx.inputs) in.witness = SELVANE_TRY(decode_witness(r));
    // A witness flag with every stack empty is refused, since encode never writes that form.
    if (!tx.has_witness()) return DecodeError{decode_error::SuperfluousWitness{}};
  }
  if (flags != 0) return DecodeError{decode_error::UnknownSegwitFlag{flags}};
  tx.lock_time = SELVANE_TRY(r.u32le());
  return tx;
}

util::Result<Transaction, DecodeError> Transaction::parse(ByteSpan bytes, bool allow_witness) {
  Reader r(bytes);
  Transaction tx = SELVANE_TRY(decode(r, allow_witness));
  SELVANE_TRY(r.finish());
  return tx;
}

Txid Transaction::txid() const {
  // The txid hashes only the legacy form, so adding or changing witnesses leaves it unchanged.
  return Txid::from_bytes(crypto::sha256d(serialize_without_witness()));
}

Wtxid Transaction::wtxid() const { return Wtxid::from_bytes(crypto::sha256d(serialize())); }

std::size_t Transaction::base_size() const {
  // Version and lock time take 4 bytes each, and each input adds 40 fixed bytes plus its script.
  std::size_t s = 4 + compact_size_len(inputs.size()) + compact_size_len(outputs.size()) + 4;
  for (const TxIn& in : inputs) s += 32 + 4 + var_size(in.script_sig.size()) + 4;
  for (const TxOut& o : outputs) s += o.encoded_size();
  return s;
}

std::size_t Transaction::total_size() const {
  std::size_t s = base_size();
  if (!has_witness()) return s;
  // Two bytes for the marker and the flag.
  s += 2;
  for (const TxIn& in : inputs) s += witness_size(in.witness);
  return s;
}

// Witness bytes count once and base bytes four times: a base of 100 and a total of 150 give a
// weight of 450.
std::uint64_t Transaction::weight() const { return 3 * std::uint64_t{base_size()} + total_size(); }

// Adding 3 rounds up, so a weight of 450 gives a vsize of 113.
std::uint64_t Transaction::vsize() const { return (weight() + 3) / 4; }

std::string Transaction::debug(bool alt) const {
  util::DebugStruct d("Transaction", alt);
  d.field("version", static_cast<std::int64_t>(version));
  d.field("lock_time", static_cast<std::uint64_t>(lock_time));
  d.field("input", inputs);
  d.field("output", outputs);
  return d.finish();
}

}  // namespace selvane::bitcoin
