#pragma once
// ZrDbMigration: one revision step of a client database's schema that copies
// every record of an old database (the source) into a new one (the target).
// The schema drivers of the cache and volume databases hold one migrator per
// step and call migrate once; migrate calls migrateRecord for every source
// record, and migrateRecord asks convertRecord what to save.
//
// Thread safety: a migrator runs one migrate at a time, on the caller's
// thread; migrateRecord runs on that thread too (inside the source's query).

#include <string>

class ZrDatabase;
class ZrRecord;

class ZrDbMigration {
 public:
  virtual ~ZrDbMigration() = default;
  ZrDbMigration(const ZrDbMigration&) = delete;
  ZrDbMigration& operator=(const ZrDbMigration&) = delete;

  // Copies every record of source into target. Failures leave as exceptions
  // (ZrDbMigrationException, or whatever the databases throw).
  virtual void migrate(ZrDatabase& source, ZrDatabase& target) = 0;
  // Converts one source record and saves it into the target.
  virtual void migrateRecord(const ZrRecord& record) = 0;
  // Called once, after the first target transaction has started.
  virtual void onCopyStart() = 0;
  // Fills target from source; false when the record is not to be saved.
  virtual bool convertRecord(const ZrRecord& source, ZrRecord& target) = 0;
  // The migrator's name in log lines.
  virtual const std::wstring& getName() const = 0;

 protected:
  ZrDbMigration() = default;
};
