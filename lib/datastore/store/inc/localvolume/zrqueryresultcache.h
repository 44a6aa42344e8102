#pragma once
// ZrQueryResultCache: the cache of search results of a local volume. The
// volume manager sets its byte limit; every successful save or removal of
// the volume drops the cached results that involve the record.
//
// Thread safety: implementations guard themselves; any thread may call.

#include <cstdint>

class ZrDsId;

class ZrQueryResultCache {
 public:
  // The limit of a cache that was not given one: 100 MiB.
  static constexpr uint64_t kDefaultByteLimit = 100ull * 1024 * 1024;

  virtual ~ZrQueryResultCache() = default;
  virtual void setByteLimit(uint64_t bytes) = 0;
  virtual void invalidate(const ZrDsId& path) = 0;
};
