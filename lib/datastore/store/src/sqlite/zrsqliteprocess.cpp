#include "sqlite/zrsqliteprocess.h"

#include <sqlite3.h>

#include <mutex>

namespace {

constexpr int kStatisticsOff = 0;
constexpr int kStatisticsOn = 1;

std::once_flag g_configured;

void apply(int memoryStatistics) {
  std::call_once(g_configured, [memoryStatistics] {
    // Refused (SQLITE_MISUSE) when SQLite has initialised already; it then
    // keeps what it started with, which is only slower.
    (void)sqlite3_config(SQLITE_CONFIG_MEMSTATUS, memoryStatistics);
    (void)sqlite3_initialize();
  });
}

}  // namespace

void ZrSqliteProcess::configure() { apply(kStatisticsOff); }

void ZrSqliteProcess::keepMemoryStatistics() { apply(kStatisticsOn); }
