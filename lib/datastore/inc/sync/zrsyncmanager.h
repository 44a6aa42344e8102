#pragma once
// ZrSyncManager: the client's sync manager, which keeps the local replica
// and the service in step. So far it holds only what other components read
// of it: the id of the service's public bucket (-1 while none is
// configured), from which the failure reporters' configurator reads the
// service's configuration.
//
// Thread safety: every operation may be called from any thread.

#include <atomic>
#include <cstdint>

class ZrSyncManager {
 public:
  static constexpr int32_t kNoPublicBucket = -1;

  // The process's sync manager, created on first use; never destroyed.
  static ZrSyncManager* instance();

  ZrSyncManager() = default;
  ZrSyncManager(const ZrSyncManager&) = delete;
  ZrSyncManager& operator=(const ZrSyncManager&) = delete;

  int32_t getPublicBucketId() const { return m_publicBucketId.load(std::memory_order_acquire); }
  void setPublicBucketId(int32_t bucketId) { m_publicBucketId.store(bucketId, std::memory_order_release); }

 private:
  std::atomic<int32_t> m_publicBucketId{kNoPublicBucket};
};
