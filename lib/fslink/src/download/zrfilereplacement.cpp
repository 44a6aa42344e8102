// The file releaser's replacement of an existing file: the downloaded file
// goes to the temporary folder of the download first and is then swapped
// into place, keeping the old file as a backup until the swap is done; a
// busy destination is retried through the sync retry manager.

#include <memory>
#include <string>

#include "db/zrdatabasestatus.h"
#include "download/zrfilereleaser.h"
#include "download/zrfsreplacefile.h"
#include "download/zrfssyncretrymanager.h"
#include "download/zrfstemporarydirectorycreator.h"
#include "engine/zrfsdownloadengine.h"
#include "engine/zrfslockedfilemessages.h"
#include "filegroup/zrfilegroup.h"
#include "filegroup/zrfileinfo.h"
#include "fs/zrfilestat.h"
#include "fsdb/zrfsdb.h"
#include "fsinfo/zrfsinfo.h"
#include "fsutil/zrfsfileutilities.h"
#include "fsutil/zrfsversioncontents.h"
#include "log/zrlog.h"
#include "platform/zrerrors.h"
#include "stoppoint/zrstoppoint.h"
#include "util/zrsystemtext.h"
#include "watch/zrfsexpectedevents.h"

namespace {

ZrLogger* replacementLog() {
  static ZrLogger* const log = zrGetLogger(L"fs.download");
  return log;
}

int replacementPathFailure(int code) {
  return code == ZR_FS_DRIVE_NOT_MOUNTED ? ZrFsDownloadListener::ZrFileReleaser::kDriveUnmounted
                                         : ZrFsDownloadListener::ZrFileReleaser::kFailed;
}

// Removes the temporary folder of the download, with what it holds.
void replacementRemoveTemporaryDirectory(const ZrFsDownloadContext& context, const ZrFsFilePath& destination,
                                         const ZrDsId& id, const std::wstring& key) {
  if (context.roots == nullptr) return;
  ZrFsTemporaryDirectoryCreator creator(*context.roots, context.disks);
  ZrFsFilePath directory;
  creator.getTemporaryDirectory(destination, id, key, directory);
}

// A replacement by two renames (a file system without swaps or links)
// that stopped between them, the client killed, left no file at the
// destination and the user's file under the backup name beside the new
// version: it goes back to its place before the replacement is made
// again, or it would go with the temporary folder. The announcement of its
// return is handed back, to be withdrawn once the replacement is done.
ZrFsExpectation replacementRestoreBackup(const ZrFsDownloadContext& context, const ZrFsFilePath& destination,
                                         const ZrFsFilePath& temporary) {
  ZrFsInfo atDestination;
  if (ZrFsFileUtilities::lstatFsPath(destination, atDestination, context.disks) != ZR_FS_NOT_FOUND) return {};
  std::wstring temporaryText;
  if (ZrFsFileUtilities::getCanonicalPath(temporary, temporaryText, L"replacementRestoreBackup 1 - temp",
                                          context.disks) != ZR_FS_OK) {
    return {};
  }
  const ZrFsFilePath backup(temporaryText + ZrFsDownloadListener::ZrFileReleaser::kBackupSuffix, context.disks);
  ZrFileStat stat;
  if (ZrFsFileUtilities::statFsPath(backup, stat, context.disks) != 0) return {};
  ZrFsExpectation returned;
  if (context.watcher != nullptr) returned = expectFsAdd(*context.watcher, destination);
  const int moved = ZrFsFileUtilities::moveFsPath(backup, destination, 0, context.disks);
  if (moved != 0) {
    withdrawExpectedFsEvent(returned);
    ZR_LOG_LOC(replacementLog(), ZR_LOG_ERROR,
               L"the file left at \"" << backup << L"\" by an unfinished replacement could not go back to \""
                                      << destination << L"\" (error " << moved << L")");
    return {};
  }
  ZR_LOG(replacementLog(), ZR_LOG_INFO,
         L"put the file left at \"" << backup << L"\" by an unfinished replacement back at \"" << destination << L"\"");
  return returned;
}

}  // namespace

using Releaser = ZrFsDownloadListener::ZrFileReleaser;

