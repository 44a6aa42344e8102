/*
 * Turns records into per-table write statements with the insert and delete generators, mostly from
 * the local volume schemas, and checks both the statements and the rows they leave. Where rows are
 * checked, a test first adds a base row to get an id, then generates statements for that id and
 * runs them on the write connection. A second, read-only connection to the same file reads the
 * tables back, so the checks see what was really stored. Passing the previous version of a record
 * to the insert generator makes it write differences; passing null makes it write every row. The
 * last test builds a small schema by hand and needs no database.
 */
#include "sqlite/zrsqliteinsertgenerator.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <memory>
#include <string>
#include <vector>

#include "buf/zrdatablock.h"
#include "dsid/zrdsid.h"
#include "object/zrrecordaccess.h"
#include "record/zrcontigbuf.h"
#include "record/zrrecord.h"
#include "record/zrvalue.h"
#include "schema/zrdefaultrecordschemas.h"
#include "schema/zrfieldschema.h"
#include "schema/zrrecordschema.h"
#include "sqlite/zrrecordschemaset.h"
#include "sqlite/zrsqliteconnection.h"
#include "sqlite/zrsqlitecreategenerator.h"
#include "sqlite/zrsqlitedeletegenerator.h"
#include "sqlite/zrsqliteexception.h"
#include "sqlite/zrsqlitestatement.h"
#include "sqlite/zrsqlitetestrecords.h"
#include "sqlite/zrsqlitewritestatement.h"
#include "sqlite/zrxmlschemadata.h"
#include "test_support/zrtempdir.h"
#include "util/zrpath.h"

namespace zrsqliteinsertgenerator_test {
namespace {

using Statements = ZrSqliteInsertGenerator::Statements;

constexpr int32_t kOpenFlags = 6;  // read-write, create

// Map keys that would change a statement built by pasting them into SQL.
const char* const kHostileKeys[] = {"x' OR '1'='1", "o'neil@x", "*/"};

ZrRecord typed(const std::wstring& typePath) { return zrtest::typedRecord(typePath); }

void setSub(ZrRecord& parent, const char* name, const ZrRecord& child) { zrtest::setSubRecord(parent, name, child); }

// An empty source leaves source_dsid unset rather than setting an empty path, so the column is
// stored as NULL. The tests use this both for the missing-field check and to make a second version
// differ from the first.
ZrRecord fileInfo(bool present, const std::wstring& source) {
  ZrRecord info = typed(L"ZrFileInfo");
  ZrRecordAccess::setBool(info, "present_on_server", present, 0);
  if (!source.empty()) ZrRecordAccess::setPath(info, "source_dsid", ZrPath(source), 0);
  return info;
}

// A file group whose maps hold an entry under every hostile key (and one
// null entry in global_map), with a membership under a hostile key.
ZrRecord fileGroup(const std::vector<std::string>& keys) {
  // The change id 5000000000 does not fit in 32 bits, so a column or binding that narrowed it
  // would show up when the row is read back.
  ZrRecord group = typed(L"ZrFileGroup.ZrDatastoreObject");
  ZrRecordAccess::setInt64(group, "ch", 5000000000, 0);
  ZrRecordAccess::setBool(group, "over_quota", true, 0);
  ZrRecord global;
  ZrRecord local;
  for (const std::string& key : keys) {
    // Each key also goes into the source path, so its quotes are tested as a value and not just as
    // a map key. Copying char by char into a wide string works because the keys are plain ASCII.
    setSub(global, key.c_str(), fileInfo(true, L"/zr/7/" + std::wstring(key.begin(), key.end())));
    setSub(local, key.c_str(), fileInfo(false, L""));
  }
  // The null entry is added whatever the keys are, so even fileGroup({}) has a global_map with one
  // field in it. It must produce no row.
  global.getField("zz_null").setValue(ZrValue(), 0);
  setSub(group, "global_map", global);
  setSub(group, "local_map", local);
  ZrRecord vm;
  ZrRecord membership = typed(L"ZrRefVectorMembership");
  ZrRecordAccess::setString(membership, "vn", L"o'neil@x", 0);
  ZrRecordAccess::setPath(membership, "vp", ZrPath(L"/zr/7/'quoted'"), 0);
  // The membership's key and its vn value differ on purpose, so a mix-up of field_name and vn
  // would be noticed.
  setSub(vm, "x' OR '1'='1", membership);
  setSub(group, "vm", vm);
  return group;
}

// Sums up statements as a sign and a table name, in the order they would run: a delete from
// ZrFileInfo gives "-ZrFileInfo". Everything that is not a delete gets "+", so a whole-row replace
// and an update of single columns look the same here; tests that care look at changedValues() as
// well.
std::vector<std::wstring> tablesOf(const Statements& statements) {
  std::vector<std::wstring> tables;
  for (const auto& statement : statements) {
    tables.push_back((statement->kind() == ZrSqliteWriteStatement::kDelete ? L"-" : L"+") + statement->table());
  }
  return tables;
}

class ZrSqliteInsertGeneratorTest : public ::testing::Test {
 protected:
  // The order matters. The write connection is opened first and creates the tables; the reader is
  // opened with SQLITE_OPEN_READONLY, which does not create a file, so it needs the database to
  // exist already.
  void SetUp() override {
    m_schemas = std::make_unique<ZrXmlSchemaData>(ZrDefaultRecordSchemas::localVolumeDatabase());
    m_conn = std::make_unique<ZrSqliteConnection>(kOpenFlags, L"write", m_dir.wpath("db"), L"default_db.sqlite");
    m_conn->open();
    ASSERT_EQ(DBS_SUCCESS, m_conn->executeStatements(ZrSqliteCreateGenerator(set()).generateCreateStatement().sql()));
    ASSERT_EQ(SQLITE_OK,
              sqlite3_open_v2(m_dir.path("db/default_db.sqlite").c_str(), &m_reader, SQLITE_OPEN_READONLY, nullptr));
  }
  // Also runs when an assertion in SetUp has failed; m_reader is then still null, and
  // sqlite3_close does nothing with a null pointer. The reader is closed here, before the
  // fixture's members are destroyed.
  void TearDown() override { sqlite3_close(m_reader); }

