#include "bdb/zrbdbdatabase.h"

#include <db_cxx.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "bdb/zrbdbexception.h"
#include "bdb/zrbdbmetrics.h"
#include "bdb/zrbdbtxn.h"
#include "bdb/zrbdbuseridobjecttypeindex.h"
#include "db/zrdamagedrecords.h"
#include "db/zrdatabasecontract.h"
#include "log/zrlog.h"
#include "test_support/zrcapturingappender.h"
#include "test_support/zrspawnself.h"
#include "test_support/zrtempdir.h"
#include "zrbdbtestsupport.h"

extern char** environ;

namespace zrbdbdatabase_test {
namespace {

constexpr wchar_t kName[] = L"default_db.bdb";

using zrtest::ScopedBdbMvccLeak;

std::unique_ptr<ZrBdbDatabase> newDatabase(const std::string& envPath) {
  auto db = std::make_unique<ZrBdbDatabase>(ZrPath(zr::fromNarrow(envPath)), kName, false);
  zrtest::applyBdbDefaults(*db);
  return db;
}

struct ZrBdbDatabaseFactory {
  static constexpr ZrDatabaseContractTraits kTraits{
      .closedUse = ZrDatabaseContractTraits::ClosedUse::kThrows,
      .answersHasRecord = true,
      .truncateRemovesRecords = true,
      .isolatesTransactions = true,
      .persistent = true,
  };
  std::unique_ptr<ZrDatabase> create() { return newDatabase(m_dir.path("env")); }
  ScopedBdbMvccLeak m_leak;
  zrtest::TempDir m_dir;
};

}  // namespace

INSTANTIATE_TYPED_TEST_SUITE_P(Bdb, ZrDatabaseContractTest, ZrBdbDatabaseFactory);

namespace {

using zrdbcontract::CollectingListener;
using zrdbcontract::nameOf;
using zrdbcontract::objectRecord;

class ZrBdbDatabaseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    zrRegisterDatastoreObjectTypes();
    m_db = newDatabase(envPath());
  }

  std::string envPath() const { return m_dir.path("env"); }
  std::string filePath() const { return m_dir.path("env/default_db.bdb"); }

  void save(const std::wstring& path, const std::wstring& name, ZrTxn* txn = nullptr) {
    ASSERT_EQ(DBS_SUCCESS, m_db->saveRecord(ZrDsId(path), objectRecord(path, name), txn));
  }

  std::wstring storedName(const std::wstring& path) {
    ZrRecord record;
    const ZrDatabaseStatus status = m_db->getRecord(ZrDsId(path), record, nullptr);
    if (status == DBS_NOT_FOUND) return L"<absent>";
    EXPECT_EQ(DBS_SUCCESS, status);
    return nameOf(record);
  }

  ScopedBdbMvccLeak m_leak;
  zrtest::TempDir m_dir;
  std::unique_ptr<ZrBdbDatabase> m_db;
};

template <class F>
std::wstring thrownMessage(F&& f) {
  try {
    f();
  } catch (const ZrBdbException& e) {
    return e.message();
  }
  return L"<nothing thrown>";
}

TEST_F(ZrBdbDatabaseTest, OpenStateGuardsOpenDropAndTransactions) {
  m_db->open();
  EXPECT_EQ(ZrBdbEnv::kDefaultLockCount, m_db->locks) << "a lock count of 0 becomes the default";
  EXPECT_EQ(L"Database must be closed for this operation", thrownMessage([&] { m_db->open(); }));
  EXPECT_EQ(L"Database must be closed for this operation", thrownMessage([&] { (void)m_db->drop(); }));
  save(L"/zr/1/a", L"alpha");
  std::unique_ptr<ZrTxn> txn = m_db->createTxn();
  EXPECT_EQ(L"Txn must be started for this operation", thrownMessage([&] { (void)txn->commit(); }));
  ASSERT_EQ(DBS_SUCCESS, txn->start());
  EXPECT_EQ(L"Txn is already started", thrownMessage([&] { (void)txn->start(); }));
  ASSERT_EQ(DBS_SUCCESS, txn->abort());
  m_db->close();
  EXPECT_EQ(L"Database must be open for this operation", thrownMessage([&] { m_db->createTxn(); }));

  // Drop removes the database; a new open starts empty.
  EXPECT_EQ(DBS_SUCCESS, m_db->drop());
  m_db->open();
  EXPECT_EQ(L"<absent>", storedName(L"/zr/1/a"));
}

