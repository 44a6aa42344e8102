// The replica-copy test operators over file-group records: which versions
// make a group a ready copy source or a ready copy destination, in either
// version map; other records fail; clones keep the kind; neither operator
// goes to SQL.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <typeinfo>

#include "dsid/zrdsid.h"
#include "filegroup/zrfilegroup.h"
#include "filegroup/zrfileinfo.h"
#include "filehash/zrcopydestready.h"
#include "filehash/zrcopysourceready.h"
#include "record/zrrecord.h"
#include "zrdatastoreobjecttypes.h"

namespace zrcopyready_test {
namespace {

struct Version {
  bool local;             // have_local_copy
  const wchar_t* source;  // source_dsid, "" for none
  int destination;        // -1 none, 0 a destination not yet copied, 1 a copied one
};

ZrRecord groupRecord(const Version& v, bool inLocalMap) {
  ZrFileGroup group;
  group.setDsId(ZrDsId(L"/zr/3/g"));
  ZrFileInfo info;
  info.setTotalSize(10);
  info.setHaveLocalCopy(v.local);
  if (*v.source != L'\0') info.setSourceDsId(ZrDsId(v.source));
  if (v.destination >= 0) info.getCopyDestinations()[L"/zr/3/d"] = v.destination == 1;
  // A plain version beside it changes nothing.
  ZrFileInfo plain;
  plain.setTotalSize(1);
  group.getGlobalMap()[L"!1_1"] = plain;
  (inLocalMap ? group.getLocalMap() : group.getGlobalMap())[L"!1_2"] = info;
  ZrRecord record;
  group.save(record);
  return record;
}

class CopyReadyTest : public ::testing::Test {
 protected:
  void SetUp() override { zrRegisterDatastoreObjectTypes(); }
};

TEST_F(CopyReadyTest, SelectsGroupsByTheirVersions) {
  const struct {
    const char* name;
    Version version;
    bool sourceReady;
    bool destReady;
  } kCases[] = {
      {"local copy, destination not yet copied", {true, L"", 0}, true, false},
      {"local copy, destination copied", {true, L"", 1}, false, false},
      {"no local copy, destination not yet copied", {false, L"", 0}, false, false},
      {"replica waiting for contents", {false, L"/zr/3/src", -1}, false, true},
      {"replica holding contents", {true, L"/zr/3/src", -1}, false, false},
      {"no local copy, no source", {false, L"", -1}, false, false},
  };
  for (const auto& c : kCases) {
    for (bool inLocalMap : {false, true}) {
      SCOPED_TRACE(testing::Message() << c.name << (inLocalMap ? " (local map)" : " (global map)"));
      const ZrRecord record = groupRecord(c.version, inLocalMap);
      EXPECT_EQ(ZrCopySourceReady().test(record), c.sourceReady);
      EXPECT_EQ(ZrCopyDestReady().test(record), c.destReady);
    }
  }
}

TEST_F(CopyReadyTest, OtherRecordsFailAndClonesKeepTheKind) {
  ZrRecord other;
  other.setObjectTypePath(L"ZrFileInfo", false);
  EXPECT_FALSE(ZrCopySourceReady().test(other));
  EXPECT_FALSE(ZrCopyDestReady().test(other));

  ZrCopySourceReady source;
  ZrCopyDestReady dest;
  const std::unique_ptr<ZrTestOp> sourceCopy = source.clone();
  const std::unique_ptr<ZrTestOp> destCopy = dest.clone();
  const ZrTestOp& sourceClone = *sourceCopy;
  const ZrTestOp& destClone = *destCopy;
  EXPECT_EQ(typeid(sourceClone), typeid(ZrCopySourceReady));
  EXPECT_EQ(typeid(destClone), typeid(ZrCopyDestReady));
  EXPECT_FALSE(source.supportsSqlGeneration());
  EXPECT_FALSE(dest.supportsSqlGeneration());
}

}  // namespace
}  // namespace zrcopyready_test
