// A changed local file becoming a new version of its file group: the base
// key chosen, the version added and linked through the sync storage
// provider, and the record and group saved in the order that survives a
// stop, over a real engine database, a real file and a recording engine.

#include "upload/zrfsuploadversionpreparation.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "disk/zrfsdiskmanager.h"
#include "disk/zrfsfakediskprobe.h"
#include "dsid/zrdsid.h"
#include "exception/zrexception.h"
#include "filegroup/zrfilegroup.h"
#include "filegroup/zrfileinfo.h"
#include "filegroup/zrfilekeysource.h"
#include "fsdb/zrfsdb.h"
#include "fsinfo/zrfsinfo.h"
#include "fspath/zrfscasepolicy.h"
#include "fspath/zrfsfilepath.h"
#include "log/zrlog.h"
#include "record/zrrecord.h"
#include "session/zrdatastoresession.h"
#include "session/zrsessiontestsupport.h"
#include "storage/zrstorageexception.h"
#include "storageprovider/zrstoragemanager.h"
#include "test_support/zrcapturingappender.h"
#include "test_support/zrtempdir.h"
#include "test_support/zrvolumerig.h"
#include "text/zrunicode.h"
#include "upload/zrfsdblocalfilefinder.h"
#include "upload/zrfssyncstorageprovider.h"
#include "upload/zrfsuploadengine.h"
#include "zrfslinkobjecttypes.h"

namespace zrfsuploadversionpreparation_test {
namespace {

const ZrDsId kThisWorkspace(L"/zr/1/ws_here");
const ZrDsId kOtherWorkspace(L"/zr/1/ws_there");
const ZrDsId kFolder(L"/zr/1/docs");
const ZrDsId kGroup(L"/zr/1/f1");

// Keys !7_101, !7_102 ...
class CountingKeys : public ZrFileKeySource {
 public:
  bool generateKeyArgs(const ZrDsId&, uint32_t& volumeId, uint64_t& counter) override {
    volumeId = 7;
    counter = next++;
    return true;
  }
  uint64_t next = 101;
};

// Records the engine calls; a save may be made to fail, and runs a probe
// first (what the database holds at that moment).
class RecordingEngine : public ZrFsUploadEngine {
 public:
  bool createFileObject(const std::wstring& name, std::unique_ptr<ZrFileGroup>& object, const ZrDsId& parentId,
                        const ZrDsId& reservedId) override {
    created.push_back(name + L" under " + parentId.getPath() + L" as " + reservedId.getPath());
    object = std::make_unique<ZrFileGroup>();
    object->setDsId(reservedId);
    return true;
  }
  bool saveToVolume(ZrFileGroup& group, ZrDatastoreSession&) override {
    if (onSave) onSave();
    saved.push_back(group.getDsId().getPath());
    return saveSucceeds;
  }
  ZrDsId getWorkspace() override { return kThisWorkspace; }
  ZrUiMessagePublisher* getUiMessagePublisher() override { return nullptr; }
  ZrFsStatus getExtendedFileInfo(const ZrFsFilePath&, ZrFsInfo&) override { return ZR_FS_ERROR; }
  void clearLocalCopyMarks(ZrFileGroup&, const std::wstring&) override {}

  std::vector<std::wstring> created;
  std::vector<std::wstring> saved;
  bool saveSucceeds = true;
  std::function<void()> onSave;
};

// A version made on a workspace, with a local copy under key (or none).
ZrFileInfo versionOf(const ZrDsId& workspace, const std::wstring& previous, const std::wstring& storageKey) {
  ZrFileInfo version(workspace);
  version.setPreviousKey(previous);
  version.setStorageKey(storageKey);
  version.setHaveLocalCopy(!storageKey.empty());
  return version;
}

class ZrFsUploadVersionPreparationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    zrtest::prepareTypes();
    zrRegisterFsLinkObjectTypes();
    ZrFsCasePolicy::resetForTesting();
    ZrFileKeySource::install(&m_keys);
    ZrFileInfo::installStorageAccess(
        {[this](const std::wstring& key) { return m_storage.openRead(key); }, ZrFileInfo::StorageAccess().localKey});
    ::mkdir(m_dir.path("vol").c_str(), 0700);
    ::mkdir(m_dir.path("vol/Docs").c_str(), 0700);
    m_disks.onMount(zr::fromSystemPath(m_dir.path("vol")), L"VOL-1");
    ASSERT_TRUE(m_db.initialize());
    auto provider = std::make_unique<ZrFsSyncStorageProvider>();
    provider->setSyncEngine(&m_finder);
    m_storage.registerProvider(std::move(provider));

