// The file cache over real files in a temporary folder and both back ends of
// "filecache.db": counts after inserts, references, reservations and
// evictions; what eviction does to the stored file, the version's group and
// the version's record; a reload after reopening; and that a crash part-way
// through an eviction never leaves a record of contents that are gone.

#include "filecache/zrfilecache.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "audit/zrauditdump.h"
#include "bdb/zrbdbtestsupport.h"
#include "db/zrdatabase.h"
#include "db/zrdatabaseexception.h"
#include "db/zrmemdatabase.h"
#include "dsid/zrdsid.h"
#include "dsobject/zrdatastoreobject.h"
#include "filecache/zrfilecachegroupstore.h"
#include "filecache/zrfilecacherecord.h"
#include "filegroup/zrfilegroup.h"
#include "filegroup/zrfileinfo.h"
#include "fs/zrfilestat.h"
#include "log/zrlog.h"
#include "migration/zrclientcachedbschema.h"
#include "object/zrrecordaccess.h"
#include "record/zrrecord.h"
#include "storageprovider/zrlocalstorageprovider.h"
#include "storageprovider/zrstoragemanager.h"
#include "test_support/zrcapturingappender.h"
#include "test_support/zrtempdir.h"
#include "text/zrunicode.h"
#include "util/zrclock.h"
#include "util/zrpath.h"
#include "zrdatastoreobjecttypes.h"

namespace zrfilecache_test {
namespace {

constexpr const wchar_t* kCacheName = L"main";
// The tests keep their versions under this one group path and tell them apart by key, so the
// record of "!1_1" in cache "main" sits at /main/zr/1/doc/!1_1.
const ZrDsId kGroup(L"/zr/1/doc");

// Thrown by the doubles below to stop an operation where a crash would.
struct Crash {};

// File groups kept as records, read back into fresh objects as a volume
// would; can crash on the next save.
class GroupStore : public ZrFileCacheGroupStore {
 public:
  int32_t getObject(std::unique_ptr<ZrDatastoreObject>& out, const ZrDsId& path) override {
    // A forced status is answered before the lookup, so a read can fail even for a group that is
    // stored; out is then left untouched.
    if (readStatus != 0) return readStatus;
    const auto it = m_records.find(path.getPath());
    if (it == m_records.end()) return 1;
    // Each read builds a new group from the record, so changes made to a returned group stay
    // private until it is passed to saveObject.
    auto group = std::make_unique<ZrFileGroup>();
    group->load(it->second);
    out = std::move(group);
    return 0;
  }
  int32_t saveObject(ZrDatastoreObject& object) override {
    // The throw comes before the record is written, so the stored group keeps its former state.
    // The flag stays set until the test clears it.
    if (crashOnSave) throw Crash();
    ZrRecord record;
    object.save(record);
    m_records[object.getDsId().getPath()] = record;
    return 0;
  }
  // The stored version of the key.
  ZrFileInfo version(const std::wstring& key) {
    // The read goes through getObject, so readStatus must be 0 here or the expectation fails.
    std::unique_ptr<ZrDatastoreObject> object;
    EXPECT_EQ(getObject(object, kGroup), 0);
    auto* group = static_cast<ZrFileGroup*>(object.get());
    const ZrFileInfo* info = group->getFileInfoByKey(key.c_str());
    EXPECT_NE(info, nullptr);
    // The info is returned as a copy because the group that owns it is destroyed with object on
    // return. A missing version gives a default info, so the test reports the failure instead of
    // reading through null.
    return info != nullptr ? *info : ZrFileInfo();
  }

  bool crashOnSave = false;
  // Answered by every read when not 0 (1: nothing stored, 3: a failure).
  int32_t readStatus = 0;

 private:
  std::map<std::wstring, ZrRecord> m_records;
};

// The storage manager over local files; can crash on the next removal.
class Storage : public ZrStorageManager {
 public:
  Storage() { registerProvider(std::make_unique<ZrLocalStorageProvider>()); }
  int32_t remove(const std::wstring& key) override {
    // Thrown before the base class touches the file, so after this crash the contents are still on
    // disk.
    if (crashOnRemove) throw Crash();
    return ZrStorageManager::remove(key);
  }
  bool crashOnRemove = false;
};

// Both back ends offer the same two names, LeakGuard and open, which is what lets one fixture
// template serve them. This one needs no guard, so its type is empty.
struct SqliteBackend {
  struct LeakGuard {};
  static std::unique_ptr<ZrDatabase> open(const ZrPath& path) { return ZrClientCacheDbSchema().openSqlite(path); }
};
struct BdbBackend {
  using LeakGuard = zrtest::ScopedBdbMvccLeak;
  static std::unique_ptr<ZrDatabase> open(const ZrPath& path) { return ZrClientCacheDbSchema().openBdb(path); }
};

template <class Backend>
class ZrFileCacheTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { zrRegisterDatastoreObjectTypes(); }

  void SetUp() override {
    // The path is made as a directory, before openDb hands the same path to the back end.
    std::filesystem::create_directories(m_dir.path("filecache.db"));
    openDb();
    // The group store outlives the caches (they own a forwarder).
    m_cache = makeCache();
  }
  void TearDown() override {
    // The cache holds a plain pointer to the database, so it has to go before the database is
    // closed.
    m_cache.reset();
    m_db->close();
  }

