#pragma once
// Whether this test program is built with AddressSanitizer or
// ThreadSanitizer. The tests that move the most bytes take a smaller sample
// there: the instrumented code runs the same paths several times slower,
// and the release tree moves the full sample. Any thread may read it.

namespace zrtest {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
inline constexpr bool kSanitized = true;
#else
inline constexpr bool kSanitized = false;
#endif
#else
inline constexpr bool kSanitized = false;
#endif

}  // namespace zrtest
