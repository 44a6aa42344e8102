// The local volume's saves on the three stores: new records and updates on a
// client and a server volume, the refusals, the batch of batchSaveRecord and
// the batch save of saveRecords, each observed through the stored records
// and an open query on the volume.

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "acl/zracl.h"
#include "buf/zrdatablock.h"
#include "collection/zrcollection.h"
#include "dsobject/zrdatastoreobject.h"
#include "dsobject/zrrefvectormembership.h"
#include "filegroup/zrfilegroup.h"
#include "filegroup/zrfileinfo.h"
#include "localvolume/zrlocalvolume.h"
#include "localvolume/zrlocalvolumetestsupport.h"
#include "localvolume/zrtagmanager.h"
#include "localvolume/zrvolumeoperation.h"
#include "log/zrlog.h"
#include "membershipcache/zrmembershipcache.h"
#include "membershipcache/zrmembershiplookup.h"
#include "object/zrobjectmanager.h"
#include "object/zrrecordaccess.h"
#include "platform/zrmutex.h"
#include "query/zrquery.h"
#include "query/zrquerytestsession.h"
#include "query/zrtestop.h"
#include "record/zrmergeinfo.h"
#include "response/zrdatastorecounter.h"
#include "response/zrdatastoreresponselistener.h"
#include "task/zrclosuretask.h"
#include "task/zrcountdown.h"
#include "task/zrtaskgroup.h"
#include "task/zrthreadtaskmanager.h"
#include "test_support/zrcapturingappender.h"
#include "test_support/zrfilegrouprecord.h"
#include "test_support/zrnamedrecord.h"
#include "util/zrclock.h"
#include "volume/zrresourcemetrics.h"
#include "volume/zrresourcerecord.h"

namespace zrlocalvolumesaves_test {
namespace {

using namespace zrlocalvolumetest;
using Events = std::vector<std::wstring>;

constexpr int32_t kBucket = 12;  // the bucket of the rig's logged-in user
constexpr uint32_t kVolumeId = 7;
constexpr int64_t kWallMillis = 1'700'000'000'000;
constexpr ZrQuery::NotifyMask kLiveSaves = 0x80;
const ZrDsId kWorking(L"/zr/12");

ZrDsId uniquePath(int n, int32_t bucket = kBucket) {
  return ZrDsId(L"/zr/" + std::to_wstring(bucket) + L"/7_" + std::to_wstring(900 + n));
}

std::wstring nameOf(const ZrRecord& record) {
  std::wstring name;
  ZrRecordAccess::getString(record, "dn", name);
  return name;
}

int64_t int64Of(const ZrRecord& record, const char* field) {
  int64_t value = 0;
  ZrRecordAccess::getInt64(record, field, value);
  return value;
}

// A new object: every field dirty, as a caller builds it.
ZrRecord object(const ZrDsId& path, const std::wstring& name) { return zrtest::namedRecord(path, name); }

// A file group whose one version has the size; the quota counts it as
// pending file storage.
ZrRecord fileGroup(const ZrDsId& path, int64_t size) { return zrtest::fileGroupRecord(path, size); }

// Adds a version that follows previous to a group's "global_map".
void addVersion(ZrRecord& group, const char* key, const std::wstring& previous) {
  ZrRecord map;
  ZrRecordField field = group.lookupField("global_map");
  ASSERT_TRUE(field.isValid() && field.getRecord(map));
  ZrRecord version;
  version.setObjectTypePath(L"ZrFileInfo", false);
  ZrRecordAccess::setInt64(version, "total_size", 1, ZrRecordAccess::kKeepFlags);
  ZrRecordAccess::setString(version, "previous_key", previous, ZrRecordAccess::kKeepFlags);
  map.getField(key).setRecord(version, ZrRecordAccess::kKeepFlags);
  group.getField("global_map").setRecord(map, ZrRecordAccess::kKeepFlags);
}

std::wstring lastKeyOf(const ZrRecord& group) {
  std::wstring key;
  ZrRecordAccess::getString(group, "last_key", key);
  return key;
}

// Writes "tag" = the text into records of its type; throws for a record
// named "bad".
class TagWriter : public ZrTagManager::Generator {
 public:
  bool tag(ZrRecord& record) override {
    if (nameOf(record) == L"bad") throw ZrDatastoreException(L"no tags for this one");
    ZrRecordAccess::setString(record, "tag", L"tagged", ZrRecordAccess::kKeepFlags);
    return true;
  }
};

ZrDsId quotaPath() { return zrlocalvolumetest::quotaPathOf(kBucket); }

ZrRecord quotaRecord() { return zrlocalvolumetest::quotaRecordOf(kBucket); }

ZrAuthToken owner() {
  ZrAuthToken token = plainUser(kBucket);
  token.setAgentName(L"sync");
  return token;
}

const ZrObjectType& typeOf(const wchar_t* name) { return ZrObjectManager::instance().getFactory(name).getObjectType(); }

// An open query over the bucket that journals the saves it is told of.
struct Watcher {
  Watcher(ZrLocalVolume& volume, ZrTaskManager* pool)
      : session(volume, pool, owner()), listener(&session), query(&session) {
    query.setPath(kWorking);
    query.setName(L"watcher");
    query.addTest(typeOf(L"ZrDatastoreObject"), nullptr);
    query.open(&listener, kLiveSaves, false);
  }
  ~Watcher() { query.close(); }
  // The updates so far, as "update <path>".
  Events updates() {
    listener.getTaskGroup()->waitForAllTasks();
    Events out;
    for (const std::wstring& event : listener.events()) {
      if (event.rfind(L"update ", 0) != 0) continue;
      out.push_back(event.substr(0, event.find(L' ', 7)));
    }
    return out;
  }

  VolumeSession session;
  zrtest::JournalListener listener;
  ZrQuery query;
};

std::wstring updateOf(const ZrDsId& path) { return L"update " + path.getPath(); }

// Keeps the save answers it is handed.
class SaveListener : public ZrDatastoreResponseListener {
 public:
  explicit SaveListener(ZrTaskManager* manager) : ZrDatastoreResponseListener(manager) {}
  void saveRecordComplete(std::unique_ptr<ZrRecord> record, int32_t status) override {
    m_record = std::move(record);
    m_status = status;
    done.decrement();
  }
  std::unique_ptr<ZrRecord> m_record;
  int32_t m_status = -1;
  ZrCountdown done{1};
};

template <class Store>
class ZrLocalVolumeSavesTest : public testing::Test {
 protected:
  void SetUp() override {
    prepareTypes();
    m_pool.start();
  }
  void TearDown() override {
    if (m_rig.volume) m_rig.volume->close();
  }

  ZrLocalVolume& open(bool server = false, std::vector<std::pair<ZrDsId, ZrRecord>> records = {}) {
    return openSeeded(m_rig, m_store, kVolumeId, server, std::move(records));
  }

  // The stored record, or null.
  std::unique_ptr<ZrRecord> stored(const ZrDsId& path) { return storedRecord(*m_rig.volume, path); }

  int64_t pendingUsage() {
    std::unique_ptr<ZrDatastoreObject> object;
    EXPECT_EQ(ZrVolume::OK, readObjectLocked(*m_rig.volume, quotaPath(), object));
    auto* metrics = dynamic_cast<ZrResourceMetrics*>(object.get());
    return metrics != nullptr ? metrics->getUsage(ZrResourceType::kPendingFileStorage) : -1;
  }

