/*
 * Checks that decode_message returns nothing for a body that parses and otherwise a text starting
 * "failed to decode Protobuf message: ". Faults met inside a known field carry that field's path,
 * innermost first, while faults in the framing itself (wire type, tag, key, varint) carry none.
 * Each case decodes into a fresh message of one of two request types.
 */
#include "rpc/detail/decode.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "proto/selvane.pb.h"

namespace selvane::rpc::detail {
namespace {

// Each value is cast to char, so values above 127 keep their bit pattern as raw bytes.
std::string bytes(std::initializer_list<int> values) {
  std::string out;
  for (int v : values) out.push_back(static_cast<char>(v));
  return out;
}

TEST(DecodeMessage, FailureTextsFollowTheWireFault) {
  struct Case {
    std::string name;
    std::string body;
    bool nested;  // a ResetAllUtxosRequest rather than a GetGatewayAddressRequest
    std::optional<std::string> fault;
  };
  // Prefix for faults found while reading the request's string field.
  const std::string gateway = "GetGatewayAddressRequest.eth_address: ";
  const std::vector<Case> cases = {
      {"known field, other wire type", bytes({0x08, 0x01}), false,
       gateway + "invalid wire type: Varint (expected LengthDelimited)"},
      {"known field sent as a group end", bytes({0x0c}), false,
       gateway + "invalid wire type: EndGroup (expected LengthDelimited)"},
      {"wire type 6", bytes({0x0e, 0x00}), false, "invalid wire type value: 6"},
      {"wire type 7", bytes({0x0f, 0x00}), false, "invalid wire type value: 7"},
      {"end group without its start", bytes({0x14}), false, "unexpected end group tag"},
      {"group ended by another field", bytes({0x13, 0x1c}), false, "unexpected end group tag"},
      {"key above 2^32-1", bytes({0x80, 0x80, 0x80, 0x80, 0x10}), false, "invalid key value: 4294967296"},
      {"truncated key", bytes({0x80}), false, "invalid varint"},
      {"varint of eleven bytes", bytes({0x10, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x01}),
       false, "invalid varint"},
      {"tag 0", bytes({0x02, 0x00}), false, "invalid tag value: 0"},
      {"length above 2^32", bytes({0x0a, 0x81, 0x80, 0x80, 0x80, 0x10, 'a'}), false, gateway + "buffer underflow"},
      {"length beyond the body", bytes({0x0a, 0x05, 'a', 'b'}), false, gateway + "buffer underflow"},
      // Utxo of 2 bytes whose eth_address claims 3 more, which the request does hold.
      {"nested message overruns its length", bytes({0x0a, 0x02, 0x1a, 0x03, 'a', 'b', 'c'}), true,
       "ResetAllUtxosRequest.utxos: delimited length exceeded"},
      {"nested message cut off by the body", bytes({0x0a, 0x02, 0x1a, 0x03, 'a'}), true,
       "Utxo.eth_address: ResetAllUtxosRequest.utxos: buffer underflow"},
      {"unknown group skipped", bytes({0x13, 0x08, 0x01, 0x2b, 0x2c, 0x14, 0x0a, 0x01, 'x'}), false, std::nullopt},
  };
  for (const auto& c : cases) {
    GetGatewayAddressRequest flat;
    ResetAllUtxosRequest nested;
    // Both messages are built on every pass; only the one the case names is decoded.
    google::protobuf::Message& message = c.nested ? static_cast<google::protobuf::Message&>(nested) : flat;
    auto fault = decode_message(c.body, message);
    if (!c.fault) {
      EXPECT_EQ(fault, std::nullopt) << c.name;
      continue;
    }
    // A case with a fault must match the whole text, so any change to a message's wording or to
    // the order of a field path fails here.
    EXPECT_EQ(fault, "failed to decode Protobuf message: " + *c.fault) << c.name;
  }
}

}  // namespace
}  // namespace selvane::rpc::detail
