#include "wipe/zrfswiper.h"

#include <chrono>
#include <deque>
#include <utility>

#include "dsobject/zrdatastoreobject.h"
#include "engine/zrfswipeservices.h"
#include "fs/zrdirectoryreader.h"
#include "fs/zrfileop.h"
#include "fs/zrfilestat.h"
#include "fsdb/zrfsdb.h"
#include "fsinfo/zrfsinfo.h"
#include "log/zrlog.h"
#include "platform/zrerrors.h"
#include "sharedfolder/zrrootorsharedfolder.h"
#include "task/zrclosuretask.h"
#include "task/zrduetasktimer.h"
#include "task/zrtaskgroup.h"
#include "util/zrclock.h"
#include "watch/zrfsexpectedevents.h"
#include "wipe/zrwipestatusupdater.h"
#include "zrfswiperfolder.h"

namespace {

ZrLogger* wiperLog() {
  static ZrLogger* const s_log = zrGetLogger(L"fs.wiper");
  return s_log;
}

constexpr bool kWipeGroupSerial = true;

}  // namespace

ZrFsWiper::ZrFsWiper(Context context)
    : m_context(std::move(context)),
      m_group(std::make_unique<ZrTaskGroup>(m_context.pool, kWipeGroupSerial)),
      m_retryTimer(std::make_unique<ZrDueTaskTimer>()) {
  m_group->setName(L"fs-wiper");
  m_retryTimer->watch(m_group.get());
  m_group->start();
}

ZrFsWiper::~ZrFsWiper() {
  m_retryTimer->unwatch(m_group.get());
  m_group->stop();
}

size_t ZrFsWiper::pendingPasses() {
  ZrMutexLock lock(m_lock);
  return m_pending;
}

void ZrFsWiper::wipe(ZrDsId deviceDsId, ZrWipeStatusUpdater* updater) {
  if (deviceDsId != m_context.thisDevice) {
    ZR_LOG_LOC(wiperLog(), ZR_LOG_ERROR,
               L"Refusing a wipe request for device " << deviceDsId << L": this computer is " << m_context.thisDevice);
    return;
  }
  ZR_LOG(wiperLog(), ZR_LOG_DEBUG2, L"FsSync wiper start. deviceDsId = " << deviceDsId);
  m_context.services->stopSyncManager();
  m_context.services->closeQueries();
  for (std::unique_ptr<ZrDatastoreObject>& object : m_context.services->queryWipeRoots(deviceDsId)) {
    if (!object) continue;
    const ZrDsId objectId = object->getDsId();
    ZrRootOrSharedFolder holder = ZrRootOrSharedFolder::fromObject(object);
    if (holder.isEmpty()) {
      ZR_LOG_LOC(wiperLog(), ZR_LOG_ERROR, L"Not a root or shared folder. dsid = " << objectId);
      continue;
    }
    std::wstring localPath;
    if (!holder.getLocalPath(deviceDsId, localPath)) {
      ZR_LOG(wiperLog(), ZR_LOG_DEBUG2,
             L"Skip root folder. Not mapped to the local workspace. dsid = " << holder.folderId());
      continue;
    }
    const ZrFsFilePath rootPath(localPath, m_context.disks);
    // Native form: a '\' another computer stored is a separator here too.
    const std::vector<std::wstring> excluded = holder.excludedPaths(true);
    m_context.services->stopMonitoringRoot(holder.folderId(), rootPath);
    schedulePass(excluded, updater, holder.folderId(), rootPath, 0);
  }
  {
    ZrMutexLock lock(m_lock);
    m_passesDone.wait(lock.unique(), [&] {
      m_lock.assertHeld();
      return m_pending == 0;
    });
  }
  ZR_LOG(wiperLog(), ZR_LOG_DEBUG2, L"FsSync wiper finish. deviceDsId = " << deviceDsId);
}

