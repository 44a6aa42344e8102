#pragma once
// ZrCountdown: a counter that threads wait on until it falls to zero or below.
// Task groups count their outstanding tasks with it; blocking calls attach
// one with a count of 1 to a task and wait for it to run.
//
// Thread-safe. Counting that keeps the count above zero is a single atomic
// operation; every change that can release a waiter, and every wait, takes
// the countdown's own mutex, so a waiter that returns may destroy the
// countdown at once. Reaching zero wakes every waiting thread.

#include <atomic>
#include <condition_variable>
#include <cstdint>

#include "platform/zrmutex.h"
#include "platform/zrthreadannotations.h"

class ACE_Time_Value;

class ZrCountdown {
 public:
  explicit ZrCountdown(int32_t count = 0) : m_count(count) {}
  ZrCountdown(const ZrCountdown&) = delete;
  ZrCountdown& operator=(const ZrCountdown&) = delete;

  // Sets the count; a count of 0 or less releases the waiters.
  void setCount(int32_t count);
  int32_t getCount();
  // Adds one; wakes nobody.
  void increment();
  // Subtracts one; reaching 0 or less releases the waiters.
  void decrement();
  // Blocks while the count is greater than 0.
  void wait();
  // Like wait, but gives up at the absolute wall-clock deadline: true when the
  // count is 0 or less, false on time-out.
  bool waitUntil(const ACE_Time_Value& deadline);
  // The threads blocked in wait or waitUntil right now. A thread counted here
  // is released by the next change that brings the count to zero; tests use
  // it to know a waiter waits before they release it.
  int32_t getWaiterCount();

 private:
  std::atomic<int32_t> m_count;
  ZrMutex m_mutex;
  std::condition_variable m_cond;
  int32_t m_waiters ZR_GUARDED_BY(m_mutex) = 0;
};
