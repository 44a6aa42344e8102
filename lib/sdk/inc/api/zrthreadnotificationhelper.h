#pragma once
// ZR::ZrThreadNotificationHelper: the host's side of a manual notification
// policy. notificationsPending may be called on any thread: the host then
// calls the policy's processNotifications on its own thread.

namespace ZR {

class ZrThreadNotificationPolicy;

class ZrThreadNotificationHelper {
 public:
  ZrThreadNotificationHelper() = default;
  ZrThreadNotificationHelper(const ZrThreadNotificationHelper&) = default;
  ZrThreadNotificationHelper& operator=(const ZrThreadNotificationHelper&) = default;
  virtual ~ZrThreadNotificationHelper() = default;

  virtual void notificationsPending(ZrThreadNotificationPolicy* policy) = 0;
  // Whether the calling thread is the one that processes the notifications.
  virtual bool isOwnerThread() = 0;
};

}  // namespace ZR
