// The login recorder over a server-mode local volume on SQLite (its writes
// run on the recorder's own thread, where the Berkeley DB leak check pause
// of the tests cannot reach): the first login of a user makes the record, later ones move the
// last time and the count of their agent and host (time from a manual
// clock), another host adds an instance; a record at the path that is not a
// login record is left alone; a server that is not a proxy records nothing.
// The record's own form: texts cut to 128 characters, "(unknown)" for
// missing texts, a damaged record that does not load.

#include "authhandler/zrloginrecorder.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include "authhandler/zrauthhandlertestsupport.h"
#include "authhandler/zrloginrecord.h"
#include "dsid/zrdsidmanager.h"
#include "exception/zrexception.h"
#include "log/zrlog.h"
#include "record/zrrecord.h"
#include "test_support/zrcapturingappender.h"
#include "test_support/zrthreadedsuite.h"
#include "util/zrclock.h"

namespace zrloginrecorder_test {
namespace {

using namespace zrauthhandlertest;

constexpr uint32_t kNow = static_cast<uint32_t>(ZrManualClock::kDefaultWallMillis / 1000);

ZrDsId loginRecordPath(int32_t userId) {
  ZrDsId path;
  ZrDsIdManager::instance()->getLoginRecordDsId(path, userId);
  return path;
}

class ZrLoginRecorderTest : public ::testing::Test {
 protected:
  ~ZrLoginRecorderTest() override { m_recorder.stop(); }

  // The stored record of the user, null when there is none or it is not a
  // login record.
  std::unique_ptr<ZrLoginRecord> recordOf(int32_t userId) {
    std::unique_ptr<ZrDatastoreObject> object = m_data.stored(loginRecordPath(userId));
    auto* record = dynamic_cast<ZrLoginRecord*>(object.get());
    if (record == nullptr) return nullptr;
    object.release();
    return std::unique_ptr<ZrLoginRecord>(record);
  }

