/*
 * Runs the schema code against real folders: creating a database, opening a current one, migrating
 * an older one step by step, and refusing one that is too new or of the other path mode. Most
 * tests prepare a closed database with a chosen revision, call initDb on the same path, and then
 * check the log, the progress events, the folders left on disk and the stored records. The last
 * test leaves initDb aside and queries the Berkeley DB form through its indexes.
 */
#include "fsdbschema/zrfsdbschema.h"

#include <db_cxx.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "bdb/zrbdbdatabase.h"
#include "bdb/zrdbt.h"
#include "constants/zrstartupconstants.h"
#include "db/zrdatabase.h"
#include "db/zrdatabaseexception.h"
#include "fsdbschema/zrbdbfsfieldindextraits.h"
#include "fsdbschema/zrbdbfsrecochidindex.h"
#include "fsdbschema/zrfsdbschemainfo.h"
#include "fsinfo/zrfsinfo.h"
#include "log/zrlog.h"
#include "migration/zrmigrationprogressevent.h"
#include "object/zrrecordaccess.h"
#include "query/zrcompop.h"
#include "query/zrquery.h"
#include "record/zrcontigbuf.h"
#include "record/zrrecord.h"
#include "sqlite/zrsqlitedatabase.h"
#include "test_support/zrcapturingappender.h"
#include "test_support/zrtempdir.h"
#include "text/zrunicode.h"
#include "util/zrpath.h"
#include "zrfsdbtestsupport.h"
#include "zrfslinkobjecttypes.h"

namespace zrfsdbschema_test {
namespace {

using namespace zrfsdbtest;
namespace fs = std::filesystem;

ZrLogger* schemaLog() { return zrGetLogger(L"fs.db.schema"); }

bool contains(const std::vector<std::wstring>& lines, const std::wstring& part) {
  return std::any_of(lines.begin(), lines.end(),
                     [&](const std::wstring& line) { return line.find(part) != line.npos; });
}

// Counts lines and not occurrences, which lets a test require that a step was logged exactly once,
// where contains would also accept a repeat.
int countOf(const std::vector<std::wstring>& lines, const std::wstring& part) {
  return int(std::count_if(lines.begin(), lines.end(),
                           [&](const std::wstring& line) { return line.find(part) != line.npos; }));
}

// Every entry below a directory with its size and, for files, modification
// time (opening a database makes and removes side files in its folder).
std::map<std::string, std::pair<uintmax_t, int64_t>> snapshot(const std::string& root) {
  std::map<std::string, std::pair<uintmax_t, int64_t>> out;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    struct stat st {};
    ::lstat(entry.path().c_str(), &st);
    const bool file = entry.is_regular_file();
    // Seconds and nanoseconds are joined into one number, 2 s and 5 ns giving 2000000005, so a
    // rewrite to the same size within one second can still be told apart. Folders get zeros and
    // count by their presence alone.
    out[entry.path().string()] = {file ? entry.file_size() : 0,
                                  file ? int64_t(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec : 0};
  }
  return out;
}

uint32_t modeOf(const std::string& path) {
  struct stat st {};
  ::stat(path.c_str(), &st);
  return st.st_mode & 0777;
}

ZrFsDbSchema::Options virtualMode() {
  ZrFsDbSchema::Options options;
  options.pathMode = ZrFsPathMode::kVirtual;
  // Alias 3 is the only one with an id, so the test files must have keys beginning with 3/ to
  // survive the virtual file path migration. For any other alias the id is left untouched.
  options.volumeIdOfAlias = [](int32_t alias, std::wstring& id) {
    if (alias != 3) return false;
    id = L"VOLUME-3";
    return true;
  };
  return options;
}

class ZrFsDbSchemaTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { zrRegisterFsLinkObjectTypes(); }