namespace {

// A replacement that failed after the user's file left its name (the
// new file could not take the name, and the old one could not go back to
// it, by two renames) leaves that file under the backup name: it goes back
// to its name, or beside it when something took the name meanwhile.
// Whether it is still in the temporary folder, which must then stay: gone
// with the folder, the user's bytes would be lost. A backup that is a link
// of the file at the name (a link made for the backup and left) is no copy
// of its own.
bool replacementKeepBackupOfFailure(const ZrFsDownloadContext& context, const ZrFsFilePath& destination,
                                    const ZrFsFilePath& backup) {
  ZrFileStat left;
  if (ZrFsFileUtilities::statFsPath(backup, left, context.disks) != 0 || left.isDirectory()) return false;
  ZrFileStat atName;
  const int found = ZrFsFileUtilities::statFsPath(destination, atName, context.disks);
  if (found == 0 && atName.getFileIndex() == left.getFileIndex()) return false;
  const ZrFsFilePath kept =
      found == 0 ? ZrFsFilePath(destination.getParent(), destination.getFileName() + Releaser::kBackupSuffix)
                 : destination;
  const int moved = ZrFsFileUtilities::moveFsPath(backup, kept, 0, context.disks);
  if (moved != 0) {
    ZR_LOG_LOC(replacementLog(), ZR_LOG_ERROR,
               L"the file left at \"" << backup << L"\" by a failed replacement could not go to \"" << kept
                                      << L"\" (error " << moved << L"); its temporary folder stays");
    return true;
  }
  ZR_LOG(replacementLog(), ZR_LOG_INFO,
         L"put the file left at \"" << backup << L"\" by a failed replacement at \"" << kept << L"\"");
  return false;
}

}  // namespace

int Releaser::replaceFile(const std::wstring& destination, const std::wstring& source, const std::wstring& backup) {
  const ZrFsDownloadContext& context = m_listener.context();
  return context.replaceFile ? context.replaceFile(destination, source, backup)
                             : zrFsReplaceFile(destination, source, backup);
}

int Releaser::releaseFromCacheReplaceOriginal() {
  zrStopPoint(L"ZrFileReleaser_releaseFromCacheReplaceOriginal_start");
  const ZrFsDownloadContext& context = m_listener.context();
  if (context.roots == nullptr) return kFailed;
  ZrFsTemporaryDirectoryCreator creator(*context.roots, context.disks);
  ZrFsFilePath directory;
  const int created = creator.createTemporaryDirectory(m_destination, m_id, m_key, directory);
  if (created == ZrFsTemporaryDirectoryCreator::kDriveNotMounted) return kDriveUnmounted;
  if (created != ZrFsTemporaryDirectoryCreator::kCreated) return kFailed;

  zrStopPoint(L"ZrFileReleaser_releaseFromCacheReplaceOriginal_releaseToTemp");
  const ZrFsFilePath temporary(directory, m_destination.getFileName());
  const int released = releaseFromCache(temporary);
  if (released != kInPlace) return released;

  zrStopPoint(L"ZrFileReleaser_releaseFromCacheReplaceOriginal_replaceOriginal");
  const int replaced = replaceAndRemoveOriginal(temporary, 0);
  if (replaced == kInPlace) setAtFinalDest();
  if (replaced == kReplaceRetryScheduled || replaced == kDriveUnmounted || m_keepTemporaryDirectory) {
    creator.forgetTemporaryDirectory();
  }
  return replaced;
}

