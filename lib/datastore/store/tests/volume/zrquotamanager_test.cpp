// The quota manager: what a stored record uses of which resource kind, and,
// over an in-memory record store, creating a user's quota record, setting the
// quota, the failure paths, and what a user may still store.

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "acl/zracltestutil.h"
#include "dsid/zrdsid.h"
#include "dsid/zrdsidmanager.h"
#include "dsobject/zrdatastoreobject.h"
#include "log/zrlog.h"
#include "object/zrobjectmanager.h"
#include "object/zrrecordaccess.h"
#include "record/zrrecord.h"
#include "record/zrrecordfield.h"
#include "test_support/zrcapturingappender.h"
#include "volume/zrquotamanager.h"
#include "volume/zrresourcemetrics.h"
#include "volume/zrresourcerecord.h"

namespace zrquotamanager_test {
namespace {

// Records by DsId, kept packed as a volume keeps them. Statuses can be forced.
class MemoryRecordStore : public ZrQuotaManager::RecordStore {
 public:
  // A forced status is returned before the map is looked at, and the call is counted either way.
  // On success the caller receives an object built from the record, so its changes reach the store
  // only through saveObject.
  int getObject(const ZrDsId& path, std::unique_ptr<ZrObject>& out) override {
    ++gets;
    if (getStatus != kOk) return getStatus;
    const auto it = records.find(path.getPath());
    if (it == records.end()) return kNotFound;
    out = ZrObjectManager::instance().createFromRecord(it->second);
    return kOk;
  }

  // Queued statuses are used up from the front, one per save. With {0, 6} the first save is stored
  // and the second returns 6, leaving the earlier record in place.
  int saveObject(ZrObject& object) override {
    ++saves;
    if (saveStatuses.size() > 0) {
      const int status = saveStatuses.front();
      saveStatuses.erase(saveStatuses.begin());
      if (status != kOk) return status;
    }
    // The DsId is the map key and belongs to ZrDatastoreObject. The reference cast throws for any
    // other kind of object instead of giving null.
    auto& stored = dynamic_cast<ZrDatastoreObject&>(object);
    ZrRecord record;
    object.save(record);
    zrtest::repack(record);
    records[stored.getDsId().getPath()] = record;
    return kOk;
  }

