/*
 * Parses, writes, combines, finalizes and extracts partially signed transactions. Parsing checks
 * the magic prefix and reads the global map, which must hold a transaction with empty script sigs
 * and witnesses. It then reads one input map per transaction input and one output map per output,
 * each a run of key/value entries ended by a zero byte. Each entry is checked by its type: a few
 * types become typed fields, proprietary keys go to their own map, and every other entry,
 * validated or unknown, is kept raw in `other` so that serialize writes it back. serialize
 * rebuilds each map from its typed fields and raw entries in ascending key order.
 */
#include "bitcoin/psbt.h"

#include <secp256k1.h>

#include <algorithm>
#include <set>

#include "bitcoin/detail/secp.h"
#include "bitcoin/sighash.h"
#include "util/hex.h"

namespace selvane::bitcoin {
namespace {

// The prefix that parse compares and that serialize writes first.
constexpr std::uint8_t kMagic[5] = {0x70, 0x73, 0x62, 0x74, 0xff};

// Input key types that a finalizer clears: signing data of every kind
// (partial signatures, sighash type, scripts, BIP 32 paths, proof-of-reserves
// commitment, preimages, taproot signatures, leaf scripts, paths, internal
// key and merkle root, MuSig2 keys, nonces and partial signatures).
bool cleared_on_finalize(std::uint64_t type) {
  // Example: type 0x0e lies between the second and third ranges and is kept, while 0x13 and 0x1c
  // are cleared.
  return (type >= 0x02 && type <= 0x06) || (type >= 0x09 && type <= 0x0d) || (type >= 0x13 && type <= 0x18) ||
         (type >= 0x1a && type <= 0x1c);
}

struct Entry {
  Bytes key;    // full key: type then key data
  std::uint64_t type = 0;
  ByteSpan key_data;
  Bytes value;
};

PsbtError invalid_key(std::string_view where, std::uint64_t type) {
  return psbt_error::InvalidKey{util::Message(std::string(where) + " type " + std::to_string(type))};
}
PsbtError invalid_value(std::string_view where, std::uint64_t type) {
  return psbt_error::InvalidValue{util::Message(std::string(where) + " type " + std::to_string(type))};
}

// Reads one map: entries until the 0x00 separator. Duplicate keys fail.
util::Result<std::vector<Entry>, PsbtError> read_map(Reader& r) {
  // Each key and each value is a compact-size length followed by that many bytes; a zero key
  // length is the separator, so a real key always holds at least its type.
  std::vector<Entry> entries;
  std::set<Bytes> seen;
  while (true) {
    auto key_len = r.compact_size();
    if (!key_len) return PsbtError{std::move(key_len).error()};
    if (*key_len == 0) break;
    auto key = r.take(*key_len);
    if (!key) return PsbtError{std::move(key).error()};
    auto value = r.var_bytes();
    if (!value) return PsbtError{std::move(value).error()};
    Entry e;
    e.key.assign(key->begin(), key->end());
    Reader kr(e.key);
    auto type = kr.compact_size();
    // A type that cannot be read from the key's own bytes, such as a lone 0xfd, makes the key
    // invalid.
    if (!type) return PsbtError{psbt_error::InvalidKey{util::Message("malformed key type")}};
    e.type = *type;
    e.key_data = ByteSpan(e.key).subspan(kr.position());
    e.value = std::move(*value);
    // Duplicates are judged on the whole key, so one type may repeat with different key data, as
    // partial signatures under different public keys do.
    if (!seen.insert(e.key).second) return PsbtError{psbt_error::DuplicateKey{util::Message(util::to_hex(e.key))}};
    entries.push_back(std::move(e));
  }
  // key_data views point into e.key, which moved with its entry; rebuild them.
  for (Entry& e : entries) {
    Reader kr(e.key);
    (void)kr.compact_size();
    e.key_data = ByteSpan(e.key).subspan(kr.position());
  }
  return entries;
}

// Key data layout: a length-prefixed prefix, a compact-size subtype, then free key bytes; any
// failure is reported as an invalid proprietary key.
util::Result<ProprietaryKey, PsbtError> parse_proprietary(ByteSpan key_data) {
  Reader r(key_data);
  auto prefix = r.var_bytes();
  if (!prefix) return invalid_key("proprietary", psbt_type::kProprietary);
  auto subtype = r.compact_size();
  if (!subtype) return invalid_key("proprietary", psbt_type::kProprietary);
  ProprietaryKey k;
  k.prefix = std::move(*prefix);
  k.subtype = *subtype;
  ByteSpan rest = key_data.subspan(r.position());
  k.key_data.assign(rest.begin(), rest.end());
  return k;
}

// Rebuilds the full key in that same layout, preceded by the proprietary type byte.
Bytes proprietary_key_bytes(const ProprietaryKey& k) {
  Bytes out{psbt_type::kProprietary};
  write_var_bytes(out, k.prefix);
  write_compact_size(out, k.subtype);
  write_bytes(out, k.key_data);
  return out;
}

// Checks for a compressed or uncompressed length first, then requires libsecp256k1 to parse the
// bytes as a public key.
bool valid_pubkey(ByteSpan key) {
  if (key.size() != 33 && key.size() != 65) return false;
  secp256k1_pubkey pk;
  return secp256k1_ec_pubkey_parse(detail::secp_context(), &pk, key.data(), key.size()) == 1;
}

// Fingerprint and path: 4 bytes, then 4 per derivation step.
bool valid_key_origin(ByteSpan value) { return value.size() >= 4 && value.size() % 4 == 0; }

bool valid_schnorr_sig(ByteSpan sig) { return split_taproot_signature(sig).has_value(); }

// Leaf hashes then key origin (BIP 371).
bool valid_tap_key_origin(ByteSpan value) {
  // Bounds the count against the remaining bytes before multiplying, so take is only asked for
  // hashes that can actually be present.
  Reader r(value);
  auto n = r.compact_size();
  if (!n || *n > r.remaining() / 32) return false;
  if (!r.take(*n * 32)) return false;
  return valid_key_origin(value.subspan(r.position()));
}

// The leaves, in depth-first order, must rebuild exactly one complete tree:
// completed subtrees are kept as a stack of depths, and two siblings at the
// same depth merge into their parent.
bool valid_tap_tree(ByteSpan value) {
  // Example: depths 1, 2, 2 give the stack [1], then [1, 2], then [1, 2, 2], which merges to [1,
  // 1] and then to [0], one complete tree. Depths 1, 1, 1 complete the tree after two leaves, so
  // the third leaf is refused. A single leaf at depth 0 is itself a complete tree.
  if (value.empty()) return false;
  Reader r(value);
  std::vector<int> open;
  while (r.remaining() > 0) {
    auto depth = r.u8();
    auto leaf_version = r.u8();
    // Refuses a depth above 128, a leaf version with its low bit set, and a leaf whose script is
    // truncated.
    if (!depth || !leaf_version || *depth > 128 || (*leaf_version & 1) != 0) return false;
    if (!r.var_bytes()) return false;
    if (open.size() == 1 && open.back() == 0) return false;  // a leaf after the complete tree
    open.push_back(*depth);
    while (open.size() >= 2 && open[open.size() - 1] == open[open.size() - 2]) {
      const int sibling_depth = open.back();
      // Two depth-0 subtrees have no parent to merge into.
      if (sibling_depth == 0) return false;
      open.pop_back();
      open.back() = sibling_depth - 1;
    }
  }
  return open.size() == 1 && open.back() == 0;
}

util::Result<Witness, DecodeError> parse_witness(ByteSpan value) {
  Reader r(value);
  std::uint64_t n = SELVANE_TRY(r.compact_size());
  // Every item needs at least its length byte, so a count above the remaining bytes cannot be met
  // and is refused before reserving.
  if (n > r.remaining()) return DecodeError{decode_error::UnexpectedEnd{}};
  Witness w;
  w.reserve(n);
  for (std::uint64_t i = 0; i < n; ++i) w.push_back(SELVANE_TRY(r.var_bytes()));
  // The value must hold the witness and nothing else.
  SELVANE_TRY(r.finish());
  return w;
}

Bytes witness_bytes(const Witness& w) {
  Bytes out;
  write_compact_size(out, w.size());
  for (const Bytes& item : w) write_var_bytes(out, item);
  return out;
}

util::Result<void, PsbtError> parse_input(std::vector<Entry> entries, PsbtInput& in) {
  constexpr std::string_view where = "input";
  // Entries that end in continue go to typed fields or the proprietary map; those that break,
  // whether validated here or of an unknown type, fall through to the raw map. read_map has
  // already refused duplicate keys, so each typed field is set at most once per map.
  for (Entry& e : entries) {
    const bool bare = e.key_data.empty();
    switch (e.type) {
      case psbt_type::kInNonWitnessUtxo: {
        if (!bare) return invalid_key(where, e.type);
        auto tx = Transaction::parse(e.value);
        if (!tx) return PsbtError{std::move(tx).error()};
        in.non_witness_utxo = std::move(*tx);
        continue;
      }
      case psbt_type::kInWitnessUtxo: {
        if (!bare) return invalid_key(where, e.type);
        auto out = TxOut::parse(e.value);
        if (!out) return PsbtError{std::move(out).error()};
        in.witness_utxo = std::move(*out);
        continue;
      }
      case 0x02:  // partial signature, keyed by public key
        if (!valid_pubkey(e.key_data)) return invalid_key(where, e.type);
        break;
      case psbt_type::kInSighashType: {
        if (!bare) return invalid_key(where, e.type);
        if (e.value.size() != 4) return invalid_value(where, e.type);
        Reader r(e.value);
        // Cannot fail, because the value was checked to be four bytes.
        in.sighash_type = *r.u32le();
        continue;
      }
      case 0x04:  // redeem script
      case 0x05:  // witness script
      case 0x09:  // proof-of-reserves commitment
        if (!bare) return invalid_key(where, e.type);
        break;
      case 0x06:  // BIP 32 path, keyed by public key
        if (!valid_pubkey(e.key_data)) return invalid_key(where, e.type);
        if (!valid_key_origin(e.value)) return invalid_value(where, e.type);
        break;
      case psbt_type::kInFinalScriptSig:
        if (!bare) return invalid_key(where, e.type);
        in.final_script_sig = Script(std::move(e.value));
        continue;
      case psbt_type::kInFinalScriptWitness: {
        if (!bare) return invalid_key(where, e.type);
        auto w = parse_witness(e.value);
        if (!w) return PsbtError{std::move(w).error()};
        in.final_script_witness = std::move(*w);
        continue;
      }
      case 0x0a:  // RIPEMD-160 preimage
      case 0x0c:  // HASH160 preimage
        if (e.key_data.size() != 20) return invalid_key(where, e.type);
        break;
      case 0x0b:  // SHA-256 preimage
      case 0x0d:  // HASH256 preimage
        if (e.key_data.size() != 32) return invalid_key(where, e.type);
        break;
      case psbt_type::kInTapKeySig:
        if (!bare) return invalid_key(where, e.type);
        if (!valid_schnorr_sig(e.value)) return invalid_value(where, e.type);
        in.tap_key_sig = std::move(e.value);
        continue;
      case 0x14:  // script-path signature, keyed by x-only key and leaf hash
        if (e.key_data.size() != 64) return invalid_key(where, e.type);
        if (!valid_schnorr_sig(e.value)) return invalid_value(where, e.type);
        break;
      case 0x15: {  // leaf script, keyed by control block
        std::size_t n = e.key_data.size();
        // A control block is 33 bytes plus 32 per path hash, with at most 128 hashes: 65 bytes is
        // one hash, while 50 bytes is refused.
        if (n < 33 || (n - 33) % 32 != 0 || (n - 33) / 32 > 128) return invalid_key(where, e.type);
        if (e.value.empty()) return invalid_value(where, e.type);
        break;
      }
      case 0x16:  // taproot BIP 32 path, keyed by x-only key
        if (e.key_data.size() != 32) return invalid_key(where, e.type);
        if (!valid_tap_key_origin(e.value)) return invalid_value(where, e.type);
        break;
      case 0x17:  // taproot internal key
      case 0x18:  // taproot merkle root
        if (!bare) return invalid_key(where, e.type);
        if (e.value.size() != 32) return invalid_value(where, e.type);
        break;
      case psbt_type::kProprietary: {
        ProprietaryKey k = SELVANE_TRY(parse_proprietary(e.key_data));
        in.proprietary.emplace(std::move(k), std::move(e.value));
        continue;
      }
      default:
        break;
    }
    in.other.emplace(std::move(e.key), std::move(e.value));
  }
  return {};
}

util::Result<void, PsbtError> parse_output(std::vector<Entry> entries, PsbtOutput& out) {
  constexpr std::string_view where = "output";
  for (Entry& e : entries) {
    const bool bare = e.key_data.empty();
    // Output key types have their own numbering, and only proprietary keys leave the raw map.
    switch (e.type) {
      case 0x00:  // redeem script
      case 0x01:  // witness script
        if (!bare) return invalid_key(where, e.type);
        break;
      case 0x02:  // BIP 32 path, keyed by public key
        if (!valid_pubkey(e.key_data)) return invalid_key(where, e.type);
        if (!valid_key_origin(e.value)) return invalid_value(where, e.type);
        break;
      case 0x05:  // taproot internal key
        if (!bare) return invalid_key(where, e.type);
        if (e.value.size() != 32) return invalid_value(where, e.type);
        break;
      case 0x06:  // taproot tree
        if (!bare) return invalid_key(where, e.type);
        if (!valid_tap_tree(e.value)) return invalid_value(where, e.type);
        break;
      case 0x07:  // taproot BIP 32 path, keyed by x-only key
        if (e.key_data.size() != 32) return invalid_key(where, e.type);
        if (!valid_tap_key_origin(e.value)) return invalid_value(where, e.type);
        break;
      case psbt_type::kProprietary: {
        ProprietaryKey k = SELVANE_TRY(parse_proprietary(e.key_data));
        out.proprietary.emplace(std::move(k), std::move(e.value));
        continue;
      }
      default:
        break;
    }
    out.other.emplace(std::move(e.key), std::move(e.value));
  }
  return {};
}

bool is_unsigned(const Transaction& tx) {
  return std::all_of(tx.inputs.begin(), tx.inputs.end(),
                     [](const TxIn& in) { return in.script_sig.empty() && in.witness.empty(); });
}

// Entries of one map about to be written; typed and proprietary entries own
// their encoded key and value, the raw ones are borrowed from the map.
class MapWriter {
 public:
  // A typed key is just its one type byte, with no key data.
  void typed(std::uint8_t type, Bytes value) {
    owned_.push_back({Bytes{type}, std::move(value)});
  }
  void add(const ProprietaryMap& proprietary, const RawMap& other) {
    // The maps passed here must outlive the next write, which reads their entries through these
    // pointers and views.
    for (const auto& [k, v] : proprietary) prop_.push_back({proprietary_key_bytes(k), &v});
    for (const auto& [k, v] : other) refs_.push_back({k, v});
  }
  // Writes every entry in ascending key order, then the separator.
  void write(Bytes& out) {
    // Views into owned_ and prop_ are taken only here, once this map's typed and add calls are
    // done and those vectors no longer grow.
    for (const auto& [k, v] : owned_) refs_.push_back({k, v});
    for (const auto& [k, v] : prop_) refs_.push_back({k, *v});
    // Sorts by whole-key bytes, so the order in which typed calls are made does not matter.
    std::sort(refs_.begin(), refs_.end(), [](const auto& a, const auto& b) {
      return std::lexicographical_compare(a.first.begin(), a.first.end(), b.first.begin(), b.first.end());
    });
    for (const auto& [k, v] : refs_) {
      write_var_bytes(out, k);
      write_var_bytes(out, v);
    }
    out.push_back(0x00);
    // Clearing lets one writer serve every map of a PSBT in turn.
    owned_.clear();
    prop_.clear();
    refs_.clear();
  }

