// Downloads over the file channel: the file saver's handling of a reply's
// chunks and statuses, the client end's download request and completion,
// the hash check of a completed file, and downloads end to end over a real
// connection, including one resumed on a new connection after a drop.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "buf/zrbuf.h"
#include "dsid/zrdsidmanager.h"
#include "dsobject/zrdatastoreobject.h"
#include "event/zrplatformeventlistener.h"
#include "event/zrplatformeventmanager.h"
#include "event/zrplatformevents.h"
#include "filecachemanager/zrfilecachemanager.h"
#include "filechannel/zrdownloadreceiver.h"
#include "filechannel/zrfilechannel.h"
#include "filechannel/zrfilechannelguard.h"
#include "filechannel/zrfilesaver.h"
#include "filegroup/zrdiffsyncrequest.h"
#include "filegroup/zrfilegroup.h"
#include "filegroup/zrfileinfo.h"
#include "localvolume/zrlocalvolume.h"
#include "log/zrlog.h"
#include "platform/zrmutex.h"
#include "record/zrrecord.h"
#include "storageprovider/zrlocalstorageprovider.h"
#include "storageprovider/zrstoragemanager.h"
#include "storageprovider/zrurlstoragetxn.h"
#include "task/zrtaskgroup.h"
#include "task/zrthreadtaskmanager.h"
#include "test_support/zrcapturingappender.h"
#include "test_support/zrfilechannelpair.h"
#include "test_support/zrfilechanneltestsupport.h"
#include "test_support/zrobserved.h"
#include "test_support/zrtempdir.h"
#include "test_support/zrthreadedsuite.h"
#include "test_support/zrwaituntil.h"
#include "text/zrunicode.h"
#include "url/zrfileurldevice.h"
#include "url/zrurl.h"
#include "util/zrclock.h"
#include "util/zrpath.h"
#include "volume/zrvolume.h"
#include "zrdatastoreobjecttypes.h"

