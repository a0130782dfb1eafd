#pragma once
// Transactions (BIP 141 serialisation), their ids, weight and virtual size.
#include <compare>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "bitcoin/amount.h"
#include "bitcoin/encode.h"
#include "bitcoin/hash_types.h"
#include "bitcoin/script.h"

namespace selvane::bitcoin {

// A reference to an output: the txid of its transaction and its index.
struct OutPoint {
  Txid txid;
  std::uint32_t vout = 0;

  // "txid:vout", the txid in display order.
  std::string display() const;
  std::string debug(bool = false) const { return display(); }

  friend auto operator<=>(const OutPoint&, const OutPoint&) = default;
  friend bool operator==(const OutPoint&, const OutPoint&) = default;
};

// The witness stack of one input (BIP 141): a list of byte strings.
using Witness = std::vector<Bytes>;

inline constexpr std::uint32_t kSequenceFinal = 0xffffffff;
// Sequence of an input that opts into replacement and has no relative lock.
inline constexpr std::uint32_t kSequenceEnableRbfNoLocktime = 0xfffffffd;

struct TxIn {
  OutPoint previous_output;
  Script script_sig;
  std::uint32_t sequence = kSequenceFinal;
  Witness witness;

  std::string debug(bool alt = false) const;
  friend bool operator==(const TxIn&, const TxIn&) = default;
};

struct TxOut {
  Amount value;
  Script script_pubkey;

  void encode(Bytes& out) const;
  static util::Result<TxOut, DecodeError> decode(Reader& r);
  // Exactly one encoded output, nothing after it.
  static util::Result<TxOut, DecodeError> parse(ByteSpan bytes);
  std::size_t encoded_size() const;

  std::string debug(bool alt = false) const;
  friend bool operator==(const TxOut&, const TxOut&) = default;
};

struct Transaction {
  std::int32_t version = 2;
  std::vector<TxIn> inputs;
  std::vector<TxOut> outputs;
  std::uint32_t lock_time = 0;

  // Whether any input carries a witness (then the serialisation is BIP 144's).
  bool has_witness() const;

  // Serialisation with witnesses when there are any.
  Bytes serialize() const;
  // The legacy serialisation (the one the txid commits to).
  Bytes serialize_without_witness() const;
  void encode(Bytes& out, bool with_witness) const;

  // Decodes one transaction. With allow_witness true an empty input list is
  // the BIP 144 marker, as Bitcoin Core reads it: a legacy transaction with
  // outputs but no inputs cannot be read this way, and some bytes are both a
  // witness transaction and a legacy one without inputs. With allow_witness
  // false only the legacy form is read (a PSBT's unsigned transaction), so
  // such bytes give the transaction without inputs.
  static util::Result<Transaction, DecodeError> decode(Reader& r, bool allow_witness = true);
  // Exactly one transaction, nothing after it.
  static util::Result<Transaction, DecodeError> parse(ByteSpan bytes, bool allow_witness = true);

  Txid txid() const;
  Wtxid wtxid() const;
  // Sizes in bytes of the legacy and the full serialisation.
  std::size_t base_size() const;
  std::size_t total_size() const;
  // BIP 141 weight: 3 x base size + total size.
  std::uint64_t weight() const;
  // Weight / 4, rounded up.
  std::uint64_t vsize() const;

  std::string debug(bool alt = false) const;
  friend bool operator==(const Transaction&, const Transaction&) = default;
};

}  // namespace selvane::bitcoin

template <>
struct std::hash<selvane::bitcoin::OutPoint> {
  std::size_t operator()(const selvane::bitcoin::OutPoint& o) const noexcept {
    return std::hash<selvane::bitcoin::Txid>{}(o.txid) ^ (std::size_t{o.vout} * 0x9e3779b97f4a7c15ULL);
  }
};
