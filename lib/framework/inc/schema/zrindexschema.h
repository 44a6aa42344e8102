#pragma once
// ZrIndexSchema: one index a record schema declares over its shredded
// columns: its name, the indexed fields in order and the flags that shape
// the generated index (per bucket, over any map entry, special, unique).
// A plain value, built once while a schema is read and then only read.

#include <string>
#include <vector>

class ZrIndexSchema {
 public:
  explicit ZrIndexSchema(std::wstring name) : m_name(std::move(name)) {}

  const std::wstring& name() const { return m_name; }
  const std::vector<std::wstring>& fields() const { return m_fields; }
  void addField(std::wstring field) { m_fields.push_back(std::move(field)); }

  // The index is kept per bucket (a bucket_id column leads it).
  bool user() const { return m_user; }
  void setUser(bool user) { m_user = user; }
  // The index serves rows of any map entry (no field_name column).
  bool anyMap() const { return m_anyMap; }
  void setAnyMap(bool anyMap) { m_anyMap = anyMap; }
  // No implicit columns; the fields are not checked against the schema.
  bool special() const { return m_special; }
  void setSpecial(bool special) { m_special = special; }
  bool unique() const { return m_unique; }
  void setUnique(bool unique) { m_unique = unique; }

 private:
  std::wstring m_name;
  std::vector<std::wstring> m_fields;
  bool m_user = true;
  bool m_anyMap = false;
  bool m_special = false;
  bool m_unique = false;
};
