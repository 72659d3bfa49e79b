// Whether this test program, and the krlhost it runs, are built with AddressSanitizer. ASan
// reserves terabytes of address space and keeps freed blocks in quarantine, so a limit on a
// child's memory or a bound on its peak use says nothing there; those checks run in the plain
// builds and skip, saying so, in the sanitizer build.
#pragma once

namespace krltest {

#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool kUnderAddressSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
inline constexpr bool kUnderAddressSanitizer = true;
#else
inline constexpr bool kUnderAddressSanitizer = false;
#endif
#else
inline constexpr bool kUnderAddressSanitizer = false;
#endif

inline constexpr const char* kMemoryBoundsSkip =
    "memory limits and peak memory are measured without AddressSanitizer (its shadow memory and "
    "quarantine swamp them); the plain builds check this";

} // namespace krltest
