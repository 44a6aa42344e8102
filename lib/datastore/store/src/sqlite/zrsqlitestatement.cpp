#include "sqlite/zrsqlitestatement.h"

#include "text/zrunicode.h"

ZrSqliteStatement ZrSqliteStatement::fromWide(const std::wstring& sql, std::wstring name) {
  return ZrSqliteStatement(std::move(name), zr::wstringToUtf8String(sql));
}

std::string ZrSqliteStatement::parameterMarker(size_t index) {
  // Appended to a string of its own: "?" + a temporary would insert in
  // front of the temporary's bytes, a copy gcc 12 at -O3 takes for one that
  // may overlap (-Wrestrict).
  std::string marker(1, '?');
  marker += std::to_string(index);
  return marker;
}