TEST_F(ZrBdbDatabaseTest, PrimaryFileUsesOneKilobytePagesByDefault) {
  m_db->open();
  save(L"/zr/1/a", L"alpha");
  m_db->close();
  Db raw(nullptr, DB_CXX_NO_EXCEPTIONS);
  ASSERT_EQ(0, raw.open(nullptr, filePath().c_str(), "default_db.bdb", DB_BTREE, DB_RDONLY, 0));
  u_int32_t pageSize = 0;
  EXPECT_EQ(0, raw.get_pagesize(&pageSize));
  EXPECT_EQ(ZrBdbDatabase::kDefaultPageSize, pageSize);
  raw.close(0);
}

TEST_F(ZrBdbDatabaseTest, RelativeEnvironmentPathIsTakenFromTheCurrentDirectory) {
  char* here = ::getcwd(nullptr, 0);
  ASSERT_NE(nullptr, here);
  ASSERT_EQ(0, ::chdir(m_dir.path().c_str()));
  ZrBdbDatabase db(ZrPath(L"rel/env"), kName, false);
  ASSERT_EQ(0, ::chdir(here));
  std::free(here);
  EXPECT_EQ(m_dir.path("rel/env"), db.envPath());
}

TEST_F(ZrBdbDatabaseTest, ClosingAbortsStartedTransactionsAndDetachesThem) {
  m_db->open();
  std::unique_ptr<ZrTxn> txn = m_db->createTxn();
  ASSERT_EQ(DBS_SUCCESS, txn->start());
  save(L"/zr/1/a", L"in txn", txn.get());
  m_db->close();
  EXPECT_EQ(DBS_FAILURE, txn->commit());
  EXPECT_EQ(DBS_FAILURE, txn->start());
  EXPECT_EQ(DBS_FAILURE, txn->abort());
  m_db->open();
  EXPECT_EQ(L"<absent>", storedName(L"/zr/1/a"));
  txn.reset();
}

TEST_F(ZrBdbDatabaseTest, UnindexedQueryScansFromTheRootInKeyOrder) {
  m_db->open();
  for (const wchar_t* path : {L"/zr/2/z", L"/zr/1/b", L"/zr/1/a", L"/zr/10/e", L"/zr/1-x/d", L"/zr/3"}) {
    save(path, L"n");
  }
  zrtest::LogCapture capture(zrGetLogger(L"datastore.bdb.database"), ZR_LOG_DEBUG1);
  struct Case {
    const wchar_t* root;
    std::vector<std::wstring> expected;
  };
  const Case cases[] = {
      {L"/zr/1", {L"/zr/1/a", L"/zr/1/b"}},
      {L"/", {L"/zr/1-x/d", L"/zr/1/a", L"/zr/1/b", L"/zr/10/e", L"/zr/2/z", L"/zr/3"}},
      {L"/zr/4", {}},
  };
  for (const Case& c : cases) {
    ZrQuery query(nullptr);
    query.setPath(ZrDsId(c.root));
    CollectingListener listener;
    capture.clear();
    ASSERT_EQ(DBS_SUCCESS, m_db->executeQuery(&query, &listener));
    EXPECT_EQ(c.expected, listener.paths) << c.root;
    int scans = 0;
    for (const std::wstring& line : capture.lines()) {
      if (line.find(L"Unindexed query.  Performing table scan: ") != std::wstring::npos) ++scans;
    }
    EXPECT_EQ(1, scans) << c.root;
  }
}

// ---- Damaged files ----

// A damaged file fails the open with an error. With verify on, the failed
// check leads to fatal recovery, which rebuilds the file from the log.
TEST_F(ZrBdbDatabaseTest, DamagedFileIsAnErrorNotACrash) {
  constexpr int kRecords = 50;
  struct Damage {
    const char* what;
    bool verify;
    std::function<void(std::string&)> apply;
  };
  const auto garbage = [](std::string& bytes) { bytes.assign(bytes.size(), '\x5a'); };
  const Damage damages[] = {
      {"garbage", false, garbage},
      {"garbage, verified", true, garbage},
      {"header wiped", false, [](std::string& bytes) { std::memset(bytes.data(), 0xff, 512); }},
      {"header wiped, verified", true, [](std::string& bytes) { std::memset(bytes.data(), 0xff, 512); }},
      {"cut short", false, [](std::string& bytes) { bytes.resize(100); }},
  };
  for (const Damage& damage : damages) {
    SCOPED_TRACE(damage.what);
    zrtest::TempDir dir;
    const std::string env = dir.path("env");
    {
      auto db = newDatabase(env);
      db->open();
      for (int i = 0; i < kRecords; ++i) {
        const std::wstring path = L"/zr/1/r" + std::to_wstring(i);
        ASSERT_EQ(DBS_SUCCESS, db->saveRecord(ZrDsId(path), objectRecord(path, L"n"), nullptr));
      }
      db->close();
    }
    const std::string file = dir.path("env/default_db.bdb");
    std::string bytes = zrtest::readFile(file);
    ASSERT_GT(bytes.size(), 512u);
    damage.apply(bytes);
    zrtest::writeFile(file, bytes);

    auto db = newDatabase(env);
    db->verify = damage.verify;
    if (damage.verify) {
      db->open();
      ZrQuery query(nullptr);
      query.setPath(ZrDsId(L"/zr/1"));
      CollectingListener listener;
      ASSERT_EQ(DBS_SUCCESS, db->executeQuery(&query, &listener));
      EXPECT_EQ(static_cast<size_t>(kRecords), listener.paths.size());
      continue;
    }
    EXPECT_THROW(db->open(), ZrBdbException);
    EXPECT_FALSE(db->isOpen);
    // Nothing is held after the failure: the directory can be used again.
    std::remove(file.c_str());
    db->open();
    EXPECT_TRUE(db->isOpen);
  }
}

