#pragma once
// ZrFsDbMigration: one revision step of the sync engine's database: copies
// every ZrFsInfo record (or record of a type derived from it) of the open
// database into a new, empty SQLite database, changing each on the way
// (convert), and saves it under the path its "fs_path" names. Other records
// (the schema record, the reconciliation change id record) are not copied;
// the schema driver writes the new database's schema record itself.
//
// The copy loop is ZrRecordCopyMigration's: target transactions of 10000
// records; progress events (ZrFsDbMigrationProgressEvent) 0 at the start, 1
// for every 128th record (the first one too) with its key, 2 at the end.
// Failures are ZrDatabaseException ("query failed", "save failed", "txn
// commit failed", "key not found") or what the databases throw; the
// partly written target is left for the next open to remove.
//
// Logger "fs.db.migration".
//
// Thread safety: one migrate at a time, on the caller's thread (the record
// callbacks run there too, inside the source's executeQuery).

#include <cstdint>
#include <memory>
#include <string>

#include "db/zrdatabaselistener.h"
#include "fsinfo/zrfsinfo.h"
#include "migration/zrrecordcopymigration.h"

class ZrFsDbMigration;
class ZrLogger;

// Hands each record of a migration's query to the migration, then deletes
// it.
class ZrFsDbMigrationListener : public ZrDatabaseListener {
 public:
  explicit ZrFsDbMigrationListener(ZrFsDbMigration* migration) : m_migration(migration) {}
  void handleStatus(ZrDatabaseStatus) override {}
  void handleRecord(ZrQuery* query, std::unique_ptr<ZrRecord> record) override;

 private:
  ZrFsDbMigration* const m_migration;
};

class ZrFsDbMigration : public ZrRecordCopyMigration {
 public:
  static constexpr wchar_t kQueryName[] = L"fslink:ALL_RECORDS_FOR_MIGRATION";
  static constexpr const char* kPathField = ZrFsInfo::kFsPathField;
  // Records per progress event.
  static constexpr uint32_t kProgressStride = 128;

  ~ZrFsDbMigration() override;

  // Called before the source is read; nothing by default.
  virtual void prepare() {}
  // Fills target from the ZrFsInfo record source; false when the record is
  // to be left out.
  virtual bool convert(const ZrRecord& source, ZrRecord& target) = 0;

  // Posts a ZrFsDbMigrationProgressEvent to the platform events.
  void postProgress(int32_t state, const std::wstring& text, int64_t count) override;

  static ZrLogger* migrationLog();

 protected:
  explicit ZrFsDbMigration(std::wstring name);

  // The record's "fs_path"; logs "failed retrieving fs_path from record"
  // and throws ZrDatabaseException "key not found" when it has none.
  static ZrPath readPath(const ZrRecord& record);
  static bool isFsInfo(const ZrRecord& record);

  void onCopyStart() final { prepare(); }
  bool convertRecord(const ZrRecord& source, ZrRecord& target) final;
  // No path and no tests: every record, whatever its key.
  void addQueryTests(ZrQuery& query) override;
  ZrPath recordKey(const ZrRecord& source, const ZrRecord& converted) override;
  void onSaved(const ZrPath& key) override;
  ZrDatabaseListener& listener() override { return m_listener; }
  uint32_t progressStride() const override { return kProgressStride; }
  void logCommittedBatch(uint32_t records) override;
  void fail(Step step, const wchar_t* message) override;

 private:
  ZrFsDbMigrationListener m_listener{this};
};