int Releaser::continueFromTempDir() {
  const ZrFsDownloadContext& context = m_listener.context();
  if (context.roots == nullptr) return kFailed;
  ZrFsTemporaryDirectoryCreator creator(*context.roots, context.disks);
  ZrFsFilePath directory;
  if (!creator.getTemporaryDirectory(m_destination, m_id, m_key, directory)) {
    if (m_destination.isVolumeMounted(context.disks)) {
      ZR_LOG_LOC(replacementLog(), ZR_LOG_ERROR,
                 L"Could not continue processing from temp dir because file not found for: " << m_destination);
      return kFailed;
    }
    ZR_LOG(replacementLog(), ZR_LOG_INFO,
           L"Could not continue processing from temp dir because dest drive is unmounted: " << m_destination);
    return kDriveUnmounted;
  }
  const ZrFsFilePath temporary(directory, m_destination.getFileName());
  ZrFileStat stat;
  const int found = ZrFsFileUtilities::statFsPath(temporary, stat, context.disks);
  if (found == ZrFsFileUtilities::kDriveNotMounted) {
    creator.forgetTemporaryDirectory();
    ZR_LOG(replacementLog(), ZR_LOG_INFO,
           L"Could not continue processing from temp dir due to unmounted drive on path: " << temporary);
    return kDriveUnmounted;
  }
  int replaced = kFailed;
  if (!finishSwapDoneBeforeStop(temporary, replaced)) {
    if (found != 0) {
      ZR_LOG_LOC(replacementLog(), ZR_LOG_ERROR,
                 L"Could not continue processing from temp dir due to error: "
                     << found << L" while processing temp file path: " << temporary);
      return kFailed;
    }
    const ZrFsExpectation restored = replacementRestoreBackup(context, m_destination, temporary);
    replaced = replaceAndRemoveOriginal(temporary, 0);
    withdrawExpectedFsEvent(restored);
  }
  if (replaced == kInPlace) setAtFinalDest();
  if (replaced == kReplaceRetryScheduled || replaced == kDriveUnmounted || m_keepTemporaryDirectory) {
    creator.forgetTemporaryDirectory();
  }
  return replaced;
}

bool Releaser::placedFileHoldsVersion() {
  const ZrFsDownloadContext& context = m_listener.context();
  // A stub names no file the version could have been swapped over.
  if (!m_record || m_record->isStub() || !m_group) return false;
  ZrFsInfo placed;
  ZrFileStat placedStat;
  if (ZrFsFileUtilities::lstatFsPath(m_destination, placed, placedStat, context.disks) != ZR_FS_OK ||
      !placed.isFile() || !differsFromRecord(placed, placedStat)) {
    return false;
  }
  const ZrFileInfo* version = m_key.empty() ? nullptr : m_group->getFileInfoByKey(m_key.c_str());
  if (version == nullptr) return false;
  std::wstring destinationText;
  return ZrFsFileUtilities::getCanonicalPath(m_destination, destinationText, L"placedFileHoldsVersion - dest",
                                             context.disks) == ZR_FS_OK &&
         ZrFsVersionContents::compare(destinationText, placed.getFileSize(), *version) ==
             ZrFsVersionContents::Match::kSame;
}

