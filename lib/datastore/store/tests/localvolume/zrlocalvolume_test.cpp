#include "localvolume/zrlocalvolume.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "buf/zrdatablock.h"
#include "db/zrdamagedrecords.h"
#include "db/zrdatabasecontract.h"
#include "db/zrtxn.h"
#include "localvolume/zrdatabasehealthcheck.h"
#include "localvolume/zrlocalvolumetestsupport.h"
#include "localvolume/zrreplicarebuildhook.h"
#include "log/zrlog.h"
#include "metric/zrcountermetric.h"
#include "monitor/zrplatformmonitoragent.h"
#include "response/zrdatastorecounter.h"
#include "test_support/zrcapturingappender.h"
#include "text/zrunicode.h"
#include "util/zrclock.h"
#include "volume/zrvolumeexception.h"

namespace zrlocalvolume_test {
namespace {

using namespace zrlocalvolumetest;

// Records every move of a damaged database: its path and the dated name.
struct MovedAsideHook : ZrReplicaRebuildHook {
  void damagedDatabaseMovedAside(const std::wstring& databasePath, const std::wstring& movedAside) override {
    moved.emplace_back(databasePath, movedAside);
  }
  std::vector<std::pair<std::wstring, std::wstring>> moved;
};

template <class Store>
class ZrLocalVolumeTest : public testing::Test {
 protected:
  void SetUp() override { prepareTypes(); }

  // A volume over a fresh database of the store, seeded with records.
  VolumeRig& rig(uint32_t id, bool server, const std::vector<std::pair<ZrDsId, ZrRecord>>& records = {}) {
    std::unique_ptr<ZrDatabase> db = m_store.create();
    seed<Store>(*db, records);
    m_rig.build(std::move(db), id, server);
    return m_rig;
  }

  // Reads a record with a database of its own (persistent stores, volume
  // closed), in the record or the block form.
  template <class Out>
  ZrDatabaseStatus readDirect(const ZrDsId& path, Out& out) {
    std::unique_ptr<ZrDatabase> db = m_store.create();
    db->open();
    const ZrDatabaseStatus status = db->getRecord(path, out, nullptr);
    db->close();
    return status;
  }

