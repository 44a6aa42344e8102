#pragma once
// ZrFsWiper: the sync engine's part of a remote wipe of this computer. The
// wipe manager calls it (registered before the datastore wiper, so local
// files go first) with the device's DsId; it refuses a request for any
// other device. It stops the sync manager and closes the engine's queries
// so nothing is downloaded again, then, for every root folder and shared
// folder this computer syncs, deletes the local copies (files first, then
// folders, deepest first, the root last) except the excluded sub-folders,
// removes the engine record and the datastore record of each item deleted,
// and reports each pass's counts to the status updater. Files that could
// not be deleted are tried again 120 seconds later (on the project clock)
// until they go; wipe returns once no pass is left.
//
// A pass stays inside its root: it never follows a symbolic link (a link
// found in a root is left alone, neither followed nor deleted; a root that
// is itself a link is not wiped and its pass reports one failure), and never
// enters or deletes anything on another file system than the root's (a
// mount point inside it is left as it is). Every deletion is announced to
// change detection first and withdrawn when it fails. Logs through
// "fs.wiper".
//
// Thread safety: wipe runs on the wipe manager's thread and blocks it; the
// passes run one at a time on the wiper's serial group, so the failed set
// needs only the lock that the wait shares.

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "dsid/zrdsid.h"
#include "fspath/zrfsfilepath.h"
#include "platform/zrmutex.h"
#include "platform/zrthreadannotations.h"
#include "wipe/zrwiperequesthandler.h"

class ZrDueTaskTimer;
class ZrFsDb;
class ZrFsDiskManager;
class ZrFsWatcher;
class ZrFsWipeServices;
class ZrTaskGroup;
class ZrTaskManager;
class ZrWipeStatusUpdater;

class ZrFsWiper : public ZrWipeRequestHandler {
 public:
  // A pass that could not delete everything is run again after this.
  static constexpr int64_t kRetryDelaySeconds = 120;
  // The stop point passed at the end of each pass.
  static constexpr wchar_t kStopPointName[] = L"ZrFsWiper_wipeRoot";

  // None of it is owned; all of it outlives the wiper.
  struct Context {
    ZrFsDb* db = nullptr;
    // Told of each deletion before it is made; null: nobody is told.
    ZrFsWatcher* watcher = nullptr;
    ZrFsWipeServices* services = nullptr;
    // This computer's workspace: the only device the wiper wipes.
    ZrDsId thisDevice;
    // Places paths; null: the process's.
    ZrFsDiskManager* disks = nullptr;
    // Runs the passes; null: the default pool.
    ZrTaskManager* pool = nullptr;
  };

  explicit ZrFsWiper(Context context);
  ~ZrFsWiper() override;
  ZrFsWiper(const ZrFsWiper&) = delete;
  ZrFsWiper& operator=(const ZrFsWiper&) = delete;

  void wipe(ZrDsId deviceDsId, ZrWipeStatusUpdater* updater) override;

  // One pass over one root (excluded: paths relative to the root); queues
  // the next pass when a file could not be deleted.
  void wipeRoot(const std::vector<std::wstring>& excluded, ZrWipeStatusUpdater* updater, const ZrDsId& rootDsId,
                const ZrFsFilePath& rootPath);

  // Passes queued or running, retries waiting included.
  size_t pendingPasses();

 private:
  // Queues a pass after delaySeconds (0: at once).
  void schedulePass(const std::vector<std::wstring>& excluded, ZrWipeStatusUpdater* updater, const ZrDsId& rootDsId,
                    const ZrFsFilePath& rootPath, int64_t delaySeconds);
  // Removes the engine record of a deleted item and its datastore record.
  void removeRecords(const ZrFsFilePath& path);

  const Context m_context;
  std::unique_ptr<ZrTaskGroup> m_group;
  std::unique_ptr<ZrDueTaskTimer> m_retryTimer;

  ZrMutex m_lock;
  std::condition_variable m_passesDone;
  size_t m_pending ZR_GUARDED_BY(m_lock) = 0;
  // Files whose deletion failed and has not succeeded since; touched by
  // the passes only (one at a time).
  std::set<ZrFsFilePath> m_failed;
};
