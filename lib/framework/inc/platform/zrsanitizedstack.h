#pragma once
// kThreadStackFactor: how many times the stack size a pool or loop asks for
// a thread the project starts is given, made of two factors.
//
// kWideTextStackFactor: a log or throw statement composes its text in a
// fixed array of 2048 wide characters on the stack, and a wide character
// takes twice the bytes the stack sizes were reckoned in (4 here, not 2),
// so a frame that logs holds 8 KiB instead of 4. A deep chain of such
// frames (a remote folder update moving files into the cache, each save
// merging and writing SQL rows) overran a 256000-byte stack; threads get
// the stack in proportion.
//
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

// The wide character the stack sizes were reckoned with.
inline constexpr size_t kReckonedWideCharBytes = 2;
inline constexpr size_t kWideTextStackFactor = sizeof(wchar_t) > kReckonedWideCharBytes
                                                   ? sizeof(wchar_t) / kReckonedWideCharBytes
                                                   : 1;
inline constexpr size_t kThreadStackFactor = kWideTextStackFactor * kSanitizerStackFactor;
