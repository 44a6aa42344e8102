// Root folders and their workspace mappings: the records through the three
// stores, mapping and unmapping with the workspace memberships, the aliases
// another computer resolves, the refused mappings, the excluded sub-folders,
// the well-known folders, and pending root folders.

#include "rootfolder/zrrootfolder.h"

#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "dsid/zrdsidmanager.h"
#include "dsobject/zrrefvectormembership.h"
#include "field/zrcloudrecordfields.h"
#include "folder/zrlocalpathvalidator.h"
#include "log/zrlog.h"
#include "object/zrobjectmanager.h"
#include "object/zrrecordaccess.h"
#include "record/zrrecord.h"
#include "record/zrrecordfield.h"
#include "rootfolder/zrpendingrootfolder.h"
#include "test_support/zrcapturingappender.h"
#include "test_support/zrtempuserhome.h"
#include "test_support/zrthroughstores.h"
#include "zrkingfisherobjecttypes.h"

namespace zrrootfolder_test {
namespace {

using PathList = ZrWorkspaceMappings::PathList;
using TextMap = zr_cloud_fields::TextMap;

// A root folder holds a mappings object that keeps, per workspace, a local path, a virtual path
// and the aliases derived from the local path, plus one list of excluded sub-folders. Adding or
// removing a mapping also changes the folder's workspace memberships, so the tests watch both
// sides. Local paths are checked when they are read, not when they are stored. The fixture
// supplies a temporary home with a known documents folder, on which the expected aliases depend.
const ZrDsId kHere(L"/zr/12/ws_here");
const ZrDsId kThere(L"/zr/12/ws_there");

class ZrRootFolderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    zrRegisterKingfisherObjectTypes();
    ZrDsIdManager::instance()->restoreDefaults();
    // Fixes the documents folder inside the temporary home, so that the "$Documents$" aliases
    // below have a known target.
    m_user.userDirs("XDG_DOCUMENTS_DIR=\"$HOME/Documents\"\n");
    m_root.setDsId(ZrDsId(L"/zr/12/r1"));
  }
  std::wstring documents() const { return m_user.whome() + L"/Documents"; }
  ZrWorkspaceMappings& mappings() { return m_root.getMappings(); }
  // The root's workspace memberships, as "vector owner [removed]".
  std::vector<std::wstring> workspaceMemberships() const {
    // Removed memberships are listed too, so a test can tell a workspace that left from one that
    // never joined. Other vectors are skipped.
    std::vector<std::wstring> lines;
    for (const auto& [key, membership] : m_root.getMemberships()) {
      if (membership.getVectorName() != L"rootfolder") continue;
      EXPECT_FALSE(membership.isSingleEntry());
      lines.push_back(membership.getOwner().getPath() + (membership.isRemoved() ? L" removed" : L""));
    }
    return lines;
  }

  // Declared before the root folder, so the temporary home exists first and is destroyed last.
  zrtest::TempUserHome m_user;
  ZrRootFolder m_root;
};