  void openDb() { m_db = Backend::open(ZrPath(m_dir.wpath("filecache.db"))); }
  // Closes the cache and the database as a crash would leave them, reopens
  // both and loads the cache.
  void restart(int64_t limit) {
    // The cache goes first because it points into the database, and the old database is closed and
    // destroyed before the same path is opened again. The group store, the storage manager and the
    // files are not touched, so they carry over what was saved before the restart.
    m_cache.reset();
    m_db->close();
    m_db.reset();
    openDb();
    m_cache = makeCache();
    // The limit must be set before loading: a cache without a limit accepts nothing, and
    // initFromDb skips records that do not fit.
    m_cache->setLimit(limit);
    m_cache->initFromDb();
  }

  std::unique_ptr<ZrFileCache> makeCache() {
    class Forwarder : public ZrFileCacheGroupStore {
     public:
      explicit Forwarder(GroupStore& store) : m_store(store) {}
      int32_t getObject(std::unique_ptr<ZrDatastoreObject>& out, const ZrDsId& path) override {
        return m_store.getObject(out, path);
      }
      int32_t saveObject(ZrDatastoreObject& object) override { return m_store.saveObject(object); }

     private:
      GroupStore& m_store;
    };
    // The database and the storage manager are passed as plain pointers and stay owned by the
    // fixture, so both must outlive the cache. The group store is handed over by ownership, hence
    // the forwarder instead of m_groups itself.
    return std::make_unique<ZrFileCache>(kCacheName, m_db.get(), std::make_unique<Forwarder>(m_groups), &m_storage);
  }

  // A stored file of size bytes for the version, and the version in the
  // group (on the server or not).
  std::wstring addVersion(const std::wstring& key, int64_t size, bool onServer) {
    // The file of "!1_1" is named "v!1_1"; fileExists and the clean-up test build the same name,
    // so the prefix must match in all three places.
    const std::string name = "v" + zr::toNarrow(key);
    // The stream is a temporary, closed at the end of this statement, so the bytes are on disk
    // before anything looks at the file.
    std::ofstream(m_dir.path(name)) << std::string(size_t(size), 'x');
    const std::wstring storageKey = L"file://" + m_dir.wpath(name);
    ZrFileGroup group;
    std::unique_ptr<ZrDatastoreObject> existing;
    // An existing group is copied in through a record first. saveObject replaces the whole stored
    // group, so starting from an empty one would drop the versions added earlier. This read also
    // obeys readStatus, which must be 0 here.
    if (m_groups.getObject(existing, kGroup) == 0) {
      ZrRecord record;
      existing->save(record);
      group.load(record);
    }
    group.setDsId(kGroup);
    // Indexing the map adds the key or reuses its entry, so adding a version again after its
    // eviction restores every field set below.
    ZrFileInfo& info = group.getGlobalMap()[key];
    info.setStorageKey(storageKey);
    info.setStorageClass(L"local");
    info.setLocalSize(size);
    info.setTotalSize(size);
    info.setHaveLocalCopy(true);
    info.setPresentOnServer(onServer);
    info.setCacheName(kCacheName);
    EXPECT_EQ(m_groups.saveObject(group), 0);
    return storageKey;
  }
  bool fileExists(const std::wstring& key) { return std::filesystem::exists(m_dir.path("v" + zr::toNarrow(key))); }
  bool hasRecord(const std::wstring& key) {
    ZrRecord record;
    // Any status other than success counts as no record, a failed read included.
    return m_db->getRecord(ZrFileCacheRecord::dbPath(kCacheName, kGroup, key), record, nullptr) == DBS_SUCCESS;
  }
  // Inserts the version unreferenced through its group, as the manager does.
  bool insertUnreferenced(const std::wstring& key) {
    // addVersion must have stored the group first: object is dereferenced below even if the read
    // expectation fails.
    std::unique_ptr<ZrDatastoreObject> object;
    EXPECT_EQ(m_groups.getObject(object, kGroup), 0);
    return m_cache->insertUnReferencedVersion(static_cast<ZrFileGroup&>(*object), key);
  }