namespace zrfiledownload_test {
namespace {

// A saver that records its outcome.
class RecordingSaver : public ZrFileSaver {
 public:
  using ZrFileSaver::ZrFileSaver;
  void failure(const ZrFileChanStatus& status) override {
    failed.push_back(status);
    if (onFailure) onFailure();
  }
  void completion() override { ++completed; }
  std::vector<ZrFileChanStatus> failed;
  std::function<void()> onFailure;
  int completed = 0;
};

// A saver over a 10-byte version stored by a local provider in a
// temporary folder.
class ZrFileSaverTest : public testing::Test {
 protected:
  static constexpr int64_t kTotal = 10;
  void SetUp() override {
    auto local = std::make_unique<ZrLocalStorageProvider>();
    local->addFileServer(ZrPath(dir.wpath("data")));
    storage.registerProvider(std::move(local));
    channel.setStorageManager(&storage);
  }
  std::unique_ptr<RecordingSaver> makeSaver(int64_t total = kTotal) {
    auto group = std::make_unique<ZrFileGroup>();
    group->setDsId(ZrDsId(L"/zr/12/doc"));
    ZrFileInfo version;
    version.setTotalSize(total);
    version.setStorageKey(storedKey());
    const std::wstring key = L"!7_1";
    group->getLocalMap()[key] = version;
    versionKey = key;
    return std::make_unique<RecordingSaver>(&channel, std::move(group), key, 0, total);
  }
  std::wstring storedKey() { return L"file://" + dir.wpath("data/zr/12/doc.!7_1"); }
  std::string stored() {
    std::ifstream in(dir.path("data/zr/12/doc.!7_1"), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // Delivers the bytes as one chunk at position.
  static bool deliver(RecordingSaver& saver, const std::string& bytes, int64_t position) {
    ZrBuf buffer(64, true);
    ZrBufPosition in(buffer);
    const size_t span = in.writableSpan(bytes.size());
    std::memcpy(in.cursor(), bytes.data(), span);
    in.commitWrite(span);
    ZrBufPosition out(buffer);
    out.readableSpan(bytes.size());
    return saver.recv(ZrFileChanStatus(0, L""), &out, position, static_cast<int64_t>(bytes.size()));
  }

  zrtest::TempDir dir;
  ZrStorageManager storage;
  ZrFileChannel channel{ZrFileChannel::End::kClient};
  std::wstring versionKey;
};

TEST_F(ZrFileSaverTest, ChunksMustFollowOneAnother) {
  {
    auto saver = makeSaver();
    EXPECT_TRUE(deliver(*saver, "0123", 0));
    EXPECT_FALSE(deliver(*saver, "456789", 4));
    EXPECT_EQ(saver->completed, 1);
    EXPECT_TRUE(saver->failed.empty());
    EXPECT_EQ(stored(), "0123456789");
  }
  struct Case {
    const char* name;
    int64_t position;
  };
  const Case bad[] = {{"overlapping the last chunk", 5}, {"negative", -1}, {"beyond the size", 6}};
  for (const Case& c : bad) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(dir.path("data"));
    auto saver = makeSaver();
    std::string storedWhenFailed;
    saver->onFailure = [&] { storedWhenFailed = stored(); };
    EXPECT_TRUE(deliver(*saver, "012345", 0));
    EXPECT_FALSE(deliver(*saver, c.position == 6 ? "67890" : "6789", c.position));
    ASSERT_EQ(saver->failed.size(), 1u);
    // The bytes are in place before the failure is told: whoever hears of
    // it (a fatal failure removes the stored file) finds them there.
    EXPECT_EQ(storedWhenFailed, "012345");
    EXPECT_EQ(saver->failed[0].getStatus(), ZrFileChanStatus::kInvalid);
    EXPECT_EQ(saver->failed[0].getDescrip(), L"invalid offsets");
    EXPECT_EQ(saver->completed, 0);
    // The valid bytes written before the failure are kept for a resumption.
    EXPECT_EQ(stored(), "012345");
  }
}

// An emptied file's version carries no bytes: its stored file is made
// all the same, or the version is never found whole where it is stored.
TEST_F(ZrFileSaverTest, AnEmptyVersionIsStoredAsAnEmptyFile) {
  auto saver = makeSaver(0);
  EXPECT_FALSE(deliver(*saver, "", 0));
  EXPECT_EQ(saver->completed, 1);
  EXPECT_TRUE(saver->failed.empty());
  EXPECT_TRUE(std::filesystem::is_regular_file(dir.path("data/zr/12/doc.!7_1")));
  EXPECT_EQ(stored(), "");
}

TEST_F(ZrFileSaverTest, StatusOnlyRepliesEndTheTransfer) {
  for (int32_t code : {3, 4, 0}) {
    SCOPED_TRACE(code);
    auto saver = makeSaver();
    EXPECT_FALSE(saver->recv(ZrFileChanStatus(code, L"why"), nullptr, -1, -1));
    ASSERT_EQ(saver->failed.size(), 1u);
    EXPECT_EQ(saver->failed[0].getStatus(), code == 0 ? ZrFileChanStatus::kInvalid : code);
  }
}

TEST_F(ZrFileSaverTest, AnInterruptedSaverKeepsItsBytes) {
  {
    auto saver = makeSaver();
    EXPECT_TRUE(deliver(*saver, "0123", 0));
  }
  EXPECT_EQ(stored(), "0123");

  // A longer interrupted write from the start replaces a shorter one.
  {
    auto saver = makeSaver();
    EXPECT_TRUE(deliver(*saver, "012345", 0));
  }
  EXPECT_EQ(stored(), "012345");
}

TEST_F(ZrFileSaverTest, AnInterruptedSaverNeverCutsBackAStoredFileThatHoldsMore) {
  // Two transfers of one version: the later one completes while the first
  // is still open; the first's interruption must not replace the whole
  // file with its part, nor an equal part with its own.
  auto first = makeSaver();
  EXPECT_TRUE(deliver(*first, "0123", 0));
  {
    auto second = makeSaver();
    EXPECT_FALSE(deliver(*second, "0123456789", 0));
    EXPECT_EQ(second->completed, 1);
  }
  first.reset();
  EXPECT_EQ(stored(), "0123456789");

  std::filesystem::remove_all(dir.path("data"));
  auto shorter = makeSaver();
  EXPECT_TRUE(deliver(*shorter, "0123", 0));
  {
    auto equal = makeSaver();
    EXPECT_TRUE(deliver(*equal, "0123", 0));
  }
  EXPECT_EQ(stored(), "0123");
  shorter.reset();
  EXPECT_EQ(stored(), "0123");
  // The given-up part leaves no temporary behind.
  const auto entries =
      std::distance(std::filesystem::directory_iterator(dir.path("data/zr/12")), std::filesystem::directory_iterator());
  EXPECT_EQ(entries, 1);
}

// Savers over a version large enough for its hash to run on a pipeline's
// thread, with its Merkle hash.
class ZrLargeFileSaverTest : public ZrFileSaverTest {
 protected:
  static constexpr size_t kLarge = (6u << 20) + 123;
  // Chunk sizes that do not divide the pipeline's buffers.
  static constexpr size_t kPiece = 65537;

  // The version's hash is copied through its record type.
  static void SetUpTestSuite() { zrRegisterDatastoreObjectTypes(); }

