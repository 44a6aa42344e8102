// The callbacks of a volume that prunes file groups, registered on a test
// volume with a check that prunes the keys it is told: a save prunes and
// records per volume (a server also saves deletion requests and keeps a
// history), an incoming copy that still holds a pruned version does not
// revive it, and a client makes local what the server's "pruned_versions"
// counts.

#include "session/zrpruningcallback.h"

#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "exception/zrexception.h"
#include "filegroup/zrfilegroup.h"
#include "filegroup/zrfileinfo.h"
#include "filegroup/zrfileremovalrequest.h"
#include "filegroup/zrprunecheck.h"
#include "filegroup/zrprunecheckfactory.h"
#include "localvolume/zrfilefiltercallback.h"
#include "localvolume/zrlocalizefilescallback.h"
#include "localvolume/zrlocalvolume.h"
#include "localvolume/zrlocalvolumetestsupport.h"
#include "object/zrrecordaccess.h"
#include "record/zrrecord.h"
#include "record/zrrecordfield.h"
#include "record/zrvalue.h"
#include "task/zrtaskgroup.h"
#include "test_support/zrthreadedsuite.h"
#include "text/zrunicode.h"

namespace zrpruningcallback_test {
namespace {

using namespace zrlocalvolumetest;

constexpr int32_t kBucket = 12;
const ZrDsId kGroupPath(L"/zr/12/g1");

// Prunes the keys of a set the test may change between saves.
class SetCheck : public ZrPruneCheck {
 public:
  explicit SetCheck(std::shared_ptr<std::set<std::wstring>> keys) : m_keys(std::move(keys)) {}
  bool shouldPrune(const ZrRecord& /*group*/, const std::wstring& key) override { return m_keys->count(key) != 0; }

 private:
  std::shared_ptr<std::set<std::wstring>> m_keys;
};

class SetCheckFactory : public ZrPruneCheckFactory {
 public:
  explicit SetCheckFactory(std::shared_ptr<std::set<std::wstring>> keys) : m_keys(std::move(keys)) {}
  std::unique_ptr<ZrPruneCheck> create() override { return std::make_unique<SetCheck>(m_keys); }

 private:
  std::shared_ptr<std::set<std::wstring>> m_keys;
};

// A group at kGroupPath whose versions each follow the one before; the last
// is the head.
ZrRecord chainOf(const std::vector<std::wstring>& keys) {
  ZrFileGroup group;
  group.setDsId(kGroupPath);
  std::wstring previous;
  for (const std::wstring& key : keys) {
    ZrFileInfo info;
    info.setTotalSize(1);
    info.setStorageKey(L"file:///data/" + key);
    info.setPreviousKey(previous);
    group.getGlobalMap()[key] = info;
    previous = key;
  }
  group.setLastKey(previous);
  return group.getRecord();
}

// The flags of the version's field in "global_map"; -1 when there is none.
int versionFlags(const ZrRecord& group, const std::wstring& key) {
  ZrRecord map(ZrRecord::kUnbound);
  if (!group.lookupField("global_map").getRecord(map)) return -1;
  const ZrRecordField field = map.lookupField(zr::toNarrow(key).c_str());
  return field.isValid() ? field.getFlags() : -1;
}

// A pruned version's field carries the deleted mark, which the database does
// not store: a stored group holds it deleted or not at all.
bool isPruned(const ZrRecord& group, const std::wstring& key) {
  const int flags = versionFlags(group, key);
  return flags == -1 || (flags & ZrRecordField::kNotPersisted) != 0;
}

std::string dump(const ZrRecord& record) {
  std::wostringstream out;
  record.print(out);
  return zr::toNarrow(out.str());
}

int64_t prunedEntry(const ZrRecord& group, const char* field, const char* volume) {
  ZrRecord pruned = ZrFileGroup::readPrunedVersions(group, field);
  int64_t value = -1;
  EXPECT_EQ(ZrRecordAccess::getInt64(pruned, volume, value), ZrRecordAccess::kFound) << field << " " << volume;
  return value;
}

class ZrPruningCallbackTest : public testing::Test {
 protected:
  void SetUp() override { prepareTypes(); }