TEST_F(ZrRootFolderTest, MappingsRoundTripThroughTheStores) {
  m_root.setName(L"Projects");
  m_root.setFolderType(ZrFolder::kDocumentsRootFolder);
  m_root.setTranslated(true);
  ASSERT_TRUE(mappings().addMapping(kHere, documents() + L"/Projects"));
  // A Windows path matches no special folder here, so this workspace gets no alias; the alias map
  // expected below has one entry.
  ASSERT_TRUE(mappings().addMapping(kThere, L"C:\\Users\\u1\\Projects"));
  mappings().setVirtualPath(kHere, L"0A1B-2C3D:/Projects");
  // One nested path and one simple one, listed in the order in which they must come back.
  mappings().setExcludedPath(L"Build/out", true);
  mappings().setExcludedPath(L"Temp", true);

  for (const zrtest::StoredRecord& stored : zrtest::throughTheStores(m_root.getRecord())) {
    SCOPED_TRACE(stored.store);
    EXPECT_EQ(stored.record.getObjectTypePath(), L"ZrRootFolder.ZrFolder.ZrCollection.ZrDatastoreObject");
    for (const char* key : {"translated", "map_ws", "map_vp", "map_ap", "vec_sf"}) {
      // The five mapping fields are stored without any flag.
      EXPECT_EQ(stored.record.lookupField(key).getFlags(), 0) << key;
    }
    TextMap aliases;
    ASSERT_EQ(zr_cloud_fields::getTextMap(stored.record, "map_ap", aliases), 0);
    // The aliases of one path are joined by line breaks, the closest special folder first. Since
    // the documents folder lies inside the home, the same path can be written both ways.
    EXPECT_EQ(aliases, (TextMap{{kHere.getPath(), L"$Documents$/Projects\n$UserHome$/Documents/Projects"}}));
    std::unique_ptr<ZrObject> object = ZrObjectManager::instance().createFromRecord(stored.record);
    auto* back = dynamic_cast<ZrRootFolder*>(object.get());
    ASSERT_NE(back, nullptr);
    EXPECT_TRUE(back->isTranslated());
    EXPECT_EQ(back->getFolderType(), ZrFolder::kDocumentsRootFolder);
    // The test never sets a priority, so this one comes from the class.
    EXPECT_EQ(back->getSyncPriority(), ZrRootFolder::kRootFolderSyncPriority);
    const ZrWorkspaceMappings& loaded = back->getMappings();
    EXPECT_EQ(loaded.getLocalPaths(), mappings().getLocalPaths());
    EXPECT_EQ(loaded.getVirtualPaths(), (TextMap{{kHere.getPath(), L"0A1B-2C3D:/Projects"}}));
    EXPECT_EQ(loaded.getAliasPaths(), mappings().getAliasPaths());
    EXPECT_EQ(loaded.getExcludedList(), (PathList{L"Build/out", L"Temp"}));
    // Mapping added workspace memberships as a side effect, and they have to survive along with
    // the maps.
    EXPECT_EQ(back->getMemberships(), m_root.getMemberships());
  }
}

TEST_F(ZrRootFolderTest, ANewRootFolderWritesNoMapsAndLoadsTheirDefaults) {
  ZrRecord record;
  ZrRootFolder().save(record);
  uint32_t priority = 0;
  ASSERT_EQ(ZrRecordAccess::getInt32(record, "sp", priority), 0);
  EXPECT_EQ(priority, 4000u);
  // Defaults are left out of the record, so load has to supply them when the fields are missing.
  for (const char* key : {"translated", "map_ws", "map_vp", "map_ap", "vec_sf"}) {
    EXPECT_FALSE(record.lookupField(key).isValid()) << key;
  }
  // Unreadable maps and lists load as empty; the rest of the record loads.
  ZrRecordAccess::setInt32(record, "map_ws", 7, ZrRecordAccess::kKeepFlags);
  ZrRecordAccess::setString(record, "vec_sf", L"not a list", ZrRecordAccess::kKeepFlags);
  ZrRecordAccess::setString(record, "dn", L"named", ZrRecordAccess::kKeepFlags);
  // The target is filled first, so that load has to clear old values and not merely leave an empty
  // object empty.
  ASSERT_TRUE(mappings().addMapping(kHere, documents()));
  mappings().setExcludedPath(L"x", true);
  m_root.setTranslated(true);
  m_root.load(record);
  EXPECT_EQ(m_root.getName(), L"named");
  // The record has no "translated" field, and that must reset the true set above.
  EXPECT_FALSE(m_root.isTranslated());
  EXPECT_EQ(mappings().mappingCount(), 0u);
  EXPECT_TRUE(mappings().getExcludedList().empty());
}