  std::unique_ptr<RecordingSaver> makeSaver(const std::string& expected, int64_t offset) {
    auto group = std::make_unique<ZrFileGroup>();
    group->setDsId(ZrDsId(L"/zr/12/doc"));
    ZrFileInfo version;
    version.setTotalSize(static_cast<int64_t>(expected.size()));
    version.setFileHashEx(zrtest::merkleOf(expected).get());
    version.setStorageKey(storedKey());
    const std::wstring key = L"!7_1";
    group->getLocalMap()[key] = version;
    return std::make_unique<RecordingSaver>(&channel, std::move(group), key, offset,
                                            static_cast<int64_t>(expected.size()) - offset);
  }
  // Delivers bytes [from, size) in chunks of kPiece; the last recv's result.
  static bool deliverAll(RecordingSaver& saver, const std::string& bytes, size_t from) {
    bool more = true;
    for (size_t at = from; at < bytes.size() && more; at += kPiece) {
      const size_t length = std::min(kPiece, bytes.size() - at);
      ZrBuf buffer(static_cast<uint32_t>(kPiece), true);
      ZrBufPosition in(buffer);
      EXPECT_EQ(in.writableSpan(length), length);
      std::memcpy(in.cursor(), bytes.data() + at, length);
      in.commitWrite(length);
      ZrBufPosition out(buffer);
      out.readableSpan(length);
      more = saver.recv(ZrFileChanStatus(0, L""), &out, static_cast<int64_t>(at - from), static_cast<int64_t>(length));
    }
    return more;
  }
};

ZR_THREADED_SUITE(ZrLargeFileSaverTest);

TEST_F(ZrLargeFileSaverTest, ALargeVersionIsHashCheckedWhetherWholeOrResumed) {
  const std::string bytes = zrtest::patterned(kLarge, 'L');
  std::string corrupt = bytes;
  corrupt[kLarge - 5000] ^= 1;
  struct Case {
    const char* name;
    const std::string* sent;
    size_t storedBefore;  // bytes of the version already stored
    bool completes;
  };
  const Case cases[] = {
      {"whole", &bytes, 0, true},
      {"resumed after a stored prefix", &bytes, (2u << 20) + 7, true},
      {"whole, one byte off", &corrupt, 0, false},
      {"resumed, one byte off", &corrupt, (2u << 20) + 7, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(dir.path("data"));
    if (c.storedBefore > 0) {
      zrtest::writeBytes(dir.wpath("data/zr/12/doc.!7_1"), bytes.substr(0, c.storedBefore));
    }
    auto saver = makeSaver(bytes, static_cast<int64_t>(c.storedBefore));
    EXPECT_FALSE(deliverAll(*saver, *c.sent, c.storedBefore));
    if (c.completes) {
      EXPECT_EQ(saver->completed, 1);
      EXPECT_TRUE(saver->failed.empty());
      EXPECT_TRUE(stored() == bytes);
    } else {
      EXPECT_EQ(saver->completed, 0);
      ASSERT_EQ(saver->failed.size(), 1u);
      EXPECT_EQ(saver->failed[0].getStatus(), ZrFileChanStatus::kHashMismatch);
      EXPECT_FALSE(std::filesystem::exists(dir.path("data/zr/12/doc.!7_1"))) << "conflicting bytes stayed";
    }
  }
}

TEST_F(ZrLargeFileSaverTest, AnInterruptedLargeVersionKeepsEveryByteItReceived) {
  // Ends within a gathered block, so bytes not yet written when the saver
  // goes must be written then.
  const std::string bytes = zrtest::patterned(kLarge, 'I');
  const size_t received = (3u << 20) + 5;
  {
    auto saver = makeSaver(bytes, 0);
    EXPECT_TRUE(deliverAll(*saver, bytes.substr(0, received), 0));
    EXPECT_TRUE(saver->failed.empty());
  }
  EXPECT_TRUE(stored() == bytes.substr(0, received)) << "stored " << stored().size() << " bytes";
}

// A file device that refuses every write once kLimit bytes were taken.
class RefusingFileDevice : public ZrURLDevice {
 public:
  static constexpr int64_t kLimit = int64_t{2} << 20;
  RefusingFileDevice(const ZrURL& url, int64_t offset) : ZrURLDevice(url), m_file(url, offset) {}
  bool open(ZrURLMode mode) override { return m_file.open(mode); }
  void close(bool abort) override { m_file.close(abort); }
  int64_t read(ZrBufPosition& to, int64_t maxBytes) override { return m_file.read(to, maxBytes); }
  int64_t write(ZrBufPosition& from, int64_t count) override {
    if (m_written + count > kLimit) return -1;
    const int64_t n = m_file.write(from, count);
    if (n > 0) m_written += n;
    return n;
  }
  int64_t getSize() override { return m_file.getSize(); }
  void getSizeInfo(ZrURLStat& info) override { m_file.getSizeInfo(info); }
  int64_t getLength() override { return m_file.getLength(); }
  int64_t getModificationTime() override { return m_file.getModificationTime(); }
  bool stat(int64_t& size, int64_t& time) override { return m_file.stat(size, time); }

 private:
  ZrFileURLDevice m_file;
  int64_t m_written = 0;
};

// A local provider whose write transactions go through a refusing device.
class RefusingWritesProvider : public ZrLocalStorageProvider {
 public:
  int32_t createWriteTxn(const std::wstring& key, const std::wstring&, int64_t offset, int64_t,
                         std::unique_ptr<ZrURLStorageTxn>& txn) override {
    const ZrURL url(key);
    txn = std::make_unique<ZrURLStorageTxn>(url, std::make_unique<RefusingFileDevice>(url, offset), false, offset);
    return 0;
  }
};

TEST_F(ZrLargeFileSaverTest, AWriteThatFailsFailsTheTransferAndKeepsOnlyWhatWasWritten) {
  // The blocks are written on a thread of their own: a refused write there
  // still fails the transfer, and what stays stored is what was written.
  ZrStorageManager refusing;
  auto provider = std::make_unique<RefusingWritesProvider>();
  provider->addFileServer(ZrPath(dir.wpath("data")));
  refusing.registerProvider(std::move(provider));
  channel.setStorageManager(&refusing);
  const std::string bytes = zrtest::patterned(kLarge, 'W');
  {
    auto saver = makeSaver(bytes, 0);
    EXPECT_FALSE(deliverAll(*saver, bytes, 0));
    EXPECT_EQ(saver->completed, 0);
    ASSERT_EQ(saver->failed.size(), 1u);
    EXPECT_EQ(saver->failed[0].getStatus(), ZrFileChanStatus::kTemporarySystemError);
  }
  channel.setStorageManager(&storage);
  EXPECT_TRUE(stored() == bytes.substr(0, RefusingFileDevice::kLimit)) << "stored " << stored().size() << " bytes";
}

// The outcomes the file cache manager is told of, while the recorder lives.
class RecordedOutcomes {
 public:
  struct Outcome {
    ZrFileCacheManager::DownloadOutcome::Kind kind;
    std::wstring key;
    bool fatal = false;
    int32_t status = 0;
    // kVersionObsolete: the local size of the version's copy.
    int64_t keptLocalSize = -1;
  };
  RecordedOutcomes() {
    m_previousOutcome = ZrFileCacheManager::instance()->setDownloadOutcomeObserver(
        [this](const ZrFileCacheManager::DownloadOutcome& outcome) {
          observed.update([&] {
            outcomes.push_back({outcome.kind, outcome.key, outcome.fatal, outcome.status,
                                outcome.version != nullptr ? outcome.version->getLocalSize() : -1});
          });
        });
    m_previousFailed = ZrFileCacheManager::instance()->setDownloadFailedObserver(
        [this](const ZrDsId&, const std::wstring&, int32_t status) {
          observed.update([&] { closedStatuses.push_back(status); });
        });
  }
  ~RecordedOutcomes() {
    ZrFileCacheManager::instance()->setDownloadOutcomeObserver(std::move(m_previousOutcome));
    ZrFileCacheManager::instance()->setDownloadFailedObserver(std::move(m_previousFailed));
  }
  // Waits for the first outcome and returns it (kind kFailed with status -1
  // when none came).
  Outcome first() {
    Outcome none{ZrFileCacheManager::DownloadOutcome::Kind::kFailed, L"", false, -1};
    if (!observed.waitFor([this] { return !outcomes.empty(); })) return none;
    Outcome result = none;
    observed.update([&] { result = outcomes.front(); });
    return result;
  }
  size_t count() {
    size_t n = 0;
    observed.update([&] { n = outcomes.size(); });
    return n;
  }

  zrtest::Observed observed;
  std::vector<Outcome> outcomes;
  // The statuses of the other notifyDownloadFailed form.
  std::vector<int32_t> closedStatuses;

 private:
  ZrFileCacheManager::DownloadOutcomeObserver m_previousOutcome;
  ZrFileCacheManager::DownloadFailedObserver m_previousFailed;
};

using Kind = ZrFileCacheManager::DownloadOutcome::Kind;

// The download progress events of one version key, recorded as posted.
class ProgressEvents : public ZrPlatformEventListener {
 public:
  explicit ProgressEvents(std::wstring key) : m_key(std::move(key)) { startListening(); }
  ~ProgressEvents() override { stopListening(); }
  bool accepts(ZrPlatformEvent* event) override {
    auto* status = dynamic_cast<ZrFileTransferStatusEvent*>(event);
    if (status != nullptr && status->m_key == m_key &&
        status->m_status == ZrFileTransferStatusEvent::kDownloadProgress) {
      ZrMutexLock lock(m_lock);
      m_positions.push_back(status->m_bytesTransferred);
      m_totals.push_back(status->m_totalBytes);
    }
    return false;
  }
  void handle(ZrPlatformEvent*) override {}
  std::vector<int64_t> positions() {
    ZrMutexLock lock(m_lock);
    return m_positions;
  }
  std::vector<int64_t> totals() {
    ZrMutexLock lock(m_lock);
    return m_totals;
  }

 private:
  const std::wstring m_key;
  ZrMutex m_lock;
  std::vector<int64_t> m_positions;
  std::vector<int64_t> m_totals;
};

// The download receiver on a channel without a connection: progress and
// status-only replies.
class ZrDownloadReceiverTest : public ZrFileSaverTest {
 protected:
  std::unique_ptr<ZrDownloadReceiver> makeReceiver() {
    std::unique_ptr<RecordingSaver> saver = makeSaver();
    auto group = saver->takeGroup();
    return std::make_unique<ZrDownloadReceiver>(&channel, std::move(group), versionKey, 0, kTotal);
  }
};

ZR_THREADED_SUITE(ZrDownloadReceiverTest);

TEST_F(ZrDownloadReceiverTest, ProgressIsPostedAtMostOnceASecondButTheEndAlways) {
  ZrManualClock clock;
  ZrClock::ScopedOverride useClock(clock);
  ProgressEvents events(L"!7_1");
  auto receiver = makeReceiver();
  auto chunk = [&](const std::string& bytes, int64_t position) {
    ZrBuf buffer(64, true);
    ZrBufPosition in(buffer);
    const size_t span = in.writableSpan(bytes.size());  // makes room: before cursor()
    std::memcpy(in.cursor(), bytes.data(), span);
    in.commitWrite(span);
    ZrBufPosition out(buffer);
    out.readableSpan(bytes.size());
    receiver->recv(ZrFileChanStatus(0, L""), &out, position, static_cast<int64_t>(bytes.size()));
  };
  chunk("01", 0);  // the first report
  clock.advance(std::chrono::milliseconds(500));
  chunk("23", 2);  // too soon
  clock.advance(std::chrono::milliseconds(500));
  chunk("45", 4);  // exactly a second: still too soon
  clock.advance(std::chrono::milliseconds(1));
  chunk("6", 6);    // later than a second
  chunk("789", 7);  // the end, at once
  EXPECT_EQ(events.positions(), (std::vector<int64_t>{2, 7, 10}));
  EXPECT_EQ(events.totals(), (std::vector<int64_t>{10, 10, 10}));
  EXPECT_EQ(stored(), "0123456789");
}

TEST_F(ZrDownloadReceiverTest, ProgressOfASignatureGoesToDifferentialSyncNotToFileProgress) {
  ProgressEvents events(ZrDiffSyncRequest::kSignatureKey);
  // The diff sync manager knows no such request: it says so, which shows
  // the report reached it.
  zrtest::LogCapture capture(zrGetLogger(L"datastore.diff_sync_manager"), ZR_LOG_ERROR);
  auto group = std::make_unique<ZrFileGroup>();
  group->setDsId(ZrDsId(L"/zr/12/request"));
  group->getGlobalMap()[ZrDiffSyncRequest::kSignatureKey].setTotalSize(kTotal);
  ZrDownloadReceiver receiver(&channel, std::move(group), ZrDiffSyncRequest::kSignatureKey, 0, kTotal);
  receiver.progress(kTotal);
  EXPECT_TRUE(zrtest::anyLineContains(capture.lines(), L"transfer info not found for /zr/12/request"));
  EXPECT_TRUE(events.positions().empty());
  receiver.takeGroup();  // nothing was stored: no completion at destruction
}

TEST_F(ZrDownloadReceiverTest, AStatusOnlyReplyFailsTheDownloadFatallyUnlessTemporary) {
  RecordedOutcomes recorded;
  // The failure is handed to the channel's task group, on the default pool.
  ZrThreadTaskManager::getDefault()->start();
  channel.getTaskGroup()->start();
  for (int32_t code : {3, 4}) {
    SCOPED_TRACE(code);
    recorded.observed.update([&] { recorded.outcomes.clear(); });
    auto receiver = makeReceiver();
    const ZrDsId groupPath = receiver->getGroup()->getDsId();
    ASSERT_TRUE(channel.addToReceiveSet(groupPath, versionKey));
    receiver->recv(ZrFileChanStatus(code, L"refused"), nullptr, -1, -1);
    const RecordedOutcomes::Outcome outcome = recorded.first();
    EXPECT_EQ(outcome.kind, Kind::kFailed);
    EXPECT_EQ(outcome.status, code);
    EXPECT_EQ(outcome.fatal, code != 4);
    EXPECT_FALSE(channel.isReceiving(groupPath, versionKey));
  }
  channel.shutdown();
}

constexpr wchar_t kKey[] = L"!31_1";
// Large enough for the file part to travel in many pieces.
constexpr size_t kLargeSize = (3u << 20) + 123;

using zrtest::kFileScheme;
using zrtest::merkleOf;
using zrtest::patterned;
using zrtest::readBytes;
using zrtest::superToken;
using zrtest::writeBytes;

// Downloads from the service end of a connected pair into the client's
// volume and stored files.
class ZrFileDownloadTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(pair.connect());
    // A unique path: the client volume gives a working path a new one.
    ZrDsIdManager::instance()->getUniqueDsId(groupPath, zrtest::kPairUserId, 31, 1);
  }

