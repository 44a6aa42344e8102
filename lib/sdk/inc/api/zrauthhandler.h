#pragma once
// ZR::ZrAuthHandler: what the core's login asks for credentials. Called on the
// core's login thread; may block until credentials are available.

namespace ZR {

class ZrAuthInfo;

class ZrAuthHandler {
 public:
  ZrAuthHandler() = default;
  ZrAuthHandler(const ZrAuthHandler&) = default;
  ZrAuthHandler& operator=(const ZrAuthHandler&) = default;
  virtual ~ZrAuthHandler() = default;

  // Fills info (domain, user name, password, password hash); true when it did.
  virtual bool authRequested(ZrAuthInfo* info) = 0;
};

}  // namespace ZR
