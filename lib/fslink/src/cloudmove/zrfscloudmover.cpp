/*
 * Takes a synced folder off the disk: recorded files go to the file cache, leftover files to the
 * trash, and the records leave the database. execute() keeps a fixed order: flag the folder's
 * record, move the folder into a temporary area, walk its descendants, clean the area, and remove
 * the folder's own record last. A run that stopped midway is resumed by finding the moved folder
 * in that area. m_tempArea and m_destination carry the place from step to step. The static methods
 * need only a context and settle, move or copy a single file.
 */
#include "cloudmove/zrfscloudmover.h"

#include <cstdlib>
#include <memory>
#include <string>

#include "cache/zrfilecachename.h"
#include "db/zrdatabasestatus.h"
#include "dsid/zrdsid.h"
#include "engine/zrfsdownloadscheduler.h"
#include "engine/zrfssyncretries.h"
#include "exception/zrexception.h"
#include "filegroup/zrfilegroup.h"
#include "filegroup/zrfileinfo.h"
#include "fs/zrdirectoryreader.h"
#include "fs/zrfileop.h"
#include "fs/zrfilestat.h"
#include "fs/zrrecursivedirectoryscanner.h"
#include "fsdb/zrfsdb.h"
#include "fsevent/zrfsevent.h"
#include "fsutil/zrfsfileutilities.h"
#include "fsutil/zrfslocalnames.h"
#include "log/zrlog.h"
#include "platform/zrerrors.h"
#include "recycle/zrfsrecycler.h"
#include "session/zrdatastoresession.h"
#include "stoppoint/zrstoppoint.h"
#include "storageprovider/zrlocalstorageprovider.h"
#include "storageprovider/zrstoragemanager.h"
#include "tempdir/zrfstemporarydirectories.h"
#include "upload/zrfssyncstorageprovider.h"
#include "util/zrclock.h"
#include "util/zrpath.h"
#include "util/zrsystemtext.h"
#include "watch/zrfsexpectedevents.h"
#include "watch/zrfswatcher.h"

namespace {

ZrLogger* cloudMoverLog() {
  static ZrLogger* const s_log = zrGetLogger(L"fs.sync.cloud");
  return s_log;
}

ZrLogger* cloudMoverDbLog() {
  static ZrLogger* const s_log = zrGetLogger(L"fs.db");
  return s_log;
}

ZrStorageManager& cloudMoverStorage(const ZrFsCloudMoverContext& context) {
  return context.storage != nullptr ? *context.storage : *ZrStorageManager::instance();
}

// Without a watcher there is nothing to expect, and the caller gets an empty expectation that it
// may still pass to withdrawExpectedFsEvent().
ZrFsExpectation cloudMoverExpectDelete(const ZrFsCloudMoverContext& context, const ZrFsFilePath& path) {
  return context.watcher != nullptr ? expectFsDelete(*context.watcher, path) : ZrFsExpectation();
}

}  // namespace

// Hands each record under the folder to the mover: files to the cache,
// then the record out of the database.
class ZrFsCloudMover::CloudFunctor : public ZrFsDb::Functor {
 public:
  explicit CloudFunctor(ZrFsCloudMover& mover) : m_mover(mover) {}
  // The file is dealt with before its record goes: when moveFileToCache() fails, the record stays,
  // so a later run can still find the file through it. Folders need no move of their own, as they
  // came along with the moved parent, and only lose their record.
  bool visit(ZrFsInfo& info, ZrTxn& txn) override {
    if (!info.getPath().isVolumeMounted(m_mover.m_context.disks)) {
      ZR_LOG(cloudMoverLog(), ZR_LOG_INFO,
             L"attempt to move descendants failed due to unmounted drive in path: " << info.getPath());
      return false;
    }
    if (info.isFile()) {
      zrStopPoint(L"ZrFsCloudMover_moveDescendants_moveFile");
      if (m_mover.moveFileToCache(info) != OK) return false;
    }
    const ZrDatabaseStatus removed = m_mover.m_context.db->removeInTransaction(info.getPath(), txn);
    if (removed != DBS_SUCCESS) {
      ZR_LOG_LOC(
          cloudMoverLog(), ZR_LOG_ERROR,
          L"failed moving " << info.getDsId() << L" \"" << info.getPath() << L"\" from fsdb with status " << removed);
    } else {
      ZR_LOG(cloudMoverDbLog(), ZR_LOG_DEBUG2,
             L"removed " << info.getDsId() << L" \"" << info.getPath() << L"\" from fsdb after move to cloud");
    }
    return true;
  }

 private:
  ZrFsCloudMover& m_mover;
};

