#pragma once
// BIP 341 signature hashes of taproot key-path spends.
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "bitcoin/transaction.h"
#include "crypto/hash.h"
#include "util/error.h"
#include "util/result.h"

namespace selvane::bitcoin {

// The taproot hash types; Default signs like All but leaves no type byte
// after the 64-byte signature.
enum class SighashType : std::uint8_t {
  Default = 0x00,
  All = 0x01,
  None = 0x02,
  Single = 0x03,
  AllAnyoneCanPay = 0x81,
  NoneAnyoneCanPay = 0x82,
  SingleAnyoneCanPay = 0x83,
};
// The valid taproot hash type with this value, if any. 0x00 is valid here
// (an input's PSBT_IN_SIGHASH_TYPE may name it) but never as the byte after
// a signature: read signatures with split_taproot_signature.
std::optional<SighashType> taproot_sighash_type(std::uint32_t value);

// A BIP 340 signature of a taproot spend and the hash type it signs with.
struct TaprootSignature {
  std::array<std::uint8_t, 64> signature{};
  SighashType type = SighashType::Default;
  friend bool operator==(const TaprootSignature&, const TaprootSignature&) = default;
};

namespace taproot_signature_error {
using InvalidLength = util::Wrap<"InvalidLength", "a taproot signature has 64 or 65 bytes, not ", std::uint64_t>;
using InvalidSighashType =
    util::Wrap<"InvalidSighashType", "invalid sighash type byte after a taproot signature: ", std::uint64_t>;
}  // namespace taproot_signature_error

struct TaprootSignatureError
    : util::ErrorEnum<TaprootSignatureError, taproot_signature_error::InvalidLength,
                      taproot_signature_error::InvalidSighashType> {
  using ErrorEnum::ErrorEnum;
};

// Splits a signature as a taproot witness carries it (BIP 341): 64 bytes
// sign with Default; a 65th byte names any other valid hash type. An
// explicit 0x00 byte is refused, as consensus refuses it.
util::Result<TaprootSignature, TaprootSignatureError> split_taproot_signature(ByteSpan bytes);

namespace sighash_error {
struct IndexOutOfBounds {
  static constexpr std::string_view name = "IndexOutOfBounds";
  std::uint64_t index = 0, inputs = 0;
  std::string display() const;
  void debug_fields(util::DebugStruct& d) const { d.field("index", index).field("inputs_size", inputs); }
};
struct PrevoutsSize {
  static constexpr std::string_view name = "PrevoutsSize";
  std::uint64_t prevouts = 0, inputs = 0;
  std::string display() const;
  void debug_fields(util::DebugStruct& d) const { d.field("prevouts", prevouts).field("inputs_size", inputs); }
};
struct SingleWithoutOutput {
  static constexpr std::string_view name = "SingleWithoutOutput";
  std::uint64_t index = 0, outputs = 0;
  std::string display() const;
  void debug_fields(util::DebugStruct& d) const { d.field("index", index).field("outputs_size", outputs); }
};
using InvalidSighashType = util::Wrap<"InvalidSighashType", "invalid taproot sighash type: ", std::uint64_t>;
using InvalidAnnex = util::Unit<"InvalidAnnex", "annex does not begin with 0x50">;
}  // namespace sighash_error

// Failure to compute a taproot signature hash.
struct SighashError
    : util::ErrorEnum<SighashError, sighash_error::IndexOutOfBounds, sighash_error::PrevoutsSize,
                      sighash_error::SingleWithoutOutput, sighash_error::InvalidSighashType,
                      sighash_error::InvalidAnnex> {
  using ErrorEnum::ErrorEnum;
};

// Signature hashes of one transaction. The hashes over all previous outputs,
// sequences and outputs are computed once, on first use, so the hashes of
// every input together cost O(inputs + outputs).
class SighashCache {
 public:
  // prevouts: the outputs spent by every input, in input order.
  SighashCache(Transaction tx, std::vector<TxOut> prevouts);

  const Transaction& transaction() const { return tx_; }

  // The epoch byte 0x00 followed by the BIP 341 message (ext_flag 0) of a
  // key-path spend of input `index`; annex, when present, includes its 0x50
  // prefix.
  util::Result<Bytes, SighashError> taproot_key_spend_message(
      std::size_t index, SighashType type, std::optional<ByteSpan> annex = std::nullopt);
  // tagged_hash("TapSighash", message).
  util::Result<crypto::Digest, SighashError> taproot_key_spend_signature_hash(
      std::size_t index, SighashType type, std::optional<ByteSpan> annex = std::nullopt);

 private:
  struct Common {
    crypto::Digest prevouts, amounts, script_pubkeys, sequences, outputs;
  };
  const Common& common();

  Transaction tx_;
  std::vector<TxOut> prevouts_;
  std::optional<Common> common_;
};

}  // namespace selvane::bitcoin
