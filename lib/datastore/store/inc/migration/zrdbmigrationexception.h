#pragma once
// ZrDbMigrationException: a database migration or schema step that cannot go
// on (a failed query, save, commit or transaction start of the copy, a
// record without a key). Thrown through ZR_THROW, so its throw is logged.

#include <string>

#include "exception/zrexception.h"

class ZrDbMigrationException : public ZrException {
 public:
  explicit ZrDbMigrationException(std::wstring message) : ZrException(L"ZrDbMigrationException", std::move(message)) {}
};
