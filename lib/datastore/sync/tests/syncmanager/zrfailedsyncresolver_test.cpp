// The failed-sync resolver over a client volume and a server volume standing
// in for the service: a marker of a refused upload is resolved by replacing
// the local record with the service's copy, or by purging it when the
// service has none (whether or not it is still here), and a copy the
// downloads bring while it resolves is kept; a failed read of the service
// leaves everything as it was. The change-history repair the
// resolver applies to the service's copy, as a table.

#include "syncmanager/zrfailedsyncresolver.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "dsobject/zrdatastoreobject.h"
#include "localvolume/zrlocalvolumetestsupport.h"
#include "log/zrlog.h"
#include "object/zrrecordaccess.h"
#include "record/zrrecord.h"
#include "record/zrrecordfield.h"
#include "record/zrvalue.h"
#include "syncmanager/zrsyncertestsupport.h"
#include "test_support/zrcapturingappender.h"
#include "test_support/zrthreadedsuite.h"
#include "test_support/zrwaituntil.h"
#include "upload/zrfailedsyncupload.h"
#include "volume/zrvolume.h"

namespace zrfailedsyncresolver_test {
namespace {

using zrsyncertest::kUser;
using zrsyncertest::workingPath;

ZrLogger* syncerLog() { return zrGetLogger(L"datastore.sync.vol_syncer"); }

class ZrFailedSyncResolverTest : public zrsyncertest::SyncerFixture {
 protected:
  void TearDown() override {
    if (m_resolver) m_resolver->stop(false);
    m_resolver.reset();
    SyncerFixture::TearDown();
  }
  ZrDsId saveMarker(const ZrDsId& refused) {
    ZrFailedSyncUpload marker;
    marker.setObjectPath(refused);
    marker.setDsId(workingPath());
    EXPECT_EQ(ZrVolume::OK, m_local->saveObject(marker));
    return marker.getDsId();
  }
  // A record saved here as "mine" that the service refused, the service
  // holding its own copy named "theirs", and the refusal's marker.
  ZrDsId refuseAgainstServiceCopy() {
    const ZrDsId refused = saveLocal(L"mine");
    ZrDatastoreObject theirs;
    theirs.setDsId(refused);
    theirs.setName(L"theirs");
    EXPECT_EQ(ZrVolume::OK, m_remote->saveObject(theirs));
    saveMarker(refused);
    return refused;
  }
  size_t markerCount() {
    return zrlocalvolumetest::storedObjectsOfType<ZrFailedSyncUpload>(*m_localRig.volume, ZrFailedSyncUpload::kTypeName)
        .size();
  }
  void startResolver() {
    m_resolver = std::make_unique<ZrFailedSyncResolver>(m_set.get(), kUser);
    m_resolver->start();
  }