  const std::shared_ptr<const ZrRecordSchemaSet>& set() const { return m_schemas->schemaSet(); }

  // Adds a ZrBase row and returns the id the shredded rows must share. The stored bytes are those
  // of a bare ZrDatastoreObject whatever record is saved under the id later, which is enough
  // because the tests count base rows and do not read their content. The id stays -1 if the insert
  // fails to set it.
  int64_t addBase(const std::wstring& path) {
    ZrRecord record = typed(L"ZrDatastoreObject");
    record.pack();
    ZrDataBlock block;
    block.assign(record.buffer()->size(), record.buffer()->data());
    int64_t id = -1;
    EXPECT_EQ(DBS_SUCCESS, m_conn->insertBaseTable(block, id, ZrPath(path)));
    return id;
  }

  // Generates and runs the statements, then returns them, so a test can check their shape as well
  // as their effect. With a previous version given, the table must already hold that version's
  // rows for the result to be complete. Failure is reported with EXPECT because ASSERT cannot be
  // used in a function that returns a value.
  Statements save(const ZrRecord& record, const ZrRecord* previous, const std::wstring& path, int64_t id) {
    Statements out;
    ZrSqliteInsertGenerator(set()).generateInsert(record, previous, ZrPath(path), id, out);
    EXPECT_EQ(DBS_SUCCESS, m_conn->executeWriteStatements(out));
    return out;
  }

  // The first column of the first row, as text ("<null>" for NULL).
  std::string scalar(const std::string& sql) {
    sqlite3_stmt* stmt = nullptr;
    EXPECT_EQ(SQLITE_OK, sqlite3_prepare_v2(m_reader, sql.c_str(), -1, &stmt, nullptr)) << sql;
    // Stays as it is when the query gives no row, which keeps a missing row apart from a row whose
    // column is NULL.
    std::string result = "<none>";
    if (sqlite3_step(stmt) == SQLITE_ROW) {
      const auto* text = sqlite3_column_text(stmt, 0);
      result = text != nullptr ? reinterpret_cast<const char*>(text) : "<null>";
    }
    sqlite3_finalize(stmt);
    return result;
  }