  // Members are destroyed in reverse order, so the guard is set up before the database opens and
  // is released after the database, the cache and the folder are gone.
  typename Backend::LeakGuard m_leak;
  zrtest::TempDir m_dir;
  GroupStore m_groups;
  Storage m_storage;
  std::unique_ptr<ZrDatabase> m_db;
  std::unique_ptr<ZrFileCache> m_cache;
};

using Backends = ::testing::Types<SqliteBackend, BdbBackend>;
// Each TYPED_TEST below runs once with SQLite and once with Berkeley DB. The fixture is a
// dependent base class there, which is why its members are reached through this->.
TYPED_TEST_SUITE(ZrFileCacheTest, Backends);

TYPED_TEST(ZrFileCacheTest, EvictsTheNewestUnreferencedVersionAndForgetsItEverywhere) {
  this->m_cache->setLimit(100);
  this->addVersion(L"!1_1", 30, true);
  this->addVersion(L"!1_2", 30, true);
  ASSERT_TRUE(this->insertUnreferenced(L"!1_1"));
  ASSERT_TRUE(this->insertUnreferenced(L"!1_2"));
  EXPECT_TRUE(this->hasRecord(L"!1_1"));
  EXPECT_TRUE(this->hasRecord(L"!1_2"));
  EXPECT_EQ(this->m_cache->getEvictableBytes(), 60);

  // 50 bytes fit only once one version has gone: the later one goes.
  ASSERT_TRUE(this->m_cache->reserveCapacity(kGroup, L"!9_1", 50));
  // 60 evictable bytes plus 50 make 110, over the limit of 100; dropping one version of 30 leaves
  // 30 + 50 = 80. A promise counts as locked because it cannot be evicted.
  EXPECT_EQ(this->m_cache->getLockedBytes(), 50);
  EXPECT_EQ(this->m_cache->getEvictableBytes(), 30);
  EXPECT_TRUE(this->m_cache->isCached(kGroup, L"!1_1"));
  EXPECT_FALSE(this->m_cache->isCached(kGroup, L"!1_2"));
  EXPECT_FALSE(this->fileExists(L"!1_2"));
  EXPECT_FALSE(this->hasRecord(L"!1_2"));
  // Eviction also rewrites the version in its group: the local copy flag, storage key and storage
  // class are cleared, so a reader of the group is not sent to a file that no longer exists.
  const ZrFileInfo evicted = this->m_groups.version(L"!1_2");
  EXPECT_FALSE(evicted.hasLocalCopy());
  EXPECT_EQ(evicted.getStorageKey(), L"");
  EXPECT_EQ(evicted.getStorageClass(), L"");
  EXPECT_TRUE(this->fileExists(L"!1_1"));
  EXPECT_TRUE(this->hasRecord(L"!1_1"));

  // The promise counts until it is given back, once.
  this->m_cache->releaseReservedCapacity(kGroup, L"!9_1");
  // The second release finds no promise and changes nothing. The usage is the 30 bytes of "!1_1";
  // taking the 50 off twice would push it below zero.
  this->m_cache->releaseReservedCapacity(kGroup, L"!9_1");
  EXPECT_EQ(this->m_cache->getUsage(), 30);
}

TYPED_TEST(ZrFileCacheTest, AVersionNotYetUploadedKeepsItsFileWhenEvicted) {
  this->m_cache->setLimit(100);
  // Not on the server, so the local file is the only copy, and eviction must drop the version from
  // the cache without deleting its contents.
  this->addVersion(L"!1_1", 40, false);
  ASSERT_TRUE(this->insertUnreferenced(L"!1_1"));
  ASSERT_TRUE(this->m_cache->evictFromLRU());
  // The first call evicted the one entry on the list; with nothing left to evict the answer is
  // false.
  EXPECT_FALSE(this->m_cache->evictFromLRU());
  EXPECT_EQ(this->m_cache->getUsage(), 0);
  EXPECT_FALSE(this->hasRecord(L"!1_1"));
  EXPECT_TRUE(this->fileExists(L"!1_1"));
  const ZrFileInfo pending = this->m_groups.version(L"!1_1");
  // The version is handed to the pending-upload name and keeps its storage key, so the file can
  // still be found once the cache has forgotten it.
  EXPECT_EQ(pending.getCacheName(), ZrFileCache::kCachePendingUpload);
  EXPECT_NE(pending.getStorageKey(), L"");
}

TYPED_TEST(ZrFileCacheTest, AGroupThatCannotBeReadKeepsItsFileAndOneThatIsGoneDoesNot) {
  struct Case {
    int32_t readStatus;
    bool kept;
  };
  // With status 3 the cache cannot learn whether the version has been uploaded, so the file stays.
  // With status 1 no group refers to the file any more, so it is deleted, although the version was
  // never on the server.
  for (const Case c : {Case{3, true}, Case{1, false}}) {
    SCOPED_TRACE(c.readStatus);
    this->m_cache->setLimit(100);
    // Reset before the set-up, because addVersion and insertUnreferenced both read the group and
    // the second round would otherwise start with the 3 left by the first.
    this->m_groups.readStatus = 0;
    this->addVersion(L"!1_1", 40, false);
    ASSERT_TRUE(this->insertUnreferenced(L"!1_1"));
    this->m_groups.readStatus = c.readStatus;
    ASSERT_TRUE(this->m_cache->evictFromLRU());
    // The cache's own books are cleared in both cases; the outcome of the group read decides only
    // about the file.
    EXPECT_EQ(this->m_cache->getUsage(), 0);
    EXPECT_FALSE(this->hasRecord(L"!1_1"));
    EXPECT_EQ(this->fileExists(L"!1_1"), c.kept);
  }
}

TYPED_TEST(ZrFileCacheTest, AMarkedVersionGoesWithItsLastReference) {
  this->m_cache->setLimit(100);
  const std::wstring storageKey = this->addVersion(L"!1_1", 40, true);
  ASSERT_TRUE(this->m_cache->insertReferenced(kGroup, L"!1_1", storageKey, L"local", 40));
  // insertReferenced took the first count, so the version now has two and needs two
  // removeReference calls.
  ASSERT_TRUE(this->m_cache->addReference(kGroup, L"!1_1"));
  EXPECT_TRUE(this->hasRecord(L"!1_1"));

  // On a referenced version this only marks it: the answer is true, but the file and the entry
  // stay while someone holds a count.
  EXPECT_TRUE(this->m_cache->evictFileGroup(kGroup, L"!1_1"));
  EXPECT_TRUE(this->fileExists(L"!1_1"));
  EXPECT_TRUE(this->m_cache->removeReference(kGroup, L"!1_1"));
  EXPECT_TRUE(this->fileExists(L"!1_1"));
  // One count is left, so the full 40 bytes are still locked; the size is not shared out among
  // holders.
  EXPECT_EQ(this->m_cache->getLockedBytes(), 40);

  // The mark takes effect with the last count. The version is evicted inside this call and never
  // becomes an ordinary evictable entry.
  EXPECT_TRUE(this->m_cache->removeReference(kGroup, L"!1_1"));
  EXPECT_FALSE(this->m_cache->isCached(kGroup, L"!1_1"));
  EXPECT_FALSE(this->fileExists(L"!1_1"));
  EXPECT_FALSE(this->hasRecord(L"!1_1"));
  EXPECT_EQ(this->m_cache->getUsage(), 0);
  // A version that is no longer cached cannot be marked, so the answer is false.
  EXPECT_FALSE(this->m_cache->evictFileGroup(kGroup, L"!1_1"));
}

TYPED_TEST(ZrFileCacheTest, ReleaseFileAnswersByStateAndNeverDeletesTheFile) {
  this->m_cache->setLimit(100);
  const std::wstring storageKey = this->addVersion(L"!1_1", 10, true);
  EXPECT_EQ(this->m_cache->releaseFile(kGroup, L"!1_1"), ZrFileCache::kNotCached);
  ASSERT_TRUE(this->m_cache->insertReferenced(kGroup, L"!1_1", storageKey, L"local", 10));
  // A referenced version is refused and left as it was, so the caller can tell from the answer
  // that the file is not its to take.
  EXPECT_EQ(this->m_cache->releaseFile(kGroup, L"!1_1"), ZrFileCache::kReferenced);
  EXPECT_TRUE(this->m_cache->isCached(kGroup, L"!1_1"));
  ASSERT_TRUE(this->m_cache->removeReference(kGroup, L"!1_1"));
  EXPECT_EQ(this->m_cache->releaseFile(kGroup, L"!1_1"), ZrFileCache::kReleased);
  EXPECT_FALSE(this->m_cache->isCached(kGroup, L"!1_1"));
  EXPECT_FALSE(this->hasRecord(L"!1_1"));
  // Releasing removes the entry, its bytes and its record but leaves the file on disk, unlike
  // eviction, which deletes the file of an uploaded version.
  EXPECT_TRUE(this->fileExists(L"!1_1"));
  EXPECT_EQ(this->m_cache->getUsage(), 0);
}

// The release of a holder gives its count back in the same step: a second
// holder keeps the file cached (with one count), the last one takes it
// out, with no moment in which it could be evicted.
TYPED_TEST(ZrFileCacheTest, AHoldersReleaseGivesItsCountBackInTheSameStep) {
  this->m_cache->setLimit(100);
  const std::wstring storageKey = this->addVersion(L"!1_1", 10, true);
  EXPECT_EQ(this->m_cache->releaseHeldFile(kGroup, L"!1_1"), ZrFileCache::kNotCached);
  ASSERT_TRUE(this->m_cache->insertReferenced(kGroup, L"!1_1", storageKey, L"local", 10));
  ASSERT_TRUE(this->m_cache->addReference(kGroup, L"!1_1"));
  EXPECT_EQ(this->m_cache->releaseHeldFile(kGroup, L"!1_1"), ZrFileCache::kReferenced);
  EXPECT_TRUE(this->m_cache->isCached(kGroup, L"!1_1"));
  // Bytes are counted once for an entry, however many hold it: 10 both before and after the first
  // holder's release.
  EXPECT_EQ(this->m_cache->getLockedBytes(), 10);
  // The other holder's count is the one left: filling the cache evicts
  // nothing of it.
  EXPECT_FALSE(this->m_cache->reserveCapacity(kGroup, L"!1_2", 95));
  // The promise was refused because 10 locked bytes plus 95 make 105, over 100, and a referenced
  // version cannot be evicted to make room.
  EXPECT_TRUE(this->m_cache->isCached(kGroup, L"!1_1"));
  EXPECT_EQ(this->m_cache->releaseHeldFile(kGroup, L"!1_1"), ZrFileCache::kReleased);
  EXPECT_FALSE(this->m_cache->isCached(kGroup, L"!1_1"));
  EXPECT_FALSE(this->hasRecord(L"!1_1"));
  EXPECT_TRUE(this->fileExists(L"!1_1"));
  EXPECT_EQ(this->m_cache->getUsage(), 0);
  EXPECT_EQ(this->m_cache->getLockedBytes(), 0);
}

// A downloaded version takes its promised room and its holders' counts in
// one step: nothing can evict it between, and the room goes to no one else.
TYPED_TEST(ZrFileCacheTest, APromiseBecomesTheEntryWithItsHoldersCounts) {
  this->m_cache->setLimit(100);
  this->addVersion(L"!1_1", 40, true);
  this->addVersion(L"!1_2", 30, true);
  std::unique_ptr<ZrDatastoreObject> object;
  ASSERT_EQ(this->m_groups.getObject(object, kGroup), 0);
  auto& group = static_cast<ZrFileGroup&>(*object);

  ASSERT_TRUE(this->m_cache->reserveCapacity(kGroup, L"!1_1", 40));
  ASSERT_TRUE(this->m_cache->insertReservedVersion(group, L"!1_1", 2));
  // The counts come from the last argument, so both holders are registered by the insert itself.
  EXPECT_EQ(this->m_cache->getReferenceCount(kGroup, L"!1_1"), 2);
  EXPECT_EQ(this->m_cache->getUsage(), 40);  // the promise is gone, not counted twice
  EXPECT_EQ(this->m_cache->getLockedBytes(), 40);
  EXPECT_TRUE(this->hasRecord(L"!1_1"));
  EXPECT_FALSE(this->m_cache->evictFromLRU());
  // 40 locked + 70 = 110, and there is nothing evictable to give way.
  EXPECT_FALSE(this->m_cache->reserveCapacity(kGroup, L"!9_1", 70));
  EXPECT_TRUE(this->fileExists(L"!1_1"));

  // One cached already (left by a crash) takes the counts; none leaves it
  // evictable at once.
  ASSERT_TRUE(this->m_cache->reserveCapacity(kGroup, L"!1_1", 40));
  ASSERT_TRUE(this->m_cache->insertReservedVersion(group, L"!1_1", 1));
  // The new count is added to the two already there. The second promise of 40 is given back, so
  // the usage below stays at 40 and not 80.
  EXPECT_EQ(this->m_cache->getReferenceCount(kGroup, L"!1_1"), 3);
  EXPECT_EQ(this->m_cache->getUsage(), 40);
  ASSERT_TRUE(this->m_cache->reserveCapacity(kGroup, L"!1_2", 30));
  ASSERT_TRUE(this->m_cache->insertReservedVersion(group, L"!1_2", 0));
  EXPECT_EQ(this->m_cache->getEvictableBytes(), 30);

  // Without a promise a version that does not fit is refused; a version the
  // group does not have gives its promise back all the same.
  this->addVersion(L"!1_3", 40, true);
  // The group is read again because addVersion stored a third version that the earlier copy lacks.
  // Replacing object also destroys the group that the reference named group points to, so only
  // later may be used from here.
  ASSERT_EQ(this->m_groups.getObject(object, kGroup), 0);
  auto& later = static_cast<ZrFileGroup&>(*object);
  // 40 held + 30 evictable + 40 = 110. Evicting "!1_2" would make room, but this call evicts
  // nothing for a version without a promise; its 30 bytes are still counted at the end.
  EXPECT_FALSE(this->m_cache->insertReservedVersion(later, L"!1_3", 1));
  EXPECT_FALSE(this->m_cache->isCached(kGroup, L"!1_3"));
  ASSERT_TRUE(this->m_cache->reserveCapacity(kGroup, L"!7_7", 20));
  EXPECT_FALSE(this->m_cache->insertReservedVersion(later, L"!7_7", 1));
  // The promise of 20 is gone although its insert failed, which leaves 40 + 30. A promise kept
  // here would hold the room with no entry to use it.
  EXPECT_EQ(this->m_cache->getUsage(), 70);
}

TYPED_TEST(ZrFileCacheTest, ReloadsWhatItHeldAfterReopeningOnceAndUnreferenced) {
  this->m_cache->setLimit(2000);
  const std::wstring referencedKey = this->addVersion(L"!1_1", 100, true);
  this->addVersion(L"!1_2", 200, true);
  this->addVersion(L"!1_3", 300, true);
  this->addVersion(L"!1_4", 400, true);
  ASSERT_TRUE(this->m_cache->insertReferenced(kGroup, L"!1_1", referencedKey, L"local", 100));
  ASSERT_TRUE(this->insertUnreferenced(L"!1_2"));
  ASSERT_TRUE(this->insertUnreferenced(L"!1_3"));
  ASSERT_TRUE(this->insertUnreferenced(L"!1_4"));
  ASSERT_TRUE(this->m_cache->reserveCapacity(kGroup, L"!1_5", 50));
  // Both this release and the eviction below remove the version's record, so neither version may
  // come back after the restart.
  ASSERT_EQ(this->m_cache->releaseFile(kGroup, L"!1_3"), ZrFileCache::kReleased);
  ASSERT_TRUE(this->m_cache->evictFileGroup(kGroup, L"!1_4"));
  // Another cache's record shares the database and stays out.
  ZrFileCache other(L"other", this->m_db.get(), nullptr, &this->m_storage);
  // A cache accepts nothing until it has a limit, this second one included.
  other.setLimit(1000);
  ASSERT_TRUE(other.insertUnReferencedAndSave(kGroup, L"!2_1", L"file:///nowhere", L"", 7));

  this->restart(2000);
  EXPECT_TRUE(this->m_cache->isCached(kGroup, L"!1_1"));
  EXPECT_TRUE(this->m_cache->isCached(kGroup, L"!1_2"));
  EXPECT_FALSE(this->m_cache->isCached(kGroup, L"!1_3"));
  EXPECT_FALSE(this->m_cache->isCached(kGroup, L"!1_4"));
  EXPECT_FALSE(this->m_cache->isCached(kGroup, L"!2_1"));
  EXPECT_EQ(this->m_cache->getReferenceCount(kGroup, L"!1_1"), 0);
  EXPECT_EQ(this->m_cache->getLockedBytes(), 0);  // references and promises are not kept
  // "!1_1" with 100 bytes and "!1_2" with 200. The version that was referenced comes back
  // evictable, since its holders ended with the earlier cache.
  EXPECT_EQ(this->m_cache->getEvictableBytes(), 300);
  // Loading again counts nothing twice.
  this->m_cache->initFromDb();
  EXPECT_EQ(this->m_cache->getEvictableBytes(), 300);

  // A record that does not fit is skipped, not dropped.
  this->restart(150);
  // "!1_1" fits with 100 bytes; "!1_2" would bring the total to 300, over 150.
  EXPECT_EQ(this->m_cache->getEvictableBytes(), 100);
  EXPECT_TRUE(this->hasRecord(L"!1_2"));
  // With enough room again the skipped version loads, which shows that its record survived the
  // smaller limit.
  this->restart(1000);
  EXPECT_EQ(this->m_cache->getEvictableBytes(), 300);
  // The reloaded versions evict as any other: storage keys came back too.
  this->m_cache->setLimit(0);
  // A limit of 0 evicts both versions, and deleting their files works only if the records kept the
  // storage keys.
  EXPECT_FALSE(this->fileExists(L"!1_1"));
  EXPECT_FALSE(this->fileExists(L"!1_2"));
  EXPECT_EQ(this->m_cache->getUsage(), 0);
}

TYPED_TEST(ZrFileCacheTest, ACrashDuringEvictionLeavesNoRecordOfAMissingFile) {
  struct Case {
    const char* name;
    bool crashOnGroupSave;
    bool recordAfter;  // the file stays in both cases
  };
  // The two rows fix the order of an eviction: the group is saved, then the record is removed,
  // then the file is deleted. A crash in between can leave a file without a record, but not a
  // record without its file.
  const Case cases[] = {
      {"crash before the group is saved", true, true},
      {"crash before the file is deleted", false, false},
  };
  int version = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A key for each round, "!3_1" and then "!3_2", keeps what the first crash left out of the
    // second case.
    const std::wstring key = L"!3_" + std::to_wstring(++version);
    this->m_cache->setLimit(100);
    this->addVersion(key, 60, true);
    ASSERT_TRUE(this->insertUnreferenced(key));
    this->m_groups.crashOnSave = c.crashOnGroupSave;
    // Set in both rounds. In the first, the group save throws earlier, so the removal is never
    // reached.
    this->m_storage.crashOnRemove = true;
    EXPECT_THROW(this->m_cache->evictFromLRU(), Crash);
    // Both flags are cleared before the restart, because the eviction at the end of the round has
    // to save the group and delete the file.
    this->m_groups.crashOnSave = false;
    this->m_storage.crashOnRemove = false;

    this->restart(100);
    EXPECT_TRUE(this->fileExists(key));
    EXPECT_EQ(this->hasRecord(key), c.recordAfter);
    EXPECT_EQ(this->m_cache->isCached(kGroup, key), c.recordAfter);
    // In the first case the record brings the 60 bytes back as evictable; in the second there is
    // nothing to load.
    EXPECT_EQ(this->m_cache->getUsage(), c.recordAfter ? 60 : 0);
    // Whatever was reloaded can be evicted for good.
    this->m_cache->setLimit(0);
    EXPECT_EQ(this->m_cache->getUsage(), 0);
    EXPECT_FALSE(this->hasRecord(key));
  }
}

