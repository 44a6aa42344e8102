/*
 * Builds real SQLite and Berkeley DB databases in a temporary folder, damages or copies their
 * files, and tests what ZrDatabaseHealthCheck decides, reports and moves. The usual path is fill,
 * which writes and closes a database, then damage on one of its files, then the check, and last
 * openAndCount, which opens what is left and counts the records. That order matters, because
 * openAndCount expects a healthy folder and adds a record of its own. A manual clock makes the
 * dated names of moved files predictable, and the hook and the sink collect reports until a test
 * clears them.
 */
#include "localvolume/zrdatabasehealthcheck.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "bdb/zrbdbdatabase.h"
#include "bdb/zrbdbfilecheck.h"
#include "bdb/zrbdbtestsupport.h"
#include "db/zrdatabasecontract.h"
#include "db/zrmemdatabase.h"
#include "dsid/zrdsid.h"
#include "event/zrfataleventsink.h"
#include "localvolume/zrreplicarebuildhook.h"
#include "log/zrlog.h"
#include "record/zrrecord.h"
#include "schema/zrdefaultrecordschemas.h"
#include "sqlite/zrsqlitedatabase.h"
#include "sqlite/zrsqlitefilecheck.h"
#include "sqlite/zrxmlschemadata.h"
#include "test_support/zrcapturingappender.h"
#include "test_support/zrtempdir.h"
#include "text/zrunicode.h"
#include "util/zrclock.h"
#include "zrdatastoreobjecttypes.h"

