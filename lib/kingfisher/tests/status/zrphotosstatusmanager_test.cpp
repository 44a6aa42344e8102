// The photos status manager keeps the last sync event's state and rates and
// hands its listener the status text outside its lock.

#include "status/zrphotosstatusmanager.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "event/zrstatusevent.h"
#include "log/zrlog.h"
#include "status/zrphotosstatuslistener.h"
#include "test_support/zrcapturingappender.h"
#include "test_support/zrthreadedsuite.h"

namespace zrphotosstatusmanager_test {
namespace {

ZrStatusEvent syncEvent(bool connected, int32_t uploadKbps, int32_t downloadKbps) {
  return ZrStatusEvent(connected, false, L"", L"", uploadKbps, downloadKbps, 0, 0, 0, 0, 0, 0, nullptr);
}

// Reads the manager back from inside the callback, which would deadlock if
// the manager called it with its lock held.
class RecordingListener : public ZrPhotosStatusListener {
 public:
  explicit RecordingListener(ZrPhotosStatusManager& manager) : m_manager(manager) {}
  void statusText(const std::wstring& text) override {
    texts.push_back(text);
    uploadTexts.push_back(m_manager.getUploadRateText());
  }
  std::vector<std::wstring> texts;
  std::vector<std::wstring> uploadTexts;

 private:
  ZrPhotosStatusManager& m_manager;
};

TEST(ZrPhotosStatusManagerTest, SyncEventSetsStateAndTellsTheListenerLoading) {
  ZrPhotosStatusManager manager;
  RecordingListener listener(manager);
  manager.setListener(&listener);
  zrtest::LogCapture capture(zrGetLogger(L"libclient.status"), ZR_LOG_DEBUG2);

  manager.onSyncEvent(syncEvent(true, 8000, 12000));

  EXPECT_TRUE(manager.isConnected());
  EXPECT_EQ(manager.getUploadRate(), 8000u);
  EXPECT_EQ(manager.getDownloadRate(), 12000u);
  EXPECT_EQ(manager.getUploadRateText(), L"1000 KB/s");
  EXPECT_EQ(manager.getDownloadRateText(), L"1.5 MB/s");
  EXPECT_EQ(listener.texts, std::vector<std::wstring>{L"Loading..."});
  // The listener already sees the event's rates.
  EXPECT_EQ(listener.uploadTexts, std::vector<std::wstring>{L"1000 KB/s"});
  EXPECT_EQ(capture.messages(), std::vector<std::wstring>{L"Status message: Loading..."});

  manager.onSyncEvent(syncEvent(false, 0, 0));
  EXPECT_FALSE(manager.isConnected());
  EXPECT_EQ(manager.getDownloadRateText(), L"0 KB/s");
  EXPECT_EQ(listener.texts.size(), 2u);
}

TEST(ZrPhotosStatusManagerTest, WithoutListenerOrWhenDisabledOnlyTheStateChanges) {
  ZrPhotosStatusManager manager;
  RecordingListener listener(manager);
  manager.onSyncEvent(syncEvent(true, 16, 24));
  EXPECT_EQ(manager.getUploadRateText(), L"2 KB/s");

  manager.setListener(&listener);
  manager.setEnabled(false);
  manager.onSyncEvent(syncEvent(true, 40, 48));
  EXPECT_EQ(manager.getDownloadRateText(), L"6 KB/s");
  EXPECT_TRUE(listener.texts.empty());

  manager.setEnabled(true);
  manager.setListener(nullptr);
  manager.onSyncEvent(syncEvent(true, 40, 48));
  EXPECT_TRUE(listener.texts.empty());
}

class CountingListener : public ZrPhotosStatusListener {
 public:
  explicit CountingListener(ZrPhotosStatusManager& manager) : m_manager(manager) {}
  void statusText(const std::wstring&) override { m_manager.getDownloadRateText(); }

 private:
  ZrPhotosStatusManager& m_manager;
};

ZR_THREADED_SUITE(ZrPhotosStatusManagerThreadsTest);

// Events from several threads while others read the state; afterwards the
// rate and its text come from one and the same event.
TEST(ZrPhotosStatusManagerThreadsTest, ConcurrentEventsAndReaders) {
  constexpr int kThreads = 4;
  constexpr int kRounds = 200;
  ZrPhotosStatusManager manager;
  CountingListener listener(manager);
  manager.setListener(&listener);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&manager, t] {
      for (int i = 0; i < kRounds; ++i) {
        manager.onSyncEvent(syncEvent(t % 2 == 0, 8 * (t + 1), 8 * (t + 1)));
        manager.getUploadRate();
        manager.getUploadRateText();
        manager.isConnected();
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  const uint32_t rate = manager.getUploadRate();
  EXPECT_EQ(manager.getUploadRateText(), std::to_wstring(rate / 8) + L" KB/s");
}

}  // namespace
}  // namespace zrphotosstatusmanager_test
