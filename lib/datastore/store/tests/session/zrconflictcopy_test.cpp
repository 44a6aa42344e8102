// Conflict copies: the copy of a file that carries a competing version is
// named after the computer or user that made the version and saved as a new
// file of the bucket, beside the original and never over it; failures are
// logged and save nothing.

#include "session/zrconflictcopy.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <type_traits>
#include <vector>

#include "dsobject/zrdatastoreobject.h"
#include "filegroup/zrfilegroup.h"
#include "filegroup/zrfilegroupreplication.h"
#include "filegroup/zrfileinfo.h"
#include "localvolume/zrlocalvolume.h"
#include "localvolume/zrlocalvolumetestsupport.h"
#include "localvolume/zrserversavehooks.h"
#include "object/zrrecordaccess.h"
#include "record/zrrecord.h"
#include "session/zrdatastoresession.h"
#include "share/zrsharelistelem.h"
#include "task/zrthreadtaskmanager.h"
#include "test_support/zrcapturingappender.h"
#include "test_support/zrthreadedsuite.h"

namespace zrconflictcopy_test {
namespace {

using namespace zrlocalvolumetest;

constexpr int32_t kBucket = 12;
// The bucket of a user who shares the folder of the file, and of one whose
// share-list element is missing.
constexpr int32_t kSharingBucket = 40;
constexpr int32_t kStrangerBucket = 41;
const ZrDsId kSourceId(L"/zr/12/src");
const ZrDsId kWorkspaceId(L"/zr/12/ws1");

// A server volume posts the copy's save through its follow-up hook.
static_assert(
    std::is_assignable_v<decltype(ZrServerSaveHooks::saveFileGroupFollowUp)&, decltype(&saveReplicatedGroup)>);

ZrLogger* groupLog() { return zrGetLogger(L"datastore.file.group"); }

ZrRecord workspaceRecord() {
  ZrDatastoreObject workspace;
  workspace.setDsId(kWorkspaceId);
  workspace.setName(L"Office");
  ZrRecord record = workspace.getRecord();
  record.setObjectTypePath(L"ZrDatastoreObject", false);
  return record;
}

ZrRecord shareElemRecord(const wchar_t* id, int32_t recipId, const wchar_t* email) {
  ZrShareListElem element;
  element.setDsId(ZrDsId(id));
  element.setRecipId(recipId);
  element.setRecipEmail(email);
  element.setSharerId(kBucket);
  element.setSharerEmail(L"owner@example.com");
  return element.getRecord();
}

ZrFileInfo versionFrom(const wchar_t* origin) {
  ZrFileInfo info;
  info.setTotalSize(3);
  ZrRecord record;
  info.save(record);
  if (origin != nullptr) ZrRecordAccess::setPath(record, "origin_workspace", ZrDsId(origin), ZrRecordField::kKeepFlags);
  info.load(record);
  return info;
}

// "report.doc" with one version per origin of a competing version.
ZrRecord sourceRecord() {
  ZrFileGroup group;
  group.setDsId(kSourceId);
  group.setName(L"report.doc");
  group.addGlobalFile(versionFrom(L"/zr/12/ws1"), L"!7_1");
  group.addGlobalFile(versionFrom(L"/zr/40/ws9"), L"!8_1");
  group.addGlobalFile(versionFrom(L"/zr/42/ws9"), L"!9_1");
  group.addGlobalFile(versionFrom(L"/zr/12/gone"), L"!6_1");
  group.addGlobalFile(versionFrom(nullptr), L"!5_1");
  return group.getRecord();
}

std::wstring textOf(const ZrRecord& record) {
  std::wostringstream text;
  record.print(text);
  return text.str();
}

class ZrConflictCopyTest : public testing::Test {
 protected:
  void SetUp() override {
    prepareTypes();
    ZrThreadTaskManager::getDefault()->start();
    openSeeded(m_rig, m_store, 7, /*server=*/true,
               {{quotaPathOf(kBucket), quotaRecordOf(kBucket)},
                {kWorkspaceId, workspaceRecord()},
                {ZrDsId(L"/zr/12/sh1"), shareElemRecord(L"/zr/12/sh1", kSharingBucket, L"ann@example.com")},
                {ZrDsId(L"/zr/12/sh2"), shareElemRecord(L"/zr/12/sh2", kStrangerBucket + 100, L"bob@example.com")},
                {kSourceId, sourceRecord()}});
    m_sourceBefore = textOf(*storedRecord(*m_rig.volume, kSourceId));
  }
  void TearDown() override { m_rig.volume.reset(); }

  // Branches the version off the stored source and saves its copy; the id
  // the copy was saved at.
  ZrDsId saveCopyOf(const std::wstring& key) {
    const ZrRecord replica = replicateFileGroupRecord(*storedRecord(*m_rig.volume, kSourceId), {key});
    return saveReplicatedGroup(superUser(), *m_rig.volume, replica, key);
  }

