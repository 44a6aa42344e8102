#include "sqlite/zrsqlitecolumnupgrade.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "db/zrdatabasecontract.h"
#include "dsid/zrdsid.h"
#include "log/zrlog.h"
#include "object/zrrecordaccess.h"
#include "query/zrcompop.h"
#include "query/zrmembershipspec.h"
#include "query/zrquery.h"
#include "record/zrobjecttype.h"
#include "record/zrrecord.h"
#include "record/zrvalue.h"
#include "schema/zrdefaultrecordschemas.h"
#include "sqlite/zrsqliteconnection.h"
#include "sqlite/zrsqlitedatabase.h"
#include "sqlite/zrsqlitequerygenerator.h"
#include "sqlite/zrsqlitestatement.h"
#include "sqlite/zrsqlitetestrecords.h"
#include "sqlite/zrxmlschemadata.h"
#include "test_support/zrspawnself.h"
#include "test_support/zrtempdir.h"
#include "text/zrunicode.h"
#include "util/zrpath.h"
#include "zrdatastoreobjecttypes.h"

namespace zrsqlitecolumnupgrade_test {
namespace {

constexpr wchar_t kFileGroup[] = L"ZrFileGroup.ZrDatastoreObject";
constexpr wchar_t kFolder[] = L"ZrFolder.ZrCollection.ZrDatastoreObject";
constexpr wchar_t kBucket[] = L"/zr/7";
constexpr wchar_t kFolderA[] = L"/zr/7/1_10";
constexpr wchar_t kFolderB[] = L"/zr/7/1_11";
// The vector a folder holds its files and folders in.
constexpr wchar_t kChildren[] = L"filefolder";

std::shared_ptr<const ZrRecordSchemaSet> volumeSchemas() {
  static const ZrXmlSchemaData data(ZrDefaultRecordSchemas::localVolumeDatabase());
  return data.schemaSet();
}

// A file or folder named name in parent's folder vector.
ZrRecord child(const wchar_t* type, const std::wstring& path, const std::wstring& name, const std::wstring& parent,
               bool deleted) {
  ZrRecord record = zrtest::typedRecord(type);
  ZrRecordAccess::setPath(record, "p", ZrPath(path), 0);
  ZrRecordAccess::setString(record, "dn", name, 0);
  ZrRecordAccess::setInt64(record, "ch", 1, 0);
  ZrRecordAccess::setBool(record, "d", deleted, 0);
  ZrRecord membership = zrtest::typedRecord(L"ZrRefVectorMembership");
  ZrRecordAccess::setString(membership, "vn", kChildren, 0);
  ZrRecordAccess::setPath(membership, "vp", ZrPath(parent), 0);
  ZrRecord vm;
  zrtest::setSubRecord(vm, "m", membership);
  zrtest::setSubRecord(record, "vm", vm);
  return record;
}

struct Entry {
  const wchar_t* type;
  const wchar_t* path;
  const wchar_t* name;
  const wchar_t* parent;
  bool deleted;
};

const Entry kEntries[] = {
    {kFolder, kFolderA, L"A", kBucket, false},
    {kFolder, kFolderB, L"B", kBucket, false},
    {kFileGroup, L"/zr/7/0_1", L"Report.txt", kFolderA, false},
    {kFileGroup, L"/zr/7/0_2", L"report.txt", kFolderA, false},
    {kFileGroup, L"/zr/7/0_3", L"Report.txt", kFolderB, false},
    {kFileGroup, L"/zr/7/0_4", L"Gone.txt", kFolderA, true},
    {kFolder, L"/zr/7/1_5", L"Sub", kFolderA, false},
    {kFileGroup, L"/zr/7/0_6", L"it's \u00e9t\u00e9.txt", kFolderA, false},
};

// The look-up of a child by name in a folder, as the sync engine asks it.
std::unique_ptr<ZrQuery> nameQuery(const std::wstring& parent, const std::wstring& name) {
  auto query = std::make_unique<ZrQuery>(nullptr);
  query->setName(L"fs-name");
  query->setPath(ZrDsId(kBucket));
  for (const wchar_t* type : {kFileGroup, kFolder}) {
    query->addTestSpec(ZrObjectType(type), std::make_unique<ZrEqualOp>("dn", ZrValue(name)),
                       std::make_unique<ZrChildSpec>(ZrDsId(parent), kChildren, false), std::string(), true,
                       ZrQuery::kNoLimit, 0);
  }
  return query;
}

struct NameCase {
  const char* label;
  const wchar_t* parent;
  const wchar_t* name;
  std::vector<std::wstring> expected;
};

const NameCase kNameCases[] = {
    {"exact name", kFolderA, L"Report.txt", {L"/zr/7/0_1"}},
    {"the name in other case", kFolderA, L"report.txt", {L"/zr/7/0_2"}},
    {"a case no child has", kFolderA, L"REPORT.TXT", {}},
    {"the name in another folder", kFolderB, L"Report.txt", {L"/zr/7/0_3"}},
    {"a deleted child", kFolderA, L"Gone.txt", {}},
    {"a folder", kFolderA, L"Sub", {L"/zr/7/1_5"}},
    {"a folder's name in another folder", kFolderB, L"Sub", {}},
    {"a quote and letters beyond ASCII", kFolderA, L"it's \u00e9t\u00e9.txt", {L"/zr/7/0_6"}},
};

void expectNameAnswers(ZrSqliteDatabase& db) {
  for (const NameCase& c : kNameCases) {
    SCOPED_TRACE(c.label);
    std::unique_ptr<ZrQuery> query = nameQuery(c.parent, c.name);
    zrdbcontract::CollectingListener listener;
    EXPECT_EQ(DBS_SUCCESS, db.executeQuery(query.get(), &listener));
    EXPECT_EQ(listener.sorted(), c.expected);
  }
}

// A connection of its own to the file, as another program would have.
class RawFile {
 public:
  explicit RawFile(const std::string& path) { EXPECT_EQ(SQLITE_OK, sqlite3_open(path.c_str(), &m_db)); }
  ~RawFile() { sqlite3_close(m_db); }
  RawFile(const RawFile&) = delete;
  RawFile& operator=(const RawFile&) = delete;

