// The file info validator against a local volume and a storage manager with
// a scripted provider: the ten-minute window of a missing key (0, 300, 599
// and 600 s, and a new window after a record), a found key clearing its
// window, a failed existence check counting as missing, and the versions
// that are never recorded (storage key changed meanwhile, no local copy,
// group or version not loadable).

#include "upload/zrfileinfovalidator.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "db/zrdatabase.h"
#include "db/zrdatabaselistener.h"
#include "dsid/zrdsidmanager.h"
#include "dsobject/zrdatastoreobject.h"
#include "filegroup/zrfilegroup.h"
#include "filegroup/zrfileinfo.h"
#include "localvolume/zrlocalvolume.h"
#include "localvolume/zrlocalvolumetestsupport.h"
#include "log/zrlog.h"
#include "object/zrobjectfactory.h"
#include "object/zrobjectmanager.h"
#include "platform/zrmutex.h"
#include "query/zrquery.h"
#include "query/zrtestop.h"
#include "record/zrrecord.h"
#include "session/zrdatastoresession.h"
#include "storage/zrstorageexception.h"
#include "storageprovider/zrstoragemanager.h"
#include "storageprovider/zrstorageprovider.h"
#include "task/zrthreadtaskmanager.h"
#include "test_support/zrcapturingappender.h"
#include "transfer/zrinvaliduploadrecord.h"
#include "util/zrclock.h"

namespace zrfileinfovalidator_test {
namespace {

using namespace zrlocalvolumetest;

constexpr uint32_t kVolumeId = 7;
constexpr int32_t kUserBucket = zrtest::kRigUserId;
const ZrDsId kGroup(L"/zr/12/fg1");
constexpr wchar_t kVersion[] = L"!7_1";

ZrLogger* validatorLog() { return zrGetLogger(L"datastore.file_validator"); }

// Answers exists from a set of present keys; a key in the throwing set
// throws instead. onExists runs first, as another writer would meanwhile.
class ScriptedProvider : public ZrStorageProvider {
 public:
  enum class Failure { kNone, kStorageException, kStdException };

  ScriptedProvider() : ZrStorageProvider(L"Scripted", L"test://") {}

  bool exists(const std::wstring& key) override {
    ++asked;
    if (onExists) onExists();
    if (failure == Failure::kStorageException)
      throw ZrStorageException(ZrStorageException::kIoError, L"stat failed for " + key);
    if (failure == Failure::kStdException) throw std::runtime_error("out of handles");
    return present.count(key) != 0;
  }
  int32_t createStorageKey(ZrFileGroup&, const std::wstring&, ZrDatastoreSession*, std::wstring&, std::wstring&,
                           const ZrFileHash*) override {
    return ZrStorageException::kNotSupported;
  }
  int32_t createReadTxn(const std::wstring&, int64_t, std::unique_ptr<ZrURLStorageTxn>&) override {
    return ZrStorageException::kNotSupported;
  }
  int32_t createWriteTxn(const std::wstring&, const std::wstring&, int64_t, int64_t,
                         std::unique_ptr<ZrURLStorageTxn>&) override {
    return ZrStorageException::kNotSupported;
  }
  int32_t remove(const std::wstring&) override { return ZrStorageException::kNotSupported; }

  std::set<std::wstring> present;
  Failure failure = Failure::kNone;
  std::function<void()> onExists;
  int asked = 0;
};

// The group with version "!7_1" stored under the key, with or without a
// local copy.
ZrRecord groupRecord(const std::wstring& storageKey, bool localCopy) {
  ZrFileGroup group;
  group.setDsId(kGroup);
  ZrFileInfo version;
  version.setTotalSize(100);
  version.setStorageKey(storageKey);
  version.setHaveLocalCopy(localCopy);
  group.addGlobalFile(version, kVersion);
  return group.getRecord();
}

class ZrFileInfoValidatorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    prepareTypes();
    ZrDsIdManager::instance()->setLoginBucketProvider([] { return kUserBucket; });
    auto provider = std::make_unique<ScriptedProvider>();
    m_provider = provider.get();
    m_storage.registerProvider(std::move(provider));
    m_pool.start();
  }
  void TearDown() override {
    m_session.reset();
    m_rig.volume.reset();
    m_pool.stop();
    ZrDsIdManager::instance()->setLoginBucketProvider({});
  }

  // A key of this test alone: the retry table lives for the process.
  static std::wstring key(const std::wstring& name) {
    const std::string test = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    return L"test://" + std::wstring(test.begin(), test.end()) + L"/" + name;
  }

  void open(zrtest::SeedRecords records) {
    openSeeded(m_rig, m_store, kVolumeId, false, std::move(records));
    m_session = std::make_unique<ZrDatastoreSession>(m_rig.volume.get(), &m_pool);
    m_session->open(superUser());
  }
  void openWithGroup(const std::wstring& storageKey, bool localCopy = true) {
    open({{kGroup, groupRecord(storageKey, localCopy)}});
  }