// Empties a temporary area, contents first: folders removed when empty,
// files to the trash. A file the trash refuses stays, and the scan then
// counts as failed, so nothing above it is removed.
class ZrFsCloudMover::CleanupScanner : public ZrRecursiveDirectoryScanner {
 public:
  explicit CleanupScanner(const ZrFsFilePath& area) : ZrRecursiveDirectoryScanner(kContentsFirst), m_area(area) {
    m_maxDepth = kCleanupMaxDepth;
  }
  // Nothing is returned from here, so a failure is kept in m_error, which no later entry resets;
  // the caller reads it through failed() after the scan.
  void visit(const std::wstring& path, const ZrFileStat& status) override {
    zrStopPoint(L"ZrFsCloudMover_CleanupScanner_handleEntry_start");
    ZR_LOG(cloudMoverLog(), ZR_LOG_INFO, L"cleaning up at \"" << path << L"\": " << status);
    // Decides only how a failure is logged. An unmounted drive can fail for one entry after
    // another, so it is noted at information level and just while no failure has been recorded
    // before.
    const bool mounted = m_area.isVolumeMounted(m_disks);
    if (status.isDirectory()) {
      const int code = ZrFileOp::rmdir(path, false);
      if (code == 0) return;
      if (!mounted) {
        if (!m_error) {
          ZR_LOG(cloudMoverLog(), ZR_LOG_INFO, L"failed rmdir at path: " << path << L" due to unmounted drive.");
        }
      } else {
        ZR_LOG_LOC(cloudMoverLog(), ZR_LOG_ERROR,
                   L"failed rmdir \"" << path << L"\": " << code << L" (" << zr::systemErrorText(code) << L")");
      }
      m_error = true;
      return;
    }
    if (ZrFsRecycler::moveToRecycleBin(path, false)) return;
    if (mounted) {
      const int code = zr::lastSystemError();
      ZR_LOG_LOC(cloudMoverLog(), ZR_LOG_ERROR,
                 L"failed to recycle \"" << path << L"\" during cleanup:" << code << L" (" << zr::systemErrorText(code)
                                         << L")");
    } else if (!m_error) {
      ZR_LOG(cloudMoverLog(), ZR_LOG_INFO,
             L"failed to recycle during cleanup due to unmounted drive in path: " << path);
    }
    m_error = true;
  }
  void reportError(const std::wstring& path, int error) override {
    ZR_LOG_LOC(cloudMoverLog(), ZR_LOG_ERROR,
               L"cleanup error at \"" << path << L"\": " << error << L" (" << zr::systemErrorText(error) << L")");
    m_error = true;
  }
  // A folder too deep to descend into goes to the trash whole, which counts as success.
  void reportMaxDepth(const std::wstring& path) override {
    if (ZrFsRecycler::moveToRecycleBin(path, false)) return;
    if (m_area.isVolumeMounted(m_disks)) {
      const int code = zr::lastSystemError();
      ZR_LOG_LOC(cloudMoverLog(), ZR_LOG_ERROR,
                 L"failed to recycle \"" << path << L"\" during cleanup (max depth):" << code << L" ("
                                         << zr::systemErrorText(code) << L")");
    } else if (!m_error) {
      ZR_LOG(cloudMoverLog(), ZR_LOG_INFO, L"failed to recycle: " << path << L" due to unmounted drive in path");
    }
    m_error = true;
  }
  // Has to be called before the scan, as the mount checks above use m_disks.
  void setDisks(ZrFsDiskManager* disks) { m_disks = disks; }
  bool failed() const { return m_error; }

 private:
  const ZrFsFilePath m_area;
  ZrFsDiskManager* m_disks = nullptr;
  bool m_error = false;
};

ZrFsCloudMover::ZrFsCloudMover(const ZrFsCloudMoverContext& context, ZrFsInfo& folder)
    : m_context(context), m_fsInfo(folder) {}

// A new item found at the folder's old path is announced only now, when execute() is over and, if
// it succeeded, the old record no longer stands at that path.
ZrFsCloudMover::~ZrFsCloudMover() {
  if (m_newFolderAdded && m_context.watch != nullptr) {
    ZR_LOG(cloudMoverLog(), ZR_LOG_INFO,
           L"A new folder was added at \"" << m_fsInfo.getPath()
                                           << L"\" after app quitted during moveToCache; scheduling scan");
    // An exception leaving a destructor would end the program, so none gets out of here.
    try {
      std::wstring full;
      if (m_fsInfo.getPath().getCanonicalPath(full, m_context.disks)) {
        const ZrFsEvent event(ZrFsEvent::kAdd, std::wstring(), full);
        ZrFsWatcher::handleFsEvent(event, *m_context.watch);
      }
    } catch (...) {
      ZR_LOG_LOC(cloudMoverLog(), ZR_LOG_ERROR, L"unhandled exception");
    }
  }
  releaseTempDirectory();
}

// The names are looked up by the number of the status, so a new status needs its name at the same
// place. 0 gives OK, 5 gives SRC_LOCKED and 18, the last, gives CACHE_UNEXPECTED; -1 and 19 are
// out of range and give UNEXPECTED.
const wchar_t* ZrFsCloudMover::statusName(int status) {
  static const wchar_t* const kNames[] = {L"OK",
                                          L"ERROR_RECOFLAG",
                                          L"ERROR_MKDIR_ERR",
                                          L"ERROR_MKDIR_MAX",
                                          L"SRC_MISSING",
                                          L"SRC_LOCKED",
                                          L"STAT_FAILED",
                                          L"STAT_UNEXPECTED",
                                          L"TMPCLOUD_MISSING",
                                          L"TMPCLOUD_EMPTY",
                                          L"TMPCLOUD_LOCKED",
                                          L"FSDB_ENUM_ERROR",
                                          L"FSDB_REMOVE_ERROR",
                                          L"CLEANUP_ERROR",
                                          L"UNMOUNTED_DRIVE",
                                          L"GETOBJECT_ERROR",
                                          L"SCHEDULED_RETRY",
                                          L"CACHE_ERROR",
                                          L"CACHE_UNEXPECTED"};
  if (status < 0 || status >= static_cast<int>(sizeof(kNames) / sizeof(kNames[0]))) return L"UNEXPECTED";
  return kNames[status];
}

// Logs the status and hands it back unchanged, so that it can wrap a return value; OK passes
// without a log line. An unmounted drive is logged as information, the other failures as errors.
ZrFsCloudMover::Status ZrFsCloudMover::failed(Status status) const {
  if (status == OK) return status;
  if (status == UNMOUNTED_DRIVE) {
    ZR_LOG(cloudMoverLog(), ZR_LOG_INFO,
           L"failed moving " << m_fsInfo.getDsId() << L" from \"" << m_fsInfo.getPath() << L"\" to cache with status "
                             << statusName(status));
  } else {
    ZR_LOG_LOC(cloudMoverLog(), ZR_LOG_ERROR,
               L"failed moving " << m_fsInfo.getDsId() << L" from \"" << m_fsInfo.getPath()
                                 << L"\" to cache with status " << statusName(status));
  }
  return status;
}

