#include "notify/zrwinnotificationhelper.h"

#include "api/zrthreadnotificationpolicy.h"
#include "notify/zrmessagewindow.h"
#include "platform/zrthread.h"

namespace ZRIMPL {

ZrWinNotificationHelper::ZrWinNotificationHelper() : m_ownerThread(zr::currentThreadId()) {
  if (ZrMessageWindow::registerClass(kWindowClassName, &ZrWinNotificationHelper::windowProcedure)) {
    m_window = ZrMessageWindow::create(kWindowClassName, kWindowTitle);
  }
}

ZrWinNotificationHelper::~ZrWinNotificationHelper() = default;

void ZrWinNotificationHelper::notificationsPending(ZR::ZrThreadNotificationPolicy* policy) {
  if (!m_window) return;
  ZR::ZrThreadNotificationPolicy* none = nullptr;
  if (m_policy.compare_exchange_strong(none, policy)) m_window->setProperty(kPolicyProperty, policy);
  m_window->post(m_message, 0, 0);
}

bool ZrWinNotificationHelper::isOwnerThread() { return zr::currentThreadId() == m_ownerThread; }

intptr_t ZrWinNotificationHelper::windowProcedure(ZrMessageWindow* window, uint32_t message, uintptr_t /*wParam*/,
                                                  intptr_t /*lParam*/) {
  if (message != kNotifyMessage) return 0;
  auto* policy = static_cast<ZR::ZrThreadNotificationPolicy*>(window->getProperty(kPolicyProperty));
  if (policy != nullptr && policy->processNotifications() > 0) window->post(kNotifyMessage, 0, 0);
  return 0;
}

}  // namespace ZRIMPL
