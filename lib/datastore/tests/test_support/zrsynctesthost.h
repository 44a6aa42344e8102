#pragma once
// ZrSyncTestHost: the sync manager's part as the syncers and sync sets see
// it, for tests: the sessions a test gives (a local replica and a "remote"
// side, either another local volume or a remote volume on the service), two
// one-thread pools of its own in place of "ZrSyncManager" and
// "ZrSyncManager_Background", and a record of everything the syncers ask
// of it (restarts, shared-folder news, failure reports, download requests
// and cancellations, removals and share-record updates), which a test reads or waits for.
//
// Thread safety: the host's operations may be called from any thread; the
// records are read under the host's mutex. Made and ended on the test's
// thread; the pools stop at the end, so the syncers must be gone by then.

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <set>
#include <utility>
#include <vector>

#include "dsid/zrdsid.h"
#include "filegroup/zrfilegroup.h"
#include "platform/zrmutex.h"
#include "syncmanager/zrsynchost.h"
#include "task/zrthreadtaskmanager.h"
#include "test_support/zrwaituntil.h"
#include "transfer/zrclientsyncdownloadfailure.h"

namespace zrtest {

class ZrSyncTestHost : public ZrSyncHost {
 public:
  struct Restart {
    ZrDsId path;
    uint32_t delaySeconds;
  };

  ZrSyncTestHost(ZrDatastoreSession* local, ZrDatastoreSession* remote, int32_t userBucketId, uint32_t volumeId = 1);
  ~ZrSyncTestHost() override;

  ZrDatastoreSession* getLocalSession() override { return m_local; }
  ZrDatastoreSession* getRemoteSession() override { return m_remote; }
  ZrTaskManager* getTaskManager() override { return &m_pool; }
  ZrTaskManager* getBackgroundTaskManager() override { return &m_backgroundPool; }
  uint32_t getVolumeId() override { return m_volumeId; }
  int32_t getUserBucketId() override { return m_userBucketId; }

  void restartWithDelay(const ZrDsId& path, uint32_t delaySeconds) override;
  void postSyncSharedFolders(const ZrDsId& path) override;
  void reportSyncDownloadFailure(std::unique_ptr<ZrClientSyncDownloadFailure> failure) override;
  void handleDownloadRequest(std::unique_ptr<ZrFileGroup> group) override;
  void cancelDownload(const ZrFileGroup& group) override;
  ZrDatastoreSession* getRemoteBackgroundSession() override;
  // Record the call; nothing is removed.
  void removeAllObjects(const ZrDsId& path) override;
  bool removeFolderObjects(const ZrDsId& folder, uint32_t saveFlags, uint32_t deleteFlags, const std::set<ZrDsId>& keep,
                           uint32_t depth) override;
  // Records the value; true.
  bool setShareInfoSyncStatus(const ZrDsId& folder, int32_t value) override;

  // The session blocking one-shot queries on the service use (the remote
  // session when none is set).
  void setRemoteBackgroundSession(ZrDatastoreSession* session);
  struct FolderRemoval {
    ZrDsId folder;
    uint32_t saveFlags;
    uint32_t deleteFlags;
    std::set<ZrDsId> keep;
  };
  std::vector<ZrDsId> allObjectRemovals();
  std::vector<FolderRemoval> folderRemovals();
  std::vector<std::pair<ZrDsId, int32_t>> shareInfoStatuses();

  std::vector<Restart> restarts();
  std::vector<ZrDsId> sharedFolderPosts();
  size_t failureCount();
  std::vector<ZrDsId> downloadRequests();
  std::vector<ZrDsId> cancelledDownloads();

  // Waits (bounded) until pred() holds, looked at again after every call
  // the host records; pred runs without the host's mutex, so it may read
  // the records above.
  template <typename Pred>
  bool waitFor(Pred pred) {
    return waitUntilOn(m_mutex, m_changed, kWaitUntilBound, pred);
  }

 private:
  void recorded();

  ZrDatastoreSession* const m_local;
  ZrDatastoreSession* const m_remote;
  const int32_t m_userBucketId;
  const uint32_t m_volumeId;
  ZrThreadTaskManager m_pool;
  ZrThreadTaskManager m_backgroundPool;

  ZrMutex m_mutex;
  std::condition_variable m_changed;
  std::vector<Restart> m_restarts;
  std::vector<ZrDsId> m_sharedFolderPosts;
  std::vector<std::unique_ptr<ZrClientSyncDownloadFailure>> m_failures;
  std::vector<ZrDsId> m_downloadRequests;
  std::vector<ZrDsId> m_cancelledDownloads;
  ZrDatastoreSession* m_remoteBackground = nullptr;
  std::vector<ZrDsId> m_allObjectRemovals;
  std::vector<FolderRemoval> m_folderRemovals;
  std::vector<std::pair<ZrDsId, int32_t>> m_shareInfoStatuses;
};

}  // namespace zrtest