  void exec(const char* sql) {
    char* error = nullptr;
    EXPECT_EQ(SQLITE_OK, sqlite3_exec(m_db, sql, nullptr, nullptr, &error)) << sql << ": " << (error ? error : "");
    sqlite3_free(error);
  }
  // The rows of sql, each as its columns joined by "|".
  std::vector<std::string> rows(const std::string& sql) {
    std::vector<std::string> out;
    sqlite3_stmt* stmt = nullptr;
    EXPECT_EQ(SQLITE_OK, sqlite3_prepare_v2(m_db, sql.c_str(), -1, &stmt, nullptr)) << sqlite3_errmsg(m_db);
    while (stmt != nullptr && sqlite3_step(stmt) == SQLITE_ROW) {
      std::string row;
      for (int i = 0; i < sqlite3_column_count(stmt); ++i) {
        const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, i));
        row += (i > 0 ? "|" : "") + std::string(text != nullptr ? text : "NULL");
      }
      out.push_back(row);
    }
    sqlite3_finalize(stmt);
    return out;
  }
  // What the file's tables (their columns by name), indexes and triggers
  // look like.
  std::vector<std::string> layout() {
    std::vector<std::string> out = rows(
        "SELECT m.name || ' ' || (SELECT group_concat(name, ',') FROM (SELECT name FROM pragma_table_info(m.name) "
        "ORDER BY name)) FROM sqlite_master m WHERE m.type = 'table' ORDER BY m.name;");
    for (std::string& row : rows("SELECT type || ' ' || name || ' ' || coalesce(sql, '') FROM sqlite_master WHERE "
                                 "type IN ('index', 'trigger') ORDER BY name;")) {
      out.push_back(std::move(row));
    }
    return out;
  }

 private:
  sqlite3* m_db = nullptr;
};

class ZrSqliteColumnUpgradeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    zrRegisterDatastoreObjectTypes();
    m_db = std::make_unique<ZrSqliteDatabase>(ZrPath(m_dir.wpath("db")), volumeSchemas());
    m_db->open();
    for (const Entry& e : kEntries) {
      ASSERT_EQ(DBS_SUCCESS,
                m_db->saveRecord(ZrDsId(e.path), child(e.type, e.path, e.name, e.parent, e.deleted), nullptr));
    }
  }
  void TearDown() override {
    if (m_db->isOpen) m_db->close();
  }

  // Closes the store and takes its file back to the layout of a program
  // that did not shred the names.
  void makeFileWithoutNames() {
    m_db->close();
    RawFile raw(m_db->filePath());
    raw.exec("DROP INDEX idx_dn; ALTER TABLE ZrDatastoreObject DROP COLUMN dn;");
    ASSERT_TRUE(raw.rows("SELECT name FROM pragma_table_info('ZrDatastoreObject') WHERE name = 'dn';").empty());
  }

  std::vector<std::string> storedNames() {
    return RawFile(m_db->filePath())
        .rows("SELECT ZrBase.p, o.dn FROM ZrBase JOIN ZrDatastoreObject o ON o.id = ZrBase.id ORDER BY ZrBase.p;");
  }

  static std::vector<std::string> expectedNames() {
    std::set<std::string> sorted;
    for (const Entry& e : kEntries) {
      sorted.insert(zr::wstringToUtf8String(e.path) + "|" + zr::wstringToUtf8String(e.name));
    }
    return std::vector<std::string>(sorted.begin(), sorted.end());
  }

  zrtest::TempDir m_dir;
  std::unique_ptr<ZrSqliteDatabase> m_db;
};

