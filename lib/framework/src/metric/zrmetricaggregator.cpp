#include "metric/zrmetricaggregator.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <string_view>

#include "log/zrlog.h"
#include "metric/zrcountermetric.h"
#include "metric/zrgaugemetric.h"

namespace {

ZrLogger* aggregatorLog() {
  static ZrLogger* const logger = zrGetLogger(L"metric.aggregator");
  return logger;
}

// The chain table starts with this many slots and doubles whenever it would
// become more than half full, so a look-up meets an empty slot soon.
constexpr size_t kInitialChainSlots = 64;

constexpr wchar_t kGaugePrefix[] = L"gauge:";
constexpr wchar_t kVolumeRoot[] = L"/volume";

// Operation components of recordVolumeRequest, by request type.
constexpr const wchar_t* kOperationNames[] = {
    L"open_query",    L"close_query",   L"execute_query", L"get_object",  L"save_object",
    L"remove_object", L"create_object", L"update_object", L"match_query",
};

// Multiplies and folds the high half of the product into the low one.
inline uint64_t mix(uint64_t a, uint64_t b) {
  const unsigned __int128 product = static_cast<unsigned __int128>(a) * b;
  return static_cast<uint64_t>(product) ^ static_cast<uint64_t>(product >> 64);
}

constexpr uint64_t kHashSeedA = 0x9E3779B97F4A7C15ull;
constexpr uint64_t kHashSeedB = 0xC2B2AE3D27D4EB4Full;
constexpr uint64_t kHashMulA = 0xFF51AFD7ED558CCDull;
constexpr uint64_t kHashMulB = 0xC4CEB9FE1A85EC53ull;

// The hash of a path's text, taken on every count: two independent lanes of
// 8 bytes each per step, so it costs about half of the general string hash.
size_t hashPath(std::wstring_view path) {
  const char* bytes = reinterpret_cast<const char*>(path.data());
  size_t left = path.size() * sizeof(wchar_t);
  uint64_t a = kHashSeedA ^ left;
  uint64_t b = kHashSeedB;
  uint64_t x;
  uint64_t y;
  for (; left >= 2 * sizeof(uint64_t); left -= 2 * sizeof(uint64_t), bytes += 2 * sizeof(uint64_t)) {
    std::memcpy(&x, bytes, sizeof x);
    std::memcpy(&y, bytes + sizeof x, sizeof y);
    a = mix(a ^ x, kHashMulA);
    b = mix(b ^ y, kHashMulB);
  }
  if (left >= sizeof(uint64_t)) {
    std::memcpy(&x, bytes, sizeof x);
    a = mix(a ^ x, kHashMulA);
    left -= sizeof x;
    bytes += sizeof x;
  }
  if (left > 0) {
    y = 0;
    std::memcpy(&y, bytes, left);
    b = mix(b ^ y, kHashMulB);
  }
  return static_cast<size_t>(mix(a, b ^ kHashSeedA));
}

// The counter category of a query name: the first test that holds decides.
const wchar_t* queryCategory(const std::wstring& name) {
  auto has = [&name](const wchar_t* text) { return name.find(text) != std::wstring::npos; };
  if (has(L"downloader_initial")) return L"downloader_initial";
  if (has(L"downloader")) return L"downloader";
  if (!has(L"JDatastore")) return L"others";
  if (has(L"getFolders 2")) return L"JDatastore_getFolders2";
  if (has(L"getFolders")) return L"JDatastore_getFolders";
  if (has(L"getChildFolders")) return L"JDatastore_getChildFolders";
  if (has(L"getFolder")) return L"JDatastore_getFolder";
  return L"JDatastore_others";
}

// Appends each '/'-separated component of name to text as one level.
// Components that are empty or would navigate ("." and "..") are left out:
// the name comes from a peer and must not move the path elsewhere.
void appendLiteralComponents(std::wstring& text, std::wstring_view name) {
  while (!name.empty()) {
    const size_t end = std::min(name.find(L'/'), name.size());
    const std::wstring_view component = name.substr(0, end);
    if (!component.empty() && component != L"." && component != L"..") {
      text += L'/';
      text += component;
    }
    name.remove_prefix(std::min(end + 1, name.size()));
  }
}

}  // namespace

