#pragma once
// Partially signed transactions, version 0 (BIP 174), with the taproot
// fields of BIP 371 kept as they arrive.
//
// The fields this code reads or writes are typed members; every other entry
// (BIP 32 paths, scripts, partial signatures, taproot script-path data,
// unknown types) is kept byte for byte in `other`, keyed by its full key.
// Serialisation writes each map in ascending order of the key bytes.
#include <compare>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "bitcoin/amount.h"
#include "bitcoin/encode.h"
#include "bitcoin/transaction.h"
#include "util/error.h"
#include "util/result.h"

namespace selvane::bitcoin {

// Key of a proprietary entry (type 0xFC): an identifier prefix, a subtype
// and key data, ordered in that order bytewise.
struct ProprietaryKey {
  Bytes prefix;
  std::uint64_t subtype = 0;
  Bytes key_data;

  friend auto operator<=>(const ProprietaryKey&, const ProprietaryKey&) = default;
  friend bool operator==(const ProprietaryKey&, const ProprietaryKey&) = default;
};

using ProprietaryMap = std::map<ProprietaryKey, Bytes>;
// Full key (type, then key data) to value.
using RawMap = std::map<Bytes, Bytes>;

// Key types this code interprets.
namespace psbt_type {
inline constexpr std::uint8_t kGlobalUnsignedTx = 0x00;
inline constexpr std::uint8_t kGlobalXpub = 0x01;
inline constexpr std::uint8_t kGlobalVersion = 0xfb;
inline constexpr std::uint8_t kProprietary = 0xfc;
inline constexpr std::uint8_t kInNonWitnessUtxo = 0x00;
inline constexpr std::uint8_t kInWitnessUtxo = 0x01;
inline constexpr std::uint8_t kInSighashType = 0x03;
inline constexpr std::uint8_t kInFinalScriptSig = 0x07;
inline constexpr std::uint8_t kInFinalScriptWitness = 0x08;
inline constexpr std::uint8_t kInTapKeySig = 0x13;
}  // namespace psbt_type

struct PsbtInput {
  std::optional<Transaction> non_witness_utxo;
  std::optional<TxOut> witness_utxo;
  std::optional<std::uint32_t> sighash_type;
  std::optional<Script> final_script_sig;
  std::optional<Witness> final_script_witness;
  // BIP 340 signature of a key-path spend: 64 bytes, or 65 with a
  // non-default hash type byte.
  std::optional<Bytes> tap_key_sig;
  ProprietaryMap proprietary;
  RawMap other;

  const Bytes* find_proprietary(const ProprietaryKey& key) const;
  // Whether a final script sig or witness is present.
  bool is_final() const { return final_script_sig.has_value() || final_script_witness.has_value(); }
  // Leaves what a finalized input holds (BIP 174): the utxos, the final
  // fields, proprietary and unknown entries. Signatures, sighash type,
  // scripts, paths, preimages and the taproot signing data go.
  void clear_signing_data();
  friend bool operator==(const PsbtInput&, const PsbtInput&) = default;
};

struct PsbtOutput {
  ProprietaryMap proprietary;
  RawMap other;

