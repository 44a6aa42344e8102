// The client end of uploads: progress of a file reply reported as positions
// within the whole version (none for differential sync's own transfers),
// the service's answers to "PushFile" handed to the outcome listener and the
// quota manager, and, over a real connection, the announcement of an empty
// version and the answer to a "GetFile" for an upload the client no longer
// knows.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "dsid/zrdsid.h"
#include "dsid/zrdsidmanager.h"
#include "dsobject/zrdatastoreobject.h"
#include "event/zrplatformevent.h"
#include "event/zrplatformeventlistener.h"
#include "event/zrplatformeventmanager.h"
#include "event/zrplatformevents.h"
#include "filechannel/zrfilechannel.h"
#include "filechannel/zrfileuploadoutcomelistener.h"
#include "filegroup/zrfilegroup.h"
#include "filegroup/zrfileinfo.h"
#include "filemessage/zrfilechanmessage.h"
#include "filemessage/zrfilechanstatus.h"
#include "filemessage/zrfilemsg.h"
#include "localvolume/zrlocalvolume.h"
#include "log/zrlog.h"
#include "message/zrmessage.h"
#include "message/zrmessageheader.h"
#include "protocol/zrmessagehandler.h"
#include "record/zrrecord.h"
#include "task/zrthreadtaskmanager.h"
#include "test_support/zrcapturingappender.h"
#include "test_support/zrfilechannelpair.h"
#include "test_support/zrfilechanneltestsupport.h"
#include "test_support/zrobserved.h"
#include "test_support/zrthreadedsuite.h"
#include "test_support/zrwaituntil.h"
#include "volume/zrresourcemetrics.h"
#include "volume/zrvolume.h"

namespace zrfileupload_test {
namespace {

const ZrDsId kGroupPath(L"/zr/12/upload_doc");

struct StatusSeen {
  std::wstring key;
  int32_t status;
  int64_t transferred;
  int64_t total;
  bool operator==(const StatusSeen&) const = default;
};

// The transfer status events of the test's group, in the order posted.
class StatusRecorder : public ZrPlatformEventListener {
 public:
  StatusRecorder() { startListening(); }
  ~StatusRecorder() override { stopListening(); }
  bool accepts(ZrPlatformEvent* event) override {
    auto* status = dynamic_cast<ZrFileTransferStatusEvent*>(event);
    return status != nullptr && status->m_groupPath == kGroupPath.getPath();
  }
  void handle(ZrPlatformEvent* event) override {
    auto* status = static_cast<ZrFileTransferStatusEvent*>(event);
    observed.update([&] {
      seen.push_back({status->m_key, status->m_status, status->m_bytesTransferred, status->m_totalBytes});
    });
  }
  // Waits for an event of the key; false when none came.
  bool waitForKey(const std::wstring& key) {
    return observed.waitFor([&] {
      for (const StatusSeen& s : seen) {
        if (s.key == key) return true;
      }
      return false;
    });
  }
  zrtest::Observed observed;
  std::vector<StatusSeen> seen;
};

class RecordingOutcomes : public ZrFileUploadOutcomeListener {
 public:
  void uploadCompleted(const ZrDsId& groupPath, const std::wstring& key, ZrFileChannel*) override {
    observed.update([&] { completed.push_back(groupPath.getPath() + L":" + key); });
  }
  void uploadFailed(const std::wstring& key, const ZrDsId& groupPath, int32_t code, ZrFileChannel*) override {
    observed.update([&] { failed.emplace_back(groupPath.getPath() + L":" + key, code); });
  }
  zrtest::Observed observed;
  std::vector<std::wstring> completed;
  std::vector<std::pair<std::wstring, int32_t>> failed;
};

std::unique_ptr<ZrFileInfo> uploadInfo(const std::wstring& storageKey, int64_t total) {
  auto info = std::make_unique<ZrFileInfo>();
  info->setStorageKey(storageKey);
  info->setLocalSize(total);
  info->setTotalSize(total);
  return info;
}

class ZrFileUploadTest : public testing::Test {
 protected:
  void SetUp() override {
    // Events reach their listeners through tasks of the default pool.
    ZrThreadTaskManager::getDefault()->start();
    client.setUploadOutcomeListener(&outcomes);
  }

