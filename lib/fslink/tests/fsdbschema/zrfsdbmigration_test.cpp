/*
 * Checks the migrations that copy file records from one database into another, changing them on
 * the way. Some tests call convert on a single record; the others run migrate from a SQLite,
 * Berkeley DB or deliberately failing source into a real or scripted target. Results are judged by
 * the records that arrive, the target's counters, the progress events and the lines written to the
 * migration log.
 */
#include "fsdbschema/zrfsdbmigration.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "db/zrdatabaseexception.h"
#include "db/zrmemdatabase.h"
#include "fsdbschema/zrfsdbnormalizecasemigration.h"
#include "fsdbschema/zrfsdbschema.h"
#include "fsdbschema/zrfsdbsqlitemigration.h"
#include "fsdbschema/zrfsdbvirtualfilepathmigration.h"
#include "fsdbschema/zrfsdbwindowsnativestatmigration.h"
#include "log/zrlog.h"
#include "migration/zrmigrationprogressevent.h"
#include "migration/zrmigrationtestsupport.h"
#include "object/zrrecordaccess.h"
#include "record/zrrecord.h"
#include "test_support/zrcapturingappender.h"
#include "test_support/zrtempdir.h"
#include "util/zrpath.h"
#include "zrfsdbtestsupport.h"
#include "zrfslinkobjecttypes.h"

namespace zrfsdbmigration_test {
namespace {

using namespace zrfsdbtest;

// Looks for the part anywhere within a line, so callers can leave out varying text such as a
// status number; the order of the lines is not checked.
bool contains(const std::vector<std::wstring>& lines, const std::wstring& part) {
  return std::any_of(lines.begin(), lines.end(),
                     [&](const std::wstring& line) { return line.find(part) != line.npos; });
}

// The schema record and the reconciliation change id record: not files.
void saveOtherRecords(ZrDatabase& db) {
  ZrRecord schema;
  schema.setObjectType(ZrObjectType(L"ZrFsDbSchemaInfo"), false);
  ZrRecordAccess::setSignedInt32(schema, "revision", 3, 0);
  ZrRecord chid;
  chid.setObjectType(ZrObjectType(L"ZrFsReconcileChid"), false);
  ZrRecordAccess::setInt64(chid, "chid", 42, 0);
  saveAll(db, {{L"schema_info", schema}, {L"?recochid", chid}});
}

// Object types are registered once for the suite, while the temporary folder is a member and so is
// new for each test. Names such as "source" can therefore be used again without meeting an earlier
// test's database.
class ZrFsDbMigrationTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { zrRegisterFsLinkObjectTypes(); }

  // A new, open SQLite form of the database in the folder name.
  std::unique_ptr<ZrDatabase> sqliteDb(const std::string& name) {
    // The schema object is a temporary that ends with this statement; the database is handed to
    // the caller, who owns it from then on.
    return ZrFsDbSchema().openSqliteFsDb(ZrPath(m_dir.wpath(name)));
  }