  // The service's group with the version's bytes stored where the service
  // keeps them and marked held.
  void storeServiceVersion(const std::string& bytes) {
    std::wstring key;
    std::wstring storageClass;
    ASSERT_EQ(pair.serviceStorage().storageKeyOf(groupPath, kKey, key, storageClass), 0);
    const std::wstring file = key.substr(kFileScheme.size());
    writeBytes(file, bytes);
    ZrFileGroup group;
    group.setDsId(groupPath);
    ZrFileInfo version;
    version.setTotalSize(static_cast<int64_t>(bytes.size()));
    version.setLocalSize(static_cast<int64_t>(bytes.size()));
    version.setHaveLocalCopy(true);
    version.setStorageKey(kFileScheme + file);
    group.getGlobalMap()[kKey] = version;
    group.setLastKey(kKey);
    ASSERT_EQ(pair.serviceVolume().saveRecord(superToken(), group.getRecord(), 0), ZrVolume::OK);
  }
  // The client's group (as synced: no bytes, no storage key unless given),
  // saved on the client volume and read back.
  std::unique_ptr<ZrFileGroup> storeClientGroup(const std::string& expected, const std::wstring& storageKey = {}) {
    ZrFileGroup group;
    group.setDsId(groupPath);
    ZrFileInfo version;
    version.setTotalSize(static_cast<int64_t>(expected.size()));
    version.setFileHashEx(merkleOf(expected).get());
    version.setStorageKey(storageKey);
    group.getGlobalMap()[kKey] = version;
    group.setLastKey(kKey);
    EXPECT_EQ(pair.clientVolume().saveRecord(superToken(), group.getRecord(), 0), ZrVolume::OK);
    return readClientGroup();
  }
  std::unique_ptr<ZrFileGroup> readClientGroup() {
    std::unique_ptr<ZrRecord> record;
    if (pair.clientVolume().getRecord(superToken(), groupPath, record) != ZrVolume::OK) return nullptr;
    std::unique_ptr<ZrDatastoreObject> object = ZrDatastoreObject::createFromRecord(std::move(record));
    if (dynamic_cast<ZrFileGroup*>(object.get()) == nullptr) return nullptr;
    return std::unique_ptr<ZrFileGroup>(static_cast<ZrFileGroup*>(object.release()));
  }
  // The bytes stored under the storage key of the client's version.
  std::string clientStored(const ZrFileInfo& version) {
    const std::wstring key = version.getStorageKey();
    if (key.rfind(kFileScheme, 0) != 0) return "<no stored file>";
    return readBytes(key.substr(kFileScheme.size()));
  }
  bool clientFileExists(const std::wstring& storageKey) {
    return storageKey.rfind(kFileScheme, 0) == 0 &&
           std::filesystem::exists(zr::toNarrow(storageKey.substr(kFileScheme.size())));
  }

