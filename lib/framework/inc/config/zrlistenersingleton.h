#pragma once
// ZrListenerSingleton<T>: the slot of a process-wide component that is a
// configuration listener, made on first use and kept to process exit.
//
// The component's constructor joins the configuration manager's listener
// list, which takes the manager's lock, and a configuration being delivered
// (with that lock held) may ask for the component. A creation lock of the
// component's own, held around the constructor, would be taken before the
// manager's lock on one path and after it on the other, so two threads could
// wait for each other. The component is therefore made under the
// configuration manager's lock alone, and read without a lock once made.
//
// Thread safety: get may be called from any thread, also from a
// configuration hook (the manager's lock is recursive). The slot is
// constant-initialised, so it may live in a function-local or namespace
// static without an initialisation guard.

#include <atomic>

#include "config/zrconfigmanager.h"
#include "platform/zrmutex.h"

template <typename T>
class ZrListenerSingleton {
 public:
  constexpr ZrListenerSingleton() = default;
  ZrListenerSingleton(const ZrListenerSingleton&) = delete;
  ZrListenerSingleton& operator=(const ZrListenerSingleton&) = delete;

  // The component, made by make() (which returns a new T*) the first time.
  template <typename Make>
  T* get(Make&& make) {
    if (T* made = m_made.load(std::memory_order_acquire)) return made;
    ZrRecursiveMutexLock guard(ZrConfigManager::instance()->lock());
    T* made = m_made.load(std::memory_order_relaxed);
    if (made == nullptr) {
      made = make();
      m_made.store(made, std::memory_order_release);
    }
    return made;
  }

  // Empties the slot and hands back what it held (null when nothing was
  // made), for a component that is destroyed before the process ends; the
  // next get makes a new one.
  T* take() {
    ZrRecursiveMutexLock guard(ZrConfigManager::instance()->lock());
    return m_made.exchange(nullptr, std::memory_order_acq_rel);
  }

 private:
  std::atomic<T*> m_made{nullptr};
};
