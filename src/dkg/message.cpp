/*
 * Converts DkgMessage values to and from CBOR. Writing runs from serialize_dkg_message through
 * write_content, which writes the variant's field map, and write_round1_package, which writes the
 * nested FROST package. Reading runs from deserialize_dkg_message, which matches the variant name,
 * through read_content, which gathers the fields into a Fields record via read_field and its typed
 * readers. assemble then builds the variant from that record. The name and field tables are
 * indexed by the variant's position in DkgMessage, so both directions share one wire order.
 */
#include "dkg/message.h"

#include <array>
#include <span>
#include <string>

#include "frost/frost.h"

namespace selvane::dkg {
namespace {

using cbor::DecodeError;
using cbor::DecodeResult;
using cbor::Kind;
using cbor::Reader;
using cbor::Writer;

// Limits handed to the Reader in deserialize_dkg_message. read_signature also applies the
// 4096-byte bound to a signature's DER bytes, with its own error text.
constexpr std::size_t kMaxDepth = 256;
constexpr std::size_t kMaxStringLength = 4096;

// Indexed by DkgMessage::index(). variant_name reads it that way, and deserialize_dkg_message
// turns a matched name back into that index, so this order must stay that of the variant's
// alternatives.
constexpr std::array<std::string_view, 6> kVariantNames = {"Round1", "AckRound1", "Round2",
                                                           "AckRound2", "Round3", "AckRound3"};

// Field names of each variant, in declaration order.
constexpr std::string_view kRound1Fields[] = {"initiator", "context",   "nonce",
                                              "ephemeral_pub", "signature", "package"};
constexpr std::string_view kAckRound1Fields[] = {"initiator"};
constexpr std::string_view kRound2Fields[] = {"initiator", "target", "nonce", "package"};
constexpr std::string_view kAckRound2Fields[] = {"initiator", "target"};
constexpr std::string_view kRound3Fields[] = {"initiator", "signature"};
constexpr std::string_view kAckRound3Fields[] = {"initiator"};

// Same index as kVariantNames. read_content uses the order of each list for the array form and its
// names for the map form.
constexpr std::array<std::span<const std::string_view>, 6> kVariantFields = {
    kRound1Fields, kAckRound1Fields, kRound2Fields, kAckRound2Fields, kRound3Fields, kAckRound3Fields};

// Field names of the nested round-1 package and of its header, in the order write_round1_package
// writes them.
constexpr std::string_view kPackageFields[] = {"header", "commitment", "proof_of_knowledge"};
constexpr std::string_view kHeaderFields[] = {"version", "ciphersuite"};

// Texts naming what was expected, used in decode errors for a value of the wrong type or length.
constexpr std::string_view kSignatureExpected = "raw byte stream, that represents a DER encoded Signature";
constexpr std::string_view kPublicKeyExpected = "33 bytes compressed public key";

// A FROST error met while encoding becomes a value error carrying the FROST error's display text.
cbor::EncodeError encode_failure(const frost::FrostError& error) {
  return cbor::EncodeError{cbor::encode_error::Value{util::Message{error.display()}}};
}

// A FROST error met while decoding becomes a custom decode error at the offset where the offending
// value began.
DecodeError frost_failure(const frost::FrostError& error, std::size_t offset) {
  return DecodeError::custom(error.display(), offset);
}

// ---- writing ----------------------------------------------------------------

util::Result<void, cbor::EncodeError> write_round1_package(Writer& w, const frost::dkg::Round1Package& package) {
  // The caller has already written the "package" key, so this three-entry map is its value:
  // header, commitment and proof_of_knowledge.
  w.map(3);
  w.text("header").map(2);
  w.text("version").uint(frost::kSerializationVersion);
  w.text("ciphersuite").byte_array(frost::kCiphersuiteTag);
  // One array element per commitment point. If serialize_element fails on a point, the whole
  // encoding fails.
  w.text("commitment").array(package.commitment.size());
  for (const crypto::Point& point : package.commitment) {
    auto bytes = frost::serialize_element(point);
    if (!bytes) return encode_failure(bytes.error());
    w.byte_array(*bytes);
  }
  // The proof is written as a single byte array after its own serialization succeeds.
  auto proof = package.proof_of_knowledge.serialize();
  if (!proof) return encode_failure(proof.error());
  w.text("proof_of_knowledge").byte_array(*proof);
  return {};
}

util::Result<void, cbor::EncodeError> write_content(Writer& w, const DkgMessage& message) {
  return std::visit(
      [&w](const auto& m) -> util::Result<void, cbor::EncodeError> {
        using M = std::decay_t<decltype(m)>;
        // Each branch writes a map sized to the variant's field count, followed by exactly that
        // many key/value pairs, so the count and the pairs must change together. Identifiers,
        // context and keys go out through byte_array, and signatures as DER byte strings through
        // bytes.
        if constexpr (std::is_same_v<M, Round1>) {
          w.map(6);
          w.text("initiator").byte_array(m.initiator.serialize());
          w.text("context").byte_array(m.context);
          w.text("nonce").uint(m.nonce);
          w.text("ephemeral_pub").byte_array(m.ephemeral_pub.serialize());
          w.text("signature").bytes(m.signature.der());
          w.text("package");
          // Round1 is the only variant whose encoding can fail, and only through its package.
          return write_round1_package(w, m.package);
        } else if constexpr (std::is_same_v<M, Round2>) {
          w.map(4);
          w.text("initiator").byte_array(m.initiator.serialize());
          w.text("target").byte_array(m.target.serialize());
          w.text("nonce").uint(m.nonce);
          w.text("package").byte_array(m.package);
        } else if constexpr (std::is_same_v<M, AckRound2>) {
          w.map(2);
          w.text("initiator").byte_array(m.initiator.serialize());
          w.text("target").byte_array(m.target.serialize());
        } else if constexpr (std::is_same_v<M, Round3>) {
          w.map(2);
          w.text("initiator").byte_array(m.initiator.serialize());
          w.text("signature").bytes(m.signature.der());
        } else {
          w.map(1);
          w.text("initiator").byte_array(m.initiator.serialize());
        }
        return {};
      },
      message);
}

// ---- reading ----------------------------------------------------------------

// Every field any variant has; each variant fills its own.
struct Fields {
  std::optional<Identifier> initiator;
  std::optional<Identifier> target;
  std::optional<cbor::Bytes> context;
  std::optional<std::uint64_t> nonce;
  std::optional<crypto::PublicKey> ephemeral_pub;
  std::optional<crypto::EcdsaSignature> signature;
  // round1_package and round2_package are both read from the "package" key; read_field chooses
  // between them by variant.
  std::optional<frost::dkg::Round1Package> round1_package;
  std::optional<cbor::Bytes> round2_package;
};

// Invalid UTF-8 sequences become U+FFFD, as a lossy text conversion shows them.
std::string lossy_utf8(cbor::ByteSpan bytes) {
  std::string out;
  std::size_t i = 0;
  while (i < bytes.size()) {
    // Grows the candidate from one to four bytes until it is valid UTF-8 or would run past the
    // end, so the shortest valid prefix is kept. Example: for bytes 41 C3 A9 FF, 41 passes alone,
    // C3 fails at length 1 and C3 A9 passes at length 2. FF fails at length 1, and length 2 would
    // pass the end, so it becomes one replacement character.
    std::size_t length = 1;
    while (length <= 4 && i + length <= bytes.size() && !cbor::is_utf8(bytes.subspan(i, length))) ++length;
    if (length <= 4 && i + length <= bytes.size()) {
      out.append(reinterpret_cast<const char*>(bytes.data() + i), length);
      i += length;
    } else {
      // Only one input byte is consumed per replacement, so the next byte is tried afresh.
      out += "\xef\xbf\xbd";
      ++i;
    }
  }
  return out;
}

std::string unknown_variant_text(cbor::ByteSpan name) {
  // Lists every accepted name in wire order, e.g. unknown variant `Round4`, expected one of
  // `Round1`, `AckRound1`, and so on.
  std::string text = "unknown variant `" + lossy_utf8(name) + "`, expected one of ";
  for (std::size_t i = 0; i < kVariantNames.size(); ++i) {
    if (i > 0) text += ", ";
    text += "`" + std::string(kVariantNames[i]) + "`";
  }
  return text;
}

DecodeResult<Identifier> read_identifier(Reader& r) {
  const std::size_t start = r.offset();
  cbor::Bytes bytes = SELVANE_TRY(r.read_byte_seq("32 bytes"));
  // The length is checked after reading, so a wrong size is reported with the count found, e.g. 31
  // against "32 bytes", at the identifier's start offset.
  if (bytes.size() != 32) return util::err(DecodeError::invalid_length(bytes.size(), "32 bytes", start));
  auto id = Identifier::parse(bytes);
  if (!id) return util::err(frost_failure(id.error(), start));
  return *id;
}

DecodeResult<crypto::PublicKey> read_public_key(Reader& r) {
  const std::size_t start = r.offset();
  cbor::Bytes bytes = SELVANE_TRY(r.read_byte_seq(kPublicKeyExpected));
  // The length check comes first. The parse result and the leading byte must then both pass;
  // compressed SEC1 keys start with 0x02 or 0x03.
  if (bytes.size() != 33) return util::err(DecodeError::invalid_length(bytes.size(), kPublicKeyExpected, start));
  // Only the compressed form: the uncompressed one has other lengths anyway.
  auto key = crypto::PublicKey::parse(bytes);
  if (!key || (bytes[0] != 0x02 && bytes[0] != 0x03)) {
    return util::err(DecodeError::custom("invalid compressed public key", start));
  }
  return *key;
}

// A definite byte string only: an array is refused, and so is a string that
// would have to be gathered from chunks.
DecodeResult<crypto::EcdsaSignature> read_signature(Reader& r, cbor::ByteSpan payload) {
  const Kind kind = SELVANE_TRY(r.peek());
  const std::size_t start = r.offset();
  // The low five bits of a CBOR initial byte are its additional information, and 31 marks an
  // indefinite length. This relies on peek leaving the offset at the item, so that payload[start]
  // is its initial byte.
  if (kind == Kind::Bytes && (payload[start] & 0x1f) == 31) {
    return util::err(DecodeError::custom("indefinite-length signature", start));
  }
  cbor::Bytes der = SELVANE_TRY(r.read_bytes(kSignatureExpected));
  // A definite byte string longer than 4096 bytes is refused here with its own message.
  if (der.size() > kMaxStringLength) {
    return util::err(DecodeError::custom("signature longer than 4096 bytes", start));
  }
  auto signature = crypto::EcdsaSignature::from_der(der);
  if (!signature) return util::err(DecodeError::custom("malformed DER-encoded signature", start));
  return *signature;
}

DecodeResult<void> read_header(Reader& r) {
  std::uint8_t version = 0;
  std::array<std::uint8_t, 4> ciphersuite{};
  // The callback index follows kHeaderFields: 0 is version, anything else is ciphersuite.
  auto seen = SELVANE_TRY(r.read_fields(kHeaderFields, "struct Header", [&](std::size_t f) -> DecodeResult<void> {
    if (f == 0) {
      version = SELVANE_TRY(r.read_u8());
    } else {
      ciphersuite = SELVANE_TRY(r.read_byte_array<4>());
    }
    return {};
  }));
  SELVANE_TRY(cbor::require_fields(seen, kHeaderFields, r.offset()));
  // Once both fields are present, frost::check_header decides whether this version and ciphersuite
  // are accepted. Its error is reported at the offset just after the header.
  auto checked = frost::check_header(version, ciphersuite);
  if (!checked) return util::err(frost_failure(checked.error(), r.offset()));
  return {};
}

DecodeResult<frost::dkg::Round1Package> read_round1_package(Reader& r) {
  std::vector<crypto::Point> commitment;
  std::optional<frost::dkg::ProofOfKnowledge> proof;
  // Each commitment point (33 bytes) and the proof (64 bytes) is converted to FROST values as soon
  // as it is read, so a bad element is reported at its own start offset.
  auto seen = SELVANE_TRY(r.read_fields(kPackageFields, "struct Package", [&](std::size_t f) -> DecodeResult<void> {
    if (f == 0) return read_header(r);
    if (f == 1) {
      cbor::Container points = SELVANE_TRY(r.enter_array("a sequence"));
      while (SELVANE_TRY(r.next(points))) {
        const std::size_t start = r.offset();
        auto bytes = SELVANE_TRY(r.read_byte_array<33>());
        auto point = frost::deserialize_element(bytes);
        if (!point) return util::err(frost_failure(point.error(), start));
        commitment.push_back(*point);
      }
      return {};
    }
    // The remaining index, proof_of_knowledge.
    const std::size_t start = r.offset();
    auto bytes = SELVANE_TRY(r.read_byte_array<64>());
    auto parsed = frost::dkg::ProofOfKnowledge::deserialize(bytes);
    if (!parsed) return util::err(frost_failure(parsed.error(), start));
    proof = *parsed;
    return {};
  }));
  SELVANE_TRY(cbor::require_fields(seen, kPackageFields, r.offset()));
  return frost::dkg::Round1Package{std::move(commitment), *proof};
}

DecodeResult<void> read_field(Reader& r, cbor::ByteSpan payload, std::size_t variant, std::string_view name,
                              Fields& out) {
  // Each name maps to the same reader in every variant, except "package". That is a FROST round-1
  // package for variant 0 (Round1) and a plain byte sequence otherwise. Callers pass only names
  // from the variant's own list, so the last branch sees only "package", and only Round2 has it
  // besides Round1.
  if (name == "initiator") {
    out.initiator = SELVANE_TRY(read_identifier(r));
  } else if (name == "target") {
    out.target = SELVANE_TRY(read_identifier(r));
  } else if (name == "context") {
    out.context = SELVANE_TRY(r.read_byte_seq());
  } else if (name == "nonce") {
    out.nonce = SELVANE_TRY(r.read_u64());
  } else if (name == "ephemeral_pub") {
    out.ephemeral_pub = SELVANE_TRY(read_public_key(r));
  } else if (name == "signature") {
    out.signature = SELVANE_TRY(read_signature(r, payload));
  } else if (variant == 0) {
    out.round1_package = SELVANE_TRY(read_round1_package(r));
  } else {
    out.round2_package = SELVANE_TRY(r.read_byte_seq());
  }
  return {};
}

std::string content_description(std::size_t variant) {
  // E.g. variant 2 gives "struct variant DkgMessage::Round2", used as the expected text in errors.
  return "struct variant DkgMessage::" + std::string(kVariantNames[variant]);
}

// The variant's content: a map of named fields, or an array of the fields in
// declaration order.
DecodeResult<Fields> read_content(Reader& r, cbor::ByteSpan payload, std::size_t variant) {
  const auto names = kVariantFields[variant];
  const std::string expected = content_description(variant);
  Fields fields;
  // Array form: the fields are taken by position. If the array ends early, the error gives the
  // count read. A Round2 array of three elements reports invalid length 3, expected "struct
  // variant DkgMessage::Round2 with 4 elements".
  if (SELVANE_TRY(r.peek()) == Kind::Array) {
    const std::size_t start = r.offset();
    cbor::Container array = SELVANE_TRY(r.enter_array(expected));
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (!SELVANE_TRY(r.next(array))) {
        const std::string with = expected + " with " + std::to_string(names.size()) +
                                 (names.size() == 1 ? " element" : " elements");
        return util::err(DecodeError::invalid_length(i, with, start));
      }
      SELVANE_TRY(read_field(r, payload, variant, names[i], fields));
    }
    return fields;
  }
  // Map form: the callback index f selects the name in names, and require_fields then checks the
  // variant's fields against those seen.
  auto seen = SELVANE_TRY(r.read_fields(names, expected, [&](std::size_t f) {
    return read_field(r, payload, variant, names[f], fields);
  }));
  SELVANE_TRY(cbor::require_fields(seen, names, r.offset()));
  return fields;
}

// Dereferences every optional of the chosen variant. The array form has read each of them; the map
// form depends on require_fields for the same.
DkgMessage assemble(std::size_t variant, Fields&& f) {
  switch (variant) {
    case 0:
      return Round1{*f.initiator, std::move(*f.context), *f.nonce, *f.ephemeral_pub, *f.signature,
                    std::move(*f.round1_package)};
    case 1:
      return AckRound1{*f.initiator};
    case 2:
      return Round2{*f.initiator, *f.target, *f.nonce, std::move(*f.round2_package)};
    case 3:
      return AckRound2{*f.initiator, *f.target};
    case 4:
      return Round3{*f.initiator, *f.signature};
    default:
      return AckRound3{*f.initiator};
  }
}

}  // namespace

