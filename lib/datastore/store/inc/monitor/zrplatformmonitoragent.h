#pragma once
// ZrPlatformMonitorAgent: the core's health reporter. It keeps metrics that
// say whether the core's dependencies are available (the local database, the
// remote volume servers) and how often fatal conditions occurred, and it
// forwards aggregation events as text lines over TCP to the monitoring
// event server ("tolmir") that the configuration names:
//
//   <tolmir hostname="monitor.example" port="7100"/>
//
// Without that element the metrics are still kept and events are dropped.
// Logs go to "datastore.platform_monitor".
//
// Reporting an event never waits for the server: reportAggregationEvent only
// queues the event's line for the agent's own sending thread, which sends
// the lines one at a time in report order over one connection, opening it
// on demand and again after a failure. At most kMaxPendingEvents lines wait;
// events beyond that are dropped and counted in "/monitor/dropped_events".
// Connecting and sending each give up after their time limit, and a line
// that could not be sent is lost (nothing is retried).
//
// Thread safety: the status calls and reportAggregationEvent may be called
// from any thread; configure, start and stop come from the configuration
// load and the lifecycle thread. Sending runs on the agent's one pool
// thread only.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "config/zrconfiglistener.h"
#include "config/zrvalidator.h"
#include "event/zrfataleventsink.h"
#include "lifecycle/zrlifecyclelistener.h"
#include "metric/zrmetricprovider.h"
#include "platform/zrmutex.h"

class ZrAggregationEvent;
class ZrConfigElement;
class ZrCounterMetric;
class ZrGaugeMetric;
class ZrMonitorConnection;
class ZrTaskGroup;
class ZrThreadTaskManager;

class ZrPlatformMonitorAgent : public ZrConfigListener,
                               public ZrValidatorFactory,
                               public ZrLifecycleListener,
                               public ZrFatalEventSink {
 public:
  // Events waiting to be sent at most; further ones are dropped.
  static constexpr size_t kMaxPendingEvents = 1000;
  // How long opening the connection and sending one line may take.
  static constexpr std::chrono::seconds kConnectTimeLimit{10};
  static constexpr std::chrono::seconds kSendTimeLimit{10};
  // The counter of events dropped because too many were waiting.
  static constexpr wchar_t kDroppedEventsPath[] = L"/monitor/dropped_events";

  // The agent's metrics. Registered with the metric manager for the agent's
  // lifetime; metrics are found by path and created on first use.
  class MetricProvider : public ZrMetricProvider {
   public:
    MetricProvider();
    ~MetricProvider() override;
    // A copy of the list, in creation order.
    std::vector<ZrMetric*> getMetrics() override;
    // The first gauge (counter) with the path, created when there is none.
    ZrGaugeMetric* gauge(const std::wstring& path);
    ZrCounterMetric* counter(const std::wstring& path);

   private:
    template <class T>
    T* findOrCreate(const std::wstring& path);

    ZrMutex m_lock;
    std::vector<std::unique_ptr<ZrMetric>> m_metrics ZR_GUARDED_BY(m_lock);
  };

  // The agent, created on first use; never destroyed.
  static ZrPlatformMonitorAgent* instance();

  ~ZrPlatformMonitorAgent() override;
  ZrPlatformMonitorAgent(const ZrPlatformMonitorAgent&) = delete;
  ZrPlatformMonitorAgent& operator=(const ZrPlatformMonitorAgent&) = delete;

  // Reads the optional "tolmir" element: "hostname" and "port" (1 to
  // 65535) are then required, and a missing or bad one throws the
  // element's exception, changing nothing.
  void configure(ZrConfigElement* root) override;

  void initialize() override {}
  // When enabled: starts the sending thread.
  void start() override;
  // When enabled: drops the events still waiting, lets a send under way end
  // (within its time limit) and stops the sending thread.
  void stop() override;
  void cleanup() override {}

  // The gauge "/dependency/remote_volume/<host>:<port>": 0 while the remote
  // volume server is connected, 1 while it is not.
  void remoteVolumeStatus(const std::wstring& host, uint16_t port, bool connected);
  // The gauge "/dependency/database": raised by a pending notice, lowered
  // (not below 0) by a satisfied one.
  void databaseStatus(bool satisfied);
  // Logs the event and adds one to the counter "/fatal/<category>".
  void fatalEvent(const std::wstring& category, const std::wstring& message) override;
  // Queues the event's text form for the server (see above).
  void reportAggregationEvent(const ZrAggregationEvent& event);
  // Sends one line to the server; runs on the agent's sending thread.
  void sendEvent(const std::wstring& text);

  bool isEnabled() const { return m_enabled.load(std::memory_order_acquire); }
  MetricProvider& metricProvider() { return m_metrics; }
  // Blocks for at most limit until no event is waiting or being sent; true
  // when none is.
  bool waitUntilIdle(std::chrono::milliseconds limit);

 protected:
  // Only instance() makes the process-wide agent; tests make their own,
  // which take no part in configuration loads.
  explicit ZrPlatformMonitorAgent(bool registerWithConfig);

 private:
  friend class ZrAggregationEventTask;

  struct Address {
    std::wstring host;
    uint16_t port = 0;
    bool operator==(const Address& other) const = default;
  };

  Address address() const;
  // A queued event has been sent, given up or cancelled.
  void eventDone();

  MetricProvider m_metrics;
  ZrCounterMetric* const m_droppedEvents;

  mutable ZrMutex m_configLock;  // guards m_address
  Address m_address ZR_GUARDED_BY(m_configLock);
  std::atomic<bool> m_enabled{false};

  std::atomic<size_t> m_pending{0};
  // Signalled when m_pending reaches 0.
  ZrMutex m_idleLock;
  std::condition_variable m_idle;
  // Set by the first event dropped in a burst, cleared by the next one queued.
  std::atomic<bool> m_dropping{false};

  std::unique_ptr<ZrThreadTaskManager> m_pool;
  std::unique_ptr<ZrTaskGroup> m_group;
  bool m_started = false;

  // Used on the sending thread only.
  std::unique_ptr<ZrMonitorConnection> m_connection;
  Address m_connectedTo;
};
