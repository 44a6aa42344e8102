// The sync retry manager: one round two seconds after the first retry,
// duplicates dropped, a retry that fails again in the next round, the
// record bits that bring retries back after a restart, and the audit.

#include "download/zrfssyncretrymanager.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "audit/zrauditdump.h"
#include "download/zrfsdownloadtestsupport.h"
#include "log/zrlog.h"
#include "test_support/zrcapturingappender.h"
#include "test_support/zrthreadedsuite.h"

ZR_THREADED_SUITE(ZrFsSyncRetryManagerTest);

namespace zrfssyncretrymanager_test {
namespace {

using zrfsdownloadtest::DownloadRig;
using Lines = std::vector<std::wstring>;

class ZrFsSyncRetryManagerTest : public ::testing::Test {
 protected:
  // A group saved to the datastore, for update retries to read again.
  ZrDsId saved(const std::wstring& name) {
    auto group = rig.group(name, L"!7_1");
    EXPECT_EQ(rig.session.saveObject(*group), 0);
    return group->getDsId();
  }
  ZrFsSyncRetryManager& retries() { return rig.retries(); }

  DownloadRig rig;
};

TEST_F(ZrFsSyncRetryManagerTest, OneRoundTwoSecondsAfterTheFirstRetryRunsThemAllInOrder) {
  const ZrDsId a = saved(L"a");
  const ZrDsId b = saved(L"b");
  const ZrDsId c = saved(L"c");
  ZrFsInfo recordOfC = rig.record(L"c", c, L"!7_1");
  zrtest::LogCapture capture(zrGetLogger(L"fs.sync.retry"), ZR_LOG_DEBUG2);
  retries().retryUpdateLater(a);
  retries().retryUpdateLater(b);
  retries().retryRemoveLater(recordOfC);
  retries().retryUpdateLater(c);  // another kind for the same object: its own retry
  retries().retryUpdateLater(a);  // the same retry again: dropped
  EXPECT_EQ(retries().retryCount(), 4u);
  EXPECT_EQ(zrtest::countLinesContaining(capture.messages(),
                                         L"addRetry (/zr/1/a,update) discarded retry because it is already scheduled."),
            1u);

  rig.clock.advance(std::chrono::milliseconds(1999));
  EXPECT_TRUE(rig.engine.take().empty());
  rig.runRetries();  // the last moment of the two seconds and beyond
  EXPECT_EQ(rig.engine.take(), (Lines{L"update /zr/1/a", L"update /zr/1/b", L"remove /zr/1/c", L"update /zr/1/c"}));
  const auto messages = capture.messages();
  EXPECT_EQ(zrtest::countLinesContaining(messages, L"performRetries () starting with 4 retries to perform."), 1u);
  EXPECT_EQ(zrtest::countLinesContaining(messages, L"performRetries () /zr/1/c,remove (retry 3 of 4)"), 1u);
  EXPECT_EQ(zrtest::countLinesContaining(messages, L"completed with 0 retries that got rescheduled."), 1u);
  EXPECT_EQ(retries().retryCount(), 0u);

  // An object that is gone ends its retry quietly.
  retries().retryUpdateLater(ZrDsId(L"/zr/1/gone"));
  rig.runRetries();
  EXPECT_TRUE(rig.engine.take().empty());
  EXPECT_EQ(retries().retryCount(), 0u);
}

// A perform that fails again adds its retry back; it runs in the next
// round, two seconds after this one, and so on until it succeeds.
TEST_F(ZrFsSyncRetryManagerTest, ARetryThatFailsAgainRunsInTheNextRound) {
  const ZrDsId a = saved(L"a");
  int failures = 2;
  rig.engine.onUpdate = [&](const ZrDsId& id) {
    if (failures-- > 0) retries().retryUpdateLater(id);
  };
  zrtest::LogCapture capture(zrGetLogger(L"fs.sync.retry"), ZR_LOG_DEBUG2);
  retries().retryUpdateLater(a);
  rig.runRetries();
  EXPECT_EQ(retries().retryCount(), 1u);
  EXPECT_EQ(zrtest::countLinesContaining(capture.messages(), L"completed with 1 retries that got rescheduled."), 1u);
  rig.runRetries();
  rig.runRetries();
  EXPECT_EQ(rig.engine.take(), (Lines{L"update /zr/1/a", L"update /zr/1/a", L"update /zr/1/a"}));
  EXPECT_EQ(retries().retryCount(), 0u);
}

// The bits that bring update and remove retries back after a restart are
// set and saved once; clearing saves only what changes.
TEST_F(ZrFsSyncRetryManagerTest, RecordBitsAreSavedOnlyWhenTheyChange) {
  const ZrDsId a(L"/zr/1/a");
  ZrFsInfo record = rig.record(L"a", a, L"!7_1");
  retries().retryUpdateLater(record);
  retries().retryRemoveLater(record);
  EXPECT_EQ(rig.stored(a)->getRecoFlags(), ZrFsInfo::kRetryUpdate | ZrFsInfo::kRetryRemove);

  // A record whose bit is set already is not saved again (here: its copy
  // in the database was removed, and stays so).
  ASSERT_EQ(rig.db.remove(record.getPath()), DBS_SUCCESS);
  retries().retryUpdateLater(record);
  EXPECT_FALSE(rig.stored(a));

  // Clearing takes the update bit from the record as stored, and makes no
  // removed record again.
  ASSERT_EQ(rig.db.saveFileRecord(record), DBS_SUCCESS);
  ZrFsSyncRetryManager::clearRetryFlags(record, rig.db);
  EXPECT_EQ(rig.stored(a)->getRecoFlags(), ZrFsInfo::kRetryRemove);  // the remove bit stays
  EXPECT_EQ(record.getRecoFlags(), ZrFsInfo::kRetryRemove);
  ASSERT_EQ(rig.db.remove(record.getPath()), DBS_SUCCESS);
  record.setRecoFlags(record.getRecoFlags() | ZrFsInfo::kRetryUpdate);
  ZrFsSyncRetryManager::clearRetryFlags(record, rig.db);
  EXPECT_FALSE(rig.stored(a));
}

// The caller's record was read a while before its retry: another thread
// may have saved the record since (a release's final record of the file
// it put in place, at a new name and version) or removed it. The mark goes
// on the record as stored, and what else the copy holds is not written.
TEST_F(ZrFsSyncRetryManagerTest, TheMarkGoesOnTheRecordAsStoredNotOnTheCopyRead) {
  enum class Kind { kUpdate, kRemove };
  enum class Meanwhile { kSaved, kRemoved };
  struct Case {
    const char* name;
    Kind kind;
    Meanwhile meanwhile;
  };
  const Case cases[] = {
      {"update, saved since", Kind::kUpdate, Meanwhile::kSaved},
      {"remove, saved since", Kind::kRemove, Meanwhile::kSaved},
      {"update, removed since", Kind::kUpdate, Meanwhile::kRemoved},
      {"remove, removed since", Kind::kRemove, Meanwhile::kRemoved},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ZrDsId id(L"/zr/1/f" + std::to_wstring(++n));
    const std::wstring name = L"f" + std::to_wstring(n);
    rig.chid = 5;
    ZrFsInfo read = rig.record(name, id, L"!7_1");  // a stub, read by the caller
    read.setRecoFlags(ZrFsInfo::kAtFinalDestination);
    ASSERT_EQ(rig.db.saveFileRecord(read), DBS_SUCCESS);

    ZrFsInfo written = read;
    if (c.meanwhile == Meanwhile::kSaved) {
      written.setPath(rig.path(name + L".renamed"));
      written.setFileKey(L"!7_2");
      written.setFsId(4242);
      written.setFileSize(11);
      written.setRecoFlags(ZrFsInfo::kUploadPending);
      rig.chid = 6;
      ASSERT_EQ(rig.db.saveFileRecord(written), DBS_SUCCESS);
    } else {
      ASSERT_EQ(rig.db.remove(read.getPath()), DBS_SUCCESS);
    }
    rig.chid = 7;

    const uint32_t bit = c.kind == Kind::kUpdate ? ZrFsInfo::kRetryUpdate : ZrFsInfo::kRetryRemove;
    if (c.kind == Kind::kUpdate) {
      retries().retryUpdateLater(read);
    } else {
      retries().retryRemoveLater(read);
    }
    EXPECT_EQ(read.getRecoFlags() & bit, bit);  // the caller's copy is marked too
    EXPECT_TRUE(retries().hasRetry(
        c.kind == Kind::kUpdate ? ZrFsSyncRetryManager::RetryInfo::kUpdate : ZrFsSyncRetryManager::RetryInfo::kRemove,
        id));

    const std::unique_ptr<ZrFsInfo> stored = rig.stored(id);
    std::unique_ptr<ZrFsInfo> atOldName;
    if (rig.db.get(read.getPath(), atOldName) != DBS_SUCCESS) atOldName.reset();
    EXPECT_FALSE(atOldName);
    if (c.meanwhile == Meanwhile::kRemoved) {
      EXPECT_FALSE(stored);
      continue;
    }
    ASSERT_TRUE(stored);
    ZrFsInfo expected = written;
    expected.setRecoFlags(ZrFsInfo::kUploadPending | bit);
    std::wostringstream text;
    text << *stored;
    EXPECT_EQ(ZrFsInfo::diff(*stored, expected, ZrFsInfo::kAllFields), 0u) << text.str();
    EXPECT_EQ(stored->getRecoChid(), 6u);  // the mark does not stamp the running pass
  }
}

TEST_F(ZrFsSyncRetryManagerTest, TheAuditListsRetriesInOrderAndKeysByKey) {
  retries().retryUpdateLater(ZrDsId(L"/zr/1/b"));
  retries().retryUpdateLater(ZrDsId(L"/zr/1/a"));
  const std::string file = rig.dir.path("audit.xml");
  {
    ZrAuditDump dump;
    ASSERT_TRUE(dump.open(zr::fromSystemPath(file)));
    retries().dump(dump);
  }
  const std::string text = zrtest::readFile(file);
  EXPECT_NE(text.find("<retrymanager inside=\"0\">"), std::string::npos) << text;
  EXPECT_NE(text.find("<retryinfos size=\"2\">"), std::string::npos) << text;
  EXPECT_NE(text.find("<retry type=\"0\" dsid=\"/zr/1/b\" key=\"/zr/1/b,update\" />"), std::string::npos) << text;
  const size_t keys = text.find("<retrykeys size=\"2\">");
  ASSERT_NE(keys, std::string::npos) << text;
  EXPECT_LT(text.find("key=\"/zr/1/a,update\" />", keys), text.find("key=\"/zr/1/b,update\" />", keys));
}

}  // namespace
}  // namespace zrfssyncretrymanager_test