    ZrFsInfo folder;
    folder.setPath(path(L"Docs"));
    folder.setDsId(kFolder);
    folder.setAttributes(0x10);
    ASSERT_EQ(m_db.saveFileRecord(folder), DBS_SUCCESS);
    std::ofstream(m_dir.path("vol/Docs/a.txt")) << "hello";
    m_record.setPath(path(L"Docs/a.txt"));
    m_record.setDsId(kGroup);
    m_record.setFsId(5);
    m_record.setAttributes(0x80);
    m_record.setLastWriteTime(1700000000);
    m_group.setDsId(kGroup);
  }
  void TearDown() override {
    ZrFileInfo::installStorageAccess({});
    ZrFileKeySource::install(nullptr);
    ZrFsCasePolicy::resetForTesting();
  }

  ZrFsFilePath path(const std::wstring& relative) {
    return ZrFsFilePath(zr::fromSystemPath(m_dir.path("vol")) + L"/" + relative, &m_disks);
  }
  std::unique_ptr<ZrFsInfo> stored() {
    std::unique_ptr<ZrFsInfo> record;
    EXPECT_EQ(m_db.getFsInfoByDsId(kGroup, record), DBS_SUCCESS);
    return record;
  }

  zrtest::TempDir m_dir;
  zrtest::FakeDiskProbe m_probe;
  ZrFsDiskManager m_disks{m_probe};
  CountingKeys m_keys;
  ZrFsDb m_db{ZrPath(zr::fromSystemPath(m_dir.path("data"))), nullptr};
  ZrFsDbLocalFileFinder m_finder{m_db, ZrFsFilePath(), &m_disks};
  ZrStorageManager m_storage;
  zrsessiontest::FakeRemoteVolume m_volume;
  ZrDatastoreSession m_session{&m_volume, nullptr};
  RecordingEngine m_engine;
  ZrFsUploadVersionPreparation m_preparation{m_engine, m_session, m_db, &m_storage, &m_disks};
  ZrFsInfo m_record;
  ZrFileGroup m_group;
};