  Store m_store;
  VolumeRig m_rig;
};

template <class Store>
class ZrLocalVolumeDeathTest : public ZrLocalVolumeTest<Store> {};

using Stores = testing::Types<MemStore, BdbStore, SqliteStore>;
TYPED_TEST_SUITE(ZrLocalVolumeTest, Stores);
TYPED_TEST_SUITE(ZrLocalVolumeDeathTest, Stores);

// ---- Opening ----

TYPED_TEST(ZrLocalVolumeTest, NewClientVolumeTakesItsIdFromTheBootstrapServerAndSavesTheLogin) {
  VolumeRig& r = this->rig(0, false);
  r.bootstrapWith(42);
  r.volume->open();

  EXPECT_TRUE(r.volume->isOpen());
  EXPECT_EQ(1, r.bootstrapRequests);
  EXPECT_EQ(42u, r.volume->getVolumeId());
  EXPECT_EQ(TypeParam::kPersistent, r.volume->isPersistent());
  std::unique_ptr<ZrLocalVolumeInfo> info = r.storedInfo();
  ASSERT_NE(nullptr, info);
  EXPECT_EQ(42, info->getVolumeId());
  EXPECT_EQ(12000, info->getChidSaved());
  EXPECT_EQ(32u, info->getSchema());
  EXPECT_EQ(11000, r.volume->getCurrentChangeId());
  EXPECT_EQ(12000, r.volume->getSavedChangeId());

  std::unique_ptr<ZrDatastoreObject> login;
  ASSERT_EQ(ZrVolume::OK, readObjectLocked(*r.volume, loginInfoPath(), login));
  EXPECT_EQ(L"alice", login->getName());

  {
    ZrReaderLock state(r.volume->getStateLock());
    std::unique_ptr<ZrTxn> txn = r.volume->getDatabase()->createTxn();
    ASSERT_EQ(DBS_SUCCESS, txn->start());
    EXPECT_EQ(11001, r.volume->atomicIncChid(txn.get()));
    EXPECT_EQ(DBS_SUCCESS, txn->commit());
  }
  r.volume->close();
  EXPECT_FALSE(r.volume->isOpen());
}

TYPED_TEST(ZrLocalVolumeTest, ServerVolumeNeedsAConfiguredId) {
  ZrCounterMetric* fatal = ZrPlatformMonitorAgent::instance()->metricProvider().counter(L"/fatal/volume");
  const int64_t fatalBefore = fatal->getValue();
  VolumeRig& unset = this->rig(0, true);
  try {
    unset.volume->open();
    ADD_FAILURE() << "opened without an id";
  } catch (const ZrVolumeException& e) {
    EXPECT_EQ(L"volume id not set", e.message());
  }
  EXPECT_FALSE(unset.volume->isOpen());
  EXPECT_TRUE(unset.stopCodes.empty());
  EXPECT_EQ(fatalBefore + 1, fatal->getValue());
  {
    ZrReaderLock state(unset.volume->getStateLock());
    EXPECT_EQ(nullptr, unset.volume->getBucketAccess());
  }

  VolumeRig& configured = this->rig(5, true);
  configured.volume->open();
  EXPECT_EQ(5, configured.storedInfo()->getVolumeId());
  std::unique_ptr<ZrRecord> login;
  EXPECT_EQ(ZrVolume::NOT_FOUND, getFromDbLocked(*configured.volume, loginInfoPath(), login));
  {
    ZrReaderLock state(configured.volume->getStateLock());
    EXPECT_NE(nullptr, configured.volume->getBucketAccess());
    EXPECT_NE(nullptr, configured.volume->getServerTaskGroup());
  }
  configured.volume->close();
}

TYPED_TEST(ZrLocalVolumeTest, ReopenResumesAfterTheReservedBlock) {
  struct Case {
    int64_t stored;
    uint32_t configuredId;
  };
  for (const Case& c : {Case{12345, 0}, Case{12000, 7}}) {
    SCOPED_TRACE(c.stored);
    VolumeRig& r = this->rig(c.configuredId, false, {{volumeInfoPath(), volumeInfo(7, c.stored, 32).getRecord()}});
    r.volume->open();
    EXPECT_EQ(7u, r.volume->getVolumeId());
    EXPECT_EQ(13000, r.volume->getCurrentChangeId());
    EXPECT_EQ(14000, r.storedInfo()->getChidSaved());
    EXPECT_EQ(0, r.bootstrapRequests);
    r.volume->close();
  }
  if constexpr (TypeParam::kPersistent) {
    // A close and a second open reserve the next block again.
    VolumeRig& r = this->m_rig;
    r.volume->open();
    EXPECT_EQ(15000, r.volume->getCurrentChangeId());
    EXPECT_EQ(16000, r.storedInfo()->getChidSaved());
    r.volume->close();
  }
}

// A replica's database cut short (as a full disk or a crash while copying
// leaves it) is moved aside at open; the volume starts over with a new
// volume info and the rebuild hook hears of it, instead of failing at every
// start.
TYPED_TEST(ZrLocalVolumeTest, ADamagedDatabaseIsMovedAsideAndTheVolumeStartsOver) {
  if constexpr (!TypeParam::kPersistent) {
    GTEST_SKIP() << "nothing on disk";
  } else {
    struct Hook : ZrReplicaRebuildHook {
      void damagedDatabaseMovedAside(const std::wstring&, const std::wstring& movedAside) override {
        moved.push_back(movedAside);
      }
      std::vector<std::wstring> moved;
    } hook;
    VolumeRig& r = this->rig(7, false);
    r.volume->setReplicaRebuildHook(&hook);
    r.volume->open();
    r.volume->close();
    r.volume->open();  // healthy: resumes after the reserved block
    EXPECT_EQ(13000, r.volume->getCurrentChangeId());
    r.volume->close();
    EXPECT_TRUE(hook.moved.empty());

    std::filesystem::resize_file(this->m_store.mainFile(), 10);
    r.volume->open();
    ASSERT_EQ(1u, hook.moved.size());
    EXPECT_TRUE(std::filesystem::exists(std::filesystem::path(hook.moved.front())));
    EXPECT_EQ(11000, r.volume->getCurrentChangeId());
    EXPECT_EQ(7, r.storedInfo()->getVolumeId());
    r.volume->close();
  }
}

// Damage that passes the check before the open (flipped bytes inside the
// volume info record of a file without page checksums) is found when the
// volume info does not load. A restarted client used to stop with the open
// failure at every start; now the database moves aside like one the check
// finds, and the volume starts over, once.
TYPED_TEST(ZrLocalVolumeTest, AVolumeInfoThatDoesNotLoadMovesTheDatabaseAsideOnce) {
  if constexpr (!TypeParam::kPersistent) {
    GTEST_SKIP() << "nothing on disk";
  } else {
    if constexpr (std::is_same_v<TypeParam, BdbStore>) {
      ASSERT_TRUE(zrtest::createFileWithoutChecksums(this->m_store.m_dir.path("env")));
    }
    MovedAsideHook hook;
    // The first run of the client.
    VolumeRig& first = this->rig(0, false);
    first.bootstrapWith(42);
    first.volume->open();
    first.volume->close();
    ASSERT_EQ(1, first.bootstrapRequests);
    ZrDataBlock info;
    ASSERT_EQ(DBS_SUCCESS, this->readDirect(volumeInfoPath(), info));
    const std::vector<uint8_t> bytes(info.begin(), info.dataEnd());
    ASSERT_GE(zrtest::damageEveryCopy(this->m_store.mainFile(), bytes, zrdbcontract::tocSlotOffset(bytes), 0x7f), 1);

    // The restart.
    zrtest::LogCapture health(zrGetLogger(ZrDatabaseHealthCheck::kLoggerName), ZR_LOG_ERROR);
    zrtest::LogCapture damage(zrGetLogger(ZrDamagedRecords::kLoggerName), ZR_LOG_ERROR);
    VolumeRig& r = this->rig(0, false);
    r.bootstrapWith(43);
    r.volume->setReplicaRebuildHook(&hook);
    r.volume->open();
    EXPECT_TRUE(r.stopCodes.empty());
    EXPECT_TRUE(r.volume->isOpen());
    ASSERT_EQ(1u, hook.moved.size());
    EXPECT_EQ(zr::fromNarrow(this->m_store.mainFile()), hook.moved[0].first);
    EXPECT_TRUE(hook.moved[0].second.starts_with(hook.moved[0].first + ZrDatabaseHealthCheck::kDamagedInfix));
    EXPECT_TRUE(std::filesystem::exists(zr::toNarrow(hook.moved[0].second)));
    ASSERT_EQ(1u, health.lines().size());
    EXPECT_NE(std::wstring::npos, health.lines()[0].find(L"\"" + hook.moved[0].first + L"\"")) << health.lines()[0];
    EXPECT_NE(std::wstring::npos, health.lines()[0].find(L"moved aside")) << health.lines()[0];
    if constexpr (std::is_same_v<TypeParam, SqliteStore>) {
      // The record's checksum fails already in the check before the open.
      EXPECT_NE(std::wstring::npos, health.lines()[0].find(L"record checksum mismatch")) << health.lines()[0];
      EXPECT_TRUE(damage.lines().empty());
    } else {
      ASSERT_EQ(1u, damage.lines().size());
      EXPECT_NE(std::wstring::npos, damage.lines()[0].find(volumeInfoPath().getPath())) << damage.lines()[0];
    }
    // A new volume info from the bootstrap server (the rig counts the
    // requests of both runs), and the login saved again.
    EXPECT_EQ(2, r.bootstrapRequests);
    EXPECT_EQ(43u, r.volume->getVolumeId());
    EXPECT_EQ(11000, r.volume->getCurrentChangeId());
    std::unique_ptr<ZrDatastoreObject> login;
    EXPECT_EQ(ZrVolume::OK, readObjectLocked(*r.volume, loginInfoPath(), login));
    r.volume->close();

    // The next start finds the new database whole: nothing moves again.
    r.volume->open();
    EXPECT_EQ(1u, hook.moved.size());
    EXPECT_EQ(1u, health.lines().size());
    EXPECT_EQ(13000, r.volume->getCurrentChangeId());
    EXPECT_EQ(43, r.storedInfo()->getVolumeId());
    r.volume->close();
  }
}

// When a replica's damaged database cannot be moved aside (here every dated
// name is taken), the open still fails, with an error that says so, and the
// file stays where it is.
TYPED_TEST(ZrLocalVolumeTest, ADamagedVolumeInfoThatCannotBeMovedAsideFailsTheOpen) {
  if constexpr (!TypeParam::kPersistent) {
    GTEST_SKIP() << "nothing on disk";
  } else {
    if constexpr (std::is_same_v<TypeParam, BdbStore>) {
      ASSERT_TRUE(zrtest::createFileWithoutChecksums(this->m_store.m_dir.path("env")));
    }
    VolumeRig& first = this->rig(7, true);
    first.volume->open();
    first.volume->close();
    first.volume.reset();
    ZrDataBlock info;
    ASSERT_EQ(DBS_SUCCESS, this->readDirect(volumeInfoPath(), info));
    const std::vector<uint8_t> bytes(info.begin(), info.dataEnd());
    const std::string main = this->m_store.mainFile();
    ASSERT_GE(zrtest::damageEveryCopy(main, bytes, zrdbcontract::tocSlotOffset(bytes), 0x7f), 1);
    const std::string damagedBytes = zrtest::readFile(main);

    ZrManualClock clock;
    ZrClock::ScopedOverride useClock(clock);
    const std::string taken = main + ".damaged-20231114T221320Z";
    std::ofstream(taken).put('x');
    for (int n = 2; n <= ZrDatabaseHealthCheck::kMaxNameAttempts; ++n) {
      std::ofstream(taken + "-" + std::to_string(n)).put('x');
    }
    zrtest::LogCapture health(zrGetLogger(ZrDatabaseHealthCheck::kLoggerName), ZR_LOG_ERROR);
    VolumeRig& r = this->rig(7, false);
    // A client that cannot open its volume ends (the rig throws in place of
    // the end).
    EXPECT_THROW(r.volume->open(), ProcessStopped);
    EXPECT_EQ(1u, r.stopCodes.size());
    EXPECT_FALSE(r.volume->isOpen());
    EXPECT_EQ(damagedBytes, zrtest::readFile(main));
    EXPECT_EQ(1u, std::filesystem::file_size(taken));
    ASSERT_EQ(1u, health.lines().size());
    EXPECT_NE(std::wstring::npos, health.lines()[0].find(L"could not move it aside")) << health.lines()[0];
  }
}

// Every file in the folder by name, with its bytes.
std::map<std::string, std::string> filesIn(const std::string& folder) {
  std::map<std::string, std::string> files;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(folder)) {
    if (entry.is_regular_file()) files[entry.path().string()] = zrtest::readFile(entry.path().string());
  }
  return files;
}

// A server's database is the original, not a replica to fill again: damage
// found after the open (a volume info that does not load) or before it (a
// file cut short) fails the open with what was found, and the files stay
// as they were, under their names.
TYPED_TEST(ZrLocalVolumeTest, AServerVolumeLeavesItsDamagedDatabaseAsItWasAndFailsTheOpen) {
  if constexpr (!TypeParam::kPersistent) {
    GTEST_SKIP() << "nothing on disk";
  } else {
    MovedAsideHook hook;
    zrtest::LogCapture health(zrGetLogger(ZrDatabaseHealthCheck::kLoggerName), ZR_LOG_ERROR);
    // Opens a server volume over the store's database, which must refuse
    // with what was found.
    auto expectRefused = [&](TypeParam& store, const std::wstring& finding) {
      VolumeRig r;
      r.build(store.create(), 7, true);
      r.volume->setReplicaRebuildHook(&hook);
      try {
        r.volume->open();
        ADD_FAILURE() << "opened";
      } catch (const ZrVolumeException& e) {
        EXPECT_TRUE(e.message().starts_with(L"the server volume's database \"" + zr::fromNarrow(store.mainFile()) +
                                            L"\" is damaged (" + finding))
            << zr::toNarrow(e.message());
        EXPECT_NE(std::wstring::npos, e.message().find(L"it was left as it is")) << zr::toNarrow(e.message());
      }
      EXPECT_FALSE(r.volume->isOpen());
      EXPECT_TRUE(r.stopCodes.empty());
    };
    // A server volume, opened and closed once.
    auto makeVolume = [](TypeParam& store) {
      VolumeRig first;
      first.build(store.create(), 7, true);
      first.volume->open();
      first.volume->close();
    };

    // A damaged volume info record: found after the open (it does not
    // load), or on SQLite already before it (its checksum fails).
    constexpr bool kRecordsChecked = std::is_same_v<TypeParam, SqliteStore>;
    if constexpr (std::is_same_v<TypeParam, BdbStore>) {
      ASSERT_TRUE(zrtest::createFileWithoutChecksums(this->m_store.m_dir.path("env")));
    }
    makeVolume(this->m_store);
    ZrDataBlock info;
    ASSERT_EQ(DBS_SUCCESS, this->readDirect(volumeInfoPath(), info));
    const std::vector<uint8_t> bytes(info.begin(), info.dataEnd());
    const std::string main = this->m_store.mainFile();
    ASSERT_GE(zrtest::damageEveryCopy(main, bytes, zrdbcontract::tocSlotOffset(bytes), 0x7f), 1);
    const std::string damaged = zrtest::readFile(main);
    expectRefused(this->m_store, kRecordsChecked ? std::wstring(L"record checksum mismatch")
                                                 : L"the record at " + volumeInfoPath().getPath() + L" is damaged");
    EXPECT_EQ(damaged, zrtest::readFile(main));

    // Cut short: the check before the open finds it, and no file of the
    // database is touched.
    TypeParam cut;
    makeVolume(cut);
    std::filesystem::resize_file(cut.mainFile(), 10);
    const std::string folder = std::filesystem::path(cut.mainFile()).parent_path().string();
    const std::map<std::string, std::string> before = filesIn(folder);
    expectRefused(cut, L"truncated");
    EXPECT_EQ(before, filesIn(folder));

    EXPECT_TRUE(hook.moved.empty());
    for (const auto& entry : std::filesystem::recursive_directory_iterator(folder)) {
      EXPECT_EQ(std::string::npos, entry.path().string().find(".damaged-")) << entry.path();
    }
    // One line for each damage the check before the open found.
    ASSERT_EQ(kRecordsChecked ? 2u : 1u, health.lines().size());
    for (const std::wstring& line : health.lines()) EXPECT_NE(std::wstring::npos, line.find(L"left as it is")) << line;
  }
}

TYPED_TEST(ZrLocalVolumeTest, BadStoredInfoFailsServerOpen) {
  ZrDatastoreObject stranger;
  stranger.setDsId(volumeInfoPath());
  struct Case {
    const char* name;
    ZrRecord stored;
    uint32_t configuredId;
    std::wstring message;
  };
  const std::vector<Case> cases = {
      {"id mismatch", volumeInfo(7, 12000, 32).getRecord(), 8, L"configured volume id 8 does not match retrieved id 7"},
      {"no chid", volumeInfo(7, 0, 32).getRecord(), 7, L"invalid or corrupt vol info"},
      {"no vid", volumeInfo(0, 12000, 32).getRecord(), 7, L"invalid or corrupt vol info"},
      {"other type", stranger.getRecord(), 7, L"invalid or corrupt vol info"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    VolumeRig& r = this->rig(c.configuredId, true, {{volumeInfoPath(), c.stored}});
    try {
      r.volume->open();
      ADD_FAILURE() << "opened";
    } catch (const ZrVolumeException& e) {
      EXPECT_EQ(c.message, e.message());
    }
    EXPECT_FALSE(r.volume->isOpen());
    if constexpr (TypeParam::kPersistent) {
      // Nothing was written: the stored record is as it was.
      r.volume.reset();
      ZrRecord after;
      ASSERT_EQ(DBS_SUCCESS, this->readDirect(volumeInfoPath(), after));
      std::unique_ptr<ZrDatastoreObject> before = ZrDatastoreObject::createFromRecord(&c.stored);
      std::unique_ptr<ZrDatastoreObject> now = ZrDatastoreObject::createFromRecord(&after);
      ASSERT_NE(nullptr, now);
      EXPECT_EQ(before->getObjectType().getTypePath(), now->getObjectType().getTypePath());
      if (auto* info = dynamic_cast<ZrLocalVolumeInfo*>(now.get())) {
        EXPECT_EQ(dynamic_cast<ZrLocalVolumeInfo&>(*before).getChidSaved(), info->getChidSaved());
      }
    }
  }
}

// On a client the same bad volume infos are damage: the database is moved
// aside and the replica starts over, instead of every start failing. A
// configured id that does not match stays a failure.
TYPED_TEST(ZrLocalVolumeTest, BadStoredInfoOnAClientStartsTheReplicaOver) {
  if constexpr (!TypeParam::kPersistent) {
    GTEST_SKIP() << "nothing on disk";
  } else {
    ZrDatastoreObject stranger;
    stranger.setDsId(volumeInfoPath());
    const std::vector<std::pair<const char*, ZrRecord>> cases = {
        {"no chid", volumeInfo(7, 0, 32).getRecord()},
        {"no vid", volumeInfo(0, 12000, 32).getRecord()},
        {"other type", stranger.getRecord()},
    };
    for (const auto& [name, stored] : cases) {
      SCOPED_TRACE(name);
      MovedAsideHook hook;
      VolumeRig& r = this->rig(0, false, {{volumeInfoPath(), stored}});
      r.bootstrapWith(43);
      r.volume->setReplicaRebuildHook(&hook);
      r.volume->open();
      EXPECT_TRUE(r.stopCodes.empty());
      EXPECT_TRUE(r.volume->isOpen());
      EXPECT_EQ(1u, hook.moved.size());
      EXPECT_EQ(43u, r.volume->getVolumeId());
      r.volume->close();
    }
  }
}

TYPED_TEST(ZrLocalVolumeTest, ClientOpenFailuresStopTheProcessWithoutWriting) {
  struct Case {
    const char* name;
    int32_t bootstrapId;
    bool haveLogin;
  };
  for (const Case& c : {Case{"bootstrap failed", 0, true}, Case{"no login", 42, false}}) {
    SCOPED_TRACE(c.name);
    VolumeRig& r = this->rig(0, false);
    r.bootstrapWith(c.bootstrapId);
    if (!c.haveLogin) r.logins.clearLogin();
    zrtest::LogCapture capture(volumeLog(), ZR_LOG_ERROR);
    EXPECT_THROW(r.volume->open(), ProcessStopped);
    ASSERT_FALSE(r.stopCodes.empty());
    EXPECT_EQ(ZrLocalVolume::kOpenFailureExitCode, r.stopCodes.front());
    EXPECT_EQ(1u, zrtest::countLinesContaining(capture.lines(), L"error opening volume"));
    EXPECT_FALSE(r.volume->isOpen());
    if constexpr (TypeParam::kPersistent) {
      r.volume.reset();
      ZrRecord after;
      EXPECT_EQ(DBS_NOT_FOUND, this->readDirect(volumeInfoPath(), after));
      EXPECT_EQ(DBS_NOT_FOUND, this->readDirect(loginInfoPath(), after));
    }
  }
}

TYPED_TEST(ZrLocalVolumeTest, SchemaMismatchStopsTheProcessBeforeAnyWrite) {
  VolumeRig& r = this->rig(7, true, {{volumeInfoPath(), volumeInfo(7, 12000, 31).getRecord()}});
  EXPECT_THROW(r.volume->open(), ProcessStopped);
  ASSERT_FALSE(r.stopCodes.empty());
  EXPECT_EQ(ZrLocalVolume::kSchemaMismatchExitCode, r.stopCodes.front());
  if constexpr (TypeParam::kPersistent) {
    r.volume.reset();
    ZrRecord after;
    ASSERT_EQ(DBS_SUCCESS, this->readDirect(volumeInfoPath(), after));
    ZrLocalVolumeInfo stored;
    stored.load(after);
    EXPECT_EQ(12000, stored.getChidSaved());
    EXPECT_EQ(31u, stored.getSchema());
  }
}

TYPED_TEST(ZrLocalVolumeDeathTest, SchemaMismatchEndsTheProcessWithAFailureCode) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        std::unique_ptr<ZrDatabase> db = this->m_store.create();
        seed<TypeParam>(*db, {{volumeInfoPath(), volumeInfo(7, 12000, 31).getRecord()}});
        ZrLocalVolume volume;
        volume.setDatabase(std::move(db));
        volume.setCacheSizeKb(0);
        volume.open();
      },
      testing::ExitedWithCode(ZrLocalVolume::kSchemaMismatchExitCode),
      "Database schema 31 not compatible with app schema 32 - delete databases and re-start");
}

