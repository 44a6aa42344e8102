#pragma once
// ZRIMPL::ZrManualNotificationPolicy: a notification policy whose notices
// queue up in a manual task manager until the host drains them on its own
// thread with processNotifications. The host learns that work waits through
// its ZR::ZrThreadNotificationHelper: when a posted notice makes the queue go
// from empty to one, when the manager starts, and, for a first notice that
// is not yet due, once it is due (a wake-up on the default pool, timed by
// the project clock).
//
// One call of processNotifications runs due notices for about 100 ms at
// most: the budget is checked between notices, so one long notice runs to
// its end and at least one due notice runs per call.
//
// Thread safety: notices may be posted from any thread; processNotifications
// and setEnabled belong to the host's thread. The policy owns the helper and
// the manual task manager; the host deletes the policy after every client
// and session made with it.

#include <memory>

#include "notify/zrtasknotificationpolicy.h"
#include "task/zrmanualtaskmanager.h"
#include "task/zrweakhandle.h"

class ZrDueTaskTimer;

namespace ZR {
class ZrThreadNotificationHelper;
}

namespace ZRIMPL {

class ZrManualNotificationPolicy : public ZrTaskNotificationPolicy, public ZrManualTaskHelper {
 public:
  // The longest a call of processNotifications starts new notices for.
  static constexpr int kProcessBudgetMillis = 100;

  // Takes ownership of the helper, which may be null.
  explicit ZrManualNotificationPolicy(ZR::ZrThreadNotificationHelper* helper);
  // Deletes the helper, then the manual task manager with its queued notices.
  ~ZrManualNotificationPolicy() override;

  // Runs the due notices on the calling thread within the budget; returns
  // the number still queued, or 0 when the first one is not yet due (the
  // host is then asked again once it is).
  int processNotifications() override;
  ZrTaskManager* getTaskManager() override;
  bool isNotificationThread() override;
  bool isBackground() override { return false; }

  // The manual task manager's side: the host helper's answer, and a notice
  // to it that work is pending.
  bool isOwnerThread() override;
  void wakeOwner() override;

  ZR::ZrThreadNotificationHelper* getHelper() const { return m_helper.get(); }

 private:
  // Asks the host again after the delay, from the default pool.
  void postWakeup(const ACE_Time_Value& delay);

  std::unique_ptr<ZrManualTaskManager> m_manager;
  std::unique_ptr<ZR::ZrThreadNotificationHelper> m_helper;
  // Holds the wake-ups until they are due, then hands them to the manager's
  // group on the default pool.
  std::unique_ptr<ZrDueTaskTimer> m_wakeupTimer;
  ZrWeakAnchor m_anchor;
};

}  // namespace ZRIMPL
