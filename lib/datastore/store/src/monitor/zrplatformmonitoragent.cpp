/*
 * Keeps health metrics and forwards aggregation events to a monitoring server.
 * reportAggregationEvent turns an event into text, counts it in m_pending and queues a task; the
 * single pool thread runs the task, which calls back into sendEvent to connect if needed and write
 * the line. The count falls again when the task is destroyed, and waitUntilIdle waits for it to
 * reach zero. Status and fatal-event calls touch only the metrics and the log. configure sets the
 * address and the enabled flag, without which start does nothing.
 */
#include "monitor/zrplatformmonitoragent.h"

#include <memory>
#include <utility>

#include "config/zrconfigelement.h"
#include "config/zrlistenersingleton.h"
#include "log/zrlog.h"
#include "metric/zrcountermetric.h"
#include "metric/zrgaugemetric.h"
#include "monitor/zraggregationevent.h"
#include "monitor/zraggregationeventtask.h"
#include "monitor/zrmonitorconnection.h"
#include "platform/zrmutex.h"
#include "task/zrtaskgroup.h"
#include "task/zrthreadtaskmanager.h"
#include "text/zrunicode.h"

namespace {

ZrLogger* monitorLog() {
  static ZrLogger* const logger = zrGetLogger(L"datastore.platform_monitor");
  return logger;
}

// The sending pool: one thread, named after the agent (15 bytes at most).
constexpr wchar_t kPoolName[] = L"PlatformMonitor";
// sendEvent uses m_connection and m_connectedTo without a lock, which holds only while one thread
// runs it.
constexpr int kSendingThreads = 1;
constexpr int32_t kMinPort = 1;
constexpr int32_t kMaxPort = 65535;

}  // namespace

// ---- MetricProvider ----

ZrPlatformMonitorAgent::MetricProvider::MetricProvider() = default;

ZrPlatformMonitorAgent::MetricProvider::~MetricProvider() { leaveManager(); }

std::vector<ZrMetric*> ZrPlatformMonitorAgent::MetricProvider::getMetrics() {
  ZrMutexLock guard(m_lock);
  std::vector<ZrMetric*> metrics;
  metrics.reserve(m_metrics.size());
  for (const auto& metric : m_metrics) metrics.push_back(metric.get());
  return metrics;
}

// Search and insertion share one lock, so two threads asking for the same path and type get the
// same metric. A metric of another type at that path is passed over, and a second one is added
// beside it.
template <class T>
T* ZrPlatformMonitorAgent::MetricProvider::findOrCreate(const std::wstring& path) {
  ZrMutexLock guard(m_lock);
  const ZrPath key(path, L'/');
  for (const auto& metric : m_metrics) {
    if (metric->getPath() != key) continue;
    if (T* typed = dynamic_cast<T*>(metric.get())) return typed;
  }
  auto created = std::make_unique<T>(path);
  T* added = created.get();
  m_metrics.push_back(std::move(created));
  return added;
}

ZrGaugeMetric* ZrPlatformMonitorAgent::MetricProvider::gauge(const std::wstring& path) {
  return findOrCreate<ZrGaugeMetric>(path);
}

ZrCounterMetric* ZrPlatformMonitorAgent::MetricProvider::counter(const std::wstring& path) {
  return findOrCreate<ZrCounterMetric>(path);
}

// ---- ZrPlatformMonitorAgent ----

ZrPlatformMonitorAgent* ZrPlatformMonitorAgent::instance() {
  // Kept to process exit: components report to it until the very end.
  static ZrListenerSingleton<ZrPlatformMonitorAgent> agent;
  return agent.get([] { return new ZrPlatformMonitorAgent(true); });
}

