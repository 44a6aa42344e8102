#pragma once
// ZR::ZrSessionListener: the host's listener for the start and end of the
// client's session. Called on the notification policy's thread.

namespace ZR {

class ZrSession;

class ZrSessionListener {
 public:
  ZrSessionListener() = default;
  ZrSessionListener(const ZrSessionListener&) = default;
  ZrSessionListener& operator=(const ZrSessionListener&) = default;
  virtual ~ZrSessionListener() = default;

  virtual void sessionCreated(ZrSession* session) = 0;
  virtual void sessionEnded(int reason) = 0;
  virtual void sessionCreatedManual(ZrSession* /*session*/) {}
};

}  // namespace ZR
