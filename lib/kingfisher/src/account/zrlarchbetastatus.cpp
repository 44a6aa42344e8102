#include "account/zrlarchbetastatus.h"

#include "dsid/zrdsidmanager.h"
#include "object/zrrecordaccess.h"

ZrLarchBetaStatus::~ZrLarchBetaStatus() = default;

void ZrLarchBetaStatus::exchange(ZrRecordExchange& ex) {
  ZrDatastoreObject::exchange(ex);
  exchangeBoolField(ex, kLarchAllowedField, m_larchAllowed);
  exchangeBoolField(ex, kLarchEnabledField, m_larchEnabled);
}

ZrDsId ZrLarchBetaStatus::larchBetaStatusDsId(int32_t bucket) {
  ZrDsId id;
  ZrDsIdManager::instance()->getWorkingDsId(id, bucket);
  id.append(kDsIdComponent);
  return id;
}
