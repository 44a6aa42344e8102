#pragma once
// ZrRecordSchemaSet: the record schemas of one SQLite database, by type
// name, with the base type every table derives from and whether the tables
// are kept per bucket. The schema data builds it; the database and its SQL
// generators share it through shared pointers, read-only.
//
// Thread safety: filled on one thread, then only read; any thread may read.

#include <map>
#include <memory>
#include <string>

#include "text/zrunicode.h"

class ZrRecordSchema;

class ZrRecordSchemaSet {
 public:
  using SchemaMap = std::map<std::wstring, std::unique_ptr<ZrRecordSchema>, zr::Utf16Less>;

  ZrRecordSchemaSet();
  ZrRecordSchemaSet(const ZrRecordSchemaSet&) = delete;
  ZrRecordSchemaSet& operator=(const ZrRecordSchemaSet&) = delete;
  ~ZrRecordSchemaSet();

  // The schema of that most-derived type name, or null.
  const ZrRecordSchema* lookup(const std::wstring& typeName) const;
  // Keeps the first schema of a name: false (and the schema dropped) when
  // the name is taken already.
  bool add(std::unique_ptr<ZrRecordSchema> schema);
  // Ordered by type name in UTF-16 order.
  const SchemaMap& schemas() const { return m_schemas; }

  const std::wstring& baseTypeName() const { return m_baseTypeName; }
  void setBaseTypeName(std::wstring name) { m_baseTypeName = std::move(name); }
  bool useBucketIndex() const { return m_useBucketIndex; }
  void setUseBucketIndex(bool use) { m_useBucketIndex = use; }

 private:
  SchemaMap m_schemas;
  std::wstring m_baseTypeName;
  bool m_useBucketIndex = false;
};
