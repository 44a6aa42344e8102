#include "smallrecord/zrorphanupdaterecord.h"

#include "object/zrrecordaccess.h"

ZrOrphanUpdateRecord::~ZrOrphanUpdateRecord() = default;

void ZrOrphanUpdateRecord::exchange(ZrRecordExchange& ex) {
  ZrDatastoreObject::exchange(ex);
  exchangePathField(ex, "dsid_coll", m_collection);
}
