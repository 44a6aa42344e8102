#pragma once
// SyncManagedComputer: one computer of a FileClient's user replicating
// against the real nimbulark-service through a real ZrSyncManager, for the
// service's integration tests. The manager syncs the user's bucket with a
// ZrBucketSyncSet between the client's volume (its replica, mounted at "/"
// in the given volume manager or one of the computer's own) and the
// client's remote volume, takes versions to upload from an upload queue of
// the computer's own over the replica, and moves file contents over its own
// file channels, each attached to a logged-in connection of the client and
// reading and writing the client's store. The differential sync manager
// starts only when a test asks for it (startDifferentialSync); until then
// every version goes up whole.
//
// The process's file cache manager saves downloaded versions in the
// volume mounted at "/" in the process's volume manager, so only that
// computer may download into it; another computer that downloads is given
// a file cache manager of its own (over its replica and store), which its
// file channels report to.
//
// Thread safety: made, started, stopped and ended on one thread; the
// replica's session may be used from any thread while the manager runs.

#include <cstdint>
#include <memory>
#include <string>

#include "config/zrconfigelement.h"
#include "config/zrxmlfileparser.h"
#include "diffsync/zrdiffsyncmanager.h"
#include "dsid/zrdsid.h"
#include "dsobject/zrdatastoreobject.h"
#include "event/zrplatformevents.h"
#include "filecachemanager/zrfilecachemanager.h"
#include "filechannel/zrfilechannel.h"
#include "filegroup/zrfilegroup.h"
#include "filegroup/zrfileinfo.h"
#include "net/zrserveraddress.h"
#include "session/zrdatastoresession.h"
#include "session/zrvolumemanager.h"
#include "syncmanager/zrbucketsyncset.h"
#include "syncmanager/zrsyncmanager.h"
#include "task/zrthreadtaskmanager.h"
#include "upload/zrclientfiletransferfailurereporter.h"
#include "upload/zrfileuploadqueue.h"
#include "volume/zrvolume.h"
#include "zrfileclient.h"
#include "zrsyncedcomputer.h"

namespace zrtest {

class SyncManagedComputer {
 public:
  // The sync server's address is never dialled: the file channels are
  // attached to the client's connections.
  static constexpr wchar_t kConfig[] =
      L"<config><sync_manager><sync_server hostname='localhost' port='1'/></sync_manager></config>";
  static constexpr wchar_t kRootPath[] = L"/";
  static constexpr wchar_t kUploadReporter[] = L"upload";

