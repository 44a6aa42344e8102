#pragma once
// ZrSqliteColumnUpgrade: brings the shredded tables of an existing SQLite
// store to the columns its record schemas name, as the store opens. A file
// written by a program whose schemas shredded fewer fields lacks their
// columns: each is added, the creation script then builds the indexes over
// them, and every record with a row in a table that gained a column is
// shredded again from its stored bytes, so that the new columns hold what
// the records say. All of it runs in one transaction of the write
// connection: a crash or a failure leaves the file as it was, and the next
// open starts again. A table the file lacks is created by the script, empty,
// as in a new file.
//
// A record whose stored bytes are damaged (ZrSqliteRecordChecksum) or do not
// parse, or whose fields the schemas cannot shred, keeps the rows it had,
// the new columns NULL; it is logged and counted, and the upgrade goes on.
//
// Used by ZrSqliteDatabase::open on its write connection before anything
// else uses the store; one thread.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "db/zrdatabasestatus.h"

class ZrException;
class ZrLogger;
class ZrPath;
class ZrRecordSchemaSet;
class ZrSqliteConnection;

class ZrSqliteColumnUpgrade {
 public:
  // A column of the schemas that an existing table lacks.
  struct Column {
    std::wstring table;
    std::wstring name;
    // The column's SQL type ("INTEGER" or "TEXT").
    const wchar_t* sqlType;
  };

  ZrSqliteColumnUpgrade(std::shared_ptr<const ZrRecordSchemaSet> schemas, ZrLogger* log);
  ~ZrSqliteColumnUpgrade();
  ZrSqliteColumnUpgrade(const ZrSqliteColumnUpgrade&) = delete;
  ZrSqliteColumnUpgrade& operator=(const ZrSqliteColumnUpgrade&) = delete;

  // The columns the existing tables of the connection's file lack, by table
  // and column name. Throws ZrSqliteException when the file cannot be read.
  std::vector<Column> missingColumns(ZrSqliteConnection& connection) const;

  // Runs the creation script on the connection, within the upgrade above
  // when columns are missing. 0, or the first failing status (the
  // transaction rolled back). storeName is for the log lines.
  ZrDatabaseStatus createTables(ZrSqliteConnection& connection, const std::string& script,
                                const std::wstring& storeName);

  // What the last createTables did: the records shredded again, and those
  // left as they were because their bytes were damaged.
  int64_t reshredded() const { return m_reshredded; }
  int64_t skipped() const { return m_skipped; }

 private:
  ZrDatabaseStatus upgrade(ZrSqliteConnection& connection, const std::string& script,
                           const std::vector<Column>& missing);
  // Shreds again the records with a row in one of the tables.
  ZrDatabaseStatus reshred(ZrSqliteConnection& connection, const std::vector<std::wstring>& tables);
  // Logs and counts a record whose rows stay as they were.
  void skipDamaged(const ZrPath& key, const ZrException& e);

  const std::shared_ptr<const ZrRecordSchemaSet> m_schemas;
  ZrLogger* const m_log;
  int64_t m_reshredded = 0;
  int64_t m_skipped = 0;
};