 private:
  std::vector<std::pair<Bytes, Bytes>> owned_;
  std::vector<std::pair<Bytes, const Bytes*>> prop_;
  std::vector<std::pair<ByteSpan, ByteSpan>> refs_;
};

template <class T>
void fill(std::optional<T>& mine, const std::optional<T>& theirs) {
  // Our value is kept when set; theirs only fills a gap.
  if (!mine && theirs) mine = theirs;
}

template <class M>
void merge(M& mine, const M& theirs) {
  // emplace leaves an existing key untouched, so on a conflict our value wins.
  for (const auto& [k, v] : theirs) mine.emplace(k, v);
}

}  // namespace

const Bytes* PsbtInput::find_proprietary(const ProprietaryKey& key) const {
  auto it = proprietary.find(key);
  return it == proprietary.end() ? nullptr : &it->second;
}

void PsbtInput::clear_signing_data() {
  tap_key_sig.reset();
  sighash_type.reset();
  // Resets the typed signing fields, then erases raw entries by the type read from their key; a
  // key whose type cannot be read is kept. UTXOs, final scripts and proprietary entries stay.
  std::erase_if(other, [](const auto& kv) {
    Reader r(kv.first);
    auto type = r.compact_size();
    return type && cleared_on_finalize(*type);
  });
}

const Bytes* PsbtOutput::find_proprietary(const ProprietaryKey& key) const {
  auto it = proprietary.find(key);
  return it == proprietary.end() ? nullptr : &it->second;
}

util::Result<Psbt, PsbtError> Psbt::from_unsigned_tx(Transaction tx) {
  if (!is_unsigned(tx)) return PsbtError{psbt_error::UnsignedTxHasScriptSigs{}};
  Psbt p;
  // Creates one empty input map per transaction input and one empty output map per output, the
  // same shape parse produces.
  p.inputs.resize(tx.inputs.size());
  p.outputs.resize(tx.outputs.size());
  p.unsigned_tx = std::move(tx);
  return p;
}

util::Result<Psbt, PsbtError> Psbt::parse(ByteSpan bytes) {
  if (bytes.size() < 5 || !std::equal(bytes.begin(), bytes.begin() + 5, kMagic))
    return PsbtError{psbt_error::InvalidMagic{}};
  Reader r(bytes.subspan(5));
  Psbt p;
  bool have_tx = false;
  for (Entry& e : SELVANE_TRY(read_map(r))) {
    const bool bare = e.key_data.empty();
    switch (e.type) {
      case psbt_type::kGlobalUnsignedTx: {
        if (!bare) return invalid_key("global", e.type);
        // Witness serialization is not allowed here, and is_unsigned then also rejects any script
        // sig.
        auto tx = Transaction::parse(e.value, /*allow_witness=*/false);
        if (!tx) return PsbtError{std::move(tx).error()};
        if (!is_unsigned(*tx)) return PsbtError{psbt_error::UnsignedTxHasScriptSigs{}};
        p.unsigned_tx = std::move(*tx);
        have_tx = true;
        continue;
      }
      case psbt_type::kGlobalXpub:
        // The key data is a 78-byte serialized extended key, and the value is its key origin.
        if (e.key_data.size() != 78) return invalid_key("global", e.type);
        if (!valid_key_origin(e.value)) return invalid_value("global", e.type);
        break;
      case psbt_type::kGlobalVersion: {
        if (!bare) return invalid_key("global", e.type);
        if (e.value.size() != 4) return invalid_value("global", e.type);
        Reader vr(e.value);
        std::uint32_t v = *vr.u32le();
        // Only version 0 is accepted; it is kept so that serialize writes it back.
        if (v != 0) return PsbtError{psbt_error::UnsupportedVersion{v}};
        p.version = v;
        continue;
      }
      case psbt_type::kProprietary: {
        ProprietaryKey k = SELVANE_TRY(parse_proprietary(e.key_data));
        p.proprietary.emplace(std::move(k), std::move(e.value));
        continue;
      }
      default:
        break;
    }
    p.other.emplace(std::move(e.key), std::move(e.value));
  }
  // The transaction may appear anywhere in the global map, but it must appear.
  if (!have_tx) return PsbtError{psbt_error::MissingUnsignedTx{}};

  p.inputs.resize(p.unsigned_tx.inputs.size());
  for (std::size_t i = 0; i < p.inputs.size(); ++i) {
    // Running out of bytes before every input has a map gets its own error instead of read_map's
    // end-of-data failure.
    if (r.remaining() == 0) return PsbtError{psbt_error::InputCountMismatch{}};
    SELVANE_TRY(parse_input(SELVANE_TRY(read_map(r)), p.inputs[i]));
    const auto& nwu = p.inputs[i].non_witness_utxo;
    // A full previous transaction must hash to the txid that the matching input spends.
    if (nwu && nwu->txid() != p.unsigned_tx.inputs[i].previous_output.txid)
      return PsbtError{psbt_error::NonWitnessUtxoMismatch{i}};
  }
  p.outputs.resize(p.unsigned_tx.outputs.size());
  for (std::size_t i = 0; i < p.outputs.size(); ++i) {
    if (r.remaining() == 0) return PsbtError{psbt_error::OutputCountMismatch{}};
    SELVANE_TRY(parse_output(SELVANE_TRY(read_map(r)), p.outputs[i]));
  }
  // Bytes after the last output map, such as extra maps, fail as trailing data.
  if (r.remaining() != 0) return PsbtError{DecodeError{decode_error::TrailingData{r.remaining()}}};
  return p;
}

Bytes Psbt::serialize() const {
  Bytes out(kMagic, kMagic + 5);
  MapWriter w;
  // Written without witnesses, matching what parse accepts; the order of entries comes from
  // MapWriter's sort, not from the order of these calls.
  w.typed(psbt_type::kGlobalUnsignedTx, unsigned_tx.serialize_without_witness());
  if (version) {
    Bytes v;
    write_u32le(v, *version);
    w.typed(psbt_type::kGlobalVersion, std::move(v));
  }
  w.add(proprietary, other);
  w.write(out);
  for (const PsbtInput& in : inputs) {
    if (in.non_witness_utxo) w.typed(psbt_type::kInNonWitnessUtxo, in.non_witness_utxo->serialize());
    if (in.witness_utxo) {
      Bytes v;
      in.witness_utxo->encode(v);
      w.typed(psbt_type::kInWitnessUtxo, std::move(v));
    }
    if (in.sighash_type) {
      Bytes v;
      write_u32le(v, *in.sighash_type);
      w.typed(psbt_type::kInSighashType, std::move(v));
    }
    if (in.final_script_sig) w.typed(psbt_type::kInFinalScriptSig, in.final_script_sig->bytes());
    if (in.final_script_witness) w.typed(psbt_type::kInFinalScriptWitness, witness_bytes(*in.final_script_witness));
    if (in.tap_key_sig) w.typed(psbt_type::kInTapKeySig, *in.tap_key_sig);
    w.add(in.proprietary, in.other);
    w.write(out);
  }
  for (const PsbtOutput& o : outputs) {
    w.add(o.proprietary, o.other);
    w.write(out);
  }
  return out;
}

util::Result<void, PsbtError> Psbt::combine(const Psbt& theirs) {
  // Both sides must share the same transaction and the same map counts. Nothing in theirs
  // overwrites ours: typed fields only fill gaps, and maps keep our entries on key conflicts.
  if (unsigned_tx != theirs.unsigned_tx || inputs.size() != theirs.inputs.size() ||
      outputs.size() != theirs.outputs.size())
    return PsbtError{psbt_error::UnsignedTxMismatch{}};
  fill(version, theirs.version);
  merge(proprietary, theirs.proprietary);
  merge(other, theirs.other);
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    PsbtInput& a = inputs[i];
    const PsbtInput& b = theirs.inputs[i];
    fill(a.non_witness_utxo, b.non_witness_utxo);
    fill(a.witness_utxo, b.witness_utxo);
    fill(a.sighash_type, b.sighash_type);
    fill(a.final_script_sig, b.final_script_sig);
    fill(a.final_script_witness, b.final_script_witness);
    fill(a.tap_key_sig, b.tap_key_sig);
    merge(a.proprietary, b.proprietary);
    merge(a.other, b.other);
    // When the merged input is final, its leftover signing data is dropped, as in
    // finalize_key_path.
    if (a.is_final()) a.clear_signing_data();
  }
  for (std::size_t i = 0; i < outputs.size(); ++i) {
    merge(outputs[i].proprietary, theirs.outputs[i].proprietary);
    merge(outputs[i].other, theirs.outputs[i].other);
  }
  return {};
}

