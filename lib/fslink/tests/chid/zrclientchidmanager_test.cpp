// The client change-id manager: the engine's own saves coming back are told
// apart from newer and older updates; the latest change id moves only while
// recording and only upwards, and is saved every 16th advance into the
// change-id record, which a first start creates; a record that cannot be
// read or made, or another object at its id, stops the start.

#include "chid/zrclientchidmanager.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>

#include "chid/zrfsvolumefixture.h"
#include "dsobject/zrdatastoreobject.h"
#include "exception/zrexception.h"
#include "log/zrlog.h"
#include "object/zrrecordaccess.h"
#include "record/zrrecord.h"
#include "test_support/zrcapturingappender.h"
#include "test_support/zrthreadedsuite.h"

namespace zrclientchidmanager_test {
namespace {

const ZrDsId kRecordId(L"/zr/12/fs_sync_chid");
const ZrDsId kObject(L"/zr/12/7_1");

ZrLogger* chidLog() { return zrGetLogger(L"libclient.chidmanager"); }

class ZrClientChidManagerTest : public ::testing::Test {
 protected:
  // The change id stored in the volume's record; -1 when there is none.
  int64_t storedChid() {
    std::unique_ptr<ZrRecord> record;
    if (m_volume.session->getRecord(record, kRecordId) != ZrVolume::OK) return -1;
    int64_t chid = -1;
    EXPECT_EQ(ZrRecordAccess::getInt64(*record, ZrClientChidManager::kChidField, chid), ZrRecordAccess::kFound);
    return chid;
  }