TEST_F(ZrRootFolderTest, MappingJoinsTheWorkspaceAndNeverOverwrites) {
  // An empty path succeeds and creates the membership, but it is not counted as a mapping.
  EXPECT_TRUE(mappings().addMapping(kHere, L""));  // the workspace lists the folder, no path yet
  EXPECT_EQ(workspaceMemberships(), std::vector<std::wstring>{kHere.getPath()});
  EXPECT_EQ(mappings().mappingCount(), 0u);

  // Accepted because no path is stored yet. The next call is refused since one now is, and /A
  // stays in place.
  EXPECT_TRUE(mappings().addMapping(kHere, documents() + L"/A"));
  EXPECT_FALSE(mappings().addMapping(kHere, documents() + L"/B"));
  std::wstring path;
  EXPECT_TRUE(mappings().getLocalPath(kHere, path));
  EXPECT_EQ(path, documents() + L"/A");
  EXPECT_EQ(mappings().getAliasPaths().at(kHere.getPath()), L"$Documents$/A\n$UserHome$/Documents/A");

  // Setting the path replaces it and its aliases; outside every special
  // folder there are none.
  EXPECT_TRUE(mappings().setLocalPath(kHere, L"/srv/share/A"));
  // The aliases of the old path must be erased; left behind, they would lead another computer to a
  // folder no longer mapped.
  EXPECT_EQ(mappings().getAliasPaths().count(kHere.getPath()), 0u);
  // Gives removeMapping a virtual path to clear as well.
  mappings().setVirtualPath(kHere, L"V:/A");

  EXPECT_TRUE(mappings().removeMapping(kHere));
  EXPECT_EQ(mappings().mappingCount(), 0u);
  EXPECT_TRUE(mappings().getVirtualPaths().empty());
  // A second removal reports false and adds nothing: the one membership stays, marked as removed.
  EXPECT_FALSE(mappings().removeMapping(kHere));
  EXPECT_EQ(workspaceMemberships(), std::vector<std::wstring>{kHere.getPath() + L" removed"});
  // On failure the output is emptied, so a caller cannot go on with an earlier path.
  path = L"stale";
  EXPECT_FALSE(mappings().getLocalPath(kHere, path));
  EXPECT_TRUE(path.empty());
  EXPECT_FALSE(mappings().getVirtualPath(kHere, path));
}

// An empty workspace id (a computer whose workspace is not known yet) names
// no workspace: the folder stays listed by every computer it is mapped to.
TEST_F(ZrRootFolderTest, AnEmptyWorkspaceIdMapsAndUnmapsNothing) {
  ASSERT_TRUE(mappings().addMapping(kHere, documents() + L"/A"));
  ASSERT_TRUE(mappings().addMapping(kThere, L"C:\\Users\\u1\\A"));
  // Taken after both mappings, to show that neither refused call below changes a membership.
  const std::vector<std::wstring> before = workspaceMemberships();

  EXPECT_FALSE(mappings().removeMapping(ZrDsId()));
  EXPECT_FALSE(mappings().addMapping(ZrDsId(), documents() + L"/B"));
  EXPECT_EQ(workspaceMemberships(), before);
  EXPECT_EQ(mappings().mappingCount(), 2u);
}

TEST_F(ZrRootFolderTest, AMappingOutsideTheAllowedPlacesIsNotHandedOut) {
  zrtest::LogCapture warnings(zrGetLogger(L"libclient.folder"), ZR_LOG_WARNING);
  // The fourth case starts inside the documents folder but climbs three levels, above the parent
  // of the home, so a check of the beginning alone would let it through. The last one is an
  // ordinary path in a place nobody has configured yet.
  const std::wstring cases[] = {L"/etc", L"/", L"relative/dir", documents() + L"/../../..", L"/srv/share/A"};
  for (const std::wstring& stored : cases) {
    // The path is stored even though it is not allowed; the refusal comes from getLocalPath.
    mappings().setLocalPath(kHere, stored);
    std::wstring path = L"stale";
    EXPECT_FALSE(mappings().getLocalPath(kHere, path)) << stored;
    EXPECT_TRUE(path.empty()) << stored;
  }
  // One warning per refused read, five in all, so storing the path logs none here.
  EXPECT_EQ(warnings.lines().size(), std::size(cases));
  EXPECT_TRUE(zrtest::anyLineContains(warnings.lines(), L"to /etc refused: system folder"));
  // The same path in a place the client configured is handed out.
  ASSERT_TRUE(ZrLocalPathValidator::addConfiguredPlace(L"/srv/share"));
  std::wstring path;
  EXPECT_TRUE(mappings().getLocalPath(kHere, path));
  EXPECT_EQ(path, L"/srv/share/A");
  // Configured places are kept by the class and not by a fixture object, so they would carry over
  // into later tests.
  ZrLocalPathValidator::clearConfiguredPlaces();
}