// Later initializers use m_metrics and m_pool, so the class must declare these before
// m_droppedEvents and m_group.
ZrPlatformMonitorAgent::ZrPlatformMonitorAgent(bool registerWithConfig)
    : ZrConfigListener(L"ZrPlatformMonitorAgent", registerWithConfig),
      ZrValidatorFactory(),
      ZrLifecycleListener(L"ZrPlatformMonitorAgent"),
      m_droppedEvents(m_metrics.counter(kDroppedEventsPath)),
      m_pool(std::make_unique<ZrThreadTaskManager>(kPoolName)),
      m_group(std::make_unique<ZrTaskGroup>(m_pool.get(), true)),
      m_connection(std::make_unique<ZrMonitorConnection>()) {
  // The process's agent hears the framework's fatal events.
  if (registerWithConfig) ZrFatalEventSink::install(this);
}

ZrPlatformMonitorAgent::~ZrPlatformMonitorAgent() {
  // install hands back the sink it replaces, so one that belongs to another object is put back.
  ZrFatalEventSink* previous = ZrFatalEventSink::install(nullptr);
  if (previous != this) ZrFatalEventSink::install(previous);
  // The sending thread uses the connection and the metrics: end it first.
  stop();
  // The group was given a pointer to the pool and goes first. Doing both here destroys leftover
  // tasks, whose destructors call eventDone, while the lock and the counter still exist.
  m_group.reset();
  m_pool.reset();
}

void ZrPlatformMonitorAgent::configure(ZrConfigElement* root) {
  ZrConfigElementPtr element = root != nullptr ? root->getChild(L"tolmir", false) : nullptr;
  if (!element) {
    ZR_LOG(monitorLog(), ZR_LOG_DEBUG2, L"tolmir disabled");
    // Only new events are turned away; sendEvent does not look at the flag, so queued ones may
    // still go out.
    m_enabled.store(false, std::memory_order_release);
    return;
  }
  const int32_t port = element->getIntAttribute(L"port", true, 0);
  const std::wstring host = element->getAttribute(L"hostname", true);
  // The range check keeps the cast to uint16_t exact, as 65536 would turn into 0, and it runs
  // before m_address changes.
  if (port < kMinPort || port > kMaxPort) element->throwInvalidValue(L"port", element->getAttribute(L"port", false));
  {
    ZrMutexLock guard(m_configLock);
    m_address = Address{host, static_cast<uint16_t>(port)};
  }
  m_enabled.store(true, std::memory_order_release);
  ZR_LOG(monitorLog(), ZR_LOG_INFO, L"Logging tolmir events to " << host << L":" << port);
}

// Returns a copy made under the lock, so host and port come from the same configuration.
ZrPlatformMonitorAgent::Address ZrPlatformMonitorAgent::address() const {
  ZrMutexLock guard(m_configLock);
  return m_address;
}

void ZrPlatformMonitorAgent::start() {
  if (!isEnabled() || m_started) return;
  m_pool->setNumThreads(kSendingThreads);
  m_pool->start();
  m_group->start();
  m_started = true;
}

void ZrPlatformMonitorAgent::stop() {
  if (!m_started) return;
  m_group->stop();
  m_pool->stop();
  m_started = false;
}

bool ZrPlatformMonitorAgent::waitUntilIdle(std::chrono::milliseconds limit) {
  ZrMutexLock lock(m_idleLock);
  return m_idle.wait_for(lock.unique(), limit, [this] { return m_pending.load(std::memory_order_acquire) == 0; });
}

void ZrPlatformMonitorAgent::eventDone() {
  if (m_pending.fetch_sub(1, std::memory_order_acq_rel) == 1) {
    // Taking the lock keeps the notify from falling between a waiter's check of m_pending and its
    // sleep, where it would be lost.
    ZrMutexLock guard(m_idleLock);
    m_idle.notify_all();
  }
}

void ZrPlatformMonitorAgent::remoteVolumeStatus(const std::wstring& host, uint16_t port, bool connected) {
  ZR_LOG(monitorLog(), ZR_LOG_INFO,
         L"remote vol status: " << host << L":" << port << L" - connected=" << (connected ? 1 : 0));
  // The gauge shows trouble, not health: 1 while disconnected, 0 once connected.
  m_metrics.gauge(L"/dependency/remote_volume/" + host + L":" + std::to_wstring(port))->set(connected ? 0 : 1);
}

