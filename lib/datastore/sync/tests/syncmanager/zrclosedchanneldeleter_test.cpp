// The deletion of closed channels: at once when the close is finished,
// else on a later look of the group once it is, never before; a group that
// stops takes a waiting channel with it. The looks run on a manual pool.

#include "syncmanager/zrclosedchanneldeleter.h"

#include <gtest/gtest.h>

#include <memory>
#include <mutex>

#include "filechannel/zrfilechannel.h"
#include "log/zrlog.h"
#include "syncmanager/zrsyncmanagertestsupport.h"
#include "task/zrmanualtaskmanager.h"
#include "task/zrtaskgroup.h"
#include "task/zrthreadtaskmanager.h"
#include "task/zrweakhandle.h"
#include "test_support/zrcapturingappender.h"
#include "test_support/zrthreadedsuite.h"

namespace zrclosedchanneldeleter_test {
namespace {

using zrsyncmanagertest::countWith;
using zrsyncmanagertest::NoOwner;

class ZrClosedChannelDeleterTest : public ::testing::Test {
 protected:
  ZrClosedChannelDeleterTest() {
    ZrThreadTaskManager::getDefault()->start();
    m_group.start();
  }
  ~ZrClosedChannelDeleterTest() override { m_group.stop(); }

  size_t looks() {
    std::unique_lock<ZrTaskLock> lock(m_pool.getLock());
    return m_pool.queueSize();
  }
  void runLook() {
    std::unique_lock<ZrTaskLock> lock(m_pool.getLock());
    ASSERT_FALSE(m_pool.isQueueEmpty());
    m_pool.executeTask();
  }

  ZrLogger* const m_log = zrGetLogger(L"datastore.sync.closed_channel_deleter_test");
  NoOwner m_owner;
  ZrManualTaskManager m_pool{&m_owner};
  ZrTaskGroup m_group{&m_pool, true};
  ZrClosedChannelDeleter m_deleter{&m_group, m_log};
};

ZR_THREADED_SUITE(ZrClosedChannelDeleterTest);

TEST_F(ZrClosedChannelDeleterTest, DeletesAChannelOnlyOnceItsCloseIsFinished) {
  zrtest::LogCapture log(m_log, ZR_LOG_DEBUG2);
  // Closed and done: deleted at once.
  auto closed = std::make_unique<ZrFileChannel>(ZrFileChannel::End::kClient);
  const ZrWeakHandle closedHandle = closed->getExistenceHandle();
  closed->close(nullptr, true);
  ASSERT_TRUE(closed->isCloseFinished());
  m_deleter.deleteWhenCloseFinished(std::move(closed));
  EXPECT_FALSE(closedHandle.isAlive());
  EXPECT_EQ(looks(), 0u);
  EXPECT_EQ(countWith(log.lines(), L"deallocating memory at "), 1u);

  // Not closed yet (as when a close runs on another thread): kept, and
  // looked at again until its close is finished.
  auto channel = std::make_unique<ZrFileChannel>(ZrFileChannel::End::kClient);
  ZrFileChannel* const open = channel.get();
  const ZrWeakHandle handle = channel->getExistenceHandle();
  m_deleter.deleteWhenCloseFinished(std::move(channel));
  EXPECT_TRUE(handle.isAlive());
  ASSERT_EQ(looks(), 1u);
  runLook();
  EXPECT_TRUE(handle.isAlive());
  ASSERT_EQ(looks(), 1u);

  open->close(nullptr, true);
  runLook();
  EXPECT_FALSE(handle.isAlive());
  EXPECT_EQ(looks(), 0u);
  EXPECT_EQ(countWith(log.lines(), L"deallocating memory at "), 2u);
}

TEST_F(ZrClosedChannelDeleterTest, AStoppedGroupTakesAWaitingChannelWithIt) {
  auto channel = std::make_unique<ZrFileChannel>(ZrFileChannel::End::kClient);
  const ZrWeakHandle handle = channel->getExistenceHandle();
  m_deleter.deleteWhenCloseFinished(std::move(channel));
  ASSERT_TRUE(handle.isAlive());
  m_group.stop();
  EXPECT_FALSE(handle.isAlive());
}

}  // namespace
}  // namespace zrclosedchanneldeleter_test
