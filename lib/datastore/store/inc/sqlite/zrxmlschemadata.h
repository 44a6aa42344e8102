#pragma once
// ZrXmlSchemaData: reads one record-schema document (root element with a
// "record_schemas" child, as in ZrDefaultRecordSchemas) into the schema set
// a SQLite database and its SQL generators share. The document names its
// own base type; the first of two schemas of one type is kept.
//
// Construction throws when the document is unusable: a missing
// "record_schemas" element, an unknown field type or a bad default
// (ZrConfigElementException), an index over a missing or unshredded field
// or a map entry of a type with no schema (ZrRecordSchemaException).
// Parse errors are logged and leave an empty document.
//
// Thread safety: built on one thread; the schema set is read-only after.

#include <memory>
#include <string>

class ZrRecordSchemaSet;

class ZrXmlSchemaData {
 public:
  explicit ZrXmlSchemaData(const std::wstring& xmlText);
  ZrXmlSchemaData(const ZrXmlSchemaData&) = delete;
  ZrXmlSchemaData& operator=(const ZrXmlSchemaData&) = delete;
  ~ZrXmlSchemaData();

  const std::wstring& text() const { return m_text; }
  const std::shared_ptr<const ZrRecordSchemaSet>& schemaSet() const { return m_schemaSet; }

 private:
  std::wstring m_text;
  std::shared_ptr<const ZrRecordSchemaSet> m_schemaSet;
};
