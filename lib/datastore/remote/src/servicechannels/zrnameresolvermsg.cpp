#include "servicechannels/zrnameresolvermsg.h"

#include "auth/zrauthmanager.h"
#include "object/zrrecordaccess.h"

ZrNameResolverMsg::ZrNameResolverMsg() : m_domain(ZrAuthManager::kDefaultDomain) {}

ZrNameResolverMsg::~ZrNameResolverMsg() = default;

void ZrNameResolverMsg::exchange(ZrRecordExchange& ex) {
  ZrObject::exchange(ex);
  if (ex.isLoading()) {
    if (ZrRecordAccess::getString(ex.record(), "domain", m_domain) != ZrRecordAccess::kFound) {
      m_domain = ZrAuthManager::kDefaultDomain;
    }
  } else {
    ZrRecordAccess::setString(ex.record(), "domain", m_domain, ZrRecordAccess::kKeepFlags);
  }
  exchangeInt32FieldWithDefault(ex, "id", m_id, static_cast<uint32_t>(kNoId), ZrRecordAccess::kKeepFlags);
  exchangeStringFieldWithDefault(ex, "name", m_name, ZrRecordAccess::kKeepFlags);
  exchangeBoolFieldWithDefault(ex, "found", m_found, false, ZrRecordAccess::kKeepFlags);
}
