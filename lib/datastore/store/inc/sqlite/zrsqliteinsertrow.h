#pragma once
// ZrSqliteInsertRow: collects the columns and values of one shredded row
// while the insert generator walks a record. The value list holds one
// parameter (?1, ?2 ...) per value, so SQL built from it never carries a
// record's value; the values themselves go to the value texts, which the
// connection binds.
//
// A plain value used by one generator; no sharing.

#include <cstdint>
#include <string>
#include <vector>

class ZrSqliteInsertRow {
 public:
  // Adds a column name (", " between names).
  void appendColumn(const std::string& name);
  // Adds a text value, unchanged.
  void appendText(const std::string& value);
  // Adds a 64-bit integer value as its decimal text.
  void appendInt64(int64_t value);
  // Adds a missing value: bound as SQL NULL, shown as "NULL" in the texts.
  void appendNull();

  // "a, b, c"
  const std::string& columns() const { return m_columns; }
  // "?1, ?2, ?3": one parameter per value.
  const std::string& values() const { return m_values; }
  const std::vector<std::string>& valueTexts() const { return m_valueTexts; }
  // One flag per value: true for the values added by appendNull.
  const std::vector<bool>& nulls() const { return m_nulls; }

 private:
  std::string m_columns;
  std::string m_values;
  std::vector<std::string> m_valueTexts;
  std::vector<bool> m_nulls;
};