  // The stored file groups other than the source, by id.
  std::map<std::wstring, std::unique_ptr<ZrFileGroup>> copies() {
    std::map<std::wstring, std::unique_ptr<ZrFileGroup>> out;
    for (auto& group : storedObjectsOfType<ZrFileGroup>(*m_rig.volume, L"ZrFileGroup")) {
      if (group->getDsId() != kSourceId) out[group->getDsId().getPath()] = std::move(group);
    }
    return out;
  }

  MemStore m_store;
  VolumeRig m_rig;
  std::wstring m_sourceBefore;
};

ZR_THREADED_SUITE(ZrConflictCopyTest);

TEST_F(ZrConflictCopyTest, CopyIsNamedAfterWhoeverMadeTheCompetingVersion) {
  const struct {
    const wchar_t* key;
    const wchar_t* name;
  } cases[] = {
      {L"!7_1", L"report (from Office).doc"},             // a computer of the same user
      {L"!8_1", L"report (by ann@example.com).doc"},      // a user the folder is shared with
      {L"!9_1", L"report (by unknown user).doc"},         // no share-list element for the user
      {L"!6_1", L"report (from unknown workspace).doc"},  // the workspace cannot be read
      {L"!5_1", L"report (from unknown workspace).doc"},  // no origin recorded
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    const auto before = copies();
    const ZrDsId savedAt = saveCopyOf(c.key);
    auto after = copies();
    ASSERT_EQ(after.size(), before.size() + 1);
    for (auto& [id, group] : after) {
      if (before.count(id) != 0) continue;
      EXPECT_EQ(id, savedAt.getPath());
      EXPECT_EQ(group->getName(), c.name);
      EXPECT_EQ(group->getDsId().getBucketId(), kBucket);
      EXPECT_FALSE(group->getDsId().isWorkingDsId());
      ASSERT_EQ(group->getGlobalMap().size(), 1u);
      EXPECT_EQ(group->getGlobalMap().begin()->first, c.key);
      EXPECT_EQ(group->getGlobalMap().begin()->second.getSourceDsId(), kSourceId);
    }
  }
}

TEST_F(ZrConflictCopyTest, CopiesAreNewFilesAndLeaveTheSourceAlone) {
  const std::wstring workspaceBefore = textOf(*storedRecord(*m_rig.volume, kWorkspaceId));
  const std::wstring shareBefore = textOf(*storedRecord(*m_rig.volume, ZrDsId(L"/zr/12/sh1")));
  saveCopyOf(L"!7_1");
  saveCopyOf(L"!7_1");
  const auto saved = copies();
  ASSERT_EQ(saved.size(), 2u);  // two copies of one name are two files
  for (const auto& [id, group] : saved) EXPECT_EQ(group->getName(), L"report (from Office).doc") << id;
  EXPECT_EQ(textOf(*storedRecord(*m_rig.volume, kSourceId)), m_sourceBefore);
  EXPECT_EQ(textOf(*storedRecord(*m_rig.volume, kWorkspaceId)), workspaceBefore);
  EXPECT_EQ(textOf(*storedRecord(*m_rig.volume, ZrDsId(L"/zr/12/sh1"))), shareBefore);
}

TEST_F(ZrConflictCopyTest, FailuresAreLoggedAndSaveNothing) {
  const ZrRecord replica = replicateFileGroupRecord(*storedRecord(*m_rig.volume, kSourceId), {L"!7_1"});
  ZrRecord noId(replica);
  ZrRecordAccess::setString(noId, "p", L"", ZrRecordField::kKeepFlags);
  ZrRecord noName(replica);
  ZrRecordAccess::setInt32(noName, "dn", 5, ZrRecordField::kKeepFlags);
  const struct {
    const ZrRecord* record;
    const wchar_t* key;
    std::wstring message;
  } cases[] = {
      {&noId, L"!7_1", L"saveReplicatedGroup: Can't get dsid for file with conflicting versions"},
      {&replica, L"!8_1", L"saveReplicatedGroup: Can't find branch version /zr/12:!8_1"},
      {&noName, L"!7_1", L"saveReplicatedGroup: Can't get display name /zr/12:!7_1"},
  };
  for (const auto& c : cases) {
    zrtest::LogCapture capture(groupLog(), ZR_LOG_ERROR);
    EXPECT_TRUE(saveReplicatedGroup(superUser(), *m_rig.volume, *c.record, c.key).getPath().empty());
    EXPECT_TRUE(zrtest::anyLineContains(capture.lines(), c.message)) << c.message;
  }
  EXPECT_TRUE(copies().empty());

  m_rig.volume->close();
  zrtest::LogCapture capture(groupLog(), ZR_LOG_ERROR);
  EXPECT_TRUE(saveReplicatedGroup(superUser(), *m_rig.volume, replica, L"!7_1").getPath().empty());
  EXPECT_TRUE(zrtest::anyLineContains(
      capture.lines(), L"saveReplicatedGroup: saveRecord /zr/12 failed; status=" + std::to_wstring(ZrVolume::ERROR)));
}

}  // namespace
}  // namespace zrconflictcopy_test