util::Result<TxOut, PsbtError> Psbt::spent_output(std::size_t index) const {
  if (inputs.size() != unsigned_tx.inputs.size()) return PsbtError{psbt_error::InputCountMismatch{}};
  if (index >= inputs.size()) return PsbtError{psbt_error::MissingUtxo{index}};
  const PsbtInput& in = inputs[index];
  // Prefers witness_utxo; otherwise takes the output at the spent vout of the full previous
  // transaction, refused when vout is past its outputs.
  if (in.witness_utxo) return *in.witness_utxo;
  if (in.non_witness_utxo) {
    std::uint32_t vout = unsigned_tx.inputs[index].previous_output.vout;
    if (vout >= in.non_witness_utxo->outputs.size()) return PsbtError{psbt_error::UtxoOutOfBounds{index}};
    return in.non_witness_utxo->outputs[vout];
  }
  return PsbtError{psbt_error::MissingUtxo{index}};
}

// Example: spent outputs of 10000 and 5000 sat against outputs of 14000 give a fee of 1000;
// outputs of 16000 give NegativeFee.
util::Result<Amount, PsbtError> Psbt::fee() const {
  Amount in_total, out_total;
  if (inputs.size() != unsigned_tx.inputs.size()) return PsbtError{psbt_error::InputCountMismatch{}};
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    TxOut spent = SELVANE_TRY(spent_output(i));
    auto sum = in_total.checked_add(spent.value);
    if (!sum) return PsbtError{psbt_error::FeeOverflow{}};
    in_total = *sum;
  }
  for (const TxOut& o : unsigned_tx.outputs) {
    auto sum = out_total.checked_add(o.value);
    if (!sum) return PsbtError{psbt_error::FeeOverflow{}};
    out_total = *sum;
  }
  auto fee = in_total.checked_sub(out_total);
  if (!fee) return PsbtError{psbt_error::NegativeFee{}};
  return *fee;
}