bool Releaser::finishSwapDoneBeforeStop(const ZrFsFilePath& temporary, int& status) {
  // A client stopped between the swap and the release's record left the
  // version in place and the old file in the temporary folder (under the
  // version's name, moved on to the backup name, or already removed), the
  // record still naming the old one. Taken for the user's file, the
  // version would be dropped and go up again as a local edit. The swap is
  // shown done only by the version's contents in place (size and times
  // cannot tell it from a user's file) and by the file left being the
  // recorded one, or by none left; short of that, the file in place is the
  // user's, as for any resumed replacement.
  const ZrFsDownloadContext& context = m_listener.context();
  if (!placedFileHoldsVersion()) return false;
  const ZrFileInfo* version = m_group->getFileInfo(m_key);
  std::wstring destinationText;
  std::wstring temporaryText;
  if (ZrFsFileUtilities::getCanonicalPath(m_destination, destinationText, L"finishSwapDoneBeforeStop 1 - dest",
                                          context.disks) != ZR_FS_OK ||
      ZrFsFileUtilities::getCanonicalPath(temporary, temporaryText, L"finishSwapDoneBeforeStop 2 - temp",
                                          context.disks) != ZR_FS_OK) {
    return false;
  }
  ZrFsInfo left;
  ZrFileStat leftStat;
  ZrFsStatus leftRead = ZrFsFileUtilities::lstatFsPath(temporary, left, leftStat, context.disks);
  const bool atBackupName = leftRead == ZR_FS_NOT_FOUND;
  const std::wstring leftText = atBackupName ? temporaryText + kBackupSuffix : temporaryText;
  const ZrFsFilePath leftPath(leftText, context.disks);
  if (atBackupName) leftRead = ZrFsFileUtilities::lstatFsPath(leftPath, left, leftStat, context.disks);
  if (leftRead == ZR_FS_NOT_FOUND) {
    // The old file went as the swap's last step: only the record is left.
    ZR_LOG(replacementLog(), ZR_LOG_INFO,
           L"the swap of " << m_id.getPath() << L":" << m_key << L" into \"" << m_destination
                           << L"\" and the removal of the old file were done before the release stopped; finishing it");
    status = kInPlace;
    return true;
  }
  if (leftRead != ZR_FS_OK || !left.isFile()) return false;
  const auto holdsVersion = [&](const ZrFsInfo& file, const std::wstring& text) {
    return ZrFsVersionContents::compare(text, file.getFileSize(), *version) == ZrFsVersionContents::Match::kSame;
  };

  if (!differsFromRecord(left, leftStat)) {
    // The recorded version, which the service holds: the swap's backup,
    // removed as the swap would have removed it (failing that, it goes
    // with the folder).
    ZrFsFileUtilities::unlinkFsPath(leftPath, context.disks);
    ZR_LOG(replacementLog(), ZR_LOG_INFO,
           L"the swap of " << m_id.getPath() << L":" << m_key << L" into \"" << m_destination
                           << L"\" was done before the release stopped; finishing it");
    status = kInPlace;
    return true;
  }
  // The version too: at the version's name, the file left is the download
  // never swapped in (the same bytes put in place meanwhile), which goes
  // with the folder; at the backup name, an old file that held them too.
  if (holdsVersion(left, leftText)) {
    if (!atBackupName) return false;
    ZrFsFileUtilities::unlinkFsPath(leftPath, context.disks);
    status = kInPlace;
    return true;
  }
  // Else an edit that reached the old file during the swap: it goes back
  // into place and the download is dropped, as when the swap had returned.
  // Never removed with the folder: it may be the user's only copy.
  const int undone = replaceFile(destinationText, leftText, leftText + kBackupSuffix);
  if (undone == 0) {
    ZR_LOG(replacementLog(), ZR_LOG_INFO,
           L"local edit of " << m_id.getPath() << L" at \"" << m_destination
                             << L"\" arrived during the replacement stopped before; kept it, dropping " << m_key);
  } else {
    const ZrFsFilePath kept(m_destination.getParent(), m_destination.getFileName() + kBackupSuffix);
    const int moved = ZrFsFileUtilities::moveFsPath(leftPath, kept, 0, context.disks);
    if (moved != 0) m_keepTemporaryDirectory = true;
    ZR_LOG_LOC(
        replacementLog(), ZR_LOG_ERROR,
        L"local edit of " << m_id.getPath() << L" at \"" << m_destination
                          << L"\" arrived during the replacement stopped before and could not be put back (error "
                          << undone << L"); it is kept at \"" << (moved == 0 ? kept : leftPath) << L"\"");
  }
  status = kDropped;
  return true;
}

