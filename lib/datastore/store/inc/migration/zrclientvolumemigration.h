#pragma once
// ZrClientVolumeMigration: the copy loop of the local volume database
// ("Sqlite Volume Migration", logger "volume.schema.migration"). It copies
// every record, each under its own path (the field "p"); a record without
// one ends the migration. ZrClientSqliteMigration supplies the conversion.
//
// Thread safety: as ZrRecordCopyMigration.

#include <memory>

#include "db/zrdatabaselistener.h"
#include "migration/zrrecordcopymigration.h"

class ZrClientVolumeMigration;

// Hands each record of the volume migration's query to the migrator, then
// deletes it.
class ZrClientVolumeMigrationListener : public ZrDatabaseListener {
 public:
  explicit ZrClientVolumeMigrationListener(ZrClientVolumeMigration* migration) : m_migration(migration) {}
  void handleStatus(ZrDatabaseStatus) override {}
  void handleRecord(ZrQuery* query, std::unique_ptr<ZrRecord> record) override;

 private:
  ZrClientVolumeMigration* const m_migration;
};

class ZrClientVolumeMigration : public ZrRecordCopyMigration {
 public:
  static constexpr wchar_t kQueryName[] = L"client volume:ALL_RECORDS_FOR_MIGRATION";

 protected:
  ZrClientVolumeMigration();
  ~ZrClientVolumeMigration() override;

  // No tests: every record.
  void addQueryTests(ZrQuery&) override {}
  ZrPath recordKey(const ZrRecord& source, const ZrRecord& converted) override;
  void onSaved(const ZrPath& key) override;
  void postProgress(int32_t state, const std::wstring& text, int64_t count) override;
  ZrDatabaseListener& listener() override { return m_listener; }

 private:
  ZrClientVolumeMigrationListener m_listener{this};
};