// All or nothing: one input without a witness UTXO yields nullopt.
std::optional<std::vector<TxOut>> Psbt::witness_prevouts() const {
  std::vector<TxOut> out;
  out.reserve(inputs.size());
  for (const PsbtInput& in : inputs) {
    if (!in.witness_utxo) return std::nullopt;
    out.push_back(*in.witness_utxo);
  }
  return out;
}

// Every input is tried and every failure collected, so one call reports all problems; inputs that
// pass are finalized even when others fail. An input with a sighash type set must match the type
// carried in its signature.
util::Result<void, std::vector<FinalizeError>> Psbt::finalize_key_path() {
  std::vector<FinalizeError> errors;
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    PsbtInput& in = inputs[i];
    if (in.is_final()) {
      in.clear_signing_data();
      continue;
    }
    if (!in.witness_utxo) {
      errors.emplace_back(finalize_error::MissingWitnessUtxo{i});
      continue;
    }
    if (!in.witness_utxo->script_pubkey.is_p2tr()) {
      errors.emplace_back(finalize_error::NotTaproot{i});
      continue;
    }
    if (!in.tap_key_sig) {
      errors.emplace_back(finalize_error::MissingTapKeySig{i});
      continue;
    }
    auto signature = split_taproot_signature(*in.tap_key_sig);
    if (!signature) {
      errors.emplace_back(finalize_error::InvalidTapKeySig{i});
      continue;
    }
    if (in.sighash_type && *in.sighash_type != static_cast<std::uint32_t>(signature->type)) {
      errors.emplace_back(finalize_error::SighashTypeMismatch{i});
      continue;
    }
    // A key-path spend witness is the single signature element, copied before clear_signing_data
    // resets tap_key_sig.
    in.final_script_witness = Witness{*in.tap_key_sig};
    in.clear_signing_data();
  }
  if (!errors.empty()) return errors;
  return {};
}

