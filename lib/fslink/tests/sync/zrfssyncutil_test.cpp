// The engine's datastore helpers over a client volume in memory: renames
// that keep or reset the media type, the last of two children named alike,
// deletion into the recycle bin or, for a foreign or graveyard object, only
// detaching, and the version marks (a lock, a local or a released mark
// that changes nothing saves nothing; "Cache None" versions are never
// marked not local).

#include "sync/zrfssyncutil.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "collection/zrcollection.h"
#include "dsobject/zrdatastoreobject.h"
#include "filegroup/zrfilegroup.h"
#include "filegroup/zrfileinfo.h"
#include "folder/zrfolder.h"
#include "log/zrlog.h"
#include "photo/zrphoto.h"
#include "storage/zrmediainfo.h"
#include "storage/zrmediatype.h"
#include "sync/zrfssyncenginefixture.h"
#include "test_support/zrcapturingappender.h"
#include "test_support/zrthreadedsuite.h"

namespace zrfssyncutil_test {
namespace {

// Gives each test its own volume, database and query manager, plus one root folder to file things
// under. Saves made by one test therefore cannot change the change ids or child counts that
// another checks.
class ZrFsSyncUtilTest : public ::testing::Test {
 protected:
  // The empty parent id makes saveFolder skip the membership, so Docs is a root, stored as
  // /zr/12/docs.
  ZrFsSyncUtilTest() { m_docs = m_fixture.saveFolder(L"docs", L"Docs", ZrDsId()); }