  StatusRecorder statuses;
  RecordingOutcomes outcomes;
  ZrFileChannel client{ZrFileChannel::End::kClient};
};

ZR_THREADED_SUITE(ZrFileUploadTest);

TEST_F(ZrFileUploadTest, ProgressIsAPositionWithinTheWholeVersion) {
  client.addInfoToUploadSet(kGroupPath, L"delta", uploadInfo(L"file:///up/delta", 100));
  client.addInfoToUploadSet(kGroupPath, L"!1_1", uploadInfo(L"file:///up/one", 100));
  // Differential sync's transfer and a key no upload has: no event.
  client.notifyTransferProgress(ZrFileProgressEvent(L"file:///up/delta", 20, 60));
  client.notifyTransferProgress(ZrFileProgressEvent(L"file:///up/unknown", 20, 60));
  // A 60-byte reply (the last 60 bytes of the 100) of which 20 were sent.
  client.notifyTransferProgress(ZrFileProgressEvent(L"file:///up/one", 20, 60));
  ASSERT_TRUE(statuses.waitForKey(L"!1_1"));
  const std::vector<StatusSeen> expected = {{L"!1_1", ZrFileTransferStatusEvent::kUploadProgress, 60, 100}};
  statuses.observed.update([&] { EXPECT_EQ(statuses.seen, expected); });
}

// Progress events are handled under the channel's lock on the listener's
// own group, so closing a channel must wait for the one being handled
// without holding that lock. Each round closes a channel while another
// thread keeps posting events; a close that held the lock hung.
TEST_F(ZrFileUploadTest, ClosingAChannelWhileProgressIsHandledEnds) {
  constexpr int kRounds = 200;
  std::atomic<bool> posting{true};
  std::atomic<int64_t> posted{0};
  std::thread poster([&] {
    while (posting.load()) {
      ZrPlatformEventManager::instance()->postEvent(new ZrFileProgressEvent(L"file:///up/closing", 20, 60));
      posted.fetch_add(1);
    }
  });
  for (int round = 0; round < kRounds; ++round) {
    ZrFileChannel channel{ZrFileChannel::End::kClient};
    channel.addInfoToUploadSet(kGroupPath, L"closing", uploadInfo(L"file:///up/closing", 100));
    const int64_t seen = posted.load();
    // Some events reach this channel before it closes.
    if (!zrtest::waitUntil([&] { return posted.load() > seen + 2; })) {
      ADD_FAILURE() << "no events posted in round " << round;
      break;
    }
  }
  posting = false;
  poster.join();
}

// The service's answer ends the upload, whatever it is; only codes 0 and 6
// complete it, only 0 reports the last bytes, only 1 reaches the client
// file quota manager.
TEST_F(ZrFileUploadTest, TheAnswerToThePushEndsTheUpload) {
  struct Case {
    std::wstring key;
    int32_t code;
    bool completes;
    bool overQuota;
  };
  const std::vector<Case> cases = {
      {L"!1_0", ZrFileChanStatus::kOk, true, false},
      {L"!1_6", ZrFileChanStatus::kHashMatch, true, false},
      {L"!1_1", ZrFileChanStatus::kQuotaExceeded, false, true},
      {L"!1_4", ZrFileChanStatus::kTemporarySystemError, false, false},
  };
  zrtest::LogCapture quotaLog(zrGetLogger(L"datastore.client_file_quota_manager"), ZR_LOG_DEBUG2);
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "code " << c.code);
    const std::wstring storageKey = L"file:///up/" + c.key;
    client.addInfoToUploadSet(kGroupPath, c.key, uploadInfo(storageKey, 50));
    quotaLog.clear();
    client.handlePushFileResponse(kGroupPath, c.key, ZrFileChanStatus(c.code, L"answer"));
    EXPECT_TRUE(client.findUploadByStorageKey(storageKey).getPath().empty());
    EXPECT_EQ(zrtest::anyLineContains(quotaLog.lines(), L"notifyFileOverQuota: " + kGroupPath.getPath()), c.overQuota);
    const std::wstring path = kGroupPath.getPath() + L":" + c.key;
    outcomes.observed.update([&] {
      if (c.completes) {
        ASSERT_FALSE(outcomes.completed.empty());
        EXPECT_EQ(outcomes.completed.back(), path);
      } else {
        ASSERT_FALSE(outcomes.failed.empty());
        EXPECT_EQ(outcomes.failed.back(), std::make_pair(path, c.code));
      }
    });
  }
  EXPECT_EQ(outcomes.completed.size() + outcomes.failed.size(), cases.size());