  // volumes: where the client's volume is mounted at "/" already (the
  // process's, for the computer that downloads into the file cache); null:
  // a volume manager of the computer's own. fileCache: the manager its
  // downloads are reported to (not owned; null: the process's).
  SyncManagedComputer(FileClient& client, ZrVolumeManager* volumes, ZrFileCacheManager* fileCache = nullptr)
      : m_replica(&client.remote().volume(), ZrThreadTaskManager::getDefault()) {
    ZrThreadTaskManager::getDefault()->start();
    if (volumes == nullptr) {
      m_ownVolumes = std::make_unique<ZrVolumeManager>(false);
      m_ownVolumes->mountVolume(ZrDsId(kRootPath), &client.remote().volume());
      volumes = m_ownVolumes.get();
    }
    m_replica.open(syncManagerToken());
    ZrVolume* replica = &client.remote().volume();
    const int32_t userId = client.userId;

    ZrFileUploadQueue::Options queueOptions;
    queueOptions.makeSession = [replica](ZrTaskManager* callbacks) {
      return std::make_unique<ZrDatastoreSession>(replica, callbacks);
    };
    queueOptions.hasSyncConfiguration = [] { return true; };
    queueOptions.storage = &client.storage();
    m_queue = std::make_unique<ZrFileUploadQueue>(std::move(queueOptions));

    ZrDiffSyncManager::Options diffOptions;
    diffOptions.makeSession = [volumes](ZrTaskManager* callbacks) {
      return std::make_unique<ZrDatastoreSession>(*volumes, callbacks);
    };
    diffOptions.storage = &client.storage();
    // The signature is downloaded through the computer's file cache.
    diffOptions.getFileReference = [fileCache](ZrFileRefListener& listener, const ZrDsId& groupPath,
                                               const std::wstring& key, const std::wstring& cacheName,
                                               uint32_t priority, bool resumable, int32_t* error, bool override) {
      ZrFileCacheManager* cache = fileCache != nullptr ? fileCache : ZrFileCacheManager::instance();
      return cache->getFileReference(&listener, groupPath, key, cacheName, priority, resumable, error, override);
    };
    diffOptions.userId = [userId] { return userId; };
    diffOptions.postEvent = [](ZrDiffTransferStatusEvent* event) { delete event; };
    m_diff = std::make_unique<ZrDiffSyncManager>(std::move(diffOptions));

    ZrSyncManager::Options options;
    options.loginManager = &client.remote().loginManager();
    options.volumeManager = volumes;
    options.serviceVolume = &client.remote().remote();
    // A fresh replica syncs without asking the service for its counter.
    options.incrServerCounterIfEqual = [](const ZrDsId&, int64_t expected) -> int64_t { return expected + 1; };
    options.uploadQueue = m_queue.get();
    options.diffSyncManager = m_diff.get();
    options.connectFileChannel = [&client, fileCache](ZrFileChannel& channel, const ZrServerAddress&) {
      channel.setVolume(&client.remote().volume());
      channel.setStorageManager(&client.storage());
      channel.setFileCacheManager(fileCache);
      client.remote().attach(channel);
    };
    options.makeUploadFailureReporter = [replica, userId] {
      ZrClientFailureReporter::Options reporterOptions;
      reporterOptions.makeSession = [replica] {
        auto session = std::make_shared<ZrDatastoreSession>(replica, ZrThreadTaskManager::getDefault());
        session->open(syncManagerToken());
        return session;
      };
      reporterOptions.userId = [userId] { return userId; };
      return std::make_unique<ZrClientFileTransferFailureReporter>(kUploadReporter, std::move(reporterOptions));
    };
    m_manager = std::make_unique<ZrSyncManager>(std::move(options));
    m_manager->setSyncSetFactory(
        [](ZrSyncHost* host, const ZrDsId& path, uint32_t volumeId, bool isPublic, bool isMain) {
          return std::make_unique<ZrBucketSyncSet>(host, path, volumeId, isPublic, isMain);
        });
    ZrXmlFileParser<ZrConfigElement> parser;
    m_manager->configure(parser.parseString(kConfig));
  }
  // A started manager stops first (its file channels close with their
  // connections), then the queue; the replica is unmounted last.
  ~SyncManagedComputer() {
    stop();
    m_manager.reset();
    m_queue.reset();
    m_diff.reset();
    m_replica.close();
    if (m_ownVolumes) m_ownVolumes->stop();
  }
  SyncManagedComputer(const SyncManagedComputer&) = delete;
  SyncManagedComputer& operator=(const SyncManagedComputer&) = delete;

  // Starts the manager and its queue; the remote volume is open already,
  // so the manager hears of its open channel as the process's would.
  void start() {
    m_started = true;
    m_manager->lifecycleStart();
    m_queue->start();
    m_queue->enableUploads();
    m_manager->channelStatusChanged(ZrSyncManager::kChannelOpen);
  }
  // Large versions whose previous version the service holds go up as
  // deltas from now on.
  void startDifferentialSync() {
    m_diff->setEnabled(true);
    m_diff->start();
  }
  void stop() {
    if (!m_started) return;
    m_started = false;
    m_manager->lifecycleStop();
    m_queue->stop();
  }

  ZrSyncManager& manager() { return *m_manager; }
  ZrDatastoreSession& replica() { return m_replica; }

  // Whether the replica's group at path has its version kVersionKey marked
  // as on the service.
  bool hasVersionOnService(const ZrDsId& path) {
    std::unique_ptr<ZrFileGroup> got = group(path);
    const ZrFileInfo* version = got ? got->getFileInfoByKey(kVersionKey) : nullptr;
    return version != nullptr && version->isPresentOnServer();
  }
  // The same, and the group itself synchronised.
  bool isSynced(const ZrDsId& path) {
    std::unique_ptr<ZrFileGroup> got = group(path);
    const ZrFileInfo* version = got ? got->getFileInfoByKey(kVersionKey) : nullptr;
    return got != nullptr && got->isFullySynced() && version != nullptr && version->isPresentOnServer();
  }

  // The group at path in this computer's replica, or null.
  std::unique_ptr<ZrFileGroup> group(const ZrDsId& path) {
    std::unique_ptr<ZrDatastoreObject> object;
    if (m_replica.getObject(object, path) != ZrVolume::OK || object == nullptr || object->isDeleted()) return nullptr;
    auto* typed = dynamic_cast<ZrFileGroup*>(object.get());
    if (typed == nullptr) return nullptr;
    object.release();
    return std::unique_ptr<ZrFileGroup>(typed);
  }

 private:
  std::unique_ptr<ZrVolumeManager> m_ownVolumes;
  ZrDatastoreSession m_replica;
  std::unique_ptr<ZrFileUploadQueue> m_queue;
  std::unique_ptr<ZrDiffSyncManager> m_diff;
  std::unique_ptr<ZrSyncManager> m_manager;
  bool m_started = false;
};

}  // namespace zrtest
