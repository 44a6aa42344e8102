#include "credentials/zrmanualauthhandlerimpl.h"

#include "log/zrlog.h"
#include "log/zrlogger.h"
#include "record/zrvalue.h"

namespace {

ZrLogger* manualAuthHandlerLog() {
  static ZrLogger* const logger = zrGetLogger(L"sdk.client");
  return logger;
}

// Copies every field of one credentials record into another.
void copyCredentials(ZR::ZrAuthInfo& from, ZR::ZrAuthInfo& to) {
  to.setDomain(from.getDomain());
  to.setUserName(from.getUserName());
  to.setPassword(from.getPassword());
  ZrValue hash;
  from.getPasswordHash(hash);
  to.setPasswordHash(hash);
}

}  // namespace

namespace ZRIMPL {

ZrManualAuthHandlerImpl::ZrManualAuthHandlerImpl() = default;

ZrManualAuthHandlerImpl::~ZrManualAuthHandlerImpl() = default;

bool ZrManualAuthHandlerImpl::authRequested(ZR::ZrAuthInfo* info) {
  m_latch.wait();
  if (info) copyCredentials(m_credentials, *info);
  m_latch.setCount(1);
  return true;
}

void ZrManualAuthHandlerImpl::setCredentials(ZR::ZrAuthInfo* info) {
  if (info) copyCredentials(*info, m_credentials);
  if (m_latch.getCount() >= 1) {
    m_latch.decrement();
  } else {
    ZR_LOG_LOC(manualAuthHandlerLog(), ZR_LOG_ERROR, L"setCredentials() called more than once per authRequested()!");
  }
}

}  // namespace ZRIMPL
