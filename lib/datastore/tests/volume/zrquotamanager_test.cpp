// The quota manager over an in-memory record store: creating a user's quota
// record, setting the quota, the failure paths, and what a user may still
// store.

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "acl/zracltestutil.h"
#include "dsid/zrdsid.h"
#include "dsid/zrdsidmanager.h"
#include "log/zrlog.h"
#include "object/zrobjectmanager.h"
#include "record/zrrecord.h"
#include "test_support/zrcapturingappender.h"
#include "volume/zrquotamanager.h"
#include "volume/zrresourcemetrics.h"
#include "volume/zrresourcerecord.h"

namespace {

// Records by DsId, kept packed as a volume keeps them. Statuses can be forced.
class MemoryRecordStore : public ZrQuotaManager::RecordStore {
 public:
  int getObject(const ZrDsId& path, std::unique_ptr<ZrObject>& out) override {
    ++gets;
    if (getStatus != kOk) return getStatus;
    const auto it = records.find(path.getPath());
    if (it == records.end()) return kNotFound;
    out = ZrObjectManager::instance().createFromRecord(it->second);
    return kOk;
  }

  int saveObject(ZrObject& object) override {
    ++saves;
    if (saveStatuses.size() > 0) {
      const int status = saveStatuses.front();
      saveStatuses.erase(saveStatuses.begin());
      if (status != kOk) return status;
    }
    auto& stored = dynamic_cast<ZrDatastoreObject&>(object);
    ZrRecord record;
    object.save(record);
    zrtest::repack(record);
    records[stored.getDsId().getPath()] = record;
    return kOk;
  }

  // The stored quota record at path, loaded.
  ZrResourceMetrics stored(const ZrDsId& path) const {
    ZrResourceMetrics metrics;
    metrics.load(records.at(path.getPath()));
    return metrics;
  }

  std::map<std::wstring, ZrRecord> records;
  int getStatus = kOk;
  std::vector<int> saveStatuses;  // consumed one per save; kOk once empty
  int gets = 0;
  int saves = 0;
};

class QuotaManagerTest : public ::testing::Test {
 protected:
  static constexpr uint32_t kUser = 42;

  void SetUp() override {
    zrtest::registerAclTypes();
    ZrDsIdManager::instance()->getQuotaDsId(m_path, static_cast<int32_t>(kUser));
    m_manager->setRecordStore(&m_store);
  }
  void TearDown() override { m_manager->setRecordStore(nullptr); }

  std::wstring path() const { return m_path.getPath(); }

  ZrQuotaManager* m_manager = ZrQuotaManager::instance();
  MemoryRecordStore m_store;
  ZrDsId m_path;
};

TEST_F(QuotaManagerTest, FirstQuotaCreatesTheRecordThenSetsIt) {
  zrtest::LogCapture capture(zrGetLogger(L"datastore.quota_manager"), ZR_LOG_DEBUG2);
  ASSERT_TRUE(m_manager->setQuota(kUser, 1000));
  EXPECT_EQ(m_store.saves, 2);  // the empty record, then the quota
  EXPECT_EQ(capture.messages(), (std::vector<std::wstring>{
                                    L"initializing resource metrics for user 42",
                                    L"UserId:42, setQuota: resource default_file_storage, prev quota 0, new quota "
                                    L"1000 at path " +
                                        path(),
                                }));
  const ZrResourceMetrics stored = m_store.stored(m_path);
  EXPECT_EQ(stored.getDsId().getPath(), path());
  EXPECT_EQ(stored.getQuota(ZrResourceType::kDefaultFileStorage), 1000);
  EXPECT_EQ(stored.getUsage(ZrResourceType::kDefaultFileStorage), 0);

  // The same value again saves nothing; a new one changes only the quota.
  capture.clear();
  EXPECT_TRUE(m_manager->setQuota(kUser, 1000));
  EXPECT_EQ(m_store.saves, 2);
  EXPECT_EQ(capture.messages(), std::vector<std::wstring>{L"setQuota: values identical"});
  EXPECT_TRUE(m_manager->setQuota(kUser, -1));
  EXPECT_EQ(m_store.saves, 3);
  EXPECT_EQ(m_store.stored(m_path).getQuota(ZrResourceType::kDefaultFileStorage), -1);
}

TEST_F(QuotaManagerTest, ExistingRecordKeepsItsUsage) {
  ZrResourceMetrics metrics;
  metrics.setDsId(m_path);
  metrics.getResourceMap().emplace(L"default_file_storage", ZrResourceRecord(10, 7, 0));
  metrics.getResourceMap().emplace(L"pending_file_storage", ZrResourceRecord(-1, 3, 0));
  ASSERT_EQ(m_store.saveObject(metrics), 0);
  m_store.saves = 0;

  std::unique_ptr<ZrResourceMetrics> found = m_manager->getResourceMetrics(kUser);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->getUsage(ZrResourceType::kPendingFileStorage), 3);
  ASSERT_TRUE(m_manager->setQuota(kUser, 20));
  EXPECT_EQ(m_store.saves, 1);
  const ZrResourceMetrics stored = m_store.stored(m_path);
  EXPECT_EQ(stored.getQuota(ZrResourceType::kDefaultFileStorage), 20);
  EXPECT_EQ(stored.getUsage(ZrResourceType::kDefaultFileStorage), 7);
  EXPECT_EQ(stored.getUsage(ZrResourceType::kPendingFileStorage), 3);
}

