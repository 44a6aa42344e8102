#include "task/zrduetasktimer.h"

#include <chrono>
#include <utility>

#include "platform/zrthread.h"
#include "task/zrtask.h"
#include "task/zrtaskgroup.h"

ZrDueTaskTimer::ZrDueTaskTimer() : ZrDueTaskTimer(ZrClock::current()) {}

ZrDueTaskTimer::ZrDueTaskTimer(ZrClock& clock) : m_clock(clock) {}

ZrDueTaskTimer::~ZrDueTaskTimer() {
  std::thread thread;
  PendingMap dropped;
  {
    ZrMutexLock lock(m_lock);
    m_stop = true;
    m_wake.notify_all();
    thread = std::move(m_thread);
    dropped.swap(m_pending);
  }
  if (thread.joinable()) thread.join();
}

void ZrDueTaskTimer::watch(ZrTaskGroup* group) {
  ZrMutexLock lock(m_lock);
  m_watched.insert(group);
}

void ZrDueTaskTimer::takePending(const ZrTaskGroup* group, PendingMap& dropped) {
  for (auto it = m_pending.begin(); it != m_pending.end();) {
    if (it->second.group == group) {
      auto node = m_pending.extract(it++);
      dropped.insert(std::move(node));
    } else {
      ++it;
    }
  }
  ++m_generation;
  m_wake.notify_all();
}

void ZrDueTaskTimer::unwatch(ZrTaskGroup* group) {
  // The tasks are deleted outside the lock: never queued, they need no other.
  PendingMap dropped;
  ZrMutexLock lock(m_lock);
  m_watched.erase(group);
  takePending(group, dropped);
}

void ZrDueTaskTimer::cancel(ZrTaskGroup* group) {
  PendingMap dropped;
  ZrMutexLock lock(m_lock);
  takePending(group, dropped);
}

void ZrDueTaskTimer::schedule(ZrTaskGroup* group, std::unique_ptr<ZrTask> task, ZrClock::TimePoint due) {
  std::unique_ptr<ZrTask> dropped;
  ZrMutexLock lock(m_lock);
  if (m_stop || m_watched.count(group) == 0) {
    dropped = std::move(task);
    return;
  }
  m_pending.emplace(due, Entry{group, std::move(task)});
  ++m_generation;
  if (!m_thread.joinable()) m_thread = std::thread([this] { run(); });
  m_wake.notify_all();
}

size_t ZrDueTaskTimer::pendingCount(const ZrTaskGroup* group) {
  ZrMutexLock lock(m_lock);
  size_t count = 0;
  for (const auto& [due, entry] : m_pending) count += entry.group == group ? 1 : 0;
  return count;
}

void ZrDueTaskTimer::run() {
  zr::setCurrentThreadName(kThreadName);
  for (;;) {
    ZrClock::TimePoint due;
    uint64_t generation = 0;
    {
      ZrMutexLock lock(m_lock);
      while (!m_stop && m_pending.empty()) m_wake.wait(lock.unique());
      if (m_stop) return;
      due = m_pending.begin()->first;
      generation = m_generation;
    }
    {
      // The clock is read, and the alarm armed and disarmed, without the
      // timer's lock: the alarm's wake takes that lock under the clock's.
      const ZrClock::Alarm alarm(m_clock, due, [this] {
        ZrMutexLock lock(m_lock);
        ++m_generation;
        m_wake.notify_all();
      });
      const ZrClock::TimePoint now = m_clock.now();
      if (now < due) {
        const auto realLimit = std::chrono::steady_clock::now() + (due - now);
        ZrMutexLock lock(m_lock);
        while (!m_stop && m_generation == generation) {
          if (m_wake.wait_until(lock.unique(), realLimit) == std::cv_status::timeout) break;
        }
      }
    }
    const ZrClock::TimePoint now = m_clock.now();
    ZrMutexLock lock(m_lock);
    if (m_stop) return;
    while (!m_pending.empty() && m_pending.begin()->first <= now) {
      auto node = m_pending.extract(m_pending.begin());
      node.mapped().group->addTask(std::move(node.mapped().task));
    }
  }
}
