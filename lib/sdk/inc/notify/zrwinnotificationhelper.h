#pragma once
// ZRIMPL::ZrWinNotificationHelper: the helper of an on-demand notification
// policy. It owns a hidden message window made on the thread that builds the
// helper; notificationsPending posts the window a message (from any thread),
// and when the owner thread dispatches it the window procedure drains the
// policy there, posting itself the message again while notices remain. So
// the host needs no helper of its own: the policy re-arms itself through its
// window.
//
// Thread safety: notificationsPending may be called on any thread; the
// helper is built and destroyed on the owner thread, which dispatches the
// window's messages (ZrMessageWindow::dispatchThreadMessages).

#include <atomic>
#include <cstdint>
#include <memory>

#include "api/zrthreadnotificationhelper.h"

class ZrMessageWindow;

namespace ZRIMPL {

class ZrWinNotificationHelper : public ZR::ZrThreadNotificationHelper {
 public:
  // The message that asks the window to drain the policy.
  static constexpr uint32_t kNotifyMessage = 1025;
  static constexpr wchar_t kWindowClassName[] = L"ZR SDK";
  static constexpr wchar_t kWindowTitle[] = L"NotificationWindow";
  static constexpr wchar_t kPolicyProperty[] = L"Policy property";

  // Registers the window class and makes the window on the calling thread;
  // when the class cannot be registered there is no window (and notices are
  // then never drained).
  ZrWinNotificationHelper();
  ~ZrWinNotificationHelper() override;

  // Remembers the policy on the first call; posts the window the message.
  void notificationsPending(ZR::ZrThreadNotificationPolicy* policy) override;
  // Whether the calling thread built the helper.
  bool isOwnerThread() override;

  // Null when the window could not be made.
  ZrMessageWindow* getWindow() const { return m_window.get(); }

 private:
  static intptr_t windowProcedure(ZrMessageWindow* window, uint32_t message, uintptr_t wParam, intptr_t lParam);

  std::atomic<ZR::ZrThreadNotificationPolicy*> m_policy{nullptr};
  const uint32_t m_ownerThread;
  std::unique_ptr<ZrMessageWindow> m_window;
  const uint32_t m_message = kNotifyMessage;
};

}  // namespace ZRIMPL
