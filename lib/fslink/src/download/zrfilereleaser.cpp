// The file releaser's main procedure and its release from the cache; the
// replacement of an existing file is in zrfilereplacement.cpp.

#include "download/zrfilereleaser.h"

#include <string>
#include <utility>
#include <vector>

#include "db/zrdatabasestatus.h"
#include "disk/zrfsdiskmanager.h"
#include "download/zrfsdownloadfilecache.h"
#include "download/zrfssyncretrymanager.h"
#include "download/zrfstemporarydirectorycreator.h"
#include "engine/zrfsdownloadengine.h"
#include "exception/zrexception.h"
#include "filegroup/zrfilegroup.h"
#include "filegroup/zrfileinfo.h"
#include "filegroup/zrfilekey.h"
#include "filegroup/zrfscommonfile.h"
#include "fs/zrfileop.h"
#include "fs/zrfilestat.h"
#include "fsdb/zrfsdb.h"
#include "fsinfo/zrfsinfo.h"
#include "fsutil/zrfsfileutilities.h"
#include "fsutil/zrfslocalnames.h"
#include "fsutil/zrfsversioncontents.h"
#include "log/zrlog.h"
#include "platform/zrerrors.h"
#include "recycle/zrfsrecycler.h"
#include "session/zrdatastoresession.h"
#include "stoppoint/zrstoppoint.h"
#include "util/zrsystemtext.h"
#include "watch/zrfsexpectedevents.h"
#include "watch/zrfswatcher.h"

namespace {

ZrLogger* releaserLog() {
  static ZrLogger* const log = zrGetLogger(L"fs.download");
  return log;
}

// 5 for a drive that is not mounted, else 1: the status of a failed
// canonical path.
int releaserPathFailure(int code) {
  return code == ZR_FS_DRIVE_NOT_MOUNTED ? ZrFsDownloadListener::ZrFileReleaser::kDriveUnmounted
                                         : ZrFsDownloadListener::ZrFileReleaser::kFailed;
}

// Whether the group holds a version made on the key's computer after it.
bool releaserHasLaterVersionOfItsVolume(ZrFileGroup& group, const std::wstring& key) {
  ZrFileKeyArgs made;
  try {
    made = parseFileKey(key);
  } catch (const ZrException&) {
    return false;
  }
  ZrFileGroup::FileInfoIterator versions(group);
  std::wstring other;
  bool fromGlobal = false;
  ZrFileInfo* version = nullptr;
  while (versions.next(other, fromGlobal, version)) {
    try {
      const ZrFileKeyArgs args = parseFileKey(other);
      if (args.volumeId == made.volumeId && args.counter > made.counter) return true;
    } catch (const ZrException&) {
      // Not the key of a computer's version.
    }
  }
  return false;
}

// Whether what stands where the file was put is a folder (the user's).
bool releaserIsFolder(const ZrFileStat& onDisk) { return onDisk.isDirectory() && !onDisk.isSymbolicLink(); }

}  // namespace

using Releaser = ZrFsDownloadListener::ZrFileReleaser;

Releaser::ZrFileReleaser(ZrFsDownloadListener& listener, DependencySetPtr set, std::unique_ptr<ZrFileGroup> group,
                         const ZrFsFilePath& destination)
    : m_listener(listener), m_group(std::move(group)), m_set(std::move(set)), m_destination(destination) {
  if (m_group) m_id = m_group->getDsId();
  if (m_set) m_key = m_set->getPrimaryKey();
}

Releaser::ZrFileReleaser(ZrFileReleaser& other)
    : m_listener(other.m_listener),
      m_group(std::move(other.m_group)),
      m_set(other.m_set),
      m_id(other.m_id),
      m_key(other.m_key),
      m_destination(other.m_destination),
      m_attributes(std::move(other.m_attributes)),
      m_lastModified(other.m_lastModified),
      m_record(std::move(other.m_record)),
      m_recordedWriteNanos(other.m_recordedWriteNanos),
      m_placedChange(other.m_placedChange),
      m_placedSwap(other.m_placedSwap),
      m_placedAdd(other.m_placedAdd),
      m_placedTime(other.m_placedTime),
      m_placedLook(std::move(other.m_placedLook)),
      m_keepTemporaryDirectory(other.m_keepTemporaryDirectory) {}

Releaser::~ZrFileReleaser() = default;

void Releaser::endDownload(bool failed) {
  zrStopPoint(L"ZrFileReleaser_processFileDownload_downloadProcessingComplete");
  m_listener.downloadProcessingComplete(m_id, m_set, failed);
}

bool Releaser::differsFromRecord(const ZrFsInfo& onDisk, const ZrFileStat& stat) {
  if (!m_record) return true;
  const ZrFsInfo& record = *m_record;
  if (onDisk.getFsId() != record.getFsId()) return true;
  // A record made before devices were kept holds none.
  if (record.getFsDev() != 0 && onDisk.getFsDev() != record.getFsDev()) return true;
  // A file made since in the recorded one's place may hold its number.
  if (ZrFsInfo::isOtherItemExactly(onDisk, record)) return true;
  if (onDisk.getFileSize() != record.getFileSize() || onDisk.getLastWriteTime() != record.getLastWriteTime()) {
    return true;
  }
  // The record keeps whole seconds: a rewrite of the same size within its
  // second (an editor saving in place just after the upload, or the
  // release, of the file) shows only in the exact time. The engine's is
  // taken where it has one; else the first look takes the file for the
  // recorded one as today, and the later looks of this release (before the
  // swap, at the old file after it, at each retry of a busy file) must find
  // it with the time seen then. Swapped in over such a rewrite, the version
  // would lose it.
  if (!m_recordedWriteNanos) m_recordedWriteNanos = syncedWriteTimeOfRecord();
  if (!m_recordedWriteNanos) {
    m_recordedWriteNanos = stat.getModificationTimeNanos();
    return false;
  }
  return stat.getModificationTimeNanos() != *m_recordedWriteNanos;
}

std::optional<int64_t> Releaser::syncedWriteTimeOfRecord() const {
  ZrFsDownloadEngine* const engine = m_listener.context().engine;
  int64_t nanos = 0;
  if (!m_record || engine == nullptr || !engine->getSyncedWriteTime(m_id, nanos)) return std::nullopt;
  const int64_t second = m_record->getLastWriteTime();
  if (nanos < second * kNanosPerSecond || nanos >= (second + 1) * kNanosPerSecond) return std::nullopt;
  return nanos;
}

