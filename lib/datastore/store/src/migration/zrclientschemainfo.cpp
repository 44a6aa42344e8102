/*
 * Holds a schema revision together with the migrations that lead to it, and exchanges the revision
 * with a database record.
 */
#include "migration/zrclientschemainfo.h"

#include <ostream>

#include "dsid/zrdsidmanager.h"
#include "migration/zrdbmigration.h"
#include "object/zrrecordaccess.h"
#include "object/zrrecordexchange.h"

namespace {

constexpr char kRevisionField[] = "revision";

}  // namespace

ZrClientSchemaInfo::ZrClientSchemaInfo() { setAccessFlags(kSchemaInfoAccessFlags); }

ZrClientSchemaInfo::ZrClientSchemaInfo(std::unique_ptr<ZrDbMigration> onlyMigration) : ZrClientSchemaInfo() {
  m_migrations.push_back(std::move(onlyMigration));
  // The revision is the number of migrations, so one migration gives revision 1. The driver's
  // lookup by revision minus one depends on this.
  m_revision = static_cast<int32_t>(m_migrations.size());
  ZrDsId path;
  ZrDsIdManager::instance()->getClientSchemaInfoDsId(path);
  setDsId(path);
}

ZrClientSchemaInfo::~ZrClientSchemaInfo() = default;

void ZrClientSchemaInfo::exchange(ZrRecordExchange& ex) {
  ZrDatastoreObject::exchange(ex);
  if (ex.isLoading()) {
    // A revision that cannot be read loads as 0, which makes the migration to revision 1 the next
    // step.
    if (ZrRecordAccess::getSignedInt32(ex.record(), kRevisionField, m_revision) != ZrRecordAccess::kFound) {
      m_revision = 0;
    }
    return;
  }
  ZrRecordAccess::setSignedInt32(ex.record(), kRevisionField, m_revision, ZrRecordAccess::kKeepFlags);
}

std::wostream& operator<<(std::wostream& os, const ZrClientSchemaInfo& info) { return os << info.getRevision(); }
