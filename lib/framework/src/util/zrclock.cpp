#include "util/zrclock.h"

#include <algorithm>
#include <atomic>
#include <thread>

namespace {

// The system's clocks: std::chrono::steady_clock and the real-time clock.
class RealClock : public ZrClock {
 public:
  TimePoint now() const override { return std::chrono::steady_clock::now(); }
  int64_t wallMillis() const override {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
  }
  void sleepUntil(TimePoint deadline) override { std::this_thread::sleep_until(deadline); }
};

// The override in force; null for the real clock. Constant-initialised, so
// the clock may be read during static initialisation and at exit.
std::atomic<ZrClock*> g_current{nullptr};

// Where a manual clock starts: away from zero, which code may take for unset.
constexpr ZrClock::TimePoint kManualStart{std::chrono::hours(1)};

}  // namespace

ZrClock& ZrClock::real() {
  // Never destroyed: threads still running at exit may ask for the time.
  static ZrClock* const clock = new RealClock;
  return *clock;
}

ZrClock& ZrClock::current() {
  ZrClock* clock = g_current.load(std::memory_order_acquire);
  return clock ? *clock : real();
}

ZrClock::ScopedOverride::ScopedOverride(ZrClock& clock)
    : m_previous(g_current.exchange(&clock, std::memory_order_acq_rel)) {}

ZrClock::ScopedOverride::~ScopedOverride() { g_current.store(m_previous, std::memory_order_release); }

ZrClock::Alarm::Alarm(ZrClock& clock, TimePoint deadline, std::function<void()> wake)
    : m_clock(clock), m_deadline(deadline), m_wake(std::move(wake)) {
  m_clock.arm(*this);
}

ZrClock::Alarm::~Alarm() { m_clock.disarm(*this); }

ZrManualClock::ZrManualClock(int64_t wallMillis) : m_now(kManualStart), m_wallMillis(wallMillis) {}

ZrManualClock::~ZrManualClock() = default;

ZrClock::TimePoint ZrManualClock::now() const {
  ZrMutexLock guard(m_lock);
  return m_now;
}

int64_t ZrManualClock::wallMillis() const {
  ZrMutexLock guard(m_lock);
  return m_wallMillis;
}

void ZrManualClock::sleepUntil(TimePoint deadline) {
  ZrMutexLock lock(m_lock);
  if (m_now >= deadline) return;
  m_sleepers.push_back(deadline);
  m_changed.notify_all();
  while (m_now < deadline) m_changed.wait(lock.unique());
  m_sleepers.erase(std::find(m_sleepers.begin(), m_sleepers.end(), deadline));
}

void ZrManualClock::advance(Duration step) {
  if (step <= Duration::zero()) return;
  ZrMutexLock guard(m_lock);
  m_now += step;
  m_wallMillis += std::chrono::duration_cast<std::chrono::milliseconds>(step).count();
  for (const Alarm* alarm : m_alarms) {
    if (alarm->deadline() <= m_now) alarm->m_wake();
  }
  m_changed.notify_all();
}

void ZrManualClock::setWallMillis(int64_t wallMillis) {
  ZrMutexLock guard(m_lock);
  m_wallMillis = wallMillis;
}

bool ZrManualClock::awaitWaiters(size_t count, std::chrono::milliseconds limit) {
  ZrMutexLock lock(m_lock);
  const auto realLimit = std::chrono::steady_clock::now() + limit;
  while (waitersLocked() < count) {
    if (m_changed.wait_until(lock.unique(), realLimit) == std::cv_status::timeout) return waitersLocked() >= count;
  }
  return true;
}

void ZrManualClock::arm(Alarm& alarm) {
  ZrMutexLock guard(m_lock);
  m_alarms.push_back(&alarm);
  m_changed.notify_all();
}

void ZrManualClock::disarm(Alarm& alarm) {
  ZrMutexLock guard(m_lock);
  m_alarms.erase(std::find(m_alarms.begin(), m_alarms.end(), &alarm));
}

size_t ZrManualClock::waitersLocked() const {
  const TimePoint now = m_now;
  const auto ahead = [now](TimePoint deadline) { return deadline > now; };
  return static_cast<size_t>(std::count_if(m_sleepers.begin(), m_sleepers.end(), ahead)) +
         static_cast<size_t>(std::count_if(m_alarms.begin(), m_alarms.end(),
                                           [&](const Alarm* alarm) { return ahead(alarm->deadline()); }));
}