Transaction Psbt::extract_tx_unchecked() const {
  Transaction tx = unsigned_tx;
  // Bounded by both counts; only inputs with a final script sig or witness change.
  for (std::size_t i = 0; i < tx.inputs.size() && i < inputs.size(); ++i) {
    if (inputs[i].final_script_sig) tx.inputs[i].script_sig = *inputs[i].final_script_sig;
    if (inputs[i].final_script_witness) tx.inputs[i].witness = *inputs[i].final_script_witness;
  }
  return tx;
}

util::Result<Transaction, ExtractTxError> Psbt::extract_tx(std::uint64_t max_fee_rate_sat_per_kwu) const {
  auto fee = this->fee();
  if (!fee) {
    const PsbtError& e = fee.error();
    // A negative fee becomes SendingTooMuch and an overflow becomes FeeOverflow; any other
    // failure, such as a missing UTXO, becomes MissingInputValue.
    if (e.is<psbt_error::NegativeFee>()) return ExtractTxError{extract_tx_error::SendingTooMuch{}};
    if (e.is<psbt_error::FeeOverflow>()) return ExtractTxError{extract_tx_error::FeeOverflow{}};
    return ExtractTxError{extract_tx_error::MissingInputValue{}};
  }
  Transaction tx = extract_tx_unchecked();
  std::uint64_t scaled;
  // Overflow saturates instead of wrapping, so a huge fee still reads as a high rate. Example: a
  // fee of 1000 sat over weight 400 is 2500 sat per kwu.
  if (__builtin_mul_overflow(fee->sat, std::uint64_t{1000}, &scaled)) scaled = UINT64_MAX;
  std::uint64_t rate = scaled / tx.weight();
  if (rate > max_fee_rate_sat_per_kwu) return ExtractTxError{extract_tx_error::AbsurdFeeRate{rate}};
  return tx;
}

}  // namespace selvane::bitcoin