void ZrFsWiper::schedulePass(const std::vector<std::wstring>& excluded, ZrWipeStatusUpdater* updater,
                             const ZrDsId& rootDsId, const ZrFsFilePath& rootPath, int64_t delaySeconds) {
  {
    ZrMutexLock lock(m_lock);
    ++m_pending;
  }
  auto pass = [this, excluded, updater, rootDsId, rootPath] {
    wipeRoot(excluded, updater, rootDsId, rootPath);
    {
      ZrMutexLock lock(m_lock);
      --m_pending;
    }
    m_passesDone.notify_all();
  };
  if (delaySeconds == 0) {
    ZrClosureTask::post(m_group.get(), pass);
  } else {
    m_retryTimer->schedule(m_group.get(), std::make_unique<ZrClosureTask>(pass),
                           ZrClock::current().now() + std::chrono::seconds(delaySeconds));
  }
}

void ZrFsWiper::wipeRoot(const std::vector<std::wstring>& excluded, ZrWipeStatusUpdater* updater,
                         const ZrDsId& rootDsId, const ZrFsFilePath& rootPath) {
  std::set<ZrFsFilePath> excludedSet;
  for (const std::wstring& relative : excluded) excludedSet.insert(ZrFsFilePath(rootPath, relative));
  std::deque<ZrFsFilePath> queue{rootPath};
  std::vector<ZrFsFilePath> stack;
  int32_t removed = 0;
  int32_t failed = 0;
  int32_t cleared = 0;
  bool retry = false;

  // The root's own file system: nothing on another one is entered or
  // deleted.
  std::wstring rootText;
  uint64_t rootDevice = 0;
  if (!rootPath.getCanonicalPath(rootText, m_context.disks)) {
    ZR_LOG_LOC(wiperLog(), ZR_LOG_ERROR, L"Unable to get canonical path for folder " << rootPath);
    retry = true;
    queue.clear();
  } else if (const int code = zrfswiperfolder::realFolderDevice(rootText, rootDevice)) {
    if (code == zr::kErrorFileNotFound || code == zr::kErrorPathNotFound) {
      ZR_LOG(wiperLog(), ZR_LOG_DEBUG2, L"Root folder '" << rootText << L"' is gone");
    } else {
      ZR_LOG_LOC(wiperLog(), ZR_LOG_ERROR,
                 L"Not wiping '" << rootText << L"': not a folder of its own (a link or another kind), error " << code);
      // What the root holds stays: the request must not read as a clean wipe.
      ++failed;
    }
    queue.clear();
  }

  while (!queue.empty()) {
    const ZrFsFilePath folder = queue.front();
    queue.pop_front();
    std::wstring folderText;
    if (!folder.getCanonicalPath(folderText, m_context.disks)) {
      ZR_LOG_LOC(wiperLog(), ZR_LOG_ERROR, L"Unable to get canonical path for folder " << folder);
      retry = true;
      continue;
    }
    // Looked at again right before it is read: a folder replaced by a link
    // since it was listed is not entered.
    uint64_t device = 0;
    if (zrfswiperfolder::realFolderDevice(folderText, device) != 0 || device != rootDevice) continue;
    stack.push_back(folder);
    ZrDirectoryReader reader(folderText);
    if (reader.open() != 0) continue;
    int error = 0;
    while (reader.next(error)) {
      const ZrFileStat& status = reader.getStatus();
      const std::wstring& childText = reader.getFullPath();
      const ZrFsFilePath child(folder, reader.getName());
      if (status.isSymbolicLink()) {
        ZR_LOG(wiperLog(), ZR_LOG_DEBUG2, L"Skip symbolic link '" << childText << L"'");
        continue;
      }
      if (status.getDevice() != rootDevice) {
        ZR_LOG(wiperLog(), ZR_LOG_DEBUG2, L"Skip '" << childText << L"' on another file system");
        continue;
      }
      if (status.isDirectory()) {
        if (excludedSet.count(child) != 0) {
          ZR_LOG(wiperLog(), ZR_LOG_DEBUG2, L"Skip excluded folder '" << childText << L"'");
        } else {
          queue.push_back(child);
        }
        continue;
      }
      if (!status.isRegularFile()) {
        ZR_LOG(wiperLog(), ZR_LOG_DEBUG2, L"Skip '" << childText << L"': not a file the engine syncs");
        continue;
      }
      ZR_LOG(wiperLog(), ZR_LOG_DEBUG2, L"Delete file '" << childText << L"'");
      const ZrFsExpectation expectation =
          m_context.watcher != nullptr ? expectFsDelete(*m_context.watcher, child) : ZrFsExpectation();
      const int code = ZrFileOp::unlink(childText);
      if (code != 0) {
        withdrawExpectedFsEvent(expectation);
        if (code == zr::kErrorFileNotFound || code == zr::kErrorPathNotFound) {
          ZR_LOG(wiperLog(), ZR_LOG_DEBUG2,
                 L"File '" << childText << L"' disappeared. Must have been deleted just now");
        } else {
          ZR_LOG_LOC(wiperLog(), ZR_LOG_ERROR, L"Unable to delete file '" << childText << L"'");
          // The request keeps a running count (the failures added less those
          // taken back): a file that fails again on a retry is counted once.
          if (m_failed.insert(child).second) ++failed;
          retry = true;
        }
        continue;
      }
      removeRecords(child);
      if (m_failed.erase(child) != 0) ++cleared;
      ++removed;
    }
  }

  while (!stack.empty()) {
    const ZrFsFilePath folder = stack.back();
    stack.pop_back();
    std::wstring folderText;
    if (!folder.getCanonicalPath(folderText, m_context.disks)) {
      ZR_LOG_LOC(wiperLog(), ZR_LOG_ERROR, L"Unable to get canonical path for folder " << folder);
      retry = true;
      continue;
    }
    ZR_LOG(wiperLog(), ZR_LOG_DEBUG2, L"Delete folder '" << folderText << L"'");
    const ZrFsExpectation expectation =
        m_context.watcher != nullptr ? expectFsDelete(*m_context.watcher, folder) : ZrFsExpectation();
    if (ZrFileOp::rmdir(folderText, false) != 0) {
      ZR_LOG(wiperLog(), ZR_LOG_DEBUG2, L"Unable to delete folder '" << folderText << L"'");
      withdrawExpectedFsEvent(expectation);
      continue;
    }
    removeRecords(folder);
  }

  if (updater != nullptr) updater->updateStatus(removed, failed, cleared);
  if (retry) {
    ZR_LOG(wiperLog(), ZR_LOG_INFO, L"Reschedule a task to retry '" << rootPath << L"'");
    schedulePass(excluded, updater, rootDsId, rootPath, kRetryDelaySeconds);
  }
}

