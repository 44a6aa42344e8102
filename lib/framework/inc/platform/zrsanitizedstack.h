#pragma once
// kSanitizerStackFactor: how many times the stack of a plain build a thread
// the project starts gets in a sanitizer build. The sanitizers' instrumented
// frames (and AddressSanitizer's stack red zones, when frames stay on the
// real stack) take several times the stack of a plain build, so a thread is
// given that much more there: the stack a task needs in a release build is
// what it has under test.
//
// Thread safety: a constant.

#include <cstddef>

#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define ZR_SANITIZED_STACKS 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define ZR_SANITIZED_STACKS 1
#endif

#ifdef ZR_SANITIZED_STACKS
inline constexpr size_t kSanitizerStackFactor = 8;
#else
inline constexpr size_t kSanitizerStackFactor = 1;
#endif