int Releaser::processFileDownload() {
  zrStopPoint(L"ZrFileReleaser_processFileDownload_start");
  const ZrFsDownloadContext& context = m_listener.context();
  m_record.reset();
  m_recordedWriteNanos.reset();
  m_placedLook.reset();
  if (context.db->getFsInfoByDsId(m_id, m_record) != DBS_SUCCESS) m_record.reset();

  int status = kFailed;
  if (!m_record) {
    ZR_LOG(releaserLog(), ZR_LOG_INFO, L"[ds] ref " << m_id.getPath() << L":" << m_key << L" not in fsdb");
  } else if (isOlderThanFsdb()) {
    status = kFailed;
  } else if (isUploadNeeded()) {
    zrStopPoint(L"ZrFileReleaser_processFileDownload_uploadNeeded");
    ZR_LOG(releaserLog(), ZR_LOG_INFO,
           L"retrying download while waiting for upload to complete for dsid: " << m_id.getPath() << L":" << m_key);
    status = kTryLater;
  } else {
    loadFileAttributes();
    if (m_destination.isEmpty()) m_destination = m_record->getPath();
    bool decided = false;
    if (const int placed = checkPlacedFileIsThere(); placed != kInPlace) {
      status = placed;
      decided = true;
    } else if (m_record->isStub() && (m_record->getRecoFlags() & ZrFsInfo::kAtFinalDestination) != 0 &&
               !m_record->getFileKey().empty() && m_record->getFileKey() != m_key) {
      // The file in place holds the stub's own version, whose release
      // stopped before it saved the record: it is not this version. The
      // update, retried, makes it the file's record, which this version
      // then replaces.
      ZR_LOG(releaserLog(), ZR_LOG_INFO,
             L"[ds] ref " << m_id.getPath() << L":" << m_key << L" waits: version " << m_record->getFileKey()
                          << L" is in place without its record");
      status = kTryLater;
      decided = true;
    } else if ((m_record->getRecoFlags() & ZrFsInfo::kAtFinalDestination) != 0 && !placedFileIsOtherVersion()) {
      zrStopPoint(L"ZrFileReleaser_processFileDownload_atFinalDest");
      m_destination = m_record->getPath();
      status = kInPlace;
      decided = true;
    } else if (!m_destination.isEmpty()) {
      bool underWay = false;
      if (context.roots != nullptr) {
        ZrFsTemporaryDirectoryCreator creator(*context.roots, context.disks);
        ZrFsFilePath directory;
        ZrFileStat stat;
        std::wstring directoryText;
        const bool formed = creator.getTemporaryDirectory(m_destination, m_id, m_key, directory);
        const bool there = formed && ZrFsFileUtilities::statFsPath(directory, stat, context.disks) == 0;
        // The version's temporary folder holds its file, or, a swap done
        // before a stop, the old file under its backup name or nothing: a
        // release of this version was under way, and is resumed from there.
        const ZrFsFilePath temporary(directory, m_destination.getFileName());
        underWay =
            there && (ZrFsFileUtilities::statFsPath(temporary, stat, context.disks) == 0 || placedFileHoldsVersion());
        // Empty and not resumed (a stop after the swap where the file in
        // place is no longer the version, or before the file reached it),
        // it goes; anything in it stays.
        std::vector<std::wstring> names;
        const bool empty = there && directory.getCanonicalPath(directoryText, context.disks) &&
                           ZrFileOp::listDirectoryNames(directoryText, names) == 0 && names.empty();
        if (underWay || !empty) creator.forgetTemporaryDirectory();
      }
      if (underWay) {
        zrStopPoint(L"ZrFileReleaser_processFileDownload_releaseFromTemp");
        status = continueFromTempDir();
        decided = true;
      } else if (!m_destination.isVolumeMounted(context.disks)) {
        status = kDriveUnmounted;
        decided = true;
      }
    }
    if (!decided) {
      zrStopPoint(L"ZrFileReleaser_processFileDownload_releaseFromCache");
      status = releaseFromCacheReplaceIfNeeded();
    }
  }

  switch (status) {
    case kInPlace:
      ZR_LOG(releaserLog(), ZR_LOG_DEBUG2,
             L"processFileDownload was successful for " << m_id.getPath() << L" on download of " << m_key);
      zrStopPoint(L"ZrFileReleaser_processFileDownload_replaceAttributes");
      status = replaceAttributes();
      if (status == kReplaceRetryScheduled || status == kDriveUnmounted) return status;
      endDownload(status != kInPlace);
      return status;
    case kFailed:
      ZR_LOG_LOC(releaserLog(), ZR_LOG_ERROR, L"Releasing file from cache to " << m_destination << L" failed.");
      endDownload(true);
      return status;
    case kTryLater:
      ZR_LOG_LOC(releaserLog(), ZR_LOG_ERROR,
                 L"Releasing file from cache to " << m_destination << L" failed - scheduling retry");
      zrStopPoint(L"ZrFileReleaser_processFileDownload_retryReleaseFromCache");
      if (m_record) retryUpdateOfCurrentRecord();
      endDownload(true);
      return status;
    case kReplaceRetryScheduled:
      return status;
    case kDropped:
      ZR_LOG(releaserLog(), ZR_LOG_INFO, L"dropping update on " << m_id.getPath() << L" on download of " << m_key);
      zrStopPoint(L"ZrFileReleaser_processFileDownload_waitForUpload");
      endDownload(true);
      // The file differs from its record, and its edit is what goes up
      // instead; but no event may ever tell of it (a file written through
      // another hard link of it), so the engine looks at the file again.
      // A stub's record names no file here yet: what is at its place is
      // another item, which its own event reports.
      if (m_record && !m_record->isStub()) reportEditAfterRelease();
      return status;
    case kDriveUnmounted:
      zrStopPoint(L"ZrFileReleaser_processFileDownload_driveUnmountedOnRelease");
      return status;
    default:
      endDownload(true);
      return status;
  }
}

void Releaser::retryUpdateOfCurrentRecord() {
  const ZrFsDownloadContext& context = m_listener.context();
  if (context.retries == nullptr) return;
  // The mark goes on the record as it stands when the mark is saved, not
  // on a copy read before: the engine may save it meanwhile (move it,
  // record a newer version, or clear the mark of an upload done), and a
  // whole record saved from an older copy would undo that. A record gone
  // is not made again.
  context.retries->retryUpdateLater(m_id);
  std::unique_ptr<ZrFsInfo> current;
  if (context.db->getFsInfoByDsId(m_id, current) != DBS_SUCCESS || !current) return;
  zrStopPoint(L"ZrFileReleaser_retryUpdateOfCurrentRecord_mark");
  if ((current->getRecoFlags() & ZrFsInfo::kRetryUpdate) != 0) return;
  if (const ZrDatabaseStatus marked = context.db->addRecoFlags(m_id, ZrFsInfo::kRetryUpdate);
      marked != DBS_SUCCESS && marked != DBS_NOT_FOUND) {
    ZR_LOG_LOC(releaserLog(), ZR_LOG_ERROR,
               L"[ds] ref " << m_id.getPath() << L":" << m_key << L" failed marking its update retry with status "
                            << static_cast<int>(marked));
  }
}

int Releaser::failAfterMarkAndRetry() {
  retryUpdateOfCurrentRecord();
  return kFailed;
}