  std::unique_ptr<ZrFailedSyncResolver> m_resolver;
};

ZR_THREADED_SUITE(ZrFailedSyncResolverTest);

TEST_F(ZrFailedSyncResolverTest, ReplacesTheRefusedRecordWithTheServicesCopy) {
  const ZrDsId refused = refuseAgainstServiceCopy();
  ASSERT_EQ(markerCount(), 1u);

  zrtest::LogCapture capture(syncerLog(), ZR_LOG_DEBUG2);
  startResolver();
  EXPECT_EQ(m_resolver->getName(), L"12_resolver");
  ASSERT_TRUE(zrtest::waitUntil([&] { return markerCount() == 0; }, zrtest::kWaitUntilBound));
  std::unique_ptr<ZrRecord> local = localRecord(refused);
  ASSERT_NE(local, nullptr);
  EXPECT_EQ(nameOf(*local), L"theirs");
  EXPECT_TRUE(zrtest::anyLineContains(capture.lines(), L"12_resolver - resolved record " + refused.getPath()));
  // A second start is refused.
  m_resolver->start();
  EXPECT_TRUE(zrtest::anyLineContains(capture.lines(), L"12_resolver - already started for /zr/12"));
}

// The service's copy changes, or goes, just after the resolver read it, and
// the downloads bring that here before the resolver purges the record: the
// record ends as the service has it, not as it was read.
TEST_F(ZrFailedSyncResolverTest, ACopyTheDownloadsBringWhileItResolvesIsNotLost) {
  for (const bool gone : {false, true}) {
    SCOPED_TRACE(gone ? "gone from the service" : "edited on the service");
    // Set before the marker is saved: a running resolver takes it up at once.
    m_service->setAfterRead([this, gone](const ZrDsId& refused) {
      if (gone) {
        ASSERT_EQ(ZrVolume::OK, m_remote->removeRecord(refused, ZrLocalVolume::kRemovePurge));
        ASSERT_EQ(ZrVolume::OK, m_local->removeRecord(refused, ZrVolumeSyncer::kDownloadSaveFlags));
        return;
      }
      std::unique_ptr<ZrDatastoreObject> object;
      ASSERT_EQ(ZrVolume::OK, m_remote->getObject(object, refused));
      object->setName(L"theirs, edited");
      ASSERT_EQ(ZrVolume::OK, m_remote->saveObject(*object));
      std::unique_ptr<ZrRecord> downloaded = serviceRecord(refused);
      ASSERT_NE(downloaded, nullptr);
      ASSERT_EQ(ZrVolume::OK, m_local->saveRecord(*downloaded, ZrVolumeSyncer::kDownloadSaveFlags));
    });
    const ZrDsId refused = refuseAgainstServiceCopy();

    if (!m_resolver) startResolver();
    ASSERT_TRUE(zrtest::waitUntil([&] { return markerCount() == 0; }, zrtest::kWaitUntilBound));
    std::unique_ptr<ZrRecord> local = localRecord(refused);
    if (gone) {
      EXPECT_TRUE(local == nullptr) << "the record is back as " << nameOf(*local);
    } else {
      ASSERT_NE(local, nullptr);
      EXPECT_EQ(nameOf(*local), L"theirs, edited");
    }
  }
}

TEST_F(ZrFailedSyncResolverTest, PurgesWhatTheServiceNoLongerHas) {
  const ZrDsId gone = saveLocal(L"gone on the service");
  const ZrDsId goneHereToo(workingPath().getPath() + L"/1_999");
  saveMarker(gone);
  saveMarker(goneHereToo);

  zrtest::LogCapture capture(syncerLog(), ZR_LOG_DEBUG2);
  startResolver();
  ASSERT_TRUE(zrtest::waitUntil([&] { return markerCount() == 0; }, zrtest::kWaitUntilBound));
  EXPECT_EQ(localRecord(gone), nullptr);
  const std::vector<std::wstring> lines = capture.lines();
  EXPECT_TRUE(
      zrtest::anyLineContains(lines, L"12_resolver - get remote record " + gone.getPath() + L" returns status 1"));
  EXPECT_TRUE(zrtest::anyLineContains(lines, L"12_resolver - record " + goneHereToo.getPath() + L" already purged"));
  EXPECT_FALSE(zrtest::anyLineContains(lines, L"12_resolver - record " + gone.getPath() + L" already purged"));
}

TEST_F(ZrFailedSyncResolverTest, KeepsTheMarkerWhenTheServiceCannotBeRead) {
  const ZrDsId refused = saveLocal(L"mine");
  const ZrDsId marker = saveMarker(refused);
  m_service->answer(refused, ZrVolume::CONNECTION_FAILURE);

  zrtest::LogCapture capture(syncerLog(), ZR_LOG_ERROR);
  startResolver();
  const std::wstring failure = L"12_resolver - get remote record " + refused.getPath() + L" failed with status 5";
  ASSERT_TRUE(
      zrtest::waitUntil([&] { return zrtest::anyLineContains(capture.lines(), failure); }, zrtest::kWaitUntilBound));
  EXPECT_EQ(markerCount(), 1u);
  ASSERT_NE(localRecord(marker), nullptr);
  ASSERT_NE(localRecord(refused), nullptr);
  EXPECT_EQ(nameOf(*localRecord(refused)), L"mine");
}

// ---- repairChangeHistory ----

// A record whose change history holds the entries: 'r' a record, 'n' null,
// 's' a string.
ZrRecord recordWithHistory(const std::string& entries) {
  ZrRecord list;
  for (size_t i = 0; i < entries.size(); ++i) {
    char name[11];
    ZrRecordAccess::indexName(static_cast<uint32_t>(i), name);
    ZrRecordField entry = list.getField(name);
    if (entries[i] == 'r') {
      entry.setRecord(ZrRecord(), ZrRecordAccess::kKeepFlags);
    } else if (entries[i] == 'n') {
      entry.setValue(ZrValue(), ZrRecordAccess::kKeepFlags);
    } else {
      entry.setString(L"text", ZrRecordAccess::kKeepFlags);
    }
  }
  ZrRecord history;
  history.getField("h_v").setRecord(list, ZrRecordAccess::kKeepFlags);
  ZrDatastoreObject object;
  object.setDsId(ZrDsId(L"/zr/12/7_5"));
  ZrRecord record = object.getRecord();
  record.getField("c_h").setRecord(history, ZrRecordAccess::kKeepFlags);
  return record;
}

// The entry kinds of the history as letters, and its "h_n" (-1 when none).
std::string historyShape(const ZrRecord& record, int64_t& count) {
  count = -1;
  ZrRecord history(ZrRecord::kUnbound);
  const ZrRecordField historyField = record.lookupField("c_h");
  if (!historyField.isValid() || !historyField.bindRecord(history)) return "no history";
  uint32_t n = 0;
  if (ZrRecordAccess::getInt32(history, "h_n", n) == ZrRecordAccess::kFound) count = n;
  ZrRecord list(ZrRecord::kUnbound);
  const ZrRecordField listField = history.lookupField("h_v");
  if (!listField.isValid() || !listField.bindRecord(list)) return "no list";
  std::string shape;
  for (uint32_t i = 0; i < list.usedFieldCount(); ++i) {
    const int kind = list.fieldAt(i).getType();
    shape += kind == ZrValue::kRecord ? 'r' : kind == ZrValue::kNull ? 'n' : 's';
  }
  return shape;
}

TEST(ZrRepairChangeHistoryTest, EndsEveryHistoryWithNull) {
  zrlocalvolumetest::prepareTypes();
  struct Case {
    const char* entries;
    bool changed;
    const char* shape;
    int64_t count;
  };
  const Case cases[] = {
      {"rrrrr", true, "rrrrrn", 5},  // the null entry is 0000000005
      {"", true, "n", 0},           {"rrrn", false, "rrrn", -1}, {"rnr", false, "rnr", -1},  // stops at the first null
      {"rsr", false, "rsr", -1},  // a damaged history is left alone
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.entries);
    ZrRecord record = recordWithHistory(c.entries);
    EXPECT_EQ(repairChangeHistory(record), c.changed);
    int64_t count = 0;
    EXPECT_EQ(historyShape(record, count), c.shape);
    EXPECT_EQ(count, c.count);
  }
  ZrRecord repaired = recordWithHistory("rrrrr");
  repairChangeHistory(repaired);
  ZrRecord history(ZrRecord::kUnbound);
  ASSERT_TRUE(repaired.lookupField("c_h").bindRecord(history));
  ZrRecord list(ZrRecord::kUnbound);
  ASSERT_TRUE(history.lookupField("h_v").bindRecord(list));
  EXPECT_TRUE(list.lookupField("0000000005").isValid());

  // Records without a history, or without its entries, are left alone.
  ZrDatastoreObject plain;
  plain.setDsId(ZrDsId(L"/zr/12/7_6"));
  ZrRecord bare = plain.getRecord();
  EXPECT_FALSE(repairChangeHistory(bare));
  EXPECT_FALSE(bare.lookupField("c_h").isValid());
  ZrRecord emptyHistory = plain.getRecord();
  emptyHistory.getField("c_h").setRecord(ZrRecord(), ZrRecordAccess::kKeepFlags);
  EXPECT_FALSE(repairChangeHistory(emptyHistory));
  int64_t count = 0;
  EXPECT_EQ(historyShape(emptyHistory, count), "no list");
}

TEST(ZrRepairChangeHistoryTest, LogsAnEntryThatIsNeitherRecordNorNull) {
  zrlocalvolumetest::prepareTypes();
  zrtest::LogCapture capture(syncerLog(), ZR_LOG_ERROR);
  ZrRecord record = recordWithHistory("rs");
  repairChangeHistory(record);
  EXPECT_EQ(
      zrtest::countLinesContaining(capture.lines(), L"Found non-record entry in change history. dsid: /zr/12/7_5"), 1u);
}

}  // namespace
}  // namespace zrfailedsyncresolver_test
