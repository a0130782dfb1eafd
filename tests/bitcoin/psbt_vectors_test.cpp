/*
 * Checks the PSBT parser and serializer against the published BIP 174 and BIP 371 vector files.
 * The parameterised test runs once per file: every valid vector must parse, serialize back to the
 * identical hex, and hold one input map and one output map per input and output of its unsigned
 * transaction, while every invalid vector must be refused. A second test looks into one taproot
 * vector to check which fields are read into typed members.
 */
#include "bitcoin/psbt.h"
#include "test_util.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace selvane::bitcoin {
namespace {
using nlohmann::json;
using testing::hex;

class PsbtVectors : public ::testing::TestWithParam<const char*> {};

TEST_P(PsbtVectors, ValidRoundTripInvalidRefused) {
  // Both the valid and invalid lists must be non-empty, so a vector file that cannot be opened or
  // has the wrong shape fails the test instead of passing with no cases.
  json v = json::parse(testing::read_vector_file(GetParam()))["vectors"];
  ASSERT_FALSE(v["valid"].empty());
  ASSERT_FALSE(v["invalid"].empty());
  for (const json& c : v["valid"]) {
    Bytes raw = hex(c["hex"].get<std::string>());
    auto psbt = Psbt::parse(raw);
    ASSERT_TRUE(psbt) << c["description"] << ": " << psbt.error().display();
    EXPECT_EQ(util::to_hex(psbt->serialize()), c["hex"]) << c["description"];
    EXPECT_EQ(psbt->inputs.size(), psbt->unsigned_tx.inputs.size());
    EXPECT_EQ(psbt->outputs.size(), psbt->unsigned_tx.outputs.size());
  }
  for (const json& c : v["invalid"]) {
    auto psbt = Psbt::parse(hex(c["hex"].get<std::string>()));
    EXPECT_FALSE(psbt) << c["description"];
    // Each refusal's message is kept as a test property named after the vector, so the reason for
    // each rejection shows in the test report.
    if (!psbt) RecordProperty(c["description"].get<std::string>(), psbt.error().display());
  }
}

INSTANTIATE_TEST_SUITE_P(Bip174And371, PsbtVectors,
                         ::testing::Values("bip174-psbt-vectors.json", "bip371-psbt-vectors.json"));

TEST(PsbtVectors, InterpretedFieldsOfTheTaprootVectors) {
  json v = json::parse(testing::read_vector_file("bip371-psbt-vectors.json"))["vectors"]["valid"];
  // "one P2TR key only input with internal key, its derivation path, and signature"
  auto psbt = Psbt::parse(hex(v[1]["hex"].get<std::string>()));
  ASSERT_TRUE(psbt);
  const PsbtInput& in = psbt->inputs[0];
  ASSERT_TRUE(in.witness_utxo);
  EXPECT_TRUE(in.witness_utxo->script_pubkey.is_p2tr());
  ASSERT_TRUE(in.tap_key_sig);
  EXPECT_EQ(in.tap_key_sig->size(), 64u);
  // Internal key and derivation path stay as they came.
  EXPECT_EQ(in.other.size(), 2u);
}

}  // namespace
}  // namespace selvane::bitcoin