int Releaser::replaceAndRemoveOriginal(const ZrFsFilePath& source, uint32_t tryNumber) {
  zrStopPoint(L"ZrFileReleaser_replaceAndRemoveOriginal_start");
  const ZrFsDownloadContext& context = m_listener.context();
  // What was announced for the file's move into the temporary folder goes:
  // the watcher reports nothing of that folder, so none of it is ever met,
  // and each entry left would wait out its expiry in the event filter.
  withdrawPlacedExpectations();
  std::wstring sourceText;
  std::wstring destinationText;
  if (const ZrFsStatus code = ZrFsFileUtilities::getCanonicalPath(
          source, sourceText, L"replaceAndRemoveOriginal 1 - source", context.disks);
      code != ZR_FS_OK) {
    return replacementPathFailure(code);
  }
  if (const ZrFsStatus code = ZrFsFileUtilities::getCanonicalPath(m_destination, destinationText,
                                                                  L"replaceAndRemoveOriginal 2 - dest", context.disks);
      code != ZR_FS_OK) {
    return replacementPathFailure(code);
  }
  zrStopPoint(L"ZrFileReleaser_replaceAndRemoveOriginal_replace");
  const std::wstring backupText = sourceText + kBackupSuffix;
  const ZrFsFilePath backup(backupText, context.disks);

  uint32_t attributes = 0;
  if (const int read = ZrFsFileUtilities::getFileAttributes(destinationText, attributes); read != 0) {
    if (m_destination.isVolumeMounted(context.disks)) {
      ZR_LOG_LOC(replacementLog(), ZR_LOG_ERROR,
                 L"Attempt to get dest attributes failed with error: " << systemErrorText(read));
      return kFailed;
    }
    ZR_LOG(replacementLog(), ZR_LOG_INFO,
           L"Attempt to get dest attributes failed due to unmounted drive for " << m_destination);
    return kDriveUnmounted;
  }
  // The user's file is never replaced once it differs from the record: the
  // engine uploads that edit instead. Nor is what is never synced (a link
  // put in the file's place): it is not the recorded file at all.
  ZrFsInfo before;
  ZrFileStat beforeStat;
  const ZrFsStatus beforeRead = ZrFsFileUtilities::lstatFsPath(m_destination, before, beforeStat, context.disks);
  if (beforeRead == ZR_FS_EXCLUDED) {
    ZR_LOG(replacementLog(), ZR_LOG_INFO,
           L"not replacing \"" << m_destination << L"\" with " << m_id.getPath() << L":" << m_key
                               << L": what is there is never synced");
    return kFailed;
  }
  if (beforeRead == ZR_FS_OK && differsFromRecord(before, beforeStat)) {
    ZR_LOG(replacementLog(), ZR_LOG_INFO,
           L"conflict on " << m_id.getPath() << L" based off " << (m_record ? m_record->getFileKey() : L"")
                           << L" on download of " << m_key);
    return kDropped;
  }
  const uint32_t originalAttributes = attributes;
  ZrFsFileUtilities::clearReadOnly(destinationText, attributes);
  // The destination's change shows as new contents, or (the names swapped
  // or renamed over) as the old file leaving and the new one arriving:
  // both are announced, and stay until the record names the new version.
  ZrFsExpectation backupAdded;
  ZrFsExpectation backupChanged;
  ZrFsExpectation destinationChanged;
  ZrFsExpectation destinationSwapped;
  if (context.watcher != nullptr) {
    backupAdded = expectFsAdd(*context.watcher, backup);
    backupChanged = expectFsDataChange(*context.watcher, backup);
    destinationChanged = expectFsDataChange(*context.watcher, m_destination);
    destinationSwapped = expectFsReplace(*context.watcher, m_destination);
  }

  const int error = replaceFile(destinationText, sourceText, backupText);
  if (error == 0) {
    zrStopPoint(L"ZrFileReleaser_replaceAndRemoveOriginal_replaced");
    lookAtPlacedFile(m_destination);
    // An edit that reached the old file after the check above is in the
    // backup now: it goes back into place and the download is dropped. The
    // change announced for the destination is withdrawn, or it would hide
    // the edit's own event and the edit would never go up.
    // The old file is under the backup name, or still at the replacement's
    // name when a swap could not move it on to the backup name.
    ZrFsInfo replaced;
    ZrFileStat replacedStat;
    ZrFsStatus oldRead = ZrFsFileUtilities::lstatFsPath(backup, replaced, replacedStat, context.disks);
    const bool oldAtSource = oldRead == ZR_FS_NOT_FOUND &&
                             ZrFsFileUtilities::lstatFsPath(source, replaced, replacedStat, context.disks) == ZR_FS_OK;
    if (oldAtSource) oldRead = ZR_FS_OK;
    const ZrFsFilePath& old = oldAtSource ? source : backup;
    if (oldRead == ZR_FS_OK && differsFromRecord(replaced, replacedStat)) {
      withdrawExpectedFsEvent(destinationChanged);
      withdrawExpectedFsEvent(destinationSwapped);
      const int undone = oldAtSource ? replaceFile(destinationText, sourceText, backupText)
                                     : replaceFile(destinationText, backupText, sourceText);
      if (undone == 0) {
        if (originalAttributes != attributes) ZrFsFileUtilities::setFileAttributes(destinationText, originalAttributes);
        ZR_LOG(replacementLog(), ZR_LOG_INFO,
               L"local edit of " << m_id.getPath() << L" at \"" << m_destination
                                 << L"\" arrived during the replacement; kept it, dropping " << m_key);
      } else {
        // The edit must outlive the temporary folder: beside the file.
        const ZrFsFilePath kept(m_destination.getParent(), m_destination.getFileName() + kBackupSuffix);
        const int moved = ZrFsFileUtilities::moveFsPath(old, kept, 0, context.disks);
        // Else it stays where it is, and so does the folder that holds it.
        if (moved != 0) m_keepTemporaryDirectory = true;
        ZR_LOG_LOC(replacementLog(), ZR_LOG_ERROR,
                   L"local edit of " << m_id.getPath() << L" at \"" << m_destination
                                     << L"\" arrived during the replacement and could not be put back (error " << undone
                                     << L"); it is kept at \"" << (moved == 0 ? kept : old) << L"\"");
      }
      withdrawExpectedFsEvent(backupChanged);
      withdrawExpectedFsEvent(backupAdded);
      return kDropped;
    }
    m_placedChange = destinationChanged;
    m_placedSwap = destinationSwapped;
    hideLockedFileMessage();
    ZrFsExpectation backupDeleted;
    if (context.watcher != nullptr) backupDeleted = expectFsDelete(*context.watcher, backup);
    const int removed = ZrFsFileUtilities::unlinkFsPath(old, context.disks);
    zrStopPoint(L"ZrFileReleaser_replaceAndRemoveOriginal_originalRemoved");
    // The backup lies in the temporary folder, of which the watcher reports
    // nothing: what was announced of it goes now that it is done with.
    withdrawExpectedFsEvent(backupDeleted);
    withdrawExpectedFsEvent(backupChanged);
    withdrawExpectedFsEvent(backupAdded);
    const std::wstring oldKey = m_record ? m_record->getFileKey() : L"";
    if (removed == 0) {
      ZR_LOG(replacementLog(), ZR_LOG_INFO,
             L"released " << m_id.getPath() << L":" << m_key << L" from cache to \"" << m_destination
                          << L"\" and deleted original " << oldKey << L" from \"" << source << L"\"");
    } else {
      if (removed == ZrFsFileUtilities::kDriveNotMounted) {
        ZR_LOG(replacementLog(), ZR_LOG_INFO,
               L"after replacement with " << m_id.getPath() << L":" << m_key << L" at \"" << source
                                          << L"\" failed deleting original " << oldKey << L" from \"" << old
                                          << L"\" due to unmounted drive.");
      } else {
        ZR_LOG_LOC(replacementLog(), ZR_LOG_ERROR,
                   L"after replacement with " << m_id.getPath() << L":" << m_key << L" at \"" << source
                                              << L"\" failed deleting original " << oldKey << L" from \"" << old
                                              << L"\"");
      }
    }
    return kInPlace;
  }

  withdrawExpectedFsEvent(destinationSwapped);
  withdrawExpectedFsEvent(destinationChanged);
  withdrawExpectedFsEvent(backupChanged);
  withdrawExpectedFsEvent(backupAdded);
  if (replacementKeepBackupOfFailure(context, m_destination, backup)) m_keepTemporaryDirectory = true;
  // The user's file keeps its read-only attribute when it stays.
  if (originalAttributes != attributes) ZrFsFileUtilities::setFileAttributes(destinationText, originalAttributes);
  if (error == zr::kErrorDevNotExist) {
    ZR_LOG(replacementLog(), ZR_LOG_INFO,
           L"ReplaceFile failed with unmounted volume status for release from cache."
               << L"Source Path: " << source << L" Dest Path: " << m_destination << L" Backup Path: " << backup);
  } else {
    const int level = tryNumber % kErrorLineEveryTries == 0 ? ZR_LOG_ERROR : ZR_LOG_DEBUG2;
    ZR_LOG_LOC(replacementLog(), level,
               L"failed replacing " << m_id.getPath() << L":" << (m_record ? m_record->getFileKey() : L"") << L" at \""
                                    << m_destination << L"\" with " << m_key << L" at \"" << source
                                    << L"\" released from cache, with backup at \"" << backup << L"\" with error "
                                    << error << L": " << systemErrorText(error) << L" at " << tryNumber << L"th try");
  }
  context.engine->markFileInfoAsLocked(m_id, m_key);
  if (error == zr::kErrorSharingViolation || error == kErrorLockViolation) {
    scheduleRetryReplaceOriginal(source, tryNumber + 1);
    return kReplaceRetryScheduled;
  }
  return error == zr::kErrorDevNotExist ? kDriveUnmounted : kFailed;
}