// The package is compared only through its commitment points and the proof's r and z.
bool operator==(const Round1& a, const Round1& b) {
  return a.initiator == b.initiator && a.context == b.context && a.nonce == b.nonce &&
         a.ephemeral_pub == b.ephemeral_pub && a.signature == b.signature &&
         a.package.commitment == b.package.commitment &&
         a.package.proof_of_knowledge.r == b.package.proof_of_knowledge.r &&
         a.package.proof_of_knowledge.z == b.package.proof_of_knowledge.z;
}

std::string_view variant_name(const DkgMessage& message) { return kVariantNames[message.index()]; }

util::Result<cbor::Bytes, cbor::EncodeError> serialize_dkg_message(const DkgMessage& message) {
  Writer w;
  // The outer form is a one-entry map from the variant name to the variant's content.
  w.map(1).text(variant_name(message));
  SELVANE_TRY(write_content(w, message));
  return w.take();
}

cbor::DecodeResult<DkgMessage> deserialize_dkg_message(cbor::ByteSpan payload) {
  Reader r(payload, kMaxDepth, kMaxStringLength);
  const std::size_t start = r.offset();
  cbor::Container top = SELVANE_TRY(r.enter_map("enum"));
  // Exactly one entry is allowed. A map with zero or two entries is reported as a map where an
  // enum was expected.
  if (top.remaining != std::uint64_t{1}) return util::err(DecodeError::invalid_type("map", "enum", start));
  SELVANE_TRY(r.next(top));
  const std::size_t name_start = r.offset();
  const cbor::ByteSpan name = SELVANE_TRY(r.read_key());
  const std::string_view name_text(reinterpret_cast<const char*>(name.data()), name.size());
  // kVariantNames.size() stands for "no match". Names are compared byte for byte, so a different
  // case or extra bytes make a name unknown.
  std::size_t variant = kVariantNames.size();
  for (std::size_t i = 0; i < kVariantNames.size(); ++i) {
    if (kVariantNames[i] == name_text) variant = i;
  }
  if (variant == kVariantNames.size()) {
    // The error points at the start of the name, not of the map.
    return util::err(DecodeError::custom(unknown_variant_text(name), name_start));
  }
  Fields fields = SELVANE_TRY(read_content(r, payload, variant));
  return assemble(variant, std::move(fields));
}

util::Result<std::optional<std::size_t>, cbor::EncodeError> encoded_package_size(const DkgMessage& message) {
  // The package is written alone into a fresh Writer, in the form it takes inside the message: a
  // map for Round1 and a byte_array for Round2. The size of the result is returned. Only the
  // Round1 path can fail.
  Writer w;
  if (const auto* round1 = std::get_if<Round1>(&message)) {
    SELVANE_TRY(write_round1_package(w, round1->package));
  } else if (const auto* round2 = std::get_if<Round2>(&message)) {
    w.byte_array(round2->package);
  } else {
    return std::optional<std::size_t>{};
  }
  return std::optional<std::size_t>{w.data().size()};
}

}  // namespace selvane::dkg
