/*
 * Checks how a status event formats itself, when it pulls transfer lists from its provider, and
 * how posted events reach a listener. The event gets its totals at construction but asks the
 * provider for lists only on the first fill, which a dump also triggers, and then keeps that
 * snapshot. Tests that hold an event pair addRef with release. The listener test posts events to
 * the shared event manager and polls, under the listener's mutex, for what the pool's threads
 * recorded.
 */
#include "event/zrstatusevent.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include "event/zrfiletransferinfoprovider.h"
#include "event/zrplatformeventmanager.h"
#include "event/zrplatformevents.h"
#include "event/zrstatuslistener.h"
#include "event/zrsyncstatus.h"
#include "event/zrtransferstatusentry.h"
#include "platform/zrmutex.h"
#include "task/zrthreadtaskmanager.h"
#include "test_support/zrthreadedsuite.h"
#include "test_support/zrwaituntil.h"
#include "util/zrclassinstancecounter.h"

namespace zrstatusevent_test {
namespace {

constexpr auto kWait = std::chrono::seconds(10);

// Hands out the lists it holds and counts how often it was asked.
class FakeProvider : public ZrFileTransferInfoProvider {
 public:
  void getActiveDownloads(std::vector<ZrTransferStatusEntry>& entries) override {
    ++downloadCalls;
    // Assignment replaces whatever the caller's vector held with a copy, so later changes to the
    // fake's lists do not reach an event that has already filled.
    entries = downloads;
  }
  void getActiveUploads(std::vector<ZrTransferStatusEntry>& entries) override {
    ++uploadCalls;
    entries = uploads;
  }
  void getDiffUploadStatuses(std::vector<ZrDiffUploadStatusEntry>& entries) override {
    ++diffCalls;
    entries = diffs;
  }