void Releaser::setAtFinalDest() {
  zrStopPoint(L"ZrFileReleaser_setAtFinalDest_start");
  if (!m_record || isRecordGone()) return;
  const ZrFsDownloadContext& context = m_listener.context();
  // A file swapped in over the recorded one, or placed at a free name: the
  // record names the file at the name from now on, also when the release
  // stops before it saves the rest. Kept with the old file's id, the old
  // file's leaving, still on its way from the watcher, would find another
  // file than the recorded one there and be taken for the user's delete.
  ZrFsInfo placed;
  const bool placedRead = !m_record->isStub() &&
                          ZrFsFileUtilities::lstatFsPath(m_destination, placed, context.disks) == ZR_FS_OK &&
                          placed.isFile() && placed.getFsId() > 0;
  // What the mark changes, in the copy held here and in the stored record.
  const auto mark = [&](ZrFsInfo& record) {
    record.setRecoFlags(record.getRecoFlags() | ZrFsInfo::kAtFinalDestination);
    // A file put at another, free name (its own was taken): the record
    // moves with it. Left at the old name, a release stopped before it
    // saves the rest would resume there, on what is not this file, and the
    // old name's delete would be taken for the item's while the file placed
    // goes up as a new one.
    if (!m_destination.isEmpty() && record.getPath() != m_destination) record.setPath(m_destination);
    if (record.isStub()) {
      // A stub names the version put in place: a resumed release, or the
      // engine adopting the file, takes its key for what the file holds.
      record.setFileKey(m_key);
    } else if (placedRead) {
      ZrFsInfo::copyFields(placed, record, ZrFsInfo::kFieldFsId | ZrFsInfo::kFieldCreationTime);
    }
  };
  const ZrFsFilePath known = m_record->getPath();
  mark(*m_record);
  // The mark goes on the record as it stands, saved only as read: another
  // thread may have saved it since this release read it (the retry
  // manager's mark of a waiting removal or update, the engine's stub moved
  // on to a newer key), and the copy held here would undo that.
  for (int attempt = 0; attempt < kRecordSaveAttempts; ++attempt) {
    std::unique_ptr<ZrFsInfo> current;
    if (context.db->getFsInfoByDsId(m_id, current) != DBS_SUCCESS || !current) return;
    ZrFsInfo marked = *current;
    mark(marked);
    // Moved by another thread, and not to where the file is.
    const bool moved = current->getPath() != known && current->getPath() != marked.getPath();
    if (moved) marked.setRecoFlags(marked.getRecoFlags() | ZrFsInfo::kRetryUpdate);
    bool stale = false;
    const ZrDatabaseStatus saved = context.db->saveFileRecordIfUnchanged(marked, *current, stale);
    if (saved == DBS_NOT_FOUND) return;
    if (saved != DBS_SUCCESS) {
      ZR_LOG_LOC(
          releaserLog(), ZR_LOG_ERROR,
          L"setAtFinalDest of " << m_id.getPath() << L" failed saving in db with status " << static_cast<int>(saved));
      return;
    }
    if (stale) continue;
    if (moved) retryUpdateOfMovedRecord(current->getPath());
    return;
  }
  ZR_LOG_LOC(releaserLog(), ZR_LOG_ERROR,
             L"setAtFinalDest of " << m_id.getPath() << L" not saved: its record kept changing meanwhile");
}

uint32_t Releaser::marksKeptOverRelease(uint32_t stored) const {
  // A waiting removal and an upload waiting in the queue are never this
  // release's to end. An update retry is, when this release knew of it
  // (the retry that brought it here, or its own replacement's): one marked
  // since by another thread stays, and its round finds the version in
  // place.
  const uint32_t known = m_record ? m_record->getRecoFlags() : 0;
  return (stored & (ZrFsInfo::kRetryRemove | ZrFsInfo::kUploadPending)) | (stored & ~known & ZrFsInfo::kRetryUpdate);
}

void Releaser::retryUpdateOfMovedRecord(const ZrFsFilePath& movedTo) {
  // Another thread moved the record while its version was put in place
  // (the item renamed on the service, its stub moved with it): the record
  // names the file where it is, and the item's update, retried, takes the
  // file to the item's place. Left so, the two names would never meet.
  ZR_LOG(releaserLog(), ZR_LOG_INFO,
         L"[ds] ref " << m_id.getPath() << L":" << m_key << L" was moved to \"" << movedTo
                      << L"\" while it was put in place at \"" << m_destination << L"\"; retrying its update");
  if (m_listener.context().retries != nullptr) m_listener.context().retries->retryUpdateLater(m_id);
}

ZrDatabaseStatus Releaser::saveRecordOfPlacedFile(ZrFsInfo& fresh) {
  const ZrFsDownloadContext& context = m_listener.context();
  const ZrFsFilePath known = m_record ? m_record->getPath() : fresh.getPath();
  for (int attempt = 0; attempt < kRecordSaveAttempts; ++attempt) {
    std::unique_ptr<ZrFsInfo> current;
    const ZrDatabaseStatus read = context.db->getFsInfoByDsId(m_id, current);
    if (read == DBS_SUCCESS && !current) return DBS_NOT_FOUND;
    if (read != DBS_SUCCESS) return read;
    ZrFsInfo saved = fresh;
    const bool moved = current->getPath() != known && current->getPath() != fresh.getPath();
    saved.setRecoFlags(fresh.getRecoFlags() | marksKeptOverRelease(current->getRecoFlags()) |
                       (moved ? uint32_t(ZrFsInfo::kRetryUpdate) : 0u));
    bool stale = false;
    const ZrDatabaseStatus status = context.db->saveFileRecordIfUnchanged(saved, *current, stale);
    if (status != DBS_SUCCESS) return status;
    if (!stale) {
      if (moved) retryUpdateOfMovedRecord(current->getPath());
      fresh = saved;
      return DBS_SUCCESS;
    }
  }
  ZR_LOG(releaserLog(), ZR_LOG_INFO,
         L"[ds] ref " << m_id.getPath() << L":" << m_key << L" record not saved: it kept changing meanwhile");
  return DBS_FAILURE;
}

bool Releaser::placedFileIsOtherVersion() const {
  // The mark on a record of a file says only that a release put some
  // version in place and stopped before it saved the record: one of an
  // older version, cut short, leaves it for the next. Taken for this
  // version's, a user's edit made since would be recorded as this version
  // and go up as an edit of it, over what the other computer wrote.
  if (m_record->isStub() || !m_group || m_key.empty()) return false;
  const ZrFileInfo* version = m_group->getFileInfoByKey(m_key.c_str());
  const ZrFsDownloadContext& context = m_listener.context();
  ZrFsInfo placed;
  std::wstring text;
  if (version == nullptr || ZrFsFileUtilities::lstatFsPath(m_record->getPath(), placed, context.disks) != ZR_FS_OK ||
      !placed.isFile()) {
    return false;
  }
  const bool other =
      ZrFsFileUtilities::getCanonicalPath(m_record->getPath(), text, L"placedFileIsOtherVersion", context.disks) ==
              ZR_FS_OK
          ? ZrFsVersionContents::compare(text, placed.getFileSize(), *version) == ZrFsVersionContents::Match::kDifferent
          : placed.getFileSize() != version->getTotalSize();
  if (other) {
    ZR_LOG(releaserLog(), ZR_LOG_INFO,
           L"[ds] ref " << m_id.getPath() << L":" << m_key << L" at \"" << m_record->getPath()
                        << L"\": the file marked in place is not this version; released as over any file");
  }
  return other;
}