void ZrFsWiper::removeRecords(const ZrFsFilePath& path) {
  std::unique_ptr<ZrFsInfo> record;
  const ZrDatabaseStatus found = m_context.db->getFsInfo(path, record);
  if (found == DBS_NOT_FOUND) return;
  if (found != DBS_SUCCESS) {
    ZR_LOG_LOC(wiperLog(), ZR_LOG_ERROR, L"Failed to find FsDb record for '" << path << L"', status = " << found);
    return;
  }
  const ZrDatabaseStatus status = m_context.db->remove(path);
  if (status != DBS_SUCCESS) {
    ZR_LOG_LOC(wiperLog(), ZR_LOG_ERROR, L"Failed to remove FsDb record for '" << path << L"', status = " << status);
  } else {
    ZR_LOG(wiperLog(), ZR_LOG_DEBUG2, L"Removed FsDb record for '" << path << L"'");
  }
  const ZrDsId& dsId = record->getDsId();
  if (!dsId.isValid()) return;
  const int32_t removed = m_context.services->removeRecord(dsId);
  if (removed != 0) {
    ZR_LOG_LOC(wiperLog(), ZR_LOG_ERROR,
               L"Unable to remove datastore object " << dsId << L" for '" << path << L"'. status = " << removed);
  } else {
    ZR_LOG(wiperLog(), ZR_LOG_DEBUG2, L"Removed datastore object " << dsId << L" for '" << path << L"'");
  }
}
