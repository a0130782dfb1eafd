/*
 * Plain value types with defaulted equality and, where declared, defaulted ordering; they carry no
 * validation apart from the 32-byte length check on HashId. Txid and BlockHash share one template
 * and differ only by tag, so neither converts to the other. The debug methods accept a flag they
 * ignore and build readable strings, with hashes printed in reversed hex.
 */
#pragma once
// Stand-ins for the Bitcoin primitives the records hold, shaped like them,
// until the bitcoin library is available here. Only data: the store needs
// nothing else of them.
#include <array>
#include <compare>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "util/hex.h"

namespace selvane::database::interim_btc {

using Bytes = std::vector<std::uint8_t>;

// Tag is only used to make distinct types; it is never instantiated.
template <class Tag>
class HashId {
 public:
  using Array = std::array<std::uint8_t, 32>;
  constexpr HashId() = default;
  static constexpr HashId from_bytes(const Array& bytes) { return HashId(bytes); }
  // Returns nullopt for any length other than 32 rather than truncating or padding the input.
  static std::optional<HashId> from_bytes(std::span<const std::uint8_t> bytes) {
    if (bytes.size() != 32) return std::nullopt;
    Array a{};
    for (std::size_t i = 0; i < 32; ++i) a[i] = bytes[i];
    return HashId(a);
  }
  const Array& bytes() const { return bytes_; }
  // Prints the bytes in reverse order; the bool parameter is ignored.
  std::string debug(bool = false) const { return util::to_hex_reversed(bytes_); }
  // The defaulted ordering compares the array byte by byte from index 0.
  friend constexpr auto operator<=>(const HashId&, const HashId&) = default;
  friend constexpr bool operator==(const HashId&, const HashId&) = default;

 private:
  // The constructor is private, so a value comes either from from_bytes or from the default of
  // all-zero bytes.
  constexpr explicit HashId(const Array& b) : bytes_(b) {}
  Array bytes_{};
};
using Txid = HashId<struct TxidTag>;
using BlockHash = HashId<struct BlockHashTag>;

struct OutPoint {
  Txid txid;
  std::uint32_t vout = 0;
  std::string debug(bool = false) const { return txid.debug() + ":" + std::to_string(vout); }
  // Orders by txid first and then by vout.
  friend auto operator<=>(const OutPoint&, const OutPoint&) = default;
  friend bool operator==(const OutPoint&, const OutPoint&) = default;
};

struct Amount {
  std::uint64_t sat = 0;
  static constexpr Amount from_sat(std::uint64_t s) { return Amount{s}; }
  constexpr std::uint64_t to_sat() const { return sat; }
  std::string debug(bool = false) const { return std::to_string(sat) + " SAT"; }
  friend constexpr auto operator<=>(const Amount&, const Amount&) = default;
  friend constexpr bool operator==(const Amount&, const Amount&) = default;
};

class Script {
 public:
  Script() = default;
  explicit Script(Bytes bytes) : bytes_(std::move(bytes)) {}
  const Bytes& bytes() const { return bytes_; }
  std::string debug(bool = false) const { return "Script(" + util::to_hex(bytes_) + ")"; }
  friend auto operator<=>(const Script&, const Script&) = default;
  friend bool operator==(const Script&, const Script&) = default;

 private:
  Bytes bytes_;
};

using Witness = std::vector<Bytes>;

struct TxIn {
  OutPoint previous_output;
  Script script_sig;
  std::uint32_t sequence = 0xffffffff;
  Witness witness;
  // Only equality is defaulted here; TxIn, TxOut and Transaction have no ordering.
  friend bool operator==(const TxIn&, const TxIn&) = default;
};

struct TxOut {
  Amount value;
  Script script_pubkey;
  std::string debug(bool = false) const {
    return "TxOut { value: " + value.debug() + ", script_pubkey: " + script_pubkey.debug() + " }";
  }
  friend bool operator==(const TxOut&, const TxOut&) = default;
};

struct Transaction {
  std::int32_t version = 2;
  std::vector<TxIn> inputs;
  std::vector<TxOut> outputs;
  std::uint32_t lock_time = 0;
  // Returns a fixed word and shows none of the fields.
  std::string debug(bool = false) const { return "Transaction"; }
  friend bool operator==(const Transaction&, const Transaction&) = default;
};

}  // namespace selvane::database::interim_btc
