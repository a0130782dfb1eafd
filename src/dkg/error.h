#pragma once
// The errors of the distributed key generation.
//
// DkgProtocolError is what the payload sealing and the protocol checks
// report; DkgError is what the session's operations return, with a
// DkgProtocolError inside its Encryption variant.
#include "crypto/aead.h"
#include "frost/error.h"
#include "util/error.h"

namespace selvane::dkg {

namespace dkg_protocol_error {
using SelfNotInFederation =
    util::Unit<"SelfNotInFederation", "My Frost ID is not present in the federation">;
using InsufficientSamples =
    util::Unit<"InsufficientSamples", "Insufficient samples to proceed to the next stage">;
using NotAFedMember = util::Unit<"NotAFedMember", "Not a member of the federation">;
using SignatureVerificationFailed =
    util::Unit<"SignatureVerificationFailed", "Signature verification failed">;
using DecryptionFailed = util::Unit<"DecryptionFailed", "Decryption failed">;
using DeserializationFailed = util::Unit<"DeserializationFailed", "Deserialization failed">;
using AwaitingChallengeGeneration =
    util::Unit<"AwaitingChallengeGeneration", "Awaiting our round3 commitment to generate the challenge">;
// The FROST error is kept as the cause but never shown in the text.
using InternalFrostError =
    util::Fixed<"InternalFrostError", "Unexpected internal Frost error", frost::FrostError>;
// The cipher's failure carries no detail, so it is no cause either.
using InternalAeadError =
    util::Fixed<"InternalAeadError", "Unexpected internal Aead error", crypto::AeadError, util::NoCause>;
}  // namespace dkg_protocol_error

struct DkgProtocolError
    : util::ErrorEnum<DkgProtocolError, dkg_protocol_error::SelfNotInFederation,
                      dkg_protocol_error::InsufficientSamples, dkg_protocol_error::NotAFedMember,
                      dkg_protocol_error::SignatureVerificationFailed, dkg_protocol_error::DecryptionFailed,
                      dkg_protocol_error::DeserializationFailed,
                      dkg_protocol_error::AwaitingChallengeGeneration,
                      dkg_protocol_error::InternalFrostError, dkg_protocol_error::InternalAeadError> {
  using ErrorEnum::ErrorEnum;
};

namespace dkg_error {
using BadConfig = util::Wrap<"BadConfig", "Bad DKG configuration: ", util::Message, util::NoCause>;
using Frost = util::Wrap<"Frost", "Frost error: ", frost::FrostError>;
using Encryption = util::Wrap<"Encryption", "Encryption error: ", DkgProtocolError>;
}  // namespace dkg_error

struct DkgError : util::ErrorEnum<DkgError, dkg_error::BadConfig, dkg_error::Frost, dkg_error::Encryption> {
  using ErrorEnum::ErrorEnum;
};

}  // namespace selvane::dkg
