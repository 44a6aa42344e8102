/*
 * Checks that a file-based lock admits one holder at a time, passes on after release, and reports
 * the system error when its file cannot be made.
 */
#include "bdb/zrbdbprocesslock.h"

#include <gtest/gtest.h>

#include <errno.h>

#include "test_support/zrtempdir.h"

namespace zrbdbprocesslock_test {
namespace {

TEST(ZrBdbProcessLockTest, OneHolderAtATimeUntilReleased) {
  zrtest::TempDir dir;
  ZrBdbProcessLock first(dir.path("zr.bdb.lock"));
  // Both objects name one file within one process, so exclusion must hold between objects, not
  // just between processes.
  ZrBdbProcessLock second(dir.path("zr.bdb.lock"));
  ASSERT_EQ(first.tryAcquire(), ZrBdbProcessLock::ACQUIRED);
  EXPECT_EQ(first.tryAcquire(), ZrBdbProcessLock::ACQUIRED);  // held already
  EXPECT_EQ(second.tryAcquire(), ZrBdbProcessLock::HELD_ELSEWHERE);
  EXPECT_FALSE(second.held());
  first.release();
  EXPECT_FALSE(first.held());
  EXPECT_EQ(second.tryAcquire(), ZrBdbProcessLock::ACQUIRED);
  // Still held by second here: release by first must not have removed the file.
  EXPECT_TRUE(zrtest::exists(dir.path("zr.bdb.lock")));
}

TEST(ZrBdbProcessLockTest, MissingFolderFails) {
  zrtest::TempDir dir;
  // The folder "missing" is never created, and tryAcquire must not create it.
  ZrBdbProcessLock lock(dir.path("missing/zr.bdb.lock"));
  EXPECT_EQ(lock.tryAcquire(), ZrBdbProcessLock::FAILED);
  EXPECT_EQ(lock.error(), ENOENT);
  EXPECT_FALSE(lock.held());
}

}  // namespace
}  // namespace zrbdbprocesslock_test
