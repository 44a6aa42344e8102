// The sync index's tests on records as the volumes store them: the
// metadata-sync test over the access flags and the synced flag, and the two
// file-group tests over groups waiting for a download, a marked upload or an
// unmarked one.

#include "syncmanager/zrsynctests.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "dsobject/zrdatastoreobject.h"
#include "filegroup/zrfilegroup.h"
#include "filegroup/zrfileinfo.h"
#include "localvolume/zrlocalvolumetestsupport.h"
#include "object/zrrecordaccess.h"
#include "query/zrtestop.h"
#include "record/zrrecord.h"
#include "record/zrrecordfield.h"
#include "upload/zrfailedsyncupload.h"

namespace zrsynctests_test {
namespace {

bool passes(std::unique_ptr<ZrTestOp> test, const ZrRecord& record) { return test != nullptr && test->test(record); }

TEST(ZrSyncTestsTest, MetaSyncTestSkipsSyncedAndBookkeepingRecords) {
  zrlocalvolumetest::prepareTypes();
  struct Case {
    uint32_t flags;
    bool fullySynced;
    bool selected;
  };
  const Case cases[] = {
      {15, false, true}, {15, true, false},  {0, false, true},  {6, false, false},
      {6, true, false},  {12, false, false}, {12, true, false}, {8, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("f " + std::to_string(c.flags) + (c.fullySynced ? " fs true" : " fs false"));
    ZrDatastoreObject object;
    object.setDsId(ZrDsId(L"/zr/12/7_1"));
    object.setAccessFlags(c.flags);
    object.setFullySynced(c.fullySynced);
    // Stored with "fs" either way, as a volume's schema gives it.
    ZrRecord record = object.getRecord();
    record.getField("fs").setBool(c.fullySynced, ZrRecordAccess::kKeepFlags);
    EXPECT_EQ(passes(makeMetaSyncTest(), record), c.selected);
  }
  // A record at its defaults leaves out "f" (15) and "fs" (false): it syncs.
  ZrDatastoreObject plain;
  plain.setDsId(ZrDsId(L"/zr/12/7_3"));
  const ZrRecord& plainRecord = plain.getRecord();
  ASSERT_FALSE(plainRecord.lookupField("fs").isValid());
  EXPECT_TRUE(passes(makeMetaSyncTest(), plainRecord));
  // A new failed-upload marker is bookkeeping.
  ZrFailedSyncUpload marker;
  marker.setDsId(ZrDsId(L"/zr/12/7_2"));
  ZrRecord markerRecord = marker.getRecord();
  markerRecord.getField("fs").setBool(false, ZrRecordAccess::kKeepFlags);
  EXPECT_FALSE(passes(makeMetaSyncTest(), markerRecord));
}

TEST(ZrSyncTestsTest, FileTestsSeparateDownloadsMarkedAndUnmarkedUploads) {
  zrlocalvolumetest::prepareTypes();
  struct Case {
    const char* what;
    bool fullySynced;
    bool presentOnServer;
    bool haveLocalCopy;
    bool downloadRequested;
    bool syncRequired;
    bool pendingTransfer;
  };
  const Case cases[] = {
      {"download requested", true, true, false, true, true, true},
      {"marked upload", true, false, true, false, true, true},
      {"unmarked upload", false, false, true, false, false, true},
      {"unmarked download", false, true, false, true, false, false},
      {"in step", true, true, true, false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ZrFileGroup group;
    group.setDsId(ZrDsId(L"/zr/12/g"));
    group.setFullySynced(c.fullySynced);
    ZrFileInfo& version = group.getGlobalMap()[L"!7_1"];
    version.setTotalSize(10);
    version.setPresentOnServer(c.presentOnServer);
    version.setHaveLocalCopy(c.haveLocalCopy);
    version.setDownloadRequested(c.downloadRequested);
    const ZrRecord& record = group.getRecord();
    EXPECT_EQ(passes(makeFileSyncRequiredTest(), record), c.syncRequired);
    EXPECT_EQ(passes(makePendingTransferTest(), record), c.pendingTransfer);
  }
}

}  // namespace
}  // namespace zrsynctests_test