// A file never saved: its group is made under the parent folder's id with
// the reserved id, its first version has no base, the record is saved with
// the waiting mark before the group and without any mark after it.
TEST_F(ZrFsUploadVersionPreparationTest, ANewFileBecomesTheFirstVersionOfANewGroup) {
  // The engine's record of the new file, as the add handler left it.
  m_record.setRecoFlags(ZrFsInfo::kFirstSavePending);
  m_record.setAttributes(0x80 | 0x2);
  ASSERT_EQ(m_db.saveFileRecord(m_record), DBS_SUCCESS);
  std::unique_ptr<ZrFileGroup> group = m_preparation.createFileGroup(m_record, path(L"Docs/a.txt"));
  ASSERT_TRUE(group);
  EXPECT_EQ(m_engine.created, std::vector<std::wstring>{L"a.txt under /zr/1/docs as /zr/1/f1"});
  EXPECT_TRUE(group->isHidden());

  std::wstring base = L"stale";
  ASSERT_TRUE(m_preparation.chooseBaseKey(m_record, *group, base));
  EXPECT_TRUE(base.empty());
  std::wstring key;
  ASSERT_TRUE(m_preparation.createVersion(key, base, m_record, *group));
  EXPECT_EQ(key, L"!7_101");

  uint32_t flagsAtSave = 0;
  std::wstring keyAtSave;
  m_engine.onSave = [&] {
    flagsAtSave = stored()->getRecoFlags();
    keyAtSave = stored()->getFileKey();
  };
  ASSERT_TRUE(m_preparation.linkAndSave(path(L"Docs/a.txt"), m_record, *group, key));
  EXPECT_EQ(m_engine.saved, std::vector<std::wstring>{L"/zr/1/f1"});
  EXPECT_EQ(flagsAtSave, ZrFsInfo::kFirstSavePending | ZrFsInfo::kUploadPending);
  EXPECT_EQ(keyAtSave, L"!7_101");
  EXPECT_EQ(stored()->getRecoFlags(), 0u);
  EXPECT_EQ(stored()->getFileKey(), L"!7_101");

  const ZrFileInfo* version = group->getFileInfoByKey(L"!7_101");
  ASSERT_NE(version, nullptr);
  EXPECT_TRUE(version->getPreviousKey().empty());
  EXPECT_EQ(version->getOriginWorkspace(), kThisWorkspace);
  EXPECT_EQ(version->getStorageKey(), L"fssync:///zr/1/f1/!7_101");
  EXPECT_EQ(version->getTotalSize(), 5);
  EXPECT_TRUE(version->hasLocalCopy());
  EXPECT_FALSE(version->isUploadDeferred());
  EXPECT_NE(version->getUploadPriority(), 0u);
  EXPECT_EQ(group->getAttributeWord(), 0x82u);
  // The saved key reads the file from now on, and only it.
  EXPECT_TRUE(m_storage.exists(L"fssync:///zr/1/f1/!7_101"));

  // No parent record: no group.
  zrtest::LogCapture capture(zrGetLogger(L"fs.sync.upload.queue"), ZR_LOG_WARNING);
  EXPECT_FALSE(m_preparation.createFileGroup(m_record, path(L"Other/b.txt")));
  EXPECT_EQ(zrtest::countLinesContaining(capture.messages(), L"not found in fsdb"), 1u);
}

TEST_F(ZrFsUploadVersionPreparationTest, TheBaseKeyFollowsTheRulesInOrder) {
  const std::wstring here = L"fssync:///zr/1/f1/!7_1";
  struct Case {
    const char* what;
    std::vector<std::pair<std::wstring, ZrFileInfo>> versions;
    std::wstring lastKey;
    std::wstring fileKey;
    uint32_t flags;
    bool chosen;
    std::wstring base;
  };
  const std::vector<Case> cases = {
      {"the record's version", {{L"!7_1", versionOf(kOtherWorkspace, L"", L"")}}, L"!7_1", L"!7_1", 0, true, L"!7_1"},
      {"a conflict file starts afresh",
       {{L"!7_1", versionOf(kOtherWorkspace, L"", L"")}},
       L"!7_1",
       L"!7_9",
       ZrFsInfo::kDownloadNameConflict,
       true,
       L""},
      {"the newest local copy, walking back",
       {{L"!7_1", versionOf(kOtherWorkspace, L"", here)},
        {L"!7_2", versionOf(kOtherWorkspace, L"!7_1", L"file:///cache/x")},
        {L"!7_3", versionOf(kOtherWorkspace, L"!7_2", L"")}},
       L"!7_3",
       L"!7_9",
       0,
       true,
       L"!7_1"},
      {"a broken chain, the head made here",
       {{L"!7_1", versionOf(kOtherWorkspace, L"", here)}, {L"!7_3", versionOf(kThisWorkspace, L"!7_2", L"")}},
       L"!7_3",
       L"!7_9",
       0,
       true,
       L"!7_3"},
      {"the head made elsewhere", {{L"!7_3", versionOf(kOtherWorkspace, L"", L"")}}, L"!7_3", L"!7_9", 0, false, L""},
  };
  zrtest::LogCapture capture(zrGetLogger(L"fs.sync.upload.queue"), ZR_LOG_INFO);
  for (const Case& c : cases) {
    ZrFileGroup group;
    group.setDsId(kGroup);
    for (const auto& [key, version] : c.versions) group.addGlobalFile(version, key);
    group.setLastKey(c.lastKey);
    ZrFsInfo record = m_record;
    record.setFileKey(c.fileKey);
    record.setRecoFlags(c.flags);
    std::wstring base = L"unset";
    EXPECT_EQ(m_preparation.chooseBaseKey(record, group, base), c.chosen) << c.what;
    if (c.chosen) {
      EXPECT_EQ(base, c.base) << c.what;
    }
  }
  EXPECT_EQ(zrtest::countLinesContaining(capture.messages(), L"Use last key that has a local copy: !7_1"), 1u);
  EXPECT_EQ(zrtest::countLinesContaining(capture.messages(), L"Use last key, which is also from this workspace: !7_3"),
            1u);
  EXPECT_EQ(
      zrtest::countLinesContaining(capture.messages(), L"Also unable to find a file version that has a local copy."),
      1u);

  // Without the sync storage provider no local copy can be recognised, and
  // linking throws.
  m_storage.clearProviders();
  ZrFileGroup group;
  group.setDsId(kGroup);
  group.addGlobalFile(versionOf(kOtherWorkspace, L"", here), L"!7_1");
  group.setLastKey(L"!7_1");
  std::wstring key;
  EXPECT_FALSE(m_preparation.findLastLocalKey(group, key));
  EXPECT_EQ(zrtest::countLinesContaining(capture.messages(), L"ZrFsSyncStorageProvider not configured."), 1u);
  ZrFileInfo* version = group.getFileInfoByKey(L"!7_1");
  EXPECT_THROW(m_preparation.linkToStorageKey(path(L"Docs/a.txt"), group, *version, L"!7_1"), ZrStorageException);
}