  // Once the listener is taken away an answer still ends the upload but
  // reaches no one.
  client.setUploadOutcomeListener(nullptr);
  client.addInfoToUploadSet(kGroupPath, L"!1_9", uploadInfo(L"file:///up/!1_9", 50));
  client.handlePushFileResponse(kGroupPath, L"!1_9", ZrFileChanStatus(ZrFileChanStatus::kOk, L""));
  EXPECT_TRUE(client.findUploadByStorageKey(L"file:///up/!1_9").getPath().empty());
  EXPECT_EQ(outcomes.completed.size() + outcomes.failed.size(), cases.size());

  // The events come in the order posted: once the last one is in, the
  // others are too.
  ASSERT_TRUE(statuses.waitForKey(L"!1_9"));
  const std::vector<StatusSeen> expected = {{L"!1_0", ZrFileTransferStatusEvent::kUploadProgress, 50, 50},
                                            {L"!1_9", ZrFileTransferStatusEvent::kUploadProgress, 50, 50}};
  statuses.observed.update([&] { EXPECT_EQ(statuses.seen, expected); });
}

// Stands in for the service's "PushFile" handling: records each body and
// answers it with code 0.
class AnsweringPushHandler : public ZrRequestHandlerT<ZrFileChannel, ZrFileMsg> {
 public:
  AnsweringPushHandler() : ZrRequestHandlerT<ZrFileChannel, ZrFileMsg>(ZrFileChanMessage::kPushFile, nullptr) {}
  void handleRecord(const ZrMessageHeader& header, std::unique_ptr<ZrFileMsg> request,
                    ZrConnection* connection) override {
    observed.update([&] { bodies.push_back(*request); });
    ZrFileChanStatus ok(ZrFileChanStatus::kOk, L"");
    service->sendMessage(ZrFileChanMessage::makeStatusReply(*service, header.m_strType, header.m_msgID, ok), connection,
                         true);
  }
  ZrFileChannel* service = nullptr;
  zrtest::Observed observed;
  std::vector<ZrFileMsg> bodies;
};

class ZrFileUploadPairTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(pair.connect());
    pair.client().setUploadOutcomeListener(&outcomes);
  }
  void TearDown() override { pair.client().setUploadOutcomeListener(nullptr); }

  StatusRecorder statuses;
  RecordingOutcomes outcomes;
  // Outlive the pair, whose service end may hold them.
  AnsweringPushHandler pushHandler;
  zrtest::Replies replies;
  zrtest::FileChannelPair pair;
};

ZR_THREADED_SUITE(ZrFileUploadPairTest);

TEST_F(ZrFileUploadPairTest, AnEmptyVersionIsAnnouncedWithZeroBytes) {
  pushHandler.service = pair.service();
  pair.service()->registerRequestHandler(&pushHandler);

  pair.client().initiateUpload(kGroupPath, L"!1_0", uploadInfo(L"file:///up/empty", 0), nullptr);
  ASSERT_TRUE(outcomes.observed.waitFor([&] { return !outcomes.completed.empty(); }));
  pushHandler.observed.update([&] {
    ASSERT_EQ(pushHandler.bodies.size(), 1u);
    const ZrFileMsg& body = pushHandler.bodies[0];
    EXPECT_EQ(body.getGroupPath(), kGroupPath);
    EXPECT_EQ(body.getGroupKey(), L"!1_0");
    EXPECT_EQ(body.getOffset(), 0);
    EXPECT_EQ(body.getBytesRequested(), 0);
    EXPECT_TRUE(body.getResumption());
  });
  // Announced at 0 of 0, completed at 0 of 0.
  ASSERT_TRUE(statuses.observed.waitFor([&] { return statuses.seen.size() >= 2; }));
  const std::vector<StatusSeen> expected = {{L"!1_0", ZrFileTransferStatusEvent::kUploadProgress, 0, 0},
                                            {L"!1_0", ZrFileTransferStatusEvent::kUploadProgress, 0, 0}};
  statuses.observed.update([&] { EXPECT_EQ(statuses.seen, expected); });
}

