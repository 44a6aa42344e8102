// The standard query tests over file groups: the quota marks (absent, false,
// true) of the upload tests, the version states that count as waiting for
// upload or download, the cache tests over both maps, the record form the
// tests travel in, and the upload test run as a query of a local volume over
// each store.

#include "filegroup/zrfilegroupqueries.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "filegroup/zrfilegroup.h"
#include "filegroup/zrfileinfo.h"
#include "localvolume/zrlocalvolume.h"
#include "localvolume/zrlocalvolumetestsupport.h"
#include "object/zrobjectmanager.h"
#include "object/zrrecordaccess.h"
#include "query/zrquery.h"
#include "query/zrquerytestsession.h"
#include "query/zrtestop.h"
#include "record/zrrecord.h"
#include "record/zrrecordfield.h"
#include "task/zrtaskgroup.h"
#include "task/zrthreadtaskmanager.h"

namespace zrfilegroupqueries_test {
namespace {

using namespace zrlocalvolumetest;

enum class Mark { kAbsent, kFalse, kTrue };

const char* markName(Mark mark) {
  switch (mark) {
    case Mark::kAbsent:
      return "absent";
    case Mark::kFalse:
      return "false";
    case Mark::kTrue:
      return "true";
  }
  return "?";
}

// Writes a quota mark the way a record may hold it; a group object never
// writes false (the default), so that form is set on the record directly.
void applyMark(ZrRecord& record, const char* name, Mark mark) {
  if (mark == Mark::kAbsent) {
    ASSERT_FALSE(record.lookupField(name).isValid()) << name;
    return;
  }
  ZrRecordAccess::setBool(record, name, mark == Mark::kTrue, 0);
}

// A version of the given state (sizes do not matter here).
struct VersionState {
  bool presentOnServer = false;
  bool haveLocalCopy = false;
  bool downloadRequested = false;
  bool replica = false;
  const wchar_t* cacheName = ZrFileInfo::kCacheNone;
};

ZrFileInfo makeVersion(const VersionState& state) {
  ZrFileInfo info;
  info.setTotalSize(10);
  info.setPresentOnServer(state.presentOnServer);
  info.setHaveLocalCopy(state.haveLocalCopy);
  info.setDownloadRequested(state.downloadRequested);
  if (state.replica) info.setSourceDsId(ZrDsId(L"/zr/12/src"));
  info.setCacheName(state.cacheName);
  return info;
}

constexpr VersionState kLocalEdit{.presentOnServer = false, .haveLocalCopy = true};

// A group at path with one version under "!7_1" in one of its maps.
ZrRecord groupRecord(const ZrDsId& path, const VersionState& state, bool fullySynced = true, bool inLocalMap = false) {
  ZrFileGroup group;
  group.setDsId(path);
  group.setFullySynced(fullySynced);
  (inLocalMap ? group.getLocalMap() : group.getGlobalMap())[L"!7_1"] = makeVersion(state);
  return group.getRecord();
}

bool passes(std::unique_ptr<ZrTestOp> test, const ZrRecord& record) { return test != nullptr && test->test(record); }

// A copy of the test made through its record form, as a query carries it.
std::unique_ptr<ZrTestOp> throughRecord(std::unique_ptr<ZrTestOp> test) {
  ZrRecord record;
  test->save(record);
  std::unique_ptr<ZrObject> object = ZrObjectManager::instance().createObject(record.getObjectType());
  object->load(record);
  auto* copy = dynamic_cast<ZrTestOp*>(object.get());
  if (copy == nullptr) {
    ADD_FAILURE() << "the record form did not load as a test operator";
    return nullptr;
  }
  object.release();
  return std::unique_ptr<ZrTestOp>(copy);
}

class ZrFileGroupQueriesTest : public testing::Test {
 protected:
  void SetUp() override { prepareTypes(); }
};

// Either mark set keeps the group from upload; a missing mark is no mark.
TEST_F(ZrFileGroupQueriesTest, UploadTestsPassOnlyWithoutEitherQuotaMark) {
  const Mark marks[] = {Mark::kAbsent, Mark::kFalse, Mark::kTrue};
  for (Mark overQuota : marks) {
    for (Mark sharedOverQuota : marks) {
      SCOPED_TRACE(std::string("over_quota ") + markName(overQuota) + ", shrf_over_quota " + markName(sharedOverQuota));
      ZrRecord group = groupRecord(ZrDsId(L"/zr/12/g"), kLocalEdit);
      applyMark(group, "over_quota", overQuota);
      applyMark(group, "shrf_over_quota", sharedOverQuota);
      const bool expected = overQuota != Mark::kTrue && sharedOverQuota != Mark::kTrue;
      EXPECT_EQ(passes(makeUploadAllowedTest(), group), expected);
      EXPECT_EQ(passes(makeMarkedPendingUploadTest(), group), expected);
      EXPECT_EQ(passes(throughRecord(makeUploadAllowedTest()), group), expected);
    }
  }
}

// Which version states wait for upload or download, tested on the version
// record and through the group tests that reach it in "global_map".
TEST_F(ZrFileGroupQueriesTest, VersionStatesWaitingForUploadOrDownload) {
  struct Case {
    const char* name;
    VersionState state;
    bool pendingUpload;
    bool pendingDownload;
  };
  const Case cases[] = {
      {"local edit", kLocalEdit, true, false},
      {"replica of another group", {.presentOnServer = false, .haveLocalCopy = true, .replica = true}, false, false},
      {"no local copy yet", {.presentOnServer = false}, false, false},
      {"uploaded", {.presentOnServer = true, .haveLocalCopy = true}, false, false},
      {"requested, no local copy", {.presentOnServer = true, .downloadRequested = true}, false, true},
      {"requested, already local",
       {.presentOnServer = true, .haveLocalCopy = true, .downloadRequested = true},
       false,
       false},
      {"on server, not requested", {.presentOnServer = true}, false, false},
      {"requested, not on server", {.presentOnServer = false, .downloadRequested = true}, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ZrRecord version;
    makeVersion(c.state).save(version);
    EXPECT_EQ(passes(makePendingUploadVersionTest(), version), c.pendingUpload);
    EXPECT_EQ(passes(makePendingDownloadVersionTest(), version), c.pendingDownload);

    const ZrRecord group = groupRecord(ZrDsId(L"/zr/12/g"), c.state);
    EXPECT_EQ(passes(makeUploadAllowedTest(), group), c.pendingUpload);
    EXPECT_EQ(passes(makeMarkedPendingUploadTest(), group), c.pendingUpload);
    EXPECT_EQ(passes(makeDownloadPendingTest(), group), c.pendingDownload);
    // The "source_dsid" test has no value to compare with: it must survive
    // the record form.
    EXPECT_EQ(passes(throughRecord(makeUploadAllowedTest()), group), c.pendingUpload);

    // Versions only this computer holds are not looked at.
    const ZrRecord local = groupRecord(ZrDsId(L"/zr/12/g"), c.state, true, /*inLocalMap=*/true);
    EXPECT_FALSE(passes(makeUploadAllowedTest(), local));
    EXPECT_FALSE(passes(makeDownloadPendingTest(), local));
  }
}

// The marked tests need "fs" or "d" set; the upload-allowed test does not.
TEST_F(ZrFileGroupQueriesTest, MarkedTestsNeedFullySyncedOrDeleted) {
  const VersionState download{.presentOnServer = true, .downloadRequested = true};
  ZrRecord unmarked = groupRecord(ZrDsId(L"/zr/12/g"), kLocalEdit, /*fullySynced=*/false);
  EXPECT_FALSE(passes(makeMarkedPendingUploadTest(), unmarked));
  EXPECT_TRUE(passes(makeUploadAllowedTest(), unmarked));
  ZrRecord unmarkedDownload = groupRecord(ZrDsId(L"/zr/12/g"), download, /*fullySynced=*/false);
  EXPECT_FALSE(passes(makeDownloadPendingTest(), unmarkedDownload));

  ZrDatastoreObject::setDeleted(unmarked);
  ZrDatastoreObject::setDeleted(unmarkedDownload);
  EXPECT_TRUE(passes(makeMarkedPendingUploadTest(), unmarked));
  EXPECT_TRUE(passes(makeDownloadPendingTest(), unmarkedDownload));
}

TEST_F(ZrFileGroupQueriesTest, CacheTestsLookAtBothMaps) {
  struct Case {
    const char* name;
    VersionState state;
    bool cached;
    bool cachePendingUpload;
  };
  const wchar_t* const pending = L"Cache pending upload";
  const Case cases[] = {
      {"named cache, local copy", {.haveLocalCopy = true, .cacheName = L"Photos"}, true, false},
      {"named cache, download requested", {.downloadRequested = true, .cacheName = L"Photos"}, true, false},
      {"named cache, neither", {.presentOnServer = true, .cacheName = L"Photos"}, false, false},
      {"no cache, local copy", {.haveLocalCopy = true}, false, false},
      {"pending upload, uploaded", {.presentOnServer = true, .haveLocalCopy = true, .cacheName = pending}, true, true},
      {"pending upload, not yet uploaded", {.haveLocalCopy = true, .cacheName = pending}, true, false},
  };
  for (const Case& c : cases) {
    for (bool inLocalMap : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (inLocalMap ? " in local_map" : " in global_map"));
      const ZrRecord group = groupRecord(ZrDsId(L"/zr/12/g"), c.state, true, inLocalMap);
      EXPECT_EQ(passes(makeCachedVersionTest(), group), c.cached);
      EXPECT_EQ(passes(makeCachePendingUploadTest(), group), c.cachePendingUpload);
    }
  }
}

// ---- As a query of a local volume ----

template <class Store>
class ZrFileGroupQueriesVolumeTest : public testing::Test {
 protected:
  void SetUp() override {
    prepareTypes();
    m_pool.start();
  }
  void TearDown() override {
    m_rig.volume.reset();
    m_pool.stop();
  }