TYPED_TEST(ZrLocalVolumeDeathTest, ClientOpenFailureEndsTheProcessWithAFailureCode) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        ZrLocalVolume volume;
        volume.setDatabase(this->m_store.create());
        volume.setCacheSizeKb(0);
        volume.open();  // no id and no bootstrap server
      },
      testing::ExitedWithCode(ZrLocalVolume::kOpenFailureExitCode), "Bootstrap failed");
}

// ---- Change ids ----

TYPED_TEST(ZrLocalVolumeTest, AtomicIncChidReservesTheNextBlockAtItsEnd) {
  VolumeRig& r = this->rig(7, false, {{volumeInfoPath(), volumeInfo(7, 12345, 32).getRecord()}});
  r.volume->open();
  ASSERT_EQ(13000, r.volume->getCurrentChangeId());

  {
    ZrReaderLock state(r.volume->getStateLock());
    std::unique_ptr<ZrTxn> txn = r.volume->getDatabase()->createTxn();
    ASSERT_EQ(DBS_SUCCESS, txn->start());
    for (int64_t expected = 13001; expected <= 14000; ++expected) {
      ASSERT_EQ(expected, r.volume->atomicIncChid(txn.get()));
      if (expected == 13999) {
        EXPECT_EQ(14000, r.volume->getSavedChangeId());
      }
    }
    EXPECT_EQ(15000, r.volume->getSavedChangeId());
    ASSERT_EQ(DBS_SUCCESS, txn->commit());
  }
  EXPECT_EQ(15000, r.storedInfo()->getChidSaved());

  {
    ZrReaderLock state(r.volume->getStateLock());
    std::unique_ptr<ZrTxn> txn = r.volume->getDatabase()->createTxn();
    ASSERT_EQ(DBS_SUCCESS, txn->start());
    EXPECT_EQ(14001, r.volume->atomicIncChid(txn.get()));
    ASSERT_EQ(DBS_SUCCESS, txn->commit());
  }
  EXPECT_EQ(15000, r.volume->getSavedChangeId());
  EXPECT_EQ(15000, r.storedInfo()->getChidSaved());
  r.volume->close();
}