// A new store answers the name look-ups from the shredded names: exact
// byte-for-byte matches in the one folder, never a deleted child.
TEST_F(ZrSqliteColumnUpgradeTest, ANewStoreAnswersNameLookUps) {
  expectNameAnswers(*m_db);
  m_db->close();
  EXPECT_EQ(storedNames(), expectedNames());
}

// A file without the name column gains it on open with every record's
// name, the same layout a new file has, and the same answers; a second
// open changes nothing.
TEST_F(ZrSqliteColumnUpgradeTest, AFileWithoutNamesGainsThemOnOpen) {
  m_db->close();
  const std::vector<std::string> fresh = RawFile(m_db->filePath()).layout();
  m_db->open();
  makeFileWithoutNames();
  ASSERT_NE(RawFile(m_db->filePath()).layout(), fresh);

  m_db->open();
  expectNameAnswers(*m_db);
  m_db->close();
  EXPECT_EQ(storedNames(), expectedNames());
  EXPECT_EQ(RawFile(m_db->filePath()).layout(), fresh);

  // Records saved afterwards keep their names in the column too.
  m_db->open();
  ASSERT_EQ(DBS_SUCCESS, m_db->saveRecord(ZrDsId(L"/zr/7/0_9"),
                                          child(kFileGroup, L"/zr/7/0_9", L"New.txt", kFolderB, false), nullptr));
  m_db->close();
  m_db->open();
  m_db->close();
  EXPECT_EQ(RawFile(m_db->filePath()).rows("SELECT dn FROM ZrDatastoreObject WHERE dn IS NULL OR dn = 'New.txt';"),
            std::vector<std::string>{"New.txt"});
}

// The upgrade shreds the records it reads; the columns a table lacks are
// found by name, and only in tables the file has.
TEST_F(ZrSqliteColumnUpgradeTest, MissingColumnsAreThoseOfExistingTables) {
  makeFileWithoutNames();
  RawFile(m_db->filePath()).exec("DROP TABLE ZrFileInfo;");
  // The store's own connection to the file.
  ZrSqliteConnection connection(6, L"probe", m_dir.wpath("db"), L"default_db.sqlite");
  connection.open();
  const std::vector<ZrSqliteColumnUpgrade::Column> missing =
      ZrSqliteColumnUpgrade(volumeSchemas(), zrGetLogger(L"datastore.sqlite.database")).missingColumns(connection);
  ASSERT_EQ(missing.size(), 1u);
  EXPECT_EQ(missing[0].table, L"ZrDatastoreObject");
  EXPECT_EQ(missing[0].name, L"dn");
  EXPECT_EQ(std::wstring(missing[0].sqlType), L"TEXT");
}

// An upgrade that fails part way (a write refused after some records were
// shredded again) leaves the file as it was: no column, the rows it had.
// The next open, once the write goes through, completes it.
TEST_F(ZrSqliteColumnUpgradeTest, AnUpgradeThatFailsPartWayLeavesTheFileAsItWas) {
  makeFileWithoutNames();
  {
    RawFile raw(m_db->filePath());
    raw.exec(
        "CREATE TRIGGER refuse_one BEFORE INSERT ON ZrDatastoreObject WHEN NEW.id = "
        "(SELECT id FROM ZrBase WHERE p = '/zr/7/0_4') BEGIN SELECT RAISE(ABORT, 'refused'); END;");
  }
  const std::vector<std::string> before = RawFile(m_db->filePath()).layout();
  const std::vector<std::string> rowsBefore =
      RawFile(m_db->filePath()).rows("SELECT * FROM ZrDatastoreObject ORDER BY id;");

  m_db->open();
  m_db->close();
  EXPECT_EQ(RawFile(m_db->filePath()).layout(), before);
  EXPECT_EQ(RawFile(m_db->filePath()).rows("SELECT * FROM ZrDatastoreObject ORDER BY id;"), rowsBefore);

  RawFile(m_db->filePath()).exec("DROP TRIGGER refuse_one;");
  m_db->open();
  expectNameAnswers(*m_db);
  m_db->close();
  EXPECT_EQ(storedNames(), expectedNames());
}

// The child of AnUpgradeKilledPartWayIsRedoneWholeAtTheNextOpen names the
// file's folder in this variable.
constexpr char kKillDirVariable[] = "ZR_COLUMN_UPGRADE_KILL_DIR";

// A SQL function that kills the process, on every connection the process
// opens from then on.
void killProcess(sqlite3_context*, int, sqlite3_value**) { ::kill(::getpid(), SIGKILL); }
int addKillFunction(sqlite3* db, char**, const sqlite3_api_routines*) {
  return sqlite3_create_function(db, "zr_test_kill", 0, SQLITE_UTF8, nullptr, &killProcess, nullptr, nullptr);
}

