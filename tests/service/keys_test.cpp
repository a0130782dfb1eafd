// GetPublicKey and GetGatewayAddress.
#include <gtest/gtest.h>

#include "bitcoin/address.h"
#include "service/service_fixture.h"

namespace selvane::service::testing {
namespace {

// Forty hex digits, that is 20 bytes, without a "0x" prefix.
const std::string kDigits = "52908400098527886e0f7030069857d2e4169ee7";

TEST(Keys, BeforeTheDkgBothAnswerMissingKeyPackageWithTheirOwnCodes) {
  ServiceHarness h;
  LogCapture log;
  // With no key package, get_public_key answers INVALID_ARGUMENT.
  auto key = status_of(h.service().get_public_key(request(Empty{})));
  EXPECT_EQ(key.code, grpc::StatusCode::INVALID_ARGUMENT);
  EXPECT_EQ(key.message, "Missing key package");
  // get_gateway_address answers INTERNAL with the same text, even for a string that is not an
  // address, so the key package is checked before the address is parsed.
  for (const std::string& address : {"0x" + kDigits, std::string("not an address")}) {
    GetGatewayAddressRequest r;
    r.set_eth_address(address);
    auto gateway = status_of(h.service().get_gateway_address(request(r)));
    EXPECT_EQ(gateway.code, grpc::StatusCode::INTERNAL);
    EXPECT_EQ(gateway.message, "Missing key package");
  }
  // These refusals write no log line.
  EXPECT_TRUE(log.lines().empty()) << ::testing::PrintToString(log.lines());
}

TEST(Keys, AKeyPackageThatDoesNotDecodeIsAStoreError) {
  ServiceHarness h;
  h.put_raw(&database::detail::Trees::fixed, bytes_of("keypk"), std::vector<std::uint8_t>{0xa0});
  LogCapture log;
  const std::string text = "Db error: data corruption error";
  GetGatewayAddressRequest r;
  r.set_eth_address(kDigits);
  // Both methods report the undecodable package as INTERNAL, and each logs it once, giving two
  // lines.
  for (const auto& s : {status_of(h.service().get_public_key(request(Empty{}))),
                        status_of(h.service().get_gateway_address(request(r)))}) {
    EXPECT_EQ(s.code, grpc::StatusCode::INTERNAL);
    EXPECT_EQ(s.message, "internal error: " + text);
  }
  EXPECT_EQ(log.count("error", "INTERNAL ERROR: " + text), 2u);
}

TEST(Keys, PublicKeyIsTheCompressedGroupKey) {
  ServiceHarness h;
  const auto package = key_package(424242);
  ASSERT_TRUE(h.db().store_key_package(package).has_value());
  auto reply = h.service().get_public_key(request(Empty{}));
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->message.publickey(), util::to_hex(*package.verifying_key.compressed()));
  // 66 hex characters are the 33 bytes of a compressed key.
  EXPECT_EQ(reply->message.publickey().size(), 66u);
}

struct AddressCase {
  std::string name;
  std::string text;
  // Text of the parse failure. When it is empty, the reply must equal the reply for kDigits byte
  // for byte.
  std::string failure;  // empty: accepted, the answer of kDigits
};

void PrintTo(const AddressCase& c, std::ostream* os) { *os << c.name; }

std::string upper(std::string text) {
  // The cast to unsigned char keeps std::toupper defined for bytes above 127.
  for (auto& ch : text) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  return text;
}

class GatewayAddressTest : public ::testing::TestWithParam<AddressCase> {};

TEST_P(GatewayAddressTest, ParsesTheAddressLikeEveryMember) {
  const auto& c = GetParam();
  ServiceHarness h;
  const auto package = key_package(424242);
  ASSERT_TRUE(h.db().store_key_package(package).has_value());
  GetGatewayAddressRequest reference_request;
  reference_request.set_eth_address(kDigits);
  // The reference answer comes from the bare digits; every accepted spelling must serialize
  // identically.
  auto reference = h.service().get_gateway_address(request(reference_request));
  ASSERT_TRUE(reference.has_value());

  LogCapture log;
  GetGatewayAddressRequest r;
  r.set_eth_address(c.text);
  auto reply = h.service().get_gateway_address(request(r));
  if (c.failure.empty()) {
    ASSERT_TRUE(reply.has_value()) << reply.error().message;
    EXPECT_EQ(reply->message.SerializeAsString(), reference->message.SerializeAsString());
    return;
  }
  // Rejections are INTERNAL with an "invalid eth address" parse error, and they are logged.
  const std::string text = "Parsing error: invalid eth address: " + c.failure;
  auto s = status_of(reply);
  EXPECT_EQ(s.code, grpc::StatusCode::INTERNAL);
  EXPECT_EQ(s.message, "internal error: " + text);
  EXPECT_TRUE(log.has("error", "INTERNAL ERROR: " + text));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, GatewayAddressTest,
    ::testing::Values(AddressCase{"prefixed", "0x" + kDigits, ""}, AddressCase{"bare", kDigits, ""},
                      AddressCase{"upper_case", upper(kDigits), ""},
                      AddressCase{"prefix_twice", "0x0x" + kDigits, ""},
                      AddressCase{"upper_case_prefix", "0X" + kDigits, "Failed to decode hex"},
                      AddressCase{"odd_length", kDigits.substr(1), "Failed to decode hex"},
                      AddressCase{"not_hex", "zz" + kDigits.substr(2), "Failed to decode hex"},
                      AddressCase{"nineteen_bytes", kDigits.substr(2), "Eth address must be 20 bytes"},
                      AddressCase{"twenty_one_bytes", kDigits + "00", "Eth address must be 20 bytes"},
                      AddressCase{"empty", "", "Eth address must be 20 bytes"}),
    [](const auto& info) { return info.param.name; });

TEST(Keys, GatewayAddressPaysTheTweakedKey) {
  ServiceHarness h;
  const auto package = key_package(424242);
  ASSERT_TRUE(h.db().store_key_package(package).has_value());
  auto answer = [&](const std::string& address) {
    GetGatewayAddressRequest r;
    r.set_eth_address(address);
    auto reply = h.service().get_gateway_address(request(r));
    EXPECT_TRUE(reply.has_value());
    return reply->message;
  };
  // Two requests that differ only in the Ethereum address.
  const auto a = answer(kDigits);
  const auto b = answer("0x" + std::string(40, '1'));
  auto key = h.service().get_public_key(request(Empty{}));
  ASSERT_TRUE(key.has_value());
  // publickey is the untweaked group key, the same as get_public_key returns.
  EXPECT_EQ(a.publickey(), key->message.publickey());
  EXPECT_EQ(a.tweaked_public_key().size(), 66u);
  // The tweaked key is a 33-byte compressed key, so it starts with 02 or 03.
  EXPECT_TRUE(a.tweaked_public_key().starts_with("02") || a.tweaked_public_key().starts_with("03"));
  EXPECT_NE(a.gateway_address(), b.gateway_address());
  EXPECT_NE(a.tweaked_public_key(), b.tweaked_public_key());

  // The gateway address decodes on regtest to a witness version 1 program. The program equals the
  // tweaked key without its first byte.
  auto decoded = bitcoin::decode_segwit_address(a.gateway_address(), util::Network::Regtest);
  ASSERT_TRUE(decoded.has_value());
  EXPECT_EQ(decoded->hrp, "bcrt");
  EXPECT_EQ(decoded->program.version, 1);
  EXPECT_EQ(util::to_hex(decoded->program.program), a.tweaked_public_key().substr(2));
}

}  // namespace
}  // namespace selvane::service::testing
