#include "notify/zrmanualnotificationpolicy.h"

#include <chrono>
#include <mutex>

#include "api/zrthreadnotificationhelper.h"
#include "task/zrclosuretask.h"
#include "task/zrduetasktimer.h"
#include "task/zrtasklock.h"
#include "util/zrclock.h"

namespace ZRIMPL {

ZrManualNotificationPolicy::ZrManualNotificationPolicy(ZR::ZrThreadNotificationHelper* helper)
    : m_manager(std::make_unique<ZrManualTaskManager>(this)),
      m_helper(helper),
      m_wakeupTimer(std::make_unique<ZrDueTaskTimer>()) {
  m_wakeupTimer->watch(m_manager->getTaskGroup());
}

ZrManualNotificationPolicy::~ZrManualNotificationPolicy() {
  // No wake-up may reach the helper once it is gone: stop them first.
  m_anchor.invalidate();
  m_wakeupTimer.reset();
  m_manager->getTaskGroup()->cancelAll(true);
  m_helper.reset();
  m_manager.reset();
}

int ZrManualNotificationPolicy::processNotifications() {
  ZrClock& clock = ZrClock::current();
  std::unique_lock<ZrTaskLock> lock(m_manager->getLock());
  const ZrClock::TimePoint start = clock.now();
  while (!m_manager->isQueueEmpty()) {
    const ZrTask* first = m_manager->firstTask();
    if (first->hasDueTime() && !first->isDue()) {
      const ACE_Time_Value delay = first->timeUntilDue();
      lock.unlock();
      postWakeup(delay);
      return 0;
    }
    m_manager->executeTask();
    const ZrClock::TimePoint now = clock.now();
    if (now >= start && now - start > std::chrono::milliseconds(kProcessBudgetMillis)) break;
  }
  return static_cast<int>(m_manager->queueSize());
}

ZrTaskManager* ZrManualNotificationPolicy::getTaskManager() { return m_manager.get(); }

bool ZrManualNotificationPolicy::isNotificationThread() { return m_manager->isPoolThread(); }

bool ZrManualNotificationPolicy::isOwnerThread() { return m_helper && m_helper->isOwnerThread(); }

void ZrManualNotificationPolicy::wakeOwner() {
  if (m_helper) m_helper->notificationsPending(this);
}

void ZrManualNotificationPolicy::postWakeup(const ACE_Time_Value& delay) {
  ZrWeakHandle handle = m_anchor.handle();
  auto wakeup = std::make_unique<ZrClosureTask>([this, handle] { handle.runIfAlive([this] { wakeOwner(); }); });
  const ZrClock::Duration wait = std::chrono::duration_cast<ZrClock::Duration>(
      std::chrono::microseconds(static_cast<int64_t>(delay.sec()) * 1000000 + delay.usec()));
  m_wakeupTimer->schedule(m_manager->getTaskGroup(), std::move(wakeup), m_wakeupTimer->clock().now() + wait);
}

}  // namespace ZRIMPL