// ---- Damaged records ----

constexpr int kDamageRecords = 40;

std::wstring damagePath(int i) { return L"/zr/1/r" + std::to_wstring(i); }

// A name unique to each record, long enough to spread the records over
// several pages, and found in the file by its bytes.
std::wstring damageName(int i) { return L"needle-" + std::to_wstring(i) + L"-" + std::wstring(60, L'x'); }

// Contacts, so that a query for them can take the user-id/type index.
ZrRecord damageRecord(int i) { return zrdbcontract::contactRecord(damagePath(i), damageName(i)); }

class ZrBdbDamagedRecordTest : public ZrBdbDatabaseTest {
 protected:
  // Fills a database with the index of users' object types, closes it and
  // damages the record kDamaged in the file: damage(bytes of that record)
  // gives the offset and mask to apply to every copy.
  void fillAndDamage(size_t offsetInRecord, uint8_t mask) {
    m_db->addIndex(ZrBdbUserIdObjectTypeIndex::kKind, L"index_otype.db");
    m_db->open();
    for (int i = 0; i < kDamageRecords; ++i) {
      ASSERT_EQ(DBS_SUCCESS, m_db->saveRecord(ZrDsId(damagePath(i)), damageRecord(i), nullptr));
    }
    m_db->close();
    ASSERT_GE(
        zrtest::damageEveryCopy(filePath(), zrdbcontract::packedBytes(damageRecord(kDamaged)), offsetInRecord, mask),
        1);
    m_db->open();
  }

  static std::unique_ptr<ZrQuery> contactsQuery(bool byIndex) {
    auto query = std::make_unique<ZrQuery>(nullptr);
    query->setPath(ZrDsId(L"/zr/1"));
    if (byIndex) query->addTest(zrdbcontract::typeNamed(L"ZrContact"), nullptr);
    return query;
  }

  static constexpr int kDamaged = 17;
};

// A file made before page checksums opens and keeps working; a record
// damaged where only full validation looks is refused by every read, and
// every other record still reads.
TEST_F(ZrBdbDamagedRecordTest, AFileWithoutChecksumsRefusesItsDamagedRecordAndServesTheRest) {
  ASSERT_TRUE(zrtest::createFileWithoutChecksums(envPath()));
  const std::vector<uint8_t> packed = zrdbcontract::packedBytes(damageRecord(kDamaged));
  fillAndDamage(zrdbcontract::tocSlotOffset(packed), 0x7f);

  zrtest::LogCapture capture(zrGetLogger(ZrDamagedRecords::kLoggerName), ZR_LOG_ERROR);
  const int64_t before = ZrDamagedRecords::count();
  int taken = 0;
  int refused = 0;
  for (int i = 0; i < kDamageRecords; ++i) {
    ZrRecord record;
    const ZrDatabaseStatus status = m_db->getRecord(ZrDsId(damagePath(i)), record, nullptr);
    if (status == DBS_SUCCESS) {
      ++taken;
      EXPECT_EQ(damageName(i), nameOf(record));
    } else {
      ++refused;
      EXPECT_EQ(kDamaged, i);
      EXPECT_EQ(DBS_DAMAGED, status);
    }
  }
  EXPECT_EQ(kDamageRecords - 1, taken);
  EXPECT_EQ(1, refused);
  EXPECT_EQ(before + 1, ZrDamagedRecords::count());
  ASSERT_EQ(1u, capture.lines().size());
  EXPECT_NE(std::wstring::npos, capture.lines()[0].find(L"\"" + damagePath(kDamaged) + L"\""));
  EXPECT_NE(std::wstring::npos, capture.lines()[0].find(zr::fromNarrow(filePath())));

  // The scan of the primary and the index of object types (whose entries
  // name the damaged record by its primary key) both leave it out.
  for (const bool byIndex : {false, true}) {
    SCOPED_TRACE(byIndex ? "index" : "scan");
    capture.clear();
    const int64_t indexHits = m_db->metrics().hits();
    const auto query = contactsQuery(byIndex);
    CollectingListener listener;
    EXPECT_EQ(DBS_DAMAGED, m_db->executeQuery(query.get(), &listener));
    EXPECT_EQ(byIndex ? indexHits + 1 : indexHits, m_db->metrics().hits());
    EXPECT_EQ(static_cast<size_t>(kDamageRecords - 1), listener.paths.size());
    EXPECT_EQ(listener.paths.end(), std::find(listener.paths.begin(), listener.paths.end(), damagePath(kDamaged)));
    ASSERT_EQ(1u, capture.lines().size());
    EXPECT_NE(std::wstring::npos, capture.lines()[0].find(L"\"" + damagePath(kDamaged) + L"\""));
  }
  EXPECT_EQ(before + 3, ZrDamagedRecords::count());
}

