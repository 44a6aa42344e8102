// Quota records: the resource kinds, the quota record's lookups and default
// file usage, its record form, the usage impact on a stored record, and the
// quota pool.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "acl/zracltestutil.h"
#include "log/zrlog.h"
#include "object/zrrecordaccess.h"
#include "record/zrrecord.h"
#include "record/zrrecordfield.h"
#include "test_support/zrcapturingappender.h"
#include "volume/zrquotapool.h"
#include "volume/zrresourcemetrics.h"
#include "volume/zrresourcerecord.h"

namespace zrresourcemetrics_test {
namespace {

// A stored resource entry with exactly the fields given (-2: left out).
ZrRecord resourceEntry(int64_t quota, int64_t usage, int64_t externalUsage) {
  // -2 stands for a missing field because -1 is a value a quota can really have, meaning no limit.
  ZrRecord entry;
  entry.setObjectTypePath(L"ZrResourceRecord", false);
  if (quota != -2) ZrRecordAccess::setInt64(entry, "quota", quota, ZrRecordAccess::kKeepFlags);
  if (usage != -2) ZrRecordAccess::setInt64(entry, "rusage", usage, ZrRecordAccess::kKeepFlags);
  if (externalUsage != -2) ZrRecordAccess::setInt64(entry, "external_usage", externalUsage, ZrRecordAccess::kKeepFlags);
  return entry;
}

class ResourceMetricsTest : public ::testing::Test {
 protected:
  void SetUp() override { zrtest::registerAclTypes(); }

  // A saved quota record whose "resource_map" is replaced by the entries given.
  static ZrRecord metricsRecord(const std::vector<std::pair<const char*, ZrRecord>>& entries) {
    // Saving an empty object first supplies the type path and the common fields. The map is then
    // replaced, which allows entries that ZrResourceMetrics itself would not write, such as one
    // without a quota.
    ZrResourceMetrics metrics;
    ZrRecord record;
    metrics.save(record);
    ZrRecord map;
    for (const auto& [name, entry] : entries) map.getField(name).setRecord(entry, ZrRecordAccess::kKeepFlags);
    record.getField("resource_map").setRecord(map, ZrRecordAccess::kKeepFlags);
    return record;
  }