  bool validate(const std::wstring& versionKey = kVersion) {
    ZrFileInfoValidator validator(kGroup, versionKey, m_session.get(), &m_storage);
    return validator.validate();
  }
  // Moves the clock to the seconds since the test's start.
  void at(int64_t seconds) {
    const int64_t now = (m_clock.wallMillis() - ZrManualClock::kDefaultWallMillis) / 1000;
    ASSERT_GE(seconds, now);
    m_clock.advance(std::chrono::seconds(seconds - now));
  }

  // Stores the version again under another key, as a new upload would.
  void restoreUnder(const std::wstring& storageKey) {
    std::unique_ptr<ZrDatastoreObject> object;
    ASSERT_EQ(m_session->getObject(object, kGroup), ZrVolume::OK);
    auto* group = dynamic_cast<ZrFileGroup*>(object.get());
    ASSERT_NE(group, nullptr);
    ZrFileInfo* version = group->getFileInfoByKey(kVersion);
    ASSERT_NE(version, nullptr);
    version->setStorageKey(storageKey);
    ASSERT_EQ(m_session->saveObject(*group), ZrVolume::OK);
  }

  // The stored invalid-upload records, as objects.
  std::vector<std::unique_ptr<ZrInvalidUploadRecord>> records() {
    return zrlocalvolumetest::storedObjectsOfType<ZrInvalidUploadRecord>(*m_rig.volume, L"ZrInvalidUploadRecord");
  }

  ZrManualClock m_clock;
  ZrClock::ScopedOverride m_useClock{m_clock};
  MemStore m_store;
  VolumeRig m_rig;
  ZrThreadTaskManager m_pool{L"ValidatorTestPool"};
  std::unique_ptr<ZrDatastoreSession> m_session;
  ZrStorageManager m_storage;
  ScriptedProvider* m_provider = nullptr;
};

TEST_F(ZrFileInfoValidatorTest, AMissingKeyIsRecordedOnceTenMinutesHavePassed) {
  const std::wstring storageKey = key(L"a");
  openWithGroup(storageKey);
  zrtest::LogCapture log(validatorLog(), ZR_LOG_DEBUG2);

  EXPECT_TRUE(validate());
  EXPECT_TRUE(zrtest::anyLineContains(log.lines(), L"unable to find storage " + storageKey + L", will retry"));
  for (int64_t seconds : {300, 599}) {
    at(seconds);
    EXPECT_TRUE(validate()) << seconds;
    EXPECT_TRUE(zrtest::anyLineContains(
        log.lines(),
        L"still unable to find storage " + storageKey + L" after retrying for " + std::to_wstring(seconds) + L" secs"));
  }
  EXPECT_TRUE(records().empty());

  at(600);
  EXPECT_FALSE(validate());
  EXPECT_TRUE(
      zrtest::anyLineContains(log.lines(), L"unable to find storage " + storageKey + L" after retrying for 600 secs"));
  std::vector<std::unique_ptr<ZrInvalidUploadRecord>> saved = records();
  ASSERT_EQ(saved.size(), 1u);
  EXPECT_EQ(saved[0]->getGroupDsId(), kGroup);
  EXPECT_EQ(saved[0]->getGroupKey(), kVersion);
  EXPECT_EQ(saved[0]->getStorageKey(), storageKey);
  EXPECT_EQ(saved[0]->getBucketId(), kUserBucket);

  // The record ended the window: the next miss starts a new one, which
  // ends with a second record beside the first.
  log.clear();
  at(601);
  EXPECT_TRUE(validate());
  EXPECT_TRUE(zrtest::anyLineContains(log.lines(), L"unable to find storage " + storageKey + L", will retry"));
  at(1200);
  EXPECT_TRUE(validate());
  at(1201);
  EXPECT_FALSE(validate());
  EXPECT_EQ(records().size(), 2u);
}

TEST_F(ZrFileInfoValidatorTest, AFoundKeyClearsItsWindow) {
  const std::wstring storageKey = key(L"a");
  openWithGroup(storageKey);
  zrtest::LogCapture log(validatorLog(), ZR_LOG_INFO);
  EXPECT_TRUE(validate());
  at(300);
  m_provider->present.insert(storageKey);
  EXPECT_TRUE(validate());
  EXPECT_TRUE(zrtest::anyLineContains(log.lines(), L"file exists"));

  // Missing again: a new window from 700 s, so 1299 s still retries.
  m_provider->present.clear();
  at(700);
  EXPECT_TRUE(validate());
  at(1299);
  EXPECT_TRUE(validate());
  EXPECT_TRUE(records().empty());
  at(1300);
  EXPECT_FALSE(validate());
  EXPECT_EQ(records().size(), 1u);
}

