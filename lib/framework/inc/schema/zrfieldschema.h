#pragma once
// ZrFieldSchema: one field of a record schema: its name, its value kind
// (1 int, 2 uint, 3 bool, 4 string, 5 record, 6 path), whether it is
// shredded into a column (or, for records, into rows of the sub-record's
// table), whether a record field is a map of sub-records, its default text
// and, for record fields only, the sub-record type.
//
// Built once while a schema is read and then only read; any thread may read
// a finished schema.

#include <cstdint>
#include <string>

#include "record/zrobjecttype.h"

class ZrFieldSchema {
 public:
  // Field kinds, the value kinds of records.
  enum Type : uint8_t { kInt = 1, kUint = 2, kBool = 3, kString = 4, kRecord = 5, kPath = 6 };

  ZrFieldSchema(std::wstring name, uint8_t type) : m_name(std::move(name)), m_type(type) {}

  const std::wstring& name() const { return m_name; }
  uint8_t type() const { return m_type; }

  bool shred() const { return m_shred; }
  void setShred(bool shred) { m_shred = shred; }
  bool isMap() const { return m_map; }
  void setMap(bool map) { m_map = map; }

  // Record fields have no default: both throw ZrRecordSchemaException (5).
  const std::wstring& defaultValue() const;
  void setDefaultValue(std::wstring value);

  // Only record fields have a subtype: both throw ZrRecordSchemaException (5)
  // for the other kinds.
  const ZrObjectType& subtype() const;
  void setSubtype(const ZrObjectType& subtype);

  // True when text is a valid default for a field of the kind: empty always;
  // int a whole signed 64-bit number, uint a whole unsigned 32-bit number
  // (leading blanks allowed, nothing after); bool exactly "true" or
  // "false"; string and path anything.
  static bool isValidDefault(uint8_t type, const std::wstring& text);

 private:
  std::wstring m_name;
  uint8_t m_type;
  bool m_shred = false;
  bool m_map = false;
  std::wstring m_default;
  ZrObjectType m_subtype;
};