ZrFsCloudMover::Status ZrFsCloudMover::execute() {
  zrStopPoint(L"ZrFsCloudMover_execute_start");
  // The flag is in the database before the folder is touched, so a stop at a later step leaves a
  // record that says a move was under way.
  if (const Status marked = markMoveInProgress(); marked != OK) return marked;
  const Status located = locateFolderInMappedOrTempCloud();
  if (located == OK) {
    zrStopPoint(L"ZrFsCloudMover_execute_move");
    if (const Status moved = moveDescendants(); moved != OK) return failed(moved);
    if (const Status cleaned = cleanupTempCloudArea(); cleaned != OK) return failed(cleaned);
  } else if (located == TMPCLOUD_MISSING || located == TMPCLOUD_EMPTY) {
    // Neither the original path nor the temporary area holds the recorded folder, so there is
    // nothing to cache; only leftovers in the area are cleared.
    zrStopPoint(L"ZrFsCloudMover_execute_missing");
    if (const Status cleaned = cleanupPartialDir(); cleaned != OK) return failed(cleaned);
  } else {
    return failed(located);
  }
  // The folder's own record goes last: each failed return above keeps it, so the move can be run
  // again from what is on disk.
  if (m_context.db->remove(m_fsInfo.getPath()) != DBS_SUCCESS) return failed(FSDB_REMOVE_ERROR);
  return OK;
}

ZrFsCloudMover::Status ZrFsCloudMover::markMoveInProgress() {
  if ((m_fsInfo.getRecoFlags() & ZrFsInfo::kMoveToCache) != 0) return OK;
  m_fsInfo.setRecoFlags(m_fsInfo.getRecoFlags() | ZrFsInfo::kMoveToCache);
  const ZrDatabaseStatus saved = m_context.db->saveFileRecord(m_fsInfo);
  if (saved != DBS_SUCCESS) {
    ZR_LOG_LOC(cloudMoverLog(), ZR_LOG_ERROR, L"Failed saving to db with status " << saved << L" " << m_fsInfo);
    return ERROR_RECOFLAG;
  }
  return OK;
}

// Decides by what stands at the folder's path now. The recorded folder itself is moved to the
// temporary area; if it is gone, replaced or behind a link, an earlier run may have moved it
// already, and the area is searched instead.
ZrFsCloudMover::Status ZrFsCloudMover::locateFolderInMappedOrTempCloud() {
  zrStopPoint(L"ZrFsCloudMover_locateFolderInMappedOrTempCloud_start");
  ZrFsInfo onDisk;
  const ZrFsStatus status = ZrFsFileUtilities::lstatFsPath(m_fsInfo.getPath(), onDisk, m_context.disks);
  switch (status) {
    case ZR_FS_OK:
    case ZR_FS_EXCLUDED:
      // A folder made since may hold the number of the one recorded, and so
      // may a file, which is never the folder.
      if ((onDisk.getAttributes() & ZrFsInfo::kAttributeDirectory) != 0 && onDisk.getFsId() == m_fsInfo.getFsId() &&
          !ZrFsInfo::isOtherItemExactly(onDisk, m_fsInfo)) {
        if (reachedThroughLink(m_context, m_fsInfo.getPath())) {
          // The folder was moved out of the synced tree and a link left in
          // its place (or in a folder above it): what the path leads to is
          // the user's, elsewhere, and its place here is empty.
          return findInTempCloud();
        }
        zrStopPoint(L"ZrFsCloudMover_locateFolderInMappedOrTempCloud_moveToTempCloud");
        return failed(moveToTempCloud());
      }
      // Another item has taken the path and stays there. The destructor announces it to the
      // watcher, but not when its status was ZR_FS_EXCLUDED.
      m_newFolderAdded = status == ZR_FS_OK;
      return findInTempCloud();
    case ZR_FS_NOT_FOUND:
      return findInTempCloud();
    case ZR_FS_DRIVE_NOT_MOUNTED:
      return UNMOUNTED_DRIVE;
    case ZR_FS_ACCESS_DENIED:
    case ZR_FS_ERROR:
      return STAT_FAILED;
  }
  return STAT_UNEXPECTED;
}

// False also covers the case where it could not be told: without temporary directories, or without
// a root that is a prefix of the path, no link is assumed. For a root /a and a path /a/b/c, a link
// at b makes this true.
bool ZrFsCloudMover::reachedThroughLink(const ZrFsCloudMoverContext& context, const ZrFsFilePath& path) {
  ZrFsFilePath root;
  if (context.temps == nullptr || context.temps->getTempRoot(path, root) != 0) return false;
  // The application's areas share one temp root, which holds only the first
  // of them: there the path's own area is not known here.
  if (!root.isPathPrefixOf(path)) return false;
  if (ZrFsLocalNames::liesUnder(root, path, context.disks)) return false;
  ZR_LOG_LOC(cloudMoverLog(), ZR_LOG_ERROR,
             L"not moving \"" << path << L"\" to cache: a folder on its way from " << root << L" is a link");
  return true;
}