// A conflict file made here starts a new chain, unless its base is a head
// made here (the conflict's first version, saved before a restart cut off
// the clearing of the mark): a second head of this computer would be refused
// by the group's check, for this edit and every later one, so it follows
// that head. A base made elsewhere is followed; an unknown one refused.
TEST_F(ZrFsUploadVersionPreparationTest, AConflictFileMadeHereStartsANewChainUnlessItsBaseIsAHeadMadeHere) {
  m_group.addGlobalFile(versionOf(kThisWorkspace, L"", L""), L"!7_1");
  m_group.addGlobalFile(versionOf(kThisWorkspace, L"!7_1", L""), L"!7_3");
  m_group.addGlobalFile(versionOf(kOtherWorkspace, L"", L""), L"!7_2");
  m_group.setLastKey(L"!7_2");
  m_record.setRecoFlags(ZrFsInfo::kDownloadNameConflict);
  std::wstring key;
  ASSERT_TRUE(m_preparation.createVersion(key, L"!7_1", m_record, m_group));
  EXPECT_TRUE(m_group.getFileInfoByKey(key.c_str())->getPreviousKey().empty());
  const std::wstring fresh = key;
  ASSERT_TRUE(m_preparation.createVersion(key, fresh, m_record, m_group));
  EXPECT_EQ(m_group.getFileInfoByKey(key.c_str())->getPreviousKey(), fresh);
  const ZrFileGroup::KeySet heads = ZrFileGroup::getHeadRevisions(m_group.getRecord());
  EXPECT_EQ(heads.count(fresh), 0u);
  EXPECT_EQ(heads.count(key), 1u);
  ASSERT_TRUE(m_preparation.createVersion(key, L"!7_2", m_record, m_group));
  EXPECT_EQ(m_group.getFileInfoByKey(key.c_str())->getPreviousKey(), L"!7_2");
  EXPECT_EQ(m_group.getFileInfoByKey(key.c_str())->getLastModified(), 1700000000);
  EXPECT_FALSE(m_preparation.createVersion(key, L"!7_5", m_record, m_group));
}

