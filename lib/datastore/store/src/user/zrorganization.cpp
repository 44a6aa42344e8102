#include "user/zrorganization.h"

#include "object/zrrecordaccess.h"

ZrOrganization::~ZrOrganization() = default;

void ZrOrganization::exchange(ZrRecordExchange& ex) {
  ZrDatastoreObject::exchange(ex);
  exchangeInt32Field(ex, "orgid", m_organizationId);
  exchangeInt32Field(ex, "volid", m_volumeId);
}