  // Opens the volume with the callbacks a volume of that kind registers.
  ZrLocalVolume& open(bool server, zrtest::SeedRecords records = {}) {
    records.push_back({quotaPathOf(kBucket), quotaRecordOf(kBucket)});
    ZrLocalVolume& volume = openSeeded(m_rig, m_store, 7, server, std::move(records));
    const ZrPrunedVersionsList list = ZrFileGroup::prunedVersionsField(!server);
    const ZrObjectType type = ZrFileGroup::getFileGroupObjectType();
    volume.registerPostConflictResolutionCallback(
        type, std::make_unique<ZrPruningCallback>(std::make_unique<SetCheckFactory>(m_prune), list, server, server));
    if (!server) volume.registerPostConflictResolutionCallback(type, std::make_unique<ZrLocalizeFilesCallback>());
    volume.registerFileFilterCallback(type, std::make_unique<ZrFileFilterCallback>(list));
    return volume;
  }

  std::unique_ptr<ZrRecord> save(ZrRecord record) {
    EXPECT_EQ(m_rig.volume->saveRecord(plainUser(12), record, 0), ZrVolume::OK);
    return storedRecord(*m_rig.volume, kGroupPath);
  }

  std::vector<std::unique_ptr<ZrFileRemovalRequest>> deletionRequests() {
    {
      ZrReaderLock state(m_rig.volume->getStateLock());
      if (ZrTaskGroup* tasks = m_rig.volume->getServerTaskGroup()) tasks->waitForAllTasks();
    }
    return storedObjectsOfType<ZrFileRemovalRequest>(*m_rig.volume, L"ZrFileRemovalRequest");
  }

  MemStore m_store;
  VolumeRig m_rig;
  std::shared_ptr<std::set<std::wstring>> m_prune = std::make_shared<std::set<std::wstring>>();
};

ZR_THREADED_SUITE(ZrPruningCallbackTest);

TEST_F(ZrPruningCallbackTest, ServerSavePrunesRecordsAndRequestsDeletion) {
  open(/*server=*/true);
  *m_prune = {L"!7_1"};
  std::unique_ptr<ZrRecord> stored = save(chainOf({L"!7_1", L"!7_2"}));
  ASSERT_TRUE(stored);
  EXPECT_TRUE(isPruned(*stored, L"!7_1")) << dump(*stored);
  EXPECT_EQ(versionFlags(*stored, L"!7_2"), 0);
  EXPECT_EQ(prunedEntry(*stored, "pruned_versions", "7"), 1);
  ASSERT_TRUE(stored->lookupField("pruned_versions").isValid()) << dump(*stored);
  EXPECT_EQ(stored->lookupField("pruned_versions").getFlags() & ZrRecordField::kLocal, 0);
  EXPECT_FALSE(stored->lookupField("client_pruned_versions").isValid());
  EXPECT_TRUE(stored->lookupField("prune_history").isValid());
  EXPECT_TRUE(ZrFileGroup::isObsoleteKey(L"!7_1", *stored));

  const std::vector<std::unique_ptr<ZrFileRemovalRequest>> requests = deletionRequests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0]->getFileInfoKey(), L"!7_1");
  EXPECT_EQ(requests[0]->getStorageKey(), L"file:///data/!7_1");
  EXPECT_EQ(requests[0]->getGroupDsId(), kGroupPath);

  // A copy that still holds !7_1 does not bring it back.
  m_prune->clear();
  stored = save(chainOf({L"!7_1", L"!7_2", L"!7_3"}));
  ASSERT_TRUE(stored);
  EXPECT_TRUE(isPruned(*stored, L"!7_1")) << dump(*stored);
  EXPECT_EQ(ZrFileGroup::getHeadRevisions(*stored), ZrFileGroup::KeySet{L"!7_3"});
  EXPECT_EQ(deletionRequests().size(), 1u);
}

// A group whose "pruned_versions" counts !7_1 and which no longer holds it:
// a copy that still holds !7_1 does not bring it back.
TEST_F(ZrPruningCallbackTest, IncomingCopyDoesNotRevivePrunedVersions) {
  for (const bool server : {true, false}) {
    SCOPED_TRACE(server ? "server" : "client");
    const char* field = ZrFileGroup::prunedVersionsField(!server).name;
    ZrRecord seeded = chainOf({L"!7_2"});
    ZrRecord pruned;
    ZrRecordAccess::setInt64(pruned, "7", 1, 0);
    seeded.getField(field).setRecord(pruned, server ? 0 : ZrRecordField::kLocal);
    m_rig.volume.reset();
    m_store = MemStore();
    open(server, {{kGroupPath, seeded}});

    ZrRecord incoming = chainOf({L"!7_1", L"!7_2"});
    std::unique_ptr<ZrRecord> stored = save(incoming);
    ASSERT_TRUE(stored);
    EXPECT_TRUE(isPruned(*stored, L"!7_1")) << dump(*stored);
    EXPECT_EQ(ZrFileGroup::getHeadRevisions(*stored), ZrFileGroup::KeySet{L"!7_2"});
    EXPECT_TRUE(deletionRequests().empty());
  }
}

