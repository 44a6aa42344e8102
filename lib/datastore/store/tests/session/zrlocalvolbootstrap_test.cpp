// The client bootstrap of a new client volume against a scripted remote
// volume: the user's quota record is fetched with the user's own token and
// stored as it came; a failed attempt (an error answer, no answer in time, a
// record at another path, a save whose commit fails) is repeated after 2,
// 4, 8 ... 64 s on the current clock, holding no lock of the volume in
// between; exhausted attempts fail the open and leave the volume to be
// started over; an existing volume keeps its id and is not bootstrapped
// again.

#include "session/zrlocalvolbootstrap.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <memory>
#include <thread>
#include <vector>

#include "db/zrmemdatabase.h"
#include "db/zrtxn.h"
#include "dsid/zrdsidmanager.h"
#include "localvolume/zrlocalvolumetestsupport.h"
#include "log/zrlog.h"
#include "log/zrlogappender.h"
#include "platform/zrmutex.h"
#include "response/zrdatastoreresponselistener.h"
#include "session/zrsessiontestsupport.h"
#include "task/zrthreadtaskmanager.h"
#include "test_support/zrthreadedsuite.h"
#include "test_support/zrwaituntil.h"
#include "util/zrclock.h"
#include "volume/zrresourcemetrics.h"

namespace zrlocalvolbootstrap_test {
namespace {

using zrlocalvolumetest::MemStore;
using zrlocalvolumetest::ProcessStopped;
using zrlocalvolumetest::SqliteStore;
using zrlocalvolumetest::storedRecord;
using zrlocalvolumetest::VolumeRig;

constexpr int32_t kUser = zrtest::kRigUserId;
constexpr int32_t kNewVolumeId = 20001;
constexpr int64_t kServerChangeId = 777;

ZrDsId quotaPath(int32_t bucket) {
  ZrDsId path;
  ZrDsIdManager::instance()->getQuotaDsId(path, bucket);
  return path;
}

// The user's quota record as the service holds it.
std::unique_ptr<ZrRecord> serverQuota(const ZrDsId& path) {
  ZrResourceMetrics metrics;
  metrics.setDsId(path);
  metrics.setChangeId(kServerChangeId);
  metrics.setQuota(5'000'000);
  return std::make_unique<ZrRecord>(metrics.getRecord());
}

// What the service answers, request by request (the quota record once the
// script is used up), and what it was asked.
struct Service {
  enum class Answer { kQuota, kNotFound, kSilent, kOtherPath };
  ZrMutex lock;
  std::deque<Answer> script;
  std::vector<ZrAuthToken> tokens;
  std::vector<ZrDsId> paths;
  int volumesMade = 0;
  int connects = 0;

  size_t requests() {
    ZrMutexLock guard(lock);
    return paths.size();
  }
};

class ScriptedRemoteVolume : public zrsessiontest::FakeRemoteVolume {
 public:
  explicit ScriptedRemoteVolume(Service& service)
      : FakeRemoteVolume(ZrLocalVolBootstrap::kChannelCount), m_service(service) {}
  void connect(bool, bool) override {
    ZrMutexLock guard(m_service.lock);
    ++m_service.connects;
  }
  void getRecord(const ZrAuthToken& token, const ZrDsId& path, ZrDatastoreResponseListener* listener) override {
    Service::Answer answer = Service::Answer::kQuota;
    {
      ZrMutexLock guard(m_service.lock);
      m_service.tokens.push_back(token);
      m_service.paths.push_back(path);
      if (!m_service.script.empty()) {
        answer = m_service.script.front();
        m_service.script.pop_front();
      }
    }
    switch (answer) {
      case Service::Answer::kQuota:
        ZrDatastoreResponseListener::postGetResponse(serverQuota(path), ZrVolume::OK, listener);
        break;
      case Service::Answer::kNotFound:
        ZrDatastoreResponseListener::postGetResponse(nullptr, ZrVolume::NOT_FOUND, listener);
        break;
      case Service::Answer::kSilent:
        break;
      case Service::Answer::kOtherPath:
        ZrDatastoreResponseListener::postGetResponse(serverQuota(quotaPath(kUser + 1)), ZrVolume::OK, listener);
        break;
    }
  }

 private:
  Service& m_service;
};

// A memory database whose commits fail while failCommits is set.
class CommitFailingDatabase : public ZrMemDatabase {
 public:
  std::atomic<bool> failCommits{false};

  std::unique_ptr<ZrTxn> createTxn() override { return std::make_unique<Txn>(ZrMemDatabase::createTxn(), failCommits); }

 private:
  class Txn : public ZrTxn {
   public:
    Txn(std::unique_ptr<ZrTxn> inner, std::atomic<bool>& fail) : m_inner(std::move(inner)), m_fail(fail) {}
    ZrDatabaseStatus start() override { return m_inner->start(); }
    ZrDatabaseStatus commit() override { return m_fail.load() ? DBS_FAILURE : m_inner->commit(); }
    ZrDatabaseStatus abort() override { return m_inner->abort(); }

