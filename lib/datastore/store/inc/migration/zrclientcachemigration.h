#pragma once
// ZrClientCacheMigration: the copy loop of the file cache database ("cache
// migration", logger "cache.migration"). It copies the records of type
// ZrFileCacheRecord only, each under the key the file cache gives it: "/",
// then its cache_name, group_path and group_key as path components.
// ZrClientCacheSqliteMigration supplies the conversion.
//
// Thread safety: as ZrRecordCopyMigration.

#include <memory>

#include "db/zrdatabaselistener.h"
#include "migration/zrrecordcopymigration.h"

class ZrClientCacheMigration;

// Hands each record of the cache migration's query to the migrator, then
// deletes it.
class ZrClientCacheMigrationListener : public ZrDatabaseListener {
 public:
  explicit ZrClientCacheMigrationListener(ZrClientCacheMigration* migration) : m_migration(migration) {}
  void handleStatus(ZrDatabaseStatus) override {}
  void handleRecord(ZrQuery* query, std::unique_ptr<ZrRecord> record) override;

 private:
  ZrClientCacheMigration* const m_migration;
};

class ZrClientCacheMigration : public ZrRecordCopyMigration {
 public:
  // The record type the migration copies.
  static constexpr wchar_t kRecordType[] = L"ZrFileCacheRecord";
  static constexpr wchar_t kQueryName[] = L"cache db, ALL_RECORDS_FOR_MIGRATION";

  // The key of a file cache record ("/" cache_name group_path group_key);
  // throws ZrDbMigrationException when a field is missing.
  static ZrPath keyOf(const ZrRecord& record);

 protected:
  ZrClientCacheMigration();
  ~ZrClientCacheMigration() override;

  void addQueryTests(ZrQuery& query) override;
  ZrPath recordKey(const ZrRecord& source, const ZrRecord& converted) override;
  void onSaved(const ZrPath&) override {}
  void postProgress(int32_t state, const std::wstring& text, int64_t count) override;
  ZrDatabaseListener& listener() override { return m_listener; }

 private:
  ZrClientCacheMigrationListener m_listener{this};
};
