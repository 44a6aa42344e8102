#pragma once
// ZRIMPL::ZrManualAuthHandlerImpl: the library's authentication handler that
// the host answers by pushing credentials. authRequested (the core's login
// thread) waits on a latch until the host calls setCredentials (the host's
// thread), then takes a copy of the stored credentials. Each request
// consumes one answer; an answer given before the request lets it proceed
// at once. Nothing times the wait out, but the client cancels the requests
// when it is deleted: the waiting ones, and any made until the next client
// that uses the handler starts, end at once without credentials (false), so
// a login waiting for a host that never answers lets the client go.
//
// Thread safety: one login thread and one host thread; cancelRequests and
// resumeRequests from any thread. The stored credentials are written and
// read under the handler's lock: a host may answer again while a request
// that the first answer let through is still taking it.

#include "api/zrmanualauthhandler.h"
#include "credentials/zrauthinfoimpl.h"
#include "platform/zrmutex.h"
#include "platform/zrthreadannotations.h"
#include "task/zrcountdown.h"

namespace ZRIMPL {

class ZrManualAuthHandlerImpl : public ZR::ZrManualAuthHandler {
 public:
  ZrManualAuthHandlerImpl();
  ZrManualAuthHandlerImpl(const ZrManualAuthHandlerImpl&) = delete;
  ZrManualAuthHandlerImpl& operator=(const ZrManualAuthHandlerImpl&) = delete;
  ~ZrManualAuthHandlerImpl() override;

  // Blocks until an answer is there, copies it into info and returns true;
  // false, with info untouched, once the requests were cancelled.
  bool authRequested(ZR::ZrAuthInfo* info) override ZR_EXCLUDES(m_cancelLock);
  // Stores a copy of info and releases one waiting or later request; a
  // second answer before a request replaces the first and logs an error.
  void setCredentials(ZR::ZrAuthInfo* info) override ZR_EXCLUDES(m_cancelLock);

  // Ends the requests waiting now and refuses those made later, until
  // resumeRequests. An answer already given stays for the next request.
  void cancelRequests() ZR_EXCLUDES(m_cancelLock);
  // Requests wait for answers again (a client starts with the handler).
  void resumeRequests() ZR_EXCLUDES(m_cancelLock);

 private:
  // 1 while no answer waits, 0 from setCredentials to the request that
  // consumes it (or while cancelled requests are let through).
  ZrCountdown m_latch{1};
  ZrMutex m_cancelLock;
  ZrAuthInfoImpl m_credentials ZR_GUARDED_BY(m_cancelLock);
  bool m_cancelled ZR_GUARDED_BY(m_cancelLock) = false;
  // The latch stands at 0 because cancelRequests opened it, not because an
  // answer came.
  bool m_openedByCancel ZR_GUARDED_BY(m_cancelLock) = false;
};

}  // namespace ZRIMPL