  // Made before the pair and gone after it, whose threads report to them
  // (an event listener registers while it is being made).
  RecordedOutcomes recorded;
  ProgressEvents progress{kKey};
  zrtest::FileChannelPair pair;
  ZrDsId groupPath;
};

ZR_THREADED_SUITE(ZrFileDownloadTest);

TEST_F(ZrFileDownloadTest, AMultiMegabyteVersionArrivesByteIdenticalAndIsRecorded) {
  const std::string bytes = patterned(kLargeSize, 'a');
  storeServiceVersion(bytes);
  pair.client().downloadFromServer(storeClientGroup(bytes), kKey);
  const RecordedOutcomes::Outcome outcome = recorded.first();
  ASSERT_EQ(outcome.kind, Kind::kComplete) << outcome.status;
  std::unique_ptr<ZrFileGroup> group = readClientGroup();
  ASSERT_TRUE(group);
  const ZrFileInfo* version = group->getFileInfoByKey(kKey);
  ASSERT_NE(version, nullptr);
  EXPECT_TRUE(version->hasLocalCopy());
  EXPECT_EQ(version->getLocalSize(), static_cast<int64_t>(bytes.size()));
  EXPECT_TRUE(clientStored(*version) == bytes);
  EXPECT_EQ(pair.fileReplyOffsets(), (std::vector<int64_t>{0}));
  EXPECT_FALSE(pair.client().isReceiving(groupPath, kKey));
}

TEST_F(ZrFileDownloadTest, ADownloadCutOffMidTransferResumesFromTheStoredBytes) {
  const std::string bytes = patterned(kLargeSize, 'q');
  storeServiceVersion(bytes);
  // The service stops sending a third of the way through the file (its
  // connection fails), so the transfer cannot finish; once some bytes are
  // stored the client drops its connection.
  pair.failReadsAfter(static_cast<int64_t>(bytes.size() / 3));
  pair.client().downloadFromServer(storeClientGroup(bytes), kKey);
  ASSERT_TRUE(zrtest::waitUntil([&] {
    for (int64_t position : progress.positions()) {
      if (position > 0) return true;
    }
    return false;
  })) << "no bytes arrived";
  pair.dropConnection();
  pair.failReadsAfter(-1);
  ASSERT_TRUE(pair.connect());
  std::unique_ptr<ZrFileGroup> group = readClientGroup();
  ASSERT_TRUE(group);
  ASSERT_FALSE(group->getFileInfoByKey(kKey)->getStorageKey().empty()) << "the storage key was not recorded";
  recorded.observed.update([&] { recorded.outcomes.clear(); });
  pair.client().downloadFromServer(std::move(group), kKey);
  const RecordedOutcomes::Outcome outcome = recorded.first();
  ASSERT_EQ(outcome.kind, Kind::kComplete) << outcome.status;

  const std::vector<int64_t> offsets = pair.fileReplyOffsets();
  ASSERT_EQ(offsets.size(), 2u);
  EXPECT_EQ(offsets[0], 0);
  EXPECT_GT(offsets[1], 0) << "the second request did not resume";
  EXPECT_LT(offsets[1], static_cast<int64_t>(bytes.size()));
  group = readClientGroup();
  ASSERT_TRUE(group);
  EXPECT_TRUE(group->getFileInfoByKey(kKey)->hasLocalCopy());
  // The resumed range completes only when the whole file matches the
  // version's hash.
  EXPECT_TRUE(clientStored(*group->getFileInfoByKey(kKey)) == bytes);
}

TEST_F(ZrFileDownloadTest, BytesThatDoNotMatchTheVersionsHashFailWithCode7AndLeaveNothingStored) {
  const std::string served = patterned(100000, 'a');
  std::string expected = served;
  expected[50000] ^= 1;
  storeServiceVersion(served);
  pair.client().downloadFromServer(storeClientGroup(expected), kKey);
  const RecordedOutcomes::Outcome outcome = recorded.first();
  EXPECT_EQ(outcome.kind, Kind::kFailed);
  EXPECT_EQ(outcome.status, ZrFileChanStatus::kHashMismatch);
  EXPECT_TRUE(outcome.fatal);
  std::unique_ptr<ZrFileGroup> group = readClientGroup();
  ASSERT_TRUE(group);
  const std::wstring storageKey = group->getFileInfoByKey(kKey)->getStorageKey();
  EXPECT_FALSE(storageKey.empty());
  EXPECT_FALSE(clientFileExists(storageKey)) << "conflicting bytes stayed under the key";
  EXPECT_TRUE(recorded.observed.waitUntil([&] { return !pair.client().isReceiving(groupPath, kKey); }));
}

// Requests that end before anything is asked of the service.
TEST_F(ZrFileDownloadTest, RequestsSettledWithoutAskingTheService) {
  const std::string bytes = patterned(1000, 'z');
  {
    SCOPED_TRACE("stored in full already");
    const std::wstring file = pair.clientFolder() + L"/have/doc." + kKey;
    writeBytes(file, bytes);
    pair.client().sendDownloadRequest(kKey, storeClientGroup(bytes, kFileScheme + file));
    const RecordedOutcomes::Outcome outcome = recorded.first();
    EXPECT_EQ(outcome.kind, Kind::kComplete);
    std::unique_ptr<ZrFileGroup> group = readClientGroup();
    ASSERT_TRUE(group);
    EXPECT_TRUE(group->getFileInfoByKey(kKey)->hasLocalCopy());
    EXPECT_EQ(group->getFileInfoByKey(kKey)->getLocalSize(), 1000);
  }
  struct Case {
    const char* name;
    std::wstring key;
    std::wstring storageKey;
  };
  const Case cases[] = {
      {"no such version", L"!99_9", L""},
      {"a storage key no provider accepts", kKey, L"nosuch://store/doc.!31_1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    recorded.observed.update([&] { recorded.outcomes.clear(); });
    pair.client().sendDownloadRequest(c.key, storeClientGroup(bytes, c.storageKey));
    const RecordedOutcomes::Outcome outcome = recorded.first();
    EXPECT_EQ(outcome.kind, Kind::kFailed);
    EXPECT_FALSE(outcome.fatal);
    EXPECT_EQ(outcome.status, 0);
    EXPECT_FALSE(pair.client().isReceiving(groupPath, c.key));
  }
  EXPECT_TRUE(pair.fileReplyOffsets().empty());
}

TEST_F(ZrFileDownloadTest, ASecondRequestForAVersionBeingReceivedSendsNothing) {
  const std::string bytes = patterned(5000, 'd');
  storeServiceVersion(bytes);
  ASSERT_TRUE(pair.client().addToReceiveSet(groupPath, kKey));
  pair.client().sendDownloadRequest(kKey, storeClientGroup(bytes));
  EXPECT_EQ(recorded.count(), 0u);
  // Once the running one is over, a request goes out and is answered; the
  // duplicate had sent nothing before it.
  pair.client().removeFromReceiveSet(groupPath, kKey);
  pair.client().sendDownloadRequest(kKey, readClientGroup());
  EXPECT_EQ(recorded.first().kind, Kind::kComplete);
  EXPECT_EQ(pair.fileReplyOffsets().size(), 1u);
}

// A receiver dropped by a close records its bytes on the channel's task
// group, which may do so before the close tells the file cache manager of
// the versions in flight: the version is still told of, or its download
// would wait for ever.
TEST_F(ZrFileDownloadTest, AnInterruptedDownloadRecordedBeforeTheCloseIsStillReportedFailed) {
  const std::string bytes = patterned(10, 'p');
  const std::wstring file = pair.clientFolder() + L"/part/doc." + kKey;
  writeBytes(file, bytes.substr(0, 4));
  ASSERT_TRUE(pair.client().addToReceiveSet(groupPath, kKey));
  pair.client().notifyDownloadTransferComplete(kKey, storeClientGroup(bytes, kFileScheme + file), 0, 4);
  std::unique_ptr<ZrFileGroup> group = readClientGroup();
  ASSERT_TRUE(group);
  EXPECT_EQ(group->getFileInfoByKey(kKey)->getLocalSize(), 4);
  EXPECT_FALSE(group->getFileInfoByKey(kKey)->hasLocalCopy());
  EXPECT_EQ(recorded.count(), 0u);

  pair.dropConnection();
  EXPECT_TRUE(recorded.observed.waitFor([&] { return !recorded.closedStatuses.empty(); }))
      << "the interrupted download was never reported";
  recorded.observed.update(
      [&] { EXPECT_EQ(recorded.closedStatuses, (std::vector<int32_t>{ZrFileChannel::kChannelClosedStatus})); });
}

// A channel that has closed runs no more tasks: a download handed to it
// before its owner replaces it is reported failed as the close reported
// the others, not left waiting for ever.
TEST_F(ZrFileDownloadTest, ADownloadHandedToAClosedChannelIsReportedFailed) {
  const std::string bytes = patterned(10, 'c');
  storeServiceVersion(bytes);
  std::unique_ptr<ZrFileGroup> group = storeClientGroup(bytes);
  ASSERT_TRUE(group);
  pair.dropConnection();
  ASSERT_TRUE(recorded.observed.waitUntil([&] { return !pair.client().getGuard()->isOpen(); }));

  pair.client().downloadFromServer(std::move(group), kKey);
  EXPECT_TRUE(recorded.observed.waitFor([&] { return !recorded.closedStatuses.empty(); }))
      << "the download was never reported";
  recorded.observed.update(
      [&] { EXPECT_EQ(recorded.closedStatuses, (std::vector<int32_t>{ZrFileChannel::kChannelClosedStatus})); });
  EXPECT_TRUE(pair.fileReplyOffsets().empty());
}

TEST_F(ZrFileDownloadTest, AGroupDeletedBeforeCompletionMakesTheVersionObsolete) {
  const std::string bytes = patterned(10, 'o');
  std::unique_ptr<ZrFileGroup> group = storeClientGroup(bytes);
  ASSERT_TRUE(group);
  (void)pair.clientVolume().removeRecord(superToken(), groupPath, 0, 0);
  ASSERT_FALSE(readClientGroup()) << "the group was not removed";
  pair.client().notifyDownloadTransferComplete(kKey, std::move(group), 0, 10);
  const RecordedOutcomes::Outcome outcome = recorded.first();
  EXPECT_EQ(outcome.kind, Kind::kVersionObsolete);
  EXPECT_EQ(outcome.key, kKey);
  EXPECT_EQ(outcome.keptLocalSize, 10);
}

}  // namespace
}  // namespace zrfiledownload_test