// One resolved walk: the metrics of path and its ancestors below stop, leaf
// first, with the plain path text of each level for the log lines. Built
// whole under the aggregator's lock, then only read.
struct ZrMetricAggregator::Chain {
  std::wstring path;
  std::wstring stop;
  size_t hash = 0;
  std::vector<ZrMetric*> metrics;
  std::vector<std::wstring> levels;
};

// An insert-only open-addressing table of chains keyed by (path, stop),
// hashed by the path. Readers load the current table and probe its atomic
// slots without a lock; writers (holding the aggregator's lock) fill empty
// slots and, to grow, publish a copy twice the size. Replaced tables are
// kept until the cache goes, so a reader still probing one is safe; as they
// halve in size they add at most the size of the current one.
class ZrMetricAggregator::ChainCache {
 public:
  ChainCache() { publish(kInitialChainSlots); }

  // The chain of (path, stop), or null when it was never resolved.
  const Chain* find(size_t hash, std::wstring_view path, std::wstring_view stop) const {
    const Table* table = m_current.load(std::memory_order_acquire);
    for (size_t i = hash & table->mask;; i = (i + 1) & table->mask) {
      const Chain* chain = table->slots[i].load(std::memory_order_acquire);
      if (chain == nullptr) return nullptr;
      if (chain->hash == hash && chain->path == path && chain->stop == stop) return chain;
    }
  }

  // Takes a new chain over; the caller holds the aggregator's lock and has
  // made sure the key is not in the table.
  const Chain* insert(std::unique_ptr<Chain> chain) {
    Table* table = m_current.load(std::memory_order_relaxed);
    if (2 * (m_chains.size() + 1) > table->mask + 1) table = publish(2 * (table->mask + 1));
    const Chain* added = chain.get();
    m_chains.push_back(std::move(chain));
    place(*table, added);
    return added;
  }

 private:
  struct Table {
    explicit Table(size_t size) : mask(size - 1), slots(new std::atomic<const Chain*>[size]) {
      for (size_t i = 0; i < size; ++i) slots[i].store(nullptr, std::memory_order_relaxed);
    }
    const size_t mask;
    std::unique_ptr<std::atomic<const Chain*>[]> slots;
  };

  static void place(Table& table, const Chain* chain) {
    size_t i = chain->hash & table.mask;
    while (table.slots[i].load(std::memory_order_relaxed) != nullptr) i = (i + 1) & table.mask;
    table.slots[i].store(chain, std::memory_order_release);
  }

  // A table of the given size holding every chain, made current.
  Table* publish(size_t size) {
    auto table = std::make_unique<Table>(size);
    for (const auto& chain : m_chains) place(*table, chain.get());
    Table* current = table.get();
    m_tables.push_back(std::move(table));
    m_current.store(current, std::memory_order_release);
    return current;
  }

  std::atomic<Table*> m_current{nullptr};
  std::vector<std::unique_ptr<Table>> m_tables;
  std::vector<std::unique_ptr<Chain>> m_chains;
};

// ---- CounterChain ----

void ZrMetricAggregator::CounterChain::increment() const {
  if (m_chain == nullptr) return;
  ZrLogger* const log = aggregatorLog();
  const bool logging = log->isEnabled(ZR_LOG_DEBUG2);
  const size_t n = m_chain->metrics.size();
  for (size_t i = 0; i < n; ++i) {
    if (logging) ZR_LOG(log, ZR_LOG_DEBUG2, L"Incrementing counter " << m_chain->levels[i] << L" by " << 1);
    static_cast<ZrCounterMetric*>(m_chain->metrics[i])->incr(1);
  }
}

size_t ZrMetricAggregator::CounterChain::size() const { return m_chain == nullptr ? 0 : m_chain->metrics.size(); }

ZrCounterMetric* ZrMetricAggregator::CounterChain::counter(size_t index) const {
  if (m_chain == nullptr || index >= m_chain->metrics.size()) return nullptr;
  return static_cast<ZrCounterMetric*>(m_chain->metrics[index]);
}

// ---- ZrMetricAggregator ----

