// The wipe request record (defaults, optional fields, its target through the
// "data_wipe" membership) and the datastore wiper over a local volume on the
// memory and SQLite stores: the local copies of file groups are deleted from
// real files, file groups and folders (deleted ones too) are purged, other
// records stay, and a version whose stored file is gone is passed over
// without a log; a wipe whose query never runs to its end fails.

#include "wipe/zrdatastorewiper.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "collection/zrcollection.h"
#include "db/zrmemdatabase.h"
#include "dsid/zrdsid.h"
#include "dsobject/zrdatastoreobject.h"
#include "exception/zrexception.h"
#include "localvolume/zrlocalvolumetestsupport.h"
#include "log/zrlog.h"
#include "object/zrrecordaccess.h"
#include "query/zrquery.h"
#include "record/zrrecord.h"
#include "record/zrrecordfield.h"
#include "storageprovider/zrlocalstorageprovider.h"
#include "storageprovider/zrstoragemanager.h"
#include "task/zrthreadtaskmanager.h"
#include "test_support/zrcapturingappender.h"
#include "test_support/zrfilegrouprecord.h"
#include "test_support/zrtempdir.h"
#include "test_support/zrthreadedsuite.h"
#include "text/zrunicode.h"
#include "wipe/zrwiperequest.h"

namespace zrdatastorewiper_test {
namespace {

using namespace zrlocalvolumetest;

constexpr uint32_t kVolumeId = 9;
const ZrDsId kDevice(L"/zr/12/device");

ZrDsId at(const std::wstring& leaf) { return ZrDsId(L"/zr/12/" + leaf); }

ZrLogger* wiperLog() { return zrGetLogger(L"datastore.wiper"); }

// ---- Wipe requests ----

TEST(ZrWipeRequestTest, DefaultsAndOptionalFieldsRoundTrip) {
  prepareTypes();
  ZrWipeRequest fresh;
  EXPECT_EQ(fresh.getRequesterId(), -1);
  EXPECT_EQ(fresh.getStatus(), ZrWipeRequest::kStatusNew);
  ZrRecord bare = fresh.getRecord();
  EXPECT_TRUE(bare.lookupField("requester_id").isValid());
  EXPECT_TRUE(bare.lookupField("num_failures").isValid());
  EXPECT_FALSE(bare.lookupField("time_completed").isValid());
  EXPECT_FALSE(bare.lookupField("authentication_key").isValid());

  ZrWipeRequest request;
  request.setDsId(at(L"wr_1"));
  request.setRequesterId(12);
  request.setStatus(ZrWipeRequest::kStatusCompleted);
  request.setNumFilesRemoved(4);
  request.setNumFailures(1);
  request.setTimeCompleted(1700000000);
  request.setAuthenticationKey(L"k-1");
  std::unique_ptr<ZrDatastoreObject> loaded =
      ZrDatastoreObject::createFromRecord(std::make_unique<ZrRecord>(request.getRecord()));
  auto* copy = dynamic_cast<ZrWipeRequest*>(loaded.get());
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(copy->getRequesterId(), 12);
  EXPECT_EQ(copy->getStatus(), ZrWipeRequest::kStatusCompleted);
  EXPECT_EQ(copy->getNumFilesRemoved(), 4);
  EXPECT_EQ(copy->getNumFailures(), 1);
  EXPECT_EQ(copy->getTimeCompleted(), 1700000000);
  EXPECT_EQ(copy->getAuthenticationKey(), L"k-1");
}

TEST(ZrWipeRequestTest, TargetIsTheOwnerOfItsDataWipeMembership) {
  ZrWipeRequest request;
  request.setDsId(at(L"wr_2"));
  request.addMembership(L"other", at(L"elsewhere"), 0, false);
  request.addMembership(ZrWipeRequest::kDataWipeVector, kDevice, 0, true);
  EXPECT_EQ(request.getTargetDsId().getPath(), kDevice.getPath());

  // A removed membership does not count.
  request.removeMembership(kDevice, ZrWipeRequest::kDataWipeVector);
  zrtest::LogCapture log(zrGetLogger(L"datastore.datastore_object"), ZR_LOG_ERROR);
  EXPECT_TRUE(request.getTargetDsId().isEmpty());
  EXPECT_TRUE(
      zrtest::anyLineContains(log.lines(), L"cannot find any data_wipe membership. wipe request dsid = /zr/12/wr_2"));
}

// ---- The wiper ----

struct Version {
  std::wstring key;
  bool haveLocalCopy;
  std::wstring storageKey;
};

// A file-group record (the class is not needed to store or wipe one).
ZrRecord fileGroup(const std::wstring& leaf, const std::vector<Version>& versions, bool deleted = false) {
  ZrDatastoreObject object;
  object.setDsId(at(leaf));
  object.setName(leaf + L".txt");
  object.setDeletedFlag(deleted);
  ZrRecord record = object.getRecord();
  record.setObjectTypePath(L"ZrFileGroup.ZrDatastoreObject", false);
  for (const Version& v : versions) {
    ZrRecord info = zrtest::versionEntry(record, v.key);
    info.setObjectTypePath(L"ZrFileInfo", false);
    ZrRecordAccess::setBool(info, "have_local_copy", v.haveLocalCopy, 0);
    ZrRecordAccess::setString(info, "storage_key", v.storageKey, 0);
  }
  return record;
}

// A collection's record under another type path.
ZrRecord recordOfType(const std::wstring& leaf, const std::wstring& typePath) {
  ZrCollection object;
  object.setDsId(at(leaf));
  object.setName(leaf);
  ZrRecord record = object.getRecord();
  record.setObjectTypePath(typePath, false);
  return record;
}

template <class Store>
class ZrDatastoreWiperTest : public testing::Test {
 protected:
  void SetUp() override {
    prepareTypes();
    ZrStorageManager* storage = ZrStorageManager::instance();
    if (storage->getProvider(ZrLocalStorageProvider::kName) == nullptr) {
      storage->registerProvider(std::make_unique<ZrLocalStorageProvider>());
    }
    pool.start();
  }
  void TearDown() override {
    rig.volume.reset();
    pool.stop();
  }