  static ZrResourceRecord storedResource(const ZrRecord& record, const char* key) {
    ZrResourceMetrics metrics;
    metrics.load(record);
    const auto it = metrics.getResourceMap().find(zr::utf8ToWideLenient(key));
    // EXPECT does not stop the helper, so the return checks the iterator again and gives a default
    // record rather than reading past the end.
    EXPECT_NE(it, metrics.getResourceMap().end()) << key;
    return it == metrics.getResourceMap().end() ? ZrResourceRecord() : it->second;
  }
};

TEST_F(ResourceMetricsTest, KindsMapToTheirKeysAndBack) {
  // The position in this array is the kind's number, so the order is part of what is tested:
  // default_file_storage must be 5.
  const std::wstring keys[] = {L"none",
                               L"non_jpg_photo_storage",
                               L"tmp_orig_jpg_photo_storage",
                               L"perm_orig_jpg_photo_storage",
                               L"downsized_jpg_photo_storage",
                               L"default_file_storage",
                               L"pending_file_storage",
                               L"committed_file_storage",
                               L"pending_external_storage",
                               L"committed_external_storage"};
  zrtest::LogCapture capture(zrGetLogger(L"datastore.quota"), ZR_LOG_DEBUG3);
  for (int32_t type = 0; type < ZrResourceType::kCount; ++type) {
    EXPECT_EQ(getResourceKey(type), keys[type]);
    EXPECT_EQ(getResourceType(keys[type]), type);
  }
  // Known kinds are translated silently even at this detailed level. Only the failures below may
  // log.
  EXPECT_TRUE(capture.lines().empty());

  // The kinds run from 0 to 9, so 10 and -1 lie just outside on either side. Key lookup is case
  // sensitive, and the text returned for a bad kind is not itself a key: it maps to -1.
  EXPECT_EQ(getResourceKey(10), L"invalid_resource");
  EXPECT_EQ(getResourceKey(-1), L"invalid_resource");
  EXPECT_EQ(getResourceType(L"Default_File_Storage"), -1);
  EXPECT_EQ(getResourceType(L"invalid_resource"), -1);
  ASSERT_EQ(capture.messages().size(), 4u);
  EXPECT_TRUE(capture.messages()[0].ends_with(L" getResourceKey: bad rtype 10"));
  EXPECT_TRUE(capture.messages()[1].ends_with(L" getResourceKey: bad rtype -1"));
  EXPECT_TRUE(capture.messages()[2].ends_with(L" unknown resource key Default_File_Storage"));
}

TEST_F(ResourceMetricsTest, MissingKindReadsZeroAndSaysSo) {
  ZrResourceMetrics metrics;
  metrics.getResourceMap().emplace(L"pending_file_storage", ZrResourceRecord(10, 20, 30));
  zrtest::LogCapture capture(zrGetLogger(L"datastore.quota"), ZR_LOG_DEBUG2);
  // Each getter logs its own line and falls back to 0. It does not return the -1 of a fresh entry,
  // which would read as no limit.
  EXPECT_EQ(metrics.getQuota(ZrResourceType::kDefaultFileStorage), 0);
  EXPECT_EQ(metrics.getUsage(ZrResourceType::kDefaultFileStorage), 0);
  EXPECT_EQ(metrics.getExternalUsage(ZrResourceType::kDefaultFileStorage), 0);
  EXPECT_EQ(capture.messages(), (std::vector<std::wstring>{L"quota not found for key default_file_storage",
                                                           L"usage not found for key default_file_storage",
                                                           L"external usage not found for key default_file_storage"}));
  // Three different numbers, so a getter that returned the wrong field would be noticed.
  EXPECT_EQ(metrics.getQuota(ZrResourceType::kPendingFileStorage), 10);
  EXPECT_EQ(metrics.getUsage(ZrResourceType::kPendingFileStorage), 20);
  EXPECT_EQ(metrics.getExternalUsage(ZrResourceType::kPendingFileStorage), 30);
}

TEST_F(ResourceMetricsTest, DefaultFileUsageCountsOverflowOfLimitedKinds) {
  ZrResourceMetrics metrics;
  // A reference to the object's own map, so entries added later in the test count as well.
  auto& map = metrics.getResourceMap();
  map.emplace(L"default_file_storage", ZrResourceRecord(1000, 100, 0));
  map.emplace(L"non_jpg_photo_storage", ZrResourceRecord(50, 80, 0));     // 30 over its limit
  map.emplace(L"pending_file_storage", ZrResourceRecord(-1, 1000, 0));    // no limit: counts nothing
  map.emplace(L"committed_file_storage", ZrResourceRecord(500, 500, 0));  // at its limit
  zrtest::LogCapture capture(zrGetLogger(L"datastore.quota"), ZR_LOG_DEBUG2);
  // 100 used by the default kind plus 80 - 50 = 30 over the photo limit gives 130. The unlimited
  // kind and the one exactly at its limit add nothing, and just the kind that overflows is logged.
  EXPECT_EQ(metrics.getDefaultFileStorageUsage(), 130);
  EXPECT_EQ(capture.messages(),
            std::vector<std::wstring>{
                L"counting 30 overflow bytes from rtype non_jpg_photo_storage to default file storage quota"});

  // A kind this build does not know has no quota, so all its usage counts.
  map.emplace(L"some_future_storage", ZrResourceRecord(1, 7, 0));
  // 130 + 7 = 137. The entry's own quota of 1 is not subtracted, which would have given 136.
  EXPECT_EQ(metrics.getDefaultFileStorageUsage(), 137);
}

TEST_F(ResourceMetricsTest, SetQuotaCreatesTheDefaultKindOnlyWhenMissing) {
  ZrResourceMetrics metrics;
  zrtest::LogCapture capture(zrGetLogger(L"datastore.quota"), ZR_LOG_DEBUG2);
  metrics.setQuota(5000);
  EXPECT_EQ(capture.messages(),
            std::vector<std::wstring>{L"setQuota: initializing resource record for key default_file_storage"});
  // A created entry starts with both usages at 0, while a default-built one has -1 in all three
  // fields.
  const ZrResourceRecord& created = metrics.getResourceMap().at(L"default_file_storage");
  EXPECT_EQ(created.getQuota(), 5000);
  EXPECT_EQ(created.getUsage(), 0);
  EXPECT_EQ(created.getExternalUsage(), 0);

  // A usage is put in place first, so that the next call can show it replaces the quota and leaves
  // the rest of the entry alone.
  metrics.getResourceMap().at(L"default_file_storage").setUsage(77);
  capture.clear();
  metrics.setQuota(-1);
  EXPECT_TRUE(capture.lines().empty());
  EXPECT_EQ(metrics.getQuota(ZrResourceType::kDefaultFileStorage), -1);
  EXPECT_EQ(metrics.getUsage(ZrResourceType::kDefaultFileStorage), 77);
}

TEST_F(ResourceMetricsTest, RecordRoundTrip) {
  // -1 in every field is the state before anything is set. Entries read from a record without
  // usages get 0 instead, as the load test below shows.
  const ZrResourceRecord fresh;
  EXPECT_EQ(fresh.getQuota(), -1);
  EXPECT_EQ(fresh.getUsage(), -1);
  EXPECT_EQ(fresh.getExternalUsage(), -1);

  ZrResourceMetrics metrics;
  metrics.setDsId(ZrDsId(L"/zr/42/quota"));
  metrics.getResourceMap().emplace(L"default_file_storage", ZrResourceRecord(1 << 30, 12345, 0));
  // An external usage beyond 32 bits together with a quota of -1, so both a narrowed field and a
  // lost sign would show after the round trip.
  metrics.getResourceMap().emplace(L"pending_external_storage", ZrResourceRecord(-1, 0, 9876543210LL));
  ZrRecord parsed;
  // Gives back the object built by type and also fills in the parsed record, so that the raw
  // fields and the loaded values can both be checked.
  std::unique_ptr<ZrObject> object = zrtest::roundTrip(metrics, &parsed);
  EXPECT_EQ(parsed.getObjectTypePath(), L"ZrResourceMetrics.ZrDatastoreObject");
  uint32_t flags = 0;
  uint32_t priority = 0;
  ASSERT_EQ(ZrRecordAccess::getInt32(parsed, "f", flags), ZrRecordAccess::kFound);
  ASSERT_EQ(ZrRecordAccess::getInt32(parsed, "sp", priority), ZrRecordAccess::kFound);
  EXPECT_EQ(flags, 6u);
  EXPECT_EQ(priority, 5000u);

  auto* loaded = dynamic_cast<ZrResourceMetrics*>(object.get());
  ASSERT_NE(loaded, nullptr);
  EXPECT_EQ(loaded->getDsId().getPath(), L"/zr/42/quota");
  ASSERT_EQ(loaded->getResourceMap().size(), 2u);
  EXPECT_EQ(loaded->getQuota(ZrResourceType::kDefaultFileStorage), 1 << 30);
  EXPECT_EQ(loaded->getUsage(ZrResourceType::kDefaultFileStorage), 12345);
  EXPECT_EQ(loaded->getExternalUsage(ZrResourceType::kDefaultFileStorage), 0);
  EXPECT_EQ(loaded->getQuota(ZrResourceType::kPendingExternalStorage), -1);
  EXPECT_EQ(loaded->getExternalUsage(ZrResourceType::kPendingExternalStorage), 9876543210LL);

  // An empty quota record still writes its map, so that it loads again.
  ZrResourceMetrics empty;
  std::unique_ptr<ZrObject> reloaded = zrtest::roundTrip(empty);
  auto* emptyLoaded = dynamic_cast<ZrResourceMetrics*>(reloaded.get());
  ASSERT_NE(emptyLoaded, nullptr);
  EXPECT_TRUE(emptyLoaded->getResourceMap().empty());
}

TEST_F(ResourceMetricsTest, LoadTakesRecordEntriesAndDefaultsTheUsages) {
  ZrRecord record = metricsRecord(
      {{"default_file_storage", resourceEntry(100, -2, -2)}, {"pending_file_storage", resourceEntry(5, 6, 7)}});
  // A plain value inside the map is not an entry.
  ZrRecord map(ZrRecord::kUnbound);
  // Binds the unbound record to the map nested inside the quota record, so that the next write
  // lands there and not in a separate copy.
  record.getField("resource_map").bindRecord(map);
  ZrRecordAccess::setInt64(map, "committed_file_storage", 3, ZrRecordAccess::kKeepFlags);
  zrtest::repack(record);

  ZrResourceMetrics metrics;
  metrics.load(record);
  // Two entries, not three: the plain number is skipped without an error. In an entry just the
  // quota is required, and missing usages become 0.
  ASSERT_EQ(metrics.getResourceMap().size(), 2u);
  const ZrResourceRecord& defaults = metrics.getResourceMap().at(L"default_file_storage");
  EXPECT_EQ(defaults.getQuota(), 100);
  EXPECT_EQ(defaults.getUsage(), 0);
  EXPECT_EQ(defaults.getExternalUsage(), 0);
  EXPECT_EQ(metrics.getResourceMap().at(L"pending_file_storage").getExternalUsage(), 7);
}

TEST_F(ResourceMetricsTest, LoadFailsOnABadMapOrEntry) {
  struct Case {
    const char* what;
    ZrRecord record;
    const wchar_t* message;
  };
  // The map is written by the save and then overwritten with a null value. A field that is present
  // but unusable gives status 1, while the base object's record, which has no such field, gives
  // status 2.
  ZrRecord withoutMap;
  ZrResourceMetrics().save(withoutMap);
  withoutMap.getField("resource_map").setValue(ZrValue(), ZrRecordAccess::kKeepFlags);
  ZrRecord missingMap;
  ZrDatastoreObject().save(missingMap);
  ZrRecord intMap = metricsRecord({});
  ZrRecordAccess::setInt64(intMap, "resource_map", 1, ZrRecordAccess::kKeepFlags);
  Case cases[] = {
      {"missing map", missingMap, L"exchange of resource_map failed with status 2"},
      {"null map", withoutMap, L"exchange of resource_map failed with status 1"},
      {"map not a record", intMap, L"exchange of resource_map failed with status 1"},
      {"entry without quota",
       metricsRecord(
           {{"committed_file_storage", resourceEntry(1, 2, 3)}, {"default_file_storage", resourceEntry(-2, 10, 0)}}),
       L"exchange of resource_map failed with status 1"},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.what);
    ZrResourceMetrics metrics;
    // An entry from before the load. Finding the map empty afterwards proves that a failed load
    // drops the old content, and in the last case the good entry beside the bad one as well.
    metrics.getResourceMap().emplace(L"stale", ZrResourceRecord(1, 1, 1));
    try {
      metrics.load(c.record);
      // Reached only when the load did not throw. An exception of another type is not caught here
      // and fails the test by itself.
      ADD_FAILURE() << "loaded";
    } catch (const ZrRecordException& e) {
      EXPECT_EQ(e.message(), c.message);
    }
    EXPECT_TRUE(metrics.getResourceMap().empty());
  }
}

TEST_F(ResourceMetricsTest, ImpactAddsToAKindOrCreatesItWithQuotaZero) {
  ZrRecord record = metricsRecord({{"default_file_storage", resourceEntry(1000, 100, 5)}});
  zrtest::LogCapture capture(zrGetLogger(L"datastore.quota"), ZR_LOG_DEBUG2);
  // 100 - 40 = 60: the impact is added with its sign and touches the usage alone, so quota 1000
  // and external usage 5 stay.
  impactUsage(record, ZrResourceType::kDefaultFileStorage, -40);
  impactUsage(record, ZrResourceType::kPendingFileStorage, 250);
  EXPECT_EQ(capture.messages(), (std::vector<std::wstring>{L"impactUsage: default_file_storage: impact= -40",
                                                           L"impactUsage: pending_file_storage: impact= 250"}));
  zrtest::repack(record);

  ZrResourceMetrics metrics;
  metrics.load(record);
  ASSERT_EQ(metrics.getResourceMap().size(), 2u);
  EXPECT_EQ(metrics.getQuota(ZrResourceType::kDefaultFileStorage), 1000);
  EXPECT_EQ(metrics.getUsage(ZrResourceType::kDefaultFileStorage), 60);
  EXPECT_EQ(metrics.getExternalUsage(ZrResourceType::kDefaultFileStorage), 5);
  // A kind created by an impact gets quota 0 and not -1. With no limit its bytes would not count
  // against the default quota; with 0 all 250 do.
  EXPECT_EQ(metrics.getQuota(ZrResourceType::kPendingFileStorage), 0);
  EXPECT_EQ(metrics.getUsage(ZrResourceType::kPendingFileStorage), 250);
  EXPECT_EQ(metrics.getExternalUsage(ZrResourceType::kPendingFileStorage), 0);
}

TEST_F(ResourceMetricsTest, ImpactOnADamagedRecordKeepsTheOtherKinds) {
  // The map as a whole cannot be loaded (one entry lacks "quota"); the kind
  // that is changed keeps its limit, the damaged entry is left as it was.
  ZrRecord record = metricsRecord(
      {{"default_file_storage", resourceEntry(1000, 100, 0)}, {"non_jpg_photo_storage", resourceEntry(-2, 9, 0)}});
  // One entry lacks its quota, so loading the full map and writing it back is not possible here.
  // The impact still has to reach the kind it names: 100 + 1 = 101.
  impactUsage(record, ZrResourceType::kDefaultFileStorage, 1);
  zrtest::repack(record);
  // The fields are read one by one because ZrResourceMetrics::load would throw on the damaged
  // entry.
  ZrRecord map(ZrRecord::kUnbound);
  ASSERT_TRUE(record.lookupField("resource_map").getRecord(map));
  ZrRecord entry(ZrRecord::kUnbound);
  ASSERT_TRUE(map.lookupField("default_file_storage").getRecord(entry));
  int64_t quota = 0;
  int64_t usage = 0;
  ASSERT_EQ(ZrRecordAccess::getInt64(entry, "quota", quota), ZrRecordAccess::kFound);
  ASSERT_EQ(ZrRecordAccess::getInt64(entry, "rusage", usage), ZrRecordAccess::kFound);
  EXPECT_EQ(quota, 1000);
  EXPECT_EQ(usage, 101);
  ZrRecord damaged(ZrRecord::kUnbound);
  ASSERT_TRUE(map.lookupField("non_jpg_photo_storage").getRecord(damaged));
  // The missing quota must stay missing; filling in a value would turn a damaged entry into one
  // with a made-up limit.
  EXPECT_FALSE(damaged.lookupField("quota").isValid());

  // A record without any map gets one.
  ZrRecord bare;
  // The base object writes no "resource_map", so the impact has to create both the map and the
  // entry. The result must then load as a normal quota record.
  ZrDatastoreObject().save(bare);
  impactUsage(bare, ZrResourceType::kCommittedFileStorage, 42);
  zrtest::repack(bare);
  const ZrResourceRecord created = storedResource(bare, "committed_file_storage");
  EXPECT_EQ(created.getQuota(), 0);
  EXPECT_EQ(created.getUsage(), 42);
}

TEST_F(ResourceMetricsTest, QuotaPoolCarriesItsSizesAfterTheCollection) {
  ZrQuotaPool pool;
  ZrRecord parsed;
  std::unique_ptr<ZrObject> object = zrtest::roundTrip(pool, &parsed);
  EXPECT_EQ(parsed.getObjectTypePath(), L"ZrQuotaPool.ZrCollection.ZrDatastoreObject");
  EXPECT_FALSE(parsed.lookupField("ts").isValid());  // defaults are not written
  auto* fresh = dynamic_cast<ZrQuotaPool*>(object.get());
  ASSERT_NE(fresh, nullptr);
  // The field was not in the record, so this 0 is the object's own default and was not read from
  // storage.
  EXPECT_EQ(fresh->getTs(), 0);

  // Each value differs from its default and from the others, so a field that was left out or
  // swapped would show. The set covers a negative number and one beyond 32 bits.
  pool.setTs(1);
  pool.setPs(-2);
  pool.setCs(int64_t{1} << 40);
  pool.setReshare(true);
  object = zrtest::roundTrip(pool);
  auto* loaded = dynamic_cast<ZrQuotaPool*>(object.get());
  ASSERT_NE(loaded, nullptr);
  EXPECT_EQ(loaded->getTs(), 1);
  EXPECT_EQ(loaded->getPs(), -2);
  EXPECT_EQ(loaded->getCs(), int64_t{1} << 40);
  EXPECT_TRUE(loaded->getReshare());
}

}  // namespace
}  // namespace zrresourcemetrics_test