  zrtest::TempDir m_dir;
};

// 25000 files: commits after 10000 and 20000 records and at the end;
// progress at the start, for every 128th record from the first, and at the
// end; the other records are left behind.
TEST_F(ZrFsDbMigrationTest, CopiesInBatchesAndPostsEvery128thRecord) {
  // The number gives two full batches of 10000 and a rest of 5000, so the third commit is the one
  // made at the end.
  constexpr int kFiles = 25000;
  std::unique_ptr<ZrDatabase> db = sqliteDb("source");
  ZrDatabase& source = *db;
  saveFiles(source, kFiles);
  saveOtherRecords(source);
  zrmigrationtest::ScriptedTarget target;
  target.open();
  // Both recorders must be in place before migrate is called, since the started event and the
  // first log line come out of that call.
  ProgressRecorder progress;
  zrtest::LogCapture capture(ZrFsDbMigration::migrationLog(), ZR_LOG_INFO);
  ZrFsDbSqliteMigration migration;
  migration.migrate(source, target);

  EXPECT_EQ(3, target.commits);
  EXPECT_EQ(0, target.savesOutsideTxn);
  EXPECT_EQ(kFiles, target.saves);
  const auto lines = capture.messages();
  EXPECT_TRUE(contains(lines, L"sqlite - migrating..."));
  EXPECT_TRUE(contains(lines, L"committed batch: 10000 records migrated"));
  EXPECT_TRUE(contains(lines, L"committed batch: 20000 records migrated"));
  EXPECT_TRUE(contains(lines, L"not migrating non-fsinfo record "));
  EXPECT_TRUE(contains(lines, L"sqlite - finished migration.  25000 records migrated"));

  const auto events = progress.events();
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(zrmigration::kStarted, events.front().state);
  EXPECT_EQ(zrmigration::kFinished, events.back().state);
  EXPECT_EQ(kFiles, events.back().count);
  std::vector<int64_t> counts;
  for (const auto& event : events) {
    if (event.state != zrmigration::kRecord) continue;
    counts.push_back(event.count);
    EXPECT_FALSE(event.text.empty());
  }
  std::vector<int64_t> expected;
  // A record event carries the number of records before it, so the counts run 0, 128, 256 up to
  // 24960: 196 events for 25000 files. The total of 25000 is seen in the finished event alone.
  for (int64_t n = 0; n < kFiles; n += 128) expected.push_back(n);
  EXPECT_EQ(expected, counts);
}

TEST_F(ZrFsDbMigrationTest, WindowsStatDerivesNativeAttributes) {
  struct Row {
    int64_t fileAttr;  // negative: no field
    uint32_t nativeAttr;
  };
  // In these rows bit 0x2 of file_attr gives 0x10 and wins over bit 0x1, which alone gives 0x80;
  // bit 0x8 adds 0x2. So 0xA becomes 0x12, 0x9 becomes 0x82 and 0x3 becomes 0x10. A missing field
  // counts like 0x1, but a field that is present and zero gives zero.
  const Row rows[] = {{0xA, 0x12}, {0x9, 0x82}, {0x0, 0x0}, {-1, 0x80}, {0x1, 0x80}, {0x2, 0x10}, {0x3, 0x10}};
  ZrFsDbWindowsNativeStatMigration migration;
  for (const Row& row : rows) {
    SCOPED_TRACE("file_attr " + std::to_string(row.fileAttr));
    const ZrRecord source = fileRecord({keyOf(1), L"/zr/1/d1", 1, row.fileAttr, 0});
    ZrRecord target;
    ASSERT_TRUE(migration.convert(source, target));
    // No row expects this value, so a conversion that wrote nothing shows up even in the row whose
    // result is zero.
    uint32_t native = 0xffff;
    EXPECT_EQ(ZrRecordAccess::kFound, ZrRecordAccess::getInt32(target, "nw_at", native));
    EXPECT_EQ(row.nativeAttr, native);
    uint32_t kept = 0;
    EXPECT_EQ(row.fileAttr < 0 ? ZrRecordAccess::kMissing : ZrRecordAccess::kFound,
              ZrRecordAccess::getInt32(target, "file_attr", kept));
  }
}

TEST_F(ZrFsDbMigrationTest, NormalizeCaseUpperCasesTheKeyAndStopsWithoutOne) {
  ZrFsDbNormalizeCaseMigration migration;
  ZrRecord target;
  ASSERT_TRUE(migration.convert(fileRecord({L"3/docs/été.txt", L"/zr/1/d1", 1, 1, 0}), target));
  ZrPath path;
  ASSERT_EQ(ZrRecordAccess::kFound, ZrRecordAccess::getPath(target, "fs_path", path));
  EXPECT_EQ(L"3/DOCS/ÉTÉ.TXT", path.getPath());

  std::unique_ptr<ZrDatabase> source = sqliteDb("source");
  saveFiles(*source, 3);
  // Conversion reads the record's own fs_path and not the key it is stored under, so a good key of
  // 3/ZZ does not help. One such record ends the whole migration; it is not skipped as the virtual
  // path migration skips keys it cannot convert.
  saveAll(*source, {{L"3/ZZ", fileRecord({L"", L"/zr/1/d9", 9, 1, 0})}});
  zrmigrationtest::ScriptedTarget out;
  zrtest::LogCapture capture(ZrFsDbMigration::migrationLog(), ZR_LOG_ERROR);
  try {
    migration.migrate(*source, out);
    FAIL() << "migrated";
  } catch (const ZrDatabaseException& e) {
    EXPECT_EQ(L"key not found", e.message());
  }
  EXPECT_TRUE(contains(capture.messages(), L"failed retrieving fs_path from record "));
  EXPECT_TRUE(contains(capture.messages(), L"migrate failed with exception "));
}

// In the virtual mode a key that names no volume id is dropped and not
// counted; in the munged mode every record is copied as it is.
TEST_F(ZrFsDbMigrationTest, VirtualFilePathDropsWhatItCannotConvert) {
  std::unique_ptr<ZrDatabase> source = sqliteDb("source");
  saveAll(*source, {{L"3/A", fileRecord({L"3/A", L"/zr/1/a", 1, 1, 0})},
                    {L"3/B/C", fileRecord({L"3/B/C", L"/zr/1/c", 2, 1, 0})},
                    {L"9/D", fileRecord({L"9/D", L"/zr/1/d", 3, 1, 0})},
                    {L"NOALIAS/E", fileRecord({L"NOALIAS/E", L"/zr/1/e", 4, 1, 0})}});
  // Alias 3 is the one volume with an id. That makes two ways to fail: 9/D has a number nobody
  // knows, and NOALIAS/E has no number at all.
  const auto volumeIds = [](int32_t alias, std::wstring& id) {
    if (alias != 3) return false;
    id = L"VOL3";
    return true;
  };
  {
    std::unique_ptr<ZrDatabase> out = sqliteDb("virtual");
    zrtest::LogCapture capture(ZrFsDbMigration::migrationLog(), ZR_LOG_INFO);
    ZrFsDbVirtualFilePathMigration migration(ZrFsPathMode::kVirtual, volumeIds);
    migration.migrate(*source, *out);
    const auto records = collect(*out);
    EXPECT_EQ((std::vector<std::wstring>{L"VOL3/A", L"VOL3/B/C"}),
              (std::vector<std::wstring>{records.begin()->first, std::next(records.begin())->first}));
    EXPECT_EQ(2u, records.size());
    EXPECT_EQ(2u, migration.getMigratedCount());
    EXPECT_TRUE(contains(capture.messages(), L"unable to convert munged path to virtual path. path = 9/D"));
    EXPECT_TRUE(contains(capture.messages(), L"unable to convert munged path to virtual path. path = NOALIAS/E"));
  }
  {
    std::unique_ptr<ZrDatabase> out = sqliteDb("munged");
    // No lookup function is needed in this mode, because the keys are not rewritten; the same null
    // is refused in the virtual mode below.
    ZrFsDbVirtualFilePathMigration migration(ZrFsPathMode::kMunged, nullptr);
    migration.migrate(*source, *out);
    EXPECT_EQ(4u, collect(*out).size());
  }
  {
    // Virtual without volume ids: refused rather than every record dropped.
    zrmigrationtest::ScriptedTarget out;
    ZrFsDbVirtualFilePathMigration migration(ZrFsPathMode::kVirtual, nullptr);
    EXPECT_THROW(migration.migrate(*source, out), ZrDatabaseException);
  }
}

TEST_F(ZrFsDbMigrationTest, FailuresEndTheMigrationWithTheirText) {
  struct Row {
    const char* what;
    int failSaveAt;
    int failCommitAt;
    bool failQuery;
    const wchar_t* message;
    const wchar_t* logged;
  };
  // The counters start at 1, and 0 means no failure. The second save fails at F1.TXT because the
  // files are numbered from 0. Three files are far fewer than a batch, so the first commit is
  // already the final one. The exception carries a short text, while the key and status go to the
  // log.
  const Row rows[] = {
      {"save", 2, 0, false, L"save failed", L"save failed at 3/DOCS/F1.TXT with status "},
      {"final_commit", 0, 1, false, L"txn commit failed", L"txn commit failed with status "},
      {"query", 0, 0, true, L"query failed", L"executeQuery failed with status "},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    zrmigrationtest::FailingSource failing;
    // The row's name serves as the folder name too, so the names must differ or one row would open
    // another's database.
    std::unique_ptr<ZrDatabase> plain = sqliteDb(row.what);
    saveFiles(*plain, 3);
    ZrDatabase& source = row.failQuery ? static_cast<ZrDatabase&>(failing) : *plain;
    zrmigrationtest::ScriptedTarget target;
    target.failSaveAt = row.failSaveAt;
    target.failCommitAt = row.failCommitAt;
    zrtest::LogCapture capture(ZrFsDbMigration::migrationLog(), ZR_LOG_ERROR);
    ZrFsDbSqliteMigration migration;
    try {
      migration.migrate(source, target);
      ADD_FAILURE() << "migrated";
    } catch (const ZrDatabaseException& e) {
      EXPECT_EQ(row.message, e.message());
    }
    EXPECT_TRUE(contains(capture.messages(), row.logged));
  }
}

// An older database may hold two records of one datastore id, which the
// SQLite form keeps unique: the one copied last stays, the other goes
// whole, and each record left is found by its datastore id and file id.
TEST_F(ZrFsDbMigrationTest, RecordsSharingADatastoreIdLeaveOneWholeRecord) {
  // Declared ahead of the database, so it is destroyed after it and covers the database from open
  // to close.
  ScopedBdbLeakPause pause;
  std::unique_ptr<ZrDatabase> bdb = ZrFsDbSchema().openBdbFsDb(ZrPath(m_dir.wpath("source")));
  ZrDatabase& source = *bdb;
  // The first two records differ in key and file id but share a datastore id, which this source
  // accepts. The target must end with keyOf(1), the later of the two, and without any trace of
  // keyOf(0) under its key.
  saveAll(source, {{keyOf(0), fileRecord({keyOf(0), L"/zr/1/same", 1000, 1, 0})},
                   {keyOf(1), fileRecord({keyOf(1), L"/zr/1/same", 1001, 1, 0})},
                   {keyOf(2), fileRecord(2)}});
  std::unique_ptr<ZrDatabase> target = sqliteDb("target");
  ZrFsDbSqliteMigration migration;
  migration.migrate(source, *target);

  const auto stored = collect(*target);
  ASSERT_EQ(2u, stored.size());
  EXPECT_EQ(1u, stored.count(keyOf(1)));
  EXPECT_EQ(1u, stored.count(keyOf(2)));
  ZrRecord record;
  EXPECT_EQ(DBS_NOT_FOUND, target->getRecord(ZrPath(keyOf(0)), record, nullptr));
  for (const auto& [key, each] : stored) {
    SCOPED_TRACE(key);
    int64_t fsId = 0;
    ASSERT_EQ(ZrRecordAccess::kFound, ZrRecordAccess::getInt64(each, "fs_id", fsId));
    Collector byFsId;
    // Searching by file id as well shows that the replaced record did not take the survivor's
    // entry with it: each key left must be among the results for its own id.
    EXPECT_EQ(DBS_SUCCESS, target->getRecordsByField(ZrObjectType(L"ZrFsInfo"), "fs_id", ZrValue(fsId), byFsId));
    EXPECT_EQ(1u, byFsId.records.count(key));
  }
}

}  // namespace
}  // namespace zrfsdbmigration_test
