/*
 * Checks the SQL script that ZrSqliteCreateGenerator makes from a set of record schemas. The sets
 * come either from the built-in schema documents, parsed by ZrXmlSchemaData, or from small ones
 * put together by hand with schema() and field(). Most results are compared as exact text; the
 * datastore script is also run on a real database, whose indexes are then read back from SQLite's
 * own catalog. The last test feeds in names and a field kind that must be refused with an
 * exception.
 */
#include "sqlite/zrsqlitecreategenerator.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <map>
#include <memory>
#include <string>

#include "schema/zrdefaultrecordschemas.h"
#include "schema/zrfieldschema.h"
#include "schema/zrindexschema.h"
#include "schema/zrrecordschema.h"
#include "sqlite/zrrecordschemaset.h"
#include "sqlite/zrsqliteconnection.h"
#include "sqlite/zrsqliteexception.h"
#include "sqlite/zrsqlitestatement.h"
#include "sqlite/zrxmlschemadata.h"
#include "test_support/zrtempdir.h"

namespace zrsqlitecreategenerator_test {
namespace {

constexpr int32_t kOpenFlags = 6;  // read-write, create

// Start of each script compared in full below. It has no trailing space because each statement the
// generator adds begins with one, so the spacing is part of the comparison.
const std::string kBaseSql =
    "CREATE TABLE IF NOT EXISTS ZrBase (id INTEGER PRIMARY KEY AUTOINCREMENT,p TEXT NOT NULL,data BLOB NOT NULL,"
    "zr_sum INTEGER);"
    "CREATE UNIQUE INDEX IF NOT EXISTS idx_p ON ZrBase(p);";

// Takes a schema document the whole way: parsed into a schema set, handed to the generator and
// returned as SQL text.
std::string scriptOf(const std::wstring& document) {
  const ZrXmlSchemaData data(document);
  return ZrSqliteCreateGenerator(data.schemaSet()).generateCreateStatement().sql();
}

// Shredding is switched on because a type without it gets no table. The subrecord flag decides the
// key: id alone for a record, or id, field_context and field_name for a sub-record.
std::unique_ptr<ZrRecordSchema> schema(const std::wstring& type, bool subrecord) {
  auto result = std::make_unique<ZrRecordSchema>(ZrObjectType(type));
  result->setShred(true);
  result->setSubrecord(subrecord);
  return result;
}

std::unique_ptr<ZrFieldSchema> field(const std::wstring& name, uint8_t type) {
  auto result = std::make_unique<ZrFieldSchema>(name, type);
  result->setShred(true);
  return result;
}

TEST(ZrSqliteCreateGeneratorTest, EmptyAndSyncEngineSchemasGiveTheirScripts) {
  // The file cache document adds no shredded table, so its script is the base part and nothing
  // more.
  EXPECT_EQ(scriptOf(ZrDefaultRecordSchemas::fileCacheDatabase()), kBaseSql);
  EXPECT_EQ(scriptOf(ZrDefaultRecordSchemas::syncEngineDatabase()),
            kBaseSql +
                " CREATE TABLE IF NOT EXISTS ZrFsInfo ( id INTEGER NOT NULL, `dsid` TEXT, `fs_id` INTEGER, "
                "`reco_chid` INTEGER, PRIMARY KEY(id));"
                " CREATE UNIQUE INDEX IF NOT EXISTS idx_dsid ON ZrFsInfo(`dsid`);"
                " CREATE INDEX IF NOT EXISTS idx_fs_id ON ZrFsInfo(`fs_id`);"
                " CREATE INDEX IF NOT EXISTS idx_reco_chid ON ZrFsInfo(`reco_chid`);");
}

// The datastore schema runs on SQLite and yields the documented indexes.
TEST(ZrSqliteCreateGeneratorTest, DatastoreSchemaCreatesItsTablesAndIndexes) {
  zrtest::TempDir dir;
  const std::string script = scriptOf(ZrDefaultRecordSchemas::localVolumeDatabase());
  {
    // The inner block destroys this connection before the file is opened again below for reading.
    ZrSqliteConnection conn(kOpenFlags, L"write", dir.wpath("db"), L"default_db.sqlite");
    conn.open();
    ASSERT_EQ(DBS_SUCCESS, conn.executeStatements(script));
    // Running it again changes nothing.
    ASSERT_EQ(DBS_SUCCESS, conn.executeStatements(script));
  }

  sqlite3* db = nullptr;
  // Opened through the SQLite API directly, because ZrSqliteConnection delivers query results as
  // records and this check needs plain text columns.
  ASSERT_EQ(SQLITE_OK, sqlite3_open_v2(dir.path("db/default_db.sqlite").c_str(), &db, SQLITE_OPEN_READONLY, nullptr));
  std::map<std::string, std::string> indexes;  // "table.index" -> columns
  sqlite3_stmt* stmt = nullptr;
  // The test on m.sql leaves out the indexes SQLite builds itself for primary keys, which have no
  // SQL text. The inner ORDER BY seqno keeps the columns in index order, so bucket_id,d,typename
  // differs from the same columns in another order.
  ASSERT_EQ(SQLITE_OK, sqlite3_prepare_v2(db,
                                          "SELECT m.tbl_name || '.' || m.name, (SELECT group_concat(name, ',') FROM "
                                          "(SELECT name FROM pragma_index_info(m.name) ORDER BY seqno)) FROM "
                                          "sqlite_master m WHERE m.type = 'index' AND m.sql IS NOT NULL;",
                                          -1, &stmt, nullptr));
  while (sqlite3_step(stmt) == SQLITE_ROW) {
    // SQLite owns the returned text only until the next step, so it is copied into the map's
    // strings at once.
    indexes[reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0))] =
        reinterpret_cast<const char*>(sqlite3_column_text(stmt, 1));
  }
  sqlite3_finalize(stmt);
  sqlite3_close(db);

