#pragma once
// ZRIMPL::ZrBackgroundNotificationPolicy: a notification policy whose
// notices run on the process-wide default pool; the host has nothing to
// drain. The factory makes that pool single-threaded before it starts, so
// notices run one at a time, in order.
//
// Thread safety: any thread.

#include "notify/zrtasknotificationpolicy.h"

class ZrThreadTaskManager;

namespace ZRIMPL {

class ZrBackgroundNotificationPolicy : public ZrTaskNotificationPolicy {
 public:
  // Bound to the process-wide default pool (its thread count is left as it
  // is: the factory sets it).
  ZrBackgroundNotificationPolicy();
  // Bound to the given pool, not owned.
  explicit ZrBackgroundNotificationPolicy(ZrThreadTaskManager* pool);
  ~ZrBackgroundNotificationPolicy() override;

  // Nothing waits for the host: always 0.
  int processNotifications() override;
  ZrTaskManager* getTaskManager() override;
  bool isNotificationThread() override { return true; }
  bool isBackground() override { return true; }

 private:
  ZrThreadTaskManager* const m_pool;
};

}  // namespace ZRIMPL
