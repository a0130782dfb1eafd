#pragma once
// Whether the tests run under AddressSanitizer. Its quarantine keeps freed
// memory in the process for a while, so a bound on peak memory says nothing
// about what the code holds there; such bounds are checked in the normal
// builds only.
namespace selvane::testing {

#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool kAddressSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
inline constexpr bool kAddressSanitizer = true;
#else
inline constexpr bool kAddressSanitizer = false;
#endif
#else
inline constexpr bool kAddressSanitizer = false;
#endif

}  // namespace selvane::testing
