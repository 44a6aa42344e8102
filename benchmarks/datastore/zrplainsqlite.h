#pragma once
// The plain SQLite baseline of a benchmark runs on the settings of the
// store's own connections: applyConnectionSettings runs on a freshly
// opened handle the PRAGMA statements every ZrSqliteConnection runs, so
// both sides of a comparison share page size, cache, journal and sync.
// Called on the benchmark's thread before the handle is used.

#include <sqlite3.h>

#include "sqlite/zrsqliteconnection.h"

// False when one of the statements fails.
inline bool applyConnectionSettings(sqlite3* db) {
  for (const char* pragma : ZrSqliteConnection::connectionPragmas()) {
    if (sqlite3_exec(db, pragma, nullptr, nullptr, nullptr) != SQLITE_OK) return false;
  }
  return true;
}