  // The paths the test selects among the groups stored in bucket 12, sorted.
  std::vector<std::wstring> select(ZrLocalVolume& volume, std::unique_ptr<ZrTestOp> test) {
    VolumeSession session(volume, &m_pool, superUser());
    zrtest::JournalListener listener(&session);
    ZrQuery query(&session);
    query.setPath(ZrDsId(L"/zr/12"));
    query.setName(L"file group query");
    query.addTest(ZrFileGroup::getFileGroupObjectType(), std::move(test));
    query.execute(&listener, ZrQuery::kNotifyLive);
    listener.getTaskGroup()->waitForAllTasks();
    std::vector<std::wstring> paths;
    for (const std::wstring& event : listener.events()) {
      if (event.starts_with(L"update ")) paths.push_back(event.substr(7));
    }
    std::sort(paths.begin(), paths.end());
    return paths;
  }

  Store m_store;
  VolumeRig m_rig;
  ZrThreadTaskManager m_pool{L"FileGroupQueriesPool"};
};

using Stores = testing::Types<MemStore, BdbStore, SqliteStore>;
TYPED_TEST_SUITE(ZrFileGroupQueriesVolumeTest, Stores);

TYPED_TEST(ZrFileGroupQueriesVolumeTest, UploadQuerySkipsMarkedGroupsAndReplicas) {
  auto at = [](const wchar_t* name) { return ZrDsId(std::wstring(L"/zr/12/") + name); };
  zrtest::SeedRecords records;
  const struct {
    const wchar_t* name;
    Mark overQuota;
    Mark sharedOverQuota;
  } marked[] = {
      {L"a_unmarked", Mark::kAbsent, Mark::kAbsent},
      {L"b_cleared", Mark::kFalse, Mark::kFalse},
      {L"c_over", Mark::kTrue, Mark::kAbsent},
      {L"d_shared_over", Mark::kAbsent, Mark::kTrue},
      {L"e_shared_over_only", Mark::kFalse, Mark::kTrue},
      {L"f_both", Mark::kTrue, Mark::kTrue},
  };
  for (const auto& m : marked) {
    ZrRecord group = groupRecord(at(m.name), kLocalEdit);
    applyMark(group, "over_quota", m.overQuota);
    applyMark(group, "shrf_over_quota", m.sharedOverQuota);
    records.push_back({at(m.name), group});
  }
  records.push_back({at(L"g_replica"), groupRecord(at(L"g_replica"), {.haveLocalCopy = true, .replica = true})});
  records.push_back(
      {at(L"h_uploaded"), groupRecord(at(L"h_uploaded"), {.presentOnServer = true, .haveLocalCopy = true})});
  ZrLocalVolume& volume = openSeeded(this->m_rig, this->m_store, 7, false, records);

  const std::vector<std::wstring> allowed{at(L"a_unmarked").getPath(), at(L"b_cleared").getPath()};
  EXPECT_EQ(this->select(volume, makeUploadAllowedTest()), allowed);
  EXPECT_EQ(this->select(volume, makeMarkedPendingUploadTest()), allowed);
}

}  // namespace
}  // namespace zrfilegroupqueries_test
