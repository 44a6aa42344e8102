/*
 * Builds an insert's column list and its value markers side by side, so columns and values must be
 * appended in the same order.
 */
#include "sqlite/zrsqliteinsertrow.h"

#include "sqlite/zrsqlitestatement.h"

void ZrSqliteInsertRow::appendColumn(const std::string& name) {
  if (!m_columns.empty()) m_columns += ", ";
  m_columns += name;
}

void ZrSqliteInsertRow::appendText(const std::string& value) {
  m_valueTexts.push_back(value);
  m_nulls.push_back(false);
  if (!m_values.empty()) m_values += ", ";
  m_values += ZrSqliteStatement::parameterMarker(m_valueTexts.size());
}

void ZrSqliteInsertRow::appendInt64(int64_t value) { appendText(std::to_string(value)); }

void ZrSqliteInsertRow::appendNull() {
  // Takes a marker like any value; only the flag tells it from the text "NULL".
  appendText("NULL");
  m_nulls.back() = true;
}