int Releaser::scheduleRetryReplaceOriginal(const ZrFsFilePath& source, uint32_t tryNumber) {
  const ZrFsDownloadContext& context = m_listener.context();
  if (context.messages != nullptr && context.messages->hasPublisher() && tryNumber % kMessageEveryTries == 0) {
    std::wstring text;
    if (ZrFsFileUtilities::getCanonicalPath(m_destination, text, L"scheduleRetryReplaceOriginal 1", context.disks) ==
        ZR_FS_OK) {
      std::wstring longForm;
      if (ZrFsFileUtilities::getLongPathName(longForm, text) == 0) text = longForm;
      context.messages->publishLockedFileDownloadMessage(text);
    }
  }
  if (context.retries == nullptr || !m_record) return kFailed;
  ZrFsInfo& record = *m_record;
  context.retries->retryReplaceFile(record, *this, source, tryNumber);
  return 0;
}

void Releaser::retryReplaceOriginal(const ZrFsFilePath& source, uint32_t tryNumber) {
  zrStopPoint(L"ZrFileReleaser_retryReplaceOriginal_start");
  const ZrFsDownloadContext& context = m_listener.context();
  if (!m_record) return;
  std::wstring destinationText;
  if (const ZrFsStatus code =
          ZrFsFileUtilities::getCanonicalPath(m_destination, destinationText, L"retryReplaceOriginal 1", context.disks);
      code != ZR_FS_OK) {
    if (code == ZR_FS_DRIVE_NOT_MOUNTED) {
      clearRetryFlagsOfCurrentRecord();
      return;
    }
    endReplaceOfUnreachableDestination();
    return;
  }
  zrStopPoint(L"ZrFileReleaser_retryReplaceOriginal_stat");
  ZrFsInfo onDisk;
  ZrFileStat onDiskStat;
  const ZrFsStatus read = ZrFsFileUtilities::lstatFsPath(m_destination, onDisk, onDiskStat, context.disks);
  if (read == ZR_FS_DRIVE_NOT_MOUNTED) {
    clearRetryFlagsOfCurrentRecord();
    ZR_LOG(replacementLog(), ZR_LOG_INFO, L"failed xstat \"" << m_destination << L"\" due to unmounted drive.");
    return;
  }
  if (read != ZR_FS_OK) {
    ZR_LOG_LOC(replacementLog(), ZR_LOG_ERROR,
               L"failed xstat \"" << m_destination << L"\" with status " << getFsStatusName(read));
    endReplaceOfUnreachableDestination();
    return;
  }

  int result = kInPlace;
  bool discard = differsFromRecord(onDisk, onDiskStat);
  if (!discard) {
    zrStopPoint(L"ZrFileReleaser_retryReplaceOriginal_replace");
    result = replaceAndRemoveOriginal(source, tryNumber);
    if (result == kReplaceRetryScheduled) return;  // a copy of this releaser waits for the next round
    if (result == kInPlace) {
      setAtFinalDest();
      result = replaceAttributes();
    } else if (result == kFailed || result == kDropped) {
      discard = true;
    }
  }
  if (discard) {
    // The local file changed while the replacement waited: the downloaded
    // version goes, the user's file stays. Only the flags go, from the
    // record as it stands, in one step: the engine may have saved the edit
    // into it, another thread marked it (a waiting removal) or removed it
    // since any copy was read here, and that copy saved whole would undo it
    // (or make a removed record again).
    constexpr uint32_t kDownloadFlags = ZrFsInfo::kRefreshFromDatastore | ZrFsInfo::kRetryUpdate;
    zrStopPoint(L"ZrFileReleaser_retryReplaceOriginal_discard");
    if (const ZrDatabaseStatus cleared = context.db->clearRecoFlags(m_id, kDownloadFlags);
        cleared != DBS_SUCCESS && cleared != DBS_NOT_FOUND) {
      ZR_LOG_LOC(replacementLog(), ZR_LOG_ERROR,
                 L"discarding " << m_id.getPath() << L":" << m_key << L" failed saving in db with status "
                                << static_cast<int>(cleared));
    }
    m_record->setRecoFlags(m_record->getRecoFlags() & ~kDownloadFlags);
    std::wstring sourceText;
    if (ZrFsFileUtilities::getCanonicalPath(source, sourceText, L"retryReplaceOriginal 2 - cancelling, src",
                                            context.disks) == ZR_FS_OK) {
      ZrFsExpectation deleted;
      if (context.watcher != nullptr) deleted = expectFsDelete(*context.watcher, source);
      const int removed = ZrFsFileUtilities::unlinkFsPath(source, context.disks);
      if (removed == 0) {
        ZR_LOG(replacementLog(), ZR_LOG_INFO,
               L"deleted " << m_id.getPath() << L":" << m_key << L" from \"" << source
                           << L"\", because was older update version than the current one.");
      } else if (removed == ZrFsFileUtilities::kDriveNotMounted) {
        withdrawExpectedFsEvent(deleted);
        ZR_LOG(replacementLog(), ZR_LOG_INFO,
               L"during cancel, attempt to delete new version failed due to unmounted drive: " << source);
      } else {
        withdrawExpectedFsEvent(deleted);
        ZR_LOG_LOC(
            replacementLog(), ZR_LOG_ERROR,
            L"deleting new downloaded version " << m_id.getPath() << L":" << m_key << L"from \"" << source << L"\"");
      }
    }
  }
  if (result == kDriveUnmounted) {
    clearRetryFlagsOfCurrentRecord();
    return;
  }
  if (!m_keepTemporaryDirectory) replacementRemoveTemporaryDirectory(context, m_destination, m_id, m_key);
  m_listener.downloadProcessingComplete(m_id, m_set, discard || result != kInPlace);
}