// While an area is held, this returns at once. Both members are set only after success, so a
// failure leaves no half-set state: m_tempDirectory is what is handed back for removal, m_tempArea
// is where the folders named by move time are made.
ZrFsCloudMover::Status ZrFsCloudMover::makeTempArea() {
  if (!m_tempArea.isEmpty()) return OK;
  releaseTempDirectory();
  if (m_context.temps == nullptr) return ERROR_MKDIR_ERR;
  ZrFsFilePath held;
  ZrFsFilePath made;
  const int code = m_context.temps->createTemporaryDirectory(held, m_fsInfo.getPath(), m_fsInfo.getDsId(), made);
  if (code == ZrFsTemporaryDirectories::kDriveNotMounted) return UNMOUNTED_DRIVE;
  if (code != 0) return ERROR_MKDIR_ERR;
  m_tempDirectory = held;
  m_tempArea = made;
  return OK;
}

// Builds the destination from the area, the time in milliseconds and the folder's name: a folder
// Docs moved at 1700000000000 gets 1700000000000/Docs below the area. A destination already set,
// by an earlier call or by findInTempCloud(), is kept, because the folder's files lie there.
ZrFsCloudMover::Status ZrFsCloudMover::prepareDestination() {
  if (!m_destination.isEmpty()) return OK;
  if (const Status area = makeTempArea(); area != OK) return area;
  const ZrFsFilePath moveTime(m_tempArea, std::to_wstring(ZrClock::current().wallMillis()));
  const int code = ZrFsTemporaryDirectories::makePrivateDirectory(m_tempArea, moveTime, m_context.disks);
  if (code == 0 || code == zr::kEexist) {
    m_destination = ZrFsFilePath(moveTime, m_fsInfo.getPath().getFileName());
    return OK;
  }
  if (code == ZrFsTemporaryDirectories::kDriveNotMounted) {
    ZR_LOG(cloudMoverLog(), ZR_LOG_INFO, L"unable to make directory: " << moveTime << L" because of unmounted drive.");
    return UNMOUNTED_DRIVE;
  }
  ZR_LOG_LOC(cloudMoverLog(), ZR_LOG_ERROR, L"unable to make directory: " << moveTime);
  return ERROR_MKDIR_ERR;
}

ZrFsCloudMover::Status ZrFsCloudMover::moveToTempCloud() {
  if (const Status prepared = prepareDestination(); prepared != OK) return prepared;
  // The expectation is set before the move, so that the delete event the move causes is
  // recognized. If the move fails it is withdrawn, as that delete will not come and a later one by
  // the user must not be taken for it.
  const ZrFsExpectation expected = cloudMoverExpectDelete(m_context, m_fsInfo.getPath());
  const int code = ZrFsFileUtilities::moveFsPath(m_fsInfo.getPath(), m_destination, 0, m_context.disks);
  if (code == 0) {
    ZR_LOG(cloudMoverLog(), ZR_LOG_DEBUG2,
           L"moved folder from \"" << m_fsInfo.getPath() << L"\" to \"" << m_destination << L"\"");
    return OK;
  }
  withdrawExpectedFsEvent(expected);
  if (code == ZrFsFileUtilities::kDriveNotMounted) {
    ZR_LOG(cloudMoverLog(), ZR_LOG_INFO,
           L"failed to move folder from: " << m_fsInfo.getPath() << L" to " << m_destination
                                           << L" due to unmounted drive.");
    return UNMOUNTED_DRIVE;
  }
  // A folder that can't be moved is handed to the retries for another update; execute() still ends
  // with SRC_LOCKED, and the record stays.
  if (m_context.retries != nullptr) m_context.retries->retryUpdate(m_fsInfo);
  return SRC_LOCKED;
}

// Looks for what an earlier run left behind: the newest time folder in the area, and the first
// entry inside it. On success m_destination points at that entry, and the later steps go on as if
// the move had just been made. TMPCLOUD_MISSING and TMPCLOUD_EMPTY are returned without an error
// line, as execute() takes them to mean that there is nothing left to cache.
ZrFsCloudMover::Status ZrFsCloudMover::findInTempCloud() {
  if (const Status area = makeTempArea(); area != OK) return failed(area);
  std::wstring areaText;
  if (!m_tempArea.getCanonicalPath(areaText, m_context.disks)) return failed(UNMOUNTED_DRIVE);
  ZrDirectoryReader reader(areaText);
  const int opened = reader.open();
  if (opened == zr::kErrorFileNotFound) return TMPCLOUD_MISSING;
  if (opened != 0) {
    if (m_tempArea.isVolumeMounted(m_context.disks)) return failed(TMPCLOUD_LOCKED);
    ZR_LOG(cloudMoverLog(), ZR_LOG_INFO,
           L"attempt to find temp directory failed for: " << m_tempArea << L" due to unmounted drive.");
    return failed(UNMOUNTED_DRIVE);
  }
  std::wstring latestName;
  int64_t latest = 0;
  int error = 0;
  while (reader.next(error)) {
    const int64_t written = reader.getStatus().getModificationTime();
    // The newest entry wins: with times 100, 300 and 200 the second is kept. At equal times the
    // one read first stays.
    if (written > latest) {
      latest = written;
      latestName = reader.getName();
    }
  }
  if (latestName.empty()) return TMPCLOUD_EMPTY;
  const ZrFsFilePath chosen(m_tempArea, latestName);
  if (!chosen.isVolumeMounted(m_context.disks)) {
    ZR_LOG(cloudMoverLog(), ZR_LOG_INFO, L"find in temp cloud failed due to unmounted drive in path: " << chosen);
    return failed(UNMOUNTED_DRIVE);
  }
  std::wstring chosenText;
  if (chosen.getCanonicalPath(chosenText, m_context.disks)) {
    ZrDirectoryReader inner(chosenText);
    if (inner.open() == 0 && inner.next(error)) {
      // The name is read from disk, since it is the one the folder had when it was moved. The
      // first entry is enough, as prepareDestination() plans a single folder for each move time.
      m_destination = ZrFsFilePath(chosen, inner.getName());
      ZR_LOG(cloudMoverLog(), ZR_LOG_INFO,
             L"Resuming moveToCache " << m_fsInfo.getDsId() << L" through " << m_destination);
      return OK;
    }
  }
  // A time folder without a readable entry counts as empty only while the drive is there.
  // Otherwise the contents may still exist, and TMPCLOUD_EMPTY would let execute() remove the
  // record.
  if (chosen.isVolumeMounted(m_context.disks)) return TMPCLOUD_EMPTY;
  ZR_LOG(cloudMoverLog(), ZR_LOG_INFO, L"find in temp cloud (2) failed due to unmounted drive in path: " << chosen);
  return failed(UNMOUNTED_DRIVE);
}

