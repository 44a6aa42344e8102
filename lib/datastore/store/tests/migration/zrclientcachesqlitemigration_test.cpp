/*
 * Checks the copy of client cache records from one database into another. Entries become records
 * that are saved in the source under arbitrary keys, and the target is then searched under keys
 * built from the fields of each record. One test mixes in records of another type and follows the
 * progress events, which are delivered through a task pool that must be running. The other leaves
 * out key fields and expects an exception with nothing saved.
 */
#include "migration/zrclientcachesqlitemigration.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "migration/zrdbmigrationexception.h"
#include "task/zrthreadtaskmanager.h"
#include "test_support/zrwaituntil.h"
#include "zrdatastoreobjecttypes.h"
#include "zrmigrationtestsupport.h"

namespace zrclientcachesqlitemigration_test {
namespace {

using namespace zrmigrationtest;

// The strings are the parts of the key expected in the target: "main", "/zr/1/f1" and "!7_1" give
// "/main/zr/1/f1/!7_1". The group path brings its own leading slash.
struct CacheEntry {
  const wchar_t* cacheName;
  const wchar_t* groupPath;
  const wchar_t* groupKey;
  // The cache stores the group's id as a path; older stores hold text.
  bool groupPathAsText = false;
};

ZrRecord cacheRecord(const CacheEntry& entry) {
  ZrRecord record;
  record.setObjectTypePath(ZrClientCacheMigration::kRecordType, false);
  ZrRecordAccess::setString(record, "cache_name", entry.cacheName, 0);
  if (entry.groupPathAsText) {
    ZrRecordAccess::setString(record, "group_path", entry.groupPath, 0);
  } else {
    ZrRecordAccess::setPath(record, "group_path", ZrPath(entry.groupPath), 0);
  }
  ZrRecordAccess::setString(record, "group_key", entry.groupKey, 0);
  // The size is not part of the key; it shows that other fields are copied too.
  ZrRecordAccess::setInt64(record, "file_size", 42, 0);
  return record;
}

class ZrClientCacheSqliteMigrationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    zrRegisterDatastoreObjectTypes();
    m_pool.start();
    m_source.open();
    m_target.open();
  }
  void TearDown() override { m_pool.stop(); }

  ZrThreadTaskManager m_pool{L"CacheMigrationTestPool"};
  ZrMemDatabase m_source;
  ScriptedTarget m_target;
};

TEST_F(ZrClientCacheSqliteMigrationTest, CopiesOnlyCacheRecordsUnderTheirCacheKeys) {
  const CacheEntry entries[] = {
      {L"main", L"/zr/1/f1", L"!7_1"},
      {L"main", L"/zr/1/f1", L"!7_2"},
      {L"thumbs", L"/zr/2/f9", L"!7_3", true},
  };
  // Stored under keys of their own: the copy rebuilds the cache's keys.
  int stored = 0;
  for (const CacheEntry& entry : entries) {
    ASSERT_EQ(DBS_SUCCESS,
              m_source.saveRecord(ZrPath(L"/old/" + std::to_wstring(stored++)), cacheRecord(entry), nullptr));
  }
  // Other records of the cache database stay behind.
  for (int i = 0; i < 2; ++i) {
    ASSERT_EQ(DBS_SUCCESS, m_source.saveRecord(ZrDsId(pathOf(i)), volumeRecord(i), nullptr));
  }
  // Created before the migration starts, so that it is listening when the first event is posted.
  ProgressCounter<ZrClientCacheMigrationProgressEvent> progress(&m_pool);

  ZrClientCacheSqliteMigration migration;
  migration.migrate(m_source, m_target);

  EXPECT_EQ(3, m_target.saves);
  EXPECT_EQ(3u, migration.getMigratedCount());
  const std::vector<std::wstring> keys = {L"/main/zr/1/f1/!7_1", L"/main/zr/1/f1/!7_2", L"/thumbs/zr/2/f9/!7_3"};
  for (size_t i = 0; i < keys.size(); ++i) {
    ZrRecord copied;
    ASSERT_EQ(DBS_SUCCESS, m_target.getRecord(ZrPath(keys[i]), copied, nullptr)) << keys[i];
    EXPECT_EQ(entries[i].groupKey, stringField(copied, "group_key"));
    int64_t size = 0;
    EXPECT_EQ(ZrRecordAccess::kFound, ZrRecordAccess::getInt64(copied, "file_size", size));
    EXPECT_EQ(42, size);
  }
  // Delivery is asynchronous, so the counters are read only after the wait. Three copied records
  // are expected to give five events in all.
  ASSERT_TRUE(zrtest::waitUntil([&] { return progress.delivered.load() == 5; }));
  EXPECT_EQ(3, progress.records);
  EXPECT_EQ(0, progress.outOfOrder);
}

TEST_F(ZrClientCacheSqliteMigrationTest, CacheRecordWithoutKeyFieldStopsTheMigration) {
  // Only cache_name is set; with group_path and group_key missing, no target key can be built.
  ZrRecord partial;
  partial.setObjectTypePath(ZrClientCacheMigration::kRecordType, false);
  ZrRecordAccess::setString(partial, "cache_name", L"main", 0);
  ASSERT_EQ(DBS_SUCCESS, m_source.saveRecord(ZrPath(L"/old/1"), partial, nullptr));
  ZrClientCacheSqliteMigration migration;
  // If nothing is thrown, this text stays and makes the comparison below fail readably.
  std::wstring message = L"<nothing thrown>";
  try {
    migration.migrate(m_source, m_target);
  } catch (const ZrDbMigrationException& e) {
    message = e.message();
  }
  EXPECT_EQ(L"Key not found to save migrated record", message);
  EXPECT_EQ(0, m_target.saves);
}

}  // namespace
}  // namespace zrclientcachesqlitemigration_test