  zrfstest::VolumeFixture m_volume;
  ZrClientChidManager m_manager{&m_volume.pool};
};

ZR_THREADED_SUITE(ZrClientChidManagerTest);

// The saved-id map over one object: each report after the saves noted so
// far, and whether it is stale.
TEST_F(ZrClientChidManagerTest, OwnSavesComeBackAsEchoesAndOlderUpdatesAsStale) {
  zrtest::LogCapture log(chidLog(), ZR_LOG_DEBUG2);
  struct Step {
    int64_t saved;     // recordSave before the report (0: none)
    int64_t reported;  // accept
    bool stale;
    size_t entriesAfter;
  };
  const Step steps[] = {
      {0, 3, false, 0},   // never saved: a first update
      {7, 7, false, 0},   // the echo of the engine's own save: pruned
      {0, 7, false, 0},   // the same report again: a first update again
      {9, 6, true, 1},    // older than the save: read again, entry kept
      {0, 10, false, 1},  // newer than the save: applied, entry kept
      {0, 9, false, 0},   // the echo still prunes
  };
  for (const Step& step : steps) {
    if (step.saved != 0) m_manager.recordSave(step.saved, kObject);
    EXPECT_EQ(m_manager.accept(kObject, step.reported), step.stale) << step.reported;
    EXPECT_EQ(m_manager.getSavedIdCount(), step.entriesAfter) << step.reported;
  }
  EXPECT_TRUE(zrtest::anyLineContains(log.lines(), L"Accepting update and pruning map on /zr/12/7_1 with chid 7"));
  EXPECT_TRUE(
      zrtest::anyLineContains(log.lines(), L"Stale update needs refresh on /zr/12/7_1 with chid 6 (previously 9)"));

  // A change id that goes down is logged and ignored.
  m_manager.recordSave(20, kObject);
  m_manager.recordSave(15, kObject);
  EXPECT_TRUE(zrtest::anyLineContains(log.lines(), L"Chid of /zr/12/7_1 decreased from 20 to 15"));
  EXPECT_TRUE(m_manager.accept(kObject, 19));
  EXPECT_FALSE(m_manager.accept(kObject, 20));
  EXPECT_EQ(m_manager.getSavedIdCount(), 0u);
}

// The live query may hand back the engine's own save before the save has
// returned: its recordSave then finds the echo seen and leaves no entry
// waiting for it; a save with another change id is noted as usual.
TEST_F(ZrClientChidManagerTest, AnEchoSeenBeforeItsSaveWasNotedLeavesNoEntry) {
  zrtest::LogCapture log(chidLog(), ZR_LOG_DEBUG2);
  EXPECT_FALSE(m_manager.accept(kObject, 30));
  m_manager.recordSave(30, kObject);
  EXPECT_EQ(m_manager.getSavedIdCount(), 0u);
  EXPECT_TRUE(
      zrtest::anyLineContains(log.lines(), L"Echo of /zr/12/7_1 with chid 30 came back before its save was noted"));

  EXPECT_FALSE(m_manager.accept(kObject, 31));
  m_manager.recordSave(32, kObject);
  EXPECT_EQ(m_manager.getSavedIdCount(), 1u);
  EXPECT_FALSE(m_manager.accept(kObject, 32));
  EXPECT_EQ(m_manager.getSavedIdCount(), 0u);
}

TEST_F(ZrClientChidManagerTest, AFirstStartCreatesTheRecordAndALaterOneLoadsIt) {
  zrtest::LogCapture log(chidLog(), ZR_LOG_DEBUG2);
  m_manager.initialize(m_volume.session.get(), kRecordId);
  EXPECT_TRUE(zrtest::anyLineContains(log.lines(), L"initializing new chid record"));
  EXPECT_TRUE(zrtest::anyLineContains(log.lines(), L"loaded change id 0"));
  EXPECT_EQ(storedChid(), 0);
  std::unique_ptr<ZrDatastoreObject> record = m_volume.read(kRecordId);
  ASSERT_NE(record, nullptr);
  EXPECT_TRUE(record->getObjectType().isA(ZrClientChidManager::kChidRecordType));

  // A record holding 42 is loaded as it is.
  ZrRecord stored(record->getRecord());
  ZrRecordAccess::setInt64(stored, ZrClientChidManager::kChidField, 42, 0);
  ASSERT_EQ(m_volume.session->saveRecord(stored), ZrVolume::OK);
  ZrClientChidManager again(&m_volume.pool);
  log.clear();
  again.initialize(m_volume.session.get(), kRecordId);
  EXPECT_FALSE(zrtest::anyLineContains(log.lines(), L"initializing new chid record"));
  EXPECT_EQ(again.getLatestChid(), 42);
}

TEST_F(ZrClientChidManagerTest, AnotherObjectAtTheRecordsIdStopsTheStart) {
  ZrDatastoreObject squatter;
  squatter.setDsId(kRecordId);
  squatter.setName(L"not a change-id record");
  m_volume.save(squatter);
  EXPECT_THROW(m_manager.initialize(m_volume.session.get(), kRecordId), ZrDatastoreException);
  // Nothing was written over it.
  std::unique_ptr<ZrDatastoreObject> kept = m_volume.read(kRecordId);
  ASSERT_NE(kept, nullptr);
  EXPECT_EQ(kept->getName(), L"not a change-id record");
}

TEST_F(ZrClientChidManagerTest, AdvancesCountOnlyWhileRecordingAndSaveEverySixteenth) {
  m_manager.initialize(m_volume.session.get(), kRecordId);
  m_manager.update(5);
  m_manager.waitForUpdates();
  EXPECT_EQ(m_manager.getLatestChid(), 0);

  m_manager.setRecording(true);
  for (int64_t chid = 1; chid <= 15; ++chid) m_manager.update(chid * 10);
  m_manager.update(30);  // not above the latest: no advance
  m_manager.waitForUpdates();
  EXPECT_EQ(m_manager.getUpdateCount(), 15);
  EXPECT_EQ(m_manager.getLatestChid(), 150);
  EXPECT_EQ(storedChid(), 0);

  m_manager.update(160);
  m_manager.waitForUpdates();
  EXPECT_EQ(m_manager.getUpdateCount(), 16);
  EXPECT_EQ(storedChid(), 160);
  EXPECT_EQ(m_manager.getStoredChid(), 160);
}

}  // namespace
}  // namespace zrclientchidmanager_test
