#pragma once
// ZrCacheLimit: the size limit of one named file cache as the file cache
// manager keeps it in the datastore, one record per cache at the DsId
// ZrFileCacheManager::cacheLimitDsId gives. Fields "name" (a new record has
// "Cache None") and "limit" (bytes; a new record has -1). Its datastore
// flags are 12 rather than the usual 15.
//
// Thread safety: one owner at a time.

#include <cstdint>
#include <string>

#include "dsobject/zrdatastoreobject.h"

class ZrCacheLimit : public ZrDatastoreObject {
 public:
  static constexpr uint32_t kCacheLimitAccessFlags = 12;
  static constexpr int64_t kNoLimit = -1;

  ZrCacheLimit();
  ~ZrCacheLimit() override;

  void exchange(ZrRecordExchange& ex) override;

  const std::wstring& getName() const { return m_name; }
  void setName(const std::wstring& name) { m_name = name; }
  int64_t getLimit() const { return m_limit; }
  void setLimit(int64_t limit) { m_limit = limit; }

 private:
  std::wstring m_name;
  int64_t m_limit = kNoLimit;
};