// Counts open dependencies, so two pending reports need two satisfied ones to bring the gauge
// back.
void ZrPlatformMonitorAgent::databaseStatus(bool satisfied) {
  ZrGaugeMetric* pending = m_metrics.gauge(L"/dependency/database");
  if (satisfied) {
    ZR_LOG(monitorLog(), ZR_LOG_INFO, L"notify dependency satisfied: " << L"database");
    pending->decr(1);
  } else {
    ZR_LOG(monitorLog(), ZR_LOG_INFO, L"notify dependency pending: " << L"database");
    pending->incr();
  }
}

void ZrPlatformMonitorAgent::fatalEvent(const std::wstring& category, const std::wstring& message) {
  ZR_LOG_LOC(monitorLog(), ZR_LOG_ERROR, L"fatal platform event: " << category << L" - " << message);
  m_metrics.counter(L"/fatal/" + category)->incr(1);
}

void ZrPlatformMonitorAgent::reportAggregationEvent(const ZrAggregationEvent& event) {
  if (!isEnabled()) {
    ZR_LOG(monitorLog(), ZR_LOG_DEBUG2, L"Not reporting event; no event host configured");
    return;
  }
  std::wstring text = event.toString();
  ZR_LOG(monitorLog(), ZR_LOG_DEBUG2, L"received aggregation event " << text);
  // Adding first claims a place, so concurrent callers cannot both take the last one. The result
  // is the count before: with a limit of 100, 99 waiting still gets in, while 100 gives the place
  // back and drops the event.
  const size_t waiting = m_pending.fetch_add(1, std::memory_order_acq_rel);
  if (waiting >= kMaxPendingEvents) {
    m_pending.fetch_sub(1, std::memory_order_acq_rel);
    m_droppedEvents->incr(1);
    // One line per burst: the next comes only after the queue has half emptied.
    if (!m_dropping.exchange(true, std::memory_order_acq_rel)) {
      ZR_LOG_LOC(monitorLog(), ZR_LOG_ERROR,
                 L"Dropping aggregation events: " << kMaxPendingEvents << L" are waiting to be sent");
    }
    return;
  }
  if (waiting < kMaxPendingEvents / 2) m_dropping.store(false, std::memory_order_release);
  m_group->addTask(std::make_unique<ZrAggregationEventTask>(this, m_pool.get(), std::move(text)));
}

// A failed connect or send loses this event without a retry; the next event opens a new
// connection.
void ZrPlatformMonitorAgent::sendEvent(const std::wstring& text) {
  ZR_LOG(monitorLog(), ZR_LOG_DEBUG2, L"Sending aggregation event: " << text);
  const Address target = address();
  // A connection to an address the configuration no longer names, or one the
  // server has closed, would swallow the line: open a new one.
  if (m_connection->isOpen() && (!(target == m_connectedTo) || m_connection->peerClosed())) m_connection->close();
  if (!m_connection->isOpen()) {
    ZR_LOG(monitorLog(), ZR_LOG_INFO, L"Connecting to tolmir aggregation event server");
    if (!m_connection->open(zr::toNarrow(target.host), target.port, kConnectTimeLimit)) {
      ZR_LOG_LOC(monitorLog(), ZR_LOG_ERROR, L"Failed to connect to tolmir server");
      ZR_LOG(monitorLog(), ZR_LOG_INFO,
             L"tolmir server " << target.host << L":" << target.port << L": "
                               << zr::fromNarrow(m_connection->lastError()));
      ZR_LOG(monitorLog(), ZR_LOG_DEBUG2, L"Failed to connect to tolmir server for message: " << text);
      return;
    }
    // Recorded only after a successful open, so it names the address the open connection was made
    // for.
    m_connectedTo = target;
  }
  if (!m_connection->sendAll(zr::toNarrow(text), kSendTimeLimit)) {
    ZR_LOG_LOC(monitorLog(), ZR_LOG_ERROR, L"Failed to send message: " << text);
    ZR_LOG(monitorLog(), ZR_LOG_INFO, L"tolmir server: " << zr::fromNarrow(m_connection->lastError()));
    // Part of the line may be out already, and the next one on the same connection would run into
    // it.
    m_connection->close();
  }
}
