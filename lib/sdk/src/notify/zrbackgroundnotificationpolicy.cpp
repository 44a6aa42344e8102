#include "notify/zrbackgroundnotificationpolicy.h"

#include "task/zrthreadtaskmanager.h"

namespace ZRIMPL {

ZrBackgroundNotificationPolicy::ZrBackgroundNotificationPolicy()
    : ZrBackgroundNotificationPolicy(ZrThreadTaskManager::getDefault()) {}

ZrBackgroundNotificationPolicy::ZrBackgroundNotificationPolicy(ZrThreadTaskManager* pool) : m_pool(pool) {}

ZrBackgroundNotificationPolicy::~ZrBackgroundNotificationPolicy() = default;

int ZrBackgroundNotificationPolicy::processNotifications() { return 0; }

ZrTaskManager* ZrBackgroundNotificationPolicy::getTaskManager() { return m_pool; }

}  // namespace ZRIMPL
