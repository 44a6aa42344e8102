#include "sqlite/zrsqlitestatement.h"

#include "text/zrunicode.h"

ZrSqliteStatement ZrSqliteStatement::fromWide(const std::wstring& sql, std::wstring name) {
  return ZrSqliteStatement(std::move(name), zr::wstringToUtf8String(sql));
}