TYPED_TEST(ZrLocalVolumeTest, ServerAtomicIncChidRefusesToMoveTheStoredMarkBack) {
  VolumeRig& r = this->rig(7, true, {{volumeInfoPath(), volumeInfo(7, 13999, 32).getRecord()}});
  r.volume->open();
  ASSERT_EQ(14000, r.volume->getCurrentChangeId());
  ASSERT_EQ(15000, r.volume->getSavedChangeId());
  // Another writer has moved the stored mark beyond what this volume holds.
  {
    ZrReaderLock state(r.volume->getStateLock());
    ASSERT_EQ(DBS_SUCCESS,
              r.volume->getDatabase()->saveRecord(volumeInfoPath(), volumeInfo(7, 17000, 32).getRecord(), nullptr));

    std::unique_ptr<ZrTxn> txn = r.volume->getDatabase()->createTxn();
    ASSERT_EQ(DBS_SUCCESS, txn->start());
    for (int i = 0; i < 999; ++i) r.volume->atomicIncChid(txn.get());
    try {
      r.volume->atomicIncChid(txn.get());
      FAIL() << "moved the mark back";
    } catch (const ZrVolumeException& e) {
      EXPECT_EQ(L"Attempted to move saved chid backwards", e.message());
    }
  }
  EXPECT_EQ(17000, r.storedInfo()->getChidSaved());
  r.volume->close();
}