int Releaser::checkPlacedFileIsThere() {
  const uint32_t flags = m_record->getRecoFlags();
  if ((flags & ZrFsInfo::kAtFinalDestination) == 0) return kInPlace;
  const ZrFsDownloadContext& context = m_listener.context();
  const ZrFsFilePath placed = m_record->getPath();
  ZrFileStat stat;
  const int code = ZrFsFileUtilities::statFsPath(placed, stat, context.disks);
  if (code == ZrFsFileUtilities::kDriveNotMounted) return kDriveUnmounted;
  if (code != zr::kErrorFileNotFound && code != zr::kErrorPathNotFound) {
    m_listener.forgetPlacedFileGone(m_id);
    return kInPlace;
  }
  // Any update may look again before the event comes (the echo of an
  // earlier save, one from the service, a retry round due anyway): only a
  // file gone for a while is gone for good.
  if (!m_record->isStub() || !m_listener.isPlacedFileGoneLongEnough(m_id)) {
    ZR_LOG(releaserLog(), ZR_LOG_INFO,
           L"[ds] ref " << m_id.getPath() << L":" << m_key << L" waits: the file put in place at \"" << placed
                        << L"\" has gone from there, its move or delete not taken in yet");
    return kTryLater;
  }
  // Still gone a while later: the file went for good with no event of it
  // (deleted while the engine was stopped, or the event lost). The stub
  // names nothing on disk again, and this version, the one it brings now,
  // is put in its place.
  ZR_LOG(releaserLog(), ZR_LOG_INFO,
         L"[ds] ref " << m_id.getPath() << L":" << m_key << L": the file put in place at \"" << placed
                      << L"\" by the release of " << m_record->getFileKey() << L" is still gone; put in place anew");
  m_listener.forgetPlacedFileGone(m_id);
  zrStopPoint(L"ZrFileReleaser_checkPlacedFileIsThere_putAnew");
  // Written onto the stub as it stands, saved only as read: another thread
  // may have marked it since this release read it (a waiting removal or
  // update), and the copy held here would undo that; a stub removed since
  // (the item removed) is not made again. One moved, moved on to another
  // version or no longer marked in place meanwhile is no longer what was
  // looked at: the update, retried, looks again.
  for (int attempt = 0; attempt < kRecordSaveAttempts; ++attempt) {
    std::unique_ptr<ZrFsInfo> current;
    const ZrDatabaseStatus read = context.db->getFsInfoByDsId(m_id, current);
    if ((read == DBS_SUCCESS && !current) || read == DBS_NOT_FOUND) return dropForRecordGoneBeforePlacing();
    if (read != DBS_SUCCESS) return kTryLater;
    if (!current->isStub() || (current->getRecoFlags() & ZrFsInfo::kAtFinalDestination) == 0 ||
        current->getPath() != placed || current->getFileKey() != m_record->getFileKey()) {
      ZR_LOG(releaserLog(), ZR_LOG_INFO,
             L"[ds] ref " << m_id.getPath() << L":" << m_key << L" waits: its stub at \"" << placed
                          << L"\" changed while it was looked at");
      return kTryLater;
    }
    ZrFsInfo anew = *current;
    anew.setRecoFlags(anew.getRecoFlags() & ~ZrFsInfo::kAtFinalDestination);
    anew.setFileKey(m_key);
    bool stale = false;
    const ZrDatabaseStatus saved = context.db->saveFileRecordIfUnchanged(anew, *current, stale);
    if (saved == DBS_NOT_FOUND) return dropForRecordGoneBeforePlacing();
    if (saved != DBS_SUCCESS) {
      ZR_LOG_LOC(releaserLog(), ZR_LOG_ERROR,
                 L"[ds] ref " << m_id.getPath() << L":" << m_key << L" failed saving its stub with status "
                              << static_cast<int>(saved));
      return kTryLater;
    }
    if (stale) continue;
    *m_record = anew;
    return kInPlace;
  }
  ZR_LOG(releaserLog(), ZR_LOG_INFO,
         L"[ds] ref " << m_id.getPath() << L":" << m_key << L" waits: its stub kept changing meanwhile");
  return kTryLater;
}

int Releaser::dropForRecordGoneBeforePlacing() const {
  ZR_LOG(releaserLog(), ZR_LOG_INFO,
         L"[ds] ref " << m_id.getPath() << L":" << m_key << L" left fsdb before it was put in place at \""
                      << m_record->getPath() << L"\"; dropped");
  return kDropped;
}

bool Releaser::isOlderThanFsdb() {
  const std::wstring& current = m_record->getFileKey();
  if (m_key == current || isNewerVersion(m_key, current)) return false;
  ZR_LOG_LOC(releaserLog(), ZR_LOG_ERROR,
             L"[ds] ref " << m_id.getPath() << L":" << m_key << L" older than " << current << L" in fsdb");
  return true;
}

bool Releaser::isUploadNeeded() {
  // The upload queue marks the record before the group gains the file's
  // new version: until the version is saved for upload the group may not
  // show it, and the file holds bytes the service does not have yet.
  if (m_record && (m_record->getRecoFlags() & ZrFsInfo::kUploadPending) != 0) {
    ZR_LOG(releaserLog(), ZR_LOG_DEBUG1,
           L"a version of " << m_id.getPath() << L":" << m_record->getFileKey() << L" waits in the upload queue");
    return true;
  }
  std::unique_ptr<ZrDatastoreObject> object;
  const int32_t status = m_listener.context().session->getObject(object, m_id);
  if (status == 1) {
    ZR_LOG(releaserLog(), ZR_LOG_DEBUG1, L"failed retrieving " << m_id.getPath() << L" from session (not found)");
    return true;
  }
  auto* group = dynamic_cast<ZrFileGroup*>(object.get());
  if (status != 0 || group == nullptr) {
    ZR_LOG_LOC(releaserLog(), ZR_LOG_ERROR,
               L"failed retrieving " << m_id.getPath() << L" from session (" << status << L")");
    return true;
  }
  ZrFileGroup::FileInfoIterator versions(*group);
  std::wstring key;
  bool fromGlobal = false;
  ZrFileInfo* version = nullptr;
  // A version kept in no cache ("Cache None") has its bytes in the synced
  // file itself, and only while the file holds that version: an older one
  // the file has moved on from (edited again before its bytes went up) can
  // no longer be uploaded and is not waited for, or the download would wait
  // for ever. The file has moved on when the record holds another key and
  // the group already has a later version of the same computer: the record
  // is saved before the group that gains the new version, and in between
  // the file holds a version the group does not show yet.
  const std::wstring& fileKey = m_record ? m_record->getFileKey() : std::wstring();
  while (versions.next(key, fromGlobal, version)) {
    if (!version->hasLocalCopy() || version->isPresentOnServer() || !version->getSourceDsId().getPath().empty()) {
      continue;
    }
    if (version->getCacheName() == ZrFileInfo::kCacheNone && key != fileKey &&
        releaserHasLaterVersionOfItsVolume(*group, key)) {
      ZR_LOG(releaserLog(), ZR_LOG_DEBUG1,
             L"not waiting for " << m_id.getPath() << L":" << key << L": the file holds " << fileKey);
      continue;
    }
    return true;
  }
  return false;
}