  const Bytes* find_proprietary(const ProprietaryKey& key) const;
  friend bool operator==(const PsbtOutput&, const PsbtOutput&) = default;
};

namespace psbt_error {
using InvalidMagic = util::Unit<"InvalidMagic", "invalid PSBT magic bytes">;
using Decode = util::Wrap<"Decode", "PSBT decoding error: ", DecodeError>;
using MissingUnsignedTx = util::Unit<"MissingUnsignedTx", "PSBT has no unsigned transaction">;
using UnsignedTxHasScriptSigs =
    util::Unit<"UnsignedTxHasScriptSigs", "the unsigned transaction has script sigs or witnesses">;
using DuplicateKey = util::Wrap<"DuplicateKey", "duplicate PSBT key: ", util::Message>;
using InvalidKey = util::Wrap<"InvalidKey", "invalid PSBT key: ", util::Message>;
using InvalidValue = util::Wrap<"InvalidValue", "invalid PSBT value: ", util::Message>;
using UnsupportedVersion = util::Wrap<"UnsupportedVersion", "unsupported PSBT version: ", std::uint64_t>;
using InputCountMismatch =
    util::Unit<"InputCountMismatch", "the input maps do not match the inputs of the unsigned transaction">;
using OutputCountMismatch =
    util::Unit<"OutputCountMismatch", "the output maps do not match the outputs of the unsigned transaction">;
using NonWitnessUtxoMismatch =
    util::Wrap<"NonWitnessUtxoMismatch", "non-witness utxo does not match the outpoint of input ", std::uint64_t>;
using UnsignedTxMismatch =
    util::Unit<"UnsignedTxMismatch", "cannot combine PSBTs of different unsigned transactions">;
using MissingUtxo = util::Wrap<"MissingUtxo", "no witness or non-witness utxo for input ", std::uint64_t>;
using UtxoOutOfBounds =
    util::Wrap<"UtxoOutOfBounds", "spent output index beyond the non-witness utxo of input ", std::uint64_t>;
using NegativeFee = util::Unit<"NegativeFee", "PSBT has a negative fee">;
using FeeOverflow = util::Unit<"FeeOverflow", "fee overflow">;
}  // namespace psbt_error

struct PsbtError
    : util::ErrorEnum<PsbtError, psbt_error::InvalidMagic, psbt_error::Decode, psbt_error::MissingUnsignedTx,
                      psbt_error::UnsignedTxHasScriptSigs, psbt_error::DuplicateKey, psbt_error::InvalidKey,
                      psbt_error::InvalidValue, psbt_error::UnsupportedVersion, psbt_error::InputCountMismatch,
                      psbt_error::OutputCountMismatch, psbt_error::NonWitnessUtxoMismatch,
                      psbt_error::UnsignedTxMismatch, psbt_error::MissingUtxo, psbt_error::UtxoOutOfBounds,
                      psbt_error::NegativeFee, psbt_error::FeeOverflow> {
  using ErrorEnum::ErrorEnum;
};

namespace extract_tx_error {
// The rate in satoshis per 1000 weight units.
using AbsurdFeeRate = util::Wrap<"AbsurdFeeRate", "An absurdly high fee rate of ", std::uint64_t>;
using MissingInputValue =
    util::Unit<"MissingInputValue", "an input lacks its value (no witness or non-witness utxo)">;
using SendingTooMuch = util::Unit<"SendingTooMuch", "the outputs are worth more than the inputs">;
using FeeOverflow = util::Unit<"FeeOverflow", "fee overflow">;
}  // namespace extract_tx_error

// Failure to extract the network transaction from a PSBT.
struct ExtractTxError
    : util::ErrorEnum<ExtractTxError, extract_tx_error::AbsurdFeeRate, extract_tx_error::MissingInputValue,
                      extract_tx_error::SendingTooMuch, extract_tx_error::FeeOverflow> {
  using ErrorEnum::ErrorEnum;
};

namespace finalize_error {
using MissingWitnessUtxo = util::Wrap<"MissingWitnessUtxo", "missing witness utxo for input ", std::uint64_t>;
using NotTaproot =
    util::Wrap<"NotTaproot", "only taproot key-path spends can be finalized; not one: input ", std::uint64_t>;
using MissingTapKeySig = util::Wrap<"MissingTapKeySig", "missing taproot key-path signature for input ", std::uint64_t>;
using InvalidTapKeySig = util::Wrap<"InvalidTapKeySig", "invalid taproot key-path signature for input ", std::uint64_t>;
using SighashTypeMismatch = util::Wrap<"SighashTypeMismatch",
                                       "the signature's sighash type is not the PSBT sighash type of input ", std::uint64_t>;
}  // namespace finalize_error

// Why one input could not be finalized.
struct FinalizeError : util::ErrorEnum<FinalizeError, finalize_error::MissingWitnessUtxo, finalize_error::NotTaproot,
                                       finalize_error::MissingTapKeySig, finalize_error::InvalidTapKeySig,
                                       finalize_error::SighashTypeMismatch> {
  using ErrorEnum::ErrorEnum;
};

// The ceiling of extraction: 25,000 sat/vB, in satoshis per 1000 weight units.
inline constexpr std::uint64_t kMaxFeeRateSatPerKwu = 6'250'000;

struct Psbt {
  Transaction unsigned_tx;
  std::optional<std::uint32_t> version;  // only 0 is accepted
  ProprietaryMap proprietary;
  RawMap other;  // global entries: xpubs, unknown types
  std::vector<PsbtInput> inputs;
  std::vector<PsbtOutput> outputs;

  // A PSBT with empty maps; the transaction must have no script sigs and no witnesses.
  static util::Result<Psbt, PsbtError> from_unsigned_tx(Transaction tx);
  // Parses the binary form, refusing everything BIP 174 and BIP 371 forbid.
  static util::Result<Psbt, PsbtError> parse(ByteSpan bytes);
  Bytes serialize() const;

  // Adds the entries of `other`, a PSBT of the same unsigned transaction;
  // where both hold a key, this PSBT's value stays. An input that is final
  // in either keeps only what a finalized input holds.
  util::Result<void, PsbtError> combine(const Psbt& other);

  // The output that input `index` spends: its witness utxo, else the spent
  // output of its non-witness utxo. A PSBT whose input maps do not match its
  // transaction (possible only when built by hand) fails here and in fee().
  util::Result<TxOut, PsbtError> spent_output(std::size_t index) const;
  // Inputs' values minus outputs' values.
  util::Result<Amount, PsbtError> fee() const;
  // The witness utxos of all inputs, or nullopt when one lacks it.
  std::optional<std::vector<TxOut>> witness_prevouts() const;

  // Finalizes every input that is not final yet as a taproot key-path
  // spend: the witness becomes the key-path signature and the signing data
  // is cleared (of inputs already final too). A signature whose hash type
  // is not the input's sighash type, when one is set, is refused. The
  // errors name every input that could not be finalized.
  util::Result<void, std::vector<FinalizeError>> finalize_key_path();

  // The network transaction with the final script sigs and witnesses,
  // refused when its fee rate (fee x 1000 / weight, rounded down, in
  // satoshis per 1000 weight units) is above `max_fee_rate_sat_per_kwu`.
  util::Result<Transaction, ExtractTxError> extract_tx(
      std::uint64_t max_fee_rate_sat_per_kwu = kMaxFeeRateSatPerKwu) const;
  // The network transaction without any fee check.
  Transaction extract_tx_unchecked() const;

  friend bool operator==(const Psbt&, const Psbt&) = default;
};

}  // namespace selvane::bitcoin
