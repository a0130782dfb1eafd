/*
 * Checks the generated schema against fixed expectations: the Selvane service's method names in
 * order and which ones stream, and the wire encodings the protobuf runtime produces and accepts.
 * The encoding cases cover proto3 defaults, an empty but present sub-message, packed repeated
 * integers, and parsing past an unknown field. Each test reads only the generated classes and
 * descriptors, so a reordered or renumbered schema fails here first.
 */
#include "proto/selvane.grpc.pb.h"
#include "proto/selvane.pb.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace selvane {
namespace {

TEST(Schema, ServiceHasItsMethodsInOrder) {
  // The service is reached through the file that declares GetSigningStatusResponse, so it must
  // stay in that file.
  const auto* service = GetSigningStatusResponse::descriptor()->file()->FindServiceByName("Selvane");
  ASSERT_NE(service, nullptr);
  EXPECT_EQ(service->full_name(), "selvane.Selvane");
  const std::vector<std::string> expected = {
      "HealthCheck", "GetPendingPegouts", "GetFinalizedPegoutIds", "GetGatewayAddress",
      "GetPublicKey", "GetDkgPayloads", "NewDkgPayload", "GetRound1SigningPackage",
      "GetRound2SigningPackage", "SignerFinalize", "AbortSigning", "NewRound1SigningPackage",
      "NewRound2SigningPackage", "GetPsbt", "GetToSignPackage", "FinalizeSigning", "GetAllUtxos",
      "GetWalletState", "ResetAllUtxos", "RecoverMissingUtxos", "GetSigningStatus",
      "GetSessionIds", "GetTrackedTxs", "ResetWalletState", "NewConsensusCheckpoint"};
  ASSERT_EQ(service->method_count(), static_cast<int>(expected.size()));
  for (int i = 0; i < service->method_count(); ++i) {
    const auto* method = service->method(i);
    EXPECT_EQ(method->name(), expected[static_cast<std::size_t>(i)]);
    EXPECT_FALSE(method->client_streaming());
    // Only GetFinalizedPegoutIds streams its answer; every method takes one request.
    EXPECT_EQ(method->server_streaming(), method->name() == "GetFinalizedPegoutIds");
  }
}

TEST(Schema, DefaultsAreNotWritten) {
  GetSigningStatusResponse running;
  running.set_status(RUNNING);
  // An empty encoding holds only if RUNNING is the enum's zero value, which proto3 leaves out.
  EXPECT_EQ(running.SerializeAsString(), "");
  GetSigningStatusResponse failed;
  failed.set_status(FAILED);
  EXPECT_EQ(failed.SerializeAsString(), std::string("\x08\x02", 2));
}

TEST(Schema, PresentEmptyMessageIsWrittenAndRepeatedIndexesArePacked) {
  Utxo utxo;
  utxo.mutable_outpoint();
  // mutable_outpoint marks the sub-message present, so it is written with length zero even though
  // it holds nothing.
  EXPECT_EQ(utxo.SerializeAsString(), std::string("\x0a\x00", 2));

  TrackedTx tx;
  tx.add_pegout_idxs(1);
  tx.add_pegout_idxs(300);
  // Packed as one field: 1 takes one varint byte and 300 takes two (300 = 2·128 + 44, so 0xac then
  // 0x02), giving length 3.
  EXPECT_EQ(tx.SerializeAsString(), std::string("\x1a\x03\x01\xac\x02", 5));
}

TEST(Schema, UnknownFieldsAreSkippedAndMessageFieldsAbsentWhenMissing) {
  Utxo utxo;
  // Field 9 (varint 5), then eth_address "ab".
  ASSERT_TRUE(utxo.ParseFromString(std::string("\x48\x05\x1a\x02" "ab", 6)));
  EXPECT_FALSE(utxo.has_outpoint());
  EXPECT_EQ(utxo.eth_address(), "ab");
}

}  // namespace
}  // namespace selvane