// A check that fails is no proof that the file is there: it counts as a
// miss, and the window runs out as for a missing file.
TEST_F(ZrFileInfoValidatorTest, AFailedExistenceCheckCountsAsMissing) {
  struct Case {
    const wchar_t* name;
    ScriptedProvider::Failure failure;
    const wchar_t* scheme;  // "test://" is the scripted provider's
    const wchar_t* logged;
  };
  const Case cases[] = {
      {L"storage", ScriptedProvider::Failure::kStorageException, L"test://", L"stat failed for"},
      {L"std", ScriptedProvider::Failure::kStdException, L"test://", L"out of handles"},
      {L"noprovider", ScriptedProvider::Failure::kNone, L"nowhere://", L"Couldn't find a provider"},
  };
  openWithGroup(key(L"first"));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::wstring storageKey = c.scheme + key(c.name).substr(std::wstring(L"test://").size());
    restoreUnder(storageKey);
    m_provider->failure = c.failure;
    m_provider->present.insert(storageKey);  // it would answer "present" if it answered
    zrtest::LogCapture log(validatorLog(), ZR_LOG_INFO);
    const int64_t start = (m_clock.wallMillis() - ZrManualClock::kDefaultWallMillis) / 1000;
    const size_t before = records().size();
    EXPECT_TRUE(validate());
    EXPECT_TRUE(zrtest::anyLineContains(log.lines(), L"caught exception"));
    EXPECT_TRUE(zrtest::anyLineContains(log.lines(), c.logged));
    EXPECT_TRUE(zrtest::anyLineContains(log.lines(), L"unable to find storage " + storageKey + L", will retry"));
    EXPECT_FALSE(zrtest::anyLineContains(log.lines(), L"file exists"));
    at(start + 600);
    EXPECT_FALSE(validate());
    EXPECT_EQ(records().size(), before + 1);
  }
}

TEST_F(ZrFileInfoValidatorTest, AVersionWhoseKeyChangedMeanwhileIsNotRecorded) {
  const std::wstring oldKey = key(L"old");
  const std::wstring newKey = key(L"new");
  openWithGroup(oldKey);
  EXPECT_TRUE(validate());
  at(600);
  // The version gets a new key while the old one is being looked up.
  m_provider->onExists = [&] {
    m_provider->onExists = nullptr;
    restoreUnder(newKey);
  };
  zrtest::LogCapture log(validatorLog(), ZR_LOG_INFO);
  EXPECT_TRUE(validate());
  EXPECT_TRUE(zrtest::anyLineContains(log.lines(), L"record changed in datastore"));
  EXPECT_TRUE(records().empty());
  // The new key has a window of its own.
  at(1199);
  EXPECT_TRUE(validate());
  EXPECT_TRUE(zrtest::anyLineContains(log.lines(), L"unable to find storage " + newKey + L", will retry"));
  EXPECT_TRUE(records().empty());
}

TEST_F(ZrFileInfoValidatorTest, VersionsThatCannotBeLoadedAreRetriedAndNeverRecorded) {
  struct Case {
    const wchar_t* name;
    std::function<zrtest::SeedRecords(const std::wstring&)> seed;
    std::wstring versionKey;
    const wchar_t* logged;
  };
  const Case cases[] = {
      {L"no local copy",
       [](const std::wstring& k) {
         return zrtest::SeedRecords{{kGroup, groupRecord(k, false)}};
       },
       kVersion, L"no local copy"},
      {L"no group", [](const std::wstring&) { return zrtest::SeedRecords{}; }, kVersion,
       L"file group not found in volume"},
      {L"not a group",
       [](const std::wstring&) {
         ZrDatastoreObject plain;
         plain.setDsId(kGroup);
         return zrtest::SeedRecords{{kGroup, plain.getRecord()}};
       },
       kVersion, L"file group not found in volume"},
      {L"unknown version",
       [](const std::wstring& k) {
         return zrtest::SeedRecords{{kGroup, groupRecord(k, true)}};
       },
       L"!7_2", L"file info not found in group"},
      // An empty key must not stand for the group's first version.
      {L"empty version key",
       [](const std::wstring& k) {
         return zrtest::SeedRecords{{kGroup, groupRecord(k, true)}};
       },
       L"", L"file info not found in group"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    m_session.reset();
    m_rig.volume.reset();
    open(c.seed(key(c.name)));
    m_provider->asked = 0;
    zrtest::LogCapture log(validatorLog(), ZR_LOG_INFO);
    const int64_t start = (m_clock.wallMillis() - ZrManualClock::kDefaultWallMillis) / 1000;
    EXPECT_TRUE(validate(c.versionKey));
    at(start + 600);
    EXPECT_TRUE(validate(c.versionKey));
    EXPECT_EQ(m_provider->asked, 0);
    EXPECT_TRUE(zrtest::anyLineContains(log.lines(), L"could not load group info"));
    EXPECT_TRUE(zrtest::anyLineContains(log.lines(), c.logged));
    EXPECT_TRUE(records().empty());
  }
}

}  // namespace
}  // namespace zrfileinfovalidator_test