namespace zrdatabasehealthcheck_test {
namespace {

namespace fs = std::filesystem;
using Verdict = ZrDatabaseHealthCheck::Verdict;

// ZrManualClock's default wall time, 2023-11-14 22:13:20 UTC.
constexpr wchar_t kStamp[] = L".damaged-20231114T221320Z";
// 200 names of 1500 characters make 300,000 characters, while damage refuses a file under eight
// pages, which is 32,768 bytes for SQLite.
constexpr int kRecordCount = 200;
// A long name spreads the records over many pages.
constexpr size_t kNameLength = 1500;

// The path serves both as the key a record is saved under and as the id inside it; i = 7 gives
// /zr/1/r7.
std::wstring recordPath(int i) { return L"/zr/1/r" + std::to_wstring(i); }

std::shared_ptr<const ZrRecordSchemaSet> volumeSchemas() {
  static const ZrXmlSchemaData data(ZrDefaultRecordSchemas::localVolumeDatabase());
  return data.schemaSet();
}

class RecordingHook : public ZrReplicaRebuildHook {
 public:
  void damagedDatabaseMovedAside(const std::wstring& databasePath, const std::wstring& movedAsidePath) override {
    calls.emplace_back(databasePath, movedAsidePath);
  }
  std::vector<std::pair<std::wstring, std::wstring>> calls;
};

class RecordingSink : public ZrFatalEventSink {
 public:
  void fatalEvent(const std::wstring& category, const std::wstring& message) override {
    events.emplace_back(category, message);
  }
  std::vector<std::pair<std::wstring, std::wstring>> events;
};

// The first three change the file's size. kOverwrittenPage leaves it as it was, so that damage can
// be found only by reading the contents.
enum class Damage { kZeroBytes, kCutAtPage, kCutMidPage, kOverwrittenPage };

const char* damageName(Damage damage) {
  switch (damage) {
    case Damage::kZeroBytes:
      return "zero bytes";
    case Damage::kCutAtPage:
      return "cut at a page boundary";
    case Damage::kCutMidPage:
      return "cut inside a page";
    case Damage::kOverwrittenPage:
      return "page overwritten";
  }
  return "?";
}

// Damages the file the way a failing disk or an interrupted copy would.
void damage(const std::string& path, Damage kind, uint64_t pageSize) {
  const uint64_t size = fs::file_size(path);
  ASSERT_GE(size, 8 * pageSize) << "too small a database to damage";
  switch (kind) {
    case Damage::kZeroBytes:
      fs::resize_file(path, 0);
      break;
    case Damage::kCutAtPage:
      // Dividing before multiplying rounds half the size down to a whole page: 100,000 bytes with
      // pages of 4096 give 12 pages, or 49,152 bytes.
      fs::resize_file(path, (size / 2) / pageSize * pageSize);
      break;
    case Damage::kCutMidPage:
      // Half of the last page goes: 81,920 bytes become 79,872, which is 19 and a half pages of
      // 4096.
      fs::resize_file(path, size - pageSize / 2);
      break;
    case Damage::kOverwrittenPage: {
      // Opened for reading and writing, because opening for output alone would empty the file
      // before the page is written.
      std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
      // Seeks to the page at the middle, found as for kCutAtPage, so the first page with the
      // file's header stays intact and the file keeps its size.
      file.seekp(static_cast<std::streamoff>((size / 2) / pageSize * pageSize));
      std::string garbage(pageSize, '\0');
      // A fixed seed gives the same garbage on each run, so a failure can be repeated. The
      // unsigned arithmetic wraps around by definition.
      uint32_t state = 12345;
      for (char& c : garbage) {
        state = state * 1103515245u + 12345u;
        // Takes bits 16 to 23, as the lowest bits of such a generator repeat after a few steps.
        c = static_cast<char>(state >> 16);
      }
      file.write(garbage.data(), static_cast<std::streamsize>(garbage.size()));
      ASSERT_TRUE(file.good());
      break;
    }
  }
}

enum class Kind { kSqlite, kBdb };

// The back end's look at the database whose main file is fileName in directory.
std::unique_ptr<ZrDatabaseFileCheck> filesOf(Kind kind, const std::wstring& directory, const std::wstring& fileName) {
  // Needs only a folder and a file name, no database object, so a test can check files that lie
  // elsewhere, or leave the check uninformed about an index.
  if (kind == Kind::kSqlite) return std::make_unique<ZrSqliteFileCheck>(directory, fileName);
  return std::make_unique<ZrBdbFileCheck>(directory, fileName);
}

// One back end: how to build its database and where its files lie.
struct Backend {
  const char* name;
  Kind kind;
  // Must match the pages the database really writes, because damage cuts and overwrites at
  // multiples of it; newDatabase does not pass it on.
  uint64_t pageSize;
};

const Backend kSqlite{"sqlite", Kind::kSqlite, 4096};
const Backend kBdb{"bdb", Kind::kBdb, ZrBdbDatabase::kDefaultPageSize};
constexpr wchar_t kIndexFile[] = L"index_otype.db";
constexpr int32_t kIndexKind = 2;

class ZrDatabaseHealthCheckTest : public ::testing::Test {
 protected:
  void SetUp() override {
    zrRegisterDatastoreObjectTypes();
    // install hands back the sink that was in place. TearDown has to restore it, because m_sink
    // goes away with the fixture and the installed pointer would outlive it.
    m_previousSink = ZrFatalEventSink::install(&m_sink);
  }
  void TearDown() override { ZrFatalEventSink::install(m_previousSink); }

  // A subfolder of the temporary folder, so a test can delete the database's folder and keep an
  // image beside it.
  std::string dir() const { return m_dir.path("db"); }

  std::unique_ptr<ZrDatabase> newDatabase(const Backend& backend) const {
    if (backend.kind == Kind::kSqlite) {
      return std::make_unique<ZrSqliteDatabase>(ZrPath(zr::fromNarrow(dir())), volumeSchemas());
    }
    auto db = std::make_unique<ZrBdbDatabase>(ZrPath(zr::fromNarrow(dir())), ZrBdbDatabase::kDefaultName, false);
    zrtest::applyBdbDefaults(*db);
    // Declared on each new object, so the database that is filled, the one that is checked and the
    // one that is reopened agree on having this second file.
    db->addIndex(kIndexKind, kIndexFile);
    return db;
  }