TYPED_TEST(ZrFileCacheTest, CleanupEvictsUploadedFilesOlderThanTheAge) {
  this->m_cache->setLimit(100);
  this->addVersion(L"!1_1", 10, true);
  this->addVersion(L"!1_2", 10, false);  // not uploaded yet: never cleaned up
  ASSERT_TRUE(this->insertUnreferenced(L"!1_1"));
  ASSERT_TRUE(this->insertUnreferenced(L"!1_2"));
  ZrFileStat stat;
  ASSERT_EQ(ZrFileStat::stat(stat, this->m_dir.wpath("v!1_1")), 0);
  constexpr int64_t kMaxAge = 60;
  // The creation time is in seconds and the clock takes milliseconds. Basing the clock on the
  // file's own time puts the age at exactly 60 seconds, however long the set-up took.
  ZrManualClock clock((stat.getCreationTime() + kMaxAge) * 1000);
  // The cache reads this clock until the override ends. It is declared after the clock, so it is
  // undone before the clock is destroyed.
  const ZrClock::ScopedOverride useClock(clock);

  EXPECT_EQ(this->m_cache->cleanup(kMaxAge), 0);  // exactly the age: kept
  EXPECT_TRUE(this->m_cache->isCached(kGroup, L"!1_1"));
  clock.advance(std::chrono::seconds(1));
  // One second more makes the age 61, over the limit. The answer is the same 0 as when nothing was
  // evicted, so it is a status and not a count of files.
  EXPECT_EQ(this->m_cache->cleanup(kMaxAge), 0);
  EXPECT_FALSE(this->m_cache->isCached(kGroup, L"!1_1"));
  EXPECT_FALSE(this->fileExists(L"!1_1"));
  EXPECT_FALSE(this->hasRecord(L"!1_1"));
  EXPECT_EQ(this->m_groups.version(L"!1_1").getStorageKey(), L"");
  EXPECT_TRUE(this->m_cache->isCached(kGroup, L"!1_2"));
  EXPECT_EQ(this->m_cache->getUsage(), 10);
}

