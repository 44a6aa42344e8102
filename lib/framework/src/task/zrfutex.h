#pragma once
// Sleeping on and waking a 32-bit word in the kernel (Linux futex), for the
// task manager's lock and conditions; not part of the library's interface.

#include <linux/futex.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <cstdint>

namespace zrtask {

// Tells the processor that the thread is polling (eases the sibling thread
// of the core and the memory bus).
inline void cpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield" ::: "memory");
#endif
}

// Sleeps while the word holds the expected value, until woken, until the
// deadline on the monotonic clock in nanoseconds (0: no deadline) or
// spuriously. Returns at once when the word holds another value.
inline void futexWait(std::atomic<uint32_t>* word, uint32_t expected, int64_t deadlineNs) {
  static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t));
  if (deadlineNs == 0) {
    ::syscall(SYS_futex, reinterpret_cast<uint32_t*>(word), FUTEX_WAIT_PRIVATE, expected, nullptr, nullptr, 0);
    return;
  }
  timespec until{};
  until.tv_sec = static_cast<time_t>(deadlineNs / 1000000000);
  until.tv_nsec = static_cast<long>(deadlineNs % 1000000000);
  // The bitset form takes an absolute time on the monotonic clock.
  ::syscall(SYS_futex, reinterpret_cast<uint32_t*>(word), FUTEX_WAIT_BITSET_PRIVATE, expected, &until, nullptr,
            FUTEX_BITSET_MATCH_ANY);
}

// Wakes up to count threads sleeping on the word.
inline void futexWake(std::atomic<uint32_t>* word, int count) {
  ::syscall(SYS_futex, reinterpret_cast<uint32_t*>(word), FUTEX_WAKE_PRIVATE, count, nullptr, nullptr, 0);
}

}  // namespace zrtask