void Releaser::loadFileAttributes() {
  m_attributes = std::make_unique<ZrFsCommonFile>();
  std::wstring key = m_key;
  const ZrFileInfo* version = key.empty() ? nullptr : m_group->getFileInfo(key);
  if (version == nullptr) {
    ZR_LOG(releaserLog(), ZR_LOG_INFO, L"[ds] ref " << m_id.getPath() << L":" << m_key << L" was pruned");
    m_lastModified = 0;
  } else {
    m_lastModified = version->getLastModified();
  }
  m_attributes->setAttributeWord(m_group->getAttributeWord());
  m_attributes->setHidden(m_group->isHidden());
}

void Releaser::takeStoredAttributes() {
  ZrDatastoreSession* session = m_listener.context().session;
  if (session == nullptr || !m_attributes) return;
  std::unique_ptr<ZrDatastoreObject> object;
  if (session->getObject(object, m_id) != 0) return;
  const auto* group = dynamic_cast<const ZrFileGroup*>(object.get());
  if (group == nullptr) return;
  if (group->getAttributeWord() != m_attributes->getAttributeWord()) {
    ZR_LOG(releaserLog(), ZR_LOG_INFO,
           L"[ds] ref " << m_id.getPath() << L":" << m_key << L" takes attrs " << group->getAttributeWord()
                        << L" saved since, not " << m_attributes->getAttributeWord());
  }
  m_attributes->setAttributeWord(group->getAttributeWord());
  m_attributes->setHidden(group->isHidden());
}

int Releaser::releaseFromCacheReplaceIfNeeded() {
  zrStopPoint(L"ZrFsFileReleaser_releaseFromCacheReplaceIfNeeded_start");
  const ZrFsDownloadContext& context = m_listener.context();
  m_destination = m_record->getPath();
  std::wstring canonical;
  if (!m_destination.resolveCanonicalPath(canonical, context.disks)) {
    if (!m_destination.isVolumeMounted(context.disks)) {
      ZR_LOG(releaserLog(), ZR_LOG_INFO,
             L"release from cache failed due to unmounted drive in path: " << m_destination);
      return kDriveUnmounted;
    }
    if (m_group->isMonitoredTemporary()) {
      const ZrFsFilePath parent = m_destination.getParent();
      if (parent.isEmpty()) return kFailed;
      ZrFsExpectation announced;
      if (context.watcher != nullptr) announced = expectFsAdd(*context.watcher, parent);
      std::wstring root;
      std::wstring directory;
      if (!parent.isValid() || !ZrFsFilePath::diskManager(context.disks).getRootPath(parent.getAlias(), root) ||
          !parent.getMungedPath(directory, context.disks)) {
        withdrawExpectedFsEvent(announced);
        ZR_LOG_LOC(releaserLog(), ZR_LOG_ERROR,
                   L"attempt to make dir in temp mon area failed, could not get munged path for: " << parent);
        return kFailed;
      }
      const int made = ZrFileOp::mkdir(directory, true);
      if (made != 0 && made != 17) {
        withdrawExpectedFsEvent(announced);
        ZR_LOG_LOC(releaserLog(), ZR_LOG_ERROR,
                   L"release " << m_id.getPath() << L":" << m_key << L" failed creating temp mon dir \"" << directory
                               << L"\" with error " << made << L": " << systemErrorText(made));
        return kFailed;
      }
    }
    const int generated = generateCanonicalPathFromParentPath();
    if (generated == 0) {
      if (!m_destination.resolveCanonicalPath(canonical, context.disks)) {
        ZR_LOG_LOC(releaserLog(), ZR_LOG_ERROR,
                   L"inconsistent results while generating canonical path from " << m_destination);
        return kFailed;
      }
    } else if (!m_destination.isVolumeMounted(context.disks)) {
      ZR_LOG(releaserLog(), ZR_LOG_INFO,
             L"can't release from cache because of unmounted volume in path: " << m_destination);
      return kDriveUnmounted;
    } else {
      ZR_LOG_LOC(releaserLog(), ZR_LOG_ERROR,
                 L"release from cache failed because attempt to get canonical path failed for: " << m_destination);
      return kFailed;
    }
  }

  zrStopPoint(L"ZrFileReleaser_releaseFromCacheReplaceIfNeeded_filestat");
  ZrFsInfo onDisk;
  ZrFileStat onDiskStat;
  const ZrFsStatus status = ZrFsFileUtilities::lstatFsPath(m_destination, onDisk, onDiskStat, context.disks);
  switch (status) {
    case ZR_FS_OK:
      if (differsFromRecord(onDisk, onDiskStat)) {
        ZR_LOG(releaserLog(), ZR_LOG_INFO,
               L"conflict on " << m_id.getPath() << L" based off " << m_record->getFileKey() << L" on download of "
                               << m_key);
        return kDropped;
      }
      return releaseFromCacheReplaceOriginal();
    case ZR_FS_NOT_FOUND: {
      if (m_record->getFsId() == ZrFsInfo::kStubFsId) {
        const int released = releaseFromCache(m_destination);
        if (released == kInPlace) setAtFinalDest();
        return released;
      }
      ZR_LOG(releaserLog(), ZR_LOG_INFO,
             L"can't release " << m_id.getPath() << L":" << m_key << L" from cache to \"" << m_destination
                               << L"\". Original file moved/deleted but not processed yet, schedule retry");
      return kTryLater;
    }
    case ZR_FS_DRIVE_NOT_MOUNTED:
      ZR_LOG(releaserLog(), ZR_LOG_INFO,
             L"can't release " << m_id.getPath() << L":" << m_key << L" from cache to \"" << m_destination
                               << L"\". Target drive is unmounted.");
      return kDriveUnmounted;
    default:
      ZR_LOG_LOC(releaserLog(), ZR_LOG_ERROR,
                 L"failed stat " << m_id.getPath() << L":" << m_record->getFileKey() << L" on download of " << m_key
                                 << L" at \"" << m_destination << L"\": " << getFsStatusName(status));
      return releaseFromCacheToAvailableName();
  }
}

int Releaser::generateCanonicalPathFromParentPath() {
  const ZrFsDownloadContext& context = m_listener.context();
  const ZrFsFilePath parent = m_destination.getParent();
  if (parent.isEmpty()) {
    ZR_LOG_LOC(releaserLog(), ZR_LOG_ERROR, L"unable to get parent path for: " << m_destination);
    return kDriveUnmounted;
  }
  std::wstring text;
  const ZrFsStatus code =
      ZrFsFileUtilities::getCanonicalPath(parent, text, L"generateCanonicalPathFromParentPath 1", context.disks);
  if (code != ZR_FS_OK) return releaserPathFailure(code);
  // The name comes from the service: it must stay one name in the folder.
  // It is the local one (a character Windows forbids made "_"), where the
  // record and the engine's handlers place the file.
  const std::wstring name = m_group->getLocalName();
  if (!ZrFsLocalNames::isSafeName(name)) {
    ZR_LOG_LOC(releaserLog(), ZR_LOG_ERROR,
               L"release " << m_id.getPath() << L":" << m_key << L" refused: its name \"" << name
                           << L"\" is not a single file name");
    return kFailed;
  }
  m_destination = ZrFsFilePath(text + L"/" + name, context.disks);
  return 0;
}