TYPED_TEST(ZrFileCacheTest, AuditListsEntriesPromisesAndTheEvictionList) {
  this->m_cache->setLimit(100);
  const std::wstring storageKey = this->addVersion(L"!1_1", 10, true);
  this->addVersion(L"!1_2", 20, true);
  ASSERT_TRUE(this->m_cache->insertReferenced(kGroup, L"!1_1", storageKey, L"local", 10));
  ASSERT_TRUE(this->insertUnreferenced(L"!1_2"));
  ASSERT_TRUE(this->m_cache->reserveCapacity(kGroup, L"!1_3", 5));
  {
    // The dump lives in its own block so that it is destroyed, and the document finished, before
    // the file is read back below.
    ZrAuditDump dump;
    ASSERT_TRUE(dump.open(this->m_dir.wpath("audit/audit.xml")));
    this->m_cache->audit(dump);
  }
  std::ifstream in(this->m_dir.path("audit/audit.xml"));
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  for (const std::string& expected : {
           // Locked is 10 for the referenced version plus 5 for the promise; evictable is the 20
           // of "!1_2".
           std::string(R"(<cache name="main" limit="100" locked="15" evictable="20" reserved="0">)"),
           std::string(R"(<cachedfiles size="2">)"),
           R"(<file path="/zr/1/doc/!1_1" refcount="1" size="10" key=")" + zr::toNarrow(storageKey) +
               R"(" class="local" />)",
           std::string(R"(<reserve size="1">)"),
           std::string(R"(<file path="/zr/1/doc/!1_3" size="5" />)"),
           std::string(R"(<lru size="1">)"),
           std::string(R"(<file path="/zr/1/doc/!1_2" />)"),
       }) {
    // Each piece is searched for on its own, so neither the order of the sections nor other text
    // between them is checked.
    EXPECT_NE(text.find(expected), std::string::npos) << expected << "\n" << text;
  }
}