namespace {

std::atomic<uint64_t> s_nextAggregatorId{1};

// Each thread remembers the counter walks it resolved last, by the address
// of the path text: a caller counting the same path again skips the hash.
// An entry only points the way; the texts are compared before it is used.
struct RecentWalk {
  uint64_t aggregatorId = 0;
  const wchar_t* text = nullptr;
  const ZrMetricAggregator::Chain* chain = nullptr;
};
constexpr size_t kRecentWalks = 8;
thread_local RecentWalk t_recentWalks[kRecentWalks];

RecentWalk& recentWalkOf(const wchar_t* text) {
  // Heap blocks are 16-byte aligned: the low bits of the address carry nothing.
  return t_recentWalks[(reinterpret_cast<uintptr_t>(text) >> 4) % kRecentWalks];
}

}  // namespace

ZrMetricAggregator::ZrMetricAggregator()
    : m_counterChains(std::make_unique<ChainCache>()),
      m_gaugeChains(std::make_unique<ChainCache>()),
      m_id(s_nextAggregatorId.fetch_add(1, std::memory_order_relaxed)) {}

ZrMetricAggregator::~ZrMetricAggregator() {
  // No walk of the metric manager may reach the metrics while they go.
  leaveManager();
}

std::vector<ZrMetric*> ZrMetricAggregator::getMetrics() {
  ZrMutexLock guard(m_lock);
  std::vector<ZrMetric*> metrics;
  metrics.reserve(m_metrics.size());
  for (const auto& metric : m_metrics) metrics.push_back(metric.get());
  return metrics;
}

ZrCounterMetric* ZrMetricAggregator::newCounter(const std::wstring& path) {
  ZrMutexLock guard(m_lock);
  return counterLocked(ZrPath(path, L'/'), path);
}

ZrGaugeMetric* ZrMetricAggregator::newGauge(const std::wstring& path) {
  ZrMutexLock guard(m_lock);
  return gaugeLocked(ZrPath(path, L'/'), path);
}

ZrCounterMetric* ZrMetricAggregator::findCounter(const ZrPath& path) const {
  ZrMutexLock guard(m_lock);
  auto it = m_counters.find(path);
  return it == m_counters.end() ? nullptr : it->second;
}

ZrGaugeMetric* ZrMetricAggregator::findGauge(const ZrPath& path) const {
  ZrMutexLock guard(m_lock);
  auto it = m_gauges.find(path);
  return it == m_gauges.end() ? nullptr : it->second;
}

ZrCounterMetric* ZrMetricAggregator::counterLocked(const ZrPath& key, const std::wstring& text) {
  auto it = m_counters.find(key);
  if (it != m_counters.end()) return it->second;
  auto counter = std::make_unique<ZrCounterMetric>(text);
  ZrCounterMetric* added = counter.get();
  m_metrics.push_back(std::move(counter));
  m_counters.emplace(key, added);
  return added;
}

ZrGaugeMetric* ZrMetricAggregator::gaugeLocked(const ZrPath& key, const std::wstring& text) {
  auto it = m_gauges.find(key);
  if (it != m_gauges.end()) return it->second;
  auto gauge = std::make_unique<ZrGaugeMetric>(kGaugePrefix + text);
  ZrGaugeMetric* added = gauge.get();
  m_metrics.push_back(std::move(gauge));
  m_gauges.emplace(key, added);
  return added;
}

const ZrMetricAggregator::Chain* ZrMetricAggregator::chainOf(Kind kind, const ZrPath& path, const ZrPath& stop) {
  const std::wstring& text = path.getPath();
  RecentWalk* recent = nullptr;
  if (kind == Kind::kCounter) {
    recent = &recentWalkOf(text.data());
    if (recent->aggregatorId == m_id && recent->text == text.data() && recent->chain->path == text &&
        recent->chain->stop == stop.getPath()) {
      return recent->chain;
    }
  }
  ChainCache& cache = kind == Kind::kCounter ? *m_counterChains : *m_gaugeChains;
  const Chain* chain = cache.find(hashPath(text), text, stop.getPath());
  if (chain == nullptr) {
    ZrMutexLock guard(m_lock);
    chain = resolveLocked(kind, path, stop);
  }
  if (recent != nullptr) *recent = RecentWalk{m_id, text.data(), chain};
  return chain;
}

