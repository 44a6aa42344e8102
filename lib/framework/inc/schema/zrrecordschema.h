#pragma once
// ZrRecordSchema: which fields of one record type are shredded out of the
// stored record into typed columns of a table of their own, and which
// indexes cover those columns. Its name is the most-derived name of its
// type. A schema is a sub-record schema when the schema set's base type is
// not in its type path: its rows are map entries or nested records.
//
// fromElement reads one "record_schema" element; the schema set readers
// (the SQLite schema data and the process-wide schema manager) share it.
// A finished schema is only read; any thread may read it.

#include <map>
#include <memory>
#include <string>

#include "record/zrobjecttype.h"
#include "schema/zrfieldschema.h"
#include "schema/zrindexschema.h"
#include "text/zrunicode.h"

class ZrConfigElement;

class ZrRecordSchema {
 public:
  using FieldMap = std::map<std::wstring, std::unique_ptr<ZrFieldSchema>, zr::Utf16Less>;
  using IndexMap = std::map<std::wstring, std::unique_ptr<ZrIndexSchema>, zr::Utf16Less>;

  explicit ZrRecordSchema(const ZrObjectType& type) : m_type(type) {}
  ZrRecordSchema(const ZrRecordSchema&) = delete;
  ZrRecordSchema& operator=(const ZrRecordSchema&) = delete;

  // Reads a "record_schema" element: its "type", its "field" and "index"
  // children. An unknown field type or a bad default throws
  // ZrConfigElementException for the element; an index over a field that is
  // missing or not shredded throws ZrRecordSchemaException (2).
  static std::unique_ptr<ZrRecordSchema> fromElement(ZrConfigElement& element, const std::wstring& baseTypeName);

  const ZrObjectType& type() const { return m_type; }
  const std::wstring& name() const { return m_type.getName(); }

  // The type has a table of its own.
  bool shred() const { return m_shred; }
  void setShred(bool shred) { m_shred = shred; }
  // Rows of the table are sub-records (they carry field_context, field_name).
  bool subrecord() const { return m_subrecord; }
  void setSubrecord(bool subrecord) { m_subrecord = subrecord; }

  const FieldMap& fields() const { return m_fields; }
  const IndexMap& indexes() const { return m_indexes; }
  // The field or index of that name, or null.
  const ZrFieldSchema* field(const std::wstring& name) const;
  const ZrIndexSchema* index(const std::wstring& name) const;
  // Adding a name that is present replaces the earlier entry.
  void addField(std::unique_ptr<ZrFieldSchema> field);
  void addIndex(std::unique_ptr<ZrIndexSchema> index);

 private:
  ZrObjectType m_type;
  bool m_shred = false;
  bool m_subrecord = false;
  FieldMap m_fields;
  IndexMap m_indexes;
};