// ---- Bookkeeping without a database ----

class ZrFileCacheCountsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { zrRegisterDatastoreObjectTypes(); }

  // An unreferenced version with a stored file of its own.
  void addUnreferenced(const std::wstring& key, int64_t size) {
    // One byte is written whatever size is claimed: the cache counts the size it is given and does
    // not measure the file.
    std::ofstream(m_dir.path(zr::toNarrow(key))) << "x";
    ASSERT_TRUE(m_cache.insertUnReferenced(kGroup, key, L"file://" + m_dir.wpath(zr::toNarrow(key)), L"", size));
  }
  void addReferenced(const std::wstring& key, int64_t size) {
    // No file is written, since the versions added this way are not evicted in these tests.
    ASSERT_TRUE(m_cache.insertReferenced(kGroup, key, L"file://" + m_dir.wpath(zr::toNarrow(key)), L"", size));
  }

  zrtest::TempDir m_dir;
  Storage m_storage;
  // Without a database or a group store an eviction has just the counts and the file to deal with.
  // The cache is declared after the storage manager it points to, so it is destroyed first.
  ZrFileCache m_cache{kCacheName, nullptr, nullptr, &m_storage};
};

TEST_F(ZrFileCacheCountsTest, NothingFitsBeforeTheLimitIsSet) {
  // Even 0 bytes are refused: kNoLimit means that no limit has been set, not that there is
  // unlimited room.
  EXPECT_FALSE(m_cache.insertUnReferenced(kGroup, L"!1_1", L"k", L"", 0));
  EXPECT_FALSE(m_cache.insertReferenced(kGroup, L"!1_1", L"k", L"", 0));
  EXPECT_FALSE(m_cache.reserveCapacity(kGroup, L"!1_1", 0));
  EXPECT_EQ(m_cache.getLimit(), ZrFileCache::kNoLimit);
}