const ZrMetricAggregator::Chain* ZrMetricAggregator::resolveLocked(Kind kind, const ZrPath& path, const ZrPath& stop) {
  ChainCache& cache = kind == Kind::kCounter ? *m_counterChains : *m_gaugeChains;
  auto chain = std::make_unique<Chain>();
  chain->path = path.getPath();
  chain->stop = stop.getPath();
  chain->hash = hashPath(chain->path);
  if (const Chain* known = cache.find(chain->hash, chain->path, chain->stop)) return known;

  // Walk up from the path. Each step drops one component, so a stop that is
  // not an ancestor shows once the walk stands still at the root or has
  // taken more steps than the path has components.
  std::vector<ZrPath> levels;
  ZrPath current = path;
  bool reached = true;
  while (current != stop) {
    if (static_cast<int64_t>(levels.size()) > int64_t{path.getComponentCount()} + 1) {
      reached = false;
      break;
    }
    levels.push_back(current);
    ZrPath parent = current.getParent();
    if (parent == current) {
      reached = false;
      break;
    }
    current = std::move(parent);
  }
  if (!reached) {
    ZR_LOG_LOC(aggregatorLog(), ZR_LOG_ERROR,
               L"counting below " << stop << L": it is not an ancestor of " << path << L"; nothing is counted");
  } else {
    for (const ZrPath& level : levels) {
      const std::wstring& text = level.getPath();
      ZrMetric* metric = kind == Kind::kCounter ? static_cast<ZrMetric*>(counterLocked(level, text))
                                                : static_cast<ZrMetric*>(gaugeLocked(level, text));
      chain->metrics.push_back(metric);
      chain->levels.push_back(text);
    }
  }
  return cache.insert(std::move(chain));
}

ZrMetricAggregator::CounterChain ZrMetricAggregator::counterChain(const ZrPath& path, const ZrPath& stop) {
  return CounterChain(chainOf(Kind::kCounter, path, stop));
}

void ZrMetricAggregator::incrementCounters(const ZrPath& path, const ZrPath& stop) {
  CounterChain(chainOf(Kind::kCounter, path, stop)).increment();
}

void ZrMetricAggregator::incrementGauges(const ZrPath& path, const ZrPath& stop) {
  const Chain* chain = chainOf(Kind::kGauge, path, stop);
  ZrLogger* const log = aggregatorLog();
  for (size_t i = 0; i < chain->metrics.size(); ++i) {
    ZR_LOG(log, ZR_LOG_DEBUG2, L"Incrementing gauge " << chain->levels[i] << L" by " << 1);
    static_cast<ZrGaugeMetric*>(chain->metrics[i])->incr();
  }
}

void ZrMetricAggregator::decrementGauges(const ZrPath& path, const ZrPath& stop) {
  const Chain* chain = chainOf(Kind::kGauge, path, stop);
  ZrLogger* const log = aggregatorLog();
  for (size_t i = 0; i < chain->metrics.size(); ++i) {
    ZR_LOG(log, ZR_LOG_DEBUG2, L"Decrementing gauge " << chain->levels[i] << L" by " << 1);
    static_cast<ZrGaugeMetric*>(chain->metrics[i])->decr(1);
  }
}

std::wstring ZrMetricAggregator::orderOfMagnitude(int64_t value) {
  // The magnitude as unsigned, so that the smallest 64-bit value has one too.
  uint64_t magnitude = value < 0 ? 0 - static_cast<uint64_t>(value) : static_cast<uint64_t>(value);
  int digits = 0;
  while (magnitude >= 10) {
    magnitude /= 10;
    ++digits;
  }
  return std::to_wstring(digits);
}

void ZrMetricAggregator::recordVolumeRequest(ZrMetricAggregator& aggregator, uint32_t volumeId, int32_t requestType,
                                             const std::wstring& agentName, const std::wstring& queryName) {
  static const ZrPath* const stop = new ZrPath(kVolumeRoot, L'/');
  // Built as text and parsed once: every piece is a plain component.
  std::wstring text = kVolumeRoot;
  text += L'/';
  text += std::to_wstring(volumeId);
  if (requestType >= 0 && requestType < static_cast<int32_t>(std::size(kOperationNames))) {
    text += L'/';
    text += kOperationNames[requestType];
  }
  if (!queryName.empty()) {
    text += L"/query/";
    text += queryCategory(queryName);
  }
  text += L"/agent";
  appendLiteralComponents(text, agentName);
  aggregator.incrementCounters(ZrPath(text, L'/'), *stop);
}
