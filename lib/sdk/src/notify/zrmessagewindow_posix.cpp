#include "notify/zrmessagewindow.h"

#include <algorithm>
#include <vector>

#include "platform/zrthread.h"

namespace {

// The registered classes and the live windows of the process.
struct ZrMessageWindowRegistry {
  ZrMutex lock;
  std::map<std::wstring, ZrMessageWindow::Procedure> classes ZR_GUARDED_BY(lock);
  std::vector<ZrMessageWindow*> windows ZR_GUARDED_BY(lock);
};

// Never destroyed: windows may end during the process's exit.
ZrMessageWindowRegistry& messageWindowRegistry() {
  static ZrMessageWindowRegistry* registry = new ZrMessageWindowRegistry;
  return *registry;
}

}  // namespace

bool ZrMessageWindow::registerClass(const std::wstring& className, Procedure procedure) {
  if (className.empty() || procedure == nullptr) return false;
  ZrMessageWindowRegistry& registry = messageWindowRegistry();
  ZrMutexLock guard(registry.lock);
  const auto [it, added] = registry.classes.emplace(className, procedure);
  return added || it->second == procedure;
}

std::unique_ptr<ZrMessageWindow> ZrMessageWindow::create(const std::wstring& className, const std::wstring& title) {
  ZrMessageWindowRegistry& registry = messageWindowRegistry();
  ZrMutexLock guard(registry.lock);
  const auto it = registry.classes.find(className);
  if (it == registry.classes.end()) return nullptr;
  std::unique_ptr<ZrMessageWindow> window(new ZrMessageWindow(it->second, title));
  registry.windows.push_back(window.get());
  return window;
}

size_t ZrMessageWindow::dispatchThreadMessages() {
  const uint32_t self = zr::currentThreadId();
  std::vector<ZrMessageWindow*> own;
  {
    ZrMessageWindowRegistry& registry = messageWindowRegistry();
    ZrMutexLock guard(registry.lock);
    for (ZrMessageWindow* window : registry.windows) {
      if (window->m_ownerThread == self) own.push_back(window);
    }
  }
  // Only this thread destroys these windows, so they outlive the loop
  // unless a procedure destroys its own window; such a procedure is not
  // supported.
  size_t handled = 0;
  for (ZrMessageWindow* window : own) handled += window->dispatchQueued();
  return handled;
}

ZrMessageWindow::ZrMessageWindow(Procedure procedure, const std::wstring& title)
    : m_procedure(procedure), m_title(title), m_ownerThread(zr::currentThreadId()) {}

ZrMessageWindow::~ZrMessageWindow() {
  ZrMessageWindowRegistry& registry = messageWindowRegistry();
  ZrMutexLock guard(registry.lock);
  registry.windows.erase(std::remove(registry.windows.begin(), registry.windows.end(), this), registry.windows.end());
}

void ZrMessageWindow::post(uint32_t message, uintptr_t wParam, intptr_t lParam) {
  ZrMutexLock guard(m_lock);
  m_queue.push_back(Message{message, wParam, lParam});
}

void ZrMessageWindow::setProperty(const std::wstring& name, void* value) {
  ZrMutexLock guard(m_lock);
  m_properties[name] = value;
}

void* ZrMessageWindow::getProperty(const std::wstring& name) {
  ZrMutexLock guard(m_lock);
  const auto it = m_properties.find(name);
  return it == m_properties.end() ? nullptr : it->second;
}

size_t ZrMessageWindow::pendingCount() {
  ZrMutexLock guard(m_lock);
  return m_queue.size();
}

size_t ZrMessageWindow::dispatchQueued() {
  std::deque<Message> queued;
  {
    ZrMutexLock guard(m_lock);
    queued.swap(m_queue);
  }
  for (const Message& m : queued) m_procedure(this, m.message, m.wParam, m.lParam);
  return queued.size();
}