  std::string mainFile(const Backend& backend) const {
    return dir() + "/" +
           (backend.kind == Kind::kSqlite ? zr::toNarrow(ZrSqliteDatabase::kDefaultFileName)
                                          : zr::toNarrow(ZrBdbDatabase::kDefaultName));
  }

  void fill(const Backend& backend) {
    auto db = newDatabase(backend);
    db->open();
    ASSERT_TRUE(db->isOpen);
    for (int i = 0; i < kRecordCount; ++i) {
      // The letter follows i, so the name of r0 is 1500 times a, that of r1 is all b, and r26
      // starts again with a.
      const ZrRecord record = zrdbcontract::objectRecord(recordPath(i), std::wstring(kNameLength, L'a' + i % 26));
      ASSERT_EQ(DBS_SUCCESS, db->saveRecord(ZrDsId(recordPath(i)), record, nullptr));
    }
    // Closing matters for the tests that damage the main file: SQLite then folds its write-ahead
    // log into that file, so the damage hits where the records are.
    db->close();
  }

  // How many of the saved records the database at the original name holds,
  // after the health check a volume runs before its open.
  int openAndCount(const Backend& backend, int count = kRecordCount) {
    auto db = newDatabase(backend);
    // Passes no hook, so m_hook keeps just what the check under test reported. The folder must be
    // healthy at this point, so a damaged database has to be moved away first.
    EXPECT_EQ(Verdict::kHealthy, ZrDatabaseHealthCheck::checkBeforeOpen(*db, nullptr));
    db->open();
    EXPECT_TRUE(db->isOpen);
    int found = 0;
    for (int i = 0; i < count; ++i) {
      ZrRecord record;
      if (db->getRecord(ZrDsId(recordPath(i)), record, nullptr) == DBS_SUCCESS) ++found;
    }
    // The database takes writes again.
    EXPECT_EQ(DBS_SUCCESS,
              db->saveRecord(ZrDsId(L"/zr/1/new"), zrdbcontract::objectRecord(L"/zr/1/new", L"n"), nullptr));
    db->close();
    return found;
  }

  Verdict check(const Backend& backend) {
    auto db = newDatabase(backend);
    return ZrDatabaseHealthCheck::checkBeforeOpen(*db, &m_hook);
  }

