#pragma once
// ZrVolumeOperation: everything one write to a local volume holds
// from start to end. Constructing it takes, in the volume's lock order, the
// write side of the priority mutex at the given priority (ZrLocalVolumeLock),
// the read side of the volume's state lock and the mutex of the bucket
// written to; destroying it gives them back in reverse order. In between it
// carries the caller's token and flags, the transaction the volume begins
// for the write (beginTransaction), the record updates made under it, and a
// slot for the bucket's quota record (ZrBucketQuota) with its changes not
// yet written.
//
// A transaction still held when the scope ends was not committed: it is
// deleted, which aborts it, before any lock is given back, so no other
// writer sees the volume while the abort is under way. The memberships of
// the collections saved under the scope are dropped from the membership
// cache then too, committed or not.
//
// Writes run at priority 0 ("SaveRecord", "RemoveRecord", "incrCounterImpl",
// "UpdateOrphanMemberships", "ClientBootstrap"), batches at priority 1
// ("SaveRecords"), so a waiting single write goes before a waiting batch.
//
// For clang's -Wthread-safety the scope holds the read side of the state
// lock (ZrLocalVolume::getStateLock) from construction to destruction; the
// priority mutex and the bucket's mutex, chosen at run time, are not
// visible to it. A function handed a scope says so with
// ZR_REQUIRES_SHARED(<volume>.getStateLock()); code that keeps a scope
// beyond the function that made it (an open batch) asserts the hold.
//
// Thread safety: created, used and destroyed on one thread.

#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "dsid/zrdsid.h"
#include "localvolume/zrlocalvolume.h"
#include "localvolume/zrlocalvolumelock.h"
#include "login/zrauthtoken.h"
#include "platform/zrmutex.h"
#include "platform/zrthreadannotations.h"

class ZrBucketQuota;
class ZrQueryNotification;
class ZrTxn;

class ZR_SCOPED_CAPABILITY ZrVolumeOperation {
 public:
  static constexpr unsigned kSingleWritePriority = 0;
  static constexpr unsigned kBatchWritePriority = 1;

  ZrVolumeOperation(ZrLocalVolume& volume, int32_t bucket, const ZrAuthToken& token, uint32_t flags, std::wstring name,
                    unsigned priority) ZR_ACQUIRE_SHARED(volume.getStateLock());
  ~ZrVolumeOperation() ZR_RELEASE();
  ZrVolumeOperation(const ZrVolumeOperation&) = delete;
  ZrVolumeOperation& operator=(const ZrVolumeOperation&) = delete;

  ZrLocalVolume& getVolume() const { return m_volume; }
  int32_t getBucket() const { return m_bucket; }
  const ZrAuthToken& getToken() const { return m_token; }
  uint32_t getFlags() const { return m_flags; }
  const std::wstring& getName() const { return m_name; }

  // The write's transaction, or null before one was begun.
  ZrTxn* getTxn() const { return m_txn.get(); }
  // Replaces (and so aborts) a transaction held before.
  void setTxn(std::unique_ptr<ZrTxn> txn);
  // Hands the transaction back; the scope then holds none.
  std::unique_ptr<ZrTxn> releaseTxn();

  void addUpdate(std::unique_ptr<ZrQueryNotification> update);
  const std::vector<std::unique_ptr<ZrQueryNotification>>& getUpdates() const { return m_updates; }
  std::vector<std::unique_ptr<ZrQueryNotification>> takeUpdates();

  // The bucket's quota record, taken once per write and written at its end
  // (at once for a single write); null before the write needed it.
  ZrBucketQuota* getQuota() const { return m_quota.get(); }
  void setQuota(std::unique_ptr<ZrBucketQuota> quota);
  std::unique_ptr<ZrBucketQuota> releaseQuota();

  // A collection saved under the scope: the membership cache took its
  // memberships before the commit, and the scope's end makes the cache
  // read them again, so that a save undone with its transaction leaves
  // nothing of it there.
  void noteCachedCollection(const ZrDsId& path) { m_cachedCollections.push_back(path); }

 private:
  ZrLocalVolume& m_volume;
  const int32_t m_bucket;
  const ZrAuthToken m_token;
  const uint32_t m_flags;
  const std::wstring m_name;
  // Taken in declaration order, released in reverse.
  ZrLocalVolumeLock m_volumeLock;
  std::shared_lock<ZrSharedMutex> m_stateHold;
  std::unique_lock<ZrMutex> m_bucketHold;
  // Declared after the locks so that they outlive the abort of an
  // uncommitted transaction.
  std::unique_ptr<ZrBucketQuota> m_quota;
  std::vector<std::unique_ptr<ZrQueryNotification>> m_updates;
  std::vector<ZrDsId> m_cachedCollections;
  std::unique_ptr<ZrTxn> m_txn;
};
