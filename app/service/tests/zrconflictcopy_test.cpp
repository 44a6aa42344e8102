// Conflict resolution through the real nimbulark-service. Two computers of
// one user edit the same version of a file: the first computer's edit moves
// the file's head on; the second computer's edit, arriving later from its
// stale copy, is cut off the file's chain and carried into a new file beside
// it, named after the computer that made it. Nothing of the file or of
// other files is overwritten. Once the service holds the bytes of that edit,
// the copy holds them too, wherever the file has gone meanwhile.

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "dsid/zrdsid.h"
#include "dsobject/zrdatastoreobject.h"
#include "filegroup/zrfilegroup.h"
#include "filegroup/zrfileinfo.h"
#include "filegroup/zrfilekey.h"
#include "filehash/zrfilehash.h"
#include "folder/zrfolder.h"
#include "folder/zrfoldermembership.h"
#include "object/zrobjectmanager.h"
#include "query/zrcompop.h"
#include "query/zrquery.h"
#include "record/zrvalue.h"
#include "session/zrdatastoresession.h"
#include "test_support/zrchainedstoredfiles.h"
#include "test_support/zrqueryjournal.h"
#include "test_support/zrthreadedsuite.h"
#include "test_support/zrwaituntil.h"
#include "volume/zrvolume.h"
#include "zrfileclient.h"
#include "zrkingfisherobjecttypes.h"
#include "zrservicetestsupport.h"

namespace zrconflictcopy_test {
namespace {

using zrtest::kVersionKey;
using zrtest::recordPath;
using zrtest::tokenFor;

constexpr wchar_t kCopyName[] = L"report (from Office).doc";
constexpr uint64_t kEditSeed = 77;
constexpr int64_t kEditBytes = 5000;

// The paths of the records the service holds under the bucket with the
// display name.
std::vector<std::wstring> pathsNamed(ZrVolume& service, int32_t user, const std::wstring& name) {
  ZrDatastoreSession session(&service, nullptr);
  session.openWithSessionKey(tokenFor(user), 9);
  ZrQuery query(&session, zrtest::bucketPath(user), 0);
  query.setNotifyMask(ZrQuery::kDefaultNotifyMask);
  query.addTest(ZrObjectManager::instance().getFactory(L"ZrDatastoreObject").getObjectType(),
                std::make_unique<ZrEqualOp>("dn", ZrValue(name)));
  zrtest::QueryJournal journal(&session, zrtest::QueryJournal::Key::kPath);
  query.execute(&journal, ZrQuery::kDefaultNotifyMask);
  std::vector<std::wstring> paths;
  for (const std::wstring& entry : journal.journal()) {
    if (entry.rfind(L"u:", 0) == 0) paths.push_back(entry.substr(2));
  }
  session.close();
  return paths;
}

// How many files the service stores with exactly the bytes of the seed.
int storedCopies(const std::string& filesFolder, uint64_t seed, int64_t size) {
  int count = 0;
  std::error_code error;
  for (auto it = std::filesystem::recursive_directory_iterator(filesFolder, error);
       !error && it != std::filesystem::recursive_directory_iterator(); it.increment(error)) {
    if (it->is_regular_file(error) && zrtest::holdsBytes(it->path().string(), seed, size)) ++count;
  }
  return count;
}

class ZrServiceConflictCopyTest : public zrtest::TwoClientServiceTest {
 protected:
  static void SetUpTestSuite() {
    TwoClientServiceTest::SetUpTestSuite();
    zrRegisterKingfisherObjectTypes();
  }

