#pragma once
// ZrMetricAggregator: a metric provider that creates counters and gauges on
// demand by path and counts a whole chain of them at once: from a path up to
// (not including) a given ancestor, so that every level of a path hierarchy
// carries the total of what lies below it. incrementCounters("/volume/5/
// get_object", "/volume") adds one to /volume/5/get_object and /volume/5.
// Counters are named by their path; gauges by "gauge:" and their path, and
// both are looked up by the plain path.
//
// Counting is built for hot paths. The chain of metrics of a (path, stop)
// pair is resolved once under the aggregator's lock and kept; later walks
// find it in a table read without any lock (or, for a path text a thread
// counted just before, in that thread's own memory of its last walks) and
// add to the chain's atomics.
// Callers that count the same path again and again can hold the resolved
// chain (counterChain) and skip even the look-up.
//
// Thread safety: every operation may be called from any thread. Creating
// metrics and resolving a new chain take the aggregator's lock;
// counting on a known chain takes none. Metrics and chains live as long as
// the aggregator.

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "metric/zrmetricprovider.h"
#include "platform/zrmutex.h"
#include "util/zrpath.h"

class ZrCounterMetric;
class ZrGaugeMetric;

class ZrMetricAggregator : public ZrMetricProvider {
 public:
  // Request types of recordVolumeRequest that name an operation.
  static constexpr int32_t kOpenQuery = 0;
  static constexpr int32_t kCloseQuery = 1;
  static constexpr int32_t kExecuteQuery = 2;
  static constexpr int32_t kGetObject = 3;
  static constexpr int32_t kSaveObject = 4;
  static constexpr int32_t kRemoveObject = 5;
  static constexpr int32_t kCreateObject = 6;
  static constexpr int32_t kUpdateObject = 7;
  static constexpr int32_t kMatchQuery = 8;

  struct Chain;

  // The resolved chain of counters of one (path, stop) pair, leaf first. A
  // small handle to data the aggregator owns: copy it freely, use it while
  // the aggregator lives. A default-constructed chain counts nothing.
  class CounterChain {
   public:
    CounterChain() = default;
    // Adds one to every counter of the chain (logging each at level 8 when
    // the logger "metric.aggregator" admits it).
    void increment() const;
    size_t size() const;
    ZrCounterMetric* counter(size_t index) const;

   private:
    friend class ZrMetricAggregator;
    explicit CounterChain(const Chain* chain) : m_chain(chain) {}
    const Chain* m_chain = nullptr;
  };

  ZrMetricAggregator();
  ~ZrMetricAggregator() override;

  // A copy of the list of every metric created here, in creation order.
  std::vector<ZrMetric*> getMetrics() override;

  // The counter of the text taken as a '/'-separated path, created (named
  // by the text) and appended to the list when there is none yet.
  ZrCounterMetric* newCounter(const std::wstring& path);
  // The gauge of the path, created as "gauge:" followed by the text when
  // there is none yet.
  ZrGaugeMetric* newGauge(const std::wstring& path);
  // The metric of a path, or null.
  ZrCounterMetric* findCounter(const ZrPath& path) const;
  ZrGaugeMetric* findGauge(const ZrPath& path) const;

  // The counters of path and of each ancestor up to, not including, stop;
  // missing ones are created. stop must be path or one of its ancestors:
  // any other stop resolves to an empty chain (logged once at level 5).
  CounterChain counterChain(const ZrPath& path, const ZrPath& stop);
  // Adds one to each counter of that chain.
  void incrementCounters(const ZrPath& path, const ZrPath& stop);
  // The same walks over gauges: raise each by one, or lower each by one
  // (a gauge at 0 stays there and logs an underflow).
  void incrementGauges(const ZrPath& path, const ZrPath& stop);
  void decrementGauges(const ZrPath& path, const ZrPath& stop);

  // The decimal text of the integer part of the decimal logarithm of the
  // value's magnitude: "0" for 1 to 9, "1" for 10 to 99 ... ("0" for 0,
  // which has none; callers pass sizes of at least 1).
  static std::wstring orderOfMagnitude(int64_t value);

  // Counts one datastore request of a volume under
  // /volume/<id>[/<operation>][/query/<category>]/agent/<agent name...>,
  // each level up to /volume/<id>. The agent name adds one level per
  // '/'-separated component; empty, "." and ".." components are left out,
  // so no name can reach another volume's counters.
  static void recordVolumeRequest(ZrMetricAggregator& aggregator, uint32_t volumeId, int32_t requestType,
                                  const std::wstring& agentName, const std::wstring& queryName);

 private:
  class ChainCache;

  enum class Kind { kCounter, kGauge };

  const Chain* chainOf(Kind kind, const ZrPath& path, const ZrPath& stop);
  const Chain* resolveLocked(Kind kind, const ZrPath& path, const ZrPath& stop) ZR_REQUIRES(m_lock);
  ZrCounterMetric* counterLocked(const ZrPath& key, const std::wstring& text) ZR_REQUIRES(m_lock);
  ZrGaugeMetric* gaugeLocked(const ZrPath& key, const std::wstring& text) ZR_REQUIRES(m_lock);

  mutable ZrMutex m_lock;
  std::vector<std::unique_ptr<ZrMetric>> m_metrics ZR_GUARDED_BY(m_lock);
  std::map<ZrPath, ZrCounterMetric*> m_counters ZR_GUARDED_BY(m_lock);
  std::map<ZrPath, ZrGaugeMetric*> m_gauges ZR_GUARDED_BY(m_lock);
  std::unique_ptr<ChainCache> m_counterChains;
  std::unique_ptr<ChainCache> m_gaugeChains;
  // Unique in the process, so that a thread's memory of recent walks
  // never applies to another aggregator at the same address.
  const uint64_t m_id;
};
