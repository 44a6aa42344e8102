// A folder one user shares with another, through the real
// nimbulark-service: the owner's records and files live in the owner's
// bucket, and the access list the service writes grants the other user
// rights on the folder. Asked by id, a user never granted the folder
// neither reads nor changes its records, nor reads or pushes the bytes of
// its files; a read-only grant adds reading and nothing else. A user who
// may write into the folder puts nothing into another folder of the owner,
// and gets no bytes copied into the folder from a file of the owner's that
// lies elsewhere. What was refused stays the owner's, whole.

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "acl/zracl.h"
#include "dsid/zrdsid.h"
#include "dsobject/zrdatastoreobject.h"
#include "filegroup/zrfilegroup.h"
#include "filegroup/zrfileinfo.h"
#include "filehash/zrfilehash.h"
#include "folder/zrfolder.h"
#include "folder/zrfoldermembership.h"
#include "localvolume/zrlocalvolumeaccess.h"
#include "login/zrauthtoken.h"
#include "record/zrrecord.h"
#include "remotevolume/zrremotevolume.h"
#include "test_support/zrchainedstoredfiles.h"
#include "test_support/zrthreadedsuite.h"
#include "test_support/zrwaituntil.h"
#include "text/zrunicode.h"
#include "volume/zrvolume.h"
#include "zrfileclient.h"
#include "zrkingfisherobjecttypes.h"
#include "zrremoteclient.h"
#include "zrserviceprocess.h"
#include "zrservicetestsupport.h"

namespace zrsharedfolder_test {
namespace {

using zrtest::FileClient;
using zrtest::recordPath;
using zrtest::RemoteClient;
using zrtest::tokenFor;
using zrtest::waitUntil;

using zrtest::kAdminPassword;
using zrtest::kAdminUser;
using zrtest::kOtherPassword;
using zrtest::kOtherUser;
constexpr uint32_t kRead = ZrLocalVolumeAccess::kRead;
constexpr uint32_t kReadWrite = ZrLocalVolumeAccess::kRead | ZrLocalVolumeAccess::kWrite;

class ZrServiceSharedFolderTest : public zrtest::ServiceTestBase {
 protected:
  static void SetUpTestSuite() {
    ServiceTestBase::SetUpTestSuite();
    zrRegisterKingfisherObjectTypes();
  }

  void SetUp() override {
    std::string password;
    ASSERT_NO_FATAL_FAILURE(configureWithOtherAndAdmin(m_service, password));
    ASSERT_NO_FATAL_FAILURE(startService(m_service));
    m_owner = std::make_unique<FileClient>(m_service, password, m_dir.path("owner"));
    m_other = std::make_unique<FileClient>(m_service, kOtherPassword, m_dir.path("other"), "", kOtherUser);
    m_stores = std::make_unique<zrtest::ChainedStoredFiles>(m_owner->storage(), m_other->storage());
    m_stores->install();
    ASSERT_NO_FATAL_FAILURE(m_owner->open());
    ASSERT_NO_FATAL_FAILURE(m_other->open());
    m_admin = std::make_unique<RemoteClient>(m_service, kAdminUser, kAdminPassword);
    ASSERT_TRUE(waitUntil([&] { return m_admin->allOpen() && m_admin->userId() > 0; })) << m_service.stderrText();
    m_me = m_owner->userId;
    m_them = m_other->userId;
    m_super.setUserId(m_admin->userId());
    m_super.setRoles(ZrAuthToken::kSuperUserRole);
  }
  void TearDown() override {
    m_admin.reset();
    m_owner.reset();
    m_other.reset();
    m_stores.reset();
  }

