// Replication of file groups: the object form that makes a destination group
// a replica of selected versions (dependent versions travelling with their
// parent), the record form that builds a conflict copy's record with no
// predecessor, and the display name of a copy.

#include "filegroup/zrfilegroupreplication.h"

#include <gtest/gtest.h>

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "dsid/zrdsid.h"
#include "filegroup/zrfilegroup.h"
#include "filegroup/zrfileinfo.h"
#include "localvolume/zrlocalvolumetestsupport.h"
#include "record/zrrecord.h"
#include "test_support/zrcapturingappender.h"
#include "text/zrunicode.h"

namespace zrfilegroupreplication_test {
namespace {

ZrLogger* groupLog() { return zrGetLogger(L"datastore.file.group"); }

const ZrDsId kSourceId(L"/zr/12/src");
const ZrDsId kDestinationId(L"/zr/40/dst");
const ZrDsId kFolderId(L"/zr/12/folder");

// A version as a synced computer holds it: contents stored, a local copy,
// transfer state set.
ZrFileInfo storedVersion(const std::wstring& previous, const std::wstring& depParent = std::wstring()) {
  ZrFileInfo info;
  info.setTotalSize(10);
  info.setPreviousKey(previous);
  info.setDependentParent(depParent);
  info.setPresentOnServer(true);
  info.setHaveLocalCopy(true);
  info.setLocalCopyReleased(true);
  info.setStorageKey(L"file:///data/" + previous);
  info.setStorageClass(L"standard");
  info.setDidConflictResolution(true);
  info.setNotHeadRevision(true);
  info.setDeferUpload(true);
  info.setDownloadRequested(true);
  info.setResumableDownloadRequested(true);
  return info;
}

// The source: "!7_1" <- "!7_2" <- "!7_3" in "global_map", "!7_4" depending
// on "!7_2", one local version, pruning marks, a folder membership and both
// public web-link memberships, a creator, an agent and a change history.
void fillSource(ZrFileGroup& group) {
  group.setDsId(kSourceId);
  group.setName(L"report.doc");
  group.setChangeId(55);
  group.setCreator(3);
  group.setCreatingAgent(L"agent");
  group.addGlobalFile(storedVersion(L""), L"!7_1");
  group.addGlobalFile(storedVersion(L"!7_1"), L"!7_2");
  group.addGlobalFile(storedVersion(L"!7_2"), L"!7_3");
  group.addGlobalFile(storedVersion(L"", L"!7_2"), L"!7_4");
  group.getLocalMap()[L"!7_9"] = storedVersion(L"!7_3");
  group.getPrunedVersions()[L"7"] = 0;
  group.addMembership(L"children", kFolderId, 1, false);
  group.addMembership(L"public_ro", kFolderId, 1, false);
  group.addMembership(L"public_rw", kFolderId, 1, false);
  group.getChangeHistory().setCounter(4);
}

std::vector<std::wstring> keysOf(const ZrFileGroup::FileInfoMap& map) {
  std::vector<std::wstring> keys;
  for (const auto& entry : map) keys.push_back(entry.first);
  return keys;
}

std::vector<std::wstring> vectorsOf(const ZrDatastoreObject& object) {
  std::vector<std::wstring> names;
  for (const auto& entry : object.getMemberships()) {
    if (!entry.second.isRemoved()) names.push_back(entry.second.getVectorName());
  }
  return names;
}

// Every replica version names the source and holds no contents or transfer
// state.
void expectReplicaVersion(const ZrFileInfo& info, const std::wstring& key) {
  SCOPED_TRACE(key);
  EXPECT_EQ(info.getSourceDsId(), kSourceId);
  EXPECT_TRUE(info.getCopyDestinations().empty());
  EXPECT_FALSE(info.isPresentOnServer());
  EXPECT_FALSE(info.hasLocalCopy());
  EXPECT_FALSE(info.isLocalCopyReleased());
  EXPECT_TRUE(info.getStorageKey().empty());
  EXPECT_TRUE(info.getStorageClass().empty());
}

class ZrFileGroupReplicationTest : public testing::Test {
 protected:
  void SetUp() override {
    zrlocalvolumetest::prepareTypes();
    fillSource(m_source);
  }
  ZrFileGroup m_source;
};

TEST(ZrReplicaNameTest, DescriptionGoesBeforeTheExtensionOfTheLastPathPart) {
  const struct {
    const wchar_t* name;
    const wchar_t* expected;
  } cases[] = {
      {L"report.doc", L"report (from Office).doc"},
      {L"README", L"README (from Office)"},
      {L"archive.tar.gz", L"archive.tar (from Office).gz"},
      {L".profile", L" (from Office).profile"},
      {L"photos.old/notes", L"photos.old/notes (from Office)"},
      {L"photos.old/notes.txt", L"photos.old/notes (from Office).txt"},
      {L"", L" (from Office)"},
  };
  for (const auto& c : cases) EXPECT_EQ(buildReplicaName(c.name, L"from Office"), c.expected) << c.name;
}

// A copy's name fits a file system's 255 bytes: a long name gives up the end
// of its base (whole characters), then of its extension.
TEST(ZrReplicaNameTest, ALongNameIsShortenedToFitAFileName) {
  const std::wstring suffix = L" (from Office)";
  const struct {
    std::wstring name;
    std::wstring expected;
  } cases[] = {
      {std::wstring(241, L'n'), std::wstring(241, L'n') + suffix},
      {std::wstring(251, L'n') + L".txt", std::wstring(237, L'n') + suffix + L".txt"},
      {std::wstring(255, L'm'), std::wstring(241, L'm') + suffix},
      // Two bytes each: the base keeps whole characters.
      {std::wstring(127, L'\u00e9') + L".txt", std::wstring(118, L'\u00e9') + suffix + L".txt"},
      {L"docs/" + std::wstring(255, L'm'), L"docs/" + std::wstring(241, L'm') + suffix},
      {L"a." + std::wstring(250, L'x'), suffix + L"." + std::wstring(240, L'x')},
  };
  for (const auto& c : cases) {
    const std::wstring built = buildReplicaName(c.name, L"from Office");
    EXPECT_EQ(built, c.expected) << zr::toNarrow(c.name);
  }
}

TEST_F(ZrFileGroupReplicationTest, ObjectFormKeepsSelectedAndDependentVersionsAndMarksTheSource) {
  ZrFileGroup destination;
  m_source.replicateFileGroup(kDestinationId, destination, {L"!7_2"});

  EXPECT_EQ(destination.getDsId(), kDestinationId);
  EXPECT_EQ(destination.getName(), L"report.doc");
  EXPECT_EQ(destination.getChangeId(), 0);
  EXPECT_EQ(destination.getCreator(), ZrDatastoreObject::kNoCreator);
  EXPECT_TRUE(destination.getCreatingAgent().empty());
  EXPECT_TRUE(destination.isLocalReplica());
  EXPECT_TRUE(destination.getLocalMap().empty());
  EXPECT_TRUE(destination.getPrunedVersions().empty());
  EXPECT_EQ(vectorsOf(destination), std::vector<std::wstring>{L"children"});
  EXPECT_EQ(destination.getChangeHistory().getCounter(), 0u);

  // "!7_4" travels with its parent "!7_2"; the chain of the source is kept.
  ASSERT_EQ(keysOf(destination.getGlobalMap()), (std::vector<std::wstring>{L"!7_2", L"!7_4"}));
  for (const auto& [key, info] : destination.getGlobalMap()) {
    expectReplicaVersion(info, key);
    EXPECT_FALSE(info.didConflictResolution());
    EXPECT_FALSE(info.isNotHeadRevision());
    EXPECT_FALSE(info.isUploadDeferred());
    EXPECT_FALSE(info.isDownloadRequested());
    EXPECT_FALSE(info.isResumableDownloadRequested());
  }
  EXPECT_EQ(destination.getGlobalMap().at(L"!7_2").getPreviousKey(), L"!7_1");

  // The copied versions of the source wait for their contents to be copied;
  // the rest of the source is untouched.
  const ZrFileInfo::CopyDestinations pending{{kDestinationId.getPath(), false}};
  EXPECT_EQ(m_source.getGlobalMap().at(L"!7_2").getCopyDestinations(), pending);
  EXPECT_EQ(m_source.getGlobalMap().at(L"!7_4").getCopyDestinations(), pending);
  EXPECT_TRUE(m_source.getGlobalMap().at(L"!7_1").getCopyDestinations().empty());
  EXPECT_EQ(m_source.getGlobalMap().size(), 4u);
  EXPECT_EQ(m_source.getLocalMap().size(), 1u);
  EXPECT_EQ(m_source.getDsId(), kSourceId);
  EXPECT_EQ(m_source.getGlobalMap().at(L"!7_2").getStorageKey(), L"file:///data/!7_1");
  EXPECT_EQ(vectorsOf(m_source).size(), 3u);
}

TEST_F(ZrFileGroupReplicationTest, ReplicateAllVersionsCopiesTheWholeGlobalMap) {
  ZrFileGroup destination;
  ZrFileGroup::replicateAllVersions(m_source, kDestinationId, destination);
  EXPECT_EQ(keysOf(destination.getGlobalMap()), keysOf(m_source.getGlobalMap()));
  for (const auto& [key, info] : m_source.getGlobalMap()) {
    EXPECT_EQ(info.getCopyDestinations().count(kDestinationId.getPath()), 1u) << key;
  }
}

TEST_F(ZrFileGroupReplicationTest, RecordFormBuildsANewFileWithTheSelectedVersionAsItsOnlyHead) {
  // As conflict resolution hands it over: the branched version is a head.
  m_source.getGlobalMap().at(L"!7_3").setNotHeadRevision(false);
  const ZrRecord source(m_source.getRecord());
  const ZrRecord before(source);
  zrtest::LogCapture capture(groupLog(), ZR_LOG_INFO);
  const ZrRecord replica = replicateFileGroupRecord(source, {L"!7_3", L"!9_9"});

  EXPECT_TRUE(
      zrtest::anyLineContains(capture.lines(), L"replicateFileGroup: source /zr/12/src has 4 global map entries"));
  EXPECT_TRUE(
      zrtest::anyLineContains(capture.lines(), L"replicateFileGroup: Failed to find source key !9_9 in /zr/12/src"));

  ZrFileGroup copy;
  copy.load(replica);
  EXPECT_TRUE(copy.getDsId().isWorkingDsId());
  EXPECT_EQ(copy.getDsId().getBucketId(), 12);
  EXPECT_EQ(copy.getChangeId(), 0);
  EXPECT_EQ(copy.getCreator(), ZrDatastoreObject::kNoCreator);
  EXPECT_TRUE(copy.getCreatingAgent().empty());
  EXPECT_TRUE(copy.getLocalMap().empty());
  EXPECT_EQ(vectorsOf(copy), std::vector<std::wstring>{L"children"});
  EXPECT_EQ(copy.getChangeHistory().getCounter(), 0u);
  ASSERT_EQ(keysOf(copy.getGlobalMap()), std::vector<std::wstring>{L"!7_3"});
  const ZrFileInfo& version = copy.getGlobalMap().at(L"!7_3");
  expectReplicaVersion(version, L"!7_3");
  EXPECT_TRUE(version.getPreviousKey().empty());
  EXPECT_EQ(ZrFileGroup::getHeadRevisions(replica), ZrFileGroup::KeySet{L"!7_3"});

  // The source record is left as it was.
  std::wostringstream sourceText;
  std::wostringstream beforeText;
  source.print(sourceText);
  before.print(beforeText);
  EXPECT_EQ(sourceText.str(), beforeText.str());
}

TEST_F(ZrFileGroupReplicationTest, RecordFormOfASourceWithoutGlobalMapHasNone) {
  ZrFileGroup empty;
  empty.setDsId(kSourceId);
  zrtest::LogCapture capture(groupLog(), ZR_LOG_ERROR);
  const ZrRecord replica = replicateFileGroupRecord(empty.getRecord(), {L"!7_1"});
  EXPECT_TRUE(
      zrtest::anyLineContains(capture.lines(), L"replicateFileGroup: ZrFileGroup /zr/12/src has no global_map"));
  EXPECT_FALSE(replica.lookupField("global_map").isValid());
  EXPECT_TRUE(ZrDatastoreObject::readDsId(replica).isWorkingDsId());
}

}  // namespace
}  // namespace zrfilegroupreplication_test