TEST_F(ZrFileCacheCountsTest, ReservingEvictsOnlyWhatIsNeededAndOnlyWhenItCanSucceed) {
  m_cache.setLimit(100);
  addReferenced(L"!1_0", 50);
  for (int i = 1; i <= 3; ++i) addUnreferenced(L"!1_" + std::to_wstring(i), 15);  // evictable 45
  // 95 + 10 > 100: one eviction (the newest, !1_3) is enough.
  ASSERT_TRUE(m_cache.reserveCapacity(kGroup, L"!9_1", 10));
  EXPECT_FALSE(m_cache.isCached(kGroup, L"!1_3"));
  EXPECT_TRUE(m_cache.isCached(kGroup, L"!1_2"));
  // 50 referenced + 2 x 15 evictable + 10 promised = 90. Evicting a second version would leave 75.
  EXPECT_EQ(m_cache.getUsage(), 90);
  // A second promise for the key keeps the first amount.
  EXPECT_TRUE(m_cache.reserveCapacity(kGroup, L"!9_1", 40));
  // 50 referenced + the first promise of 10. The request for 40 is answered true but does not
  // enlarge the promise.
  EXPECT_EQ(m_cache.getLockedBytes(), 60);
  // Locked 60 + 45 > 100 cannot fit even with everything evicted: nothing goes.
  EXPECT_FALSE(m_cache.reserveCapacity(kGroup, L"!9_2", 45));
  // The check against locked bytes comes before any eviction: 60 + 45 = 105 is over 100, so "!1_1"
  // and "!1_2" are not sacrificed for a promise that would fail anyway.
  EXPECT_EQ(m_cache.getEvictableBytes(), 30);
}

TEST_F(ZrFileCacheCountsTest, ALowerLimitEvictsEverythingUnreferencedAndIsKept) {
  m_cache.setLimit(100);
  addReferenced(L"!1_0", 60);
  addUnreferenced(L"!1_1", 20);
  addUnreferenced(L"!1_2", 20);
  // Usage is 60 + 40 = 100. Both unreferenced versions go, and the 60 referenced bytes stay
  // although they exceed the new limit of 50.
  m_cache.setLimit(50);
  EXPECT_EQ(m_cache.getLimit(), 50);
  EXPECT_EQ(m_cache.getUsage(), 60);
  EXPECT_FALSE(std::filesystem::exists(m_dir.path("!1_1")));
  EXPECT_FALSE(std::filesystem::exists(m_dir.path("!1_2")));
}

TEST_F(ZrFileCacheCountsTest, InsertingACachedVersionAgainChangesNoCounts) {
  m_cache.setLimit(100);
  addUnreferenced(L"!1_1", 30);
  // The repeated insert answers true but keeps the first entry; its size stays 30 and the 70 given
  // here is ignored.
  EXPECT_TRUE(m_cache.insertUnReferenced(kGroup, L"!1_1", L"other", L"", 70));
  EXPECT_EQ(m_cache.getEvictableBytes(), 30);
  // insertReferenced of a cached version adds a reference instead.
  EXPECT_TRUE(m_cache.insertReferenced(kGroup, L"!1_1", L"other", L"", 70));
  EXPECT_EQ(m_cache.getReferenceCount(kGroup, L"!1_1"), 1);
  // The reference moves the entry's 30 bytes from evictable to locked; the total does not change.
  EXPECT_EQ(m_cache.getLockedBytes(), 30);
  EXPECT_EQ(m_cache.getEvictableBytes(), 0);
}

