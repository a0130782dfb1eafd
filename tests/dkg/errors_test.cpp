/*
 * Checks the display texts, debug forms and cause links of the DKG error types. A table walks
 * every protocol-error variant in declaration order. A second test builds the session-level
 * DkgError from a configuration message, a Frost error and a protocol error, then follows each
 * cause chain to its end.
 */
#include <gtest/gtest.h>

#include "dkg/error.h"

namespace selvane::dkg {
namespace {

namespace pe = dkg_protocol_error;
namespace de = dkg_error;

// A Frost error with known texts: debug "Serialization" and display "Error serializing value.". It
// is the innermost link of every cause chain below.
const frost::FrostError kFrost = frost::frost_error::Serialization{};

TEST(DkgErrors, ProtocolErrorTextsDebugFormsAndCauses) {
  // One row per protocol-error variant. has_cause says whether cause() must be non-null; only the
  // row wrapping a Frost error expects one.
  const struct {
    DkgProtocolError error;
    const char* display;
    const char* debug;
    bool has_cause;
  } cases[] = {
      {pe::SelfNotInFederation{}, "My Frost ID is not present in the federation", "SelfNotInFederation", false},
      {pe::InsufficientSamples{}, "Insufficient samples to proceed to the next stage", "InsufficientSamples", false},
      {pe::NotAFedMember{}, "Not a member of the federation", "NotAFedMember", false},
      {pe::SignatureVerificationFailed{}, "Signature verification failed", "SignatureVerificationFailed", false},
      {pe::DecryptionFailed{}, "Decryption failed", "DecryptionFailed", false},
      {pe::DeserializationFailed{}, "Deserialization failed", "DeserializationFailed", false},
      {pe::AwaitingChallengeGeneration{}, "Awaiting our round3 commitment to generate the challenge",
       "AwaitingChallengeGeneration", false},
      {pe::InternalFrostError{kFrost}, "Unexpected internal Frost error", "InternalFrostError(Serialization)", true},
      {pe::InternalAeadError{crypto::AeadError{}}, "Unexpected internal Aead error", "InternalAeadError(Error)",
       false},
  };
  std::size_t index = 0;
  for (const auto& c : cases) {
    // index() must equal the row position, so the rows have to stay in the variant's declaration
    // order. A new variant needs its row at the same place.
    EXPECT_EQ(c.error.index(), index++);
    EXPECT_EQ(c.error.display(), c.display);
    EXPECT_EQ(c.error.debug(), c.debug);
    EXPECT_EQ(c.error.cause() != nullptr, c.has_cause) << c.debug;
  }
}

TEST(DkgErrors, SessionErrorTextsAndCauseChains) {
  // BadConfig is alternative 0 and carries only its message, so it has no cause.
  const DkgError bad = de::BadConfig{util::Message{"max_signers does not match member size"}};
  EXPECT_EQ(bad.index(), 0u);
  EXPECT_EQ(bad.display(), "Bad DKG configuration: max_signers does not match member size");
  EXPECT_EQ(bad.cause(), nullptr);
  const DkgError key = de::BadConfig{util::Message{"invalid federation member public key"}};
  // The debug form quotes the message as a string literal.
  EXPECT_EQ(key.debug(), "BadConfig(\"invalid federation member public key\")");

  const DkgError frost = kFrost;
  EXPECT_EQ(frost.index(), 1u);
  EXPECT_EQ(frost.display(), "Frost error: Error serializing value.");
  EXPECT_EQ(frost.debug(), "Frost(Serialization)");
  ASSERT_NE(frost.cause(), nullptr);
  EXPECT_EQ(frost.cause()->display(), "Error serializing value.");

  // Inside DkgError a protocol error shows under the name Encryption. Its chain has two links, the
  // protocol error and then the Frost error, after which cause() is null.
  const DkgError sealed = DkgProtocolError{pe::InternalFrostError{kFrost}};
  EXPECT_EQ(sealed.index(), 2u);
  EXPECT_EQ(sealed.display(), "Encryption error: Unexpected internal Frost error");
  EXPECT_EQ(sealed.debug(), "Encryption(InternalFrostError(Serialization))");
  const util::Error* first = sealed.cause();
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->debug(), "InternalFrostError(Serialization)");
  const util::Error* second = first->cause();
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(second->display(), "Error serializing value.");
  EXPECT_EQ(second->cause(), nullptr);

  const DkgError aead = DkgProtocolError{pe::InternalAeadError{crypto::AeadError{}}};
  EXPECT_EQ(aead.debug(), "Encryption(InternalAeadError(Error))");
  // InternalAeadError has no cause of its own, so the chain stops one link down.
  EXPECT_EQ(aead.cause()->cause(), nullptr);
  const DkgError verify = DkgProtocolError{pe::SignatureVerificationFailed{}};
  EXPECT_EQ(verify.debug(), "Encryption(SignatureVerificationFailed)");
  EXPECT_EQ(verify.display(), "Encryption error: Signature verification failed");
  // debug(true) is the pretty form: the nested value sits on its own line, indented four spaces
  // and followed by a comma.
  EXPECT_EQ(verify.debug(true), "Encryption(\n    SignatureVerificationFailed,\n)");
}

}  // namespace
}  // namespace selvane::dkg