TEST_F(ZrRootFolderTest, TheIteratorShowsEveryComputerAndResolvesItsAliasHere) {
  ZrRootFolder empty;
  ZrDsId workspace;
  std::wstring path;
  // With no mappings the first call already reports the end.
  EXPECT_FALSE(empty.mappingIterator()->next(workspace, path));

  // Another computer mapped the folder under its documents folder, a third
  // under a system folder of its own.
  ZrRecord record = m_root.getRecord();
  // The maps go into the record directly, as other computers would have saved them; addMapping
  // would work out aliases from this computer's folders.
  zr_cloud_fields::setTextMap(
      record, "map_ws",
      {{kThere.getPath(), L"C:\\Users\\u1\\Documents\\Projects"}, {L"/zr/12/ws_third", L"C:\\Windows\\Tasks"}},
      ZrRecordAccess::kKeepFlags);
  zr_cloud_fields::setTextMap(record, "map_ap",
                              {{kThere.getPath(), L"$Documents$/Projects\n$UserHome$/Documents/Projects"},
                               {L"/zr/12/ws_third", L"$System$/Tasks"}},
                              ZrRecordAccess::kKeepFlags);
  m_root.load(record);
  std::unique_ptr<ZrWorkspaceMappings::Iterator> it = m_root.mappingIterator();
  ASSERT_TRUE(it->next(workspace, path));
  EXPECT_EQ(workspace.getPath(), kThere.getPath());
  // The workspace id is rebuilt from its key text and keeps '/' as separator, although the mapped
  // path uses backslashes.
  EXPECT_EQ(workspace.getSeparator(), L'/');
  EXPECT_EQ(path, L"C:\\Users\\u1\\Documents\\Projects");
  // The path given by next() stays that of the other computer. The alias belongs to the entry last
  // returned, and "$Documents$/Projects" resolves to the documents folder of this home.
  EXPECT_EQ(it->aliasResolvedPath(), documents() + L"/Projects");
  ASSERT_TRUE(it->next(workspace, path));
  EXPECT_EQ(workspace.getPath(), L"/zr/12/ws_third");
  EXPECT_EQ(it->aliasResolvedPath(), L"");  // "$System$" never resolves
  EXPECT_FALSE(it->next(workspace, path));
}

TEST_F(ZrRootFolderTest, ExcludedPathsAreKeptInOrderAndRemovedOneAtATime) {
  // Spellings that differ in case are separate entries, and adding A/B twice keeps both.
  for (const wchar_t* path : {L"A/B", L"a/b", L"C\\D", L"A/B"}) mappings().setExcludedPath(path, true);
  // Slashes are treated alike in the comparison but case is not. So this call finds nothing, the
  // next drops the first A/B and leaves a/b, C\D, A/B, and the third matches C\D, which leaves a/b
  // and A/B.
  mappings().setExcludedPath(L"a\\B", false);  // no entry reads so
  mappings().setExcludedPath(L"A\\B", false);  // the first A/B
  mappings().setExcludedPath(L"C/D", false);   // stored with a backslash
  EXPECT_EQ(m_root.excludedPaths(false), (PathList{L"a/b", L"A/B"}));
  mappings().setExcludedPath(L"x\\y", true);
  // With true the separators come out as forward slashes; with false the text is returned as
  // stored, as the next check shows.
  EXPECT_EQ(m_root.excludedPaths(true), (PathList{L"a/b", L"A/B", L"x/y"}));
  EXPECT_EQ(m_root.excludedPaths(false).back(), L"x\\y");
}

