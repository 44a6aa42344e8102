#pragma once
// ZR::ZrManualAuthHandler: an authentication handler that the host answers by
// pushing credentials: authRequested waits on the login thread until the host
// calls setCredentials on its own thread.

#include "api/zrauthhandler.h"

namespace ZR {

class ZrManualAuthHandler : public ZrAuthHandler {
 public:
  ZrManualAuthHandler() = default;
  ZrManualAuthHandler(const ZrManualAuthHandler&) = default;
  ZrManualAuthHandler& operator=(const ZrManualAuthHandler&) = default;
  virtual ~ZrManualAuthHandler() = default;

  bool authRequested(ZrAuthInfo* info) override = 0;
  virtual void setCredentials(ZrAuthInfo* info) = 0;
};

}  // namespace ZR
