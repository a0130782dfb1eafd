/*
 * Builds the BIP 341 key-path signature message and its TapSighash hash for one input, and splits
 * a witness signature into its 64 bytes and a hash type. SighashCache owns the transaction and the
 * outputs its inputs spend. Each message call first checks the type, the index, the prevout count
 * and the annex. Only then does it ask common() for the five whole-transaction digests, which are
 * hashed once and reused for every later input.
 */
#include "bitcoin/sighash.h"

#include <algorithm>

namespace selvane::bitcoin {

// A value above 0xff, such as 0x101, is refused rather than cut down to 0x01.
std::optional<SighashType> taproot_sighash_type(std::uint32_t value) {
  switch (value) {
    case 0x00: case 0x01: case 0x02: case 0x03: case 0x81: case 0x82: case 0x83:
      return static_cast<SighashType>(value);
    default:
      return std::nullopt;
  }
}

util::Result<TaprootSignature, TaprootSignatureError> split_taproot_signature(ByteSpan bytes) {
  if (bytes.size() != 64 && bytes.size() != 65)
    return TaprootSignatureError{taproot_signature_error::InvalidLength{bytes.size()}};
  TaprootSignature sig;
  std::copy_n(bytes.begin(), 64, sig.signature.begin());
  // With 65 bytes the last byte must be a valid type other than Default: 0x83 is kept, while 0x00
  // and 0x04 are refused.
  if (bytes.size() == 65) {
    auto type = taproot_sighash_type(bytes[64]);
    if (!type || *type == SighashType::Default)
      return TaprootSignatureError{taproot_signature_error::InvalidSighashType{bytes[64]}};
    sig.type = *type;
  }
  return sig;
}

namespace sighash_error {
std::string IndexOutOfBounds::display() const {
  return "input index " + std::to_string(index) + " out of range for a transaction of " +
         std::to_string(inputs) + " inputs";
}
std::string PrevoutsSize::display() const {
  return std::to_string(prevouts) + " previous outputs given for a transaction of " + std::to_string(inputs) +
         " inputs";
}
std::string SingleWithoutOutput::display() const {
  return "SIGHASH_SINGLE for input " + std::to_string(index) + " without an output at that index (" +
         std::to_string(outputs) + " outputs)";
}
}  // namespace sighash_error

SighashCache::SighashCache(Transaction tx, std::vector<TxOut> prevouts)
    : tx_(std::move(tx)), prevouts_(std::move(prevouts)) {}

const SighashCache::Common& SighashCache::common() {
  // Only the constructor sets the members, so the digests cached on the first call stay valid for
  // every later input.
  if (common_) return *common_;
  crypto::Sha256 prevouts, amounts, spks, sequences, outputs;
  Bytes buf;
  for (const TxIn& in : tx_.inputs) {
    buf.clear();
    write_bytes(buf, in.previous_output.txid.bytes());
    write_u32le(buf, in.previous_output.vout);
    prevouts.update(buf);
    buf.clear();
    write_u32le(buf, in.sequence);
    sequences.update(buf);
  }
  // The caller has already checked that prevouts_ holds one entry per input before this runs.
  for (const TxOut& o : prevouts_) {
    buf.clear();
    write_u64le(buf, o.value.sat);
    amounts.update(buf);
    buf.clear();
    write_var_bytes(buf, o.script_pubkey.bytes());
    spks.update(buf);
  }
  for (const TxOut& o : tx_.outputs) {
    buf.clear();
    o.encode(buf);
    outputs.update(buf);
  }
  common_ = Common{prevouts.finish(), amounts.finish(), spks.finish(), sequences.finish(), outputs.finish()};
  return *common_;
}

util::Result<Bytes, SighashError> SighashCache::taproot_key_spend_message(std::size_t index, SighashType type,
                                                                          std::optional<ByteSpan> annex) {
  const std::uint8_t ht = static_cast<std::uint8_t>(type);
  if (!taproot_sighash_type(ht)) return SighashError{sighash_error::InvalidSighashType{ht}};
  if (index >= tx_.inputs.size())
    return SighashError{sighash_error::IndexOutOfBounds{index, tx_.inputs.size()}};
  if (prevouts_.size() != tx_.inputs.size())
    return SighashError{sighash_error::PrevoutsSize{prevouts_.size(), tx_.inputs.size()}};
  if (annex && (annex->empty() || (*annex)[0] != 0x50)) return SighashError{sighash_error::InvalidAnnex{}};
  // Worked split: 0x83 sets anyone_can_pay and single; 0x00 and 0x01 set neither flag, so both
  // commit to all outputs.
  const bool anyone_can_pay = (ht & 0x80) != 0;
  const std::uint8_t output_type = ht & 0x03;
  const bool single = output_type == 0x03;
  const bool none = output_type == 0x02;
  // SINGLE signs the output at the input's own index, so that output must exist.
  if (single && index >= tx_.outputs.size())
    return SighashError{sighash_error::SingleWithoutOutput{index, tx_.outputs.size()}};

  Bytes m;
  m.reserve(213);
  m.push_back(0x00);  // epoch
  m.push_back(ht);
  // A version of -1 is written as its 32-bit pattern, ff ff ff ff.
  write_u32le(m, static_cast<std::uint32_t>(tx_.version));
  write_u32le(m, tx_.lock_time);
  if (!anyone_can_pay) {
    const Common& c = common();
    write_bytes(m, c.prevouts);
    write_bytes(m, c.amounts);
    write_bytes(m, c.script_pubkeys);
    write_bytes(m, c.sequences);
  }
  // With ANYONECANPAY and ALL, this is the only call to common().
  if (!none && !single) write_bytes(m, common().outputs);
  // ext_flag is 0 for a key-path spend, so this byte is either 0 or 1.
  m.push_back(annex ? 1 : 0);  // spend type: ext_flag 0, annex bit
  // ANYONECANPAY replaces the input index with this input's own outpoint, amount, script pubkey
  // and sequence.
  if (anyone_can_pay) {
    const TxIn& in = tx_.inputs[index];
    write_bytes(m, in.previous_output.txid.bytes());
    write_u32le(m, in.previous_output.vout);
    write_u64le(m, prevouts_[index].value.sat);
    write_var_bytes(m, prevouts_[index].script_pubkey.bytes());
    write_u32le(m, in.sequence);
  } else {
    write_u32le(m, static_cast<std::uint32_t>(index));
  }
  if (annex) {
    Bytes a;
    // The annex is hashed together with its compact-size length prefix.
    write_var_bytes(a, *annex);
    write_bytes(m, crypto::sha256(a));
  }
  if (single) {
    Bytes o;
    tx_.outputs[index].encode(o);
    write_bytes(m, crypto::sha256(o));
  }
  return m;
}

util::Result<crypto::Digest, SighashError> SighashCache::taproot_key_spend_signature_hash(
    std::size_t index, SighashType type, std::optional<ByteSpan> annex) {
  Bytes m = SELVANE_TRY(taproot_key_spend_message(index, type, annex));
  return crypto::tagged_hash("TapSighash", m);
}

}  // namespace selvane::bitcoin
