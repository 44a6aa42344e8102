#pragma once
// The states a database migration reports through its progress events
// (ZrClientCacheMigrationProgressEvent, ZrClientVolumeMigrationProgressEvent
// of the framework's event folder): started, one record migrated (the event
// carries the record's key), finished, and failed (posted by the schema
// drivers when a migration or schema step fails). Plain constants.

#include <cstdint>

#include "event/zrplatformevents.h"

namespace zrmigration {

constexpr int32_t kStarted = 0;
constexpr int32_t kRecord = 1;
constexpr int32_t kFinished = 2;
constexpr int32_t kFailed = 3;

}  // namespace zrmigration