TEST_F(ZrRootFolderTest, WellKnownFoldersSitAtTheirBucketsFixedIds) {
  struct Case {
    int32_t type;
    const wchar_t* dsId;
    bool wellKnown;
  };
  // Type and id have to agree: the web root type at /zr/12/2, the id of the carryall folder, is
  // not well known. The bucket is free, as the row in bucket 40 shows, and an empty id never
  // qualifies.
  const Case cases[] = {
      {ZrFolder::kRecycleBinFolder, L"/zr/12/9", true},
      {ZrFolder::kWebRootFolder, L"/zr/12/1", true},
      {ZrFolder::kWebCarryallFolder, L"/zr/12/2", true},
      {ZrFolder::kWebMobilePhotosFolder, L"/zr/40/3", true},
      {ZrFolder::kWebRootFolder, L"/zr/12/2", false},
      {ZrFolder::kRecycleBinFolder, L"/zr/12/r9", false},
      {ZrFolder::kDocumentsRootFolder, L"/zr/12/1", false},
      {ZrFolder::kOrdinaryFolder, L"/zr/12/9", false},
      {ZrFolder::kRecycleBinFolder, L"", false},
  };
  for (const Case& c : cases) {
    ZrRootFolder root;
    root.setFolderType(c.type);
    root.setDsId(ZrDsId(c.dsId));
    EXPECT_EQ(root.isWellKnownFolder(), c.wellKnown) << c.type << " " << c.dsId;
  }
}

TEST_F(ZrRootFolderTest, PendingRootFoldersRoundTripThroughTheStores) {
  ZrPendingRootFolder pending;
  pending.setDsId(ZrDsId(L"/zr/12/p1"));
  pending.setPath(documents() + L"/New");
  pending.setFolderTag(L"laptop");
  // The getter returns a reference, so the set is filled in place.
  pending.getExcludeSet() = {L"cache", L"tmp/x"};
  ZrPendingRootFolder fresh;
  fresh.setDsId(ZrDsId(L"/zr/12/p2"));
  EXPECT_EQ(fresh.getAccessFlags(), 12u);

  for (const zrtest::StoredRecord& stored : zrtest::throughTheStores(pending.getRecord())) {
    SCOPED_TRACE(stored.store);
    std::unique_ptr<ZrObject> object = ZrObjectManager::instance().createFromRecord(stored.record);
    auto* back = dynamic_cast<ZrPendingRootFolder*>(object.get());
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(back->getPath(), documents() + L"/New");
    EXPECT_EQ(back->getFolderTag(), L"laptop");
    EXPECT_EQ(back->getExcludeSet(), (std::set<std::wstring>{L"cache", L"tmp/x"}));
    EXPECT_EQ(back->getAccessFlags(), 12u);
    EXPECT_EQ(stored.record.lookupField("path").getFlags(), 0);
  }
  for (const zrtest::StoredRecord& stored : zrtest::throughTheStores(fresh.getRecord())) {
    SCOPED_TRACE(stored.store);
    // Empty members leave no field behind when the record is new.
    for (const char* key : {"path", "folder_tag", "exclude_set"}) {
      EXPECT_FALSE(stored.record.lookupField(key).isValid()) << key;
    }
    ZrPendingRootFolder back;
    // Seeds the set so that a load which skipped the missing field would be noticed.
    back.getExcludeSet().insert(L"old");
    back.load(stored.record);
    EXPECT_TRUE(back.getExcludeSet().empty());
  }
  // A set saved empty into a record that had one is written empty.
  ZrRecord record = pending.getRecord();
  // The record still lists cache and tmp/x. If save left out the empty set here as it does in a
  // new record, those entries would come back on the next load.
  fresh.save(record);
  ZrPendingRootFolder again;
  again.load(record);
  EXPECT_TRUE(record.lookupField("exclude_set").isValid());
  EXPECT_TRUE(again.getExcludeSet().empty());
}

}  // namespace
}  // namespace zrrootfolder_test