  zrfstest::SyncEngineFixture m_fixture;
  // Must stay declared after m_fixture: members are built in declaration order, and this one
  // dereferences the query manager that the fixture's constructor creates.
  ZrFsSyncUtil m_util{*m_fixture.query, m_fixture.makers};
  std::unique_ptr<ZrFolder> m_docs;
};

ZR_THREADED_SUITE(ZrFsSyncUtilTest);

TEST_F(ZrFsSyncUtilTest, RenameResetsTheMediaTypeOnlyWhenTheExtensionChanges) {
  struct Case {
    const wchar_t* from;
    const wchar_t* to;
    // True when the rename must empty the media info and derive the type anew from the new name.
    bool reset;
  };
  // The first row changes only letter case, so .txt and .TXT must count as one extension. The last
  // goes from .txt to .jpg, so its info is dropped and its type turns from "text" to "image".
  const Case cases[] = {
      {L"notes.txt", L"Notes.TXT", false},
      {L"notes.txt", L"plan.txt", false},
      {L"notes.txt", L"notes.jpg", true},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.to);
    // Gives f1, f2 and f3, so that a case never saves over the group of the one before.
    const std::wstring leaf = L"f" + std::to_wstring(++n);
    auto group = m_fixture.saveFile(leaf, c.from, m_docs->getDsId());
    // Without an entry here the map would be empty before the rename, and the reset case would
    // pass whatever renameObject did.
    group->getMediaInfoMap()[L"exif"] = std::make_shared<ZrMediaInfo>();
    group->setMediaType(ZrMediaType::fromFileName(c.from));
    m_fixture.volume.save(*group);

    ASSERT_TRUE(m_util.renameObject(group->getDsId(), c.to));
    auto stored = m_fixture.readAs<ZrFileGroup>(group->getDsId());
    ASSERT_NE(stored, nullptr);
    EXPECT_EQ(stored->getName(), c.to);
    EXPECT_EQ(stored->getMediaInfoMap().empty(), c.reset);
    ASSERT_NE(stored->getMediaType(), nullptr);
    EXPECT_EQ(stored->getMediaType()->getType(), c.reset ? "image" : "text");
  }
}

TEST_F(ZrFsSyncUtilTest, TheLastOfTwoChildrenNamedAlikeIsFoundAndTheCountLogged) {
  m_fixture.saveFile(L"a1", L"same.txt", m_docs->getDsId());
  // Saved second and also later by id, so the test fixes which twin is returned but not which of
  // the two orders decides it.
  auto last = m_fixture.saveFile(L"a2", L"same.txt", m_docs->getDsId());
  m_fixture.saveFile(L"b", L"other.txt", m_docs->getDsId());
  // Has to be in place before the lookup, since the count of duplicates is reported only through
  // this logger.
  zrtest::LogCapture capture(zrGetLogger(L"fs.sync.util"), ZR_LOG_INFO);

  std::unique_ptr<ZrDatastoreObject> found;
  ASSERT_TRUE(m_util.findChildByName(m_docs->getDsId(), found, L"same.txt"));
  EXPECT_EQ(found->getName(), L"same.txt");
  EXPECT_EQ(found->getDsId(), last->getDsId());
  EXPECT_TRUE(zrtest::anyLineContains(capture.messages(), L"found 2 objects named same.txt in parent folder"));
  EXPECT_FALSE(m_util.findChildByName(m_docs->getDsId(), found, L"missing.txt"));
}

TEST_F(ZrFsSyncUtilTest, DeletedItemsTakeOwnObjectsWhileForeignAndGraveyardOnesAreOnlyDetached) {
  auto own = m_fixture.saveFile(L"own", L"own.txt", m_docs->getDsId());
  ASSERT_TRUE(m_util.moveToDeletedItems(*own));
  // Read back from the volume, which shows that the move was saved and not just made on the object
  // passed in.
  auto stored = m_fixture.readAs<ZrFileGroup>(own->getDsId());
  ZrDsId parent;
  ASSERT_TRUE(ZrFsSyncUtil::getParentDsId(*stored, parent));
  EXPECT_EQ(parent, ZrDsId(L"/zr/12/9"));
  EXPECT_GT(stored->getDateDeleted(), 0);

  // A share of another user (bucket 40), and a folder of the user's own
  // bucket whose share put it in the graveyard.
  auto foreignFolder = m_fixture.saveFolder(L"/zr/40/shared", L"Shared", ZrDsId());
  // A leaf that starts with a slash is taken as the whole id, which puts this file in bucket 40
  // instead of 12.
  auto foreign = m_fixture.saveFile(L"/zr/40/theirs", L"theirs.txt", foreignFolder->getDsId());
  auto graveFolder = m_fixture.saveFolder(L"grave", L"Grave", m_docs->getDsId());
  // Only the folder carries the graveyard entry. The file below it is in the user's own bucket
  // with no such mark, so the answer for it has to come from its parent.
  graveFolder->getPermissionSets()[ZrCollection::kShareFolderPermsKey].setPermission(L"graveyard", 2);
  m_fixture.volume.save(*graveFolder);
  auto buried = m_fixture.saveFile(L"buried", L"buried.txt", graveFolder->getDsId());
  for (ZrFileGroup* group : {foreign.get(), buried.get()}) {
    SCOPED_TRACE(group->getName());
    EXPECT_TRUE(m_util.isForeignOrInGraveyard(*group));
    ASSERT_TRUE(m_util.moveToDeletedItems(*group));
    auto after = m_fixture.readAs<ZrFileGroup>(group->getDsId());
    // Detached means that the group can still be read but has no parent left, not even the recycle
    // bin.
    EXPECT_FALSE(ZrFsSyncUtil::getParentDsId(*after, parent));
  }
  // Lying in the recycle bin, /zr/12/9, does not count as being in the graveyard.
  EXPECT_FALSE(m_util.isForeignOrInGraveyard(*own));
}

TEST_F(ZrFsSyncUtilTest, VersionMarksKeepCacheNoneVersionsAndALockThatChangesNothingSavesNothing) {
  auto group = m_fixture.saveFile(L"f", L"f.txt", m_docs->getDsId(), L"!7_1");
  // Both versions start with a local copy and a storage key and differ only in cache name, so that
  // alone explains why !7_2 keeps them below and !7_3 loses them.
  for (const wchar_t* key : {L"!7_2", L"!7_3"}) {
    ZrFileInfo version;
    version.setHaveLocalCopy(true);
    version.setStorageKey(L"storage");
    // The wide string makes this a comparison of text; two bare pointers would be compared by
    // address.
    version.setCacheName(key == std::wstring(L"!7_2") ? ZrFsSyncUtil::kCacheNone : L"small_file");
    group->getGlobalMap()[key] = version;
  }
  m_fixture.volume.save(*group);
  const ZrDsId id = group->getDsId();

  ASSERT_TRUE(m_util.markFileObjectAsNotLocal(id));
  auto stored = m_fixture.readAs<ZrFileGroup>(id);
  EXPECT_TRUE(stored->getFileInfoByKey(L"!7_2")->hasLocalCopy());
  EXPECT_EQ(stored->getFileInfoByKey(L"!7_2")->getStorageKey(), L"storage");
  EXPECT_FALSE(stored->getFileInfoByKey(L"!7_3")->hasLocalCopy());
  EXPECT_EQ(stored->getFileInfoByKey(L"!7_3")->getStorageKey(), L"");

  ASSERT_TRUE(m_util.markFileInfoAsLocked(id, L"!7_3"));
  // A save gives the object a new change id, so an equal id after the repeated call proves that
  // nothing was written.
  const int64_t changeAfterLock = m_fixture.volume.read(id)->getClch();
  ASSERT_TRUE(m_util.markFileInfoAsLocked(id, L"!7_3"));
  EXPECT_EQ(m_fixture.volume.read(id)->getClch(), changeAfterLock);
  EXPECT_TRUE(m_fixture.readAs<ZrFileGroup>(id)->getFileInfoByKey(L"!7_3")->isLockedByUser());

  // Marking a version local also lifts the user's lock on it.
  ASSERT_TRUE(m_util.markFileInfoAsLocal(id, L"!7_3"));
  stored = m_fixture.readAs<ZrFileGroup>(id);
  EXPECT_TRUE(stored->getFileInfoByKey(L"!7_3")->hasLocalCopy());
  EXPECT_FALSE(stored->getFileInfoByKey(L"!7_3")->isLockedByUser());
  // Made again (a release that failed after its mark, asked for again),
  // the marks as local and as released save nothing; a mark that takes
  // another version's copy away saves.
  ASSERT_TRUE(m_util.markFileInfoLocalCopyReleased(id, L"!7_3"));
  EXPECT_TRUE(m_fixture.readAs<ZrFileGroup>(id)->getFileInfoByKey(L"!7_3")->isLocalCopyReleased());
  const int64_t changeAfterLocal = m_fixture.volume.read(id)->getClch();
  // The version is already local, so this leaves its released mark alone; clearing it would need a
  // save and change the id.
  ASSERT_TRUE(m_util.markFileInfoAsLocal(id, L"!7_3"));
  ASSERT_TRUE(m_util.markFileInfoLocalCopyReleased(id, L"!7_3"));
  EXPECT_EQ(m_fixture.volume.read(id)->getClch(), changeAfterLocal);
  EXPECT_TRUE(m_fixture.readAs<ZrFileGroup>(id)->getFileInfoByKey(L"!7_3")->isLocalCopyReleased());
  // Making !7_1 the local version takes both the copy and the released mark from !7_3, hence the
  // new change id.
  ASSERT_TRUE(m_util.markFileInfoAsLocal(id, L"!7_1"));
  EXPECT_NE(m_fixture.volume.read(id)->getClch(), changeAfterLocal);
  stored = m_fixture.readAs<ZrFileGroup>(id);
  EXPECT_TRUE(stored->getFileInfoByKey(L"!7_1")->hasLocalCopy());
  EXPECT_FALSE(stored->getFileInfoByKey(L"!7_3")->hasLocalCopy());
  EXPECT_FALSE(stored->getFileInfoByKey(L"!7_3")->isLocalCopyReleased());
  EXPECT_TRUE(m_util.isKeyPresentOnServer(id, L"!7_1"));
  // A key that the group does not hold is answered with false, as is an id with no object behind
  // it in the next check.
  EXPECT_FALSE(m_util.isKeyPresentOnServer(id, L"!7_9"));
  EXPECT_FALSE(m_util.markFileInfoAsLocal(ZrDsId(L"/zr/12/none"), L"!7_1"));
}

TEST_F(ZrFsSyncUtilTest, ANewFileObjectIsOfItsMediaClassUnderItsParentWithTheGivenOrAReservedId) {
  std::unique_ptr<ZrFileGroup> group;
  // The class follows from the file name, here a photo for .jpg, and the parent is already set on
  // the object handed back.
  ASSERT_TRUE(m_util.createFileObject(L"beach.jpg", group, m_docs->getDsId(), ZrDsId(L"/zr/12/given")));
  EXPECT_NE(dynamic_cast<ZrPhoto*>(group.get()), nullptr);
  EXPECT_EQ(group->getDsId(), ZrDsId(L"/zr/12/given"));
  ZrDsId parent;
  ASSERT_TRUE(ZrFsSyncUtil::getParentDsId(*group, parent));
  EXPECT_EQ(parent, m_docs->getDsId());

  // With an empty id, one is reserved in the user's bucket. The same pointer is passed again, and
  // the new object replaces the photo.
  ASSERT_TRUE(m_util.createFileObject(L"notes.txt", group, m_docs->getDsId(), ZrDsId()));
  EXPECT_EQ(dynamic_cast<ZrPhoto*>(group.get()), nullptr);
  EXPECT_EQ(group->getDsId().getBucketId(), zrfstest::kUserBucket);
  // Creating reserves the id but stores nothing, so the caller has to save the group itself.
  EXPECT_EQ(m_fixture.volume.read(group->getDsId()), nullptr);
}

}  // namespace
}  // namespace zrfssyncutil_test