ZrFsCloudMover::Status ZrFsCloudMover::moveDescendants() {
  zrStopPoint(L"ZrFsCloudMover_moveDescendants_start");
  CloudFunctor functor(*this);
  const ZrDatabaseStatus walked = m_context.db->forEachDescendant(m_fsInfo.getPath(), functor);
  if (walked == DBS_SUCCESS || walked == DBS_NOT_FOUND) return OK;
  // The functor reports only true or false, so the status of a single failed file does not reach
  // this point: a failed walk ends in one of the two results below.
  if (m_fsInfo.getPath().isVolumeMounted(m_context.disks)) return FSDB_ENUM_ERROR;
  ZR_LOG(cloudMoverLog(), ZR_LOG_INFO, L"enumeration failed due to unmounted drive in path: " << m_fsInfo.getPath());
  return UNMOUNTED_DRIVE;
}

// OK means that the record may go, not that something was cached: stubs, files behind links and
// edited files end with OK too. After another result visit() returns false and the record stays.
ZrFsCloudMover::Status ZrFsCloudMover::moveFileToCache(ZrFsInfo& record) {
  // A stub has nothing to cache, but a download for it may be waiting and is cancelled.
  if (record.getFsId() == ZrFsInfo::kStubFsId) {
    ZR_LOG(cloudMoverLog(), ZR_LOG_DEBUG1,
           L"can't move " << record.getDsId() << L":" << record.getFileKey() << L"to cache: stub");
    if (m_context.downloads != nullptr) m_context.downloads->cancelDownload(record.getDsId(), false);
    return OK;
  }
  if (record.getFileKey().empty()) return recycleNeverUploaded(record);
  std::unique_ptr<ZrDatastoreObject> object;
  const int32_t read = m_context.session->getObject(object, record.getDsId());
  auto* group = dynamic_cast<ZrFileGroup*>(object.get());
  if (read != 0 || group == nullptr) {
    ZR_LOG_LOC(cloudMoverLog(), ZR_LOG_ERROR,
               L"failed moving " << record.getDsId() << L" from \"" << record.getPath()
                                 << L"\" to cache because failed get from local volume with status " << read
                                 << L" reco flags: " << record.getRecoFlags());
    return GETOBJECT_ERROR;
  }
  if (const Status prepared = prepareDestination(); prepared != OK) return prepared;
  // The recorded path still names the old place, so it is carried over to the new one: with the
  // folder at /s/Docs, a record at /s/Docs/a/x.txt and the destination T/Docs, the file is looked
  // for at T/Docs/a/x.txt.
  ZrFsFilePath present(m_destination, m_fsInfo.getPath().getRelativePath(record.getPath()));
  if (!ZrFsLocalNames::liesUnder(m_destination, present, m_context.disks)) {
    // A folder of the moved tree was replaced by a link: the file it leads
    // to is not the synced one and stays where it is.
    ZR_LOG_LOC(cloudMoverLog(), ZR_LOG_ERROR,
               L"not moving " << record.getDsId() << L" at \"" << present << L"\" to cache: reached through a link");
    ZrFileInfo* version = group->getFileInfoByKey(record.getFileKey().c_str());
    if (version != nullptr) settleFileNotOnDisk(m_context, *version, record.getFileKey(), present, *group);
    return OK;
  }
  if (editedSinceRecorded(record, present)) {
    // Contents the engine never saw (an edit whose event has not reached
    // it yet, or a write still going on): in the cache they would pass for
    // the recorded version, and the edit would be lost to the user. They go
    // to the trash, as a file that never went up does.
    std::wstring full;
    // If the file cannot be trashed it stays in the area, and the error returned keeps its record
    // as well.
    if (!present.getCanonicalPath(full, m_context.disks) || !ZrFsRecycler::moveToRecycleBin(full, false)) {
      ZR_LOG_LOC(cloudMoverLog(), ZR_LOG_ERROR,
                 L"failed moving " << record.getDsId() << L" from \"" << present
                                   << L"\" to the trash: edited since its last version");
      return GETOBJECT_ERROR;
    }
    ZR_LOG(cloudMoverLog(), ZR_LOG_INFO,
           L"moved " << record.getDsId() << L" at \"" << present
                     << L"\" to the trash: edited since its last version, not cached as it");
    ZrFileInfo* version = group->getFileInfoByKey(record.getFileKey().c_str());
    if (version != nullptr) settleFileNotOnDisk(m_context, *version, record.getFileKey(), present, *group);
    return OK;
  }
  const int moved = moveSingleFileToCache(m_context, record.getFileKey(), present, false, *group);
  switch (moved) {
    case kFileMoved:
      // Also reached when the file was not on disk and its version was only settled, since
      // moveSingleFileToCache() returns the same value for both.
      if (m_context.markLocalCopyNotReleased) m_context.markLocalCopyNotReleased(record.getFileKey(), record.getDsId());
      return OK;
    case 1:
    case 2:
    case 4:
    case 5:
    case 6: {
      // The cache did not take the file. It is sent to the trash and the group is saved without
      // its local copy marks, so that the version is not taken for present here. CACHE_ERROR is
      // returned all the same, which keeps the record in the database; whether the trash took the
      // file shows only in the log.
      std::wstring full;
      const bool recycled =
          present.getCanonicalPath(full, m_context.disks) && ZrFsRecycler::moveToRecycleBin(full, false);
      if (m_context.clearLocalCopyMarks) m_context.clearLocalCopyMarks(std::wstring(), *group);
      if (m_context.saveGroup) m_context.saveGroup(*group);
      ZR_LOG(cloudMoverLog(), ZR_LOG_INFO,
             L"Recovered from moveFileToCache error for " << record.getDsId() << L" at \"" << present
                                                          << L"\": recycled: " << (recycled ? 1 : 0)
                                                          << L"; set as not local");
      return CACHE_ERROR;
    }
    case kFileDriveNotMounted:
      return UNMOUNTED_DRIVE;
    default:
      return CACHE_UNEXPECTED;
  }
}