  // The stored quota record at path, loaded.
  ZrResourceMetrics stored(const ZrDsId& path) const {
    // Reads the map directly, so checking a result does not change the gets count. Nothing saved
    // at the path makes at() throw.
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

// One stored version of a file group; kLeftOut leaves a field out.
constexpr int64_t kLeftOut = -99;
// The left-out marker is -99 and not -1, because -1 is a size that a record can really hold and
// that one case below stores.
struct Version {
  const char* key;
  int64_t totalSize;
  int presentOnServer;  // 0, 1 or kLeftOut
};

// A stored record of the type path at /7/docs/a.txt with the given head key
// (null: none) and versions in "global_map" (as bytes when asked).
ZrRecord groupRecord(const wchar_t* typePath, const char* lastKey, const std::vector<Version>& versions,
                     bool versionsAsBytes = false) {
  ZrRecord record;
  record.setObjectTypePath(typePath, false);
  // The path is the same for every record built here, which lets the log tests spell out
  // /7/docs/a.txt.
  ZrDatastoreObject::writeDsId(record, ZrDsId(L"/7/docs/a.txt"));
  if (lastKey != nullptr) ZrRecordAccess::setUtf8(record, "last_key", lastKey, ZrRecordAccess::kKeepFlags);
  ZrRecord map;
  for (const Version& v : versions) {
    ZrRecord version;
    version.setObjectTypePath(L"ZrFileInfo", false);
    if (v.totalSize != kLeftOut)
      ZrRecordAccess::setInt64(version, "total_size", v.totalSize, ZrRecordAccess::kKeepFlags);
    if (v.presentOnServer != kLeftOut) {
      ZrRecordAccess::setBool(version, "present_on_server", v.presentOnServer != 0, ZrRecordAccess::kKeepFlags);
    }
    // The version key becomes the field name in the map, and that is what "last_key" refers to. A
    // version can be nested as a record or held as bytes, and both forms must measure the same.
    map.getField(v.key).setRecord(version, versionsAsBytes ? ZrRecordField::kBinaryRecord : ZrRecordAccess::kKeepFlags);
  }
  // With no versions the field is left out altogether; no empty map is written.
  if (!versions.empty()) record.getField("global_map").setRecord(map, ZrRecordAccess::kKeepFlags);
  zrtest::repack(record);
  return record;
}

TEST(QuotaManagerUsageTest, RecordsCountTheirHeadVersionAgainstOneKind) {
  constexpr wchar_t kGroup[] = L"ZrFileGroup.ZrDatastoreObject";
  // The three sizes differ, so the usage tells which version was measured. With v3 as head the
  // answer is 300, not the sum 2310.
  const std::vector<Version> history = {{"v1", 10, 1}, {"v2", 2000, 0}, {"v3", 300, 1}};
  struct Case {
    const char* what;
    ZrRecord record;
    int32_t kind;
    int64_t usage;
  };
  // The type path decides first: a subtype such as ZrPhoto counts as a file group, but
  // ZrDiffSyncRequest does not, although its path also contains ZrFileGroup. Then the head version
  // picks the kind: on the server is committed, otherwise pending, and a missing flag is pending.
  // A size of -1 or none counts as 0. A head that cannot be found gives kNone; no other version
  // stands in for it.
  const Case cases[] = {
      {"head on the server", groupRecord(kGroup, "v3", history), ZrResourceType::kCommittedFileStorage, 300},
      {"head pending upload", groupRecord(kGroup, "v2", history), ZrResourceType::kPendingFileStorage, 2000},
      {"older version as head", groupRecord(kGroup, "v1", history), ZrResourceType::kCommittedFileStorage, 10},
      {"size unknown", groupRecord(kGroup, "v", {{"v", -1, 1}}), ZrResourceType::kCommittedFileStorage, 0},
      {"size and flag missing", groupRecord(kGroup, "v", {{"v", kLeftOut, kLeftOut}}),
       ZrResourceType::kPendingFileStorage, 0},
      {"above 4 GiB", groupRecord(kGroup, "v", {{"v", int64_t{5} << 32, 0}}), ZrResourceType::kPendingFileStorage,
       int64_t{5} << 32},
      {"versions stored as bytes", groupRecord(kGroup, "v3", history, true), ZrResourceType::kCommittedFileStorage,
       300},
      {"subtype of a file group", groupRecord(L"ZrPhoto.ZrImg.ZrFileGroup.ZrDatastoreObject", "v2", history),
       ZrResourceType::kPendingFileStorage, 2000},
      {"diff-sync request", groupRecord(L"ZrDiffSyncRequest.ZrFileGroup.ZrDatastoreObject", "v2", history),
       ZrResourceType::kNone, 0},
      {"head not in the map", groupRecord(kGroup, "v9", history), ZrResourceType::kNone, 0},
      {"no head key", groupRecord(kGroup, nullptr, history), ZrResourceType::kNone, 0},
      {"no versions", groupRecord(kGroup, "v1", {}), ZrResourceType::kNone, 0},
      {"not a file", groupRecord(L"ZrContact.ZrDatastoreObject", "v3", history), ZrResourceType::kNone, 0},
      {"quota record", groupRecord(L"ZrResourceMetrics.ZrDatastoreObject", nullptr, {}), ZrResourceType::kNone, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    int32_t kind = 99;  // both outputs are always set
    int64_t usage = 99;
    ZrQuotaManager::instance()->getResourceUsage(c.record, kind, usage);
    EXPECT_EQ(kind, c.kind);
    EXPECT_EQ(usage, c.usage);
  }
}

TEST(QuotaManagerUsageTest, TheMeasurementIsLogged) {
  struct Case {
    const wchar_t* typePath;
    const char* lastKey;
    std::wstring line;
  };
  // One case for each way a measurement can end: measured, ignored by type, no head key, and a
  // head key that the map lacks. In the last one the map holds just v1 while the head says v2.
  const Case cases[] = {
      {L"ZrFileGroup.ZrDatastoreObject", "v1",
       L"getResourceUsage: group at /7/docs/a.txt with latest key v1 has size 10: pos=1"},
      {L"ZrDiffSyncRequest.ZrFileGroup.ZrDatastoreObject", "v1",
       L"no resource impact for record at /7/docs/a.txt with type ZrDiffSyncRequest"},
      {L"ZrFileGroup.ZrDatastoreObject", nullptr, L"could not retrieve last key from file group at /7/docs/a.txt"},
      {L"ZrFileGroup.ZrDatastoreObject", "v2",
       L"could not retrieve file info from group at /7/docs/a.txt with last key v2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    const ZrRecord record = groupRecord(c.typePath, c.lastKey, {{"v1", 10, 1}});
    zrtest::LogCapture capture(zrGetLogger(L"datastore.quota_manager"), ZR_LOG_DEBUG2);
    int32_t kind = 0;
    int64_t usage = 0;
    ZrQuotaManager::instance()->getResourceUsage(record, kind, usage);
    // Compares the complete list, so a measurement logs exactly one line down to this level.
    EXPECT_EQ(capture.messages(), std::vector<std::wstring>{c.line});
  }
}

// The quota manager is a single shared instance that holds a plain pointer to the test's store.
// TearDown has to take that pointer back before m_store is destroyed, or a later test would reach
// a dead store.
class QuotaManagerTest : public ::testing::Test {
 protected:
  static constexpr uint32_t kUser = 42;

  void SetUp() override {
    // The store rebuilds objects by their type path, so the types must be registered before the
    // first lookup.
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
  // The new record has the quota under the default kind and a usage of 0, whereas a default-built
  // ZrResourceRecord starts at -1.
  EXPECT_EQ(stored.getQuota(ZrResourceType::kDefaultFileStorage), 1000);
  EXPECT_EQ(stored.getUsage(ZrResourceType::kDefaultFileStorage), 0);

  // The same value again saves nothing; a new one changes only the quota.
  capture.clear();
  EXPECT_TRUE(m_manager->setQuota(kUser, 1000));
  EXPECT_EQ(m_store.saves, 2);
  EXPECT_EQ(capture.messages(), std::vector<std::wstring>{L"setQuota: values identical"});
  // -1 is stored like any other value and marks a kind without a limit. It differs from 1000, so
  // this time a save follows.
  EXPECT_TRUE(m_manager->setQuota(kUser, -1));
  EXPECT_EQ(m_store.saves, 3);
  EXPECT_EQ(m_store.stored(m_path).getQuota(ZrResourceType::kDefaultFileStorage), -1);
}

TEST_F(QuotaManagerTest, ExistingRecordKeepsItsUsage) {
  ZrResourceMetrics metrics;
  metrics.setDsId(m_path);
  // The three numbers are quota, usage and external usage, in that order.
  metrics.getResourceMap().emplace(L"default_file_storage", ZrResourceRecord(10, 7, 0));
  metrics.getResourceMap().emplace(L"pending_file_storage", ZrResourceRecord(-1, 3, 0));
  ASSERT_EQ(m_store.saveObject(metrics), 0);
  // The preparing save is not the manager's, so the count restarts here. Setting the quota on an
  // existing record then takes one save, not the two needed when the record is created.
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
  // Statuses are used in save order. With {4} the save of the empty record fails and the quota
  // save is not tried; with {0, 6} the record is created and the quota save fails, which logs its
  // own line without the closing "setQuota failed". An object of another type at the path is
  // reported and not overwritten, hence 0 saves.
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
    // A store of its own for each case, so that counts, queued statuses and records do not carry
    // over.
    MemoryRecordStore store;
    store.getStatus = c.getStatus;
    store.saveStatuses = c.saveStatuses;
    if (c.storeOtherType) {
      // A plain base object sits where the quota record is expected. Its save is taken out of the
      // count again.
      ZrDatastoreObject other;
      other.setDsId(m_path);
      store.saveObject(other);
      store.saves = 0;
    }
    // The manager goes on pointing at this loop-local store until the next pass or TearDown
    // replaces the pointer, so no manager call may come between the end of a pass and that
    // replacement.
    m_manager->setRecordStore(&store);
    zrtest::LogCapture capture(zrGetLogger(L"datastore.quota_manager"), ZR_LOG_ERROR);
    EXPECT_FALSE(m_manager->setQuota(kUser, 500));
    EXPECT_EQ(store.saves, c.saves);
    const std::vector<std::wstring> messages = capture.messages();
    // Has to stop the test on a mismatch, because the loop below uses the same index for both
    // lists.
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
  // The first line belongs to getResourceMetrics and the other two to setQuota, which repeats the
  // lookup and then reports its own failure. A missing store is reported as status 3.
  ASSERT_EQ(messages.size(), 3u);
  EXPECT_TRUE(messages[0].ends_with(L" resource metrics lookup failed at " + path() + L" with status 3"));
  EXPECT_TRUE(messages[1].ends_with(L" resource metrics lookup failed at " + path() + L" with status 3"));
  EXPECT_TRUE(messages[2].ends_with(L" setQuota failed"));
  // The fixture's store still exists but was detached, and it must not have been asked.
  EXPECT_EQ(m_store.gets, 0);
}

TEST_F(QuotaManagerTest, StoredFilesCountAgainstTheQuotaSet) {
  // The local volume's bookkeeping: each save's usage is impacted on the
  // stored quota record, which is saved back.
  ASSERT_TRUE(m_manager->setQuota(kUser, 10000));
  // Measures a group and adds its usage to the user's quota record, or takes it back with a sign
  // of -1. The record must already exist, so setQuota has to run first.
  auto impact = [&](const ZrRecord& group, int sign) {
    int32_t kind = 0;
    int64_t usage = 0;
    m_manager->getResourceUsage(group, kind, usage);
    // A reference into the map, so the impact changes the stored record itself without passing
    // through saveObject.
    ZrRecord& stored = m_store.records.at(path());
    impactUsage(stored, kind, sign * usage);
    zrtest::repack(stored);
  };
  // Kept in a variable because the same record is taken back further down, once the file has
  // reached the server.
  const ZrRecord pending = groupRecord(L"ZrFileGroup.ZrDatastoreObject", "v", {{"v", 2000, 0}});
  impact(groupRecord(L"ZrFileGroup.ZrDatastoreObject", "v", {{"v", 3000, 1}}), 1);
  impact(pending, 1);
  impact(groupRecord(L"ZrDiffSyncRequest.ZrFileGroup.ZrDatastoreObject", "v", {{"v", 700, 0}}), 1);

  std::unique_ptr<ZrResourceMetrics> metrics = m_manager->getResourceMetrics(kUser);
  ASSERT_TRUE(metrics);
  EXPECT_EQ(metrics->getUsage(ZrResourceType::kCommittedFileStorage), 3000);
  EXPECT_EQ(metrics->getUsage(ZrResourceType::kPendingFileStorage), 2000);
  int64_t quota = 0, used = 0, available = 0;
  // The metrics are the input and the other three arguments are results. Kinds created by an
  // impact get quota 0, so their whole usage counts against the default kind: 3000 + 2000 = 5000
  // used, leaving 5000 of 10000. The 700 of the diff-sync request appear nowhere.
  ZrQuotaManager::computeAvailable(quota, used, *metrics, available);
  EXPECT_EQ(quota, 10000);
  EXPECT_EQ(used, 5000);
  EXPECT_EQ(available, 5000);

  // The pending file reaches the server: its bytes move between kinds. A
  // lower quota keeps the usage and reports the overrun.
  impact(pending, -1);
  impact(groupRecord(L"ZrFileGroup.ZrDatastoreObject", "v", {{"v", 2000, 1}}), 1);
  ASSERT_TRUE(m_manager->setQuota(kUser, 4000));
  metrics = m_manager->getResourceMetrics(kUser);
  ASSERT_TRUE(metrics);
  // Pending goes from 2000 to 0 and committed from 3000 to 5000, so the total used does not change
  // when an upload completes.
  EXPECT_EQ(metrics->getUsage(ZrResourceType::kCommittedFileStorage), 5000);
  EXPECT_EQ(metrics->getUsage(ZrResourceType::kPendingFileStorage), 0);
  ZrQuotaManager::computeAvailable(quota, used, *metrics, available);
  EXPECT_EQ(quota, 4000);
  EXPECT_EQ(used, 5000);
  // 4000 - 5000: the overrun is reported as a negative number and not cut off at 0.
  EXPECT_EQ(available, -1000);
}

TEST(QuotaManagerAvailableTest, AvailableIsTheQuotaLeftAfterExternalUsage) {
  struct Case {
    int64_t quota, used, pendingExternal, committedExternal, available;
  };
  // Within the quota the external usage is subtracted too, but not below 0: 100 - 40 - 30 - 20 =
  // 10, while 100 - 40 - 50 - 20 would be -10 and becomes 0. When the usage alone exceeds the
  // quota, the result is 100 - 120 = -20 and external usage makes it no worse.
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
    // External kinds carry their amount in the third number. Their own usage is 0 and they have no
    // limit, so they do not raise the reported used value.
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
}  // namespace zrquotamanager_test
