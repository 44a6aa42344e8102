/*
 * Checks table and column names before they are pasted into SQL text, where they cannot be bound
 * as parameters, and throws on a name that is not plain.
 */
#include "sqlite/zrsqliteidentifier.h"

#include "log/zrlog.h"
#include "sqlite/zrsqliteexception.h"

namespace {

ZrLogger* const s_identifierLog = zrGetLogger(L"datastore.sqlite.createGenerator");

bool isAsciiLetter(wchar_t c) { return (c >= L'a' && c <= L'z') || (c >= L'A' && c <= L'Z'); }

}  // namespace

namespace zr_sqlite {

// Accepts an ASCII letter or underscore followed by more of those or digits: "_a1" passes, while
// "1a", "a b" and an empty name do not.
bool isPlainIdentifier(const std::wstring& name) {
  if (name.empty()) return false;
  if (!isAsciiLetter(name.front()) && name.front() != L'_') return false;
  for (const wchar_t c : name) {
    if (!isAsciiLetter(c) && c != L'_' && !(c >= L'0' && c <= L'9')) return false;
  }
  return true;
}

void requirePlainIdentifier(const std::wstring& name, const wchar_t* what) {
  if (isPlainIdentifier(name)) return;
  ZR_LOG_LOC(s_identifierLog, ZR_LOG_ERROR, L"not a plain SQL identifier for a " << what << L": " << name);
  throw ZrSqliteSchemaException(std::wstring(L"Schema name is not a plain identifier: ") + what);
}

}  // namespace zr_sqlite
