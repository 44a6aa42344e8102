#pragma once
// ZrStorageServiceConnectorPool: a fixed set of storage-service connectors
// (HTTP sessions), handed out in strict turn to whoever asks: 0, 1, ...,
// count - 1, 0, ... over all callers together. A connector handed out stays
// in the rotation and is not reserved: once more requests are in flight than
// there are connectors, callers share one, and its own lock makes their
// requests run one after the other.
//
// Every storage-service provider owns a pool sized from its configuration
// (see clampConfiguredCount); processPool() is the one of 25 connectors with
// an empty user agent that serves the HTTP URL device's size lookups.
//
// Thread safety: getConnector() may be called from any thread at any time; it holds
// the pool's lock only to advance the turn. Construction, count(),
// connector() and destruction belong to the owner's thread before the pool
// is published and after the last request has ended.

#include <cstdint>
#include <memory>

#include "platform/zrmutex.h"
#include "platform/zrthreadannotations.h"

class ZrStorageServiceConnector;

class ZrStorageServiceConnectorPool {
 public:
  static constexpr uint32_t kProcessPoolCount = 25;
  // The "connectors" attribute of a storage-service provider: its default
  // and the bounds it is clamped to.
  static constexpr uint32_t kDefaultConfiguredCount = 5;
  static constexpr uint32_t kMinConfiguredCount = 5;
  static constexpr uint32_t kMaxConfiguredCount = 1000;

  // Builds count connectors (one if count is 0), index 0 first. When one
  // cannot be built, those already built are destroyed, highest index first,
  // and its ZrStorageException passes to the caller.
  explicit ZrStorageServiceConnectorPool(uint32_t count);
  // Destroys the connectors from the highest index down to 0.
  ~ZrStorageServiceConnectorPool();
  ZrStorageServiceConnectorPool(const ZrStorageServiceConnectorPool&) = delete;
  ZrStorageServiceConnectorPool& operator=(const ZrStorageServiceConnectorPool&) = delete;

  // The connector whose turn it is; the pool keeps it. Never fails.
  ZrStorageServiceConnector& getConnector() ZR_EXCLUDES(m_lock);

  uint32_t count() const { return m_count; }
  // The connector at index, 0 <= index < count(); throws ZrStorageException
  // status 1 otherwise.
  ZrStorageServiceConnector& connector(uint32_t index);

  // The process-wide pool, built on first use and destroyed at exit. Its
  // connectors take http as well as https URLs: they answer the HTTP URL
  // device's size lookups for whatever URL the device was given.
  static ZrStorageServiceConnectorPool& processPool();

  // A provider's configured count taken as unsigned (so a negative one is
  // very large) and clamped to kMinConfiguredCount..kMaxConfiguredCount.
  static uint32_t clampConfiguredCount(int32_t configured);

 private:
  ZrMutex m_lock;
  uint32_t m_count;
  std::unique_ptr<ZrStorageServiceConnector[]> m_connectors;
  uint32_t m_next ZR_GUARDED_BY(m_lock) = 0;
};
