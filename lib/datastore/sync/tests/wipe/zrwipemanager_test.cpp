// The wipe manager over a local volume: a request from the device's owner,
// saved into the device's "data_wipe" vector, reaches the manager through
// its live query, runs every handler once and ends completed with the
// handlers' counts and the completion time; a request for another device,
// from another user or without a target is refused, counted and leaves the
// request and the store untouched; a request while a wipe has started, or
// one no longer pending, is ignored.

#include "wipe/zrwipemanager.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "dsid/zrdsid.h"
#include "dsobject/zrdatastoreobject.h"
#include "localvolume/zrlocalvolumetestsupport.h"
#include "log/zrlog.h"
#include "platform/zrmutex.h"
#include "session/zrdatastoresession.h"
#include "task/zrclosuretask.h"
#include "task/zrcountdown.h"
#include "task/zrtaskgroup.h"
#include "task/zrthreadtaskmanager.h"
#include "test_support/zrcapturingappender.h"
#include "test_support/zrstoredobject.h"
#include "test_support/zrthreadedsuite.h"
#include "test_support/zrwaituntil.h"
#include "util/zrclock.h"
#include "wipe/zrwiperequest.h"
#include "wipe/zrwiperequesthandler.h"
#include "wipe/zrwipestatusupdater.h"
#include "wipe/zrwipetestdevice.h"

namespace zrwipemanager_test {
namespace {

using namespace zrlocalvolumetest;

using zrwipetest::kDevice;
constexpr int32_t kOwner = zrtest::kRigUserId;
constexpr int32_t kOtherUser = 40;
const ZrDsId kOtherDevice(L"/zr/12/laptop");
const ZrDsId kForeignDevice(L"/zr/40/device");

ZrDsId at(const std::wstring& leaf) { return ZrDsId(L"/zr/12/" + leaf); }

// Records each wipe and reports counts as a wiper would.
class RecordingHandler : public ZrWipeRequestHandler {
 public:
  void wipe(ZrDsId deviceDsId, ZrWipeStatusUpdater* wipeManager) override {
    {
      ZrMutexLock lock(m_mutex);
      m_devices.push_back(deviceDsId.getPath());
    }
    wipeManager->updateStatus(5, 2, 1);
  }
  std::vector<std::wstring> devices() {
    ZrMutexLock lock(m_mutex);
    return m_devices;
  }

 private:
  ZrMutex m_mutex;
  std::vector<std::wstring> m_devices;
};

std::unique_ptr<ZrWipeRequest> request(const std::wstring& leaf, int32_t requester, const ZrDsId& target) {
  auto r = std::make_unique<ZrWipeRequest>();
  r->setDsId(at(leaf));
  r->setRequesterId(requester);
  if (!target.isEmpty()) r->addMembership(ZrWipeRequest::kDataWipeVector, target, 0, true);
  return r;
}

class ZrWipeManagerTest : public zrwipetest::WipeTestDevice {
 protected:
  ZrWipeManagerTest() : WipeTestDevice(L"WipeManagerTestPool") {}

  void SetUp() override {
    openDevice();
    manager = std::make_unique<ZrWipeManager>(rig.logins, rig.volume.get(), &pool);
    manager->addWipeRequestHandler(&first);
    manager->addWipeRequestHandler(&second);
  }
  void TearDown() override {
    manager.reset();
    closeDevice();
  }

  std::unique_ptr<ZrWipeRequest> stored(const std::wstring& leaf) {
    return zrtest::storedObject<ZrWipeRequest>(*session, at(leaf));
  }