  // A stored file under the temporary folder and its storage key.
  std::wstring stored(const std::string& name) {
    std::ofstream(files.path(name)) << "contents of " << name;
    return L"file://" + files.wpath(name);
  }
  bool exists(const std::string& name) { return std::filesystem::exists(files.path(name)); }
  bool hasRecord(const std::wstring& leaf) { return storedRecord(*rig.volume, at(leaf)) != nullptr; }

  Store store;
  VolumeRig rig;
  zrtest::TempDir files;
  ZrThreadTaskManager pool{L"WiperTestPool"};
};

using Stores = testing::Types<MemStore, SqliteStore>;
TYPED_TEST_SUITE(ZrDatastoreWiperTest, Stores);

ZR_THREADED_SUITE(ZrDatastoreWiperTest);
ZR_THREADED_SUITE(ZrDatastoreWiperFailureTest);

TYPED_TEST(ZrDatastoreWiperTest, DeletesLocalCopiesAndPurgesGroupsAndFolders) {
  const std::wstring keep = this->stored("not-local");
  const std::wstring v1 = this->stored("v1");
  const std::wstring v3 = this->stored("v3");
  const std::wstring deletedCopy = this->stored("deleted-group-copy");
  // Three versions, two with a local copy; a second group whose local copy
  // is already gone from the disk.
  openSeeded(this->rig, this->store, kVolumeId, false,
             {{at(L"g1"), fileGroup(L"g1", {{L"!9_1", true, v1}, {L"!9_2", false, keep}, {L"!9_3", true, v3}})},
              {at(L"g2"), fileGroup(L"g2", {{L"!9_4", true, L"file://" + this->files.wpath("gone")}})},
              {at(L"g3"), fileGroup(L"g3", {{L"!9_5", true, deletedCopy}}, true)},
              {at(L"f1"), recordOfType(L"f1", L"ZrFolder.ZrCollection.ZrDatastoreObject")},
              {at(L"c1"), recordOfType(L"c1", L"ZrCollection.ZrDatastoreObject")},
              {at(L"o1"), recordOfType(L"o1", L"ZrContactGroup.ZrCollection.ZrDatastoreObject")}});
  ASSERT_TRUE(this->hasRecord(L"g1"));

  zrtest::LogCapture log(wiperLog(), ZR_LOG_DEBUG2);
  ZrDatastoreWiper wiper(ZrDatastoreWiper::mountTypes(), this->rig.volume.get(), &this->pool);
  wiper.wipe(kDevice, nullptr);

  EXPECT_FALSE(this->exists("v1"));
  EXPECT_FALSE(this->exists("v3"));
  EXPECT_TRUE(this->exists("not-local"));
  // A deleted group's record is purged, its contents are left alone.
  EXPECT_TRUE(this->exists("deleted-group-copy"));
  for (const wchar_t* leaf : {L"g1", L"g2", L"g3", L"f1"}) EXPECT_FALSE(this->hasRecord(leaf)) << leaf;
  EXPECT_TRUE(this->hasRecord(L"c1"));
  EXPECT_TRUE(this->hasRecord(L"o1"));

  const std::vector<std::wstring>& lines = log.lines();
  EXPECT_EQ(zrtest::countLinesContaining(lines, L"Delete file 'g1.txt'. dsid = /zr/12/g1, version key = "), 2u);
  EXPECT_TRUE(zrtest::anyLineContains(lines, L"version key = !9_3, storage key = " + v3));
  EXPECT_EQ(zrtest::countLinesContaining(lines, L"Purge ZrFileGroup object /zr/12/g1"), 1u);
  EXPECT_EQ(zrtest::countLinesContaining(lines, L"Purge ZrFolder object /zr/12/f1"), 1u);
  EXPECT_EQ(zrtest::countLinesContaining(lines, L"Purge "), 4u);
  // Nothing stored under g2's key: no line at all about it but its purge.
  EXPECT_EQ(zrtest::countLinesContaining(lines, L"/zr/12/g2"), 1u);
  EXPECT_FALSE(zrtest::anyLineContains(lines, L"Unable to"));
  EXPECT_TRUE(zrtest::anyLineContains(lines, L"Datastore wiper start. deviceDsId = /zr/12/device"));
  EXPECT_TRUE(zrtest::anyLineContains(lines, L"Datastore wiper finish. deviceDsId = /zr/12/device"));
}

TYPED_TEST(ZrDatastoreWiperTest, AFailedDeletionIsLoggedAndTheWipeGoesOn) {
  // A key of a scheme the storage no longer serves cannot be deleted.
  openSeeded(this->rig, this->store, kVolumeId, false,
             {{at(L"g1"), fileGroup(L"g1", {{L"!9_1", true, L"ftp://old/1"}})},
              {at(L"f1"), recordOfType(L"f1", L"ZrFolder.ZrCollection.ZrDatastoreObject")}});
  zrtest::LogCapture log(wiperLog(), ZR_LOG_DEBUG2);
  ZrDatastoreWiper wiper(ZrDatastoreWiper::mountTypes(), this->rig.volume.get(), &this->pool);
  wiper.wipe(kDevice, nullptr);
  EXPECT_TRUE(zrtest::anyLineContains(log.lines(),
                                      L"Unable to delete file 'g1.txt'. dsid = /zr/12/g1, version key = !9_1, "
                                      L"storage key = ftp://old/1, "));
  EXPECT_FALSE(this->hasRecord(L"g1"));
  EXPECT_FALSE(this->hasRecord(L"f1"));
}

// A memory store whose next executions of the wipe query fail.
class FlakyWipeDatabase : public ZrMemDatabase {
 public:
  explicit FlakyWipeDatabase(int* failuresLeft) : m_failuresLeft(failuresLeft) {}
  ZrDatabaseStatus executeQuery(ZrQuery* query, ZrDatabaseListener* listener) override {
    if (query != nullptr && query->getName() == L"datastore-wiper" && *m_failuresLeft > 0) {
      --*m_failuresLeft;
      return DBS_FAILURE;
    }
    return ZrMemDatabase::executeQuery(query, listener);
  }