  // The whole map is compared, so an extra index fails the test just as a missing one does.
  // ZrPermissionsSet has no index of its own and gets both idx_b_fc_ and idx_b_fn_fc_; ZrFileInfo
  // and ZrRefVectorMembership have their own and get only the second.
  const std::map<std::string, std::string> expected = {
      {"ZrBase.idx_p", "p"},
      {"ZrCollection.idx_b_ZrCollection", "bucket_id"},
      {"ZrDatastoreObject.idx_b_d_tn", "bucket_id,d,typename"},
      {"ZrDatastoreObject.idx_b_fs_f", "bucket_id,fs,f"},
      {"ZrDatastoreObject.idx_clch", "clch"},
      {"ZrDatastoreObject.idx_dn", "dn"},
      {"ZrDatastoreObject.idx_user_ch", "bucket_id,ch"},
      {"ZrFileGroup.idx_b_mon_tmp", "bucket_id,mon_tmp"},
      {"ZrFileGroup.idx_b_over_quota", "bucket_id,over_quota"},
      {"ZrFileGroup.idx_shrf_over_quota", "shrf_over_quota"},
      {"ZrFileInfo.idx_b_ps_lc_src", "bucket_id,field_context,present_on_server,have_local_copy,source_dsid"},
      {"ZrFileInfo.idx_dl", "field_context,download_requested"},
      {"ZrFileInfo.idx_lc", "field_context,have_local_copy"},
      {"ZrFileInfo.idx_locked_by_user", "field_context,locked_by_user"},
      {"ZrFileInfo.idx_ps_lc_dl", "field_context,present_on_server,have_local_copy,download_requested"},
      {"ZrFileInfo.idx_ps_lc_src", "field_context,present_on_server,have_local_copy,source_dsid"},
      {"ZrFileInfo.idx_res_dl_requested", "field_context,res_dl_requested"},
      {"ZrFileInfo.idx_b_fn_fc_ZrFileInfo", "bucket_id,field_name,field_context"},
      {"ZrPermissionsSet.idx_b_fc_ZrPermissionsSet", "bucket_id,field_context"},
      {"ZrPermissionsSet.idx_b_fn_fc_ZrPermissionsSet", "bucket_id,field_name,field_context"},
      {"ZrRefVectorMembership.idx_b_rm_orph", "bucket_id,field_context,field_name,rm,orphan"},
      {"ZrRefVectorMembership.idx_b_vn_rm", "bucket_id,field_context,vn"},
      {"ZrRefVectorMembership.idx_b_vp_vn_rm", "bucket_id,field_context,vp,vn,rm"},
      {"ZrRefVectorMembership.idx_b_fn_fc_ZrRefVectorMembership", "bucket_id,field_name,field_context"},
  };
  EXPECT_EQ(indexes, expected);
  // Looks for one complete sub-record table in the script. Its key has three parts, so one id can
  // have several rows that differ in context or field name.
  EXPECT_NE(script.find(" CREATE TABLE IF NOT EXISTS ZrFileInfo ( id INTEGER NOT NULL, bucket_id INTEGER, "
                        "field_context TEXT NOT NULL, field_name TEXT NOT NULL, `download_requested` INTEGER, "
                        "`have_local_copy` INTEGER, `locked_by_user` INTEGER, `present_on_server` INTEGER, "
                        "`res_dl_requested` INTEGER, `source_dsid` TEXT, PRIMARY KEY(id, field_context, field_name));"),
            std::string::npos)
      << script;
}