  ZrManualClock m_clock{kWallMillis};
  ZrClock::ScopedOverride m_override{m_clock};
  ZrThreadTaskManager m_pool{L"SavesTestPool"};
  Store m_store;
  VolumeRig m_rig;
};

using Stores = testing::Types<MemStore, BdbStore, SqliteStore>;
TYPED_TEST_SUITE(ZrLocalVolumeSavesTest, Stores);

// ---- Single saves ----

TYPED_TEST(ZrLocalVolumeSavesTest, NewRecordsGetAUniquePathAndTheirStamps) {
  ZrLocalVolume& volume = this->open();
  ZrRecord first = object(kWorking, L"a");
  ASSERT_EQ(ZrVolume::OK, volume.saveRecord(owner(), first, 0));
  const ZrDsId path = pathOf(first);
  EXPECT_EQ(kBucket, path.getBucketId());
  EXPECT_FALSE(path.isWorkingDsId());
  EXPECT_EQ(0u, path.getUniquePart().rfind(L"7_", 0)) << path.getPath();

  std::unique_ptr<ZrRecord> kept = this->stored(path);
  ASSERT_NE(nullptr, kept);
  EXPECT_EQ(L"a", nameOf(*kept));
  uint32_t creator = 0;
  EXPECT_EQ(ZrRecordAccess::kFound, ZrRecordAccess::getInt32(*kept, "cr", creator));
  EXPECT_EQ(uint32_t(kBucket), creator);  // the logged-in user
  EXPECT_GT(int64Of(*kept, "clch"), 0);   // client change id, no "ch" stamped
  EXPECT_EQ(0, int64Of(*kept, "ch"));
  EXPECT_EQ(kWallMillis / 1000, int64Of(*kept, "tc"));
  EXPECT_EQ(nameOf(first), nameOf(*kept));

  // A creator set by the caller stays; each new record gets its own path.
  ZrDatastoreObject withCreator;
  withCreator.setDsId(kWorking);
  withCreator.setCreator(5);
  ZrRecord second = withCreator.getRecord();
  ASSERT_EQ(ZrVolume::OK, volume.saveRecord(owner(), second, 0));
  EXPECT_NE(path, pathOf(second));
  ASSERT_EQ(ZrRecordAccess::kFound, ZrRecordAccess::getInt32(*this->stored(pathOf(second)), "cr", creator));
  EXPECT_EQ(5u, creator);

  // A full path set by the caller is kept.
  ZrRecord third = object(uniquePath(1), L"c");
  ASSERT_EQ(ZrVolume::OK, volume.saveRecord(owner(), third, 0));
  EXPECT_EQ(uniquePath(1), pathOf(third));
  EXPECT_NE(nullptr, this->stored(uniquePath(1)));
}

TYPED_TEST(ZrLocalVolumeSavesTest, UpdatesCountRevisionsUnlessSynchronisedOrStub) {
  ZrLocalVolume& volume = this->open();
  ZrRecord record = object(kWorking, L"a");
  ASSERT_EQ(ZrVolume::OK, volume.saveRecord(owner(), record, 0));
  const ZrDsId path = pathOf(record);
  int64_t clch = int64Of(*this->stored(path), "clch");

  struct Step {
    const char* what;
    uint32_t flags;
    int64_t rsch;
  };
  const Step steps[] = {{"ordinary", 0, 1},
                        {"ordinary again", 0, 2},
                        {"synchronised", ZrLocalVolume::kSaveSynchronised, 2},
                        {"stub answer", ZrLocalVolume::kSaveStubAnswer, 2}};
  int n = 0;
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    ZrRecord update = *this->stored(path);
    const std::wstring name = L"n" + std::to_wstring(++n);
    ZrRecordAccess::setString(update, "dn", name, ZrRecordAccess::kKeepFlags);
    ASSERT_EQ(ZrVolume::OK, volume.saveRecord(owner(), update, step.flags));
    std::unique_ptr<ZrRecord> kept = this->stored(path);
    EXPECT_EQ(name, nameOf(*kept));
    EXPECT_EQ(step.rsch, int64Of(*kept, "rsch"));
    EXPECT_GT(int64Of(*kept, "clch"), clch);
    clch = int64Of(*kept, "clch");
    if (step.flags == ZrLocalVolume::kSaveStubAnswer) {
      EXPECT_EQ(1u, update.usedFieldCount());  // the path alone
      EXPECT_EQ(path, pathOf(update));
    } else {
      EXPECT_EQ(name, nameOf(update));
      EXPECT_EQ(step.rsch, int64Of(update, "rsch"));
    }
  }
}

TYPED_TEST(ZrLocalVolumeSavesTest, RefusedSavesStoreNothing) {
  ZrRecord tombstone = object(uniquePath(2), L"gone");
  ZrDatastoreObject::setDeleted(tombstone);
  ZrRecord synced = object(uniquePath(3), L"synced");
  ZrDatastoreObject::writeChangeId(synced, 50);
  ZrLocalVolume& volume = this->open(
      false, {{uniquePath(1), object(uniquePath(1), L"old")}, {uniquePath(2), tombstone}, {uniquePath(3), synced}});

  ZrDatastoreCounter counter;
  counter.setDsId(uniquePath(1));
  ZrRecord deleted = object(uniquePath(4), L"deleted");
  ZrDatastoreObject::setDeleted(deleted);
  ZrRecord update = object(uniquePath(2), L"again");
  ZrRecord cleanPath;  // a record as loaded: no field is dirty
  ZrMergeInfo other;
  other.volumeId = 9;
  ZrRecord::mergeRecords(object(uniquePath(5), L"clean"), cleanPath, other);
  ZrRecord older = object(uniquePath(3), L"older");
  ZrDatastoreObject::writeChangeId(older, 10);

  struct Case {
    const char* what;
    ZrRecord record;
    ZrAuthToken token;
    uint32_t flags;
    int32_t status;
    const wchar_t* errorLine;  // null: none expected
  };
  const Case cases[] = {
      {"type change", counter.getRecord(), owner(), 0, ZrVolume::ERROR, L"Attempt to change type of object"},
      {"marked deleted", deleted, owner(), 0, ZrVolume::NOT_FOUND, L"Attempt to save an object marked as deleted"},
      {"stored deleted", update, owner(), 0, ZrVolume::NOT_FOUND, L"Attempt to modify deleted object"},
      {"sync without change id", object(uniquePath(6), L"x"), owner(), ZrLocalVolume::kSaveSynchronised,
       ZrVolume::ERROR, L"Attempted to sync object with uninitialized dsid or chid: /zr/12/7_906"},
      {"unstored, path not dirty", cleanPath, owner(), 0, ZrVolume::NOT_FOUND, nullptr},
      {"change id goes back", older, owner(), 0, ZrVolume::ERROR, L"Chid decreased after conflict resolution"},
      {"another user's bucket", object(kWorking, L"y"), plainUser(13), 0, ZrVolume::ACCESS_DENIED, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    zrtest::LogCapture capture(volumeLog(), ZR_LOG_ERROR);
    ZrRecord record = c.record;
    EXPECT_EQ(c.status, volume.saveRecord(c.token, record, c.flags));
    EXPECT_EQ(pathOf(c.record), pathOf(record));  // the caller's record is untouched
    EXPECT_EQ(nameOf(c.record), nameOf(record));
    bool logged = false;
    for (const std::wstring& line : capture.lines()) logged |= c.errorLine && line.find(c.errorLine) != line.npos;
    EXPECT_EQ(c.errorLine != nullptr, logged);
  }
  // What was stored before is as it was; nothing new was stored.
  EXPECT_EQ(L"ZrDatastoreObject", this->stored(uniquePath(1))->getObjectType().getName());
  EXPECT_EQ(L"old", nameOf(*this->stored(uniquePath(1))));
  EXPECT_EQ(L"gone", nameOf(*this->stored(uniquePath(2))));
  EXPECT_EQ(L"synced", nameOf(*this->stored(uniquePath(3))));
  for (int n : {4, 5, 6}) EXPECT_EQ(nullptr, this->stored(uniquePath(n))) << n;
  // A save that is allowed goes through.
  ZrRecord good = object(uniquePath(7), L"good");
  EXPECT_EQ(ZrVolume::OK, volume.saveRecord(owner(), good, 0));
  EXPECT_NE(nullptr, this->stored(uniquePath(7)));
}

TYPED_TEST(ZrLocalVolumeSavesTest, ServerSavesStampChangeIdsCreatorAndMemberships) {
  ZrLocalVolume& volume = this->open(/*server=*/true);
  ZrDatastoreObject member;
  member.setDsId(kWorking);
  member.addMembership(L"files", uniquePath(50), 0, false);
  ZrRecord record = member.getRecord();
  ASSERT_EQ(ZrVolume::OK, volume.saveRecord(owner(), record, 0));
  const ZrDsId path = pathOf(record);
  std::unique_ptr<ZrRecord> kept = this->stored(path);
  const int64_t created = int64Of(*kept, "ch");
  EXPECT_GT(created, 0);
  EXPECT_EQ(0, int64Of(*kept, "clch"));
  uint32_t creator = 0;
  ZrRecordAccess::getInt32(*kept, "cr", creator);
  EXPECT_EQ(uint32_t(kBucket), creator);  // the token's user
  std::wstring agent;
  ZrRecordAccess::getString(*kept, "ca", agent);
  EXPECT_EQ(L"sync", agent);

  // Moving the record to another folder stamps the removal and the
  // addition with the update's change id.
  ZrDatastoreObject moved;
  moved.loadOwned(std::make_unique<ZrRecord>(*kept));
  moved.removeMembership(uniquePath(50), L"files");
  moved.addMembership(L"files", uniquePath(51), 0, false);
  ZrRecord update = moved.getRecord();
  ASSERT_EQ(ZrVolume::OK, volume.saveRecord(owner(), update, 0));
  kept = this->stored(path);
  const int64_t changed = int64Of(*kept, "ch");
  EXPECT_GT(changed, created);
  EXPECT_EQ(1, int64Of(*kept, "rsch"));
  ZrMembershipMap memberships;
  ASSERT_EQ(0, ZrDatastoreObject::readMemberships(*kept, memberships));
  ASSERT_EQ(2u, memberships.size());
  for (const auto& [key, membership] : memberships) {
    SCOPED_TRACE(key);
    if (membership.getOwner() == uniquePath(50)) {
      EXPECT_TRUE(membership.isRemoved());
      EXPECT_EQ(changed, membership.getRemovalChangeId());
    } else {
      EXPECT_FALSE(membership.isRemoved());
      EXPECT_EQ(changed, membership.getAdditionChangeId());
      EXPECT_EQ(kWallMillis / 1000, membership.getAdditionTime());
    }
  }
}

TYPED_TEST(ZrLocalVolumeSavesTest, ServerSavesRunTagsAndResolveFileGroupConflicts) {
  ZrLocalVolume& volume = this->open(/*server=*/true, {{quotaPath(), quotaRecord()}});
  ZrTagManager::instance().registerGenerator(typeOf(L"ZrDatastoreObject"), std::make_shared<TagWriter>());
  std::vector<std::wstring> followUps;
  ZrLocalVolume::ServerSaveHooks hooks;
  hooks.saveFileGroupFollowUp = [&](const ZrAuthToken& token, ZrLocalVolume&, const ZrRecord& followUp,
                                    const std::wstring& key) {
    std::wstring heads;
    for (const std::wstring& head : ZrFileGroup::getHeadRevisions(followUp)) heads += head;
    followUps.push_back(token.getAgentName() + L" " + key + L" " + heads);
  };
  volume.setServerSaveHooks(hooks);

  ZrRecord plain = object(kWorking, L"a");
  ASSERT_EQ(ZrVolume::OK, volume.saveRecord(owner(), plain, 0));
  std::wstring tag;
  ZrRecordAccess::getString(*this->stored(pathOf(plain)), "tag", tag);
  EXPECT_EQ(L"tagged", tag);
  // A generator that fails leaves the record untagged, and saved.
  ZrRecord bad = object(kWorking, L"bad");
  ASSERT_EQ(ZrVolume::OK, volume.saveRecord(owner(), bad, 0));
  EXPECT_EQ(ZrRecordAccess::kMissing, ZrRecordAccess::getString(*this->stored(pathOf(bad)), "tag", tag));
  ZrTagManager::instance().clear();

  // The head moves on with this volume's edit; another computer's edit of
  // the same predecessor is cut off and handed on as a conflict copy.
  ZrRecord group = fileGroup(kWorking, 10);
  ASSERT_EQ(ZrVolume::OK, volume.saveRecord(owner(), group, 0));
  ZrRecord older(group);
  addVersion(group, "!7_2", L"!7_1");
  ASSERT_EQ(ZrVolume::OK, volume.saveRecord(owner(), group, 0));
  EXPECT_EQ(L"!7_2", lastKeyOf(*this->stored(pathOf(group))));
  addVersion(older, "!9_3", L"!7_1");
  ASSERT_EQ(ZrVolume::OK, volume.saveRecord(owner(), older, 0));
  {
    ZrReaderLock state(volume.getStateLock());
    volume.getServerTaskGroup()->waitForAllTasks();
  }
  EXPECT_EQ(followUps, (std::vector<std::wstring>{L"sync !9_3 !9_3"}));
  std::unique_ptr<ZrRecord> kept = this->stored(pathOf(group));
  EXPECT_EQ(L"!7_2", lastKeyOf(*kept));
  ZrRecord branched(ZrRecord::kUnbound);
  ASSERT_TRUE(ZrFileGroup::getVersionRecord(*kept, L"!9_3", branched));
  EXPECT_TRUE(ZrFileInfo::isBranchRecord(branched));
  EXPECT_EQ(ZrFileGroup::KeySet{L"!7_2"}, ZrFileGroup::getHeadRevisions(*kept));
}

TYPED_TEST(ZrLocalVolumeSavesTest, ClientFileGroupUpdatesChooseTheirHead) {
  ZrLocalVolume& volume = this->open(false, {{quotaPath(), quotaRecord()}});
  ZrRecord group = fileGroup(kWorking, 10);
  ASSERT_EQ(ZrVolume::OK, volume.saveRecord(owner(), group, 0));
  EXPECT_EQ(L"!7_1", lastKeyOf(*this->stored(pathOf(group))));
  addVersion(group, "!7_2", L"!7_1");
  ASSERT_EQ(ZrVolume::OK, volume.saveRecord(owner(), group, 0));
  EXPECT_EQ(L"!7_2", lastKeyOf(*this->stored(pathOf(group))));
  EXPECT_EQ(L"!7_2", lastKeyOf(group));
}

// The bytes a client stores for a file group with two memberships when it
// is new, and after an update through saveRecords that renames it and adds
// a version: the record format every store keeps, whatever the saves do on
// the way.
TYPED_TEST(ZrLocalVolumeSavesTest, SavedFileGroupsKeepTheirBytes) {
  ZrLocalVolume& volume = this->open(false, {{quotaPath(), quotaRecord()}});
  ZrDatastoreObject object;
  object.setDsId(uniquePath(1));
  object.setName(L"report.txt");
  object.addMembership(L"files", ZrDsId(L"/zr/12/7_1"), 3, false);
  object.addMembership(L"files", ZrDsId(L"/zr/12/7_2"), 4, false);
  ZrRecord group = object.getRecord();
  group.setObjectTypePath(L"ZrFileGroup.ZrDatastoreObject", false);
  ZrRecord version;
  version.setObjectTypePath(L"ZrFileInfo", false);
  ZrRecordAccess::setInt64(version, "total_size", 4096, ZrRecordAccess::kKeepFlags);
  ZrRecord map;
  map.getField("!7_1").setRecord(version, ZrRecordAccess::kKeepFlags);
  group.getField("global_map").setRecord(map, ZrRecordAccess::kKeepFlags);

  auto storedBytes = [&] {
    ZrDataBlock block;
    ZrReaderLock state(volume.getStateLock());
    EXPECT_EQ(DBS_SUCCESS, volume.getDatabase()->getRecord(uniquePath(1), block, nullptr));
    return std::vector<uint8_t>(block.begin(), block.begin() + block.size());
  };
  auto fnv1a = [](const std::vector<uint8_t>& bytes) {
    uint64_t h = 0xcbf29ce484222325ull;
    for (uint8_t b : bytes) h = (h ^ b) * 0x100000001b3ull;
    return h;
  };
  ASSERT_EQ(ZrVolume::OK, volume.saveRecord(owner(), group, 0));
  const std::vector<uint8_t> created = storedBytes();
  EXPECT_EQ(created.size(), 859u);
  EXPECT_EQ(fnv1a(created), 0xf7447d5db21a2a93ull) << std::hex << fnv1a(created);

  ZrRecordAccess::setString(group, "dn", L"report v2.txt", ZrRecordAccess::kKeepFlags);
  addVersion(group, "!7_2", L"!7_1");
  std::vector<ZrRecord*> batch{&group};
  ZrVolume::SaveFailures failures;
  ASSERT_EQ(ZrVolume::OK, volume.saveRecords(owner(), kBucket, batch, 0, 1, 0, &failures, nullptr));
  EXPECT_TRUE(failures.empty());
  const std::vector<uint8_t> updated = storedBytes();
  EXPECT_EQ(updated.size(), 1064u);
  EXPECT_EQ(fnv1a(updated), 0xa1b551ad6099958dull) << std::hex << fnv1a(updated);
}

TYPED_TEST(ZrLocalVolumeSavesTest, AclSavesStampTheirChangedElements) {
  ZrLocalVolume& volume = this->open();
  ZrAcl acl;
  acl.setDsId(ZrAcl::getAclDsId(kBucket, L"13"));
  acl.setChangeId(30);
  acl.setElement(ZrAcl::AclElem(uniquePath(50), L"files", 1, 1, 0));
  ZrRecord record = acl.getRecord();
  ASSERT_EQ(ZrVolume::OK, volume.saveRecord(owner(), record, 0));
  std::unique_ptr<ZrDatastoreObject> kept;
  ASSERT_EQ(ZrVolume::OK, readObjectLocked(volume, acl.getDsId(), kept));
  EXPECT_EQ(30, dynamic_cast<ZrAcl&>(*kept).getUpdateChid(uniquePath(50), L"files"));
}

TYPED_TEST(ZrLocalVolumeSavesTest, OpenQueriesHearOfSavesAfterTheCommit) {
  ZrLocalVolume& volume = this->open();
  Watcher watcher(volume, &this->m_pool);
  ZrRecord shown = object(kWorking, L"a");
  ASSERT_EQ(ZrVolume::OK, volume.saveRecord(owner(), shown, 0));
  ZrRecord silent = object(kWorking, L"b");
  ASSERT_EQ(ZrVolume::OK, volume.saveRecord(owner(), silent, ZrLocalVolume::kSaveNoNotify));
  ZrRecord elsewhere = object(ZrDsId(L"/zr/13"), L"c");
  ASSERT_EQ(ZrVolume::OK, volume.saveRecord(plainUser(13), elsewhere, 0));
  EXPECT_EQ(watcher.updates(), (Events{updateOf(pathOf(shown))}));

  // The asynchronous form answers through the listener with the saved record.
  SaveListener listener(&this->m_pool);
  ZrRecord async = object(kWorking, L"d");
  volume.saveRecord(owner(), async, &listener, 0);
  listener.openGate();
  listener.done.wait();
  EXPECT_EQ(ZrVolume::OK, listener.m_status);
  ASSERT_NE(nullptr, listener.m_record);
  const ZrDsId asyncPath = pathOf(*listener.m_record);
  EXPECT_FALSE(asyncPath.isWorkingDsId());
  EXPECT_EQ(L"d", nameOf(*this->stored(asyncPath)));
  EXPECT_EQ(kWorking, pathOf(async));  // the caller's record stays as it was
  EXPECT_EQ(watcher.updates(), (Events{updateOf(pathOf(shown)), updateOf(asyncPath)}));
}

// ---- The quota record the saves keep ----

TYPED_TEST(ZrLocalVolumeSavesTest, EachSaveLeavesTheStoredQuotaRightWhoeverElseWroteIt) {
  ZrLocalVolume& volume = this->open(false, {{quotaPath(), quotaRecord()}});
  ZrRecord first = fileGroup(kWorking, 10);
  ASSERT_EQ(ZrVolume::OK, volume.saveRecord(owner(), first, 0));
  EXPECT_EQ(10, this->pendingUsage());
  ZrRecord second = fileGroup(kWorking, 20);
  ASSERT_EQ(ZrVolume::OK, volume.saveRecord(owner(), second, 0));
  EXPECT_EQ(30, this->pendingUsage());

  // A quota record written past the volume: the next save counts on top of
  // it and keeps its limit.
  std::unique_ptr<ZrDatastoreObject> object;
  ASSERT_EQ(ZrVolume::OK, readObjectLocked(volume, quotaPath(), object));
  auto& metrics = dynamic_cast<ZrResourceMetrics&>(*object);
  metrics.setQuota(5000);
  metrics.getResourceMap()[getResourceKey(ZrResourceType::kPendingFileStorage)].setUsage(100);
  {
    ZrReaderLock state(volume.getStateLock());
    ASSERT_EQ(DBS_SUCCESS, volume.getDatabase()->saveRecord(quotaPath(), metrics.getRecord(), nullptr));
  }
  ZrRecord third = fileGroup(kWorking, 5);
  ASSERT_EQ(ZrVolume::OK, volume.saveRecord(owner(), third, 0));
  EXPECT_EQ(105, this->pendingUsage());
  std::unique_ptr<ZrDatastoreObject> kept;
  ASSERT_EQ(ZrVolume::OK, readObjectLocked(volume, quotaPath(), kept));
  EXPECT_EQ(5000, dynamic_cast<ZrResourceMetrics&>(*kept).getQuota(ZrResourceType::kDefaultFileStorage));

  if (!TypeParam::kPersistent) return;  // the memory store forgets its records at close
  volume.close();
  volume.open();
  EXPECT_EQ(105, this->pendingUsage());
  ZrRecord fourth = fileGroup(kWorking, 1);
  ASSERT_EQ(ZrVolume::OK, volume.saveRecord(owner(), fourth, 0));
  EXPECT_EQ(106, this->pendingUsage());
}

TYPED_TEST(ZrLocalVolumeSavesTest, ABatchThatFailsLeavesTheQuotaAsTheLastCommitLeftIt) {
  ZrLocalVolume& volume = this->open(false, {{quotaPath(), quotaRecord()}});
  ZrRecord single = fileGroup(kWorking, 10);
  ASSERT_EQ(ZrVolume::OK, volume.saveRecord(owner(), single, 0));

  // The batch counts 20 before its second save fails it: nothing of it is
  // kept, the usage it counted included.
  ZrRecord counted = fileGroup(kWorking, 20);
  ZrRecord deleted = fileGroup(uniquePath(2), 40);
  ZrDatastoreObject::setDeleted(deleted);
  ASSERT_EQ(ZrVolume::OK, volume.batchSaveRecord(owner(), counted, true, 0));
  EXPECT_EQ(ZrVolume::NOT_FOUND, volume.batchSaveRecord(owner(), deleted, true, 0));
  EXPECT_EQ(ZrVolume::ERROR, volume.batchSaveRecord(owner(), counted, false, 0));
  EXPECT_EQ(10, this->pendingUsage());

  ZrRecord after = fileGroup(kWorking, 30);
  ASSERT_EQ(ZrVolume::OK, volume.saveRecord(owner(), after, 0));
  EXPECT_EQ(40, this->pendingUsage());

  // saveRecords skips the record it cannot save and counts the others.
  std::vector<ZrRecord> records = {fileGroup(kWorking, 5), deleted, fileGroup(kWorking, 7)};
  std::vector<ZrRecord*> list = {&records[0], &records[1], &records[2]};
  ZrVolume::SaveFailures failures;
  ASSERT_EQ(ZrVolume::OK, volume.saveRecords(owner(), kBucket, list, 0, 3, 0, &failures, nullptr));
  EXPECT_EQ(1u, failures.size());
  EXPECT_EQ(52, this->pendingUsage());
}

// ---- Grouped saves (a server over a lasting store) ----

// Holds the one thread of a server's task pool, so that grouped saves queue
// until it is let go.
struct HeldServerPool {
  HeldServerPool() {
    pool.setNumThreads(1);
    pool.start();
    ZrClosureTask::post(group.get(), [this] {
      held.decrement();
      release.wait();
    });
    held.wait();
  }
  ~HeldServerPool() { let(); }
  void let() {
    if (release.getCount() > 0) release.decrement();
  }
  // Its thread writes the Berkeley DB store (see zrtest::ScopedBdbMvccLeak).
  ZrThreadTaskManager pool{L"HeldServerPool", false, new zrtest::BdbMvccLeakPause};
  ZrTaskGroupPtr group = [this] {
    ZrTaskGroupPtr made = ZrTaskGroup::create(&pool, true);
    made->start();
    return made;
  }();
  ZrCountdown held{1};
  ZrCountdown release{1};
};

// Answers on one thread shared by every listener of a test, in the order
// they were posted; notes whether the saved record was stored when it heard.
class StoredOnAnswer : public ZrDatastoreResponseListener {
 public:
  StoredOnAnswer(ZrTaskManager* manager, ZrLocalVolume& volume)
      : ZrDatastoreResponseListener(manager), m_volume(volume) {}
  void saveRecordComplete(std::unique_ptr<ZrRecord> record, int32_t status) override {
    m_status = status;
    if (record) m_storedAtAnswer = storedRecord(m_volume, pathOf(*record)) != nullptr;
    m_record = std::move(record);
    done.decrement();
  }
  ZrLocalVolume& m_volume;
  std::unique_ptr<ZrRecord> m_record;
  int32_t m_status = -1;
  bool m_storedAtAnswer = false;
  ZrCountdown done{1};
};

template <class Store>
class ZrLocalVolumeGroupedSavesTest : public ZrLocalVolumeSavesTest<Store> {
 protected:
  void SetUp() override {
    ZrLocalVolumeSavesTest<Store>::SetUp();
    m_answers.setNumThreads(1);
    m_answers.start();
  }
  // The volume goes before the server pool its tasks ran on.
  void TearDown() override {
    ZrLocalVolumeSavesTest<Store>::TearDown();
    this->m_rig.volume.reset();
  }
  // A server volume whose server tasks run on the held pool.
  ZrLocalVolume& openServer() {
    zrtest::SeedRecords records = {
        {volumeInfoPath(), volumeInfo(kVolumeId, 12000, ZrLocalVolume::kSchemaVersion).getRecord()},
        {quotaPath(), quotaRecord()}};
    std::unique_ptr<ZrDatabase> db = this->m_store.create();
    seed<Store>(*db, records);
    this->m_rig.build(std::move(db), kVolumeId, true);
    this->m_rig.volume->setServerTaskManager(&m_server.pool);
    this->m_rig.volume->open();
    return *this->m_rig.volume;
  }
  StoredOnAnswer& save(ZrLocalVolume& volume, ZrRecord record) {
    m_listeners.push_back(std::make_unique<StoredOnAnswer>(&m_answers, volume));
    volume.saveRecordGrouped(owner(), record, m_listeners.back().get(), 0);
    m_listeners.back()->openGate();
    return *m_listeners.back();
  }

  HeldServerPool m_server;
  ZrThreadTaskManager m_answers{L"GroupedAnswers", false, new zrtest::BdbMvccLeakPause};
  std::vector<std::unique_ptr<StoredOnAnswer>> m_listeners;
};

using LastingStores = testing::Types<BdbStore, SqliteStore>;
TYPED_TEST_SUITE(ZrLocalVolumeGroupedSavesTest, LastingStores);

TYPED_TEST(ZrLocalVolumeGroupedSavesTest, SavesThatWaitedShareOneCommitAndEachIsAnsweredAfterIt) {
  ZrLocalVolume& volume = this->openServer();
  Watcher watcher(volume, &this->m_pool);
  std::vector<StoredOnAnswer*> answered;
  for (int64_t size : {10, 20, 30}) answered.push_back(&this->save(volume, fileGroup(kWorking, size)));
  EXPECT_TRUE(watcher.updates().empty());
  this->m_server.let();
  Events expected;
  for (StoredOnAnswer* listener : answered) {
    listener->done.wait();
    EXPECT_EQ(ZrVolume::OK, listener->m_status);
    ASSERT_NE(nullptr, listener->m_record);
    EXPECT_FALSE(pathOf(*listener->m_record).isWorkingDsId());
    EXPECT_TRUE(listener->m_storedAtAnswer);
    expected.push_back(updateOf(pathOf(*listener->m_record)));
  }
  // One transaction: the quota record is written once, after the three.
  expected.push_back(updateOf(quotaPath()));
  EXPECT_EQ(watcher.updates(), expected);
  EXPECT_EQ(60, this->pendingUsage());
}

TYPED_TEST(ZrLocalVolumeGroupedSavesTest, AGroupWithARefusedSaveIsUndoneAndEachSaveMadeOnItsOwn) {
  ZrLocalVolume& volume = this->openServer();
  ZrRecord deleted = fileGroup(uniquePath(2), 40);
  ZrDatastoreObject::setDeleted(deleted);
  StoredOnAnswer& first = this->save(volume, fileGroup(uniquePath(1), 10));
  StoredOnAnswer& refused = this->save(volume, deleted);
  StoredOnAnswer& third = this->save(volume, fileGroup(uniquePath(3), 30));
  // Another bucket is another group: the refusal does not touch it.
  StoredOnAnswer& otherBucket = this->save(volume, object(uniquePath(4, 13), L"other"));
  this->m_server.let();
  for (StoredOnAnswer* listener : {&first, &refused, &third, &otherBucket}) listener->done.wait();
  EXPECT_EQ(ZrVolume::OK, first.m_status);
  EXPECT_EQ(ZrVolume::NOT_FOUND, refused.m_status);
  EXPECT_EQ(ZrVolume::OK, third.m_status);
  EXPECT_EQ(ZrVolume::ACCESS_DENIED, otherBucket.m_status);  // the owner may not write bucket 13
  EXPECT_TRUE(first.m_storedAtAnswer);
  EXPECT_TRUE(third.m_storedAtAnswer);
  EXPECT_EQ(nullptr, this->stored(uniquePath(2)));
  // Counted once each: the undone group left nothing behind.
  EXPECT_EQ(40, this->pendingUsage());
  std::unique_ptr<ZrRecord> kept = this->stored(uniquePath(1));
  ASSERT_NE(nullptr, kept);
  EXPECT_EQ(0, int64Of(*kept, "rsch"));  // made once, not made and then updated
}

TYPED_TEST(ZrLocalVolumeGroupedSavesTest, ACancelledListenerHearsNothingButItsSaveIsMade) {
  ZrLocalVolume& volume = this->openServer();
  StoredOnAnswer& cancelled = this->save(volume, object(uniquePath(1), L"a"));
  StoredOnAnswer& kept = this->save(volume, object(uniquePath(2), L"b"));
  volume.cancelRequest(&cancelled);
  this->m_server.let();
  // Answers are delivered in order on one thread: had the first been told,
  // it would have been before the second.
  kept.done.wait();
  EXPECT_EQ(ZrVolume::OK, kept.m_status);
  EXPECT_EQ(-1, cancelled.m_status);
  EXPECT_EQ(L"a", nameOf(*this->stored(uniquePath(1))));
}

// ---- The batch of batchSaveRecord ----

TYPED_TEST(ZrLocalVolumeSavesTest, BatchCommitsOnceAndTellsQueriesAtTheEnd) {
  ZrLocalVolume& volume = this->open(false, {{quotaPath(), quotaRecord()}});
  Watcher watcher(volume, &this->m_pool);
  std::vector<ZrRecord> groups = {fileGroup(kWorking, 10), fileGroup(kWorking, 20), fileGroup(kWorking, 30)};
  for (ZrRecord& group : groups) ASSERT_EQ(ZrVolume::OK, volume.batchSaveRecord(owner(), group, true, 0));
  EXPECT_TRUE(watcher.updates().empty());
  for (const ZrRecord& group : groups) EXPECT_FALSE(pathOf(group).isWorkingDsId());

  ASSERT_EQ(ZrVolume::OK, volume.batchSaveRecord(owner(), groups[0], false, 0));
  // Three saves and one write of the quota record, told once, after the end.
  EXPECT_EQ(watcher.updates(), (Events{updateOf(pathOf(groups[0])), updateOf(pathOf(groups[1])),
                                       updateOf(pathOf(groups[2])), updateOf(quotaPath())}));
  EXPECT_EQ(60, this->pendingUsage());
  std::wstring lastKey;
  ZrRecordAccess::getString(*this->stored(pathOf(groups[1])), "last_key", lastKey);
  EXPECT_EQ(L"!7_1", lastKey);
  // A closing call without a batch has nothing to do.
  EXPECT_EQ(ZrVolume::OK, volume.batchSaveRecord(owner(), groups[0], false, 0));
}

TYPED_TEST(ZrLocalVolumeSavesTest, FailedBatchSaveKeepsNothingAndEndsWithTheClosingCall) {
  ZrLocalVolume& volume = this->open();
  Watcher watcher(volume, &this->m_pool);
  ZrRecord first = object(uniquePath(1), L"a");
  ZrRecord deleted = object(uniquePath(2), L"b");
  ZrDatastoreObject::setDeleted(deleted);
  ZrRecord third = object(uniquePath(3), L"c");
  ZrRecord otherBucket = object(uniquePath(4, 13), L"d");

  ASSERT_EQ(ZrVolume::OK, volume.batchSaveRecord(owner(), first, true, 0));
  EXPECT_EQ(ZrVolume::NOT_FOUND, volume.batchSaveRecord(owner(), deleted, true, 0));
  // The batch's transaction is gone: later saves and the closing call fail.
  EXPECT_EQ(ZrVolume::ERROR, volume.batchSaveRecord(owner(), third, true, 0));
  EXPECT_EQ(ZrVolume::ERROR, volume.batchSaveRecord(owner(), third, false, 0));
  EXPECT_TRUE(watcher.updates().empty());
  if (TypeParam::kPersistent) {  // the memory store cannot undo a write
    EXPECT_EQ(nullptr, this->stored(uniquePath(1)));
  }
  EXPECT_EQ(nullptr, this->stored(uniquePath(3)));

  // The next batch starts afresh; a record of another bucket fails it.
  ZrRecord again = object(uniquePath(5), L"e");
  ASSERT_EQ(ZrVolume::OK, volume.batchSaveRecord(owner(), again, true, 0));
  EXPECT_EQ(ZrVolume::ERROR, volume.batchSaveRecord(owner(), otherBucket, true, 0));
  EXPECT_EQ(ZrVolume::ERROR, volume.batchSaveRecord(owner(), again, false, 0));
  EXPECT_EQ(nullptr, this->stored(uniquePath(4, 13)));

  ZrRecord last = object(uniquePath(6), L"f");
  ASSERT_EQ(ZrVolume::OK, volume.batchSaveRecord(owner(), last, true, 0));
  ASSERT_EQ(ZrVolume::OK, volume.batchSaveRecord(owner(), last, false, 0));
  EXPECT_NE(nullptr, this->stored(uniquePath(6)));
  EXPECT_EQ(watcher.updates(), (Events{updateOf(uniquePath(6))}));
}

// A folder moved by a save its batch then undoes keeps, for the access
// checks that walk the membership cache, the parent it is stored under.
TYPED_TEST(ZrLocalVolumeSavesTest, AFolderMoveUndoneWithItsBatchLeavesTheCachedParentsAsStored) {
  if (!TypeParam::kPersistent) GTEST_SKIP() << "the memory store cannot undo a write";
  ZrLocalVolume& volume = openSeeded(this->m_rig, this->m_store, kVolumeId, false, {}, 1024);
  {
    ZrReaderLock state(volume.getStateLock());
    ASSERT_FALSE(volume.getMembershipCache().isTempCache());
  }
  auto saveFolder = [&](const ZrDsId* parent) {
    ZrCollection folder;
    folder.setDsId(kWorking);
    if (parent != nullptr) folder.addMembership(L"files", *parent, 0, false);
    ZrRecord record = folder.getRecord();
    EXPECT_EQ(ZrVolume::OK, volume.saveRecord(owner(), record, 0));
    return pathOf(record);
  };
  const ZrDsId first = saveFolder(nullptr);
  const ZrDsId second = saveFolder(nullptr);
  const ZrDsId moved = saveFolder(&first);
  auto cachedParents = [&] {
    ZrReaderLock state(volume.getStateLock());
    const std::unique_ptr<ZrMembershipLookup> lookup = volume.getMembershipCache().createLookup();
    const ZrMembershipList memberships = lookup->getMemberships(moved);
    std::vector<std::wstring> parents;
    for (const ZrRefVectorMembership& m : *memberships) {
      if (!m.isRemoved()) parents.push_back(m.getOwner().getPath());
    }
    return parents;
  };
  ASSERT_EQ(cachedParents(), std::vector<std::wstring>{first.getPath()});

  ZrCollection move;
  move.load(*this->stored(moved));
  move.removeMembership(first, L"files");
  move.addMembership(L"files", second, 0, false);
  ZrRecord moving = move.getRecord();
  ZrRecord deleted = object(uniquePath(2), L"b");
  ZrDatastoreObject::setDeleted(deleted);
  ASSERT_EQ(ZrVolume::OK, volume.batchSaveRecord(owner(), moving, true, 0));
  EXPECT_EQ(ZrVolume::NOT_FOUND, volume.batchSaveRecord(owner(), deleted, true, 0));
  EXPECT_EQ(ZrVolume::ERROR, volume.batchSaveRecord(owner(), moving, false, 0));
  EXPECT_EQ(cachedParents(), std::vector<std::wstring>{first.getPath()});

  // A move that is kept is what the cache answers.
  ZrRecord kept = move.getRecord();
  ASSERT_EQ(ZrVolume::OK, volume.saveRecord(owner(), kept, 0));
  EXPECT_EQ(cachedParents(), std::vector<std::wstring>{second.getPath()});
}

// ---- saveRecords ----

TYPED_TEST(ZrLocalVolumeSavesTest, SaveRecordsCoversTheRangeAndListsSkippedRecords) {
  ZrLocalVolume& volume = this->open();
  Watcher watcher(volume, &this->m_pool);
  ZrRecord deleted = object(uniquePath(2), L"b");
  ZrDatastoreObject::setDeleted(deleted);
  std::vector<ZrRecord> records = {object(kWorking, L"x"), object(uniquePath(1), L"a"), deleted,
                                   object(kWorking, L"c")};
  std::vector<ZrRecord*> list;
  for (ZrRecord& record : records) list.push_back(&record);
  ZrVolume::SaveFailures failures = {{uniquePath(99), 3}};
  std::wstring error = L"stale";

  // A start at the end saves nothing.
  EXPECT_EQ(ZrVolume::OK, volume.saveRecords(owner(), kBucket, list, 4, 2, 0, &failures, &error));
  EXPECT_TRUE(failures.empty());
  EXPECT_TRUE(error.empty());
  EXPECT_EQ(nullptr, this->stored(uniquePath(1)));

  // From index 1 on, a count past the end stops at the end.
  const ZrRecord deletedBefore = records[2];
  ASSERT_EQ(ZrVolume::OK, volume.saveRecords(owner(), kBucket, list, 1, 10, 0, &failures, &error));
  ASSERT_EQ(1u, failures.size());
  EXPECT_EQ(uniquePath(2), failures[0].path);
  EXPECT_EQ(ZrVolume::NOT_FOUND, failures[0].status);
  EXPECT_TRUE(pathOf(records[0]).isWorkingDsId());  // before the range: untouched
  EXPECT_GT(int64Of(records[1], "clch"), 0);        // replaced by the stored version
  EXPECT_EQ(deletedBefore.usedFieldCount(), records[2].usedFieldCount());
  EXPECT_EQ(L"b", nameOf(records[2]));
  EXPECT_FALSE(pathOf(records[3]).isWorkingDsId());
  EXPECT_NE(nullptr, this->stored(uniquePath(1)));
  EXPECT_NE(nullptr, this->stored(pathOf(records[3])));
  EXPECT_EQ(nullptr, this->stored(uniquePath(2)));
  EXPECT_EQ(watcher.updates(), (Events{updateOf(uniquePath(1)), updateOf(pathOf(records[3]))}));
}

// Asked to stop at a refusal, the run ends there: the refused record is the
// one failure listed, and those after it stay unsaved and as they were, for
// the caller to save after it.
TYPED_TEST(ZrLocalVolumeSavesTest, SaveRecordsEndsTheRunAtARefusalWhenAsked) {
  ZrLocalVolume& volume = this->open();
  Watcher watcher(volume, &this->m_pool);
  ZrRecord deleted = object(uniquePath(2), L"b");
  ZrDatastoreObject::setDeleted(deleted);
  std::vector<ZrRecord> records = {object(uniquePath(1), L"a"), deleted, object(uniquePath(3), L"c")};
  std::vector<ZrRecord*> list;
  for (ZrRecord& record : records) list.push_back(&record);
  ZrVolume::SaveFailures failures;

  ASSERT_EQ(ZrVolume::OK,
            volume.saveRecords(owner(), kBucket, list, 0, 3, ZrLocalVolume::kSaveStopAtRefusal, &failures, nullptr));
  ASSERT_EQ(1u, failures.size());
  EXPECT_EQ(uniquePath(2), failures[0].path);
  EXPECT_EQ(ZrVolume::NOT_FOUND, failures[0].status);
  EXPECT_GT(int64Of(records[0], "clch"), 0);
  EXPECT_EQ(0, int64Of(records[2], "clch"));
  EXPECT_NE(nullptr, this->stored(uniquePath(1)));
  EXPECT_EQ(nullptr, this->stored(uniquePath(3)));
  EXPECT_EQ(watcher.updates(), (Events{updateOf(uniquePath(1))}));
}

TYPED_TEST(ZrLocalVolumeSavesTest, SaveRecordsRefusesOtherBucketsAndServers) {
  ZrLocalVolume& volume = this->open();
  std::vector<ZrRecord> records = {object(uniquePath(1), L"a"), object(uniquePath(2), L"b"),
                                   object(uniquePath(3, 13), L"c")};
  std::vector<ZrRecord*> list = {&records[0], &records[1], &records[2]};
  ZrVolume::SaveFailures failures;
  std::wstring error;
  EXPECT_EQ(ZrVolume::ERROR, volume.saveRecords(owner(), kBucket, list, 0, 3, 0, &failures, &error));
  EXPECT_EQ(L"batch contains record from other bucket. target bucket = 12, dsid = /zr/13/7_903", error);
  for (int n : {1, 2}) EXPECT_EQ(nullptr, this->stored(uniquePath(n))) << n;
  EXPECT_EQ(0, int64Of(records[0], "clch"));
  // A hole in the list is refused the same way.
  EXPECT_EQ(ZrVolume::ERROR, volume.saveRecords(owner(), kBucket, {&records[0], nullptr}, 0, 2, 0, &failures, &error));
  EXPECT_EQ(L"batch contains no record at index 1", error);
  EXPECT_EQ(nullptr, this->stored(uniquePath(1)));
  volume.close();

  ZrLocalVolume& server = this->open(/*server=*/true);
  list.pop_back();
  EXPECT_EQ(ZrVolume::ERROR, server.saveRecords(owner(), kBucket, list, 0, 2, 0, &failures, &error));
  EXPECT_EQ(L"batch save operations not supported on server", error);
  EXPECT_EQ(nullptr, this->stored(uniquePath(1)));
}

TYPED_TEST(ZrLocalVolumeSavesTest, SaveRecordsFlushesTheQuotaBeforeTheQuotaRecord) {
  ZrLocalVolume& volume = this->open(false, {{quotaPath(), quotaRecord()}});
  // The caller's copy of the quota record sets a limit; the usage buffered
  // before it must neither be lost nor overwrite that limit.
  std::unique_ptr<ZrDatastoreObject> object;
  ASSERT_EQ(ZrVolume::OK, readObjectLocked(volume, quotaPath(), object));
  auto& metrics = dynamic_cast<ZrResourceMetrics&>(*object);
  metrics.setQuota(5000);
  std::vector<ZrRecord> records = {fileGroup(kWorking, 100), metrics.getRecord(), fileGroup(kWorking, 50)};
  std::vector<ZrRecord*> list = {&records[0], &records[1], &records[2]};
  ZrVolume::SaveFailures failures;
  std::wstring error;
  // Quota records take writes from super users only.
  ASSERT_EQ(ZrVolume::OK, volume.saveRecords(superUser(), kBucket, list, 0, 3, 0, &failures, &error)) << error;
  EXPECT_TRUE(failures.empty());
  EXPECT_EQ(150, this->pendingUsage());
  std::unique_ptr<ZrDatastoreObject> kept;
  ASSERT_EQ(ZrVolume::OK, readObjectLocked(volume, quotaPath(), kept));
  EXPECT_EQ(5000, dynamic_cast<ZrResourceMetrics&>(*kept).getQuota(ZrResourceType::kDefaultFileStorage));
}

// A record whose field does not fit its typed column fails in the middle of
// its write: on SQLite the base row is written before the typed rows fail.
// The batch goes on without it, and must keep nothing of it.
using ZrLocalVolumeSqliteSavesTest = ZrLocalVolumeSavesTest<SqliteStore>;

TEST_F(ZrLocalVolumeSqliteSavesTest, SaveRecordsKeepsNothingOfARecordWhoseWriteFailed) {
  ZrLocalVolume& volume =
      this->open(false, {{quotaPath(), quotaRecord()}, {uniquePath(1), fileGroup(uniquePath(1), 10)}});
  const std::unique_ptr<ZrRecord> before = this->stored(uniquePath(1));
  ASSERT_NE(nullptr, before);
  // "mon_tmp" is a boolean column.
  const auto unfit = [](ZrRecord record) {
    ZrRecordAccess::setString(record, "mon_tmp", L"yes", ZrRecordAccess::kKeepFlags);
    return record;
  };
  ZrRecord update = *before;
  ZrRecordAccess::setString(update, "dn", L"renamed", ZrRecordAccess::kKeepFlags);
  std::vector<ZrRecord> records = {unfit(fileGroup(uniquePath(2), 20)), unfit(update), fileGroup(uniquePath(3), 30)};
  std::vector<ZrRecord*> list = {&records[0], &records[1], &records[2]};
  ZrVolume::SaveFailures failures;
  ASSERT_EQ(ZrVolume::OK, volume.saveRecords(owner(), kBucket, list, 0, 3, 0, &failures, nullptr));
  ASSERT_EQ(2u, failures.size());
  EXPECT_EQ(uniquePath(2), failures[0].path);
  EXPECT_EQ(uniquePath(1), failures[1].path);

  // The new record is not there, the stored one is as it was.
  EXPECT_EQ(nullptr, this->stored(uniquePath(2)));
  const std::unique_ptr<ZrRecord> kept = this->stored(uniquePath(1));
  ASSERT_NE(nullptr, kept);
  EXPECT_EQ(nameOf(*before), nameOf(*kept));
  EXPECT_EQ(int64Of(*before, "clch"), int64Of(*kept, "clch"));
  EXPECT_NE(nullptr, this->stored(uniquePath(3)));
}

// The conflict copy of a server save is made once the save is committed:
// a save that fails (and is tried again) makes none.
TEST_F(ZrLocalVolumeSqliteSavesTest, AServerSaveThatFailsMakesNoConflictCopy) {
  ZrLocalVolume& volume = this->open(/*server=*/true, {{quotaPath(), quotaRecord()}});
  int followUps = 0;
  ZrLocalVolume::ServerSaveHooks hooks;
  hooks.saveFileGroupFollowUp = [&](const ZrAuthToken&, ZrLocalVolume&, const ZrRecord&, const std::wstring&) {
    ++followUps;
  };
  volume.setServerSaveHooks(hooks);
  const auto waitForFollowUps = [&volume] {
    ZrReaderLock state(volume.getStateLock());
    volume.getServerTaskGroup()->waitForAllTasks();
  };

  ZrRecord group = fileGroup(kWorking, 10);
  ASSERT_EQ(ZrVolume::OK, volume.saveRecord(owner(), group, 0));
  ZrRecord older(group);
  addVersion(group, "!7_2", L"!7_1");
  ASSERT_EQ(ZrVolume::OK, volume.saveRecord(owner(), group, 0));
  // Another edit of the same predecessor, whose write fails: "mon_tmp" is a
  // boolean column.
  addVersion(older, "!9_3", L"!7_1");
  ZrRecord unfit(older);
  ZrRecordAccess::setString(unfit, "mon_tmp", L"yes", ZrRecordAccess::kKeepFlags);
  EXPECT_EQ(ZrVolume::ERROR, volume.saveRecord(owner(), unfit, 0));
  waitForFollowUps();
  EXPECT_EQ(0, followUps);
  EXPECT_EQ(ZrFileGroup::KeySet{L"!7_2"}, ZrFileGroup::getHeadRevisions(*this->stored(pathOf(group))));

  // Saved in a batch that a later save fails, it makes none either.
  ZrRecord batched(older);
  ZrRecord deleted = fileGroup(uniquePath(2), 40);
  ZrDatastoreObject::setDeleted(deleted);
  ASSERT_EQ(ZrVolume::OK, volume.batchSaveRecord(owner(), batched, true, 0));
  EXPECT_EQ(ZrVolume::NOT_FOUND, volume.batchSaveRecord(owner(), deleted, true, 0));
  EXPECT_EQ(ZrVolume::ERROR, volume.batchSaveRecord(owner(), batched, false, 0));
  waitForFollowUps();
  EXPECT_EQ(0, followUps);

  // The same edit saved makes its one copy.
  ASSERT_EQ(ZrVolume::OK, volume.saveRecord(owner(), older, 0));
  waitForFollowUps();
  EXPECT_EQ(1, followUps);
}

// ---- New records written without a lookup ----

// Berkeley DB inserts a new record in one write and reports a stored one.
// The volume over it must store what a volume that reads the path first
// stores: two volumes take the same saves and are compared after each.

// Counts the one-step inserts and the stored records they met.
class CountingBdbDatabase : public ZrBdbDatabase {
 public:
  CountingBdbDatabase(const ZrPath& envPath, bool lookupFirst)
      : ZrBdbDatabase(envPath, ZrBdbDatabase::kDefaultName, false), m_lookupFirst(lookupFirst) {}
  bool insertsWithoutLookup() const override { return !m_lookupFirst; }
  ZrDatabaseStatus insertRecord(const ZrPath& path, const ZrRecord& record, ZrTxn* txn, bool& existed) override {
    const ZrDatabaseStatus status = ZrBdbDatabase::insertRecord(path, record, txn, existed);
    ++(existed ? met : inserted);
    return status;
  }
  int inserted = 0;
  int met = 0;

 private:
  const bool m_lookupFirst;
};

template <bool kLookupFirst>
struct TwinStore : BdbStore {
  std::unique_ptr<ZrDatabase> create() {
    auto db = std::make_unique<CountingBdbDatabase>(ZrPath(m_dir.wpath("env")), kLookupFirst);
    zrtest::applyBdbDefaults(*db);
    database = db.get();
    return db;
  }
  CountingBdbDatabase* database = nullptr;
};

class ZrLocalVolumeInsertTest : public testing::Test {
 protected:
  void SetUp() override {
    prepareTypes();
    openSeeded(m_lookupRig, m_lookupStore, kVolumeId, false, {{quotaPath(), quotaRecord()}});
    openSeeded(m_insertRig, m_insertStore, kVolumeId, false, {{quotaPath(), quotaRecord()}});
  }
  void TearDown() override {
    m_lookupRig.volume->close();
    m_insertRig.volume->close();
  }

  // The bytes stored under path; empty when none.
  static std::vector<uint8_t> bytes(ZrLocalVolume& volume, const ZrDsId& path) {
    ZrReaderLock state(volume.getStateLock());
    ZrDataBlock block;
    if (volume.getDatabase()->getRecord(path, block, nullptr) != DBS_SUCCESS) return {};
    return std::vector<uint8_t>(block.begin(), block.begin() + block.size());
  }
  // Both volumes hold the same bytes at the path and at the quota record,
  // and have given out the same change ids.
  void expectSame(const ZrDsId& path, const std::string& step) {
    ZrLocalVolume& usual = *m_lookupRig.volume;
    ZrLocalVolume& oneStep = *m_insertRig.volume;
    EXPECT_EQ(bytes(usual, path), bytes(oneStep, path)) << step;
    EXPECT_EQ(bytes(usual, quotaPath()), bytes(oneStep, quotaPath())) << step;
    EXPECT_EQ(usual.getCurrentChangeId(), oneStep.getCurrentChangeId()) << step;
  }

  ZrManualClock m_clock{kWallMillis};
  ZrClock::ScopedOverride m_override{m_clock};
  TwinStore<true> m_lookupStore;
  TwinStore<false> m_insertStore;
  VolumeRig m_lookupRig;
  VolumeRig m_insertRig;
};

TEST_F(ZrLocalVolumeInsertTest, SavesStoreWhatTheyStoredAfterALookup) {
  // Each volume builds its record from what it holds.
  using Make = std::function<ZrRecord(ZrLocalVolume&)>;
  const auto make = [](ZrRecord record) { return Make([record](ZrLocalVolume&) { return record; }); };
  const auto withChangeId = [](ZrRecord record) {
    ZrDatastoreObject::writeChangeId(record, 77);
    return record;
  };
  struct Case {
    const char* name;
    Make record;
    uint32_t flags;
    int32_t status;
  };
  const Case cases[] = {
      {"a new file group", make(fileGroup(uniquePath(1), 100)), 0, ZrVolume::OK},
      {"a new record's fields saved again", make(fileGroup(uniquePath(1), 300)), 0, ZrVolume::OK},
      {"the stored record with its path set again",
       [](ZrLocalVolume& volume) {
         ZrRecord record = *storedRecord(volume, uniquePath(1));
         ZrDatastoreObject::writeDsId(record, uniquePath(1));
         ZrRecordAccess::setString(record, "dn", L"renamed", ZrRecordAccess::kKeepFlags);
         return record;
       },
       0, ZrVolume::OK},
      {"a type change", make(object(uniquePath(1), L"x")), 0, ZrVolume::ERROR},
      {"a new plain record", make(object(uniquePath(2), L"b")), 0, ZrVolume::OK},
      {"a tombstone",
       [](ZrLocalVolume& volume) {
         EXPECT_EQ(ZrVolume::OK, volume.removeRecord(owner(), uniquePath(2), 0, 0));
         return object(uniquePath(2), L"again");
       },
       0, ZrVolume::NOT_FOUND},
      {"a synchronised new record", make(withChangeId(object(uniquePath(3), L"c"))), ZrLocalVolume::kSaveSynchronised,
       ZrVolume::OK},
      {"a synchronised record without change id", make(object(uniquePath(4), L"d")), ZrLocalVolume::kSaveSynchronised,
       ZrVolume::ERROR},
      {"a new record answered by a stub", make(object(uniquePath(5), L"e")), ZrLocalVolume::kSaveStubAnswer,
       ZrVolume::OK},
  };
  for (const Case& c : cases) {
    for (ZrLocalVolume* volume : {m_lookupRig.volume.get(), m_insertRig.volume.get()}) {
      ZrRecord record = c.record(*volume);
      EXPECT_EQ(c.status, volume->saveRecord(owner(), record, c.flags)) << c.name;
    }
    for (int n = 1; n <= 5; ++n) expectSame(uniquePath(n), c.name);
  }

  // In batches: new records and a stored one.
  for (ZrLocalVolume* volume : {m_lookupRig.volume.get(), m_insertRig.volume.get()}) {
    for (ZrRecord record : {fileGroup(uniquePath(6), 10), fileGroup(uniquePath(1), 20), object(uniquePath(7), L"g")}) {
      EXPECT_EQ(ZrVolume::OK, volume->batchSaveRecord(owner(), record, true, 0));
    }
    ZrRecord closing;
    EXPECT_EQ(ZrVolume::OK, volume->batchSaveRecord(owner(), closing, false, 0));
    std::vector<ZrRecord> records = {fileGroup(uniquePath(8), 30), fileGroup(uniquePath(6), 40)};
    ZrVolume::SaveFailures failures;
    EXPECT_EQ(ZrVolume::OK,
              volume->saveRecords(owner(), kBucket, {&records[0], &records[1]}, 0, 2, 0, &failures, nullptr));
    EXPECT_TRUE(failures.empty());
  }
  for (int n = 1; n <= 8; ++n) expectSame(uniquePath(n), "the batches");
  expectSame(volumeInfoPath(), "the volume info");

  // The usual volume read every path; the other wrote each new record in
  // one step and met the stored ones there: once each, the type change at
  // every attempt of the save (an error is tried again). The stored record
  // with clean fields, which a new record could not take, and the record
  // without change id took the usual way at once.
  EXPECT_EQ(0, m_lookupStore.database->inserted + m_lookupStore.database->met);
  EXPECT_EQ(7, m_insertStore.database->inserted);
  EXPECT_EQ(4 + ZrLocalVolume::kMaxAttempts, m_insertStore.database->met);
}

}  // namespace
}  // namespace zrlocalvolumesaves_test