  std::vector<ZrTransferStatusEntry> uploads;
  std::vector<ZrTransferStatusEntry> downloads;
  std::vector<ZrDiffUploadStatusEntry> diffs;
  int uploadCalls = 0;
  int downloadCalls = 0;
  int diffCalls = 0;
};

// The bandwidth arguments are in kilobits: 8000 / 8 gives the 1000 KB/s of the dump head, and
// 12000 / 8 = 1500 KB/s is shown as 1.5 MB/s. The provider may be null. Changing an argument here
// means changing kDumpHead too.
ZrStatusEvent* makeEvent(ZrFileTransferInfoProvider* provider) {
  return new ZrStatusEvent(true, false, L"/home/a/x.txt", L"", 8000, 12000, 3, 4096, 12, 0, 0, -1, provider);
}

// The lines every dump of makeEvent's event starts with.
const std::wstring kDumpHead =
    L"------ STATUS ------\n"
    L"STATUS: connected=1\n"
    L"STATUS: fswatch=\"/home/a/x.txt\"\n"
    L"STATUS: fsscan=\"\"\n"
    L"STATUS: upload_bw=1000 KB/s\n"
    L"STATUS: download_bw=1.5 MB/s\n"
    L"STATUS: upload_count=3\n"
    L"STATUS: upload_bytes_remaining=4096\n"
    L"STATUS: upload_time_left=12\n"
    L"STATUS: download_count=0\n"
    L"STATUS: download_bytes_remaining=0\n"
    L"STATUS: download_time_left=-1\n";

// Not a pure read: dumping an unfilled event fills it, which the isFilled() checks around this
// call rely on.
std::wstring dumpText(ZrStatusEvent& event) {
  std::wostringstream out;
  event.dump(out);
  return out.str();
}

// Kilobits are divided by 8 with the remainder dropped, so 7 gives 0. 8199 / 8 = 1024 is still
// shown in KB; 8200 / 8 = 1025 passes the limit and becomes 1025 / 1024, printed as 1. Megabytes
// keep two significant digits, hence 122.07 appears as 1.2e+02.
TEST(ZrStatusEventTest, FormatBandwidthSwitchesToMegabytesAbove1024Kilobytes) {
  const struct {
    uint32_t kilobits;
    const wchar_t* text;
  } cases[] = {
      {0, L"0 KB/s"},       {7, L"0 KB/s"},       {8199, L"1024 KB/s"},       {8200, L"1 MB/s"},
      {12000, L"1.5 MB/s"}, {100000, L"12 MB/s"}, {1000000, L"1.2e+02 MB/s"}, {UINT32_MAX, L"5.2e+05 MB/s"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ZrStatusEvent::formatBandwidth(c.kilobits), c.text) << c.kilobits;
  }
}

TEST(ZrStatusEventTest, DumpListsActiveDownloadsThenUploads) {
  FakeProvider provider;
  provider.uploads = {ZrTransferStatusEntry(ZrPath(L"/1/7"), L"v1", L"a.txt", 10, 100),
                      ZrTransferStatusEntry(ZrPath(L"/1/8"), L"v2", L"b.txt", 0, -1)};
  provider.downloads = {ZrTransferStatusEntry(ZrPath(L"/1/9"), L"v3", L"c d.txt", 5, 5)};
  ZrStatusEvent* event = makeEvent(&provider);
  event->addRef();
  // Downloads come first although uploads were set first. The head still says upload_count=3 and
  // download_count=0 beside two uploads and one download, because those totals are constructor
  // arguments and are not derived from the lists.
  EXPECT_EQ(dumpText(*event), kDumpHead +
                                  L"\n    STATUS: active download {dsid=/1/9 key=v3 display=c d.txt cb_transferred=5 "
                                  L"cb_total=5}"
                                  L"\n    STATUS: active upload {dsid=/1/7 key=v1 display=a.txt cb_transferred=10 "
                                  L"cb_total=100}"
                                  L"\n    STATUS: active upload {dsid=/1/8 key=v2 display=b.txt cb_transferred=0 "
                                  L"cb_total=-1}"
                                  L"\n");
  EXPECT_TRUE(event->isFilled());
  event->release();
}

TEST(ZrStatusEventTest, WithoutProviderFillMarksFilledAndLeavesListsEmpty) {
  ZrStatusEvent* event = makeEvent(nullptr);
  event->addRef();
  EXPECT_FALSE(event->isFilled());
  EXPECT_EQ(dumpText(*event), kDumpHead + L"\n");
  EXPECT_TRUE(event->isFilled());
  EXPECT_TRUE(event->getActiveUploads().empty());
  EXPECT_TRUE(event->getActiveDownloads().empty());
  EXPECT_TRUE(event->getDiffStatuses().empty());
  event->release();
}

TEST(ZrStatusEventTest, FillAsksTheProviderOnceAndKeepsItsFirstSnapshot) {
  FakeProvider provider;
  provider.uploads = {ZrTransferStatusEntry(ZrPath(L"/1/7"), L"v1", L"a.txt", 10, 100)};
  provider.diffs = {ZrDiffUploadStatusEntry(ZrPath(L"/1/7"), L"v1", L"a.txt", 4)};
  ZrStatusEvent* event = makeEvent(&provider);
  event->addRef();
  EXPECT_EQ(provider.uploadCalls, 0);  // nothing is copied until a reader asks
  event->fill();
  // Both lists change between the two fills, so a second query would show up as a missing upload
  // line and an extra download line in the dump.
  provider.uploads.clear();
  provider.downloads = {ZrTransferStatusEntry(ZrPath(L"/1/9"), L"v3", L"c.txt", 5, 5)};
  event->fill();
  EXPECT_EQ(dumpText(*event), kDumpHead +
                                  L"\n    STATUS: active upload {dsid=/1/7 key=v1 display=a.txt cb_transferred=10 "
                                  L"cb_total=100}\n");
  // Fatal on mismatch, because the next check indexes the first element.
  ASSERT_EQ(event->getDiffStatuses().size(), 1u);
  EXPECT_EQ(event->getDiffStatuses()[0].m_state, 4);
  // One call per list, although two fills, a dump and the diff getter have all run by now.
  EXPECT_EQ(provider.uploadCalls, 1);
  EXPECT_EQ(provider.downloadCalls, 1);
  EXPECT_EQ(provider.diffCalls, 1);
  event->release();
}

TEST(ZrTransferStatusEntryTest, CopyTakesEveryFieldAssignmentOnlyTheFirstFive) {
  ZrTransferStatusEntry source(ZrPath(L"/1/7"), L"v1", L"a.txt", 10, 100);
  source.m_precedingPathId = ZrPath(L"/1/6/v0");
  source.m_scheduled = true;
  source.m_reserved1 = 3;
  source.m_reserved2 = 4;
  source.m_locked = true;
  source.m_lastUpdateTime = ZrClock::TimePoint(std::chrono::seconds(5));

  const ZrTransferStatusEntry copy(source);
  EXPECT_EQ(copy.m_dsId.getPath(), L"/1/7");
  EXPECT_EQ(copy.m_precedingPathId.getPath(), L"/1/6/v0");
  EXPECT_TRUE(copy.m_scheduled);
  EXPECT_EQ(copy.m_reserved1, 3);
  EXPECT_EQ(copy.m_reserved2, 4);
  EXPECT_TRUE(copy.m_locked);
  EXPECT_EQ(copy.m_lastUpdateTime, source.m_lastUpdateTime);

  ZrTransferStatusEntry target(ZrPath(L"/2/1"), L"k", L"old.txt", 1, 2);
  // A value of its own lets the check below tell a field that assignment left alone from one it
  // reset or copied.
  target.m_precedingPathId = ZrPath(L"/2/0/k0");
  target = source;
  std::wostringstream text;
  text << target;
  // The text form prints just the five fields that assignment copies, so this one comparison
  // covers them all.
  EXPECT_EQ(text.str(), L"{dsid=/1/7 key=v1 display=a.txt cb_transferred=10 cb_total=100}");
  EXPECT_EQ(target.m_precedingPathId.getPath(), L"/2/0/k0");
  EXPECT_FALSE(target.m_scheduled);
  EXPECT_EQ(target.m_reserved1, 0);
  EXPECT_EQ(target.m_reserved2, 0);
  EXPECT_FALSE(target.m_locked);
  EXPECT_EQ(target.m_lastUpdateTime, ZrClock::TimePoint{});
}

TEST(ZrSyncStatusTest, TextFormAndEventCopyCountedAsInstance) {
  ZrSyncStatus status;
  EXPECT_EQ(status.toString(), L"connected=false completed_uploads=0 pending_downloads=0");
  status.m_connected = true;
  status.m_completedUploads = 12;
  // The largest 32-bit unsigned value, which must print as such and not as -1.
  status.m_pendingDownloads = 4294967295u;
  status.m_eventFlags = ZrSyncStatus::kFlagsConnectionChanged;
  EXPECT_EQ(status.toString(), L"connected=true completed_uploads=12 pending_downloads=4294967295");

  // Other instances, such as the local status, are counted too, so the checks compare against this
  // baseline instead of a fixed number.
  const int64_t before = ZrClassInstanceCounterT<ZrSyncStatus>::count();
  auto* event = new ZrSyncEvent(status);
  event->addRef();
  EXPECT_EQ(ZrClassInstanceCounterT<ZrSyncStatus>::count(), before + 1);
  EXPECT_EQ(event->getName(), L"sync");
  EXPECT_EQ(event->getStatus().toString(), status.toString());
  EXPECT_EQ(event->getStatus().m_eventFlags, ZrSyncStatus::kFlagsConnectionChanged);
  // Drops the only reference taken here; the count returning to the baseline shows that the event
  // and its copy of the status are gone.
  event->release();
  EXPECT_EQ(ZrClassInstanceCounterT<ZrSyncStatus>::count(), before);
}

// Records the upload counts of the status events it handles.
class CountingStatusListener : public ZrStatusListener {
 public:
  // Listening starts in the constructor body, when the mutex and the records below are already
  // constructed.
  explicit CountingStatusListener(ZrTaskManager* manager) : ZrStatusListener(manager) { startListening(); }
  // Stops here and not in the base destructor, which runs only after this class's members have
  // been destroyed.
  ~CountingStatusListener() override { stopListening(); }

