/*
 * Keeps one unsigned 64-bit value in a single database record under a fixed key. The load and save
 * methods carry that record between the database and the object, and exchange maps the value to
 * its field in either direction. Both report failure as false, and no exception of the ZrException
 * kind leaves a load.
 */
#include "reconcile/zrfsreconcilechid.h"

#include "exception/zrexception.h"
#include "fsdb/zrfsdb.h"
#include "log/zrlog.h"
#include "object/zrrecordexchange.h"
#include "record/zrrecord.h"
#include "util/zrpath.h"

namespace {

ZrLogger* reconcileChidLog() {
  static ZrLogger* const s_log = zrGetLogger(L"fs.reconcile");
  return s_log;
}

ZrPath reconcileChidKey() { return ZrPath(ZrFsReconcileChid::kKey, L'/'); }

}  // namespace

ZrFsReconcileChid::~ZrFsReconcileChid() = default;

void ZrFsReconcileChid::exchange(ZrRecordExchange& ex) {
  ZrObject::exchange(ex);
  // The record access layer has no unsigned 64-bit form: the field is
  // reached directly, as the engine's records do.
  ZrRecordField field = ex.record().lookupField(kChidField);
  if (ex.isLoading()) {
    // An absent or unreadable field loads as 0 without an error, so 0 may also mean that nothing
    // was stored.
    if (!field.isValid() || !field.getUInt64(m_chid)) m_chid = 0;
    return;
  }
  if (!field.isValid()) field = ex.record().getField(kChidField);
  field.setUInt64(m_chid);
}

bool ZrFsReconcileChid::loadFromFsdb(ZrFsDb& db) {
  ZrRecord record;
  // A failed read, whatever its status, returns false without a log line.
  if (db.getRecord(reconcileChidKey(), record) != DBS_SUCCESS) return false;
  try {
    load(record);
  } catch (const ZrException& e) {
    ZR_LOG_LOC(reconcileChidLog(), ZR_LOG_ERROR, L"loadFromFsdb failed: " << e);
    return false;
  }
  return true;
}

bool ZrFsReconcileChid::saveToFsdb(ZrFsDb& db) {
  ZrRecord record;
  save(record);
  const ZrDatabaseStatus status = db.saveRecord(reconcileChidKey(), record);
  if (status != DBS_SUCCESS) {
    ZR_LOG_LOC(reconcileChidLog(), ZR_LOG_ERROR, L"saveToFsdb failed, status = " << status);
    return false;
  }
  return true;
}