   private:
    std::unique_ptr<ZrTxn> m_inner;
    std::atomic<bool>& m_fail;
  };
};

// Counts the failed attempts the bootstrap logs. A failure is logged once
// the attempt's wait for the service has ended and before the delay starts,
// so the next waiter on the clock is the delay.
class FailedAttempts {
 public:
  FailedAttempts() : m_logger(zrGetLogger(L"datastore.local_volume")) {
    m_logger->addAppender(std::make_unique<Appender>(m_state));
  }
  ~FailedAttempts() { m_logger->removeAllAppenders(); }
  int count() {
    ZrMutexLock guard(m_state->lock);
    return m_state->count;
  }

 private:
  struct State {
    ZrMutex lock;
    int count = 0;
  };
  class Appender : public ZrLogAppender {
   public:
    explicit Appender(std::shared_ptr<State> state) : m_state(std::move(state)) {}
    void write(std::wstring_view line) override {
      if (line.find(L"client bootstrap failed (attempt") == std::wstring_view::npos) return;
      ZrMutexLock guard(m_state->lock);
      ++m_state->count;
    }

   private:
    std::shared_ptr<State> m_state;
  };

  ZrLogger* const m_logger;
  std::shared_ptr<State> m_state = std::make_shared<State>();
};

class ZrLocalVolBootstrapTest : public testing::Test {
 protected:
  void SetUp() override {
    zrtest::prepareTypes();
    ZrThreadTaskManager::getDefault()->start();
  }
  // Waits until the bootstrap has failed n attempts and waits for its delay.
  void awaitDelay(ZrManualClock& clock, int n) {
    ASSERT_TRUE(zrtest::waitUntil([&] { return m_failures.count() == n; }));
    ASSERT_TRUE(clock.awaitWaiters(1, std::chrono::seconds(60)));
  }

  // A new client volume over db that asks a fixed source for its id and
  // runs the client bootstrap against m_service.
  void build(VolumeRig& rig, std::unique_ptr<ZrDatabase> db, int32_t maxAttempts = 12) {
    rig.build(std::move(db), 0, false);
    rig.bootstrapWith(kNewVolumeId);
    ZrLocalVolBootstrap::Settings settings;
    settings.maxAttempts = maxAttempts;
    rig.volume->setClientBootstrap(std::make_unique<ZrLocalVolBootstrap>(
        [this]() -> std::unique_ptr<ZrRemoteVolumeBase> {
          {
            ZrMutexLock guard(m_service.lock);
            ++m_service.volumesMade;
          }
          return std::make_unique<ScriptedRemoteVolume>(m_service);
        },
        &rig.logins, settings));
  }

  // Whether a plain write of the user's bucket goes through while the
  // bootstrap waits: it would wait for a lock the bootstrap held.
  static bool bucketTakesWrites(ZrLocalVolume& volume, int n) {
    std::atomic<int32_t> status{-1};
    std::thread writer([&] {
      ZrDatastoreObject object;
      ZrDsId path;
      ZrDsIdManager::instance()->getWorkingDsId(path, kUser);
      path.append(L"w" + std::to_wstring(n));
      object.setDsId(path);
      ZrRecord record = object.getRecord();
      status = volume.saveRecord(zrlocalvolumetest::plainUser(kUser), record, 0);
    });
    const bool done = zrtest::waitUntil([&] { return status.load() != -1; });
    writer.join();
    return done && status.load() == ZrVolume::OK;
  }