 private:
  int* const m_failuresLeft;
};

struct FlakyStore {
  static constexpr bool kPersistent = false;
  std::unique_ptr<ZrDatabase> create() { return std::make_unique<FlakyWipeDatabase>(&failuresLeft); }
  int failuresLeft = 0;
};

TEST(ZrDatastoreWiperFailureTest, AWipeWhoseQueryCannotRunFails) {
  // The volume tries a failed execution again: a retry that runs to its end
  // wipes everything and the wipe succeeds. An execution that never runs
  // leaves the replica, and the wipe manager must hear of it (it counts a
  // handler that throws as failed) rather than report the replica wiped.
  struct Case {
    int failures;
    bool fails;
  };
  for (const Case c : {Case{1, false}, Case{1000, true}}) {
    SCOPED_TRACE(c.failures);
    prepareTypes();
    FlakyStore store;
    VolumeRig rig;
    openSeeded(rig, store, kVolumeId, false,
               {{at(L"f1"), recordOfType(L"f1", L"ZrFolder.ZrCollection.ZrDatastoreObject")}});
    ZrThreadTaskManager pool{L"WiperFailurePool"};
    pool.start();
    store.failuresLeft = c.failures;
    ZrDatastoreWiper wiper(ZrDatastoreWiper::mountTypes(), rig.volume.get(), &pool);
    if (c.fails) {
      EXPECT_THROW(wiper.wipe(kDevice, nullptr), ZrDatastoreException);
    } else {
      EXPECT_NO_THROW(wiper.wipe(kDevice, nullptr));
    }
    EXPECT_EQ(storedRecord(*rig.volume, at(L"f1")) != nullptr, c.fails);
    rig.volume.reset();
    pool.stop();
  }
}

}  // namespace
}  // namespace zrdatastorewiper_test
