#pragma once
// ZrMessageWindow: the library's stand-in for a hidden message-only window.
// A window belongs to the thread that created it (its owner); any thread may
// post it a message, and the owner thread hands the posted messages to the
// window procedure when it calls dispatchThreadMessages, as a thread's
// message loop would. A window carries named properties (one pointer each).
// Window classes are registered by name with their procedure before a window
// of the class is made.
//
// Thread safety: post, setProperty and getProperty may be called on any
// thread. A window is created and destroyed on its owner thread, and only
// the owner dispatches its messages, so a window procedure never runs on
// another thread nor after the window is gone.

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <string>

#include "platform/zrmutex.h"
#include "platform/zrthreadannotations.h"

class ZrMessageWindow {
 public:
  // Handles one message; the result goes back to the sender of a sent
  // message and is dropped for a posted one.
  using Procedure = intptr_t (*)(ZrMessageWindow* window, uint32_t message, uintptr_t wParam, intptr_t lParam);

  // Registers the class; true when it is registered now or already was with
  // the same procedure. An empty name, a null procedure or a name already
  // registered with another procedure is refused.
  static bool registerClass(const std::wstring& className, Procedure procedure);
  // A window of a registered class owned by the calling thread; null when
  // the class is not registered.
  static std::unique_ptr<ZrMessageWindow> create(const std::wstring& className, const std::wstring& title);
  // Hands the messages posted so far to the windows of the calling thread,
  // in the order they were posted; returns how many it handled. Messages
  // posted meanwhile wait for the next call.
  static size_t dispatchThreadMessages();

  ~ZrMessageWindow();
  ZrMessageWindow(const ZrMessageWindow&) = delete;
  ZrMessageWindow& operator=(const ZrMessageWindow&) = delete;

  // Queues the message for the owner thread.
  void post(uint32_t message, uintptr_t wParam, intptr_t lParam) ZR_EXCLUDES(m_lock);
  void setProperty(const std::wstring& name, void* value) ZR_EXCLUDES(m_lock);
  // Null when the property is not set.
  void* getProperty(const std::wstring& name) ZR_EXCLUDES(m_lock);

  const std::wstring& getTitle() const { return m_title; }
  uint32_t getOwnerThread() const { return m_ownerThread; }
  // Messages posted and not yet dispatched.
  size_t pendingCount() ZR_EXCLUDES(m_lock);

 private:
  struct Message {
    uint32_t message;
    uintptr_t wParam;
    intptr_t lParam;
  };

  ZrMessageWindow(Procedure procedure, const std::wstring& title);
  // Runs the messages queued at the call; returns how many.
  size_t dispatchQueued() ZR_EXCLUDES(m_lock);

  const Procedure m_procedure;
  const std::wstring m_title;
  const uint32_t m_ownerThread;
  ZrMutex m_lock;
  std::deque<Message> m_queue ZR_GUARDED_BY(m_lock);
  std::map<std::wstring, void*> m_properties ZR_GUARDED_BY(m_lock);
};