  // Counts the rows of one id in the order ZrFileGroup, ZrFileInfo, ZrDatastoreObject,
  // ZrRefVectorMembership, ZrBase. A group with three keys in each of its two maps gives
  // "1,6,1,1,1".
  std::string rowsOf(int64_t id) {
    const std::string where = " WHERE id = " + std::to_string(id);
    return scalar("SELECT (SELECT count(*) FROM ZrFileGroup" + where + ") || ',' || (SELECT count(*) FROM ZrFileInfo" +
                  where + ") || ',' || (SELECT count(*) FROM ZrDatastoreObject" + where +
                  ") || ',' || (SELECT count(*) FROM ZrRefVectorMembership" + where +
                  ") || ',' || (SELECT count(*) FROM ZrBase" + where + ");");
  }

  // Every shredded row of the base id, each column but the id, in key
  // order: what two saves of one record under two ids must share.
  std::string shreddedRows(int64_t id) {
    std::string rows;
    for (const char* table : {"ZrFileGroup", "ZrFileInfo", "ZrDatastoreObject", "ZrRefVectorMembership"}) {
      // The two tables filled from maps can hold several rows for one id, so they are sorted by
      // context and key; without that, two equal sets of rows could compare as different. The
      // other two hold a single row per saved group.
      const std::string sql = std::string("SELECT * FROM ") + table + " WHERE id = " + std::to_string(id) +
                              (std::string(table) == "ZrFileInfo" || std::string(table) == "ZrRefVectorMembership"
                                   ? " ORDER BY field_context, field_name;"
                                   : ";");
      sqlite3_stmt* stmt = nullptr;
      EXPECT_EQ(SQLITE_OK, sqlite3_prepare_v2(m_reader, sql.c_str(), -1, &stmt, nullptr)) << sql;
      rows += table;
      while (sqlite3_step(stmt) == SQLITE_ROW) {
        rows += " [";
        // Starts at 1 to skip the id, the one column that must differ between the two saves being
        // compared. bucket_id is compared too, so both records have to lie in the same bucket.
        for (int column = 1; column < sqlite3_column_count(stmt); ++column) {
          const auto* text = sqlite3_column_text(stmt, column);
          rows += std::string(sqlite3_column_name(stmt, column)) + "=" +
                  (text != nullptr ? reinterpret_cast<const char*>(text) : "<null>") + ";";
        }
        rows += "]";
      }
      sqlite3_finalize(stmt);
      rows += "\n";
    }
    return rows;
  }