// Compares number and birth time, then size, then write time; one difference is enough. A record
// of 100 bytes against 101 on disk is edited whatever the times say, while a write time off by
// exactly kSameTimeSlack still counts as the same.
bool ZrFsCloudMover::editedSinceRecorded(const ZrFsInfo& record, const ZrFsFilePath& present) const {
  ZrFsInfo onDisk;
  // A missing item or a folder is not called edited: moveSingleFileToCache() looks again and
  // settles those.
  if (ZrFsFileUtilities::lstatFsPath(present, onDisk, m_context.disks) != ZR_FS_OK || !onDisk.isFile()) return false;
  // The move into the temporary area keeps the file's number and birth
  // time: a file made since at the name may hold the recorded one's number,
  // born later. A file put in place from a version may carry the version's
  // time in its record, within the slack of its own.
  return (record.getFsId() != 0 &&
          (onDisk.getFsId() != record.getFsId() || ZrFsInfo::isOtherItemExactly(record, onDisk))) ||
         onDisk.getFileSize() != record.getFileSize() ||
         std::llabs(onDisk.getLastWriteTime() - record.getLastWriteTime()) > kSameTimeSlack;
}

ZrFsCloudMover::Status ZrFsCloudMover::recycleNeverUploaded(const ZrFsInfo& record) {
  // A file added here that never went up (no version, so nothing the cache
  // could keep): its contents exist only on this disk, so it goes to the
  // trash, as the items without a record do at the cleanup.
  if (const Status prepared = prepareDestination(); prepared != OK) return prepared;
  const ZrFsFilePath present(m_destination, m_fsInfo.getPath().getRelativePath(record.getPath()));
  if (!ZrFsLocalNames::liesUnder(m_destination, present, m_context.disks)) {
    // Reached through a link: the file there is not the one the record
    // names, and it stays.
    ZR_LOG_LOC(
        cloudMoverLog(), ZR_LOG_ERROR,
        L"not moving " << record.getDsId() << L" at \"" << present << L"\" to the trash: reached through a link");
    return OK;
  }
  ZrFsInfo onDisk;
  const ZrFsStatus status = ZrFsFileUtilities::lstatFsPath(present, onDisk, m_context.disks);
  // The file is already gone: there is nothing to trash, and the record can go.
  if (status == ZR_FS_NOT_FOUND) return OK;
  if (status == ZR_FS_DRIVE_NOT_MOUNTED) return UNMOUNTED_DRIVE;
  std::wstring full;
  if (status == ZR_FS_OK && present.getCanonicalPath(full, m_context.disks) &&
      ZrFsRecycler::moveToRecycleBin(full, false)) {
    ZR_LOG(
        cloudMoverLog(), ZR_LOG_INFO,
        L"moved " << record.getDsId() << L" at \"" << present << L"\" to the trash: never uploaded, nothing to cache");
    return OK;
  }
  ZR_LOG_LOC(cloudMoverLog(), ZR_LOG_ERROR,
             L"failed moving " << record.getDsId() << L" from \"" << present
                               << L"\" to the trash: never uploaded, nothing to cache");
  // An error keeps the record, because the contents exist nowhere else and may still lie in the
  // area.
  return GETOBJECT_ERROR;
}

