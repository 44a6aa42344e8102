#include "notify/zrtasknotificationpolicy.h"

namespace ZRIMPL {

bool ZrTaskNotificationPolicy::isEnabled() { return m_enabled.load(); }

void ZrTaskNotificationPolicy::setEnabled(bool enabled) {
  m_enabled.store(enabled);
  if (enabled) processNotifications();
}

}  // namespace ZRIMPL