// ---- Counters ----

TYPED_TEST(ZrLocalVolumeTest, CountersAreCreatedThenIncremented) {
  VolumeRig& r = this->rig(7, false, {{volumeInfoPath(), volumeInfo(7, 12000, 32).getRecord()}});
  r.volume->open();
  const ZrDsId path(L"/zr/12/counter");
  std::unique_ptr<ZrDatastoreCounter> counter;

  ASSERT_EQ(ZrVolume::OK, r.volume->incrCounter(superUser(), path, 5, 3, counter));
  EXPECT_EQ(5, counter->getValue());  // created: neither compared nor incremented
  ASSERT_EQ(ZrVolume::OK, r.volume->incrCounter(superUser(), path, 5, 3, counter));
  EXPECT_EQ(8, counter->getValue());

  // A conditional increment with the wrong expected value changes nothing.
  ASSERT_EQ(ZrVolume::OK, r.volume->incrCounterIfEqual(superUser(), path, 5, 7, 10, counter));
  EXPECT_EQ(8, counter->getValue());
  ASSERT_EQ(ZrVolume::OK, r.volume->incrCounterIfEqual(superUser(), path, 5, 8, 10, counter));
  EXPECT_EQ(18, counter->getValue());

  // Only a super user may count.
  EXPECT_EQ(ZrVolume::ACCESS_DENIED, r.volume->incrCounter(plainUser(12), path, 5, 3, counter));
  EXPECT_EQ(ZrVolume::ACCESS_DENIED, r.volume->incrCounter(plainUser(12), ZrDsId(L"/zr/12/other"), 5, 3, counter));

  std::unique_ptr<ZrDatastoreObject> stored;
  ASSERT_EQ(ZrVolume::OK, readObjectLocked(*r.volume, path, stored));
  EXPECT_EQ(18, dynamic_cast<ZrDatastoreCounter&>(*stored).getValue());
  std::unique_ptr<ZrRecord> other;
  EXPECT_EQ(ZrVolume::NOT_FOUND, getFromDbLocked(*r.volume, ZrDsId(L"/zr/12/other"), other));
  EXPECT_THROW((void)r.volume->incrCounter(superUser(), ZrDsId(L"/zrx/1/a"), 5, 3, counter), ZrVolumeException);
  r.volume->close();
}