TEST_F(ZrFileCacheCountsTest, AReferenceGivenBackTwiceDoesNotLeaveTheNextHolderEvictable) {
  m_cache.setLimit(100);
  addReferenced(L"!1_1", 30);
  EXPECT_TRUE(m_cache.removeReference(kGroup, L"!1_1"));
  {
    zrtest::LogCapture capture(zrGetLogger(L"datastore.file.cache"), ZR_LOG_ERROR);
    // The count is already 0, so this extra release is logged as an error and still answered with
    // true.
    EXPECT_TRUE(m_cache.removeReference(kGroup, L"!1_1"));
    EXPECT_EQ(capture.lines().size(), 1u);
  }
  // The count stops at 0. At -1, the next addReference would only bring it back to 0 and the
  // version would be evictable while in use.
  EXPECT_EQ(m_cache.getReferenceCount(kGroup, L"!1_1"), 0);
  ASSERT_TRUE(m_cache.addReference(kGroup, L"!1_1"));
  EXPECT_EQ(m_cache.getLockedBytes(), 30);
  EXPECT_FALSE(m_cache.evictFromLRU());
  EXPECT_TRUE(m_cache.isCached(kGroup, L"!1_1"));
}

// A memory database whose record writes fail on request.
class FailingDb : public ZrMemDatabase {
 public:
  using ZrMemDatabase::saveRecord;
  ZrDatabaseStatus saveRecord(const ZrPath& path, const ZrRecord& record, ZrTxn* txn) override {
    // The failure is returned as a status, as a real back end would report it, and it is the cache
    // that turns it into an exception.
    return failWrites ? DBS_FAILURE : ZrMemDatabase::saveRecord(path, record, txn);
  }
  ZrDatabaseStatus remove(const ZrPath& path, ZrTxn* txn) override {
    return failWrites ? DBS_FAILURE : ZrMemDatabase::remove(path, txn);
  }
  bool failWrites = false;
};

TEST(ZrFileCacheDbFailureTest, WriteFailuresThrowAfterTheChangeInMemoryAndAMissingRecordDoesNot) {
  zrRegisterDatastoreObjectTypes();
  FailingDb db;
  db.open();
  Storage storage;
  ZrFileCache cache(kCacheName, &db, nullptr, &storage);
  cache.setLimit(100);
  db.failWrites = true;
  // A try block instead of EXPECT_THROW, because the type name and the message of the exception
  // are checked too.
  try {
    cache.insertReferenced(kGroup, L"!1_1", L"file:///nowhere/1", L"", 10);
    ADD_FAILURE() << "no exception";
  } catch (const ZrDatabaseException& e) {
    EXPECT_EQ(e.typeName(), L"ZrDatastoreException");
    EXPECT_NE(e.message().find(L"saving cache record for file"), std::wstring::npos) << e.text();
  }
  // The entry was counted before its record was written, and the exception does not undo that. A
  // caller that catches it still owns a reference to give back.
  EXPECT_EQ(cache.getLockedBytes(), 10);
  // Giving back a reference writes nothing to the database, so it succeeds while writes fail.
  ASSERT_TRUE(cache.removeReference(kGroup, L"!1_1"));
  EXPECT_THROW(cache.releaseFile(kGroup, L"!1_1"), ZrDatabaseException);
  // The entry had already left memory when removing its record failed.
  EXPECT_FALSE(cache.isCached(kGroup, L"!1_1"));

  // A version without a record (inserted without saving) goes quietly.
  db.failWrites = false;
  // insertUnReferenced changes the books in memory and writes no record, unlike
  // insertUnReferencedAndSave.
  ASSERT_TRUE(cache.insertUnReferenced(kGroup, L"!1_2", L"file:///nowhere/2", L"", 10));
  zrtest::LogCapture capture(zrGetLogger(L"datastore.file.cache"), ZR_LOG_ERROR);
  EXPECT_EQ(cache.releaseFile(kGroup, L"!1_2"), ZrFileCache::kReleased);
  ASSERT_EQ(capture.lines().size(), 1u);
  // A record that was never there is logged as one error line, and the release still counts as
  // done.
  EXPECT_NE(capture.lines()[0].find(L"main - removeEntryFromDb - /zr/1/doc:!1_2 not found"), std::wstring::npos);
  EXPECT_EQ(cache.getUsage(), 0);
}

TEST(ZrFileCacheRecordTest, AnOldRecordsFilePathBecomesItsStorageKey) {
  zrRegisterDatastoreObjectTypes();
  ZrFileCacheRecord written(kCacheName, kGroup, L"!1_1", L"", L"", 5);
  // The record carries a file path and an empty storage key, the older form that load has to
  // convert.
  written.setFilePath(ZrPath(L"/data/cache/a.bin"));
  ZrRecord record;
  written.save(record);
  ZrFileCacheRecord read;
  read.load(record);
  EXPECT_EQ(read.getStorageKey(), L"file:///data/cache/a.bin");
  EXPECT_EQ(read.getGroupPath().getPath(), kGroup.getPath());
  EXPECT_EQ(read.getFileSize(), 5);
  EXPECT_EQ(ZrFileCacheRecord::dbPath(kCacheName, kGroup, L"!1_1").getPath(), L"/main/zr/1/doc/!1_1");
  const ZrFileCacheRecord current(kCacheName, kGroup, L"!1_1", L"file:///x", L"c", 5);
  EXPECT_EQ(current.getStorageKey(), L"file:///x");
}

}  // namespace
}  // namespace zrfilecache_test