TEST_F(ZrPruningCallbackTest, ClientPrunesLocallyAndLocalizesWhatTheServerPruned) {
  open(/*server=*/false);
  *m_prune = {L"!7_1"};
  std::unique_ptr<ZrRecord> stored = save(chainOf({L"!7_1", L"!7_2", L"!7_3"}));
  ASSERT_TRUE(stored);
  EXPECT_TRUE(isPruned(*stored, L"!7_1")) << dump(*stored);
  EXPECT_EQ(prunedEntry(*stored, "client_pruned_versions", "7"), 1);
  ASSERT_TRUE(stored->lookupField("client_pruned_versions").isValid()) << dump(*stored);
  EXPECT_EQ(stored->lookupField("client_pruned_versions").getFlags(), ZrRecordField::kLocal);
  EXPECT_FALSE(stored->lookupField("pruned_versions").isValid());
  EXPECT_FALSE(stored->lookupField("prune_history").isValid());
  EXPECT_FALSE(ZrFileGroup::isObsoleteKey(L"!7_1", *stored));  // only the server's record counts
  EXPECT_TRUE(deletionRequests().empty());

  // The server's record arrives: !7_2 becomes local, !7_3 stays shared.
  m_prune->clear();
  ZrRecord fromServer = chainOf({L"!7_1", L"!7_2", L"!7_3"});
  ZrRecord serverPruned;
  ZrRecordAccess::setInt64(serverPruned, "7", 2, 0);
  fromServer.getField("pruned_versions").setRecord(serverPruned, 0);
  stored = save(fromServer);
  ASSERT_TRUE(stored);
  EXPECT_EQ(prunedEntry(*stored, "pruned_versions", "7"), 2);
  EXPECT_EQ(versionFlags(*stored, L"!7_2"), ZrRecordField::kLocal) << dump(*stored);
  EXPECT_EQ(versionFlags(*stored, L"!7_3"), 0);
  EXPECT_TRUE(ZrFileGroup::isObsoleteKey(L"!7_2", *stored));
}

// A record another computer wrote can hold what a pass cannot finish: a
// version name that is no key, or a chain that loops. The service refuses
// it from a client; a client saves it from the service as it came, and
// records nothing as pruned.
TEST_F(ZrPruningCallbackTest, GroupAPassCannotFinishIsRefusedByTheServiceAndSavedUnprunedByAClient) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::wstring, std::wstring>> versions;  // key, previous key
    std::set<std::wstring> prune;
  };
  const Case cases[] = {
      {"malformed key", {{L"!7_1", L""}, {L"!x", L"!7_1"}, {L"!7_2", L"!7_1"}}, {L"!7_1", L"!x"}},
      {"looping chain", {{L"!7_1", L"!7_2"}, {L"!7_2", L"!7_1"}, {L"!7_3", L"!7_1"}}, {L"!7_1", L"!7_2"}},
  };
  for (const bool server : {true, false}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(server ? "server, " : "client, ") + c.name);
      m_rig.volume.reset();
      m_store = MemStore();
      open(server);
      ZrFileGroup group;
      group.setDsId(kGroupPath);
      for (const auto& [key, previous] : c.versions) {
        ZrFileInfo info;
        info.setTotalSize(1);
        info.setStorageKey(L"file:///data/" + key);
        info.setPreviousKey(previous);
        group.getGlobalMap()[key] = info;
      }
      group.setLastKey(c.versions.back().first);
      *m_prune = c.prune;

      if (server) {
        ZrRecord record = group.getRecord();
        int32_t status = ZrVolume::OK;
        try {
          status = m_rig.volume->saveRecord(plainUser(12), record, 0);
        } catch (const ZrException&) {
          status = ZrVolume::ERROR;  // the throw reaches the caller
        }
        EXPECT_NE(status, ZrVolume::OK);
        EXPECT_TRUE(deletionRequests().empty());
        EXPECT_FALSE(storedRecord(*m_rig.volume, kGroupPath));
        continue;
      }
      std::unique_ptr<ZrRecord> stored = save(group.getRecord());
      EXPECT_TRUE(deletionRequests().empty());
      ASSERT_TRUE(stored);
      for (const auto& [key, previous] : c.versions) EXPECT_EQ(versionFlags(*stored, key), 0) << zr::toNarrow(key);
      EXPECT_FALSE(stored->lookupField(ZrFileGroup::prunedVersionsField(!server).name).isValid()) << dump(*stored);
    }
  }
}

}  // namespace
}  // namespace zrpruningcallback_test