// A new file checksums its pages: a flipped byte inside a record's text,
// which the record's own validation cannot see, makes Berkeley DB refuse the
// page, and the read reports the record damaged instead of serving it.
TEST_F(ZrBdbDamagedRecordTest, ANewFileRefusesAPageThatFailsItsChecksum) {
  const std::vector<uint8_t> packed = zrdbcontract::packedBytes(damageRecord(kDamaged));
  const std::string name = zr::toNarrow(damageName(kDamaged));
  const size_t nameAt = std::string(packed.begin(), packed.end()).find(name);
  ASSERT_NE(std::string::npos, nameAt);
  fillAndDamage(nameAt + name.size() - 1, 0x01);

  zrtest::LogCapture capture(zrGetLogger(ZrDamagedRecords::kLoggerName), ZR_LOG_ERROR);
  const int64_t before = ZrDamagedRecords::count();
  ZrRecord record = objectRecord(L"/zr/1/kept", L"kept");
  EXPECT_EQ(DBS_DAMAGED, m_db->getRecord(ZrDsId(damagePath(kDamaged)), record, nullptr));
  EXPECT_EQ(L"kept", nameOf(record));
  EXPECT_EQ(before + 1, ZrDamagedRecords::count());
  ASSERT_EQ(1u, capture.lines().size());
  EXPECT_NE(std::wstring::npos, capture.lines()[0].find(L"\"" + damagePath(kDamaged) + L"\""));
  EXPECT_NE(std::wstring::npos, capture.lines()[0].find(L"DB_RUNRECOVERY")) << capture.lines()[0];

  // Berkeley DB now refuses the environment until it is recovered: a query
  // reads as damaged too, and hands out nothing it could not check.
  capture.clear();
  const auto query = contactsQuery(false);
  CollectingListener listener;
  EXPECT_EQ(DBS_DAMAGED, m_db->executeQuery(query.get(), &listener));
  for (const std::wstring& path : listener.paths) EXPECT_NE(damagePath(kDamaged), path);
  EXPECT_EQ(1u, capture.lines().size());
  m_db->close();
}

// ---- Committed work survives a killed writer ----

constexpr char kWriterPathVariable[] = "ZR_BDBDB_WRITER_PATH";
constexpr int kWriterReportFd = 3;
constexpr int kKillTrials = 8;
// More trials for a longer run (scripts/bdb-kill-trials.sh).
constexpr char kKillTrialsVariable[] = "ZR_BDB_KILL_TRIALS";

int killTrials() {
  const char* text = std::getenv(kKillTrialsVariable);
  const int trials = text != nullptr ? std::atoi(text) : 0;
  return trials > 0 ? trials : kKillTrials;
}
// Records written per transaction: a torn transaction shows as a partial set.
constexpr int kRecordsPerTxn = 3;

// The name the writer gives every record of a transaction, padded so that
// records span more of a page.
std::wstring txnName(uint32_t txnIndex) { return L"txn " + std::to_wstring(txnIndex) + L"|" + std::wstring(300, L'x'); }

std::wstring writerPath(uint32_t txnIndex, int part) {
  return L"/zr/1/t" + std::to_wstring(txnIndex) + L"/p" + std::to_wstring(part);
}