// A file that cannot be opened marks the version locked, logged once; the
// first link that works clears it. A file that is gone is said so.
TEST_F(ZrFsUploadVersionPreparationTest, ALockedFileIsMarkedOnceAndClearedWhenItLinks) {
  m_record.setFileKey(L"!7_1");
  ASSERT_EQ(m_db.saveFileRecord(m_record), DBS_SUCCESS);
  m_group.addGlobalFile(versionOf(kThisWorkspace, L"", L""), L"!7_1");
  std::wstring key;
  ASSERT_TRUE(m_preparation.createVersion(key, L"!7_1", m_record, m_group));
  ZrFileInfo& version = *m_group.getFileInfoByKey(key.c_str());

  const std::string file = m_dir.path("vol/Docs/a.txt");
  ASSERT_EQ(::rename(file.c_str(), m_dir.path("held").c_str()), 0);
  ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);  // a file the provider cannot read
  zrtest::LogCapture capture(zrGetLogger(L"fs.sync.upload.queue"), ZR_LOG_INFO);
  EXPECT_FALSE(m_preparation.linkAndSave(path(L"Docs/a.txt"), m_record, m_group, key));
  EXPECT_TRUE(version.isLockedByUser());
  EXPECT_FALSE(m_preparation.linkAndSave(path(L"Docs/a.txt"), m_record, m_group, key));
  EXPECT_TRUE(version.isLockedByUser());
  EXPECT_EQ(zrtest::countLinesContaining(capture.messages(), L"possibly locked by another app, retrying later"), 1u);
  EXPECT_TRUE(m_engine.saved.empty());
  EXPECT_EQ(stored()->getFileKey(), L"!7_1");

  ASSERT_EQ(::unlink(file.c_str()), 0);
  EXPECT_FALSE(m_preparation.linkAndSave(path(L"Docs/a.txt"), m_record, m_group, key));
  EXPECT_EQ(zrtest::countLinesContaining(capture.messages(), L"while linking a deleted file for /zr/1/f1:!7_101"), 1u);

  ASSERT_EQ(::rename(m_dir.path("held").c_str(), file.c_str()), 0);
  EXPECT_TRUE(m_preparation.linkAndSave(path(L"Docs/a.txt"), m_record, m_group, key));
  EXPECT_FALSE(version.isLockedByUser());
  EXPECT_EQ(zrtest::countLinesContaining(capture.messages(),
                                         L"Successfully linked a previously locked file for /zr/1/f1:!7_101"),
            1u);
}

// A failed save of the group is thrown, and the record keeps the mark that
// a version waits, with the new key, for reconciliation to pick up.
TEST_F(ZrFsUploadVersionPreparationTest, AFailedGroupSaveLeavesTheWaitingMark) {
  m_group.addGlobalFile(versionOf(kThisWorkspace, L"", L""), L"!7_1");
  m_record.setFileKey(L"!7_1");
  ASSERT_EQ(m_db.saveFileRecord(m_record), DBS_SUCCESS);
  std::wstring key;
  ASSERT_TRUE(m_preparation.createVersion(key, L"!7_1", m_record, m_group));
  m_engine.saveSucceeds = false;
  EXPECT_THROW(m_preparation.linkAndSave(path(L"Docs/a.txt"), m_record, m_group, key), ZrDatastoreException);
  EXPECT_EQ(stored()->getRecoFlags(), ZrFsInfo::kUploadPending);
  EXPECT_EQ(stored()->getFileKey(), key);
  EXPECT_THROW(m_preparation.linkAndSave(path(L"Docs/a.txt"), m_record, m_group, L"!7_404"), ZrDatastoreException);

  // A path on no known volume is not linked at all.
  m_disks.onUnmount(zr::fromSystemPath(m_dir.path("vol")));
  EXPECT_FALSE(m_preparation.linkAndSave(path(L"Docs/a.txt"), m_record, m_group, key));
}

}  // namespace
}  // namespace zrfsuploadversionpreparation_test
