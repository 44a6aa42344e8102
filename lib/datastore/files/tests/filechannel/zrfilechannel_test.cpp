// The file channel's shared state: the recorded size of a version reconciled
// with its stored file, the stored file created through the storage manager,
// the client's upload map with its storage-key index, the receive set, the
// client end's close (failure notices for receptions in flight and for
// downloads not sent yet), the liveness guard that silences callbacks after
// shutdown, and the audit.
// Stored files are real files under a temporary data folder served by a
// local storage provider.

#include "filechannel/zrfilechannel.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "audit/zrauditdump.h"
#include "dsid/zrdsid.h"
#include "dsobject/zrdatastoreobject.h"
#include "filecachemanager/zrfilecachemanager.h"
#include "filechannel/zrfilechannelguard.h"
#include "filechannel/zrfilechannellistener.h"
#include "filechannel/zrfilechannelmetrics.h"
#include "filegroup/zrfilegroup.h"
#include "filegroup/zrfileinfo.h"
#include "log/zrlog.h"
#include "login/zrauthtoken.h"
#include "response/zrdatastoreresponselistener.h"
#include "session/zrdatastoresession.h"
#include "storageprovider/zrlocalstorageprovider.h"
#include "storageprovider/zrstoragemanager.h"
#include "storageprovider/zrstoragepreferences.h"
#include "task/zrtaskgroup.h"
#include "test_support/zrcapturingappender.h"
#include "test_support/zrtempdir.h"
#include "test_support/zrthreadedsuite.h"
#include "text/zrunicode.h"
#include "util/zrpath.h"
#include "volume/zrvolume.h"

namespace zrfilechannel_test {
namespace {

const ZrDsId kGroupPath(L"/zr/12/doc");

// A provider named "dedup" that answers every new version with a fixed
// status, key and class, and keeps the reference tag it was given.
class DedupProvider : public ZrStorageProvider {
 public:
  DedupProvider() : ZrStorageProvider(L"dedup", L"dedup://") {}
  using ZrStorageProvider::createStorageKey;
  int32_t createStorageKey(ZrFileGroup& group, const std::wstring& versionKey, ZrDatastoreSession* session,
                           std::wstring& key, std::wstring& storageClass, const std::wstring& referenceTag,
                           const ZrFileHash* hash) override {
    tag = referenceTag;
    return createStorageKey(group, versionKey, session, key, storageClass, hash);
  }
  int32_t createStorageKey(ZrFileGroup&, const std::wstring&, ZrDatastoreSession*, std::wstring& key,
                           std::wstring& storageClass, const ZrFileHash*) override {
    key = L"dedup://stored";
    storageClass = L"cold";
    return status;
  }
  bool exists(const std::wstring&) override { return false; }
  int32_t createReadTxn(const std::wstring&, int64_t, std::unique_ptr<ZrURLStorageTxn>&) override { return 3; }
  int32_t createWriteTxn(const std::wstring&, const std::wstring&, int64_t, int64_t,
                         std::unique_ptr<ZrURLStorageTxn>&) override {
    return 1;
  }
  int32_t remove(const std::wstring&) override { return 0; }

  int32_t status = 0;
  std::wstring tag;
};

// The process's storage manager with a local provider over <tmp>/data (and
// the dedup provider behind it) for one test.
class ZrFileChannelTest : public testing::Test {
 protected:
  void SetUp() override {
    auto local = std::make_unique<ZrLocalStorageProvider>();
    local->addFileServer(ZrPath(dir.wpath("data")));
    auto dedup = std::make_unique<DedupProvider>();
    dedupProvider = dedup.get();
    ZrStorageManager::instance()->registerProvider(std::move(local));
    ZrStorageManager::instance()->registerProvider(std::move(dedup));
    group.setDsId(kGroupPath);
  }
  void TearDown() override { ZrStorageManager::instance()->clearProviders(); }

  // The local key of a version of the group; its file holds size bytes
  // unless size is negative.
  std::wstring localKey(const std::wstring& version, int size = -1) {
    const std::string rel = "data/zr/12/doc." + zr::toNarrow(version);
    if (size >= 0) {
      std::filesystem::create_directories(std::filesystem::path(dir.path(rel)).parent_path());
      std::ofstream(dir.path(rel)) << std::string(static_cast<size_t>(size), 'x');
    }
    return L"file://" + dir.wpath(rel);
  }

