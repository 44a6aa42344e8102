#pragma once
// ZrSqliteCreateGenerator: turns a schema set into the DDL script that
// creates the base table ZrBase and one table per shredded record schema,
// with the schema's indexes and the per-bucket indexes. Every table, column
// and index name comes from the schema and must be a plain SQL identifier;
// anything else is refused with ZrSqliteSchemaException.
//
// Created per use on the calling thread; the schema set is read-only.

#include <memory>

class ZrRecordSchemaSet;
class ZrSqliteStatement;

class ZrSqliteCreateGenerator {
 public:
  explicit ZrSqliteCreateGenerator(std::shared_ptr<const ZrRecordSchemaSet> schemas);
  ~ZrSqliteCreateGenerator();

  // The whole script as one statement (run as a script by the connection).
  ZrSqliteStatement generateCreateStatement() const;

 private:
  std::shared_ptr<const ZrRecordSchemaSet> m_schemas;
};