int Releaser::releaseFromCache(const ZrFsFilePath& target) {
  zrStopPoint(L"ZrFileReleaser_releaseFromCache_start");
  const ZrFsDownloadContext& context = m_listener.context();
  if (!m_set) return kFailed;
  const std::wstring primary = m_set->getPrimaryKey();
  for (auto it = m_set->begin(); it != m_set->end(); ++it) {
    const std::wstring member = *it;
    std::unique_ptr<ZrFileRef> ref;
    if (!m_set->release(ref, member)) return kFailed;
    if (member != primary) {
      // Linux files have one fork: a version in several parts cannot be
      // put together here.
      ZR_LOG_LOC(releaserLog(), ZR_LOG_ERROR,
                 L"release " << m_id.getPath() << L":" << member << L" failed: no file forks on this platform");
      return kFailed;
    }
    std::wstring text;
    const ZrFsStatus code = ZrFsFileUtilities::getCanonicalPath(target, text, L"releaseFromCache 1", context.disks);
    if (code != ZR_FS_OK) return releaserPathFailure(code);
    const ZrFsFilePath path(text, context.disks);
    ZrFsExpectation added;
    ZrFsExpectation changed;
    if (context.watcher != nullptr) {
      added = expectFsAdd(*context.watcher, path);
      changed = expectFsDataChange(*context.watcher, path);
    }
    zrStopPoint(L"ZrFileReleaser_releaseFromCache_release");
    const int status = context.cache->releaseFile(std::move(ref), text);
    zrStopPoint(L"ZrFileReleaser_releaseFromCache_afterRelease");
    if (status == ZrFsDownloadFileCache::kReleased) {
      if (member == primary) {
        lookAtPlacedFile(path);
        withdrawPlacedExpectations();
        m_placedChange = changed;
        m_placedAdd = added;
      }
      ZR_LOG(releaserLog(), ZR_LOG_INFO,
             L"released " << m_id.getPath() << L":" << m_key << L" from cache to \"" << path << L"\"");
      continue;
    }
    withdrawExpectedFsEvent(changed);
    withdrawExpectedFsEvent(added);
    if (status == ZrFsDownloadFileCache::kStillReferenced) {
      ZR_LOG(releaserLog(), ZR_LOG_INFO,
             L"can't release " << m_id.getPath() << L":" << m_key << L" from cache to \"" << path << L"\" with status "
                               << status << L": another ref exists, schedule retry");
      return kTryLater;
    }
    if (status == ZrFsDownloadFileCache::kRetryRelease) {
      if (!path.isVolumeMounted(context.disks)) {
        ZR_LOG(releaserLog(), ZR_LOG_INFO,
               L"attempt to release from cache failed because of unmounted drive for: " << path);
        return kDriveUnmounted;
      }
      ZR_LOG(releaserLog(), ZR_LOG_DEBUG2,
             L"release " << m_id.getPath() << L":" << m_key << L" from cache to \"" << path << L"\" failed with status "
                         << status);
      return kTryLater;
    }
    ZR_LOG_LOC(releaserLog(), ZR_LOG_ERROR,
               L"release " << m_id.getPath() << L":" << m_key << L" from cache to \"" << path
                           << L"\" failed with status " << status);
    return kFailed;
  }
  return kInPlace;
}

int Releaser::releaseFromCacheToAvailableName() {
  ZrFsFilePath available;
  if (const int found = findAvailableDestination(available); found != 0) return found;
  m_destination = available;
  const int released = releaseFromCache(m_destination);
  if (released == kInPlace) {
    m_listener.context().engine->renameObject(m_id, m_destination.getFileName());
    setAtFinalDest();
  }
  return released;
}

int Releaser::findAvailableDestination(ZrFsFilePath& out) {
  const ZrFsDownloadContext& context = m_listener.context();
  const ZrFsFilePath parent = m_destination.getParent();
  if (parent.isEmpty()) {
    ZR_LOG_LOC(releaserLog(), ZR_LOG_ERROR,
               L"can't release " << m_id.getPath() << L":" << m_key
                                 << L" from cache  because couldn't get parent path of \"" << m_destination << L"\"");
    return kFailed;
  }
  ZrDsId parentId;
  if (!context.engine->getParentFolderId(*m_group, parentId)) {
    ZR_LOG_LOC(releaserLog(), ZR_LOG_ERROR,
               L"can't release " << m_id.getPath() << L":" << m_key << L" from cache to \"" << m_destination
                                 << L"\" because it has no parent folder");
    return kFailed;
  }
  const ZrFileInfo* version = m_group->getFileInfoByKey(m_key.c_str());
  if (version == nullptr) return kFailed;
  // The free name is made from the local name, the one the file takes on
  // disk: the service's spelling may hold characters no local name has.
  std::wstring name;
  const int found = context.engine->findAvailableFileName(m_group->getLocalName(), parentId, parent, *version, name);
  if (found == ZrFsDownloadEngine::kNameDriveNotMounted) {
    ZR_LOG(releaserLog(), ZR_LOG_INFO, L"findAvailableFileName failed due to unmounted drive for: " << parent);
    return kDriveUnmounted;
  }
  if (found == ZrFsDownloadEngine::kNoNameFound || name.empty()) return kFailed;
  out = ZrFsFilePath(parent, name);
  return out.isEmpty() ? kFailed : 0;
}

bool Releaser::isRecordGone() const {
  std::unique_ptr<ZrFsInfo> current;
  if (m_listener.context().db->getFsInfoByDsId(m_id, current) == DBS_SUCCESS && current) return false;
  ZR_LOG(releaserLog(), ZR_LOG_INFO,
         L"[ds] ref " << m_id.getPath() << L":" << m_key << L" left fsdb while it was put in place at \""
                      << m_destination << L"\"");
  return true;
}

int Releaser::discardPlacedForGoneRecord() {
  const ZrFsDownloadContext& context = m_listener.context();
  std::wstring full;
  ZrFileStat stat;
  // Only a file can be the one put in place: a folder at the name is the
  // user's, made there since.
  if (ZrFsFileUtilities::statFsPath(m_destination, stat, context.disks) == 0 && stat.isRegularFile() &&
      ZrFsFileUtilities::getCanonicalPath(m_destination, full, L"discardPlacedForGoneRecord 1", context.disks) ==
          ZR_FS_OK) {
    ZrFsExpectation deleted;
    if (context.watcher != nullptr) deleted = expectFsDelete(*context.watcher, m_destination);
    if (ZrFsRecycler::moveToRecycleBin(full, false)) {
      ZR_LOG(releaserLog(), ZR_LOG_INFO,
             L"[ds] ref " << m_id.getPath() << L":" << m_key << L" at \"" << m_destination
                          << L"\" moved to recycle bin: its item was removed meanwhile");
    } else {
      withdrawExpectedFsEvent(deleted);
      ZR_LOG_LOC(releaserLog(), ZR_LOG_ERROR,
                 L"[ds] ref " << m_id.getPath() << L":" << m_key << L" at \"" << m_destination
                              << L"\" failed move to recycle bin after its item was removed");
    }
  }
  withdrawPlacedExpectations();
  m_listener.withdrawAnnouncedByEarlierRelease(m_id);
  return kDropped;
}

