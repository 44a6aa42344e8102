#pragma once
// ZrClientSchemaInfo: the schema record a client database keeps about
// itself, and the schema the application expects of it. Stored at the DsId
// manager's client schema-info DsId; the record holds the fields of
// ZrDatastoreObject and "revision" (signed 32-bit, 0 when absent). Access
// flags "f" are 12 (read and write) instead of the usual 15.
//
// In memory only, the application's schema also carries its migrations:
// migrations()[i] turns revision i into revision i + 1, so the current
// revision is their count. A schema read from a database has none.
//
// ZrClientCacheSchemaInfo and ZrClientVolumeSchemaInfo are the two kinds;
// this base is not registered as a record type of its own. Printed in logs
// as its revision number.
//
// Thread safety: none; one thread at a time (the schema drivers run at
// start-up on one thread).

#include <cstdint>
#include <iosfwd>
#include <memory>
#include <vector>

#include "dsobject/zrdatastoreobject.h"

class ZrDbMigration;

class ZrClientSchemaInfo : public ZrDatastoreObject {
 public:
  static constexpr uint32_t kSchemaInfoAccessFlags = kReadAccessFlag | kWriteAccessFlag;

  ~ZrClientSchemaInfo() override;
  ZrClientSchemaInfo(const ZrClientSchemaInfo&) = delete;
  ZrClientSchemaInfo& operator=(const ZrClientSchemaInfo&) = delete;

  void exchange(ZrRecordExchange& ex) override;

  int32_t getRevision() const { return m_revision; }
  void setRevision(int32_t revision) { m_revision = revision; }
  std::vector<std::unique_ptr<ZrDbMigration>>& migrations() { return m_migrations; }
  const std::vector<std::unique_ptr<ZrDbMigration>>& migrations() const { return m_migrations; }

 protected:
  // Revision 0, no migrations, no DsId.
  ZrClientSchemaInfo();
  // The application's schema: the migrations, revision = their count, the
  // schema-info DsId.
  explicit ZrClientSchemaInfo(std::unique_ptr<ZrDbMigration> onlyMigration);

 private:
  int32_t m_revision = 0;
  std::vector<std::unique_ptr<ZrDbMigration>> m_migrations;
};

// The revision number.
std::wostream& operator<<(std::wostream& os, const ZrClientSchemaInfo& info);
