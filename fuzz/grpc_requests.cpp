// Request messages of the gRPC service as a client sends them: the first
// byte picks one of the request types of selvane.Selvane, the rest is its
// wire form, decoded as the router decodes it; then the fields that the
// handlers turn into the server's own types go through those conversions.
// Properties: nothing fails hard; an accepted message written back out is
// accepted again and reads the same; every conversion that succeeds gives a
// value whose own written form converts back to it.
#include <google/protobuf/descriptor.h>
#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>
#include <google/protobuf/message.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "bitcoin/hash_types.h"
#include "bitcoin/psbt.h"
#include "database/conversions.h"
#include "dkg/message.h"
#include "driver/fuzz_check.h"
#include "frost/identifier.h"
#include "proto/selvane.pb.h"
#include "rpc/detail/decode.h"
#include "util/ids.h"

using namespace selvane;

namespace {

// The request types in the order the service first names them.
std::vector<const google::protobuf::Descriptor*> request_types() {
  // The service is looked up through the file that declares Empty, so Selvane must be declared in
  // that same .proto file.
  const auto* service = ::selvane::Empty::descriptor()->file()->FindServiceByName("Selvane");
  std::vector<const google::protobuf::Descriptor*> types;
  for (int i = 0; i < service->method_count(); ++i) {
    const auto* type = service->method(i)->input_type();
    // Several methods can take the same input type; keeping only its first occurrence gives each
    // type one slot, so no type is picked more often because more methods take it.
    if (std::find(types.begin(), types.end(), type) == types.end()) types.push_back(type);
  }
  return types;
}

// Deterministic serialization fixes the order of map entries, so equal messages give equal bytes;
// the entry point relies on this when it compares written forms as strings. Trim hands back the
// unused buffer, so out holds exactly the written bytes.
std::string deterministic_bytes(const google::protobuf::Message& message) {
  std::string out;
  google::protobuf::io::StringOutputStream stream(&out);
  google::protobuf::io::CodedOutputStream coded(&stream);
  coded.SetSerializationDeterministic(true);
  FUZZ_CHECK(message.SerializeToCodedStream(&coded));
  coded.Trim();
  return out;
}

std::span<const std::uint8_t> span_of(const std::string& bytes) {
  return {reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()};
}

// A session id is accepted exactly when the input is 32 bytes long, and then its bytes must be the
// input's bytes.
void session_id(const std::string& bytes) {
  auto id = util::parse_session_id(span_of(bytes));
  FUZZ_CHECK(static_cast<bool>(id) == (bytes.size() == 32));
  if (id) FUZZ_CHECK(std::equal(id->bytes.begin(), id->bytes.end(), span_of(bytes).begin()));
}

// The service's parser and the FROST library must agree on acceptance. Once accepted, serialize
// must give back the input byte for byte, so an encoding that parses but is written differently
// fails.
void frost_identifier(const std::string& bytes) {
  auto id = util::parse_frost_id(span_of(bytes));
  auto identifier = frost::Identifier::parse(span_of(bytes));
  FUZZ_CHECK(static_cast<bool>(id) == static_cast<bool>(identifier));
  if (identifier) {
    const auto& written = identifier->serialize();
    FUZZ_CHECK(std::equal(written.begin(), written.end(), span_of(bytes).begin(), span_of(bytes).end()));
  }
}

// Refused input is simply dropped. Accepted input is written out, and parsing that must give an
// equal value.
void psbt(const std::string& bytes) {
  auto parsed = bitcoin::Psbt::parse(span_of(bytes));
  if (!parsed) return;
  auto again = bitcoin::Psbt::parse(parsed->serialize());
  FUZZ_CHECK(again && *again == *parsed);
}

// The decoded DKG message is thrown away; only that decoding does not fail hard is exercised.
void dkg_payload(const ::selvane::DkgPayload& payload) {
  frost_identifier(payload.sender());
  frost_identifier(payload.recipient());
  (void)dkg::deserialize_dkg_message(span_of(payload.payload()));
}

// The round trip goes through hex() and not through the original text, because the input may
// differ from the written form in case or prefix.
void eth_address(const std::string& text) {
  auto address = util::parse_eth_address(text);
  if (!address) return;
  auto again = util::parse_eth_address(address->hex());
  FUZZ_CHECK(again && *again == *address);
}

// On refusal, only the error's display is exercised. On acceptance, writing back must succeed, and
// reading that back must give an equal record.
void utxo(const ::selvane::Utxo& message) {
  auto record = database::utxo_from_proto(message);
  if (!record) {
    (void)record.error().display();
    return;
  }
  auto written = database::utxo_to_proto(*record);
  FUZZ_CHECK(written);
  auto again = database::utxo_from_proto(*written);
  FUZZ_CHECK(again && *again == *record);
}

void pegout_id(const std::string& bytes) {
  auto id = util::PegoutId::from_bytes(span_of(bytes));
  // Length alone decides acceptance: exactly kSize bytes.
  FUZZ_CHECK(static_cast<bool>(id) == (bytes.size() == util::PegoutId::kSize));
  if (id) {
    const auto written = id->to_bytes();
    FUZZ_CHECK(std::equal(written.begin(), written.end(), span_of(bytes).begin(), span_of(bytes).end()));
  }
}

// Only acceptance against a length of 32 is checked here; there is no round trip.
void block_hash(const std::string& bytes) {
  auto hash = bitcoin::BlockHash::from_bytes(span_of(bytes));
  FUZZ_CHECK(static_cast<bool>(hash) == (bytes.size() == 32));
}

// The conversions the handlers apply to each request's fields.
void convert(const google::protobuf::Message& request) {
  using namespace ::selvane;
  // The first matching concrete type wins. A request type not listed here gets only the decode
  // round trip and no conversions.
  if (const auto* m = dynamic_cast<const GetGatewayAddressRequest*>(&request)) {
    eth_address(m->eth_address());
  } else if (const auto* m = dynamic_cast<const DkgPayload*>(&request)) {
    dkg_payload(*m);
  } else if (const auto* m = dynamic_cast<const SigningPackageRequest*>(&request)) {
    psbt(m->psbt());
    session_id(m->signing_session_id());
  } else if (const auto* m = dynamic_cast<const FinalizeSignerRequest*>(&request)) {
    psbt(m->psbt());
  } else if (const auto* m = dynamic_cast<const SigningPackage*>(&request)) {
    psbt(m->psbt());
    frost_identifier(m->identifier());
    session_id(m->signing_session_id());
  } else if (const auto* m = dynamic_cast<const MakeTxRequest*>(&request)) {
    session_id(m->signing_session_id());
    block_hash(m->checkpoint_block_hash());
  } else if (const auto* m = dynamic_cast<const ToSignRequest*>(&request)) {
    session_id(m->signing_session_id());
  } else if (const auto* m = dynamic_cast<const FinalizeSigningRequest*>(&request)) {
    session_id(m->signing_session_id());
  } else if (const auto* m = dynamic_cast<const GetSigningStatusRequest*>(&request)) {
    session_id(m->signing_session_id());
  } else if (const auto* m = dynamic_cast<const ResetAllUtxosRequest*>(&request)) {
    for (const auto& u : m->utxos()) utxo(u);
  } else if (const auto* m = dynamic_cast<const RecoverMissingUtxosRequest*>(&request)) {
    // The txid result is discarded, and an empty eth_address is not converted.
    for (const auto& u : m->utxos()) {
      (void)bitcoin::Txid::from_bytes(span_of(u.outpoint().txid()));
      if (!u.eth_address().empty()) eth_address(u.eth_address());
    }
  } else if (const auto* m = dynamic_cast<const ResetWalletStateRequest*>(&request)) {
    for (const auto& p : m->finalized_pegout_ids()) pegout_id(p.id());
  } else if (const auto* m = dynamic_cast<const ConsensusCheckpointRequest*>(&request)) {
    block_hash(m->checkpoint_block_hash());
    for (const auto& u : m->pegins()) utxo(u);
    for (const auto& p : m->pending_pegouts()) pegout_id(p.pegout_id());
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The type list is built once per process. Descriptors of generated messages live as long as the
  // program does.
  static const std::vector<const google::protobuf::Descriptor*> types = request_types();
  if (size == 0) return 0;
  // The first byte is reduced modulo the number of distinct types; for example, with 14 types a
  // first byte of 20 picks type 6.
  const auto* type = types[data[0] % types.size()];
  const std::string_view wire = fuzz::text_of(data + 1, size - 1);

  const google::protobuf::Message* prototype =
      google::protobuf::MessageFactory::generated_factory()->GetPrototype(type);
  std::unique_ptr<google::protobuf::Message> request(prototype->New());
  // A returned fault means the wire bytes were refused, and its text must start with the router's
  // decode prefix.
  if (auto fault = rpc::detail::decode_message(wire, *request)) {
    FUZZ_CHECK(fault->rfind("failed to decode Protobuf message: ", 0) == 0);
    return 0;
  }
  // The accepted message, written deterministically, must decode again, and it must write out to
  // the very same bytes.
  const std::string written = deterministic_bytes(*request);
  std::unique_ptr<google::protobuf::Message> again(prototype->New());
  FUZZ_CHECK(!rpc::detail::decode_message(written, *again));
  FUZZ_CHECK(deterministic_bytes(*again) == written);

  // Conversions run only on messages the router would have accepted.
  convert(*request);
  return 0;
}