TEST(ZrSqliteCreateGeneratorTest, BucketIndexesAndSpecialIndexes) {
  auto set = std::make_shared<ZrRecordSchemaSet>();
  set->setUseBucketIndex(true);
  set->setBaseTypeName(L"ZrDatastoreObject");
  // The type path has two parts, and the table is named after the first, ZrPlain.
  auto plain = schema(L"ZrPlain.ZrDatastoreObject", false);
  plain->addField(field(L"n", ZrFieldSchema::kInt));
  auto special = std::make_unique<ZrIndexSchema>(L"idx_special");
  // A special index keeps just the columns it was given, here `n`. The ordinary idx_v below gets
  // bucket_id, field_context and field_name put in front of its own column.
  special->setSpecial(true);
  special->addField(L"n");
  plain->addIndex(std::move(special));
  set->add(std::move(plain));
  // A user index over a sub-record table drops the idx_b_fc_ index.
  auto sub = schema(L"ZrSub", true);
  sub->addField(field(L"v", ZrFieldSchema::kString));
  auto user = std::make_unique<ZrIndexSchema>(L"idx_v");
  user->addField(L"v");
  sub->addIndex(std::move(user));
  set->add(std::move(sub));
  auto hidden = schema(L"ZrHidden", false);
  // Undoes what schema() switched on. ZrHidden must then be absent from the script, which the
  // exact comparison below shows.
  hidden->setShred(false);
  set->add(std::move(hidden));

  // Tables come out in the order they were added, each followed at once by its indexes, with the
  // generated bucket indexes after the declared ones.
  EXPECT_EQ(ZrSqliteCreateGenerator(set).generateCreateStatement().sql(),
            kBaseSql +
                " CREATE TABLE IF NOT EXISTS ZrPlain ( id INTEGER NOT NULL, bucket_id INTEGER, `n` INTEGER, "
                "PRIMARY KEY(id)); CREATE INDEX IF NOT EXISTS idx_special ON ZrPlain(`n`);"
                " CREATE INDEX IF NOT EXISTS idx_b_ZrPlain ON ZrPlain(bucket_id);"
                " CREATE TABLE IF NOT EXISTS ZrSub ( id INTEGER NOT NULL, bucket_id INTEGER, field_context TEXT NOT "
                "NULL, field_name TEXT NOT NULL, `v` TEXT, PRIMARY KEY(id, field_context, field_name));"
                " CREATE INDEX IF NOT EXISTS idx_v ON ZrSub(`bucket_id`, `field_context`, `field_name`, `v`);"
                " CREATE INDEX IF NOT EXISTS idx_b_fn_fc_ZrSub ON ZrSub(bucket_id, field_name, field_context);");
}

// Names that are not plain identifiers, and a field kind without a column
// type, are refused before any SQL is made.
TEST(ZrSqliteCreateGeneratorTest, UnusableSchemasThrow) {
  // One schema per case, with a single field. An empty index name means that no index is added,
  // and message is a part of the text the exception must carry.
  struct Case {
    std::wstring type;
    std::wstring field;
    uint8_t kind;
    std::wstring index;
    std::wstring message;
  };
  // Each case has one bad item and the rest is valid, so the message shows which check refused it.
  // In the first, the backtick would close the quoted column name and let the rest run as SQL.
  const Case cases[] = {
      {L"ZrOk", L"x` INTEGER); DROP TABLE ZrBase; --", ZrFieldSchema::kInt, L"", L"column"},
      {L"Zr Bad", L"n", ZrFieldSchema::kInt, L"", L"table"},
      {L"ZrOk", L"n", ZrFieldSchema::kInt, L"idx_n; DROP TABLE ZrBase", L"index"},
      {L"ZrOk", L"n", 7, L"", L"Schema item type was not recognized "},
  };
  int refused = 0;
  for (const Case& c : cases) {
    auto set = std::make_shared<ZrRecordSchemaSet>();
    auto table = schema(c.type, false);
    table->addField(field(c.field, c.kind));
    if (!c.index.empty()) {
      auto index = std::make_unique<ZrIndexSchema>(c.index);
      index->addField(c.field);
      table->addIndex(std::move(index));
    }
    // The set takes ownership of the table, so the index has to be added before this.
    set->add(std::move(table));
    try {
      ZrSqliteCreateGenerator(set).generateCreateStatement();
      ADD_FAILURE() << "accepted " << c.message;
    } catch (const ZrSqliteSchemaException& e) {
      // Only ZrSqliteSchemaException is caught; another type would leave the loop and fail the
      // test.
      EXPECT_NE(e.message().find(c.message), std::wstring::npos) << e.message();
      ++refused;
    }
  }
  // Must equal the number of cases above, so adding a case means raising it.
  EXPECT_EQ(refused, 4);
}

}  // namespace
}  // namespace zrsqlitecreategenerator_test