// Runs in the child: opening the store upgrades it, and a trigger of the
// file kills the process part way through shredding the records again.
TEST_F(ZrSqliteColumnUpgradeTest, DISABLED_KilledChild) {
  const char* dir = std::getenv(kKillDirVariable);
  if (dir == nullptr) GTEST_SKIP();
  ASSERT_EQ(SQLITE_OK, sqlite3_auto_extension(reinterpret_cast<void (*)(void)>(&addKillFunction)));
  ZrSqliteDatabase killed(ZrPath(zr::utf8ToWide(dir)), volumeSchemas());
  killed.open();
  std::_Exit(1);  // not reached: the upgrade was to be killed
}

// The process killed while it shreds the records again leaves the file as
// it was; the next open upgrades it whole.
TEST_F(ZrSqliteColumnUpgradeTest, AnUpgradeKilledPartWayIsRedoneWholeAtTheNextOpen) {
  makeFileWithoutNames();
  RawFile(m_db->filePath())
      .exec(
          "CREATE TRIGGER kill_midway BEFORE INSERT ON ZrDatastoreObject WHEN NEW.id = "
          "(SELECT id FROM ZrBase WHERE p = '/zr/7/0_4') BEGIN SELECT zr_test_kill(); END;");
  const std::vector<std::string> before = RawFile(m_db->filePath()).layout();
  const std::vector<std::string> rowsBefore =
      RawFile(m_db->filePath()).rows("SELECT * FROM ZrDatastoreObject ORDER BY id;");

  const pid_t child =
      zrtest::spawnSelfTest("ZrSqliteColumnUpgradeTest.DISABLED_KilledChild", kKillDirVariable, m_dir.path("db"), {});
  ASSERT_GT(child, 0);
  int status = 0;
  ASSERT_EQ(child, ::waitpid(child, &status, 0));
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "child status " << status;
  EXPECT_EQ(RawFile(m_db->filePath()).layout(), before);
  EXPECT_EQ(RawFile(m_db->filePath()).rows("SELECT * FROM ZrDatastoreObject ORDER BY id;"), rowsBefore);

  RawFile(m_db->filePath()).exec("DROP TRIGGER kill_midway;");
  m_db->open();
  expectNameAnswers(*m_db);
  m_db->close();
  EXPECT_EQ(storedNames(), expectedNames());
}

// A record whose stored bytes are damaged keeps its rows (no name) and the
// upgrade goes on with the others.
TEST_F(ZrSqliteColumnUpgradeTest, ADamagedRecordIsLeftAsItWasAndTheOthersAreUpgraded) {
  makeFileWithoutNames();
  RawFile(m_db->filePath()).exec("UPDATE ZrBase SET zr_sum = zr_sum + 1 WHERE p = '/zr/7/0_3';");
  m_db->open();
  m_db->close();
  std::vector<std::string> expected;
  for (const std::string& row : expectedNames()) {
    expected.push_back(row.rfind("/zr/7/0_3|", 0) == 0 ? "/zr/7/0_3|NULL" : row);
  }
  EXPECT_EQ(storedNames(), expected);
}

// The look-up reads the name index and tests the folder's membership of
// the rows it finds, instead of gathering all the folder's children.
TEST_F(ZrSqliteColumnUpgradeTest, TheNameLookUpReadsTheNameIndex) {
  m_db->close();
  std::unique_ptr<ZrQuery> query = nameQuery(kFolderA, L"Report.txt");
  ZrQuery::TestSpecIterator specs(*query);
  const ZrQuery::TestSpec* spec = nullptr;
  int count = 0;
  while (specs.next(spec)) {
    ++count;
    const ZrSqliteStatement statement = ZrSqliteQueryGenerator(volumeSchemas(), *query, spec, true).generateQuery();
    std::string plan;
    for (const std::string& step : RawFile(m_db->filePath()).rows("EXPLAIN QUERY PLAN " + statement.sql())) {
      plan += step + "\n";
    }
    EXPECT_NE(std::string::npos, plan.find("USING INDEX idx_dn (dn=?)")) << statement.sql() << "\n" << plan;
    // The folder's membership: the entries of the one record, by its key.
    EXPECT_NE(std::string::npos, plan.find("(id=? AND field_context=?)")) << statement.sql() << "\n" << plan;
    EXPECT_EQ(std::string::npos, plan.find("idx_b_vp_vn_rm")) << statement.sql() << "\n" << plan;
    EXPECT_EQ(std::string::npos, plan.find("SCAN")) << statement.sql() << "\n" << plan;
  }
  EXPECT_EQ(count, 2);
}

}  // namespace
}  // namespace zrsqlitecolumnupgrade_test
