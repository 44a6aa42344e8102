#pragma once
// ZRIMPL::ZrManualAuthHandlerImpl: the library's authentication handler that
// the host answers by pushing credentials. authRequested (the core's login
// thread) waits on a latch until the host calls setCredentials (the host's
// thread), then takes a copy of the stored credentials. Each request
// consumes one answer; an answer given before the request lets it proceed
// at once. Nothing times the wait out.
//
// Thread safety: one login thread and one host thread. The stored
// credentials need no lock of their own: setCredentials writes them before
// it releases the latch and authRequested reads them after the latch let it
// through.

#include "api/zrmanualauthhandler.h"
#include "credentials/zrauthinfoimpl.h"
#include "task/zrcountdown.h"

namespace ZRIMPL {

class ZrManualAuthHandlerImpl : public ZR::ZrManualAuthHandler {
 public:
  ZrManualAuthHandlerImpl();
  ZrManualAuthHandlerImpl(const ZrManualAuthHandlerImpl&) = delete;
  ZrManualAuthHandlerImpl& operator=(const ZrManualAuthHandlerImpl&) = delete;
  ~ZrManualAuthHandlerImpl() override;

  // Blocks until an answer is there, copies it into info; always true.
  bool authRequested(ZR::ZrAuthInfo* info) override;
  // Stores a copy of info and releases one waiting or later request; a
  // second answer before a request replaces the first and logs an error.
  void setCredentials(ZR::ZrAuthInfo* info) override;

 private:
  // 1 while no answer waits, 0 from setCredentials to the request that
  // consumes it.
  ZrCountdown m_latch{1};
  ZrAuthInfoImpl m_credentials;
};

}  // namespace ZRIMPL