void Releaser::withdrawPlacedExpectations() {
  withdrawExpectedFsEvent(m_placedChange);
  withdrawExpectedFsEvent(m_placedSwap);
  withdrawExpectedFsEvent(m_placedAdd);
  withdrawExpectedFsEvent(m_placedTime);
  m_placedChange = ZrFsExpectation();
  m_placedSwap = ZrFsExpectation();
  m_placedAdd = ZrFsExpectation();
  m_placedTime = ZrFsExpectation();
}

void Releaser::leavePlacedExpectationsToNextRelease() {
  m_listener.keepAnnouncedUntilRecorded(m_id, {m_placedChange, m_placedSwap, m_placedAdd, m_placedTime});
  m_placedChange = ZrFsExpectation();
  m_placedSwap = ZrFsExpectation();
  m_placedAdd = ZrFsExpectation();
  m_placedTime = ZrFsExpectation();
}

void Releaser::lookAtPlacedFile(const ZrFsFilePath& path) {
  auto look = std::make_unique<ZrFileStat>();
  if (ZrFsFileUtilities::statFsPath(path, *look, m_listener.context().disks) == 0 && look->isRegularFile()) {
    m_placedLook = std::move(look);
  } else {
    m_placedLook.reset();
  }
}

bool Releaser::isPlacedFileReplaced() const {
  ZrFileStat onDisk;
  return ZrFsFileUtilities::statFsPath(m_destination, onDisk, m_listener.context().disks) == 0 &&
         releaserIsFolder(onDisk);
}

int Releaser::dropReplacedPlacedFile() {
  // The user replaced the file by a folder before its record was saved:
  // the record stays the stub, marked as in place, and the engine takes the
  // file's delete for the user's when its event comes. Saved from what is
  // there, the record would name the folder as the file.
  ZR_LOG(releaserLog(), ZR_LOG_INFO,
         L"[ds] ref " << m_id.getPath() << L":" << m_key << L" at \"" << m_destination
                      << L"\" dropped: the file put in place was replaced by a folder");
  withdrawPlacedExpectations();
  m_listener.withdrawAnnouncedByEarlierRelease(m_id);
  return kDropped;
}

int Releaser::replaceAttributes() {
  const int status = setAttributesAndSaveRecord();
  // Failed with the file in place and its record not saved: the record
  // still names the old version (or the stub), and the events of this
  // release still on their way would be taken for an edit of it. The
  // changes announced stay until the release resumed for the file saves
  // its record, which withdraws them then: an entry left for its full
  // expiry would hide the user's next edit of the file.
  if (status == kFailed) leavePlacedExpectationsToNextRelease();
  return status;
}