  static std::unique_ptr<ZrFileInfo> info(const std::wstring& storageKey, int64_t local, int64_t total) {
    auto made = std::make_unique<ZrFileInfo>();
    made->setStorageKey(storageKey);
    made->setLocalSize(local);
    made->setTotalSize(total);
    return made;
  }

  zrtest::TempDir dir;
  DedupProvider* dedupProvider = nullptr;
  ZrFileGroup group;
  ZrFileChannel client{ZrFileChannel::End::kClient};
};

// Channels run their tasks and callbacks on a task group of the default pool.
ZR_THREADED_SUITE(ZrFileChannelTest);
ZR_THREADED_SUITE(ZrFileChannelEndsTest);

TEST_F(ZrFileChannelTest, ReconcilesTheRecordedSizeWithTheStoredFile) {
  struct Case {
    const char* name;
    int stored;     // bytes of the stored file; -1: no key, -2: a key without a file
    int64_t local;  // recorded local size
    int64_t total;
    int64_t wantLocal;
    int64_t wantOffset;
    bool keyKept;
    const wchar_t* line;
  };
  const Case cases[] = {
      {"no storage key", -1, -1, 10, -1, 0, false, L"reconcileLocalSize: no storage key available"},
      {"stored file missing", -2, -1, 10, 0, 0, true, L"zeroing uninitialized local size for /zr/12/doc:!1_1"},
      {"stored file longer than the version", 12, 5, 10, 0, 0, false,
       L"reconciled to invalid local size 12, greater than total size 10 - resetting storage key"},
      {"partial upload resumes", 4, -1, 10, 4, 4, true,
       L"Recorded local size for /zr/12/doc:!1_1 -1 does not match actual size 4"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(dir.path("data"));
    const std::wstring key = c.stored == -1 ? std::wstring() : localKey(L"!1_1", c.stored == -2 ? -1 : c.stored);
    auto version = info(key, c.local, c.total);
    zrtest::LogCapture capture(ZrFileChannel::log(), ZR_LOG_DEBUG2);
    const ZrFileChannel::Reconciled got = client.reconcileLocalSize(*version, kGroupPath, L"!1_1");
    EXPECT_EQ(version->getLocalSize(), c.wantLocal);
    EXPECT_EQ(got.offset, c.wantOffset);
    EXPECT_EQ(got.bytes, c.total - c.wantOffset);
    EXPECT_EQ(version->getStorageKey(), c.keyKept ? key : std::wstring());
    EXPECT_TRUE(zrtest::anyLineContains(capture.lines(), c.line));
  }
}

TEST_F(ZrFileChannelTest, CreatesTheStoredFileThroughTheStorageManager) {
  struct Case {
    const char* name;
    const wchar_t* preferred;  // provider named by the preferences; null: none given
    int32_t dedupStatus;
    int32_t wantStatus;
    bool fromDedup;  // the key and class are the dedup provider's
    bool written;    // the info took a key
  };
  const Case cases[] = {
      {"manager's choice", nullptr, 0, 0, false, true},
      {"unknown preferred provider", L"nosuch", 0, 0, false, true},
      {"content already stored", L"dedup", 7, 7, true, true},
      {"failure leaves the info alone", L"dedup", 4, 4, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    dedupProvider->status = c.dedupStatus;
    auto version = info(L"file:///old", 0, 10);
    ZrStoragePreferences preferences;
    if (c.preferred != nullptr) preferences.setNewFileProviderName(c.preferred);
    const int32_t status = client.createStorageFile(&group, L"!1_3", version.get(), &client.getSession(),
                                                    c.preferred != nullptr ? &preferences : nullptr, nullptr);
    EXPECT_EQ(status, c.wantStatus);
    if (!c.written) {
      EXPECT_EQ(version->getStorageKey(), L"file:///old");
    } else if (c.fromDedup) {
      EXPECT_EQ(version->getStorageKey(), L"dedup://stored");
      EXPECT_EQ(version->getStorageClass(), L"cold");
      EXPECT_EQ(dedupProvider->tag, L"/zr/12/doc/!1_3");
    } else {
      EXPECT_EQ(version->getStorageKey(), localKey(L"!1_3"));
      EXPECT_EQ(version->getStorageClass(), L"");
    }
  }

  auto version = info(L"", 0, 10);
  EXPECT_EQ(client.createStorageFile(nullptr, L"!1_3", version.get(), nullptr, nullptr, nullptr),
            ZrFileChannel::kStorageFileMissingInput);
  EXPECT_EQ(client.createStorageFile(&group, L"!1_3", nullptr, nullptr, nullptr, nullptr),
            ZrFileChannel::kStorageFileMissingInput);
  EXPECT_EQ(version->getStorageKey(), L"");
}

TEST_F(ZrFileChannelTest, UploadMapReplacesDuplicatesAndDeletesTheirIndexEntries) {
  client.addInfoToUploadSet(kGroupPath, L"!1_1", info(L"file:///s1", 0, 10));
  {
    zrtest::LogCapture capture(ZrFileChannel::log(), ZR_LOG_ERROR);
    client.addInfoToUploadSet(kGroupPath, L"!1_1", info(L"file:///s2", 0, 20));
    EXPECT_TRUE(zrtest::anyLineContains(capture.lines(), L"addInfoToUploadSet: /zr/12/doc/!1_1 already exists."));
  }
  ZrFileInfo* current = client.getUploadInfo(kGroupPath, L"!1_1");
  ASSERT_NE(current, nullptr);
  EXPECT_EQ(current->getTotalSize(), 20);
  EXPECT_EQ(client.findUploadByStorageKey(L"file:///s2").getPath(), L"/zr/12/doc/!1_1");

  client.deleteInfoFromUploadSet(kGroupPath, L"!1_1");
  EXPECT_TRUE(client.findUploadByStorageKey(L"file:///s2").isEmpty());
  EXPECT_EQ(client.getUploadInfo(kGroupPath, L"!1_1"), nullptr);
  client.deleteInfoFromUploadSet(kGroupPath, L"!1_1");  // nothing left to delete
}

TEST_F(ZrFileChannelTest, ReceiveSetRefusesDuplicates) {
  EXPECT_TRUE(client.addToReceiveSet(kGroupPath, L"!1_1"));
  {
    zrtest::LogCapture capture(ZrFileChannel::log(), ZR_LOG_DEBUG2);
    EXPECT_FALSE(client.addToReceiveSet(kGroupPath, L"!1_1"));
    EXPECT_TRUE(
        zrtest::anyLineContains(capture.lines(), L"File receive in progress, ignoring duplicate - /zr/12/doc:!1_1"));
  }
  EXPECT_TRUE(client.addToReceiveSet(kGroupPath, L"!1_2"));
  client.removeFromReceiveSet(kGroupPath, L"!1_1");
  EXPECT_TRUE(client.addToReceiveSet(kGroupPath, L"!1_1"));
}

// The file cache manager's download failure notices, while it lives.
struct FailureNotices {
  using Notice = std::tuple<std::wstring, std::wstring, int32_t>;
  FailureNotices()
      : previous(ZrFileCacheManager::instance()->setDownloadFailedObserver(
            [this](const ZrDsId& path, const std::wstring& key, int32_t status) {
              list.emplace_back(path.getPath(), key, status);
            })) {}
  ~FailureNotices() { ZrFileCacheManager::instance()->setDownloadFailedObserver(std::move(previous)); }
  FailureNotices(const FailureNotices&) = delete;
  FailureNotices& operator=(const FailureNotices&) = delete;

  std::vector<Notice> list;
  ZrFileCacheManager::DownloadFailedObserver previous;
};

TEST_F(ZrFileChannelTest, ClosingTheClientEndFailsEachReceptionInFlight) {
  FailureNotices notices;
  client.addInfoToUploadSet(kGroupPath, L"!1_9", info(L"file:///up", 0, 10));
  ASSERT_TRUE(client.addToReceiveSet(ZrDsId(L"/zr/12/b"), L"!1_2"));
  ASSERT_TRUE(client.addToReceiveSet(ZrDsId(L"/zr/12/a"), L"!1_1"));

  client.handleClose();

  const std::vector<FailureNotices::Notice> want = {{L"/zr/12/a", L"!1_1", ZrFileChannel::kChannelClosedStatus},
                                                    {L"/zr/12/b", L"!1_2", ZrFileChannel::kChannelClosedStatus}};
  EXPECT_EQ(notices.list, want);
  EXPECT_TRUE(client.isReceiving(ZrDsId(L"/zr/12/a"), L"!1_1"));
  EXPECT_TRUE(client.isReceiving(ZrDsId(L"/zr/12/b"), L"!1_2"));
  // Shut down: the upload map is emptied (its index stays) and the guard closed.
  EXPECT_EQ(client.getUploadInfo(kGroupPath, L"!1_9"), nullptr);
  EXPECT_FALSE(client.findUploadByStorageKey(L"file:///up").isEmpty());
  EXPECT_FALSE(client.getGuard()->isOpen());
}

// Downloads handed to a channel whose task group has not run their requests
// (a channel still connecting) are dropped by the close unsent: each is
// reported as failed like a reception, once, so the file cache manager does
// not wait for it for ever.
TEST_F(ZrFileChannelTest, ClosingTheClientEndFailsTheDownloadsNotSentYet) {
  FailureNotices notices;
  auto groupAt = [](const wchar_t* path) {
    auto made = std::make_unique<ZrFileGroup>();
    made->setDsId(ZrDsId(path));
    return made;
  };
  // Never bound: the requests wait in the task group. One version is also
  // being received, one is handed over twice.
  ASSERT_TRUE(client.addToReceiveSet(ZrDsId(L"/zr/12/a"), L"!1_1"));
  client.downloadFromServer(groupAt(L"/zr/12/a"), L"!1_1");
  client.downloadFromServer(groupAt(L"/zr/12/b"), L"!1_2");
  client.downloadFromServer(groupAt(L"/zr/12/b"), L"!1_2");
  client.downloadFromServer(groupAt(L"/zr/12/c"), L"!1_3");

  client.handleClose();

  const std::vector<FailureNotices::Notice> want = {{L"/zr/12/a", L"!1_1", ZrFileChannel::kChannelClosedStatus},
                                                    {L"/zr/12/b", L"!1_2", ZrFileChannel::kChannelClosedStatus},
                                                    {L"/zr/12/c", L"!1_3", ZrFileChannel::kChannelClosedStatus}};
  EXPECT_EQ(notices.list, want);
}

TEST(ZrFileChannelEndsTest, OnlyTheServiceEndCountsItsAnswers) {
  ZrFileChannel service;
  ZrFileChannel clientEnd(ZrFileChannel::End::kClient);
  EXPECT_EQ(service.getTypeName(), L"ZrFileChannel");
  EXPECT_FALSE(service.isClientEnd());
  ASSERT_NE(service.getMetrics(), nullptr);
  EXPECT_EQ(clientEnd.getMetrics(), nullptr);
  service.countResult(4, 10010);
  service.countResult(4, 10010);
  clientEnd.countResult(4, 10010);
  auto* counter = dynamic_cast<ZrFileChannelCounter*>(service.getMetrics());
  ASSERT_NE(counter, nullptr);
  EXPECT_EQ(counter->get(4, 10010), 2);
  EXPECT_EQ(counter->get(0, 0), 0);
}

TEST(ZrFileChannelEndsTest, WithoutAnAuthenticatedPeerTheClientUsesItsOwnTokenAndTheServiceRefuses) {
  ZrFileChannel client(ZrFileChannel::End::kClient);
  client.channelOpened(nullptr);
  EXPECT_TRUE(client.getTaskGroup()->isStarted());
  ASSERT_TRUE(client.getSession().isOpen());
  EXPECT_EQ(client.getSession().getToken().getAgentName(), ZrFileChannel::kAgentName);
  EXPECT_TRUE(client.getSession().getToken().isSuperUser());
  EXPECT_FALSE(client.isRefused());
  client.shutdown();

  // The service end never lends a peer that has not logged in a superuser
  // token: it stays without a session.
  ZrFileChannel service;
  service.channelOpened(nullptr);
  EXPECT_TRUE(service.isRefused());
  EXPECT_FALSE(service.getSession().isOpen());
  EXPECT_EQ(service.getState(), ZrMessageChannel::CHANSTATE_OPEN);
}

TEST(ZrFileChannelEndsTest, RecordsOfOtherOwnersGoThroughTheSuperuserSession) {
  ZrFileChannel service;
  ZrFileGroup other;
  other.setDsId(ZrDsId(L"/zr/77/doc"));
  ZrDatastoreSession& session = service.getSessionForObject(other);
  EXPECT_NE(&session, &service.getSession());
  EXPECT_TRUE(session.isOpen());
  EXPECT_EQ(session.getToken().getAgentName(), ZrFileChannel::kAgentName);
  EXPECT_TRUE(session.getToken().isSuperUser());
  EXPECT_EQ(&service.getSessionForObject(other), &session);
}

// A listener of the channel that records whether its work ran and when it
// is deleted.
class RecordingListener : public ZrFileChannelListener {
 public:
  RecordingListener(ZrFileChannel& channel, bool* ran, bool* deleted)
      : ZrFileChannelListener(channel), m_ran(ran), m_deleted(deleted) {}
  ~RecordingListener() override { *m_deleted = true; }
  void getObjectComplete(std::unique_ptr<ZrDatastoreObject>, int32_t) override {
    deliver([this] { *m_ran = true; });
  }

 private:
  bool* m_ran;
  bool* m_deleted;
};

TEST(ZrFileChannelEndsTest, CallbacksRunUntilShutdownAndAreSilencedAfter) {
  ZrFileChannel service;
  bool ran = false;
  bool deleted = false;
  auto* live = new RecordingListener(service, &ran, &deleted);
  EXPECT_EQ(service.getListenerCount(), 1u);
  live->getObjectComplete(nullptr, 0);
  EXPECT_TRUE(ran);
  EXPECT_TRUE(deleted);
  EXPECT_EQ(service.getListenerCount(), 0u);

  ran = false;
  deleted = false;
  auto* late = new RecordingListener(service, &ran, &deleted);
  service.shutdown();
  EXPECT_EQ(service.getListenerCount(), 0u);
  late->getObjectComplete(nullptr, 0);
  EXPECT_FALSE(ran);
  EXPECT_TRUE(deleted);
}

// A client that drops its connection while the volume's answer to a lookup
// waits in the channel's group: the stopped group never runs the answer, so
// shutdown releases its listener. A listener still being issued (gate shut)
// is left to its own late callback.
TEST(ZrFileChannelEndsTest, ShutdownReleasesListenersWhoseAnswersItDropped) {
  ZrFileChannel service;
  bool answeredRan = false;
  bool answeredDeleted = false;
  auto* answered = new RecordingListener(service, &answeredRan, &answeredDeleted);
  ZrDatastoreResponseListener::postGetResponse(nullptr, ZrVolume::ERROR, answered);
  answered->openGate();
  bool issuingRan = false;
  bool issuingDeleted = false;
  auto* issuing = new RecordingListener(service, &issuingRan, &issuingDeleted);
  ASSERT_EQ(service.getListenerCount(), 2u);

  service.shutdown();
  EXPECT_EQ(service.getListenerCount(), 0u);
  EXPECT_TRUE(answeredDeleted);
  EXPECT_FALSE(answeredRan);
  EXPECT_FALSE(issuingDeleted);
  issuing->getObjectComplete(nullptr, 0);
  EXPECT_TRUE(issuingDeleted);
  EXPECT_FALSE(issuingRan);
}

TEST_F(ZrFileChannelTest, AuditListsTheTransfersInFlight) {
  client.addInfoToUploadSet(kGroupPath, L"!1_1", info(L"file:///s1", 3, 10));
  ASSERT_TRUE(client.addToReceiveSet(kGroupPath, L"!1_2"));
  {
    ZrAuditDump dump;
    ASSERT_TRUE(dump.open(dir.wpath("audit/audit.xml")));
    client.audit(dump);
  }
  std::ifstream in(dir.path("audit/audit.xml"));
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const size_t begin = text.find("  <filechannel");
  const size_t end = text.find("</filechannel>");
  ASSERT_NE(begin, std::string::npos);
  ASSERT_NE(end, std::string::npos);
  EXPECT_EQ(text.substr(begin, end - begin),
            "  <filechannel pending=\"0\" committed=\"0\" listeners=\"0\">\n"
            "    <received size=\"1\">\n"
            "      <file path=\"/zr/12/doc/!1_2\" />\n"
            "    </received>\n"
            "    <upload_map size=\"1\">\n"
            "      <file path=\"/zr/12/doc/!1_1\" storage_key=\"file:///s1\" local_size=\"3\" total_size=\"10\" "
            "on_server=\"0\" marked_for_download=\"0\" defer_upload=\"0\" locked_by_user=\"0\" />\n"
            "    </upload_map>\n"
            "    <storage_key_map size=\"1\">\n"
            "      <file key=\"file:///s1\" path=\"/zr/12/doc/!1_1\" />\n"
            "    </storage_key_map>\n"
            "  ");
}

}  // namespace
}  // namespace zrfilechannel_test
