#pragma once
// Checks on the names that generated SQL carries as identifiers (tables,
// columns, indexes). They come from record schemas, never from records, and
// are accepted only when they are plain identifiers: a letter or "_", then
// letters, digits or "_". Free functions; any thread.

#include <string>

namespace zr_sqlite {

bool isPlainIdentifier(const std::wstring& name);
// Throws ZrSqliteSchemaException naming what kind of name was refused.
void requirePlainIdentifier(const std::wstring& name, const wchar_t* what);

}  // namespace zr_sqlite