TEST_F(QuotaManagerTest, FailuresAreLoggedAndReportedFalse) {
  struct Case {
    const char* what;
    int getStatus;
    std::vector<int> saveStatuses;
    bool storeOtherType;
    std::vector<std::wstring> lines;  // each ends one logged error, in order
    int saves;
  };
  const Case cases[] = {
      {"lookup fails",
       3,
       {},
       false,
       {L" resource metrics lookup failed at " + path() + L" with status 3", L" setQuota failed"},
       0},
      {"creation fails", 0, {4}, false, {L" save failed at " + path() + L" with status 4", L" setQuota failed"}, 1},
      {"quota save fails", 0, {0, 6}, false, {L" resource metric save failed at " + path()}, 2},
      {"not a quota record", 0, {}, true, {L" invalid resource metrics at " + path(), L" setQuota failed"}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    MemoryRecordStore store;
    store.getStatus = c.getStatus;
    store.saveStatuses = c.saveStatuses;
    if (c.storeOtherType) {
      ZrDatastoreObject other;
      other.setDsId(m_path);
      store.saveObject(other);
      store.saves = 0;
    }
    m_manager->setRecordStore(&store);
    zrtest::LogCapture capture(zrGetLogger(L"datastore.quota_manager"), ZR_LOG_ERROR);
    EXPECT_FALSE(m_manager->setQuota(kUser, 500));
    EXPECT_EQ(store.saves, c.saves);
    const std::vector<std::wstring> messages = capture.messages();
    ASSERT_EQ(messages.size(), c.lines.size());
    for (size_t i = 0; i < messages.size(); ++i) EXPECT_TRUE(messages[i].ends_with(c.lines[i])) << messages[i];
  }
}

TEST_F(QuotaManagerTest, WithoutAStoreNothingCanBeRead) {
  m_manager->setRecordStore(nullptr);
  zrtest::LogCapture capture(zrGetLogger(L"datastore.quota_manager"), ZR_LOG_ERROR);
  EXPECT_FALSE(m_manager->getResourceMetrics(kUser));
  EXPECT_FALSE(m_manager->setQuota(kUser, 500));
  const std::vector<std::wstring> messages = capture.messages();
  ASSERT_EQ(messages.size(), 3u);
  EXPECT_TRUE(messages[0].ends_with(L" resource metrics lookup failed at " + path() + L" with status 3"));
  EXPECT_TRUE(messages[1].ends_with(L" resource metrics lookup failed at " + path() + L" with status 3"));
  EXPECT_TRUE(messages[2].ends_with(L" setQuota failed"));
  EXPECT_EQ(m_store.gets, 0);
}

TEST(QuotaManagerAvailableTest, AvailableIsTheQuotaLeftAfterExternalUsage) {
  struct Case {
    int64_t quota, used, pendingExternal, committedExternal, available;
  };
  const Case cases[] = {
      {100, 40, 30, 20, 10},
      {100, 120, 30, 20, -20},  // over the quota: the overrun
      {100, 40, 50, 20, 0},     // external usage takes the rest
      {100, 100, 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.used);
    ZrResourceMetrics metrics;
    metrics.getResourceMap().emplace(L"default_file_storage", ZrResourceRecord(c.quota, c.used, 0));
    metrics.getResourceMap().emplace(L"pending_external_storage", ZrResourceRecord(-1, 0, c.pendingExternal));
    metrics.getResourceMap().emplace(L"committed_external_storage", ZrResourceRecord(-1, 0, c.committedExternal));
    int64_t quota = 0, used = 0, available = 0;
    EXPECT_TRUE(ZrQuotaManager::computeAvailable(quota, used, metrics, available));
    EXPECT_EQ(quota, c.quota);
    EXPECT_EQ(used, c.used);
    EXPECT_EQ(available, c.available);
  }
}

}  // namespace