  Service m_service;
  FailedAttempts m_failures;
};

ZR_THREADED_SUITE(ZrLocalVolBootstrapTest);

TEST_F(ZrLocalVolBootstrapTest, ANewVolumeStoresTheQuotaRecordFetchedWithTheUsersToken) {
  VolumeRig rig;
  build(rig, std::make_unique<ZrMemDatabase>());
  rig.volume->open();

  std::unique_ptr<ZrRecord> stored = storedRecord(*rig.volume, quotaPath(kUser));
  ASSERT_NE(stored, nullptr);
  // Stored as it came: its change id is the service's.
  EXPECT_EQ(ZrDatastoreObject::readChangeId(*stored), kServerChangeId);
  ZrMutexLock guard(m_service.lock);
  EXPECT_EQ(m_service.volumesMade, 1);
  EXPECT_EQ(m_service.connects, 1);
  ASSERT_EQ(m_service.tokens.size(), 1u);
  const ZrAuthToken& sent = m_service.tokens[0];
  EXPECT_EQ(sent.getUserId(), kUser);
  EXPECT_FALSE(sent.isSuperUser());
  EXPECT_EQ(sent.getAgentName(), ZrLocalVolBootstrap::kAgentName);
  EXPECT_EQ(m_service.paths[0].getPath(), quotaPath(kUser).getPath());
}

TEST_F(ZrLocalVolBootstrapTest, FailedAttemptsAreRepeatedAfterABackOffWithoutHoldingTheVolumesLocks) {
  const ZrClock::Duration expectedDelays[] = {
      std::chrono::seconds(2),  std::chrono::seconds(4),  std::chrono::seconds(8),  std::chrono::seconds(16),
      std::chrono::seconds(32), std::chrono::seconds(64), std::chrono::seconds(64), std::chrono::seconds(64)};
  for (int32_t n = 1; n <= 8; ++n) EXPECT_EQ(ZrLocalVolBootstrap::retryDelay(n), expectedDelays[n - 1]) << n;

  ZrManualClock clock;
  ZrClock::ScopedOverride useClock(clock);
  m_service.script = {Service::Answer::kNotFound, Service::Answer::kSilent, Service::Answer::kOtherPath,
                      Service::Answer::kQuota};
  VolumeRig rig;
  auto db = std::make_unique<CommitFailingDatabase>();
  CommitFailingDatabase* commits = db.get();
  build(rig, std::move(db));
  std::atomic<bool> opened{false};
  std::thread opener([&] {
    rig.volume->open();
    opened = true;
  });
  ZrLocalVolume& volume = *rig.volume;

  // 1: not found; the bootstrap waits 2 s holding nothing.
  awaitDelay(clock, 1);
  EXPECT_TRUE(bucketTakesWrites(volume, 1));
  clock.advance(std::chrono::seconds(2));
  // 2: no answer; while it waits for the service the bucket takes writes.
  ASSERT_TRUE(zrtest::waitUntil([&] { return m_service.requests() == 2; }));
  ASSERT_TRUE(clock.awaitWaiters(1, std::chrono::seconds(60)));
  EXPECT_TRUE(bucketTakesWrites(volume, 2));
  clock.advance(ZrLocalVolBootstrap::kDefaultFetchTimeout);
  // Then 4 s.
  awaitDelay(clock, 2);
  clock.advance(std::chrono::seconds(3));
  EXPECT_EQ(m_service.requests(), 2u) << "retried before its delay";
  clock.advance(std::chrono::seconds(1));
  // 3: a record at another path is not stored; 8 s.
  awaitDelay(clock, 3);
  EXPECT_EQ(storedRecord(volume, quotaPath(kUser + 1)), nullptr);
  // 4: the quota record comes, but its save does not commit; 16 s.
  commits->failCommits = true;
  clock.advance(std::chrono::seconds(8));
  awaitDelay(clock, 4);
  EXPECT_EQ(m_service.requests(), 4u);
  EXPECT_FALSE(opened.load()) << "success reported for a save that did not commit";
  // 5: stored and committed.
  commits->failCommits = false;
  clock.advance(std::chrono::seconds(16));
  opener.join();
  EXPECT_TRUE(opened.load());
  EXPECT_EQ(m_service.requests(), 5u);
  std::unique_ptr<ZrRecord> stored = storedRecord(volume, quotaPath(kUser));
  ASSERT_NE(stored, nullptr);
  EXPECT_EQ(ZrDatastoreObject::readChangeId(*stored), kServerChangeId);
  // One remote volume served every attempt.
  EXPECT_EQ(m_service.volumesMade, 1);
}

TEST_F(ZrLocalVolBootstrapTest, ExhaustedAttemptsFailTheOpenAndTheNextOpenStartsOver) {
  SqliteStore store;
  {
    ZrManualClock clock;
    ZrClock::ScopedOverride useClock(clock);
    m_service.script = {Service::Answer::kNotFound, Service::Answer::kNotFound};
    VolumeRig rig;
    build(rig, store.create(), 2);
    std::atomic<int> exitCode{0};
    std::thread opener([&] {
      try {
        rig.volume->open();
      } catch (const ProcessStopped& stopped) {
        exitCode = stopped.exitCode;
      }
    });
    awaitDelay(clock, 1);
    clock.advance(ZrLocalVolBootstrap::kFirstRetryDelay);
    opener.join();
    EXPECT_EQ(exitCode.load(), ZrLocalVolume::kOpenFailureExitCode);
    EXPECT_EQ(m_service.requests(), 2u);
    EXPECT_FALSE(rig.volume->isOpen());
  }
  // The next start finds no volume: it is created and bootstrapped again.
  VolumeRig rig;
  build(rig, store.create());
  rig.volume->open();
  EXPECT_EQ(rig.bootstrapRequests, 1);
  EXPECT_EQ(m_service.requests(), 3u);
  EXPECT_NE(storedRecord(*rig.volume, quotaPath(kUser)), nullptr);
}

TEST_F(ZrLocalVolBootstrapTest, ARestartKeepsTheVolumeIdAndBootstrapsNothing) {
  SqliteStore store;
  {
    VolumeRig rig;
    build(rig, store.create());
    rig.volume->open();
    EXPECT_EQ(rig.volume->getVolumeId(), static_cast<uint32_t>(kNewVolumeId));
    EXPECT_EQ(rig.bootstrapRequests, 1);
  }
  VolumeRig rig;
  build(rig, store.create());
  rig.volume->open();
  EXPECT_EQ(rig.volume->getVolumeId(), static_cast<uint32_t>(kNewVolumeId));
  EXPECT_EQ(rig.bootstrapRequests, 0);
  EXPECT_EQ(m_service.requests(), 1u);
  EXPECT_NE(storedRecord(*rig.volume, quotaPath(kUser)), nullptr);
}

}  // namespace
}  // namespace zrlocalvolbootstrap_test