  ZrManualClock m_clock;
  ZrClock::ScopedOverride m_override{m_clock};
  ServiceDatastore<SqliteStore> m_data{ZrVolumeManager::kProxyServerType};
  ZrLoginRecorder m_recorder{m_data.volumes};
};

ZR_THREADED_SUITE(ZrLoginRecorderTest);

TEST_F(ZrLoginRecorderTest, CountsEachAgentAndHostOfAUser) {
  ZrLoginRecorder& recorder = m_recorder;
  recorder.start();
  ASSERT_TRUE(recorder.isRunning());
  recorder.recordLogin(42, L"desktop", L"host-a");
  recorder.flush();
  std::unique_ptr<ZrLoginRecord> record = recordOf(42);
  ASSERT_TRUE(record);
  EXPECT_EQ(record->getAccessFlags(), ZrLoginRecord::kLoginRecordAccessFlags);
  ASSERT_EQ(record->getInstances().size(), 1u);
  const ZrLoginRecordInstance& first = record->getInstances().at(L"desktop/host-a");
  EXPECT_EQ(first.getFirst(), kNow);
  EXPECT_EQ(first.getLast(), kNow);
  EXPECT_EQ(first.getCount(), 1u);

  // A minute later from the same agent and host, and from another host.
  m_clock.advance(std::chrono::seconds(60));
  recorder.recordLogin(42, L"desktop", L"host-a");
  recorder.recordLogin(42, L"desktop", L"host-b");
  recorder.recordLogin(43, L"mobile", L"phone");
  recorder.flush();
  record = recordOf(42);
  ASSERT_TRUE(record);
  ASSERT_EQ(record->getInstances().size(), 2u);
  const ZrLoginRecordInstance& again = record->getInstances().at(L"desktop/host-a");
  EXPECT_EQ(again.getFirst(), kNow);
  EXPECT_EQ(again.getLast(), kNow + 60);
  EXPECT_EQ(again.getCount(), 2u);
  const ZrLoginRecordInstance& other = record->getInstances().at(L"desktop/host-b");
  EXPECT_EQ(other.getFirst(), kNow + 60);
  EXPECT_EQ(other.getCount(), 1u);
  EXPECT_EQ(other.getAgentHostInfo(), L"host-b");
  record = recordOf(43);
  ASSERT_TRUE(record);
  EXPECT_EQ(record->getInstances().at(L"mobile/phone").getCount(), 1u);

  // Stopped, reports are dropped.
  recorder.stop();
  EXPECT_FALSE(recorder.isRunning());
  recorder.recordLogin(44, L"desktop", L"host-a");
  recorder.flush();
  EXPECT_FALSE(m_data.stored(loginRecordPath(44)));
}

TEST_F(ZrLoginRecorderTest, AnotherRecordAtThePathIsLeftAlone) {
  ZrDatastoreObject squatter;
  squatter.setDsId(loginRecordPath(42));
  squatter.setName(L"not a login record");
  ASSERT_EQ(m_data.reader.saveObject(squatter), ZrVolume::OK);
  zrtest::LogCapture log(zrGetLogger(L"datastore.login_recorder"), ZR_LOG_ERROR);
  m_recorder.start();
  m_recorder.recordLogin(42, L"desktop", L"host-a");
  m_recorder.flush();
  EXPECT_TRUE(zrtest::anyLineContains(log.lines(), L"invalid/corrupt login record at "));
  std::unique_ptr<ZrDatastoreObject> stored = m_data.stored(loginRecordPath(42));
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->getName(), L"not a login record");
  EXPECT_FALSE(dynamic_cast<ZrLoginRecord*>(stored.get()));
}

// A server of the default type.
class ZrLoginRecorderIdleTest : public ::testing::Test {
 protected:
  ServiceDatastore<SqliteStore> m_data;
  ZrLoginRecorder m_recorder{m_data.volumes};
};

ZR_THREADED_SUITE(ZrLoginRecorderIdleTest);

TEST_F(ZrLoginRecorderIdleTest, ANonProxyServerRecordsNothing) {
  zrtest::LogCapture log(zrGetLogger(L"datastore.login_recorder"), ZR_LOG_DEBUG2);
  m_recorder.start();
  EXPECT_FALSE(m_recorder.isRunning());
  m_recorder.recordLogin(42, L"desktop", L"host-a");
  m_recorder.flush();
  EXPECT_FALSE(m_data.stored(loginRecordPath(42)));
  EXPECT_EQ(log.messages(), std::vector<std::wstring>{L"not running (non-proxy server type)"});
}

TEST(ZrLoginRecordTest, TextsAreCutAndMissingOnesReadUnknown) {
  zrtest::prepareTypes();
  const std::wstring longAgent(200, L'a');
  ZrLoginRecord record;
  record.addLogin(longAgent, L"host", 7);
  record.addLogin(longAgent + L"b", L"host", 9);  // the same agent once cut
  ASSERT_EQ(record.getInstances().size(), 1u);
  const ZrLoginRecordInstance& instance = record.getInstances().begin()->second;
  EXPECT_EQ(instance.getAgentName(), std::wstring(ZrLoginRecordInstance::kMaxTextLength, L'a'));
  EXPECT_EQ(instance.getFirst(), 7u);
  EXPECT_EQ(instance.getLast(), 9u);

  // An instance that never had its texts writes none and reads "(unknown)".
  ZrLoginRecordInstance bare;
  ZrRecord saved;
  bare.save(saved);
  EXPECT_FALSE(saved.lookupField("agent_name").isValid());
  EXPECT_FALSE(saved.lookupField("agent_host_info").isValid());
  ZrLoginRecordInstance loaded(L"x", L"y");
  loaded.load(saved);
  EXPECT_EQ(loaded.getAgentName(), ZrLoginRecordInstance::kUnknown);
  EXPECT_EQ(loaded.getAgentHostInfo(), ZrLoginRecordInstance::kUnknown);

  // A login record without its instances does not load.
  ZrLoginRecord empty;
  ZrRecord withoutInstances = empty.getRecord();
  ASSERT_TRUE(withoutInstances.lookupField("instances").isValid());
  ZrLoginRecord reloaded;
  reloaded.load(withoutInstances);
  EXPECT_TRUE(reloaded.getInstances().empty());
  ZrDatastoreObject plain;
  ZrRecord plainRecord = plain.getRecord();
  EXPECT_THROW(reloaded.load(plainRecord), ZrRecordException);
}

}  // namespace
}  // namespace zrloginrecorder_test
