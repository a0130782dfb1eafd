/*
 * Defines the library's single error type as a closed set of alternatives held by util::ErrorEnum.
 * Most alternatives are util::Unit kinds that carry only a fixed name and message text. Three
 * alternatives, built from the Culprit template, also carry the Identifier of the participant
 * whose share or proof failed, and culprit() in error.cpp reads it back. Other code builds a
 * FrostError from one alternative, as in FrostError{frost_error::MalformedScalar{}}, and inspects
 * it with get<T>(). A new kind must also be listed in FrostError's base, and a new Culprit kind
 * also needs a branch in culprit().
 */
#pragma once
// The error of the FROST library.
#include <string>

#include "frost/identifier.h"
#include "util/error.h"

namespace selvane::frost {

namespace frost_error {
using InvalidMinSigners =
    util::Unit<"InvalidMinSigners", "min_signers must be at least 2 and not larger than max_signers">;
using InvalidMaxSigners = util::Unit<"InvalidMaxSigners", "max_signers must be at least 2">;
using InvalidCoefficients = util::Unit<"InvalidCoefficients", "Invalid number of coefficients.">;
using MalformedIdentifier = util::Unit<"MalformedIdentifier", "Malformed identifier is unserializable.">;
using MalformedSignature = util::Unit<"MalformedSignature", "Malformed signature encoding.">;
using InvalidSignature = util::Unit<"InvalidSignature", "Invalid signature.">;
using DuplicatedIdentifier = util::Unit<"DuplicatedIdentifier", "Duplicated identifier.">;
using UnknownIdentifier = util::Unit<"UnknownIdentifier", "Unknown identifier.">;
using IncorrectNumberOfShares = util::Unit<"IncorrectNumberOfShares", "Incorrect number of shares.">;
using IncorrectNumberOfCommitments =
    util::Unit<"IncorrectNumberOfCommitments", "Incorrect number of commitments.">;
using IncorrectNumberOfPackages = util::Unit<"IncorrectNumberOfPackages", "Incorrect number of packages.">;
using MissingCommitment =
    util::Unit<"MissingCommitment", "The Signing Package must contain the participant's Commitment.">;
using IncorrectCommitment = util::Unit<"IncorrectCommitment", "The participant's commitment is incorrect.">;
using IdentityCommitment = util::Unit<"IdentityCommitment", "Commitment equals the identity.">;
using PackageNotFound = util::Unit<"PackageNotFound", "The requested package was not found.">;
using IncorrectPackage = util::Unit<"IncorrectPackage", "The incorrect package was specified.">;
using GroupError = util::Unit<"GroupError", "Error in elliptic curve Group.">;
using FieldError = util::Unit<"FieldError", "Error in scalar Field.">;
using MalformedScalar = util::Unit<"MalformedScalar", "Malformed scalar encoding.">;
using MalformedElement = util::Unit<"MalformedElement", "Malformed group element encoding.">;
using SerializationVersion = util::Unit<"SerializationVersion", "wrong format version, only 0 supported">;
using Ciphersuite = util::Unit<"Ciphersuite", "wrong ciphersuite">;
using Serialization = util::Unit<"Serialization", "Error serializing value.">;
using Deserialization = util::Unit<"Deserialization", "Error deserializing value.">;

// A failure that one participant caused; `culprit` names it.
template <util::Literal Name, util::Literal Text>
struct Culprit {
  // The first template literal, exposed as the kind's name.
  static constexpr std::string_view name = Name.view();
  // The participant the failure is pinned on, such as the signer whose share failed in
  // verify_share.
  Identifier culprit;
  // Only the fixed message text; the culprit does not appear in it and shows up only through
  // debug_fields.
  std::string display() const { return std::string(Text.view()); }
  // Adds the culprit as a named field to a debug rendering.
  void debug_fields(util::DebugStruct& d) const { d.field("culprit", culprit); }
};
using InvalidSignatureShare = Culprit<"InvalidSignatureShare", "Invalid signature share.">;
using InvalidSecretShare = Culprit<"InvalidSecretShare", "Invalid secret share.">;
using InvalidProofOfKnowledge = Culprit<"InvalidProofOfKnowledge", "The proof of knowledge is not valid.">;
}  // namespace frost_error

// Each listed alternative becomes one kind of FrostError, and the inherited constructors let a
// FrostError be built directly from any of them.
struct FrostError
    : util::ErrorEnum<FrostError, frost_error::InvalidMinSigners, frost_error::InvalidMaxSigners,
                      frost_error::InvalidCoefficients, frost_error::MalformedIdentifier,
                      frost_error::MalformedSignature, frost_error::InvalidSignature,
                      frost_error::DuplicatedIdentifier, frost_error::UnknownIdentifier,
                      frost_error::IncorrectNumberOfShares, frost_error::IncorrectNumberOfCommitments,
                      frost_error::IncorrectNumberOfPackages, frost_error::MissingCommitment,
                      frost_error::IncorrectCommitment, frost_error::IdentityCommitment,
                      frost_error::PackageNotFound, frost_error::IncorrectPackage, frost_error::GroupError,
                      frost_error::FieldError, frost_error::MalformedScalar, frost_error::MalformedElement,
                      frost_error::SerializationVersion, frost_error::Ciphersuite,
                      frost_error::Serialization, frost_error::Deserialization,
                      frost_error::InvalidSignatureShare, frost_error::InvalidSecretShare,
                      frost_error::InvalidProofOfKnowledge> {
  using ErrorEnum::ErrorEnum;
};

// The culprit named by a failure, when there is one.
const Identifier* culprit(const FrostError& error);

}  // namespace selvane::frost