// Brings the group in line with a file that is not on disk, in one of three ways. If the local
// copy has a key that the synced storage accepts, that file was the copy, and the marks are
// cleared. A copy under another key is looked for in the cache, and the marks are cleared only if
// it is not there. With no local copy at all, a waiting download is cancelled.
void ZrFsCloudMover::settleFileNotOnDisk(const ZrFsCloudMoverContext& context, ZrFileInfo& version,
                                         const std::wstring& key, const ZrFsFilePath& path, ZrFileGroup& group) {
  const ZrDsId& id = group.getDsId();
  ZrStorageManager& storage = cloudMoverStorage(context);
  const std::wstring storageKey = version.getStorageKey();
  ZrStorageProvider* synced = storage.getProvider(ZrFsSyncStorageProvider::kName);
  ZrStorageProvider* local = storage.getProvider(ZrLocalStorageProvider::kName);
  if (version.hasLocalCopy() && synced != nullptr && synced->acceptKey(storageKey)) {
    if (context.clearLocalCopyMarks) context.clearLocalCopyMarks(std::wstring(), group);
    if (context.saveGroup) context.saveGroup(group);
    ZR_LOG(cloudMoverLog(), ZR_LOG_INFO, L"marked " << id << L" as non local");
  } else if (version.hasLocalCopy()) {
    bool cached = false;
    try {
      // The lookup may throw; a cache that can't be asked counts as one without the file.
      cached = local != nullptr && local->acceptKey(storageKey) && local->exists(storageKey);
    } catch (const ZrException&) {
      cached = false;
    }
    if (cached) {
      ZR_LOG(cloudMoverLog(), ZR_LOG_INFO,
             id << L":" << key << L" is already in cache at \"" << storageKey << L"\": nothing to move from \"" << path
                << L"\"");
    } else {
      if (context.clearLocalCopyMarks) context.clearLocalCopyMarks(std::wstring(), group);
      if (context.saveGroup) context.saveGroup(group);
      ZR_LOG(cloudMoverLog(), ZR_LOG_INFO,
             L"marked " << id << L" as non local because it is not in the cache nor on filesystem");
    }
  } else {
    ZR_LOG(cloudMoverLog(), ZR_LOG_INFO,
           id << L":" << key << L" has no local copy: can't move from \"" << path << L"\" to cache");
    if (context.downloads != nullptr) context.downloads->cancelDownload(id, false);
  }
}

// Returns kFileMoved, one of the other kFile values, or the error of context.moveToCache as it is.
// kFileMoved stands for a settled version as well as for a moved file. With expect set, the
// watcher is told to expect the delete of the path; the callers here pass false, as their files
// lie in a temporary folder.
int ZrFsCloudMover::moveSingleFileToCache(const ZrFsCloudMoverContext& context, const std::wstring& key,
                                          const ZrFsFilePath& path, bool expect, ZrFileGroup& group) {
  zrStopPoint(L"ZrFsCloudMover_moveSingleFileToCache_start");
  ZrFileInfo* version = group.getFileInfoByKey(key.c_str());
  if (version == nullptr) return kFileNoSuchVersion;
  const ZrDsId& id = group.getDsId();
  ZrFsInfo onDisk;
  const ZrFsStatus status = ZrFsFileUtilities::lstatFsPath(path, onDisk, context.disks);
  if (status == ZR_FS_DRIVE_NOT_MOUNTED) return kFileDriveNotMounted;
  // A file reached through a link is not the synced one: it stays where it
  // is, and the version is settled as not on disk. So does a folder that
  // replaced the file before the engine took up its add: in the cache it
  // would pass for the version, and what the user made in it would be lost
  // (left in place it goes up as new; in a moved folder the cleanup trashes
  // its files).
  if (status != ZR_FS_OK || !onDisk.isFile() || reachedThroughLink(context, path)) {
    settleFileNotOnDisk(context, *version, key, path, group);
    return kFileMoved;
  }
  zrStopPoint(L"ZrFsCloudMover_moveSingleFileToCache_getPath");
  std::wstring canonical;
  if (!path.getCanonicalPath(canonical, context.disks)) {
    if (path.isVolumeMounted(context.disks)) {
      ZR_LOG_LOC(cloudMoverLog(), ZR_LOG_ERROR,
                 L"moveSingleFileToCache failed - unable to get canonical path for " << path);
      return kFileNoCanonicalPath;
    }
    ZR_LOG(cloudMoverLog(), ZR_LOG_INFO, L"unable to get canonical path for " << path << L" due to unmounted drive");
    return kFileDriveNotMounted;
  }
  const std::wstring cacheName = ZrFileCacheName::getCacheName(group, key, false);
  ZrFsExpectation expected;
  // Registered just before the move, so that the earlier returns have nothing to withdraw.
  if (expect) expected = cloudMoverExpectDelete(context, path);
  zrStopPoint(L"ZrFsCloudMover_moveSingleFileToCache_move");
  // Without a moveToCache callback the result is -1 and takes the failure path below.
  const int moved = context.moveToCache ? context.moveToCache(key, group, cacheName, ZrPath(canonical, L'/')) : -1;
  if (moved == 0) {
    ZR_LOG(cloudMoverLog(), ZR_LOG_INFO,
           L"moved " << id << L":" << key << L" from \"" << path << L"\" to cache \"" << cacheName << L"\"");
    // A version the upload queue was holding back (a file edited again
    // soon after its last upload) would wait for the file's record, which
    // goes with this move: it goes up from the cache instead, or the edit
    // never reaches the service.
    ZrFileInfo* cached = group.getFileInfoByKey(key.c_str());
    if (cached != nullptr && cached->isUploadDeferred()) {
      cached->setDeferUpload(false);
      if (context.saveGroup) context.saveGroup(group);
      ZR_LOG(cloudMoverLog(), ZR_LOG_INFO, id << L":" << key << L" was waiting to go up: it goes from the cache");
    }
    return kFileMoved;
  }
  if (expect) withdrawExpectedFsEvent(expected);
  if (!path.isVolumeMounted(context.disks)) {
    ZR_LOG(cloudMoverLog(), ZR_LOG_INFO,
           L"failed moving " << id << L":" << key << L" from \"" << path << L"\" to cache \"" << cacheName
                             << L"\" due to unmounted drive");
    return kFileDriveNotMounted;
  }
  ZR_LOG_LOC(cloudMoverLog(), ZR_LOG_ERROR,
             L"failed moving " << id << L":" << key << L" from \"" << path << L"\" to cache \"" << cacheName
                               << L"\" with cache error " << moved);
  return moved;
}

