#pragma once
// The fixed texts of the federation's key generation. Every member must use
// exactly these bytes: they are mixed into the session transcript and
// compared on receipt, so members with different texts never agree on a
// single message.
#include <string_view>

namespace selvane::dkg {

// The STROBE protocol label of the transcript construction (Merlin's).
inline constexpr std::string_view kProtocolLabel = "Merlin v1.0";
// The label the session transcript is created with.
inline constexpr std::string_view kSetupLabel = "selvane-federation-dkg-setup";
// The session-context string every member sends in its round-one messages
// and mixes into the transcript.
inline constexpr std::string_view kSessionContext = "selvane-dkg-session-ctx-v1";

static_assert(kProtocolLabel.size() == 11);
static_assert(kSetupLabel.size() == 28);
static_assert(kSessionContext.size() == 26);

}  // namespace selvane::dkg
