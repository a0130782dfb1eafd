// CBOR forms of the session PSBT and the FROST key packages.
#include "crypto/secure.h"
#include "database/records.h"

#include <algorithm>

namespace selvane::database {
namespace {

using cbor::DecodeError;
using cbor::DecodeResult;
using cbor::Reader;
using cbor::Writer;

// Field names in the order the read_fields callbacks number them. The index f in each switch below
// is the position in the matching array, so reordering an array changes which branch reads which
// field.
constexpr std::string_view kPsbtFields[] = {"unsigned_tx", "version", "xpub",   "proprietary",
                                            "unknown",     "inputs",  "outputs"};
constexpr std::string_view kPsbtInputFields[] = {"non_witness_utxo", "witness_utxo",   "sighash_type",
                                                 "final_script_sig", "final_script_witness",
                                                 "tap_key_sig",      "proprietary",    "unknown"};
constexpr std::string_view kPsbtOutputFields[] = {"proprietary", "unknown"};
constexpr std::string_view kTxOutFields[] = {"value", "script_pubkey"};
constexpr std::string_view kHeaderFields[] = {"version", "ciphersuite"};
constexpr std::string_view kKeyPackageFields[] = {"header",          "identifier",    "signing_share",
                                                  "verifying_share", "verifying_key", "min_signers"};
constexpr std::string_view kPublicKeyPackageFields[] = {"header", "verifying_shares", "verifying_key"};

// The global-map key type for extended public keys; only a key's first byte is tested.
constexpr std::uint8_t kXpubKeyType = 0x01;

// ---- PSBT -----------------------------------------------------------------

bool is_xpub(const btc::Bytes& key) { return !key.empty() && key[0] == kXpubKeyType; }

// Writes the entries of `map` that `keep` selects. Key type 0x01 means a
// global xpub only in the global map: in an output it is the witness script.
template <class Keep>
void write_raw(Writer& w, const btc::RawMap& map, Keep keep) {
  // Counts the kept entries first, because a CBOR array header needs its length before the items.
  std::size_t n = 0;
  for (const auto& [key, value] : map) n += keep(key) ? 1 : 0;
  w.array(n);
  for (const auto& [key, value] : map) {
    // Each entry becomes a two-element array of key bytes and value bytes.
    if (keep(key)) w.array(2).bytes(key).bytes(value);
  }
}

// Keeps every entry. It serves the input and output maps, where no type 0x01 split applies.
void write_raw(Writer& w, const btc::RawMap& map) {
  write_raw(w, map, [](const btc::Bytes&) { return true; });
}

void write_proprietary(Writer& w, const btc::ProprietaryMap& map) {
  w.array(map.size());
  for (const auto& [key, value] : map) {
    // Four elements in a fixed order (prefix, subtype, key data, value), exactly as
    // read_proprietary expects them.
    w.array(4).bytes(key.prefix).uint(key.subtype).bytes(key.key_data).bytes(value);
  }
}

template <class T, class Write>
void write_optional(Writer& w, const std::optional<T>& value, Write write) {
  if (value) {
    write(*value);
  } else {
    // An absent value is written as CBOR null, which read_optional tests for with read_absent.
    w.null();
  }
}

// Decodes a sequence of [key, value] pairs into `map`, where a repeated key keeps the later value.
// Entries are added to what `map` already holds, which lets decode_psbt merge "xpub" and "unknown"
// into one map.
DecodeResult<void> read_raw(Reader& r, btc::RawMap& map) {
  cbor::Container entries = SELVANE_TRY(r.enter_array("a sequence"));
  while (SELVANE_TRY(r.next(entries))) {
    cbor::Container pair = SELVANE_TRY(r.enter_array("a key and a value"));
    // Each element's presence is checked before it is read, so a short pair reports whether
    // element 0 or 1 was missing.
    if (!SELVANE_TRY(r.next(pair))) return util::err(DecodeError::invalid_length(0, "a key and a value", r.offset()));
    cbor::Bytes key = SELVANE_TRY(r.read_bytes());
    if (!SELVANE_TRY(r.next(pair))) return util::err(DecodeError::invalid_length(1, "a key and a value", r.offset()));
    cbor::Bytes value = SELVANE_TRY(r.read_bytes());
    // A third element in a pair is rejected.
    if (SELVANE_TRY(r.next(pair))) return util::err(DecodeError::custom("too many elements in a key and a value", r.offset()));
    map[std::move(key)] = std::move(value);
  }
  return {};
}

DecodeResult<void> read_proprietary(Reader& r, btc::ProprietaryMap& map) {
  cbor::Container entries = SELVANE_TRY(r.enter_array("a sequence"));
  while (SELVANE_TRY(r.next(entries))) {
    cbor::Container entry = SELVANE_TRY(r.enter_array("a proprietary entry"));
    btc::ProprietaryKey key;
    cbor::Bytes value;
    // Reads the four elements by position; an entry that ends early fails with the index reached.
    for (int i = 0; i < 4; ++i) {
      if (!SELVANE_TRY(r.next(entry))) {
        return util::err(DecodeError::invalid_length(static_cast<std::size_t>(i), "a proprietary entry of 4 elements",
                                                     r.offset()));
      }
      switch (i) {
        case 0:
          key.prefix = SELVANE_TRY(r.read_bytes());
          break;
        case 1:
          key.subtype = SELVANE_TRY(r.read_u64());
          break;
        case 2:
          key.key_data = SELVANE_TRY(r.read_bytes());
          break;
        default:
          value = SELVANE_TRY(r.read_bytes());
          break;
      }
    }
    // A fifth element is rejected.
    if (SELVANE_TRY(r.next(entry))) return util::err(DecodeError::custom("too many elements in a proprietary entry", r.offset()));
    map[std::move(key)] = std::move(value);
  }
  return {};
}

template <class T, class Read>
DecodeResult<std::optional<T>> read_optional(Reader& r, Read read) {
  // An absent marker gives an empty optional; otherwise `read` decodes the value.
  if (SELVANE_TRY(r.read_absent())) return std::optional<T>{};
  return std::optional<T>{SELVANE_TRY(read())};
}

// A transaction in consensus form; the unsigned transaction has no witness
// form (which a transaction without inputs could be taken for).
DecodeResult<btc::Transaction> read_consensus_tx(Reader& r, bool allow_witness) {
  // The offset is taken before reading, so an error points at the start of the transaction bytes.
  const std::size_t start = r.offset();
  cbor::Bytes bytes = SELVANE_TRY(r.read_bytes());
  auto tx = btc::Transaction::parse(bytes, allow_witness);
  if (!tx) return util::err(DecodeError::custom("invalid transaction: " + tx.error().display(), start));
  return std::move(*tx);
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
  // Both fields must be present; a map missing either one is rejected.
  SELVANE_TRY(cbor::require_fields(seen, kTxOutFields, r.offset()));
  return out;
}

// Each witness item is a byte string; an empty array gives an empty witness.
DecodeResult<btc::Witness> read_witness(Reader& r) {
  btc::Witness out;
  cbor::Container items = SELVANE_TRY(r.enter_array("a sequence"));
  while (SELVANE_TRY(r.next(items))) out.push_back(SELVANE_TRY(r.read_bytes()));
  return out;
}

// All eight input fields must be present, since encode_psbt writes optional ones as null rather
// than leaving them out.
DecodeResult<btc::PsbtInput> read_psbt_input(Reader& r) {
  btc::PsbtInput in;
  auto seen = SELVANE_TRY(r.read_fields(kPsbtInputFields, "map", [&](std::size_t f) -> DecodeResult<void> {
    switch (f) {
      case 0:
        // The previous transaction may carry witness data, so witness form is allowed here but not
        // for the unsigned transaction.
        in.non_witness_utxo = SELVANE_TRY(read_optional<btc::Transaction>(r, [&] { return read_consensus_tx(r, true); }));
        break;
      case 1:
        in.witness_utxo = SELVANE_TRY(read_optional<btc::TxOut>(r, [&] { return read_tx_out(r); }));
        break;
      case 2:
        in.sighash_type = SELVANE_TRY(read_optional<std::uint32_t>(r, [&] { return r.read_u32(); }));
        break;
      case 3:
        in.final_script_sig = SELVANE_TRY(read_optional<btc::Script>(r, [&]() -> DecodeResult<btc::Script> {
          return btc::Script(SELVANE_TRY(r.read_bytes()));
        }));
        break;
      case 4:
        in.final_script_witness = SELVANE_TRY(read_optional<btc::Witness>(r, [&] { return read_witness(r); }));
        break;
      case 5:
        in.tap_key_sig = SELVANE_TRY(read_optional<btc::Bytes>(r, [&] { return r.read_bytes(); }));
        break;
      case 6:
        SELVANE_TRY(read_proprietary(r, in.proprietary));
        break;
      default:
        // Index 7, "unknown", fills the input's raw map.
        SELVANE_TRY(read_raw(r, in.other));
        break;
    }
    return {};
  }));
  SELVANE_TRY(cbor::require_fields(seen, kPsbtInputFields, r.offset()));
  return in;
}

DecodeResult<btc::PsbtOutput> read_psbt_output(Reader& r) {
  btc::PsbtOutput out;
  auto seen = SELVANE_TRY(r.read_fields(kPsbtOutputFields, "map", [&](std::size_t f) -> DecodeResult<void> {
    // Index 0 is "proprietary"; the only other field, "unknown", fills the raw map.
    if (f == 0) return read_proprietary(r, out.proprietary);
    return read_raw(r, out.other);
  }));
  SELVANE_TRY(cbor::require_fields(seen, kPsbtOutputFields, r.offset()));
  return out;
}

// ---- key packages ------------------------------------------------------------

// Encoding fails only on the identity, which has no byte form.
util::Result<std::array<std::uint8_t, 33>, frost::FrostError> element_bytes(const crypto::Point& p) {
  return frost::serialize_element(p);
}

void write_header(Writer& w) {
  // A two-field map of the serialization version and the 4-byte ciphersuite tag, the pair
  // read_header passes to check_header.
  w.map(2).text("version").uint(frost::kSerializationVersion).text("ciphersuite").byte_array(frost::kCiphersuiteTag);
}

DecodeError frost_failure(const frost::FrostError& error, std::size_t offset) {
  return DecodeError::custom(error.display(), offset);
}

// Accepts the header only when both fields are present and check_header approves them. A FROST
// error becomes a DecodeError at the current offset.
DecodeResult<void> read_header(Reader& r) {
  std::uint8_t version = 0;
  std::array<std::uint8_t, 4> ciphersuite{};
  auto seen = SELVANE_TRY(r.read_fields(kHeaderFields, "map", [&](std::size_t f) -> DecodeResult<void> {
    if (f == 0) {
      version = SELVANE_TRY(r.read_u8());
    } else {
      ciphersuite = SELVANE_TRY(r.read_byte_array<4>());
    }
    return {};
  }));
  SELVANE_TRY(cbor::require_fields(seen, kHeaderFields, r.offset()));
  auto checked = frost::check_header(version, ciphersuite);
  if (!checked) return util::err(frost_failure(checked.error(), r.offset()));
  return {};
}

DecodeResult<frost::Identifier> read_identifier(Reader& r) {
  const std::size_t start = r.offset();
  // An identifier must be exactly 32 bytes; a string of another length fails before parsing.
  auto bytes = SELVANE_TRY(r.read_byte_array<32>());
  auto id = frost::Identifier::parse(bytes);
  if (!id) return util::err(frost_failure(id.error(), start));
  return *id;
}

DecodeResult<crypto::Point> read_element(Reader& r) {
  const std::size_t start = r.offset();
  // Elements are 33-byte strings; deserialize_element turns down bytes that do not form an
  // element.
  auto bytes = SELVANE_TRY(r.read_byte_array<33>());
  auto point = frost::deserialize_element(bytes);
  if (!point) return util::err(frost_failure(point.error(), start));
  return *point;
}

DecodeResult<crypto::Scalar> read_secret_scalar(Reader& r) {
  const std::size_t start = r.offset();
  // The secret bytes are held in a SecretArray while they are turned into a scalar.
  crypto::SecretArray<32> bytes(SELVANE_TRY(r.read_byte_array<32>()));
  auto scalar = frost::deserialize_scalar(bytes.bytes());
  if (!scalar) return util::err(frost_failure(scalar.error(), start));
  return std::move(*scalar);
}

}  // namespace

// The global map `other` is written under two names: entries whose key starts with 0x01 go under
// "xpub" and the rest under "unknown". decode_psbt reads both back into `other`.
cbor::Bytes encode_psbt(const btc::Psbt& psbt) {
  Writer w;
  w.map(7);
  // Written without witness data, to match read_consensus_tx(r, false) on decode.
  w.text("unsigned_tx").bytes(psbt.unsigned_tx.serialize_without_witness());
  w.text("version");
  write_optional(w, psbt.version, [&](std::uint32_t v) { w.uint(v); });
  w.text("xpub");
  write_raw(w, psbt.other, is_xpub);
  w.text("proprietary");
  write_proprietary(w, psbt.proprietary);
  w.text("unknown");
  write_raw(w, psbt.other, [](const btc::Bytes& key) { return !is_xpub(key); });
  // One 8-field map per input and one 2-field map per output, in the order of the transaction's
  // inputs and outputs.
  w.text("inputs").array(psbt.inputs.size());
  for (const auto& in : psbt.inputs) {
    w.map(8);
    w.text("non_witness_utxo");
    // The full transaction, witness included, is kept for non_witness_utxo.
    write_optional(w, in.non_witness_utxo, [&](const btc::Transaction& tx) { w.bytes(tx.serialize()); });
    w.text("witness_utxo");
    write_optional(w, in.witness_utxo, [&](const btc::TxOut& out) {
      w.map(2).text("value").uint(out.value.to_sat()).text("script_pubkey").bytes(out.script_pubkey.bytes());
    });
    w.text("sighash_type");
    write_optional(w, in.sighash_type, [&](std::uint32_t v) { w.uint(v); });
    w.text("final_script_sig");
    write_optional(w, in.final_script_sig, [&](const btc::Script& s) { w.bytes(s.bytes()); });
    w.text("final_script_witness");
    write_optional(w, in.final_script_witness, [&](const btc::Witness& witness) {
      w.array(witness.size());
      for (const auto& item : witness) w.bytes(item);
    });
    w.text("tap_key_sig");
    write_optional(w, in.tap_key_sig, [&](const btc::Bytes& sig) { w.bytes(sig); });
    w.text("proprietary");
    write_proprietary(w, in.proprietary);
    w.text("unknown");
    write_raw(w, in.other);
  }
  w.text("outputs").array(psbt.outputs.size());
  for (const auto& out : psbt.outputs) {
    w.map(2).text("proprietary");
    write_proprietary(w, out.proprietary);
    w.text("unknown");
    write_raw(w, out.other);
  }
  return w.take();
}

cbor::DecodeResult<btc::Psbt> decode_psbt(cbor::ByteSpan bytes) {
  Reader r(bytes);
  btc::Psbt psbt;
  auto seen = SELVANE_TRY(r.read_fields(kPsbtFields, "map", [&](std::size_t f) -> DecodeResult<void> {
    switch (f) {
      case 0:
        psbt.unsigned_tx = SELVANE_TRY(read_consensus_tx(r, false));
        break;
      case 1:
        psbt.version = SELVANE_TRY(read_optional<std::uint32_t>(r, [&] { return r.read_u32(); }));
        break;
      case 2:
      // Fields 2 and 4 both fill `other`, rejoining the split that encode_psbt makes.
      case 4:
        SELVANE_TRY(read_raw(r, psbt.other));
        break;
      case 3:
        SELVANE_TRY(read_proprietary(r, psbt.proprietary));
        break;
      case 5: {
        cbor::Container inputs = SELVANE_TRY(r.enter_array("a sequence"));
        while (SELVANE_TRY(r.next(inputs))) psbt.inputs.push_back(SELVANE_TRY(read_psbt_input(r)));
        break;
      }
      default: {
        cbor::Container outputs = SELVANE_TRY(r.enter_array("a sequence"));
        while (SELVANE_TRY(r.next(outputs))) psbt.outputs.push_back(SELVANE_TRY(read_psbt_output(r)));
        break;
      }
    }
    return {};
  }));
  SELVANE_TRY(cbor::require_fields(seen, kPsbtFields, r.offset()));
  // Rejects a PSBT whose map counts differ from its transaction's; for example, 2 input maps for a
  // 3-input transaction fail.
  if (psbt.inputs.size() != psbt.unsigned_tx.inputs.size() ||
      psbt.outputs.size() != psbt.unsigned_tx.outputs.size()) {
    return util::err(DecodeError::custom("the PSBT maps do not match its unsigned transaction", r.offset()));
  }
  return psbt;
}

// Fails only when a verifying element has no byte form; the signing share is serialized into a
// SecretArray.
util::Result<cbor::Bytes, frost::FrostError> encode_key_package(const frost::KeyPackage& package) {
  const auto verifying_share = SELVANE_TRY(element_bytes(package.verifying_share));
  const auto verifying_key = SELVANE_TRY(element_bytes(package.verifying_key));
  crypto::SecretArray<32> share(frost::serialize_scalar(package.signing_share));
  Writer w(512);
  w.map(6).text("header");
  write_header(w);
  w.text("identifier").byte_array(package.identifier.serialize());
  w.text("signing_share").byte_array(share.bytes());
  w.text("verifying_share").byte_array(verifying_share);
  w.text("verifying_key").byte_array(verifying_key);
  // Written as a plain unsigned integer; decode_key_package requires it to fit 16 bits.
  w.text("min_signers").uint(package.min_signers);
  return w.take();
}

cbor::DecodeResult<frost::KeyPackage> decode_key_package(cbor::ByteSpan bytes) {
  Reader r(bytes);
  std::optional<frost::Identifier> identifier;
  crypto::Scalar signing_share;
  crypto::Point verifying_share, verifying_key;
  std::uint16_t min_signers = 0;
  auto seen = SELVANE_TRY(r.read_fields(kKeyPackageFields, "map", [&](std::size_t f) -> DecodeResult<void> {
    switch (f) {
      case 0:
        return read_header(r);
      case 1:
        identifier = SELVANE_TRY(read_identifier(r));
        break;
      case 2:
        signing_share = SELVANE_TRY(read_secret_scalar(r));
        break;
      case 3:
        verifying_share = SELVANE_TRY(read_element(r));
        break;
      case 4:
        verifying_key = SELVANE_TRY(read_element(r));
        break;
      default: {
        const std::size_t start = r.offset();
        const std::uint64_t value = SELVANE_TRY(r.read_u64());
        // min_signers is 16-bit, so any value above 65535 is rejected rather than truncated.
        if (value > 0xffff) return util::err(DecodeError::custom("integer too large", start));
        min_signers = static_cast<std::uint16_t>(value);
        break;
      }
    }
    return {};
  }));
  SELVANE_TRY(cbor::require_fields(seen, kKeyPackageFields, r.offset()));
  // Reached only after require_fields has passed for all six fields.
  return frost::KeyPackage{*identifier, std::move(signing_share), verifying_share, verifying_key, min_signers};
}

util::Result<cbor::Bytes, frost::FrostError> encode_public_key_package(const frost::PublicKeyPackage& package) {
  const auto verifying_key = SELVANE_TRY(element_bytes(package.verifying_key));
  Writer w;
  w.map(3).text("header");
  write_header(w);
  // Each share is keyed by its identifier's 32-byte serialization, and a share without a byte form
  // aborts the whole encoding.
  w.text("verifying_shares").map(package.verifying_shares.size());
  for (const auto& [id, share] : package.verifying_shares) {
    w.byte_array(id.serialize()).byte_array(SELVANE_TRY(element_bytes(share)));
  }
  w.text("verifying_key").byte_array(verifying_key);
  return w.take();
}

cbor::DecodeResult<frost::PublicKeyPackage> decode_public_key_package(cbor::ByteSpan bytes) {
  Reader r(bytes);
  frost::PublicKeyPackage package;
  auto seen = SELVANE_TRY(r.read_fields(kPublicKeyPackageFields, "map", [&](std::size_t f) -> DecodeResult<void> {
    switch (f) {
      case 0:
        return read_header(r);
      case 1: {
        cbor::Container shares = SELVANE_TRY(r.enter_map("map"));
        while (SELVANE_TRY(r.next(shares))) {
          const std::size_t start = r.offset();
          frost::Identifier id = SELVANE_TRY(read_identifier(r));
          crypto::Point share = SELVANE_TRY(read_element(r));
          // emplace reports an existing key, so a repeated identifier is rejected rather than
          // replacing the earlier share.
          if (!package.verifying_shares.emplace(id, share).second) {
            return util::err(DecodeError::custom("duplicate identifier in verifying_shares", start));
          }
        }
        break;
      }
      // Index 2, "verifying_key".
      default:
        package.verifying_key = SELVANE_TRY(read_element(r));
        break;
    }
    return {};
  }));
  SELVANE_TRY(cbor::require_fields(seen, kPublicKeyPackageFields, r.offset()));
  return package;
}

}  // namespace selvane::database
