#pragma once
// ZRIMPL::ZrTaskNotificationPolicy: the base of the library's own
// notification policies. Library code posts every notice to the host as a
// task on getTaskManager(), whatever the enabled flag; the policy decides on
// which thread those tasks run. The factory accepts only policies of this
// kind for clients and sessions.
//
// Thread safety: getTaskManager, isNotificationThread and isBackground may
// be called on any thread; the enabled flag is set by the host's thread and
// read on any.

#include <atomic>

#include "api/zrthreadnotificationpolicy.h"

class ZrTaskManager;

namespace ZRIMPL {

class ZrTaskNotificationPolicy : public ZR::ZrThreadNotificationPolicy {
 public:
  ZrTaskNotificationPolicy() = default;
  ZrTaskNotificationPolicy(const ZrTaskNotificationPolicy&) = delete;
  ZrTaskNotificationPolicy& operator=(const ZrTaskNotificationPolicy&) = delete;
  ~ZrTaskNotificationPolicy() override = default;

  bool isEnabled() override;
  // Stores the flag; turning it on processes the queued notifications at once.
  void setEnabled(bool enabled) override;

  // The task manager on which notification tasks are posted.
  virtual ZrTaskManager* getTaskManager() = 0;
  // Whether the calling thread is the one that delivers notifications.
  virtual bool isNotificationThread() = 0;
  // Whether notifications run on pool threads.
  virtual bool isBackground() = 0;

 private:
  std::atomic<bool> m_enabled{true};
};

}  // namespace ZRIMPL
