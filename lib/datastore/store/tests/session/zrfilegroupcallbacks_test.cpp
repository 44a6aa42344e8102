// The callback sets a volume of each kind registers for file groups: the
// callbacks and their calling order, and that the pruning callback and the
// file filter of a set work with that kind's check and pruned-versions
// field.

#include "session/zrfilegroupcallbacks.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <typeinfo>
#include <vector>

#include "filegroup/zrfilegroup.h"
#include "filegroup/zrfileinfo.h"
#include "filegroup/zrprunedversionslist.h"
#include "localvolume/zrclientfilegroupverificationcallback.h"
#include "localvolume/zrfilefiltercallback.h"
#include "localvolume/zrlocalizefilescallback.h"
#include "localvolume/zrlocalvolume.h"
#include "localvolume/zrpostconflictresolutioncallback.h"
#include "localvolume/zrpreconflictresolutioncallback.h"
#include "login/zrauthtoken.h"
#include "object/zrrecordaccess.h"
#include "record/zrrecord.h"
#include "record/zrrecordfield.h"
#include "session/zrpruningcallback.h"
#include "test_support/zrvolumerig.h"

namespace zrfilegroupcallbacks_test {
namespace {

const ZrDsId kGroupPath(L"/zr/12/g1");

// A group of versions on the server, each following the one before; the
// last is the head. With !7_1 and !7_2 a client prunes !7_1, a server keeps
// it as an ancestor of the head that the server holds.
ZrRecord groupOnServer(const std::vector<std::wstring>& keys = {L"!7_1", L"!7_2"}) {
  ZrFileGroup group;
  group.setDsId(kGroupPath);
  std::wstring previous;
  for (const std::wstring& key : keys) {
    ZrFileInfo info;
    info.setTotalSize(1);
    info.setPresentOnServer(true);
    info.setPreviousKey(previous);
    group.getGlobalMap()[key] = info;
    previous = key;
  }
  group.setLastKey(previous);
  return group.getRecord();
}

std::vector<const std::type_info*> typesOf(const std::vector<ZrPostConflictResolutionCallback*>& callbacks) {
  std::vector<const std::type_info*> out;
  for (ZrPostConflictResolutionCallback* callback : callbacks) out.push_back(&typeid(*callback));
  return out;
}

TEST(ZrFileGroupCallbacksTest, EachSetRegistersItsCallbacksInOrder) {
  struct Case {
    const char* name;
    ZrFileGroupCallbackSet set;
    std::vector<const std::type_info*> post;
    ZrPrunedVersionsList list;
    bool prunesOlderVersionOnServer;
  };
  const std::vector<Case> cases = {
      {"server",
       ZrFileGroupCallbackSet::kServer,
       {&typeid(ZrPruningCallback)},
       ZrFileGroup::prunedVersionsField(false),
       false},
      {"configured client",
       ZrFileGroupCallbackSet::kConfiguredClient,
       {&typeid(ZrPruningCallback)},
       ZrFileGroup::prunedVersionsField(true),
       true},
      {"client datastore",
       ZrFileGroupCallbackSet::kClientDatastore,
       {&typeid(ZrPruningCallback), &typeid(ZrLocalizeFilesCallback), &typeid(ZrClientFileGroupVerificationCallback)},
       ZrFileGroup::prunedVersionsField(true),
       true},
  };
  zrtest::prepareTypes();
  const ZrObjectType type = ZrFileGroup::getFileGroupObjectType();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ZrLocalVolume volume;
    installFileGroupCallbacks(volume, c.set);
    const std::vector<ZrPostConflictResolutionCallback*> post = volume.getPostConflictResolutionCallbacks(type);
    ASSERT_EQ(typesOf(post), c.post);
    const std::vector<ZrPreConflictResolutionCallback*> pre = volume.getFileFilterCallbacks(type);
    ASSERT_EQ(pre.size(), 1u);
    const ZrPreConflictResolutionCallback& filter = *pre[0];
    ASSERT_EQ(typeid(filter), typeid(ZrFileFilterCallback));
    // Other types get none.
    EXPECT_TRUE(volume.getPostConflictResolutionCallbacks(ZrDatastoreObject().getObjectType()).empty());

    // The pruning callback decides with the set's check and writes its list.
    ZrRecord group = groupOnServer();
    EXPECT_EQ(post[0]->afterResolution(group, volume, ZrAuthToken(), nullptr, false), c.prunesOlderVersionOnServer);
    const ZrRecordField written = group.lookupField(c.list.name);
    EXPECT_EQ(written.isValid(), c.prunesOlderVersionOnServer);
    if (written.isValid()) {
      EXPECT_EQ(written.getFlags() & ZrRecordField::kLocal, ZrRecordField::kLocal);
    }
    const char* otherList = c.list.mode == ZrPrunedVersionsList::kClientMode
                                ? ZrFileGroup::prunedVersionsField(false).name
                                : ZrFileGroup::prunedVersionsField(true).name;
    EXPECT_FALSE(group.lookupField(otherList).isValid());

    // The filter reads the set's list from the stored group: a version the
    // stored group lacks and the list counts is filtered out of the copy.
    ZrRecord stored = groupOnServer({L"!7_2"});
    ZrRecord pruned;
    ZrRecordAccess::setInt64(pruned, "7", 1, 0);
    stored.getField(c.list.name).setRecord(pruned, 0);
    ZrRecord incoming = groupOnServer();
    EXPECT_TRUE(pre[0]->beforeResolution(incoming, &stored, ZrAuthToken()));
    ZrRecord onlyOtherList = groupOnServer({L"!7_2"});
    onlyOtherList.getField(otherList).setRecord(pruned, 0);
    ZrRecord untouched = groupOnServer();
    EXPECT_FALSE(pre[0]->beforeResolution(untouched, &onlyOtherList, ZrAuthToken()));
  }
}

}  // namespace
}  // namespace zrfilegroupcallbacks_test