  // The workspace record that names the second computer.
  ZrDsId saveOffice() {
    ZrDatastoreObject office;
    office.setDsId(recordPath(m_pusher->userId, L"office"));
    office.setName(L"Office");
    EXPECT_EQ(m_pusher->remote().remote().saveRecord(tokenFor(m_pusher->userId), office.getRecord(), 0), ZrVolume::OK);
    return office.getDsId();
  }
};

ZR_THREADED_SUITE(ZrServiceConflictCopyTest);

TEST_F(ZrServiceConflictCopyTest, AnotherComputersEditBecomesACopyBesideTheFile) {
  const int32_t user = m_pusher->userId;
  ZrVolume& service = m_pusher->remote().remote();
  const uint32_t first = m_pusher->remote().volume().getVolumeId();
  const uint32_t second = m_puller->remote().volume().getVolumeId();
  ASSERT_NE(first, second);

  // The second computer's workspace record names it.
  ZrDatastoreObject office;
  office.setDsId(recordPath(user, L"office"));
  office.setName(L"Office");
  ASSERT_EQ(service.saveRecord(tokenFor(user), office.getRecord(), 0), ZrVolume::OK);

  // The file, first version, then the first computer's edit.
  const std::wstring base = formatFileKey(first, 1);
  const std::wstring ownEdit = formatFileKey(first, 2);
  const std::wstring otherEdit = formatFileKey(second, 3);
  ZrFileGroup file;
  file.setDsId(recordPath(user, L"report"));
  file.setName(L"report.doc");
  file.getGlobalMap()[base].setTotalSize(10);
  file.setLastKey(base);
  ASSERT_EQ(m_pusher->publish(file), ZrVolume::OK);
  std::unique_ptr<ZrDatastoreObject> staleCopy = file.clone();
  auto& stale = dynamic_cast<ZrFileGroup&>(*staleCopy);
  file.getGlobalMap()[ownEdit].setTotalSize(11);
  file.getGlobalMap()[ownEdit].setPreviousKey(base);
  file.setLastKey(ownEdit);
  ASSERT_EQ(m_pusher->publish(file), ZrVolume::OK);

  // The second computer's edit of the first version, from its stale copy.
  ZrFileInfo edit{office.getDsId()};
  edit.setTotalSize(12);
  edit.setPreviousKey(base);
  stale.getGlobalMap()[otherEdit] = edit;
  stale.setLastKey(otherEdit);
  ASSERT_EQ(m_puller->publish(stale), ZrVolume::OK);

  std::vector<std::wstring> copies;
  ASSERT_TRUE(zrtest::waitUntil([&] {
    copies = pathsNamed(service, user, kCopyName);
    return !copies.empty();
  }));
  ASSERT_EQ(copies.size(), 1u);
  EXPECT_NE(copies[0], file.getDsId().getPath());

  // The file keeps the first computer's head; the other edit is cut off.
  std::unique_ptr<ZrFileGroup> kept = m_pusher->serviceObject<ZrFileGroup>(file.getDsId());
  ASSERT_NE(kept, nullptr);
  EXPECT_EQ(kept->getName(), L"report.doc");
  EXPECT_EQ(kept->getLastKey(), ownEdit);
  ASSERT_EQ(kept->getGlobalMap().count(otherEdit), 1u);
  EXPECT_EQ(kept->getGlobalMap().at(otherEdit).getPreviousKey(), L"!branch");
  EXPECT_EQ(kept->getGlobalMap().at(ownEdit).getPreviousKey(), base);

  // The copy holds the other edit alone, as a replica of the file's version.
  std::unique_ptr<ZrFileGroup> copy = m_pusher->serviceObject<ZrFileGroup>(ZrDsId(copies[0]));
  ASSERT_NE(copy, nullptr);
  ASSERT_EQ(copy->getGlobalMap().size(), 1u);
  const ZrFileInfo& replica = copy->getGlobalMap().begin()->second;
  EXPECT_EQ(copy->getGlobalMap().begin()->first, otherEdit);
  EXPECT_EQ(replica.getSourceDsId().getPath(), file.getDsId().getPath());
  EXPECT_EQ(replica.getPreviousKey(), L"");
  EXPECT_EQ(replica.getTotalSize(), 12);

  // The workspace record is untouched.
  std::unique_ptr<ZrDatastoreObject> workspace = m_pusher->serviceObject<ZrDatastoreObject>(office.getDsId());
  ASSERT_NE(workspace, nullptr);
  EXPECT_EQ(workspace->getName(), L"Office");
}

// The second computer's edit loses while its bytes are still on their way:
// the copy waits for them and holds them once the service has them.
TEST_F(ZrServiceConflictCopyTest, TheCopyHoldsTheBytesOfTheEditThatLost) {
  const int32_t user = m_pusher->userId;
  ZrVolume& service = m_pusher->remote().remote();
  const uint32_t first = m_pusher->remote().volume().getVolumeId();
  const ZrDsId office = saveOffice();

  // The second computer's edit is the version kVersionKey (volume 1).
  std::unique_ptr<ZrFileGroup> edited = m_puller->storeVersion(L"report", kEditSeed, kEditBytes);
  ASSERT_NE(static_cast<uint32_t>(1), first);
  const std::wstring base = formatFileKey(first, 1);
  ZrFileGroup file;
  file.setDsId(edited->getDsId());
  file.setName(L"report.doc");
  file.getGlobalMap()[base].setTotalSize(10);
  file.setLastKey(base);
  ASSERT_EQ(m_pusher->publish(file), ZrVolume::OK);
  std::unique_ptr<ZrDatastoreObject> staleCopy = file.clone();
  auto& stale = dynamic_cast<ZrFileGroup&>(*staleCopy);
  const std::wstring ownEdit = formatFileKey(first, 2);
  file.getGlobalMap()[ownEdit].setTotalSize(11);
  file.getGlobalMap()[ownEdit].setPreviousKey(base);
  file.setLastKey(ownEdit);
  ASSERT_EQ(m_pusher->publish(file), ZrVolume::OK);

  const ZrFileInfo& stored = edited->getGlobalMap()[kVersionKey];
  ZrFileInfo edit{office};
  edit.setTotalSize(stored.getTotalSize());
  edit.setLocalSize(stored.getLocalSize());
  edit.setStorageKey(stored.getStorageKey());
  edit.setStorageClass(stored.getStorageClass());
  edit.setHaveLocalCopy(true);
  edit.setFileHashEx(stored.getFileHashEx());
  edit.setPreviousKey(base);
  stale.getGlobalMap()[kVersionKey] = edit;
  stale.setLastKey(kVersionKey);
  ASSERT_EQ(m_puller->publish(stale), ZrVolume::OK);
  std::vector<std::wstring> copies;
  ASSERT_TRUE(zrtest::waitUntil([&] {
    copies = pathsNamed(service, user, kCopyName);
    return !copies.empty();
  }));
  const ZrDsId copyId(copies[0]);
  std::unique_ptr<ZrFileGroup> copy = m_pusher->serviceObject<ZrFileGroup>(copyId);
  ASSERT_NE(copy, nullptr);
  ASSERT_EQ(copy->getGlobalMap().count(kVersionKey), 1u);
  EXPECT_FALSE(copy->getGlobalMap().at(kVersionKey).isPresentOnServer());

  // The bytes of the edit reach the file's cut-off version, then the copy.
  std::unique_ptr<ZrFileHash> hash;
  if (const auto* root = dynamic_cast<const ZrFileHash*>(edit.getFileHashEx())) hash = root->clone();
  m_puller->channel().initiateUpload(file.getDsId(), kVersionKey, std::make_unique<ZrFileInfo>(edit), std::move(hash));
  ASSERT_TRUE(m_puller->outcomes.waitFor(1));
  ASSERT_EQ(m_puller->outcomes.completed(), 1u);
  ASSERT_TRUE(zrtest::waitUntil([&] {
    copy = m_pusher->serviceObject<ZrFileGroup>(copyId);
    return copy != nullptr && copy->getGlobalMap().count(kVersionKey) == 1 &&
           copy->getGlobalMap().at(kVersionKey).isPresentOnServer();
  }));
  const ZrFileInfo& filled = copy->getGlobalMap().at(kVersionKey);
  EXPECT_EQ(filled.getTotalSize(), kEditBytes);
  EXPECT_EQ(filled.getSourceDsId().getPath(), file.getDsId().getPath());
  // Stored twice: as the file's version and as the copy's.
  EXPECT_EQ(storedCopies(m_service.dataFolder() + "/files", kEditSeed, kEditBytes), 2);

  // The copy is downloaded like any stored version.
  std::unique_ptr<ZrFileGroup> fetched = m_pusher->fetch(copyId);
  ASSERT_NE(fetched, nullptr);
  zrtest::Downloads downloads;
  m_pusher->channel().downloadFromServer(std::move(fetched), kVersionKey);
  ASSERT_TRUE(downloads.waitFor(1));
  EXPECT_EQ(downloads.completed(), 1u);
  EXPECT_TRUE(downloads.failed().empty());
  EXPECT_TRUE(zrtest::holdsBytes(zrtest::pathOfKey(m_pusher->storedKey(copyId)), kEditSeed, kEditBytes));
}

// The second computer's edit loses, and the file then moves to another
// folder, across a restart of the service, before the edit's bytes arrive.
// The copy the service made stays where the file was and still gets the
// bytes; a replica of the same version the user saved there itself gets
// none, since the file no longer lies in that folder.
TEST_F(ZrServiceConflictCopyTest, TheCopyGetsTheBytesOfTheEditThatLostAfterTheFileMovedAway) {
  const int32_t user = m_pusher->userId;
  const uint32_t first = m_pusher->remote().volume().getVolumeId();
  ASSERT_NE(static_cast<uint32_t>(1), first);
  const ZrDsId office = saveOffice();
  const ZrDsId desk = recordPath(user, L"desk");
  const ZrDsId archive = recordPath(user, L"archive");
  for (const ZrDsId& id : {desk, archive}) {
    ZrFolder folder;
    folder.setDsId(id);
    folder.setName(id.getUniquePart());
    ASSERT_EQ(m_pusher->remote().remote().saveRecord(tokenFor(user), folder.getRecord(), 0), ZrVolume::OK);
  }

  std::unique_ptr<ZrFileGroup> edited = m_puller->storeVersion(L"report", kEditSeed, kEditBytes);
  const std::wstring base = formatFileKey(first, 1);
  ZrFileGroup file;
  file.setDsId(edited->getDsId());
  file.setName(L"report.doc");
  addFileFolderMembership(file, desk);
  file.getGlobalMap()[base].setTotalSize(10);
  file.setLastKey(base);
  ASSERT_EQ(m_pusher->publish(file), ZrVolume::OK);
  std::unique_ptr<ZrDatastoreObject> staleCopy = file.clone();
  auto& stale = dynamic_cast<ZrFileGroup&>(*staleCopy);
  const std::wstring ownEdit = formatFileKey(first, 2);
  file.getGlobalMap()[ownEdit].setTotalSize(11);
  file.getGlobalMap()[ownEdit].setPreviousKey(base);
  file.setLastKey(ownEdit);
  ASSERT_EQ(m_pusher->publish(file), ZrVolume::OK);
  const ZrFileInfo& stored = edited->getGlobalMap()[kVersionKey];
  ZrFileInfo edit{office};
  edit.setTotalSize(stored.getTotalSize());
  edit.setLocalSize(stored.getLocalSize());
  edit.setStorageKey(stored.getStorageKey());
  edit.setStorageClass(stored.getStorageClass());
  edit.setHaveLocalCopy(true);
  edit.setFileHashEx(stored.getFileHashEx());
  edit.setPreviousKey(base);
  stale.getGlobalMap()[kVersionKey] = edit;
  stale.setLastKey(kVersionKey);
  ASSERT_EQ(m_puller->publish(stale), ZrVolume::OK);
  std::vector<std::wstring> copies;
  ASSERT_TRUE(zrtest::waitUntil([&] {
    copies = pathsNamed(m_pusher->remote().remote(), user, kCopyName);
    return !copies.empty();
  }));
  const ZrDsId copyId(copies[0]);
  std::unique_ptr<ZrFileGroup> copy = m_pusher->serviceObject<ZrFileGroup>(copyId);
  ASSERT_NE(copy, nullptr);
  ASSERT_NE(copy->findMembership(desk, ZrFolder::kFileFolderVector, false), nullptr);

  // The user's own replica of the edit, beside the copy.
  const ZrDsId mine = recordPath(user, L"mine");
  {
    ZrFileGroup replica;
    replica.setDsId(mine);
    replica.setName(L"mine.doc");
    addFileFolderMembership(replica, desk);
    ZrFileInfo version;
    version.setTotalSize(kEditBytes);
    version.setSourceDsId(file.getDsId());
    replica.addGlobalFile(version, kVersionKey);
    replica.setLastKey(kVersionKey);
    ASSERT_EQ(m_pusher->remote().remote().saveRecord(tokenFor(user), replica.getRecord(), 0), ZrVolume::OK);
  }
  // The entry of the file's cut-off version for a replica: 1 copied, 0
  // owed, -1 none.
  auto entry = [&](const ZrDsId& replica) {
    std::unique_ptr<ZrFileGroup> group = m_pusher->serviceObject<ZrFileGroup>(file.getDsId());
    const ZrFileInfo* version = group ? group->getFileInfoByKey(kVersionKey) : nullptr;
    if (version == nullptr) return -1;
    const auto found = version->getCopyDestinations().find(replica.getPath());
    if (found == version->getCopyDestinations().end()) return -1;
    return found->second ? 1 : 0;
  };
  ASSERT_TRUE(zrtest::waitUntil([&] { return entry(copyId) == 0 && entry(mine) == 0; }));

  // The service restarts; the file moves to the archive.
  m_pusher.reset();
  m_puller.reset();
  m_stores.reset();
  expectCleanStop(m_service);
  ASSERT_NO_FATAL_FAILURE(startService(m_service));
  m_pusher = std::make_unique<zrtest::FileClient>(m_service, m_password, m_dir.path("pusher"));
  m_puller = std::make_unique<zrtest::FileClient>(m_service, m_password, m_dir.path("puller"));
  m_stores = std::make_unique<zrtest::ChainedStoredFiles>(m_pusher->storage(), m_puller->storage());
  m_stores->install();
  ASSERT_NO_FATAL_FAILURE(m_pusher->open());
  ASSERT_NO_FATAL_FAILURE(m_puller->open());
  std::unique_ptr<ZrFileGroup> moved = m_pusher->serviceObject<ZrFileGroup>(file.getDsId());
  ASSERT_NE(moved, nullptr);
  moveFileFolderMembership(*moved, desk, archive);
  ASSERT_EQ(m_pusher->remote().remote().saveRecord(tokenFor(user), moved->getRecord(), 0), ZrVolume::OK);

  std::unique_ptr<ZrFileHash> hash;
  if (const auto* root = dynamic_cast<const ZrFileHash*>(edit.getFileHashEx())) hash = root->clone();
  m_puller->channel().initiateUpload(file.getDsId(), kVersionKey, std::make_unique<ZrFileInfo>(edit), std::move(hash));
  ASSERT_TRUE(m_puller->outcomes.waitFor(1));
  ASSERT_EQ(m_puller->outcomes.completed(), 1u);
  ASSERT_TRUE(zrtest::waitUntil([&] { return entry(copyId) == 1 && entry(mine) == -1; }))
      << "copy " << entry(copyId) << ", own replica " << entry(mine);
  copy = m_pusher->serviceObject<ZrFileGroup>(copyId);
  ASSERT_NE(copy, nullptr);
  ASSERT_EQ(copy->getGlobalMap().count(kVersionKey), 1u);
  EXPECT_TRUE(copy->getGlobalMap().at(kVersionKey).isPresentOnServer());
  EXPECT_EQ(copy->getGlobalMap().at(kVersionKey).getTotalSize(), kEditBytes);
  std::unique_ptr<ZrFileGroup> refused = m_pusher->serviceObject<ZrFileGroup>(mine);
  ASSERT_NE(refused, nullptr);
  ASSERT_EQ(refused->getGlobalMap().count(kVersionKey), 1u);
  EXPECT_FALSE(refused->getGlobalMap().at(kVersionKey).hasLocalCopy());
  EXPECT_EQ(refused->getGlobalMap().at(kVersionKey).getStorageKey(), L"");
  // Stored twice: as the file's version and as the copy's.
  EXPECT_EQ(storedCopies(m_service.dataFolder() + "/files", kEditSeed, kEditBytes), 2);

  std::unique_ptr<ZrFileGroup> fetched = m_pusher->fetch(copyId);
  ASSERT_NE(fetched, nullptr);
  zrtest::Downloads downloads;
  m_pusher->channel().downloadFromServer(std::move(fetched), kVersionKey);
  ASSERT_TRUE(downloads.waitFor(1));
  EXPECT_EQ(downloads.completed(), 1u);
  EXPECT_TRUE(downloads.failed().empty());
  EXPECT_TRUE(zrtest::holdsBytes(zrtest::pathOfKey(m_pusher->storedKey(copyId)), kEditSeed, kEditBytes));
}

}  // namespace
}  // namespace zrconflictcopy_test