TYPED_TEST(ZrLocalVolumeTest, FailingCountersGiveUpAfterTenAttempts) {
  const ZrDsId wrapping(L"/zr/12/wrapping");
  const ZrDsId stranger(L"/zr/12/stranger");
  ZrDatastoreCounter nearTop;
  nearTop.setDsId(wrapping);
  nearTop.setValue(-2);  // 2^64 - 2 as an unsigned value
  ZrDatastoreObject notACounter;
  notACounter.setDsId(stranger);
  VolumeRig& r = this->rig(7, false,
                           {{volumeInfoPath(), volumeInfo(7, 12000, 32).getRecord()},
                            {wrapping, nearTop.getRecord()},
                            {stranger, notACounter.getRecord()}});
  r.volume->open();

  struct Case {
    const char* name;
    ZrDsId path;
    int64_t increment;
  };
  for (const Case& c :
       {Case{"wraps", wrapping, 5}, Case{"negative", wrapping, -1}, Case{"not a counter", stranger, 1}}) {
    SCOPED_TRACE(c.name);
    zrtest::LogCapture capture(volumeLog(), ZR_LOG_INFO);
    std::unique_ptr<ZrDatastoreCounter> counter;
    EXPECT_EQ(ZrVolume::ERROR, r.volume->incrCounter(superUser(), c.path, 0, c.increment, counter));
    EXPECT_EQ(9u, zrtest::countLinesContaining(capture.lines(), L"re-executing incrCounter at " + c.path.getPath()));
    EXPECT_EQ(1u, zrtest::countLinesContaining(capture.lines(), L"incrCounter: aborting after 10 failed attempts"));
  }
  std::unique_ptr<ZrDatastoreObject> stored;
  ASSERT_EQ(ZrVolume::OK, readObjectLocked(*r.volume, wrapping, stored));
  EXPECT_EQ(-2, dynamic_cast<ZrDatastoreCounter&>(*stored).getValue());
  r.volume->close();
}

}  // namespace
}  // namespace zrlocalvolume_test