int Releaser::setAttributesAndSaveRecord() {
  zrStopPoint(L"ZrFileReleaser_replaceAttributes_start");
  const ZrFsDownloadContext& context = m_listener.context();
  if (isRecordGone()) return discardPlacedForGoneRecord();
  if (isPlacedFileReplaced()) return dropReplacedPlacedFile();
  context.engine->markFileInfoAsLocal(m_id, m_key);

  // The file is in place and the user may write to it from now on: such a
  // write is never taken for the downloaded version. A size other than the
  // version's, a write or another file there before its time is set (since
  // the file was put in place, or this look for a release resumed here),
  // or (once its time is set) another modification time than the one set,
  // is a local edit, kept as it is.
  const ZrFileInfo* version = m_key.empty() ? nullptr : m_group->getFileInfo(m_key);
  const int64_t releasedSize = version != nullptr ? version->getTotalSize() : -1;
  ZrFileStat placed;
  const bool found = ZrFsFileUtilities::statFsPath(m_destination, placed, context.disks) == 0;
  // The user may replace the file by a folder at any time until the record
  // is saved: the folder keeps its own attributes and time.
  if (found && releaserIsFolder(placed)) return dropReplacedPlacedFile();
  bool edited = found && writtenSinceRelease(placed, releasedSize, false);

  std::wstring full;
  const ZrFsStatus code =
      ZrFsFileUtilities::getCanonicalPath(m_destination, full, L"replaceAttributesAndSaveRecord 1", context.disks);
  if (code != ZR_FS_OK) {
    const int failed = releaserPathFailure(code);
    return failed == kFailed ? failAfterMarkAndRetry() : failed;
  }
  zrStopPoint(L"ZrFileReleaser_replaceAttributes_getCanonicalPath");
  // A release resumed here (the one that put the file in place stopped
  // before it saved the record) has no look at the file as it was placed,
  // and a user's write since, even of the same size, may have moved no
  // more than its times, which the look below cannot tell from the
  // download's own: the file is the version only when it is shown to
  // hold the version's contents. One that cannot be (the version has no
  // hash, or the file cannot be read) is kept as an edit: at worst its
  // bytes go up again as a version of their own, where taken for the
  // version a rewrite would be lost.
  if (found && !edited && !m_placedLook && version != nullptr &&
      ZrFsVersionContents::compare(full, *version) != ZrFsVersionContents::Match::kSame) {
    edited = true;
  }

  // The time goes first, and only on the file as it was put in place (or
  // as first looked at above, for a release resumed there): a user's write
  // since (even of the same size: it moves the file's modification and
  // change times) or another file saved into its place keeps its own time,
  // and is kept as the edit it is. Set over such a write, the version's
  // time would make the edit read back as the version. The attributes, set
  // after, leave the time alone.
  bool timeSet = false;
  m_placedTime = ZrFsExpectation();
  if (m_lastModified <= 0) {
    ZR_LOG_LOC(releaserLog(), ZR_LOG_ERROR,
               L"[ds] ref " << m_id.getPath() << L":" << m_key << L" has invalid last mod time " << m_destination);
  } else if (!edited) {
    if (context.watcher != nullptr) m_placedTime = expectFsDataChange(*context.watcher, m_destination);
    zrStopPoint(L"ZrFileReleaser_replaceAttributes_setLastModified");
    bool changed = false;
    // A write while the record and the version were being marked counts.
    const ZrFileStat& seen = m_placedLook ? *m_placedLook : placed;
    const ZrFsStatus set = found
                               ? ZrFsFileUtilities::setLastModifiedTimeIfUnchanged(full, m_lastModified, seen, changed)
                               : ZrFsFileUtilities::setLastModifiedTime(full, m_lastModified);
    if (set == ZR_FS_OK && !changed) {
      timeSet = true;
    } else {
      withdrawExpectedFsEvent(m_placedTime);
      m_placedTime = ZrFsExpectation();
      if (set == ZR_FS_OK) {
        edited = true;
      } else if (set != ZR_FS_DRIVE_NOT_MOUNTED) {
        ZR_LOG_LOC(releaserLog(), ZR_LOG_ERROR,
                   L"[ds] ref " << m_id.getPath() << L":" << m_key << L" failed set last mod time at \""
                                << m_destination << L"\"");
        return failAfterMarkAndRetry();
      }
    }
  }

  // The attributes are the group's as stored now: the copy this release
  // was handed may be older than a change of the file's attributes alone
  // (made read-only while the download waited, or while a busy file was
  // retried), which the engine saved to the group and left to the release
  // to carry onto the newer version. Set from the copy, they would undo it.
  takeStoredAttributes();
  const uint32_t attributes = m_attributes ? m_attributes->getAttributeWord() : 0;
  const int attributesSet = !edited && attributes != 0 ? ZrFsFileUtilities::setFileAttributes(full, attributes) : 0;
  if (attributesSet != 0) {
    if (m_destination.isVolumeMounted(context.disks)) {
      ZR_LOG_LOC(releaserLog(), ZR_LOG_ERROR,
                 L"[ds] ref " << m_id.getPath() << L":" << m_key << L" at \"" << m_destination
                              << L"\" failed setting attributes " << attributes << L" with error " << attributesSet);
      return failAfterMarkAndRetry();
    }
    ZR_LOG(releaserLog(), ZR_LOG_INFO,
           L"replaceAttributesAndSaveRecord failed due to unmounted drive in path: " << m_destination);
    return kDriveUnmounted;
  }

  zrStopPoint(L"ZrFileReleaser_replaceAttributes_getExtendedFileInfo");
  ZrFileStat readBack;
  const int statCode = ZrFsFileUtilities::statFsPath(m_destination, readBack, context.disks);
  ZrFsInfo fresh;
  ZrFsStatus read = ZR_FS_OK;
  if (statCode != 0) {
    read = statCode == ZrFsFileUtilities::kDriveNotMounted ? ZR_FS_DRIVE_NOT_MOUNTED : ZR_FS_NOT_FOUND;
  } else if (!ZrFsFileUtilities::translateFileStat(m_destination, readBack, fresh, context.disks)) {
    read = ZR_FS_EXCLUDED;
  }
  if (read == ZR_FS_DRIVE_NOT_MOUNTED) {
    ZR_LOG(releaserLog(), ZR_LOG_INFO, L"xstat failed due to unmounted drive in path: " << m_destination);
    return kDriveUnmounted;
  }
  if (read != ZR_FS_OK) {
    ZR_LOG_LOC(releaserLog(), ZR_LOG_ERROR,
               L"failed xstat \"" << m_destination << L"\" with status " << getFsStatusName(read));
    return failAfterMarkAndRetry();
  }
  // A folder read back is the user's, made since the checks above: saved
  // as the record it would name the folder as the file (the watcher then
  // takes the file's delete for nothing and the folder's add for an edit
  // of the file).
  if (releaserIsFolder(readBack)) {
    withdrawExpectedFsEvent(m_placedTime);
    return dropReplacedPlacedFile();
  }
  edited = edited || writtenSinceRelease(readBack, releasedSize, timeSet);
  if (edited) {
    // The record is the version as it was released, so that the engine
    // finds the file changed and uploads the edit.
    if (releasedSize >= 0) fresh.setFileSize(releasedSize);
    if (m_lastModified > 0) fresh.setLastWriteTime(m_lastModified);
    logEditAfterRelease();
  }
  fresh.setDsId(m_id);
  fresh.setFileKey(m_key);
  fresh.setRecoFlags(fresh.getRecoFlags() & ~ZrFsInfo::kRefreshFromDatastore);
  if (isRecordGone()) {
    withdrawExpectedFsEvent(m_placedTime);
    return discardPlacedForGoneRecord();
  }
  // Saved over the record as it stands, with the marks other threads left
  // on it meanwhile (see marksKeptOverRelease); a record gone since is not
  // made again.
  const ZrDatabaseStatus saved = saveRecordOfPlacedFile(fresh);
  if (saved == DBS_NOT_FOUND) {
    withdrawExpectedFsEvent(m_placedTime);
    return discardPlacedForGoneRecord();
  }
  if (saved != DBS_SUCCESS) {
    // The record still names the old version: left so, the file in place
    // would go up as an edit of it. The release is not done; the item's
    // update is retried and its download finds the file in place (the
    // record's "at final destination" flag) and saves the record then.
    // The changes announced stay until then (see replaceAttributes), so
    // that the release's own events are not taken for an edit of the old
    // version.
    ZR_LOG_LOC(releaserLog(), ZR_LOG_ERROR,
               L"[ds] ref " << m_id.getPath() << L":" << m_key << L" at \"" << m_destination
                            << L"\" failed saving its record with status " << static_cast<int>(saved)
                            << L"; retrying its update");
    if (context.retries != nullptr) context.retries->retryUpdateLater(m_id);
    return kFailed;
  }
  // The record names the file as read back, to the nanosecond: the next
  // release over it tells a rewrite of the same size within its second
  // from it. A record of the version as released, kept over a user's edit,
  // names no file there: the release's time goes (an upload's stays; it
  // is what the engine's edit check tells that edit by).
  context.engine->rememberReleasedWriteTime(m_id, edited ? ZrFileStat() : readBack);
  // The changes announced for this release go once the record is saved: a
  // rename into place makes no data event, a swap no data event either on
  // some file systems, and an entry left would hide the user's next edit,
  // delete or replacement of the file. An event of this release still on
  // its way finds the file as its record says and is dropped.
  withdrawExpectedFsEvent(m_placedTime);
  withdrawPlacedExpectations();
  m_listener.withdrawAnnouncedByEarlierRelease(m_id);
  // A write that lands after the read-back leaves the record as read back,
  // and its event, until the withdrawal above, is taken for the release's:
  // looked at once more now that nothing announced hides its next event, a
  // file other than the one read back is the user's edit.
  if (!edited && changedSinceReadBack(readBack)) {
    edited = true;
    logEditAfterRelease();
  }
  if (edited) reportEditAfterRelease();
  if (m_record) *m_record = fresh;
  context.engine->markFileInfoLocalCopyReleased(m_id, m_key);
  return kInPlace;
}

void Releaser::logEditAfterRelease() const {
  ZR_LOG(releaserLog(), ZR_LOG_INFO,
         L"local edit of " << m_id.getPath() << L" at \"" << m_destination << L"\" arrived after the release of "
                           << m_key << L"; kept it");
}

bool Releaser::changedSinceReadBack(const ZrFileStat& readBack) const {
  ZrFileStat now;
  // A file gone, or a folder in its place, is left to the events of its
  // delete: an edit handed on for it would name no file.
  if (ZrFsFileUtilities::statFsPath(m_destination, now, m_listener.context().disks) != 0 || releaserIsFolder(now)) {
    return false;
  }
  return now.getFileIndex() != readBack.getFileIndex() || now.getFileSize() != readBack.getFileSize() ||
         now.getModificationTimeNanos() != readBack.getModificationTimeNanos();
}

void Releaser::reportEditAfterRelease() const {
  ZrFsWatcher* const watcher = m_listener.context().watcher;
  if (watcher == nullptr) return;
  watcher->reportEdit(m_destination);
}

bool Releaser::writtenSinceRelease(const ZrFileStat& onDisk, int64_t releasedSize, bool timeSet) const {
  if (releasedSize >= 0 && onDisk.getFileSize() != releasedSize) return true;
  return timeSet && onDisk.getModificationTimeNanos() != m_lastModified * kNanosPerSecond;
}