// A child that runs this binary's writer test on a directory and reports
// each committed transaction's number on a pipe.
class WriterProcess {
 public:
  explicit WriterProcess(const std::string& path) {
    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0) return;
    m_pid = zrtest::spawnSelfTest("ZrBdbDatabaseHelper.DISABLED_WriteUntilKilled", kWriterPathVariable, path,
                                  {{report[1], kWriterReportFd}});
    ::close(report[1]);
    m_reportFd = report[0];
  }
  ~WriterProcess() {
    killHard();
    if (m_reportFd >= 0) ::close(m_reportFd);
  }
  bool started() const { return m_pid > 0; }
  // The next committed transaction number, or -1 when the child ended.
  int64_t nextCommitted() {
    uint32_t value = 0;
    size_t got = 0;
    while (got < sizeof value) {
      const ssize_t n = ::read(m_reportFd, reinterpret_cast<char*>(&value) + got, sizeof value - got);
      if (n <= 0) return -1;
      got += static_cast<size_t>(n);
    }
    return value;
  }
  void killHard() {
    if (m_pid <= 0) return;
    ::kill(m_pid, SIGKILL);
    int status = 0;
    while (::waitpid(m_pid, &status, 0) < 0 && errno == EINTR) {
    }
    m_pid = -1;
  }

 private:
  pid_t m_pid = -1;
  int m_reportFd = -1;
};

TEST_F(ZrBdbDatabaseTest, CommittedTransactionsSurviveAKilledWriter) {
  std::mt19937 random(20261214);
  const int trials = killTrials();
  for (int trial = 0; trial < trials; ++trial) {
    SCOPED_TRACE("trial " + std::to_string(trial));
    int64_t lastReported = -1;
    {
      WriterProcess writer(envPath());
      ASSERT_TRUE(writer.started());
      // Kill after a random number of commits; the child keeps writing while
      // the reports are read, so the kill lands at a random point of a write.
      const int commitsBeforeKill = std::uniform_int_distribution<int>(1, 40)(random);
      for (int i = 0; i < commitsBeforeKill; ++i) {
        const int64_t committed = writer.nextCommitted();
        ASSERT_GE(committed, 0) << "the writer ended early";
        lastReported = committed;
      }
      writer.killHard();
    }
    m_db = newDatabase(envPath());
    m_db->open();
    ZrQuery query(nullptr);
    query.setPath(ZrDsId(L"/zr/1"));
    CollectingListener listener;
    ASSERT_EQ(DBS_SUCCESS, m_db->executeQuery(&query, &listener));
    std::map<std::wstring, int> partsOfTxn;
    for (const std::wstring& path : listener.paths) {
      const ZrPath parsed(path);
      ZrPath txnPath(parsed);
      txnPath.removeLastComponent();
      ++partsOfTxn[txnPath.getPath()];
    }
    for (const auto& [txnPath, parts] : partsOfTxn) {
      EXPECT_EQ(kRecordsPerTxn, parts) << "torn transaction " << txnPath;
    }
    for (uint32_t t = 0; t <= static_cast<uint32_t>(lastReported); ++t) {
      for (int part = 0; part < kRecordsPerTxn; ++part) {
        EXPECT_EQ(txnName(t), storedName(writerPath(t, part)));
      }
    }
    // Start the next trial from an empty store in the same directory.
    ASSERT_EQ(DBS_SUCCESS, m_db->truncate());
    m_db->close();
  }
}

// The child's half of the test above; skipped in an ordinary run. Writes
// transactions of kRecordsPerTxn records until killed.
TEST(ZrBdbDatabaseHelper, DISABLED_WriteUntilKilled) {
  const char* path = std::getenv(kWriterPathVariable);
  if (path == nullptr) GTEST_SKIP();
  ScopedBdbMvccLeak leak;
  zrRegisterDatastoreObjectTypes();
  auto db = newDatabase(path);
  db->open();
  for (uint32_t t = 0;; ++t) {
    std::unique_ptr<ZrTxn> txn = db->createTxn();
    ASSERT_EQ(DBS_SUCCESS, txn->start());
    for (int part = 0; part < kRecordsPerTxn; ++part) {
      const std::wstring recordPath = writerPath(t, part);
      ASSERT_EQ(DBS_SUCCESS, db->saveRecord(ZrDsId(recordPath), objectRecord(recordPath, txnName(t)), txn.get()));
    }
    ASSERT_EQ(DBS_SUCCESS, txn->commit());
    // A closed pipe ends the writer through SIGPIPE or a failed write.
    if (::write(kWriterReportFd, &t, sizeof t) != static_cast<ssize_t>(sizeof t)) return;
  }
}

}  // namespace
}  // namespace zrbdbdatabase_test
