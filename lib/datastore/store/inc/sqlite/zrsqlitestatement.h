#pragma once
// ZrSqliteStatement: one piece of generated SQL on its way to a connection:
// a name (the query's name for a SELECT, empty for a script of DDL), the
// SQL as UTF-8 and the values bound to its parameters ?1, ?2 ... in order.
// Values from records travel only as parameters, never inside the SQL text.
//
// A SELECT whose query has exactly the shape of a statement the connection
// keeps prepared under the query's name (ZrSqliteConnection::executeQuery)
// carries that statement's one value as its named parameter; the connection
// then runs the prepared statement instead of the SQL. A statement without
// it always runs its own SQL, whatever its name.
//
// A plain value, handed from the generator to one connection; no sharing.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// A value bound to one parameter: a 64-bit integer or a UTF-8 text.
class ZrSqliteParameter {
 public:
  ZrSqliteParameter(int64_t number) : m_number(number) {}                           // NOLINT: implicit by design
  ZrSqliteParameter(std::string text) : m_isText(true), m_text(std::move(text)) {}  // NOLINT

  bool isText() const { return m_isText; }
  int64_t number() const { return m_number; }
  const std::string& text() const { return m_text; }

 private:
  bool m_isText = false;
  int64_t m_number = 0;
  std::string m_text;
};

class ZrSqliteStatement {
 public:
  ZrSqliteStatement(std::wstring name, std::string sqlUtf8) : m_name(std::move(name)), m_sql(std::move(sqlUtf8)) {}
  // SQL in wide text, converted to UTF-8.
  static ZrSqliteStatement fromWide(const std::wstring& sql, std::wstring name);
  // The SQL that names parameter index (from 1): "?1", "?2" ...
  static std::string parameterMarker(size_t index);

  virtual ~ZrSqliteStatement() = default;
  virtual const std::string& sql() const { return m_sql; }

  const std::wstring& name() const { return m_name; }
  const std::vector<ZrSqliteParameter>& parameters() const { return m_parameters; }
  void addParameter(ZrSqliteParameter value) { m_parameters.push_back(std::move(value)); }
  // The value of the prepared statement of this name, set only when the
  // query has that statement's shape; empty otherwise.
  const std::optional<ZrSqliteParameter>& namedParameter() const { return m_namedParameter; }
  void setNamedParameter(ZrSqliteParameter value) { m_namedParameter = std::move(value); }
  // Whether every row the SELECT gives has its typed rows, as only a
  // record's save writes them (bytes stored that are no record have none).
  bool readsRecordRowsOnly() const { return m_recordRowsOnly; }
  void setReadsRecordRowsOnly() { m_recordRowsOnly = true; }

 private:
  std::wstring m_name;
  std::string m_sql;
  std::vector<ZrSqliteParameter> m_parameters;
  std::optional<ZrSqliteParameter> m_namedParameter;
  bool m_recordRowsOnly = false;
};