void Releaser::clearRetryFlagsOfCurrentRecord() {
  // Only the flag goes, from the record as it stands: the engine may have
  // saved it (moved or renamed it, recorded a newer version) and the retry
  // manager marked it (a waiting removal) since the copy held here was
  // read, and a whole record saved would undo that. A record gone is not
  // made again.
  m_record->setRecoFlags(m_record->getRecoFlags() & ~ZrFsInfo::kRetryUpdate);
  zrStopPoint(L"ZrFileReleaser_clearRetryFlagsOfCurrentRecord_clear");
  if (const ZrDatabaseStatus cleared = m_listener.context().db->clearRecoFlags(m_id, ZrFsInfo::kRetryUpdate);
      cleared != DBS_SUCCESS && cleared != DBS_NOT_FOUND) {
    ZR_LOG_LOC(replacementLog(), ZR_LOG_ERROR,
               L"[ds] ref " << m_id.getPath() << L":" << m_key << L" failed clearing its update retry with status "
                            << static_cast<int>(cleared));
  }
}

void Releaser::endReplaceOfUnreachableDestination() {
  // The file waited for is gone from its place (deleted, or its folder
  // renamed or removed), and no round would ever find it again: the
  // download ends, and the engine looks at the item once more, as a
  // release that finds the recorded file gone has it do. The version stays
  // in the temporary folder, where a download of it to the item's place
  // as the engine now records it continues. The record is not written
  // here: the engine may have moved it since this copy was read.
  const ZrFsDownloadContext& context = m_listener.context();
  ZR_LOG(replacementLog(), ZR_LOG_INFO,
         L"replacement of " << m_id.getPath() << L" at \"" << m_destination << L"\" by " << m_key
                            << L" given up: the file is no longer there; retrying its update");
  if (context.retries != nullptr) context.retries->retryUpdateLater(m_id);
  m_listener.downloadProcessingComplete(m_id, m_set, true);
}

void Releaser::retryReplaceOriginalCancel(const ZrFsFilePath& source) {
  const ZrFsDownloadContext& context = m_listener.context();
  if (ZrFsTemporaryDirectoryCreator::isInTemporaryDirectory(source, context.disks)) {
    const int removed = ZrFsFileUtilities::unlinkFsPath(source, context.disks);
    if (removed != 0 && removed != zr::kErrorFileNotFound) {
      ZR_LOG_LOC(replacementLog(), ZR_LOG_ERROR,
                 L"retryReplaceOriginalCancel - attempt to delete source file at path: "
                     << source << L" failed with status: " << removed);
    }
  }
  replacementRemoveTemporaryDirectory(context, m_destination, m_id, m_key);
}

void Releaser::hideLockedFileMessage() {
  const ZrFsDownloadContext& context = m_listener.context();
  std::wstring text;
  if (ZrFsFileUtilities::getCanonicalPath(m_destination, text, L"hideLockedFileMessage 1", context.disks) != ZR_FS_OK) {
    return;
  }
  if (context.messages != nullptr && context.messages->hasPublisher())
    context.messages->publishHideLockedFileMessage(text);
}