  std::unique_ptr<ZrWipeManager> manager;
  RecordingHandler first;
  RecordingHandler second;
};

ZR_THREADED_SUITE(ZrWipeManagerTest);

TEST_F(ZrWipeManagerTest, OwnersRequestForThisDeviceRunsEveryHandlerAndCompletes) {
  manager->start(kDevice);
  std::unique_ptr<ZrWipeRequest> wipe = request(L"wr_1", kOwner, kDevice);
  ASSERT_EQ(session->saveObject(*wipe), ZrVolume::OK);

  ASSERT_TRUE(zrtest::waitUntil([&] { return manager->isWiping(); }, zrtest::kWaitUntilBound));
  manager->waitForWipe();
  EXPECT_EQ(first.devices(), std::vector<std::wstring>{kDevice.getPath()});
  EXPECT_EQ(second.devices(), std::vector<std::wstring>{kDevice.getPath()});
  EXPECT_EQ(manager->getRefusedCount(), 0);

  std::unique_ptr<ZrWipeRequest> after = stored(L"wr_1");
  ASSERT_NE(after, nullptr);
  EXPECT_EQ(after->getStatus(), ZrWipeRequest::kStatusCompleted);
  EXPECT_EQ(after->getTimeCompleted(), ZrManualClock::kDefaultWallMillis / 1000);
  EXPECT_EQ(after->getNumFilesRemoved(), 10);
  EXPECT_EQ(after->getNumFailures(), 2);

  // Once a wipe has started nothing else is wiped, however good the request.
  zrtest::LogCapture log(zrGetLogger(L"datastore.wipe_manager"), ZR_LOG_DEBUG2);
  manager->handleWipeRequest(request(L"wr_2", kOwner, kDevice));
  manager->waitForWipe();
  EXPECT_TRUE(zrtest::anyLineContains(log.lines(), L"Currently wiping. Ignore this request."));
  EXPECT_EQ(first.devices().size(), 1u);
}

TEST_F(ZrWipeManagerTest, TheFirstLookAtTheRequestsIsWaitedForWithinABound) {
  // Not started: nothing to wait for.
  EXPECT_TRUE(manager->waitForInitialCheck(std::chrono::milliseconds(0)));
  manager->start(kDevice);
  EXPECT_TRUE(manager->waitForInitialCheck());

  // A query whose first result cannot come (its listener's only thread is
  // held): the wait ends at the bound, on the clock.
  ZrThreadTaskManager held{L"HeldWipePool"};
  held.setNumThreads(1);
  held.start();
  ZrTaskGroupPtr blocker = ZrTaskGroup::create(&held, true);
  blocker->start();
  ZrCountdown running(1);
  ZrCountdown release(1);
  ZrClosureTask::post(blocker.get(), [&] {
    running.decrement();
    release.wait();
  });
  running.wait();
  // Lets the thread go however the test ends, before the manager waits for it.
  struct LetGo {
    ZrCountdown& release;
    ~LetGo() {
      if (release.getCount() > 0) release.decrement();
    }
  } letGo{release};
  {
    ZrWipeManager waiting(rig.logins, rig.volume.get(), &held);
    waiting.start(kDevice);
    bool looked = true;
    std::atomic<bool> ended{false};
    std::thread waiter([&] {
      looked = waiting.waitForInitialCheck(std::chrono::seconds(5));
      ended = true;
    });
    // Other waits on the clock come and go meanwhile (a change offered to
    // the opening query waits for it), so one step after the first waiter
    // shows up may land before this wait has read the time: time moves a
    // second at a look until the wait has ended.
    EXPECT_TRUE(zrtest::waitUntil([&] {
      clock.advance(std::chrono::seconds(1));
      return ended.load();
    }));
    waiter.join();
    EXPECT_FALSE(looked);
    // Once the thread is free the first result comes, and the wait with it.
    release.decrement();
    EXPECT_TRUE(waiting.waitForInitialCheck(std::chrono::seconds(5)));
    waiting.stop();
    EXPECT_TRUE(waiting.waitForInitialCheck(std::chrono::milliseconds(0)));
  }
}

TEST_F(ZrWipeManagerTest, OnlyAPendingRequestIsActedOn) {
  manager->start(kDevice);
  // A completed request still in the device's vector (a wipe of an earlier
  // life of the device) wipes nothing and leaves the device free to sync.
  std::unique_ptr<ZrWipeRequest> done = request(L"wr_done", kOwner, kDevice);
  done->setStatus(ZrWipeRequest::kStatusCompleted);
  zrtest::LogCapture log(zrGetLogger(L"datastore.wipe_manager"), ZR_LOG_DEBUG2);
  manager->handleWipeRequest(std::move(done));
  manager->waitForWipe();
  EXPECT_FALSE(manager->isWiping());
  EXPECT_TRUE(first.devices().empty());
  EXPECT_EQ(manager->getRefusedCount(), 0);
  EXPECT_TRUE(zrtest::anyLineContains(log.lines(), L"Not pending. Ignore this request."));

  // A request received before a restart is taken up again.
  std::unique_ptr<ZrWipeRequest> received = request(L"wr_received", kOwner, kDevice);
  received->setStatus(ZrWipeRequest::kStatusReceived);
  manager->handleWipeRequest(std::move(received));
  manager->waitForWipe();
  EXPECT_TRUE(manager->isWiping());
  EXPECT_EQ(first.devices(), std::vector<std::wstring>{kDevice.getPath()});
}

TEST_F(ZrWipeManagerTest, RequestsNotFromThisDevicesOwnerAreRefused) {
  struct Case {
    const char* name;
    int32_t requester;
    ZrDsId target;
  };
  const Case cases[] = {
      {"another device of the owner", kOwner, kOtherDevice},
      {"another user's device", kOwner, kForeignDevice},
      {"another user asks", kOtherUser, kDevice},
      {"nobody asks", ZrWipeRequest::kNoRequester, kDevice},
      {"no data_wipe membership", kOwner, ZrDsId()},
  };
  manager->start(kDevice);
  int32_t refused = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    zrtest::LogCapture log(zrGetLogger(L"datastore.wipe_manager"), ZR_LOG_ERROR);
    manager->handleWipeRequest(request(L"wr_x", c.requester, c.target));
    manager->waitForWipe();
    EXPECT_EQ(manager->getRefusedCount(), ++refused);
    EXPECT_TRUE(zrtest::anyLineContains(log.lines(), L"Refused wipe request. dsid = /zr/12/wr_x"));
    EXPECT_FALSE(manager->isWiping());
  }
  // A refused request saved into this device's vector is left as it came.
  std::unique_ptr<ZrWipeRequest> foreign = request(L"wr_3", kOtherUser, kDevice);
  ASSERT_EQ(session->saveObject(*foreign), ZrVolume::OK);
  ASSERT_TRUE(zrtest::waitUntil([&] { return manager->getRefusedCount() == refused + 1; }, zrtest::kWaitUntilBound));
  manager->waitForWipe();
  EXPECT_TRUE(first.devices().empty());
  EXPECT_TRUE(second.devices().empty());
  std::unique_ptr<ZrWipeRequest> after = stored(L"wr_3");
  ASSERT_NE(after, nullptr);
  EXPECT_EQ(after->getStatus(), ZrWipeRequest::kStatusNew);
  std::unique_ptr<ZrRecord> device;
  EXPECT_EQ(session->getRecord(device, kDevice), ZrVolume::OK);
}

}  // namespace
}  // namespace zrwipemanager_test