  // The same location as store(), as a ZrPath for the schema calls, while store() serves the file
  // system calls. It names a folder: the database file lies inside, and the "_swap" and "_rev_"
  // folders lie beside it.
  ZrPath dbPath() const { return ZrPath(m_dir.wpath("fslink.db")); }
  std::string store() const { return m_dir.path("fslink.db"); }

  // A database in store() at a revision, in a mode, holding files
  // 0 .. files-1, closed.
  void makeSqliteAt(int32_t revision, ZrFsPathMode mode, int files) {
    ZrFsDbSchema schema;
    std::unique_ptr<ZrDatabase> db = schema.openSqliteFsDb(dbPath());
    // The database is made in the current SQLite form and merely stamped with the wanted revision.
    // This is how a test gets a database of an older revision, or of revision 5, which is newer
    // than the code supports.
    ZrFsDbSchemaInfo info(revision, zr::clientVersion(), mode);
    schema.saveSchemaInfo(info, *db);
    saveFiles(*db, files);
    // Closed here so that callers can rename, delete or take a snapshot of the folder with no open
    // handle on it.
    db->close();
  }

  zrtest::TempDir m_dir;
};

TEST_F(ZrFsDbSchemaTest, MissingDatabaseIsCreatedCurrentAndOwnerOnly) {
  zrtest::LogCapture capture(schemaLog(), ZR_LOG_DEBUG2);
  ZrFsDbSchema schema;
  std::unique_ptr<ZrDatabase> db = schema.initDb(dbPath());
  ASSERT_NE(nullptr, dynamic_cast<ZrSqliteDatabase*>(db.get()));
  const std::unique_ptr<ZrFsDbSchemaInfo> info = schema.getSchemaInfo(*db);
  EXPECT_EQ(4, info->getRevision());
  EXPECT_EQ(zr::clientVersion(), info->getBuild());
  EXPECT_EQ(ZrFsPathMode::kMunged, info->getPathMode());
  EXPECT_TRUE(fs::exists(store() + "/default_db.sqlite"));
  EXPECT_EQ(0700u, modeOf(store()));
  EXPECT_FALSE(fs::exists(store() + "_rev_4"));
  const auto lines = capture.messages();
  EXPECT_TRUE(contains(lines, L"creating new DB with current schema"));
  EXPECT_FALSE(contains(lines, L"performing migration"));
  db.reset();

  // Opened again: up to date, nothing migrated.
  capture.clear();
  // A new schema object after the old database is gone: the revision it reports must have been
  // read from disk.
  db = ZrFsDbSchema().initDb(dbPath());
  EXPECT_TRUE(contains(capture.messages(),
                       L"schema 4 (build=" + zr::clientVersion().toString() + L") up to date, sqliteMigrate=0"));
  EXPECT_FALSE(contains(capture.messages(), L"performing migration"));
}

TEST_F(ZrFsDbSchemaTest, SwapLeftAloneIsMovedBackAndOpened) {
  makeSqliteAt(4, ZrFsPathMode::kMunged, 5);
  // Now nothing exists at the database's own path, which otherwise leads to a new, empty database.
  // Finding all six records afterwards shows that the files were brought back instead.
  fs::rename(store(), store() + "_swap");
  zrtest::LogCapture capture(schemaLog(), ZR_LOG_INFO);
  std::unique_ptr<ZrDatabase> db = ZrFsDbSchema().initDb(dbPath());
  EXPECT_TRUE(contains(capture.messages(), L"found intermediate file at " + dbPath().getPath() + L"_swap - restoring"));
  EXPECT_FALSE(fs::exists(store() + "_swap"));
  EXPECT_EQ(6u, collect(*db).size());  // five files and the schema record
}

// The old Berkeley DB form at revision 0 in the virtual-path mode: four
// migrations, each into its own "_rev_" copy, the first reading the
// Berkeley DB store; the files arrive under their virtual keys, with native
// attributes, and nothing else is copied.
TEST_F(ZrFsDbSchemaTest, BerkeleyDbAtRevisionZeroRunsEveryMigration) {
  ScopedBdbLeakPause pause;
  constexpr int kFiles = 50;
  {
    ZrFsDbSchema schema;
    std::unique_ptr<ZrDatabase> db = schema.openBdbFsDb(dbPath());
    std::vector<std::pair<std::wstring, ZrRecord>> records;
    for (int i = 0; i < kFiles; ++i) {
      // Lower-case keys, as the oldest databases wrote them.
      std::wstring key = L"3/docs/f" + std::to_wstring(i) + L".txt";
      records.emplace_back(key, fileRecord({key, L"/zr/1/d" + std::to_wstring(i), 1000 + i, 2, 0}));
    }
    // A record of another type (the reconciliation change id).
    ZrRecord other;
    other.setObjectType(ZrObjectType(L"ZrFsReconcileChid"), false);
    ZrRecordAccess::setInt64(other, "chid", 77, 0);
    records.emplace_back(L"?recochid", other);
    saveAll(*db, records);
    // No schema record was saved, and a database without one is taken to be at revision 0, so
    // initDb starts with the first migration. Closing and leaving the block releases the store
    // before initDb opens it.
    db->close();
  }
  ProgressRecorder progress;
  zrtest::LogCapture capture(schemaLog(), ZR_LOG_DEBUG2);
  ZrFsDbSchema schema(virtualMode());
  std::unique_ptr<ZrDatabase> db = schema.initDb(dbPath());
  ASSERT_NE(nullptr, dynamic_cast<ZrSqliteDatabase*>(db.get()));
  const auto lines = capture.messages();
  EXPECT_TRUE(contains(lines, L"bdbFullName=" + dbPath().getPath() + L"/default_db.bdb isBDBExist=1"));
  // Each step must run exactly once. The four swaps counted below match them: a step's result
  // takes the database's place, and no numbered copy stays behind.
  for (const wchar_t* step : {L"1 with migrator normalize case", L"2 with migrator windows_stat",
                              L"3 with migrator virtual file path", L"4 with migrator sqlite"}) {
    EXPECT_EQ(1, countOf(lines, std::wstring(L"performing migration to revision ") + step)) << step;
  }
  EXPECT_EQ(4, countOf(lines, L"swapping db at "));
  EXPECT_FALSE(fs::exists(store() + "/default_db.bdb"));
  for (int n = 1; n <= 4; ++n) EXPECT_FALSE(fs::exists(store() + "_rev_" + std::to_string(n)));
  EXPECT_FALSE(fs::exists(store() + "_swap"));
  EXPECT_EQ(0700u, modeOf(store()));

  const std::unique_ptr<ZrFsDbSchemaInfo> info = schema.getSchemaInfo(*db);
  EXPECT_EQ(4, info->getRevision());
  EXPECT_EQ(ZrFsPathMode::kVirtual, info->getPathMode());
  const auto records = collect(*db);
  EXPECT_EQ(size_t(kFiles + 1), records.size());  // and the new schema record
  EXPECT_EQ(0u, records.count(L"?recochid"));
  for (int i = 0; i < kFiles; ++i) {
    // Two steps shape the key: 3/docs/f7.txt is first upper-cased to 3/DOCS/F7.TXT, and then its
    // alias gives way to the volume id, VOLUME-3/DOCS/F7.TXT.
    const std::wstring key = L"VOLUME-3/DOCS/F" + std::to_wstring(i) + L".TXT";
    ASSERT_EQ(1u, records.count(key)) << key;
    ZrRecord stored;
    ASSERT_EQ(DBS_SUCCESS, db->getRecord(ZrPath(key), stored, nullptr));
    ZrFsInfo info;
    info.load(stored);
    EXPECT_EQ(ZrFsInfo::kAttributeDirectory, info.getAttributes());
    EXPECT_EQ(L"/zr/1/d" + std::to_wstring(i), info.getDsId().getPath());
    EXPECT_EQ(1000 + i, info.getFsId());
  }
  // Every migration started and finished; none failed.
  int started = 0, finished = 0, failed = 0;
  for (const auto& event : progress.events()) {
    started += event.state == zrmigration::kStarted;
    finished += event.state == zrmigration::kFinished;
    failed += event.state == zrmigration::kFailed;
  }
  EXPECT_EQ(4, started);
  EXPECT_EQ(4, finished);
  EXPECT_EQ(0, failed);
}

TEST_F(ZrFsDbSchemaTest, NewerDatabaseIsRefusedAndLeftAsItIs) {
  makeSqliteAt(5, ZrFsPathMode::kMunged, 3);
  // Taken of the whole temporary folder and not just the store, so a copy or swap folder left
  // beside the database would show as well.
  const auto before = snapshot(m_dir.path());
  ProgressRecorder progress;
  zrtest::LogCapture capture(schemaLog(), ZR_LOG_ERROR);
  try {
    ZrFsDbSchema().initDb(dbPath());
    FAIL() << "opened";
  } catch (const ZrDatabaseException& e) {
    EXPECT_EQ(L"invalid DB schema", e.message());
  }
  EXPECT_TRUE(contains(capture.messages(), L"DB schema 5 (build="));
  EXPECT_TRUE(contains(capture.messages(), L"initDb failed with exception "));
  EXPECT_EQ(before, snapshot(m_dir.path()));
  const auto events = progress.events();
  // A single failed event with count 0 and no started event: the refusal comes before any
  // migration begins.
  ASSERT_EQ(1u, events.size());
  EXPECT_EQ(zrmigration::kFailed, events[0].state);
  EXPECT_EQ(0, events[0].count);
}

TEST_F(ZrFsDbSchemaTest, StaleMigrationCopyIsRemovedBeforeItIsWrittenAgain) {
  makeSqliteAt(1, ZrFsPathMode::kMunged, 4);
  // From revision 1 the next step writes to "_rev_2", so the leftover lies exactly where that step
  // needs a new database. Its content is plain text that SQLite could not open, and the run
  // succeeds only if the folder is cleared first.
  fs::create_directory(store() + "_rev_2");
  std::ofstream(store() + "_rev_2/default_db.sqlite") << "left by a killed run";
  zrtest::LogCapture capture(schemaLog(), ZR_LOG_INFO);
  std::unique_ptr<ZrDatabase> db = ZrFsDbSchema().initDb(dbPath());
  EXPECT_TRUE(
      contains(capture.messages(), L"initMigrationDstPath: unlinking files at " + dbPath().getPath() + L"_rev_2"));
  EXPECT_FALSE(fs::exists(store() + "_rev_2"));
  EXPECT_EQ(4, ZrFsDbSchema().getSchemaInfo(*db)->getRevision());
  EXPECT_EQ(5u, collect(*db).size());
}

// The keys' mode is recorded from the virtual file path migration on: a
// database of the other mode is refused, untouched; one below that
// revision is migrated into the process's mode.
TEST_F(ZrFsDbSchemaTest, DatabaseOfTheOtherPathModeIsRefused) {
  struct Row {
    int32_t revision;
    ZrFsPathMode stored;
    ZrFsPathMode process;
    bool opens;
  };
  // The recorded mode counts from revision 3 on, so the third row is refused though its database
  // is older than the current one. At revision 2 the keys have yet to be rewritten, so the last
  // row opens in spite of the differing modes and ends up virtual.
  const Row rows[] = {
      {4, ZrFsPathMode::kMunged, ZrFsPathMode::kVirtual, false},
      {4, ZrFsPathMode::kVirtual, ZrFsPathMode::kMunged, false},
      {3, ZrFsPathMode::kVirtual, ZrFsPathMode::kMunged, false},
      {4, ZrFsPathMode::kVirtual, ZrFsPathMode::kVirtual, true},
      {2, ZrFsPathMode::kMunged, ZrFsPathMode::kVirtual, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE("revision " + std::to_string(row.revision) + " stored " + std::to_string(int(row.stored)) +
                 " process " + std::to_string(int(row.process)));
    // The rows share one path, so the database of the row before must go or the next would be
    // built on top of it.
    fs::remove_all(store());
    makeSqliteAt(row.revision, row.stored, 2);
    const auto before = snapshot(m_dir.path());
    ZrFsDbSchema::Options options = virtualMode();
    options.pathMode = row.process;
    ZrFsDbSchema schema(options);
    if (!row.opens) {
      zrtest::LogCapture capture(schemaLog(), ZR_LOG_ERROR);
      EXPECT_THROW(schema.initDb(dbPath()), ZrDatabaseException);
      EXPECT_TRUE(contains(capture.messages(), L"DB path mode " + std::to_wstring(int(row.stored)) +
                                                   L" differs from application path mode " +
                                                   std::to_wstring(int(row.process))));
      EXPECT_EQ(before, snapshot(m_dir.path()));
      continue;
    }
    std::unique_ptr<ZrDatabase> db = schema.initDb(dbPath());
    const auto info = schema.getSchemaInfo(*db);
    EXPECT_EQ(4, info->getRevision());
    EXPECT_EQ(row.process, info->getPathMode());
    // Two files and the schema record: no file was dropped, since their keys name the volume that
    // has an id.
    EXPECT_EQ(3u, collect(*db).size());
  }
}

TEST_F(ZrFsDbSchemaTest, SchemaInfoRoundTripsAndPrints) {
  ZrFsDbSchema schema;
  std::unique_ptr<ZrDatabase> db = schema.openSqliteFsDb(dbPath());
  zrtest::LogCapture capture(schemaLog(), ZR_LOG_INFO);
  // The database was opened directly and not through initDb, so it holds no schema record yet.
  // Reading then yields a default object with revision 0 rather than an error.
  EXPECT_EQ(0, schema.getSchemaInfo(*db)->getRevision());
  EXPECT_TRUE(contains(capture.messages(), L"getSchemaInfo: info not found, returning default: 0 (build=0.0.0.0.0)"));
  ZrFsDbSchemaInfo info(3, ZrVersion(2, 0, 44, 122879, 20140122), ZrFsPathMode::kVirtual);
  schema.saveSchemaInfo(info, *db);
  const auto read = schema.getSchemaInfo(*db);
  EXPECT_EQ(3, read->getRevision());
  EXPECT_EQ(ZrFsPathMode::kVirtual, read->getPathMode());
  std::wostringstream text;
  text << *read;
  // The printed form holds the revision and the five-part build but not the path mode, which is
  // why the mode is checked separately above.
  EXPECT_EQ(L"3 (build=2.0.44.122879.20140122)", text.str());
}

// ---- The Berkeley DB form's indexes ----

class CountingListener : public ZrDatabaseListener {
 public:
  void handleRecord(ZrQuery*, std::unique_ptr<ZrRecord> record) override {
    ZrPath path;
    ZrRecordAccess::getPath(*record, "fs_path", path);
    // Added even if no path was found, so a record without fs_path still lengthens the list and
    // fails the comparison instead of going unnoticed.
    keys.push_back(path.getPath());
  }
  std::vector<std::wstring> keys;
};

TEST_F(ZrFsDbSchemaTest, BerkeleyDbIndexesServeTheirQueries) {
  ScopedBdbLeakPause pause;
  ZrFsDbSchema schema;
  std::unique_ptr<ZrDatabase> db = schema.openBdbFsDb(dbPath());
  std::vector<std::pair<std::wstring, ZrRecord>> records;
  for (int i = 0; i < 6; ++i) {
    // The last field is the change id: files 0 to 4 get 10, 20, 30, 40 and 50, and file 5 gets 0.
    // The query for values below 30 must not return file 5.
    records.emplace_back(keyOf(i), fileRecord({keyOf(i), L"/zr/1/d" + std::to_wstring(i), 1000 + i, 1,
                                               i < 5 ? uint64_t(10 * (i + 1)) : 0}));
  }
  // Not a file record: in no index.
  ZrRecord other;
  other.setObjectType(ZrObjectType(L"ZrFsReconcileChid"), false);
  // The datastore id and file id are those of file 2. If the index took in records of other types,
  // the query for /zr/1/d2 would return two records.
  ZrRecordAccess::setPath(other, "dsid", ZrPath(L"/zr/1/d2"), 0);
  ZrRecordAccess::setInt64(other, "fs_id", 1002, 0);
  records.emplace_back(L"?recochid", other);
  saveAll(*db, records);
  for (const char* file : {"dsid.db", "fsid.db", "reco_chid.db"}) EXPECT_TRUE(fs::exists(store() + "/" + file));

  struct Row {
    const char* what;
    const char* field;
    ZrValue value;
    bool less;
    const wchar_t* hints;
    std::vector<std::wstring> keys;
    const wchar_t* logged;
  };
  // The logged text shows that the index iterator served the query. The index is sorted, so a
  // search can end at the first value past the match: 1005 ends the search for 1004. The bound of
  // the last row is exclusive, so 10 and 20 are returned and the scan stops at 30 itself. A null
  // text skips the log check.
  const Row rows[] = {
      {"dsid",
       "dsid",
       ZrValue(ZrPath(L"/zr/1/d2")),
       false,
       L"",
       {keyOf(2)},
       L"ZrBdbFieldRecordIteratorT<dsid>) getStartKey: /zr/1/d2"},
      {"fs_id",
       "fs_id",
       ZrValue(int64_t(1004)),
       false,
       L"",
       {keyOf(4)},
       L"ZrBdbFieldRecordIteratorT<fs_id>) shouldStop: value=1005 compval=1004 shouldStop=1"},
      {"absent dsid", "dsid", ZrValue(ZrPath(L"/zr/1/none")), false, L"", {}, nullptr},
      {"reco_chid below 30",
       "reco_chid",
       ZrValue(uint64_t(30)),
       true,
       L"qhints_reco_chid",
       {keyOf(0), keyOf(1)},
       L"found 30, stop at 30"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    zrtest::LogCapture capture(zrGetLogger(L"datastore.bdb.database.record_iterator"), ZR_LOG_DEBUG2);
    ZrQuery query(nullptr);
    query.setHints(row.hints);
    std::unique_ptr<ZrTestOp> op;
    if (row.less) {
      op = std::make_unique<ZrLessThanOp>(row.field, row.value);
    } else {
      op = std::make_unique<ZrEqualOp>(row.field, row.value);
    }
    query.addTest(ZrObjectType(L"ZrFsInfo"), std::move(op));
    CountingListener listener;
    ASSERT_EQ(DBS_SUCCESS, db->executeQuery(&query, &listener));
    // The expected lists are in key order, while results come in the order of the index used.
    // Sorting removes that difference but keeps duplicates visible.
    std::sort(listener.keys.begin(), listener.keys.end());
    EXPECT_EQ(row.keys, listener.keys);
    if (row.logged != nullptr) {
      EXPECT_TRUE(contains(capture.messages(), row.logged));
    }
  }

  // A key shorter than 8 bytes is not an fs_id.
  ZrDbt shortKey;
  // An int64_t needs eight bytes and the key has four. Decoding must throw and not read beyond the
  // key's end.
  shortKey.setKeyBytes(std::string_view("\x01\x02\x03\x04", 4), L"test");
  try {
    ZrBdbFieldValue<int64_t>::decode(shortKey);
    FAIL() << "decoded";
  } catch (const ZrContigBufException& e) {
    EXPECT_EQ(L"offset is past the end of buffer", e.message());
  }
  shortKey.freeData();
  db->close();
}

}  // namespace
}  // namespace zrfsdbschema_test