TEST_F(ZrFileUploadPairTest, AGetFileForAnUploadNoLongerKnownIsAnsweredWithStatus4) {
  ZrFileChannel& service = *pair.service();
  ZrFileMsg body(kGroupPath, L"!1_3", 0, 10, nullptr);
  service.sendRequest(ZrFileChanMessage::makeRequest(service, ZrFileChanMessage::kGetFile, body),
                      std::make_unique<zrtest::RecordingReply>(&service, ZrFileChanMessage::kGetFile, replies), nullptr,
                      true);
  ASSERT_TRUE(replies.observed.waitFor([&] { return !replies.received.empty(); }));
  EXPECT_EQ(replies.received[0].getStatus(), ZrFileChanStatus::kTemporarySystemError);
  EXPECT_EQ(replies.received[0].getDescrip(), kGroupPath.getPath() + L" file no longer in the upload map");
}

// Only the client pushes: a "PushFile" reaching the client end is refused
// and never touches the client's own, not yet uploaded, version.
TEST_F(ZrFileUploadPairTest, APushFromTheServiceIsRefusedByTheClient) {
  ZrDsId groupPath;
  ZrDsIdManager::instance()->getUniqueDsId(groupPath, zrtest::kPairUserId, 31, 1);
  const std::wstring key = L"!31_1";
  const std::string bytes = zrtest::patterned(100, 'c');
  const std::wstring file = pair.clientFolder() + L"/mine/doc." + key;
  zrtest::writeBytes(file, bytes);
  ZrFileGroup group;
  group.setDsId(groupPath);
  ZrFileInfo version;
  version.setTotalSize(100);
  version.setLocalSize(100);
  version.setHaveLocalCopy(true);
  version.setStorageKey(zrtest::kFileScheme + file);
  group.getGlobalMap()[key] = version;
  group.setLastKey(key);
  ASSERT_EQ(pair.clientVolume().saveRecord(zrtest::superToken(), group.getRecord(), 0), ZrVolume::OK);
  // The user's quota record, as a synced client volume holds it.
  ZrResourceMetrics quota;
  ZrDsId quotaPath;
  ZrDsIdManager::instance()->getQuotaDsId(quotaPath, zrtest::kPairUserId);
  quota.setDsId(quotaPath);
  quota.setQuota(int64_t{1} << 30);
  ASSERT_EQ(pair.clientVolume().saveRecord(zrtest::superToken(), quota.getRecord(), 0), ZrVolume::OK);

  ZrFileChannel& service = *pair.service();
  ZrFileMsg body(groupPath, key, 0, 100, zrtest::merkleOf(zrtest::patterned(100, 's')));
  service.sendRequest(ZrFileChanMessage::makeRequest(service, ZrFileChanMessage::kPushFile, body),
                      std::make_unique<zrtest::RecordingReply>(&service, ZrFileChanMessage::kPushFile, replies),
                      nullptr, true);
  ASSERT_TRUE(replies.observed.waitFor([&] { return !replies.received.empty(); }));
  EXPECT_EQ(replies.received[0].getStatus(), ZrFileChanStatus::kInvalid);
  EXPECT_FALSE(pair.client().isReceiving(groupPath, key));

  std::unique_ptr<ZrRecord> record;
  ASSERT_EQ(pair.clientVolume().getRecord(zrtest::superToken(), groupPath, record), ZrVolume::OK);
  std::unique_ptr<ZrDatastoreObject> object = ZrDatastoreObject::createFromRecord(std::move(record));
  auto* stored = dynamic_cast<ZrFileGroup*>(object.get());
  ASSERT_NE(stored, nullptr);
  const ZrFileInfo* kept = stored->getFileInfoByKey(key.c_str());
  ASSERT_NE(kept, nullptr);
  EXPECT_EQ(kept->getStorageKey(), zrtest::kFileScheme + file);
  EXPECT_FALSE(kept->isPresentOnServer());
  EXPECT_EQ(zrtest::readBytes(file), bytes);
}

}  // namespace
}  // namespace zrfileupload_test
