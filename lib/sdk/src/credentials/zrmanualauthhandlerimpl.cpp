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
  {
    ZrMutexLock lock(m_cancelLock);
    if (m_cancelled) return false;
  }
  m_latch.wait();
  // The answer is taken whole under the lock: a second answer the host gives
  // meanwhile replaces the stored one, and must not be mixed into this one.
  ZrAuthInfoImpl answer;
  {
    ZrMutexLock lock(m_cancelLock);
    if (m_cancelled) return false;
    answer = m_credentials;
  }
  if (info) copyCredentials(answer, *info);
  m_latch.setCount(1);
  return true;
}

void ZrManualAuthHandlerImpl::setCredentials(ZR::ZrAuthInfo* info) {
  // The host's object is read before the lock is taken.
  ZrAuthInfoImpl answer;
  if (info) copyCredentials(*info, answer);
  bool extra = false;
  {
    ZrMutexLock lock(m_cancelLock);
    if (info) m_credentials = answer;
    if (m_openedByCancel) {
      // The latch is open already: from here on it is this answer's.
      m_openedByCancel = false;
    } else if (m_latch.getCount() >= 1) {
      m_latch.decrement();
    } else {
      extra = true;
    }
  }
  if (extra) {
    ZR_LOG_LOC(manualAuthHandlerLog(), ZR_LOG_ERROR, L"setCredentials() called more than once per authRequested()!");
  }
}

void ZrManualAuthHandlerImpl::cancelRequests() {
  ZrMutexLock lock(m_cancelLock);
  if (m_cancelled) return;
  m_cancelled = true;
  // The waiting requests are let through to see the cancel; an answer
  // already given keeps the latch open for itself.
  if (m_latch.getCount() >= 1) {
    m_openedByCancel = true;
    m_latch.decrement();
  }
}

void ZrManualAuthHandlerImpl::resumeRequests() {
  ZrMutexLock lock(m_cancelLock);
  if (!m_cancelled) return;
  m_cancelled = false;
  if (m_openedByCancel) {
    m_openedByCancel = false;
    m_latch.setCount(1);
  }
}

}  // namespace ZRIMPL