  zrtest::TempDir m_dir;
  std::unique_ptr<ZrXmlSchemaData> m_schemas;
  std::unique_ptr<ZrSqliteConnection> m_conn;
  sqlite3* m_reader = nullptr;
};

// Hostile map keys and values are stored as they stand, pruned entries are
// deleted exactly, and removing the record leaves the other record whole.
TEST_F(ZrSqliteInsertGeneratorTest, HostileKeysAreStoredPrunedAndDeletedExactly) {
  const std::vector<std::string> keys(std::begin(kHostileKeys), std::end(kHostileKeys));
  // A second record with the same content in the same bucket 7. The id alone tells its rows from
  // those of the record under test, so a delete that reached too far would change its counts.
  const int64_t other = addBase(L"/zr/7/1_1");
  save(fileGroup(keys), nullptr, L"/zr/7/1_1", other);
  const int64_t id = addBase(L"/zr/7/1_2");
  const ZrRecord first = fileGroup(keys);
  const Statements inserted = save(first, nullptr, L"/zr/7/1_2", id);

  // No previous version: replaces only, in type order, no row for the null entry.
  EXPECT_EQ(tablesOf(inserted), (std::vector<std::wstring>{
                                    L"+ZrFileGroup", L"+ZrFileInfo", L"+ZrFileInfo", L"+ZrFileInfo", L"+ZrFileInfo",
                                    L"+ZrFileInfo", L"+ZrFileInfo", L"+ZrDatastoreObject", L"+ZrRefVectorMembership"}));
  // Three keys in each of two maps make six ZrFileInfo rows; the null entry zz_null adds none.
  EXPECT_EQ(rowsOf(id), "1,6,1,1,1");
  const std::string mine = " WHERE id = " + std::to_string(id);
  EXPECT_EQ(scalar("SELECT group_concat(field_context || field_name, '|') FROM (SELECT * FROM ZrFileInfo" + mine +
                   " ORDER BY field_context, field_name);"),
            "global_map.*/|global_map.o'neil@x|global_map.x' OR '1'='1|local_map.*/|local_map.o'neil@x|"
            "local_map.x' OR '1'='1");
  // The doubled quote belongs to the SQL literal of this query; the stored key holds a single one,
  // as does the path that comes back.
  EXPECT_EQ(scalar("SELECT source_dsid FROM ZrFileInfo" + mine +
                   " AND field_name = 'o''neil@x' AND "
                   "field_context = 'global_map.';"),
            "/zr/7/o'neil@x");
  // Missing fields: defaults where the schema has one, else real NULLs.
  EXPECT_EQ(scalar("SELECT typeof(present_on_server) || typeof(source_dsid) || have_local_copy FROM ZrFileInfo" + mine +
                   " AND field_context = 'local_map.' LIMIT 1;"),
            "integernull0");
  // The expected text reads: typename "ZrFileGroup.", ch 5000000000, the comma, clch 0, "null" as
  // the type of d, f and fs together as 150, and bucket_id 7, taken from the path /zr/7/1_2.
  EXPECT_EQ(scalar("SELECT typename || ch || ',' || clch || typeof(d) || f || fs || bucket_id FROM "
                   "ZrDatastoreObject" +
                   mine + ";"),
            "ZrFileGroup.5000000000,0null1507");
  // over_quota was set and gives 1; mon_tmp was not set and gives 0.
  EXPECT_EQ(scalar("SELECT over_quota || mon_tmp FROM ZrFileGroup" + mine + ";"), "10");
  // The final 0 after the path is rm, which the membership leaves unset.
  EXPECT_EQ(scalar("SELECT field_context || field_name || '|' || vn || '|' || vp || rm FROM ZrRefVectorMembership" +
                   mine + ";"),
            "vm.x' OR '1'='1|o'neil@x|/zr/7/'quoted'0");

  // The next version drops "*/" from global_map and nulls "o'neil@x" in local_map.
  ZrRecord second = fileGroup(keys);
  ZrRecord global;
  ZrRecord local;
  ASSERT_TRUE(second.lookupField("global_map").getRecord(global));
  ASSERT_TRUE(second.lookupField("local_map").getRecord(local));
  ZrRecord prunedGlobal;
  setSub(prunedGlobal, "o'neil@x", fileInfo(true, L""));
  setSub(prunedGlobal, "x' OR '1'='1", fileInfo(true, L""));
  setSub(second, "global_map", prunedGlobal);
  // The field remains in the map with a null value. That has to count as a removed entry, just
  // like a field that is gone.
  local.getField("o'neil@x").setValue(ZrValue(), 0);
  setSub(second, "local_map", local);
  const Statements updated = save(second, &first, L"/zr/7/1_2", id);
  // Only the rows that change are written: the pruned and nulled entries go,
  // the two global entries lose their source; the group's own rows, the
  // local entries left as they were and the membership stay untouched.
  EXPECT_EQ(tablesOf(updated),
            (std::vector<std::wstring>{L"-ZrFileInfo", L"+ZrFileInfo", L"+ZrFileInfo", L"-ZrFileInfo"}));
  ASSERT_EQ(updated[0]->kind(), ZrSqliteWriteStatement::kDelete);
  EXPECT_EQ(updated[0]->sql(),
            "DELETE FROM `ZrFileInfo` WHERE id = ?1 AND bucket_id = ?2 AND field_context = ?3 AND field_name = ?4;");
  ASSERT_EQ(updated[0]->parameters().size(), 4u);
  // The key arrives as the bound value of ?4, exactly as it stands in the map, and does not appear
  // in the SQL text.
  EXPECT_EQ(updated[0]->parameters()[3].text(), "*/");
  EXPECT_EQ(updated[0]->recordId(), ZrSqliteWriteStatement::kNoRecordId);
  EXPECT_EQ(rowsOf(id), "1,4,1,1,1");
  EXPECT_EQ(scalar("SELECT group_concat(field_context || field_name, '|') FROM (SELECT * FROM ZrFileInfo" + mine +
                   " ORDER BY field_context, field_name);"),
            "global_map.o'neil@x|global_map.x' OR '1'='1|local_map.*/|local_map.x' OR '1'='1");
  EXPECT_EQ(rowsOf(other), "1,6,1,1,1");

  Statements removed;
  // Deleting a whole record takes one statement per map, not one per entry: the two ZrFileInfo
  // deletes are for global_map and local_map. The ZrBase row goes last.
  ZrSqliteDeleteGenerator(set()).generateDelete(second, ZrPath(L"/zr/7/1_2"), id, removed);
  EXPECT_EQ(tablesOf(removed),
            (std::vector<std::wstring>{L"-ZrFileGroup", L"-ZrFileInfo", L"-ZrFileInfo", L"-ZrDatastoreObject",
                                       L"-ZrRefVectorMembership", L"-ZrBase"}));
  ASSERT_EQ(DBS_SUCCESS, m_conn->executeWriteStatements(removed));
  EXPECT_EQ(rowsOf(id), "0,0,0,0,0");
  EXPECT_EQ(rowsOf(other), "1,6,1,1,1");
}

// A row that changed is written as its changed columns alone, and ends as a
// whole save would leave it; a row the stored version names but the table
// lacks is written whole.
TEST_F(ZrSqliteInsertGeneratorTest, ChangedRowsUpdateTheirChangedColumnsAndMissingRowsAreWrittenWhole) {
  const std::vector<std::string> keys = {"a", "b"};
  // A version with another change id whose global entry "a" left the service.
  const auto nextVersion = [&](const ZrRecord& from, int64_t ch, bool present) {
    // Works on a copy, because the version passed in is later handed to save() as the previous one
    // and must still match what the table holds.
    ZrRecord next(from);
    ZrRecordAccess::setInt64(next, "ch", ch, 0);
    ZrRecord global;
    EXPECT_TRUE(next.lookupField("global_map").getRecord(global));
    // The source is the same path fileGroup() gives entry "a", so present_on_server is the one
    // column of that row that can change. Entry "b" is left alone.
    setSub(global, "a", fileInfo(present, L"/zr/7/a"));
    setSub(next, "global_map", global);
    return next;
  };
  const int64_t id = addBase(L"/zr/7/1_3");
  const ZrRecord first = fileGroup(keys);
  save(first, nullptr, L"/zr/7/1_3", id);

  const ZrRecord second = nextVersion(first, 5000000001, false);
  const Statements updated = save(second, &first, L"/zr/7/1_3", id);
  EXPECT_EQ(tablesOf(updated), (std::vector<std::wstring>{L"+ZrFileInfo", L"+ZrDatastoreObject"}));
  // One changed column each: present_on_server in the ZrFileInfo row and ch in the
  // ZrDatastoreObject row.
  for (const auto& statement : updated) EXPECT_EQ(statement->changedValues().size(), 1u) << statement->sql();
  // The same version saved under a fresh id with no previous one serves as the reference. Both
  // paths lie in bucket 7, so apart from the id the rows must be equal.
  const int64_t whole = addBase(L"/zr/7/1_4");
  save(second, nullptr, L"/zr/7/1_4", whole);
  EXPECT_EQ(shreddedRows(id), shreddedRows(whole));
  EXPECT_EQ(scalar("SELECT present_on_server FROM ZrFileInfo WHERE id = " + std::to_string(id) +
                   " AND field_context = 'global_map.' AND field_name = 'a';"),
            "0");

  // The row of global_map "a" gone behind the stored version's back.
  ASSERT_EQ(DBS_SUCCESS, m_conn->executeStatements("DELETE FROM ZrFileInfo WHERE id = " + std::to_string(id) +
                                                   " AND field_context = 'global_map.' AND field_name = 'a';"));
  // Against the second version just one column of "a" differs, but the table no longer has that
  // row, so updating the column alone would change nothing.
  const ZrRecord third = nextVersion(second, 5000000002, true);
  const Statements rewritten = save(third, &second, L"/zr/7/1_3", id);
  // The generator gets the schemas and the two versions, not the connection, so it cannot know
  // that the row is gone and lists the same tables as before. Writing the whole row instead is up
  // to the execution of the statements.
  EXPECT_EQ(tablesOf(rewritten), (std::vector<std::wstring>{L"+ZrFileInfo", L"+ZrDatastoreObject"}));
  const int64_t wholeThird = addBase(L"/zr/7/1_5");
  save(third, nullptr, L"/zr/7/1_5", wholeThird);
  EXPECT_EQ(shreddedRows(id), shreddedRows(wholeThird));
  // Two keys in each of two maps: the lost row is back, and none is doubled.
  EXPECT_EQ(rowsOf(id), "1,4,1,1,1");
}

TEST_F(ZrSqliteInsertGeneratorTest, DeleteStatementsOfTheWorkedExample) {
  Statements out;
  // The group has no real map entries, yet both maps still get their delete, since a delete covers
  // all rows of the id in the table. The returned statement carries the SQL of all six joined in
  // order, while out receives them one by one.
  const ZrSqliteStatement all =
      ZrSqliteDeleteGenerator(set()).generateDelete(fileGroup({}), ZrPath(L"/zr/7/1_42"), 42, out);
  ASSERT_EQ(out.size(), 6u);
  const std::string narrowed = " WHERE id = ?1 AND bucket_id = ?2;";
  const std::vector<std::string> expected = {"DELETE FROM `ZrFileGroup`" + narrowed,
                                             "DELETE FROM `ZrFileInfo`" + narrowed,
                                             "DELETE FROM `ZrFileInfo`" + narrowed,
                                             "DELETE FROM `ZrDatastoreObject`" + narrowed,
                                             "DELETE FROM `ZrRefVectorMembership`" + narrowed,
                                             "DELETE FROM `ZrBase` WHERE id = ?1;"};
  std::string joined;
  for (size_t i = 0; i < out.size(); ++i) {
    EXPECT_EQ(out[i]->sql(), expected[i]);
    joined += expected[i];
    const std::vector<ZrSqliteParameter>& parameters = out[i]->parameters();
    // The table deletes bind id 42 and bucket 7; the last one, for ZrBase, binds the id alone.
    ASSERT_EQ(parameters.size(), i + 1 < out.size() ? 2u : 1u);
    EXPECT_EQ(parameters[0].number(), 42);
    if (parameters.size() > 1) {
      EXPECT_EQ(parameters[1].number(), 7);
    }
  }
  // In these cases a delete restricted by the id alone carries the record id, while one that also
  // names the bucket carries kNoRecordId. The unbucketed delete below therefore reports 3.
  EXPECT_EQ(out.back()->recordId(), 42);
  EXPECT_EQ(out.front()->recordId(), ZrSqliteWriteStatement::kNoRecordId);
  EXPECT_EQ(all.sql(), joined);

  // Outside a bucket the table deletes restrict by id only.
  Statements unbucketed;
  ZrSqliteDeleteGenerator(set()).generateDelete(typed(L"ZrDatastoreObject"), ZrPath(L"/elsewhere"), 3, unbucketed);
  // The plain type lacks the file group's own table and its two maps, so three of the six deletes
  // remain.
  ASSERT_EQ(unbucketed.size(), 3u);
  EXPECT_EQ(unbucketed[0]->sql(), "DELETE FROM `ZrDatastoreObject` WHERE id = ?1;");
  EXPECT_EQ(unbucketed[0]->recordId(), 3);

  // A file cache record lives in ZrBase only.
  Statements cache;
  ZrSqliteDeleteGenerator(set()).generateDelete(typed(L"ZrFileCacheRecord"), ZrPath(L"/zr/7/1_42"), 42, cache);
  EXPECT_EQ(tablesOf(cache), std::vector<std::wstring>{L"-ZrBase"});
}

TEST_F(ZrSqliteInsertGeneratorTest, RecordsThatCannotBeShreddedFailTheWholeOperation) {
  // An int field holding an unsigned value.
  ZrRecord wrongKind = typed(L"ZrDatastoreObject");
  ZrRecordAccess::setInt32(wrongKind, "ch", 5, 0);
  // A map entry of another type than the map's.
  ZrRecord wrongEntry = typed(L"ZrDatastoreObject");
  ZrRecord vm;
  // The map vm holds ZrRefVectorMembership entries, as fileGroup() builds it, so a ZrFileInfo
  // under it does not fit the schema.
  setSub(vm, "k", typed(L"ZrFileInfo"));
  setSub(wrongEntry, "vm", vm);
  int refused = 0;
  for (const ZrRecord* record : {&wrongKind, &wrongEntry}) {
    Statements out;
    try {
      ZrSqliteInsertGenerator(set()).generateInsert(*record, nullptr, ZrPath(L"/zr/7/1_1"), 1, out);
      // Reached when generateInsert returns normally. The failure is recorded without ending the
      // loop, so the second record is still tried.
      ADD_FAILURE() << "shredded " << record->getObjectTypePath();
    } catch (const ZrSqliteException& e) {
      // The comparison is exact, including the space at the end of the message.
      EXPECT_EQ(e.message(), L"Sqlite insert generateType failed ");
      ++refused;
    }
  }
  EXPECT_EQ(refused, 2);

  // A path outside any bucket has no bucket id to store.
  Statements out;
  // Inserting is stricter than deleting here: a delete can leave out the bucket condition, as the
  // test above shows, but the row to insert has a bucket_id column to fill. The error is a
  // ZrDsIdException, not a ZrSqliteException.
  EXPECT_THROW(ZrSqliteInsertGenerator(set()).generateInsert(typed(L"ZrDatastoreObject"), nullptr,
                                                             ZrPath(L"/elsewhere"), 1, out),
               ZrDsIdException);
  // Row id 0 would delete every row of the tables.
  EXPECT_THROW(ZrSqliteDeleteGenerator(set()).generateDelete(typed(L"ZrDatastoreObject"), ZrPath(L"/zr/7/1_1"), 0, out),
               ZrSqliteException);
}

// Values are bound as they stand (quotes and all); a missing field takes
// its default, or NULL without one.
TEST(ZrSqliteInsertGeneratorValuesTest, ValuesAreUnescapedAndMissingOnesTakeDefaultsOrNull) {
  auto set = std::make_shared<ZrRecordSchemaSet>();
  set->setBaseTypeName(L"ZrThing");
  auto thing = std::make_unique<ZrRecordSchema>(ZrObjectType(L"ZrThing"));
  thing->setShred(true);
  // An empty default means that the field has none. Of the two such fields, n stays unset in the
  // record and must become NULL, while q is given a value.
  const struct {
    const wchar_t* name;
    uint8_t type;
    const wchar_t* def;
  } fields[] = {{L"b", ZrFieldSchema::kBool, L"true"},  {L"c", ZrFieldSchema::kBool, L"false"},
                {L"n", ZrFieldSchema::kInt, L""},       {L"q", ZrFieldSchema::kString, L""},
                {L"s", ZrFieldSchema::kString, L"'d'"}, {L"u", ZrFieldSchema::kUint, L"7"}};
  for (const auto& f : fields) {
    auto field = std::make_unique<ZrFieldSchema>(f.name, f.type);
    // Shredding is switched on for each field as well as for the record type above.
    field->setShred(true);
    field->setDefaultValue(f.def);
    thing->addField(std::move(field));
  }
  set->add(std::move(thing));

  ZrRecord record = typed(L"ZrThing");
  // The value contains quotes that look like SQL quoting already; they must come through
  // unchanged, neither stripped nor doubled again.
  ZrRecordAccess::setString(record, "q", L"'it''s'", 0);
  Statements out;
  // A path outside every bucket is accepted here because this schema has no bucket_id column.
  ZrSqliteInsertGenerator(set).generateInsert(record, nullptr, ZrPath(L"/anywhere"), 9, out);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0]->sql(), "REPLACE INTO `ZrThing` (id, b, c, n, q, s, u) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7);");
  // In column order: id 9, b "true" as 1, c "false" as 0, n without a default as NULL, q as set, s
  // with the quotes of its default kept, and u as 7.
  EXPECT_EQ(out[0]->values(), (std::vector<std::string>{"9", "1", "0", "NULL", "'it''s'", "'d'", "7"}));
  // Index 3 is n. isNull is checked separately because values() shows a NULL as the text "NULL",
  // which a string could also hold.
  for (size_t i = 0; i < out[0]->values().size(); ++i) EXPECT_EQ(out[0]->isNull(i), i == 3) << i;
}

}  // namespace
}  // namespace zrsqliteinsertgenerator_test