// Caches the contents of a file that has to stay where it is: moveSingleFileToCache() takes its
// source away, so it is given a copy in a temporary folder. Once that folder is made, success and
// failure alike run through the cleanup at the end.
int ZrFsCloudMover::copySingleFileToCache(const ZrFsCloudMoverContext& context, const std::wstring& key,
                                          const ZrFsFilePath& path, ZrFileGroup& group) {
  if (context.temps == nullptr) return kFileNoSuchVersion;
  const ZrDsId& id = group.getDsId();
  static const std::wstring kKeptFolder = L"kept";
  ZrFsFilePath held;
  ZrFsFilePath folder;
  const int made = context.temps->createTemporaryDirectory(held, path, id, folder, &kKeptFolder);
  if (made == ZrFsTemporaryDirectories::kDriveNotMounted) return kFileDriveNotMounted;
  if (made != ZrFsTemporaryDirectories::kOk) return kFileNoSuchVersion;
  const ZrFsFilePath copy(folder, path.getFileName());
  // The folder is this copy's alone: what a stop left in it goes first.
  (void)ZrFsFileUtilities::unlinkFsPath(copy, context.disks);
  // Stands as the result when the copy itself fails; after a successful copy it is replaced by
  // what the move returns.
  int result = kFileNoSuchVersion;
  const int copied = ZrFsFileUtilities::copyFsPath(path, copy, context.disks);
  if (copied != 0) {
    ZR_LOG_LOC(cloudMoverLog(), ZR_LOG_ERROR,
               L"failed copying " << id << L":" << key << L" from \"" << path << L"\" to \"" << copy
                                  << L"\" with error " << copied << L": " << zr::systemErrorText(copied));
  } else {
    result = moveSingleFileToCache(context, key, copy, false, group);
    if (result == kFileMoved) {
      ZR_LOG(cloudMoverLog(), ZR_LOG_INFO, L"copied " << id << L":" << key << L" from \"" << path << L"\" to cache");
    }
  }
  // A copy the cache did not take goes; the folders go once empty.
  ZrFileStat left;
  // After a successful move the cache has normally taken the copy, and nothing is left to delete.
  if (ZrFsFileUtilities::statFsPath(copy, left, context.disks) == 0) {
    (void)ZrFsFileUtilities::unlinkFsPath(copy, context.disks);
  }
  context.temps->removeTemporaryDirectory(held);
  return result;
}

// Clears the time folder of this move: files that the walk did not take, and the folders it left.
// Other time folders in the area are not touched, and the area itself goes only if it is empty
// afterwards.
ZrFsCloudMover::Status ZrFsCloudMover::cleanupTempCloudArea() {
  zrStopPoint(L"ZrFsCloudMover_cleanupTempCloudArea_start");
  // prepareDestination() and findInTempCloud() both put the destination right below a time folder,
  // so its parent is the one to clear.
  const ZrFsFilePath moveTime = m_destination.getParent();
  std::wstring text;
  if (!moveTime.getCanonicalPath(text, m_context.disks)) return UNMOUNTED_DRIVE;
  CleanupScanner scanner(moveTime);
  scanner.setDisks(m_context.disks);
  scanner.scan(text);
  if (scanner.failed()) {
    if (moveTime.isVolumeMounted(m_context.disks)) return CLEANUP_ERROR;
    ZR_LOG(cloudMoverLog(), ZR_LOG_INFO,
           L"attempt to cleanup dir at path: " << moveTime << L" failed due to unmounted drive.");
    return UNMOUNTED_DRIVE;
  }
  zrStopPoint(L"ZrFsCloudMover_cleanupTempCloudArea_removeDir");
  const int removed = ZrFsFileUtilities::rmdirFsPath(moveTime, m_context.disks);
  if (removed == 0) {
    releaseTempDirectory();
    // The release does not clear m_destination, so its volume can still be checked. If the drive
    // has vanished in the meantime, OK would let execute() go on to remove the record.
    return m_destination.isVolumeMounted(m_context.disks) ? OK : UNMOUNTED_DRIVE;
  }
  if (removed == ZrFsFileUtilities::kDriveNotMounted) {
    ZR_LOG(cloudMoverLog(), ZR_LOG_INFO,
           L"attempt to cleanup dir at path: " << moveTime << L" failed due to unmounted drive.");
    return UNMOUNTED_DRIVE;
  }
  return CLEANUP_ERROR;
}

// Runs when no moved folder was found, so it clears the whole area and not just one time folder.
ZrFsCloudMover::Status ZrFsCloudMover::cleanupPartialDir() {
  std::wstring text;
  if (m_tempArea.isEmpty() || !m_tempArea.getCanonicalPath(text, m_context.disks)) {
    releaseTempDirectory();
    return m_tempArea.isEmpty() || m_tempArea.isVolumeMounted(m_context.disks) ? OK : UNMOUNTED_DRIVE;
  }
  CleanupScanner scanner(m_tempArea);
  scanner.setDisks(m_context.disks);
  scanner.scan(text);
  if (!scanner.failed()) {
    releaseTempDirectory();
    return OK;
  }
  if (m_tempArea.isVolumeMounted(m_context.disks)) return CLEANUP_ERROR;
  ZR_LOG(cloudMoverLog(), ZR_LOG_INFO,
         L"attempt to cleanup partial dir at path: " << m_tempArea << L" failed due to unmounted drive.");
  return UNMOUNTED_DRIVE;
}

// May be called repeatedly, as the cleanup steps and the destructor both do. Clearing m_tempArea
// makes the next makeTempArea() ask for a new area, while m_destination keeps its value.
void ZrFsCloudMover::releaseTempDirectory() {
  if (m_tempDirectory.isEmpty() || m_context.temps == nullptr) return;
  // Only empty folders go: what is still in the area waits for a resume.
  m_context.temps->removeTemporaryDirectory(m_tempDirectory);
  m_tempArea.clear();
}