  int32_t saveAs(FileClient& client, ZrRecord record) {
    return client.remote().remote().saveRecord(tokenFor(client.userId), record, 0);
  }
  int32_t saveFolder(const std::wstring& leaf, const std::wstring& name) {
    ZrFolder folder;
    folder.setDsId(recordPath(m_me, leaf));
    folder.setName(name);
    return saveAs(*m_owner, folder.getRecord());
  }
  ZrRecord file(const std::wstring& leaf, const std::wstring& name, const std::wstring& parent) const {
    ZrFileGroup group;
    group.setDsId(recordPath(m_me, leaf));
    group.setName(name);
    addFileFolderMembership(group, recordPath(m_me, parent));
    ZrFileInfo version;
    version.setTotalSize(10);
    version.setLastModified(1'700'000'000);
    group.addGlobalFile(version, zrtest::kVersionKey);
    group.setLastKey(zrtest::kVersionKey);
    return group.getRecord();
  }
  // The service writes the owner's access list for the other user as a
  // super user: the folder's members (and the folder itself) with rights.
  int32_t grant(const std::wstring& leaf, uint32_t rights) {
    ZrAcl acl;
    acl.setDsId(ZrAcl::getAclDsId(m_me, std::to_wstring(m_them)));
    acl.setElement(ZrAcl::AclElem(recordPath(m_me, leaf), ZrFolder::kFileFolderVector, rights, rights, 0));
    acl.setElement(ZrAcl::AclElem(recordPath(m_me, leaf), ZrAcl::kSelf, rights, rights, 0));
    return m_admin->remote().saveRecord(m_super, acl.getRecord(), 0);
  }
  // A group of the owner in the folder holding version kVersionKey of the
  // given bytes in the owner's store, saved on the service, not pushed.
  std::unique_ptr<ZrFileGroup> ownerVersion(const std::wstring& leaf, uint64_t seed, int64_t size) {
    std::unique_ptr<ZrFileGroup> group = m_owner->storeVersion(leaf, seed, size);
    group->setName(leaf + L".bin");
    addFileFolderMembership(*group, recordPath(m_me, L"projects"));
    if (m_owner->publish(*group) != ZrVolume::OK) return nullptr;
    return group;
  }
  // The client pushes the bytes of source's version for the group at path;
  // false when the reports did not reach count.
  static bool push(FileClient& client, const ZrDsId& path, ZrFileGroup& source, size_t count) {
    const ZrFileInfo* version = source.getFileInfoByKey(zrtest::kVersionKey);
    if (version == nullptr) return false;
    client.channel().initiateUpload(path, zrtest::kVersionKey, std::make_unique<ZrFileInfo>(*version),
                                    dynamic_cast<const ZrFileHash*>(version->getFileHashEx())->clone());
    return client.outcomes.waitForReports(count);
  }
  std::wstring serviceName(const std::wstring& leaf) {
    std::unique_ptr<ZrRecord> record;
    if (m_owner->remote().remote().getRecord(tokenFor(m_me), recordPath(m_me, leaf), record) != ZrVolume::OK ||
        !record) {
      return L"";
    }
    std::unique_ptr<ZrDatastoreObject> object = ZrDatastoreObject::createFromRecord(std::move(record));
    return object ? object->getName() : L"";
  }

  zrtest::TempDir m_dir;
  zrtest::ServiceProcess m_service;
  std::unique_ptr<FileClient> m_owner;
  std::unique_ptr<FileClient> m_other;
  std::unique_ptr<zrtest::ChainedStoredFiles> m_stores;
  std::unique_ptr<RemoteClient> m_admin;
  int32_t m_me = -1;
  int32_t m_them = -1;
  ZrAuthToken m_super;
};

ZR_THREADED_SUITE(ZrServiceSharedFolderTest);

// Each request of the other user by id, first without any grant, then with
// a read-only grant on the folder: reads of the folder's records are taken
// only with the grant, every write is refused either way, and a private
// file of the owner is never read. The owner's records stay as they were.
TEST_F(ZrServiceSharedFolderTest, ByIdAUserReadsTheFolderOnlyWithAGrantAndNeverWritesItWithAReadOnlyOne) {
  ASSERT_EQ(saveFolder(L"projects", L"Projects"), ZrVolume::OK);
  ASSERT_EQ(saveFolder(L"private", L"Private"), ZrVolume::OK);
  ASSERT_EQ(saveAs(*m_owner, file(L"plan", L"plan.txt", L"projects")), ZrVolume::OK);
  ASSERT_EQ(saveAs(*m_owner, file(L"salary", L"salary.txt", L"private")), ZrVolume::OK);

  RemoteClient& other = m_other->remote();
  const ZrAuthToken them = tokenFor(m_them);
  auto read = [&](const wchar_t* leaf) {
    std::unique_ptr<ZrRecord> record;
    return other.remote().getRecord(them, recordPath(m_me, leaf), record);
  };
  struct Case {
    const char* name;
    std::function<int32_t()> request;
    bool write;
    bool ownersPrivate;
  };
  const std::vector<Case> cases = {
      {"read the file", [&] { return read(L"plan"); }, false, false},
      {"read the folder", [&] { return read(L"projects"); }, false, false},
      {"read the private file", [&] { return read(L"salary"); }, false, true},
      {"rename the file", [&] { return saveAs(*m_other, file(L"plan", L"theirs.txt", L"projects")); }, true, false},
      {"rename the folder",
       [&] {
         ZrFolder folder;
         folder.setDsId(recordPath(m_me, L"projects"));
         folder.setName(L"Theirs");
         return saveAs(*m_other, folder.getRecord());
       },
       true, false},
      {"add a file", [&] { return saveAs(*m_other, file(L"added", L"added.txt", L"projects")); }, true, false},
      {"remove the file", [&] { return other.remote().removeRecord(them, recordPath(m_me, L"plan"), 0, 0); }, true,
       false},
      {"remove the private file", [&] { return other.remote().removeRecord(them, recordPath(m_me, L"salary"), 0, 0); },
       true, true},
  };
  for (const uint32_t rights : {0u, kRead}) {
    SCOPED_TRACE(rights == 0 ? "never granted" : "granted reading");
    if (rights != 0) {
      ASSERT_EQ(grant(L"projects", rights), ZrVolume::OK);
    }
    int refused = 0;
    int taken = 0;
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      const int32_t status = c.request();
      const bool allowed = rights != 0 && !c.write && !c.ownersPrivate;
      EXPECT_EQ(status, allowed ? ZrVolume::OK : ZrVolume::ACCESS_DENIED);
      ++(status == ZrVolume::OK ? taken : refused);
    }
    EXPECT_EQ(taken, rights == 0 ? 0 : 2);
    EXPECT_EQ(refused, static_cast<int>(cases.size()) - taken);
    EXPECT_EQ(serviceName(L"plan"), L"plan.txt");
    EXPECT_EQ(serviceName(L"projects"), L"Projects");
    EXPECT_EQ(serviceName(L"salary"), L"salary.txt");
    EXPECT_EQ(serviceName(L"added"), L"");
  }
}

// The bytes of the folder's files: a user never granted the folder does not
// download a version the owner pushed, and neither that user nor one
// granted reading pushes bytes of its own for a version the owner has not
// pushed yet. The owner's own push then stores the owner's bytes.
TEST_F(ZrServiceSharedFolderTest, ByIdAUserWithoutWriteNeverPushesAndWithoutReadNeverDownloadsTheFolderFiles) {
  constexpr int64_t kSize = 4096;
  constexpr uint64_t kOwnerSeed = 11;
  ASSERT_EQ(saveFolder(L"projects", L"Projects"), ZrVolume::OK);
  zrtest::Downloads downloads;

  // A version the owner pushed.
  std::unique_ptr<ZrFileGroup> pushed = ownerVersion(L"pushed", kOwnerSeed, kSize);
  ASSERT_NE(pushed, nullptr);
  ASSERT_TRUE(push(*m_owner, pushed->getDsId(), *pushed, 1));
  ASSERT_EQ(m_owner->outcomes.completed(), 1u);
  std::unique_ptr<ZrFileGroup> onService = m_owner->serviceObject<ZrFileGroup>(pushed->getDsId());
  ASSERT_NE(onService, nullptr);
  const std::wstring ownerKey = onService->getGlobalMap()[zrtest::kVersionKey].getStorageKey();
  ASSERT_TRUE(zrtest::holdsBytes(zrtest::pathOfKey(ownerKey), kOwnerSeed, kSize));
  m_other->channel().downloadFromServer(std::move(onService), zrtest::kVersionKey);
  ASSERT_TRUE(downloads.waitFor(1));
  EXPECT_EQ(downloads.completed(), 0u);
  EXPECT_EQ(downloads.failed().count(pushed->getDsId()), 1u);

  // A version the owner saved and has not pushed: the other user's bytes of
  // the same size, with their own hash, are pushed for it.
  std::unique_ptr<ZrFileGroup> waiting = ownerVersion(L"waiting", kOwnerSeed + 1, kSize);
  ASSERT_NE(waiting, nullptr);
  size_t pushes = 0;
  for (const uint32_t rights : {0u, kRead}) {
    SCOPED_TRACE(rights == 0 ? "never granted" : "granted reading");
    if (rights != 0) {
      ASSERT_EQ(grant(L"projects", rights), ZrVolume::OK);
    }
    std::unique_ptr<ZrFileGroup> theirs = m_other->storeVersion(L"theirs" + std::to_wstring(rights), 99, kSize);
    ASSERT_TRUE(push(*m_other, waiting->getDsId(), *theirs, ++pushes));
    EXPECT_EQ(m_other->outcomes.completed(), 0u);
    std::unique_ptr<ZrFileGroup> stored = m_owner->serviceObject<ZrFileGroup>(waiting->getDsId());
    ASSERT_NE(stored, nullptr);
    EXPECT_FALSE(stored->getGlobalMap()[zrtest::kVersionKey].isPresentOnServer());
  }
  ASSERT_TRUE(push(*m_owner, waiting->getDsId(), *waiting, 2));
  EXPECT_EQ(m_owner->outcomes.completed(), 2u);
  std::unique_ptr<ZrFileGroup> stored = m_owner->serviceObject<ZrFileGroup>(waiting->getDsId());
  ASSERT_NE(stored, nullptr);
  const ZrFileInfo& version = stored->getGlobalMap()[zrtest::kVersionKey];
  EXPECT_TRUE(version.isPresentOnServer());
  EXPECT_TRUE(zrtest::holdsBytes(zrtest::pathOfKey(version.getStorageKey()), kOwnerSeed + 1, kSize));
}

// A user who may write into the shared folder writes the folder's files
// (into its gallery and graveyard too), and only there: a file that is
// also, or instead, a member of the owner's private folder is refused, new
// or saved over the owner's file, and the private folder gains nothing.
TEST_F(ZrServiceSharedFolderTest, AWriterOfTheSharedFolderPutsNoFileIntoAFolderItMayNotWrite) {
  ASSERT_EQ(saveFolder(L"projects", L"Projects"), ZrVolume::OK);
  ASSERT_EQ(saveFolder(L"private", L"Private"), ZrVolume::OK);
  ASSERT_EQ(saveAs(*m_owner, file(L"plan", L"plan.txt", L"projects")), ZrVolume::OK);
  ASSERT_EQ(grant(L"projects", kReadWrite), ZrVolume::OK);
  const ZrDsId projects = recordPath(m_me, L"projects");
  const ZrDsId privateFolder = recordPath(m_me, L"private");

  // The owner's file as the other user reads it, changed by change.
  auto edited = [&](const std::function<void(ZrDatastoreObject&)>& change) {
    std::unique_ptr<ZrRecord> record;
    EXPECT_EQ(m_other->remote().remote().getRecord(tokenFor(m_them), recordPath(m_me, L"plan"), record), ZrVolume::OK);
    std::unique_ptr<ZrDatastoreObject> object = ZrDatastoreObject::createFromRecord(std::move(record));
    if (!object) return ZrRecord();
    change(*object);
    return object->getRecord();
  };
  struct Case {
    const char* name;
    std::function<ZrRecord()> record;
    int32_t status;
  };
  const std::vector<Case> cases = {
      {"a new file in both folders",
       [&] {
         const ZrRecord both = file(L"both", L"both.txt", L"projects");
         std::unique_ptr<ZrDatastoreObject> object = ZrDatastoreObject::createFromRecord(&both);
         object->addMembership(ZrFolder::kFileFolderVector, privateFolder, 0, false);
         return object->getRecord();
       },
       ZrVolume::ACCESS_DENIED},
      {"the owner's file also in the private folder",
       [&] {
         return edited([&](ZrDatastoreObject& object) {
           object.addMembership(ZrFolder::kFileFolderVector, privateFolder, 0, false);
         });
       },
       ZrVolume::ACCESS_DENIED},
      {"the owner's file moved into the private folder",
       [&] {
         return edited([&](ZrDatastoreObject& object) { moveFileFolderMembership(object, projects, privateFolder); });
       },
       ZrVolume::ACCESS_DENIED},
      {"the owner's file renamed",
       [&] { return edited([](ZrDatastoreObject& object) { object.setName(L"plan v2.txt"); }); }, ZrVolume::OK},
      {"a new file in the shared folder and its gallery",
       [&] {
         const ZrRecord added = file(L"added", L"added.txt", L"projects");
         std::unique_ptr<ZrDatastoreObject> object = ZrDatastoreObject::createFromRecord(&added);
         object->addMembership(ZrFolder::kGalleryVector, projects, 0, true);
         return object->getRecord();
       },
       ZrVolume::OK},
      {"the owner's file moved to the shared folder's graveyard",
       [&] { return edited([](ZrDatastoreObject& object) { moveToGraveyard(object); }); }, ZrVolume::OK},
  };
  int refused = 0;
  int taken = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int32_t status = saveAs(*m_other, c.record());
    EXPECT_EQ(status, c.status);
    ++(status == ZrVolume::OK ? taken : refused);
  }
  EXPECT_EQ(taken, 3);
  EXPECT_EQ(refused, 3);
  EXPECT_EQ(serviceName(L"both"), L"");
  EXPECT_EQ(serviceName(L"plan"), L"plan v2.txt");
  EXPECT_EQ(serviceName(L"added"), L"added.txt");
  // The owner's file went to the shared folder's graveyard, and nowhere
  // else.
  std::unique_ptr<ZrFileGroup> plan = m_owner->serviceObject<ZrFileGroup>(recordPath(m_me, L"plan"));
  ASSERT_NE(plan, nullptr);
  EXPECT_NE(plan->findMembership(projects, ZrFolder::kGraveyardVector, false), nullptr);
  EXPECT_EQ(plan->findMembership(privateFolder, ZrFolder::kFileFolderVector, false), nullptr);
}

// A replica holds no bytes of its own: once the bytes of the group it names
// are stored, the service copies them to it. A user who may write into the
// shared folder saves there replicas of two files of the owner it may read;
// the owner then moves one of them into a private folder and pushes the
// bytes of both. The moved file's bytes are copied into the shared folder
// neither when they arrive nor when the replica is saved again; the
// replicas beside their source are filled.
TEST_F(ZrServiceSharedFolderTest, AReplicaIsFilledOnlyFromASourceEveryReaderOfItsFolderMayRead) {
  constexpr int64_t kSize = 4096;
  constexpr uint64_t kPlanSeed = 21;
  constexpr uint64_t kSalarySeed = 22;
  ASSERT_EQ(saveFolder(L"projects", L"Projects"), ZrVolume::OK);
  ASSERT_EQ(saveFolder(L"private", L"Private"), ZrVolume::OK);
  ASSERT_EQ(grant(L"projects", kReadWrite), ZrVolume::OK);
  const ZrDsId projects = recordPath(m_me, L"projects");
  std::unique_ptr<ZrFileGroup> plan = ownerVersion(L"plan", kPlanSeed, kSize);
  std::unique_ptr<ZrFileGroup> salary = ownerVersion(L"salary", kSalarySeed, kSize);
  ASSERT_NE(plan, nullptr);
  ASSERT_NE(salary, nullptr);

  // The other user's replica in the shared folder of an owner's file.
  auto replica = [&](const std::wstring& leaf, const ZrDsId& source) {
    ZrFileGroup group;
    group.setDsId(recordPath(m_me, leaf));
    group.setName(leaf + L".bin");
    addFileFolderMembership(group, projects);
    ZrFileInfo version;
    version.setTotalSize(kSize);
    version.setSourceDsId(source);
    group.addGlobalFile(version, zrtest::kVersionKey);
    group.setLastKey(zrtest::kVersionKey);
    return group.getRecord();
  };
  // The version of the owner's group as the service holds it.
  auto stored = [&](const std::wstring& leaf) {
    std::unique_ptr<ZrFileGroup> group = m_owner->serviceObject<ZrFileGroup>(recordPath(m_me, leaf));
    const ZrFileInfo* version = group ? group->getFileInfoByKey(zrtest::kVersionKey) : nullptr;
    return version != nullptr ? std::make_unique<ZrFileInfo>(*version) : nullptr;
  };
  auto filled = [&](const std::wstring& leaf) {
    std::unique_ptr<ZrFileInfo> version = stored(leaf);
    return version != nullptr && version->isPresentOnServer();
  };
  // The entry of the source's version for the replica: 1 copied, 0 owed,
  // -1 none.
  auto entry = [&](const std::wstring& source, const std::wstring& leaf) {
    std::unique_ptr<ZrFileInfo> version = stored(source);
    if (version == nullptr) return -1;
    const auto found = version->getCopyDestinations().find(recordPath(m_me, leaf).getPath());
    if (found == version->getCopyDestinations().end()) return -1;
    return found->second ? 1 : 0;
  };
  ASSERT_EQ(saveAs(*m_other, replica(L"leak", salary->getDsId())), ZrVolume::OK);
  ASSERT_EQ(saveAs(*m_other, replica(L"fair", plan->getDsId())), ZrVolume::OK);
  // Both sources owe their copies while their bytes are on their way.
  ASSERT_TRUE(waitUntil([&] { return entry(L"salary", L"leak") == 0 && entry(L"plan", L"fair") == 0; }));

  std::unique_ptr<ZrFileGroup> moved = m_owner->serviceObject<ZrFileGroup>(salary->getDsId());
  ASSERT_NE(moved, nullptr);
  moveFileFolderMembership(*moved, projects, recordPath(m_me, L"private"));
  ASSERT_EQ(saveAs(*m_owner, moved->getRecord()), ZrVolume::OK);
  ASSERT_TRUE(push(*m_owner, salary->getDsId(), *salary, 1));
  ASSERT_TRUE(push(*m_owner, plan->getDsId(), *plan, 2));
  ASSERT_EQ(m_owner->outcomes.completed(), 2u);
  // Settled: the copy made and noted at its source, the refused one dropped.
  ASSERT_TRUE(
      waitUntil([&] { return filled(L"fair") && entry(L"plan", L"fair") != 0 && entry(L"salary", L"leak") != 0; }));
  EXPECT_EQ(entry(L"plan", L"fair"), 1);
  EXPECT_EQ(entry(L"salary", L"leak"), -1);

  // The replica saved again (renamed) is looked at afresh: still refused.
  // A replica of the file still beside it, saved after it, is filled.
  std::unique_ptr<ZrRecord> record;
  ASSERT_EQ(m_other->remote().remote().getRecord(tokenFor(m_them), recordPath(m_me, L"leak"), record), ZrVolume::OK);
  std::unique_ptr<ZrDatastoreObject> renamed = ZrDatastoreObject::createFromRecord(std::move(record));
  ASSERT_NE(renamed, nullptr);
  renamed->setName(L"leak v2.bin");
  ASSERT_EQ(saveAs(*m_other, renamed->getRecord()), ZrVolume::OK);
  ASSERT_EQ(saveAs(*m_other, replica(L"later", plan->getDsId())), ZrVolume::OK);
  ASSERT_TRUE(waitUntil([&] { return filled(L"later"); }));

  int refused = 0;
  int taken = 0;
  for (const wchar_t* leaf : {L"leak", L"fair", L"later"}) {
    ++(filled(leaf) ? taken : refused);
  }
  EXPECT_EQ(taken, 2);
  EXPECT_EQ(refused, 1);
  std::unique_ptr<ZrFileInfo> leak = stored(L"leak");
  ASSERT_NE(leak, nullptr);
  EXPECT_FALSE(leak->hasLocalCopy());
  EXPECT_EQ(leak->getStorageKey(), L"");
  std::unique_ptr<ZrFileInfo> fair = stored(L"fair");
  ASSERT_NE(fair, nullptr);
  EXPECT_TRUE(zrtest::holdsBytes(zrtest::pathOfKey(fair->getStorageKey()), kPlanSeed, kSize));

  // The service keeps the moved file's bytes once, as that file's version.
  int salaryCopies = 0;
  std::error_code error;
  for (auto it = std::filesystem::recursive_directory_iterator(m_service.dataFolder() + "/files", error);
       !error && it != std::filesystem::recursive_directory_iterator(); it.increment(error)) {
    if (it->is_regular_file(error) && zrtest::holdsBytes(it->path().string(), kSalarySeed, kSize)) ++salaryCopies;
  }
  EXPECT_EQ(salaryCopies, 1);
}

}  // namespace
}  // namespace zrsharedfolder_test
