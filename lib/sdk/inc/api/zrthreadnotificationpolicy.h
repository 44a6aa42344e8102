#pragma once
// ZR::ZrThreadNotificationPolicy: decides on which thread the library's
// notifications (listener callbacks) run. The factory makes the library's own
// policies; only those can be given to a client or session.

namespace ZR {

class ZrThreadNotificationPolicy {
 public:
  ZrThreadNotificationPolicy() = default;
  ZrThreadNotificationPolicy(const ZrThreadNotificationPolicy&) = default;
  ZrThreadNotificationPolicy& operator=(const ZrThreadNotificationPolicy&) = default;
  virtual ~ZrThreadNotificationPolicy() = default;

  // Runs due notifications on the calling thread; returns how many are still
  // queued.
  virtual int processNotifications() = 0;
  virtual bool isEnabled() = 0;
  virtual void setEnabled(bool enabled) = 0;
};

}  // namespace ZR
