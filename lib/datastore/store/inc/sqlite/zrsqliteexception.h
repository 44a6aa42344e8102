#pragma once
// The exceptions of the SQLite back end. A ZrSqliteException carries a
// message and a code: SQLite's error code, the error number of a folder that
// could not be made, or 0 for the back end's own failures.
// ZrSqliteSchemaException is a schema that cannot be turned into tables
// (code 0). Like every datastore exception they carry the type name
// "ZrDatastoreException". Plain values: any thread.

#include <cstdint>
#include <string>

#include "exception/zrexception.h"

class ZrSqliteException : public ZrDatastoreException {
 public:
  explicit ZrSqliteException(std::wstring message, int32_t code = 0)
      : ZrDatastoreException(std::move(message)), m_code(code) {}

  int32_t code() const { return m_code; }

 private:
  int32_t m_code;
};

// A record schema the table generator cannot use; always code 0.
class ZrSqliteSchemaException : public ZrSqliteException {
 public:
  explicit ZrSqliteSchemaException(std::wstring message) : ZrSqliteException(std::move(message), 0) {}
};
