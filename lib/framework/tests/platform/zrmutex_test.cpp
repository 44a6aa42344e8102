/*
 * Checks that readers share a ZrSharedMutex while a writer excludes everyone, and that a writer
 * lock can be released and retaken within its scope.
 */
#include "platform/zrmutex.h"

#include <gtest/gtest.h>

#include <thread>

namespace zrmutex_test {
namespace {

// Whether another thread could take the side now.
bool writerCouldEnter(ZrSharedMutex& mutex) {
  bool entered = false;
  // Probes from a second thread because the caller may hold the mutex itself. The join comes
  // before the return, so the result is written before it is read.
  std::thread([&] {
    if (mutex.try_lock()) {
      entered = true;
      // Gives the lock back at once, leaving the mutex as the probe found it.
      mutex.unlock();
    }
  }).join();
  return entered;
}

bool readerCouldEnter(ZrSharedMutex& mutex) {
  bool entered = false;
  std::thread([&] {
    if (mutex.try_lock_shared()) {
      entered = true;
      mutex.unlock_shared();
    }
  }).join();
  return entered;
}

TEST(ZrSharedMutexTest, ReadersShareAndWritersExclude) {
  ZrSharedMutex mutex;
  {
    ZrReaderLock reader(mutex);
    EXPECT_TRUE(readerCouldEnter(mutex));
    EXPECT_FALSE(writerCouldEnter(mutex));
  }
  {
    ZrWriterLock writer(mutex);
    EXPECT_FALSE(readerCouldEnter(mutex));
    EXPECT_FALSE(writerCouldEnter(mutex));
  }
  EXPECT_TRUE(writerCouldEnter(mutex));
}

TEST(ZrSharedMutexTest, WriterLockStepsOutAndBackIn) {
  ZrSharedMutex mutex;
  {
    ZrWriterLock writer(mutex);
    writer.unlock();
    EXPECT_TRUE(writerCouldEnter(mutex));
    writer.lock();
    // A refused reader shows that the lock was retaken exclusively, not shared.
    EXPECT_FALSE(readerCouldEnter(mutex));
  }
  EXPECT_TRUE(writerCouldEnter(mutex));
  {
    // Left unlocked: the scope's end gives back nothing.
    ZrWriterLock writer(mutex);
    writer.unlock();
  }
  EXPECT_TRUE(writerCouldEnter(mutex));
}

}  // namespace
}  // namespace zrmutex_test
