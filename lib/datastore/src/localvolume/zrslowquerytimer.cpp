#include "localvolume/zrslowquerytimer.h"

#include <algorithm>

#include "task/zrtask.h"
#include "task/zrtaskgroup.h"

ZrSlowQueryTimer::ZrSlowQueryTimer() : m_clock(ZrClock::current()) {}

ZrSlowQueryTimer::~ZrSlowQueryTimer() {
  {
    std::lock_guard<std::mutex> guard(m_mutex);
    m_stop = true;
    m_wake.notify_all();
  }
  if (m_thread.joinable()) m_thread.join();
}

void ZrSlowQueryTimer::watch(ZrTaskGroup* group) {
  std::lock_guard<std::mutex> guard(m_mutex);
  m_watched.insert(group);
}

void ZrSlowQueryTimer::unwatch(ZrTaskGroup* group) {
  std::vector<Pending> dropped;
  {
    std::lock_guard<std::mutex> guard(m_mutex);
    m_watched.erase(group);
    auto kept = std::stable_partition(m_pending.begin(), m_pending.end(),
                                      [group](const Pending& pending) { return pending.group != group; });
    std::move(kept, m_pending.end(), std::back_inserter(dropped));
    m_pending.erase(kept, m_pending.end());
    ++m_generation;
    m_wake.notify_all();
  }
  // The tasks are deleted outside the lock: never queued, they need no other.
}

void ZrSlowQueryTimer::schedule(ZrTaskGroup* group, std::unique_ptr<ZrTask> task, ZrClock::TimePoint due) {
  std::unique_ptr<ZrTask> dropped;
  std::lock_guard<std::mutex> guard(m_mutex);
  if (m_stop || m_watched.count(group) == 0) {
    dropped = std::move(task);
    return;
  }
  m_pending.push_back(Pending{due, group, std::move(task)});
  ++m_generation;
  if (!m_thread.joinable()) m_thread = std::thread([this] { run(); });
  m_wake.notify_all();
}

void ZrSlowQueryTimer::run() {
  std::unique_lock<std::mutex> lock(m_mutex);
  for (;;) {
    m_wake.wait(lock, [this] { return m_stop || !m_pending.empty(); });
    if (m_stop) return;
    const ZrClock::TimePoint due =
        std::min_element(m_pending.begin(), m_pending.end(), [](const Pending& a, const Pending& b) {
          return a.due < b.due;
        })->due;
    const uint64_t generation = m_generation;
    lock.unlock();
    {
      // The clock is read, and the alarm armed and disarmed, without the
      // timer's lock: the alarm's wake takes that lock under the clock's.
      const ZrClock::Alarm alarm(m_clock, due, [this] {
        std::lock_guard<std::mutex> guard(m_mutex);
        ++m_generation;
        m_wake.notify_all();
      });
      const ZrClock::TimePoint now = m_clock.now();
      if (now < due) {
        lock.lock();
        // A real clock never rings alarms: the real time limit ends the wait.
        m_wake.wait_for(lock, due - now, [&] { return m_stop || m_generation != generation; });
        lock.unlock();
      }
    }
    const ZrClock::TimePoint now = m_clock.now();
    lock.lock();
    if (m_stop) return;
    for (auto it = m_pending.begin(); it != m_pending.end();) {
      if (it->due <= now) {
        it->group->addTask(it->task.release());
        it = m_pending.erase(it);
      } else {
        ++it;
      }
    }
  }
}