  void handleStatusEvent(ZrStatusEvent* event) override {
    // Both records change under one lock, so a reader that sees two entries in m_seen also finds
    // their uploads counted.
    ZrMutexLock guard(m_mutex);
    m_seen.push_back(event->m_uploadCount);
    m_uploadsSeen += event->getActiveUploads().size();
  }
  std::vector<uint32_t> seen() {
    ZrMutexLock guard(m_mutex);
    // Returns a copy made under the lock, so the test can inspect it while handlers go on
    // appending.
    return m_seen;
  }
  size_t uploadsSeen() {
    ZrMutexLock guard(m_mutex);
    return m_uploadsSeen;
  }

 private:
  ZrMutex m_mutex;
  std::vector<uint32_t> m_seen;
  size_t m_uploadsSeen = 0;
};

class ZrStatusListenerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m_pool.setNumThreads(2);
    m_pool.start();
  }
  // Runs after the test body, so a listener local to the test is destroyed before the pool stops.
  void TearDown() override { m_pool.stop(); }

  ZrThreadTaskManager m_pool{L"StatusListenerPool"};
};

ZR_THREADED_SUITE(ZrStatusListenerTest);

TEST_F(ZrStatusListenerTest, ARegisteredListenerGetsStatusEventsOnly) {
  FakeProvider provider;
  provider.uploads = {ZrTransferStatusEntry(ZrPath(L"/1/7"), L"v1", L"a.txt", 10, 100)};
  // Declared after the provider and so destroyed before it; the posted event holds a plain pointer
  // to that provider.
  CountingStatusListener listener(&m_pool);
  auto* manager = ZrPlatformEventManager::instance();
  // The two events of other types go first: had the listener recorded them, the exact comparison
  // below would fail.
  manager->postEvent(new ZrSyncEvent());
  manager->postEvent(new ZrFileSystemWatchEvent(L"/x"));
  manager->postEvent(makeEvent(&provider));
  manager->postEvent(new ZrStatusEvent(false, false, L"", L"", 0, 0, 9, 0, 0, 0, 0, 0, nullptr));
  ASSERT_TRUE(zrtest::waitUntil([&] { return listener.seen().size() >= 2; }, kWait));
  EXPECT_EQ(listener.seen(), (std::vector<uint32_t>{3, 9}));
  // One upload comes from the provider's list and none from the second event, which has a null
  // provider.
  EXPECT_EQ(listener.uploadsSeen(), 1u);
}

}  // namespace
}  // namespace zrstatusevent_test