  zrtest::ScopedBdbMvccLeak m_leak;
  zrtest::TempDir m_dir;
  ZrManualClock m_clock;
  // Declared after m_clock, which it refers to, so it is destroyed first and the override ends
  // while the clock still exists. No test moves the clock, which keeps kStamp valid throughout.
  ZrClock::ScopedOverride m_clockOverride{m_clock};
  RecordingHook m_hook;
  RecordingSink m_sink;
  ZrFatalEventSink* m_previousSink = nullptr;
};

TEST_F(ZrDatabaseHealthCheckTest, AHealthyDatabaseStaysAndOpensWithItsRecords) {
  for (const Backend& backend : {kSqlite, kBdb}) {
    SCOPED_TRACE(backend.name);
    fs::remove_all(dir());
    // No file yet: a new volume.
    EXPECT_EQ(Verdict::kHealthy, check(backend));
    fill(backend);
    const auto before = fs::file_size(mainFile(backend));

    zrtest::LogCapture capture(zrGetLogger(L"datastore.local_volume.health"), ZR_LOG_ERROR);
    EXPECT_EQ(Verdict::kHealthy, check(backend));
    EXPECT_TRUE(capture.lines().empty());
    EXPECT_EQ(before, fs::file_size(mainFile(backend)));
    EXPECT_EQ(kRecordCount, openAndCount(backend));
  }
  EXPECT_TRUE(m_hook.calls.empty());
  EXPECT_TRUE(m_sink.events.empty());
}

TEST_F(ZrDatabaseHealthCheckTest, ASqliteCrashImageWithItsWriteAheadLogIsHealthyAndKeepsTheLog) {
  // Copied while the database is open: the records live in the "-wal" only.
  const std::string image = m_dir.path("image");
  {
    ZrSqliteDatabase db(ZrPath(zr::fromNarrow(dir())), volumeSchemas());
    db.open();
    for (int i = 0; i < kRecordCount; ++i) {
      ASSERT_EQ(DBS_SUCCESS,
                db.saveRecord(ZrDsId(recordPath(i)), zrdbcontract::objectRecord(recordPath(i), L"x"), nullptr));
    }
    fs::create_directories(image);
    // The copies are made before the close, which would fold the log into the main file and remove
    // it. The "-shm" file is not copied, as SQLite can rebuild it from the log.
    fs::copy_file(db.filePath(), image + "/default_db.sqlite");
    fs::copy_file(db.filePath() + "-wal", image + "/default_db.sqlite-wal");
    db.close();
  }
  const auto walBytes = fs::file_size(image + "/default_db.sqlite-wal");
  ASSERT_GT(walBytes, 0u);

  ZrDatabaseHealthCheck check(filesOf(Kind::kSqlite, zr::fromNarrow(image), L"default_db.sqlite"));
  check.setRebuildHook(&m_hook);
  EXPECT_EQ(Verdict::kHealthy, check.run()) << check.finding();
  // A check that folded in or dropped the log would change this size. The reopening below then
  // shows that the records can still be read with its help.
  EXPECT_EQ(walBytes, fs::file_size(image + "/default_db.sqlite-wal"));

  ZrSqliteDatabase reopened(ZrPath(zr::fromNarrow(image)), volumeSchemas());
  reopened.open();
  int found = 0;
  for (int i = 0; i < kRecordCount; ++i) {
    ZrRecord record;
    if (reopened.getRecord(ZrDsId(recordPath(i)), record, nullptr) == DBS_SUCCESS) ++found;
  }
  EXPECT_EQ(kRecordCount, found);
  reopened.close();
  EXPECT_TRUE(m_hook.calls.empty());
}

TEST_F(ZrDatabaseHealthCheckTest, ABerkeleyCrashImageIsRecoveredNotMovedAside) {
  // Copied while open, with more records than the cache holds: the file has
  // some pages of the last transactions and lacks others, which only the
  // log has. The open would replay the log; so does the check.
  constexpr int kManyRecords = 1000;
  const std::string image = m_dir.path("image");
  {
    auto db = newDatabase(kBdb);
    db->open();
    for (int i = 0; i < kManyRecords; ++i) {
      const ZrRecord record = zrdbcontract::objectRecord(recordPath(i), std::wstring(kNameLength, L'a' + i % 26));
      ASSERT_EQ(DBS_SUCCESS, db->saveRecord(ZrDsId(recordPath(i)), record, nullptr));
    }
    fs::copy(dir(), image);
    db->close();
  }
  // The image takes the place of the original folder, because check and openAndCount work on
  // dir(). This has to wait until the database is closed.
  fs::remove_all(dir());
  fs::rename(image, dir());

  zrtest::LogCapture capture(zrGetLogger(L"datastore.local_volume.health"), ZR_LOG_ERROR);
  EXPECT_EQ(Verdict::kHealthy, check(kBdb));
  ASSERT_EQ(1u, capture.lines().size());
  EXPECT_NE(std::wstring::npos, capture.lines()[0].find(L"needed recovery")) << capture.lines()[0];
  EXPECT_TRUE(m_hook.calls.empty());
  EXPECT_EQ(kManyRecords, openAndCount(kBdb, kManyRecords));
}

TEST_F(ZrDatabaseHealthCheckTest, ADamagedDatabaseMovesAsideAndANewOneOpensEmpty) {
  struct Case {
    Damage damage;
    const wchar_t* finding;  // the start of what the check reports
  };
  // The same damage can be found in different ways. A file cut at a page boundary counts as
  // truncated for SQLite but is found by verification for Berkeley DB, while a cut inside a page
  // is reported as truncated by both. An overwritten page keeps the size right, so there the
  // contents have to give it away.
  const std::vector<std::pair<Backend, std::vector<Case>>> cases = {
      {kSqlite,
       {{Damage::kZeroBytes, L"zero-byte file"},
        {Damage::kCutAtPage, L"truncated: "},
        {Damage::kCutMidPage, L"truncated: "},
        {Damage::kOverwrittenPage, L"integrity check failed"}}},
      {kBdb,
       {{Damage::kZeroBytes, L"zero-byte file"},
        {Damage::kCutAtPage, L"verify failed"},
        {Damage::kCutMidPage, L"truncated: "},
        {Damage::kOverwrittenPage, L"verify failed"}}},
  };
  for (const auto& [backend, backendCases] : cases) {
    for (const Case& c : backendCases) {
      SCOPED_TRACE(std::string(backend.name) + ": " + damageName(c.damage));
      fs::remove_all(dir());
      m_hook.calls.clear();
      m_sink.events.clear();
      fill(backend);
      const std::string main = mainFile(backend);
      damage(main, c.damage, backend.pageSize);
      // Measured after the damage, so the comparison below shows that the moved file still has the
      // size the check found it with.
      const auto damagedBytes = fs::file_size(main);

      zrtest::LogCapture capture(zrGetLogger(L"datastore.local_volume.health"), ZR_LOG_ERROR);
      ZrDatabaseHealthCheck check(
          filesOf(backend.kind, zr::fromNarrow(dir()), zr::fromNarrow(fs::path(main).filename().string())));
      // Not told of the index: its marker shows it belongs to the database.
      check.setRebuildHook(&m_hook);
      ASSERT_EQ(Verdict::kMovedAside, check.run());
      EXPECT_TRUE(check.finding().starts_with(c.finding)) << zr::toNarrow(check.finding());

      const std::wstring moved = zr::fromNarrow(main) + kStamp;
      EXPECT_EQ(moved, check.movedAsidePath());
      EXPECT_FALSE(fs::exists(main));
      EXPECT_EQ(damagedBytes, fs::file_size(zr::toNarrow(moved)));
      ASSERT_EQ(1u, capture.lines().size());
      EXPECT_NE(std::wstring::npos, capture.lines()[0].find(L"\"" + zr::fromNarrow(main) + L"\""));
      EXPECT_NE(std::wstring::npos, capture.lines()[0].find(check.finding()));
      ASSERT_EQ(1u, m_hook.calls.size());
      EXPECT_EQ(zr::fromNarrow(main), m_hook.calls[0].first);
      EXPECT_EQ(moved, m_hook.calls[0].second);
      ASSERT_EQ(1u, m_sink.events.size());
      EXPECT_EQ(L"database", m_sink.events[0].first);

      // Everything that belonged to the database moved with it.
      for (const auto& entry : fs::directory_iterator(dir())) {
        const std::string name = entry.path().filename();
        // The lock file is the one name that may stay behind without a stamp.
        EXPECT_TRUE(name.find(".damaged-") != std::string::npos || name == "zr.bdb.lock") << name;
      }
      if (backend.kind == Kind::kBdb) {
        EXPECT_TRUE(fs::exists(dir() + "/" + zr::toNarrow(kIndexFile) + zr::toNarrow(kStamp)));
        EXPECT_TRUE(fs::exists(dir() + "/log.0000000001" + zr::toNarrow(kStamp)));
      }
      EXPECT_EQ(0, openAndCount(backend));
    }
  }
}

// Every file in the folder by name, with its size and a hash of its bytes;
// only the name of a Berkeley DB log ("log.*"), which the check's recovery
// writes as the open's would.
std::map<std::string, std::string> filesIn(const std::string& folder) {
  std::map<std::string, std::string> files;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    if (!entry.is_regular_file()) continue;
    const std::string name = entry.path().filename().string();
    if (name.starts_with("log.")) {
      files[name] = "a log";
      continue;
    }
    std::ifstream in(entry.path(), std::ios::binary);
    const std::string bytes(std::istreambuf_iterator<char>(in), {});
    // The hash is compared just with others made in the same run, which is as far as std::hash
    // promises equal results.
    files[name] = std::to_string(bytes.size()) + " bytes, hash " + std::to_string(std::hash<std::string>()(bytes));
  }
  return files;
}

// An original (a server's database) is judged as a replica is but never
// moved: damage is kDamagedKept with the file and what was found, one error
// line and one fatal event, and every file of the folder stays as it was,
// under its name (a Berkeley DB check recovers the environment as its open
// would, which writes the log). The check itself leaves nothing behind
// either: a SQLite check used to leave a "-wal" and a "-shm" beside a file
// it read.
TEST_F(ZrDatabaseHealthCheckTest, AnOriginalIsJudgedButNeverMovedNorTouched) {
  struct Case {
    bool damaged;
    Damage damage;
    const wchar_t* finding;  // the start of what the check reports
  };
  const std::vector<std::pair<Backend, std::vector<Case>>> cases = {
      {kSqlite,
       {{false, Damage::kZeroBytes, L""},
        {true, Damage::kZeroBytes, L"zero-byte file"},
        {true, Damage::kCutMidPage, L"truncated: "},
        {true, Damage::kOverwrittenPage, L"integrity check failed"}}},
      {kBdb,
       {{false, Damage::kZeroBytes, L""},
        {true, Damage::kZeroBytes, L"zero-byte file"},
        {true, Damage::kCutMidPage, L"truncated: "},
        {true, Damage::kOverwrittenPage, L"verify failed"}}},
  };
  for (const auto& [backend, backendCases] : cases) {
    for (const Case& c : backendCases) {
      SCOPED_TRACE(std::string(backend.name) + ": " + (c.damaged ? damageName(c.damage) : "healthy"));
      fs::remove_all(dir());
      m_sink.events.clear();
      fill(backend);
      const std::string main = mainFile(backend);
      if (c.damaged) damage(main, c.damage, backend.pageSize);
      // Taken after the damage and before the check, so a difference comes from the check and not
      // from the test's own work on the files.
      const std::map<std::string, std::string> before = filesIn(dir());

      zrtest::LogCapture capture(zrGetLogger(L"datastore.local_volume.health"), ZR_LOG_ERROR);
      auto db = newDatabase(backend);
      std::wstring path;
      std::wstring finding;
      const Verdict verdict = ZrDatabaseHealthCheck::checkBeforeOpenKeeping(*db, path, finding);
      EXPECT_EQ(before, filesIn(dir()));
      if (!c.damaged) {
        EXPECT_EQ(Verdict::kHealthy, verdict) << zr::toNarrow(finding);
        EXPECT_TRUE(capture.lines().empty());
        EXPECT_TRUE(m_sink.events.empty());
        continue;
      }
      EXPECT_EQ(Verdict::kDamagedKept, verdict);
      EXPECT_EQ(zr::fromNarrow(main), path);
      EXPECT_TRUE(finding.starts_with(c.finding)) << zr::toNarrow(finding);
      ASSERT_EQ(1u, capture.lines().size());
      EXPECT_NE(std::wstring::npos, capture.lines()[0].find(L"\"" + zr::fromNarrow(main) + L"\""));
      EXPECT_NE(std::wstring::npos, capture.lines()[0].find(L"left as it is")) << capture.lines()[0];
      EXPECT_EQ(1u, m_sink.events.size());
    }
  }
  EXPECT_TRUE(m_hook.calls.empty());
}

TEST_F(ZrDatabaseHealthCheckTest, SqliteCompanionsMoveWithTheMainFileAndStayAPair) {
  {
    ZrSqliteDatabase db(ZrPath(zr::fromNarrow(dir())), volumeSchemas());
    db.open();
    ASSERT_EQ(DBS_SUCCESS,
              db.saveRecord(ZrDsId(recordPath(0)), zrdbcontract::objectRecord(recordPath(0), L"x"), nullptr));
    // Copying the whole folder while the database is open brings its "-wal" and "-shm" along,
    // which a normal close would remove.
    fs::copy(dir(), m_dir.path("image"));
    db.close();
  }
  fs::remove_all(dir());
  fs::rename(m_dir.path("image"), dir());
  const std::string main = mainFile(kSqlite);
  ASSERT_TRUE(fs::exists(main + "-wal"));
  const auto walBytes = fs::file_size(main + "-wal");
  // A SQLite file starts with the text "SQLite format 3". The 15 bytes written here differ from it
  // in the last digit alone, so the size is unchanged but the file is no longer recognised.
  std::fstream(main, std::ios::in | std::ios::out | std::ios::binary).write("SQLite format 4", 15);

  EXPECT_EQ(Verdict::kMovedAside, check(kSqlite));
  const std::string moved = main + zr::toNarrow(kStamp);
  // The stamp goes between the file name and "-wal", so the moved log is still named after the
  // moved main file, as SQLite expects of a pair.
  EXPECT_EQ(walBytes, fs::file_size(moved + "-wal"));
  EXPECT_TRUE(fs::exists(moved + "-shm"));
  EXPECT_FALSE(fs::exists(main + "-wal"));
  EXPECT_FALSE(fs::exists(main + "-shm"));
  EXPECT_EQ(0, openAndCount(kSqlite));
}

TEST_F(ZrDatabaseHealthCheckTest, ADamagedIndexFileMovesTheWholeDatabaseAside) {
  fill(kBdb);
  // The damage is in the index file alone. The main file is intact, yet it has to move as well,
  // and the database opened afterwards starts empty.
  damage(dir() + "/" + zr::toNarrow(kIndexFile), Damage::kOverwrittenPage, kBdb.pageSize);
  EXPECT_EQ(Verdict::kMovedAside, check(kBdb));
  EXPECT_TRUE(fs::exists(mainFile(kBdb) + zr::toNarrow(kStamp)));
  EXPECT_EQ(0, openAndCount(kBdb));
}

TEST_F(ZrDatabaseHealthCheckTest, ASecondDamageInTheSameSecondKeepsTheFirstMovedAsideSet) {
  for (const Backend& backend : {kSqlite, kBdb}) {
    SCOPED_TRACE(backend.name);
    fs::remove_all(dir());
    fill(backend);
    const std::string main = mainFile(backend);
    damage(main, Damage::kOverwrittenPage, backend.pageSize);
    ASSERT_EQ(Verdict::kMovedAside, check(backend));
    const std::string first = main + zr::toNarrow(kStamp);
    const auto firstBytes = fs::file_size(first);

    // The first move has left the original names free, so this builds a new database beside the
    // moved set. The clock has not moved, so the second move arrives at the same stamp.
    fill(backend);
    // Zero bytes this time, so the sizes tell the two sets apart: the first keeps its size and the
    // one ending in "-2" is empty.
    damage(main, Damage::kZeroBytes, backend.pageSize);
    ASSERT_EQ(Verdict::kMovedAside, check(backend));
    EXPECT_EQ(firstBytes, fs::file_size(first));
    EXPECT_EQ(0u, fs::file_size(first + "-2"));
    EXPECT_EQ(zr::fromNarrow(first + "-2"), m_hook.calls.back().second);
  }
}

TEST_F(ZrDatabaseHealthCheckTest, ADamagedDatabaseThatCannotMoveIsReportedAndLeftInPlace) {
  fill(kSqlite);
  const std::string main = mainFile(kSqlite);
  damage(main, Damage::kZeroBytes, kSqlite.pageSize);
  // Every dated name is taken.
  const std::string taken = main + zr::toNarrow(kStamp);
  std::ofstream(taken).put('x');
  // The first name has the stamp alone and the next ones add "-2", "-3" and so on, so the loop
  // starts at 2 and runs up to and including the limit. The single byte in the first file shows
  // below that it was not overwritten.
  for (int n = 2; n <= ZrDatabaseHealthCheck::kMaxNameAttempts; ++n) {
    std::ofstream(taken + "-" + std::to_string(n)).put('x');
  }

  zrtest::LogCapture capture(zrGetLogger(L"datastore.local_volume.health"), ZR_LOG_ERROR);
  EXPECT_EQ(Verdict::kCouldNotMove, check(kSqlite));
  EXPECT_TRUE(fs::exists(main));
  EXPECT_EQ(1u, fs::file_size(taken));
  ASSERT_EQ(1u, capture.lines().size());
  EXPECT_NE(std::wstring::npos, capture.lines()[0].find(L"could not move it aside"));
  EXPECT_NE(std::wstring::npos, capture.lines()[0].find(zr::fromNarrow(main)));
  EXPECT_TRUE(m_hook.calls.empty());
  EXPECT_EQ(1u, m_sink.events.size());
}

// Damage that its user finds after the open (a record it needs does not
// load) moves the closed database aside like damage the check finds; an open
// database, or one without files, stays and is reported as not movable.
TEST_F(ZrDatabaseHealthCheckTest, DamageFoundAfterTheOpenMovesTheClosedDatabaseAside) {
  constexpr wchar_t kFinding[] = L"the record at /zr/1/r7 is damaged";
  for (const Backend& backend : {kSqlite, kBdb}) {
    SCOPED_TRACE(backend.name);
    fs::remove_all(dir());
    m_hook.calls.clear();
    m_sink.events.clear();
    fill(backend);
    auto db = newDatabase(backend);
    db->open();
    // The open database is refused first and must still be in place; the same object is then
    // closed and passed again.
    EXPECT_EQ(Verdict::kCouldNotMove, ZrDatabaseHealthCheck::moveAsideAfterOpen(*db, kFinding, &m_hook));
    EXPECT_TRUE(fs::exists(mainFile(backend)));
    db->close();

    // Started after the refused attempt, so a line from that one does not count toward the single
    // line expected below.
    zrtest::LogCapture capture(zrGetLogger(ZrDatabaseHealthCheck::kLoggerName), ZR_LOG_ERROR);
    EXPECT_EQ(Verdict::kMovedAside, ZrDatabaseHealthCheck::moveAsideAfterOpen(*db, kFinding, &m_hook));
    EXPECT_FALSE(fs::exists(mainFile(backend)));
    EXPECT_TRUE(fs::exists(mainFile(backend) + zr::toNarrow(kStamp)));
    ASSERT_EQ(1u, capture.lines().size());
    EXPECT_NE(std::wstring::npos, capture.lines()[0].find(kFinding)) << capture.lines()[0];
    ASSERT_EQ(1u, m_hook.calls.size());
    EXPECT_EQ(zr::fromNarrow(mainFile(backend)), m_hook.calls[0].first);
    // The events are counted from the start of the round, so of the two attempts just one raised a
    // fatal event.
    EXPECT_EQ(1u, m_sink.events.size());
    EXPECT_EQ(0, openAndCount(backend));
  }
  ZrMemDatabase memory;
  EXPECT_EQ(Verdict::kCouldNotMove, ZrDatabaseHealthCheck::moveAsideAfterOpen(memory, kFinding, &m_hook));
}

TEST_F(ZrDatabaseHealthCheckTest, ABerkeleyEnvironmentInUseIsNeitherJudgedNorMoved) {
  auto db = newDatabase(kBdb);
  db->open();
  // A zero-byte file would be damage; the environment is busy, so it stays.
  std::ofstream(dir() + "/other.bdb").flush();
  ZrDatabaseHealthCheck check(filesOf(Kind::kBdb, zr::fromNarrow(dir()), L"other.bdb"));
  check.setRebuildHook(&m_hook);
  // Healthy here means that no damage was established, not that the file passed: while the
  // environment is open elsewhere, the check does not judge it.
  EXPECT_EQ(Verdict::kHealthy, check.run());
  EXPECT_TRUE(fs::exists(dir() + "/other.bdb"));
  EXPECT_TRUE(m_hook.calls.empty());
  db->close();
}

}  // namespace
}  // namespace zrdatabasehealthcheck_test
