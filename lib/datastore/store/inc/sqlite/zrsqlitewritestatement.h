#pragma once
// ZrSqliteWriteStatement: one change to a shredded table of a record: a
// delete (of the rows of a base id, or the statement's own SQL with its
// parameters) or a replace of one row, whose values are listed in the column
// order of the table's REPLACE. The connection binds the values to its own
// cached REPLACE of the table; the SQL text here is for the log. A replace
// of a row the stored version holds under the same key may name the values
// that differ from it: the connection then updates those columns alone
// (an index none of them is in keeps its entry and its pages), and writes
// the whole row should the table hold no row under the key.
//
// A plain value, handed from the generator to one connection; no sharing.

#include <cstdint>
#include <string>
#include <vector>

#include "sqlite/zrsqlitestatement.h"

class ZrSqliteWriteStatement : public ZrSqliteStatement {
 public:
  enum Kind : int32_t { kDelete = 1, kReplace = 2 };
  static constexpr int64_t kNoRecordId = -1;

  // The delete form: the rows of recordId in the table.
  ZrSqliteWriteStatement(std::wstring table, int64_t recordId, std::string sqlUtf8)
      : ZrSqliteStatement(std::wstring(), std::move(sqlUtf8)),
        m_kind(kDelete),
        m_table(std::move(table)),
        m_recordId(recordId) {}
  // The replace form: one row's values (UTF-8 texts) in column order.
  ZrSqliteWriteStatement(std::wstring table, std::vector<std::string> values, std::string sqlUtf8)
      : ZrSqliteStatement(std::wstring(), std::move(sqlUtf8)),
        m_kind(kReplace),
        m_table(std::move(table)),
        m_values(std::move(values)) {}

  int32_t kind() const { return m_kind; }
  // For tests of statements of an unknown kind.
  void setKind(int32_t kind) { m_kind = kind; }
  const std::wstring& table() const { return m_table; }
  int64_t recordId() const { return m_recordId; }
  const std::vector<std::string>& values() const { return m_values; }
  // Marks the values bound as SQL NULL (a missing field without default),
  // one flag per value; values without a flag are bound from their text.
  void setNulls(std::vector<bool> nulls) { m_nulls = std::move(nulls); }
  bool isNull(size_t index) const { return index < m_nulls.size() && m_nulls[index]; }
  // The indexes into values() of the values that differ from the stored
  // row; empty: the whole row is written.
  void setChangedValues(std::vector<size_t> changed) { m_changed = std::move(changed); }
  const std::vector<size_t>& changedValues() const { return m_changed; }

 private:
  int32_t m_kind;
  std::wstring m_table;
  int64_t m_recordId = kNoRecordId;
  std::vector<std::string> m_values;
  std::vector<bool> m_nulls;
  std::vector<size_t> m_changed;
};
