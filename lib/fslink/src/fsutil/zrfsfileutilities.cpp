/*
 * Runs file operations on ZrFsFilePath objects and plain paths, and turns native error codes into
 * this module's results. The path operations first get a full path, make the native call, and on a
 * missing item test the volume root to tell a lost file from a drive that is not mounted. Existing
 * items are addressed by their munged path, and targets to be created by their canonical one so
 * that the new name keeps its case. applyDatastoreAttributes combines the attribute helpers to
 * bring a file in line with its datastore object and then updates the record.
 */
#include "fsutil/zrfsfileutilities.h"

#include <string>

#include "dsid/zrdsid.h"
#include "dsobject/zrdatastoreobject.h"
#include "filegroup/zrfscommonfile.h"
#include "fs/zrdirectoryreader.h"
#include "fs/zrfileop.h"
#include "fs/zrfilestat.h"
#include "fsdb/zrfsdb.h"
#include "fsinfo/zrfsinfo.h"
#include "fspath/zrfsfilepath.h"
#include "fsutil/zrfschangenotice.h"
#include "log/zrlog.h"
#include "platform/zrerrors.h"
#include "text/zrfilenamehandler.h"
#include "util/zrpathutil.h"
#include "util/zrsystemtext.h"
#include "zrfsnativefile.h"

namespace {

ZrLogger* fileUtilitiesLog() {
  static ZrLogger* const s_log = zrGetLogger(L"fs.fileutilities");
  return s_log;
}

ZrLogger* fileStatLog() {
  static ZrLogger* const s_log = zrGetLogger(L"fs.sync.filestat");
  return s_log;
}

ZrLogger* fileOpLog() {
  static ZrLogger* const s_log = zrGetLogger(L"fs.fileop");
  return s_log;
}

// " with error <code>: <text>", the tail of a line that reports a failure.
std::wstring withError(int code) { return L" with error " + std::to_wstring(code) + L": " + zr::systemErrorText(code); }

// Either code can also come from a drive that went away, so driveRuleCode and statFsPath test the
// volume before they report a missing item.
bool isMissing(int code) { return code == zr::kErrorFileNotFound || code == zr::kErrorPathNotFound; }

// The drive rule of the path operations: no such device is a drive that is
// not mounted, and so is a missing item on a volume that is not mounted.
int driveRuleCode(int code, const ZrFsFilePath& first, const ZrFsFilePath* second, ZrFsDiskManager* disks) {
  if (code == zr::kErrorDevNotExist) return ZrFsFileUtilities::kDriveNotMounted;
  // The mount test costs a stat of the root, so it is made just for the missing-item codes;
  // others, such as access denied, pass through unchanged. With two paths, either volume being
  // away is enough, as the code does not say which side was missing.
  if (isMissing(code) && (!first.isVolumeMounted(disks) || (second != nullptr && !second->isVolumeMounted(disks)))) {
    return ZrFsFileUtilities::kDriveNotMounted;
  }
  return code;
}

// The munged full path of an operation's source; 6 (logged) when it has none.
int fileOpMungedPath(const ZrFsFilePath& path, std::wstring& out, ZrFsDiskManager* disks) {
  // getMungedPath also succeeds for an empty path, with an empty text, so both tests are needed
  // before the text reaches a file operation.
  if (path.getMungedPath(out, disks) && !out.empty()) return 0;
  ZR_LOG(fileOpLog(), ZR_LOG_INFO, L"unable to get munged path for " << path);
  return ZrFsFileUtilities::kDriveNotMounted;
}

// The canonical full path of an operation's target; 2 when its volume is
// mounted, 6 when not (logged).
int fileOpCanonicalPath(const ZrFsFilePath& path, std::wstring& out, ZrFsDiskManager* disks) {
  if (path.getCanonicalPath(out, disks) && !out.empty()) return 0;
  // The canonical path can fail with the drive present: when the case on disk is unknown, a
  // component may not be found in its directory. That counts as a missing item.
  const int code = path.isVolumeMounted(disks) ? zr::kErrorFileNotFound : ZrFsFileUtilities::kDriveNotMounted;
  ZR_LOG(fileOpLog(), ZR_LOG_INFO, L"unable to get canonical path for " << path << L"err set as " << code);
  return code;
}

// The name of entry in folder as the folder holds it: the exact name, else
// (when the file system itself finds the name without case) the entry that
// matches it without case. False when there is none.
bool findLongEntryName(const std::wstring& folder, const std::wstring& name, std::wstring& found) {
  // The parent of a top-level name such as "/home" is the empty text, which stands for "/".
  ZrDirectoryReader reader(folder.empty() ? std::wstring(L"/") : folder);
  int error = reader.open();
  if (error != 0) {
    ZR_LOG(fileUtilitiesLog(), ZR_LOG_DEBUG2, L"FindFirstFile failed" << withError(error));
    return false;
  }
  std::wstring caseless;
  while (reader.next(error)) {
    if (reader.getName() == name) {
      found = name;
      return true;
    }
    // Remembers the first caseless match only and keeps scanning, since an exact name later in the
    // listing wins.
    if (caseless.empty() && ZrFileNameHandler::compare(reader.getName(), name, false) == 0) {
      caseless = reader.getName();
    }
  }
  ZrFileStat stat;
  // Asking for the name as given shows whether the file system ignores case here: for "readme" in
  // a folder that holds only "README", a case-sensitive one fails the stat and the caseless match
  // is dropped.
  error = zrfsnative::statItem(zr::appendPathComponent(folder.empty() ? L"/" : folder, name), stat);
  if (error == 0 && !caseless.empty()) {
    found = caseless;
    return true;
  }
  ZR_LOG(fileUtilitiesLog(), ZR_LOG_DEBUG2,
         L"FindFirstFile failed" << withError(error != 0 ? error : zr::kErrorFileNotFound));
  return false;
}

}  // namespace

const wchar_t* ZrFsFileUtilities::statusName(int status) { return getFsStatusName(status); }

int ZrFsFileUtilities::statFsPath(const ZrFsFilePath& path, ZrFileStat& stat, ZrFsDiskManager* disks) {
  std::wstring full;
  // The munged path is enough to reach the item and needs no directory search. A path without one,
  // an empty path included, is reported as a drive that is not mounted.
  if (!path.getMungedPath(full, disks) || full.empty()) {
    ZR_LOG(fileStatLog(), ZR_LOG_INFO,
           L"update failed - could not get munged path for " << path << L". assuming drive was un-mounted");
    return kDriveNotMounted;
  }
  const int code = zrfsnative::statItem(full, stat);
  if (code == 0) return 0;
  if (code == zr::kErrorDevNotExist) return kDriveNotMounted;
  // A missing item is blamed on the drive only after the volume's root has failed a stat as well.
  if (isMissing(code) && !path.isVolumeMounted(disks)) {
    ZR_LOG(fileStatLog(), ZR_LOG_INFO, L"udpate failed - detected unmounted volume for file at path: " << path);
    return kDriveNotMounted;
  }
  return code;
}

ZrFsStatus ZrFsFileUtilities::lstatFsPath(const ZrFsFilePath& path, ZrFsInfo& info, ZrFsDiskManager* disks) {
  ZrFileStat stat;
  return lstatFsPath(path, info, stat, disks);
}

ZrFsStatus ZrFsFileUtilities::lstatFsPath(const ZrFsFilePath& path, ZrFsInfo& info, ZrFileStat& stat,
                                          ZrFsDiskManager* disks) {
  const int code = statFsPath(path, stat, disks);
  if (code != 0) {
    ZR_LOG(fileStatLog(), ZR_LOG_DEBUG2, L"failed lstat \"" << path << L"\"" << withError(code));
    // Every failure other than an unmounted drive becomes ZR_FS_NOT_FOUND, access denied included;
    // the exact code is kept in the log line only.
    return code == kDriveNotMounted ? ZR_FS_DRIVE_NOT_MOUNTED : ZR_FS_NOT_FOUND;
  }
  return translateFileStat(path, stat, info, disks) ? ZR_FS_OK : ZR_FS_EXCLUDED;
}

bool ZrFsFileUtilities::translateFileStat(const ZrFsFilePath& path, const ZrFileStat& stat, ZrFsInfo& info,
                                          ZrFsDiskManager* disks) {
  // An item such as a device or socket ends in the last branch and is refused before info gets its
  // path. A symbolic link is let through, to be judged by the reparse point test further down.
  if (stat.isRegularFile()) {
    info.setAttributes(info.getAttributes() | kAttributeNormal);
    info.setFileSize(stat.getFileSize());
  } else if (stat.isDirectory() && !stat.isSymbolicLink()) {
    info.setAttributes(info.getAttributes() | kAttributeDirectory);
    info.setFileSize(0);
  } else if (!stat.isSymbolicLink()) {
    ZR_LOG(fileUtilitiesLog(), ZR_LOG_INFO, L"\"" << path << L"\" has unknow attributes");
    info.setAttributes(0);
    return false;
  }
  // Filled in before the checks below, so a false result can leave info with path, id and times
  // set; callers have to go by the return value.
  info.setPath(path);
  info.setFsId(stat.getFileIndex());
  info.setFsDev(stat.getDevice());
  info.setCreationTimeOf(stat);
  info.setLastWriteTime(stat.getModificationTime());

  std::wstring canonical;
  // Fails when the volume's root path is not available or, with the case on disk unknown, when the
  // item is no longer found in its directory.
  if (!path.getCanonicalPath(canonical, disks)) {
    ZR_LOG_LOC(fileUtilitiesLog(), ZR_LOG_ERROR, L"translateFileStat abort - can't get canonical path for " << path);
    return false;
  }
  // A link (the reparse point of this platform) is never synced; a
  // volume's root (the bare drive of the Windows form) always is.
  const uint32_t attributes = stat.getAttributes();
  // An empty relative path is the volume's root, which is kept even when it is itself a link.
  if ((attributes & kAttributeReparsePoint) != 0 && !path.getRelativePath().empty()) {
    ZR_LOG(fileUtilitiesLog(), ZR_LOG_INFO, L"excluding \"" << canonical << L"\": " << attributes);
    return false;
  }
  // Replaces the provisional bits set above with the full attribute word from the stat.
  info.setAttributes(attributes);
  return true;
}

ZrFsStatus ZrFsFileUtilities::getCanonicalPathStatus(std::wstring& out, const ZrFsFilePath& path,
                                                     const std::wstring& context, ZrFsDiskManager* disks) {
  if (path.getCanonicalPath(out, disks)) return ZR_FS_OK;
  const std::wstring where = context.empty() ? std::wstring() : L" at location: " + context;
  // With the drive present the failure is an error worth reporting; without it, an expected state
  // that is logged as information.
  if (path.isVolumeMounted(disks)) {
    ZR_LOG_LOC(fileUtilitiesLog(), ZR_LOG_ERROR, L"Attempt to get canonical path failed for: " << path << where);
    return ZR_FS_ERROR;
  }
  ZR_LOG(fileUtilitiesLog(), ZR_LOG_INFO,
         L"Attempt to get canonical path failed due to unmounted drive for: " << path << where);
  return ZR_FS_DRIVE_NOT_MOUNTED;
}

bool ZrFsFileUtilities::findByFileIndex(const ZrFsFilePath& directory, int64_t fileIndex, ZrFsFilePath& out,
                                        ZrFsDiskManager* disks) {
  std::wstring full;
  if (!directory.getMungedPath(full, disks) || full.empty()) return false;
  ZrFileStat folder;
  // The folder's own device number is needed for the comparison with each entry below.
  if (zrfsnative::statItem(full, folder) != 0) return false;
  ZrDirectoryReader reader(full);
  int error = reader.open();
  if (error != 0) return false;
  while (reader.next(error)) {
    const ZrFileStat& entry = reader.getStatus();
    // An inode number names an item only on its own file system: an entry
    // that is a mount point belongs to another one.
    if (entry.getFileIndex() == fileIndex && entry.getDevice() == folder.getDevice()) {
      // The name is taken from the directory, so the result has its case on disk if the case of
      // directory is known; otherwise append keeps the munged form. Of several hard links in the
      // folder, the first one met is returned.
      out = ZrFsFilePath(directory, reader.getName());
      return true;
    }
  }
  return false;
}

int ZrFsFileUtilities::moveFsPath(const ZrFsFilePath& from, const ZrFsFilePath& to, uint32_t flags,
                                  ZrFsDiskManager* disks) {
  std::wstring source;
  std::wstring target;
  // The source exists, so its munged path reaches it in any case. The target's name is about to be
  // created and must carry the case it should have on disk, hence the canonical path.
  if (const int code = fileOpMungedPath(from, source, disks); code != 0) return code;
  if (const int code = fileOpCanonicalPath(to, target, disks); code != 0) return code;
  // kMoveReplaceExisting is the one flag looked at; other bits have no effect.
  const int code = ZrFileOp::move(source, target, (flags & kMoveReplaceExisting) != 0, false);
  return code == 0 ? 0 : driveRuleCode(code, from, &to, disks);
}

int ZrFsFileUtilities::copyFsPath(const ZrFsFilePath& from, const ZrFsFilePath& to, ZrFsDiskManager* disks) {
  std::wstring source;
  std::wstring target;
  // Chooses paths and translates errors as moveFsPath does.
  if (const int code = fileOpMungedPath(from, source, disks); code != 0) return code;
  if (const int code = fileOpCanonicalPath(to, target, disks); code != 0) return code;
  const int code = ZrFileOp::copy(source, target, false, false);
  return code == 0 ? 0 : driveRuleCode(code, from, &to, disks);
}

int ZrFsFileUtilities::mkdirFsPath(const ZrFsFilePath& path, bool createParents, ZrFsDiskManager* disks) {
  std::wstring full;
  // The path has to know its case. If it does not, the canonical path is searched on disk, a
  // folder yet to be made is not found there, and the call returns before mkdir is tried.
  if (const int code = fileOpCanonicalPath(path, full, disks); code != 0) return code;
  const int code = ZrFileOp::mkdir(full, createParents);
  return code == 0 ? 0 : driveRuleCode(code, path, nullptr, disks);
}

int ZrFsFileUtilities::rmdirFsPath(const ZrFsFilePath& path, ZrFsDiskManager* disks) {
  std::wstring full;
  // The munged path is enough to remove an item, here and in unlinkFsPath, since no new name is
  // written.
  if (const int code = fileOpMungedPath(path, full, disks); code != 0) return code;
  const int code = ZrFileOp::rmdir(full, false);
  return code == 0 ? 0 : driveRuleCode(code, path, nullptr, disks);
}

int ZrFsFileUtilities::unlinkFsPath(const ZrFsFilePath& path, ZrFsDiskManager* disks) {
  std::wstring full;
  if (const int code = fileOpMungedPath(path, full, disks); code != 0) return code;
  const int code = ZrFileOp::unlink(full);
  return code == 0 ? 0 : driveRuleCode(code, path, nullptr, disks);
}

bool ZrFsFileUtilities::canOpenFile(const std::wstring& path) {
  int closeError = 0;
  const int code = zrfsnative::openItemForReading(path, closeError);
  if (code != 0) {
    ZR_LOG(fileUtilitiesLog(), ZR_LOG_INFO, L"excluding \"" << path << L"\": failed CreateFile" << withError(code));
    return false;
  }
  // A failed close is only logged: the question is whether the file can be opened, and it was.
  if (closeError != 0) {
    ZR_LOG_LOC(fileUtilitiesLog(), ZR_LOG_ERROR, L"failed CloseHandle \"" << path << L"\"" << withError(closeError));
  }
  return true;
}

int ZrFsFileUtilities::statItem(const std::wstring& path, ZrFileStat& stat) { return zrfsnative::statItem(path, stat); }

void ZrFsFileUtilities::completeEntryAttributes(const std::wstring& path, ZrFileStat& stat) {
  zrfsnative::completeAttributes(path, stat);
}

int ZrFsFileUtilities::getFileAttributes(const std::wstring& path, uint32_t& attributes) {
  ZrFileStat stat;
  const int code = zrfsnative::statItem(path, stat);
  // On failure attributes keeps the caller's value, so the code has to be tested before it is
  // used.
  if (code == 0) attributes = stat.getAttributes();
  return code;
}

int ZrFsFileUtilities::setFileAttributes(const std::wstring& path, uint32_t attributes) {
  // Bits outside kSettableAttributes are dropped without an error, so a word from
  // getFileAttributes can be passed in unchanged.
  return zrfsnative::setItemAttributes(path, attributes & kSettableAttributes);
}

bool ZrFsFileUtilities::clearReadOnly(const std::wstring& path, uint32_t& attributes) {
  // A file that is not read-only counts as success and no native call is made.
  if ((attributes & kAttributeReadOnly) == 0) return true;
  ZR_LOG(fileUtilitiesLog(), ZR_LOG_DEBUG1, L"removing read-only flag on \"" << path << L"\" " << attributes);
  const uint32_t wanted = attributes & kSettableWithoutReadOnly;
  const int code = zrfsnative::setItemAttributes(path, wanted);
  if (code != 0) {
    ZR_LOG_LOC(
        fileUtilitiesLog(), ZR_LOG_ERROR,
        L"SetFileAttributes \"" << path << L"\" to " << wanted << L" (removing read-only flag) failed with " << code);
    return false;
  }
  // The caller's word is updated only after the disk accepted the change, so after a failure it
  // still shows the read-only bit.
  attributes &= ~kAttributeReadOnly;
  return true;
}

bool ZrFsFileUtilities::decryptFile(const std::wstring& path, uint32_t& attributes) {
  // Both ways out return false and leave attributes alone; they differ only in the log line.
  // encryptFile and compressFile below follow the same pattern, with the test reversed.
  if ((attributes & kAttributeEncrypted) == 0) return false;
  ZR_LOG(fileUtilitiesLog(), ZR_LOG_DEBUG1, L"decrypting \"" << path << L"\": no file encryption on this platform");
  return false;
}

bool ZrFsFileUtilities::encryptFile(const std::wstring& path, uint32_t& attributes) {
  if ((attributes & kAttributeEncrypted) != 0) return false;
  ZR_LOG(fileUtilitiesLog(), ZR_LOG_DEBUG1, L"encrypting \"" << path << L"\": no file encryption on this platform");
  return false;
}

bool ZrFsFileUtilities::compressFile(const std::wstring& path, uint32_t& attributes) {
  if ((attributes & kAttributeCompressed) != 0) return false;
  ZR_LOG(fileUtilitiesLog(), ZR_LOG_DEBUG1, L"compressing \"" << path << L"\": no file compression on this platform");
  return false;
}

namespace {

// The status of a failed (code != 0) or done setting of path's time.
ZrFsStatus modificationTimeStatus(const std::wstring& path, int64_t seconds, int code) {
  if (code == 0) return ZR_FS_OK;
  // A plain path names no volume alias, so no mount test can be made here and a lost drive is
  // recognised by its code alone.
  if (code == zr::kErrorDevNotExist || code == ZrFsFileUtilities::kDriveNotMounted) {
    ZR_LOG(fileUtilitiesLog(), ZR_LOG_INFO,
           L"failed SetFileInformationByHandle \"" << path << L"\" to set lastmodtime to " << seconds
                                                   << L" because of unmounted drive.");
    return ZR_FS_DRIVE_NOT_MOUNTED;
  }
  // An item that cannot be reached is the open's failure; the rest the
  // write's.
  if (isMissing(code) || code == zr::kErrorAccessDenied) {
    ZR_LOG_LOC(fileUtilitiesLog(), ZR_LOG_ERROR,
               L"failed CreateFile \"" << path << L"\" to set lastmodtime to " << seconds << withError(code));
    return ZR_FS_NOT_FOUND;
  }
  ZR_LOG_LOC(
      fileUtilitiesLog(), ZR_LOG_ERROR,
      L"failed SetFileInformationByHandle \"" << path << L"\" to set lastmodtime to " << seconds << withError(code));
  return ZR_FS_ERROR;
}

}  // namespace

ZrFsStatus ZrFsFileUtilities::setLastModifiedTime(const std::wstring& path, int64_t seconds) {
  return modificationTimeStatus(path, seconds, zrfsnative::setItemModificationTime(path, seconds));
}

ZrFsStatus ZrFsFileUtilities::setLastModifiedTimeIfUnchanged(const std::wstring& path, int64_t seconds,
                                                             const ZrFileStat& seen, bool& changed) {
  const int code = zrfsnative::setItemModificationTimeIfUnchanged(path, seconds, seen, changed);
  // changed is reported apart from the status: the code is still translated as usual below, so
  // callers have to look at both.
  if (changed) {
    ZR_LOG(fileUtilitiesLog(), ZR_LOG_DEBUG1,
           L"\"" << path << L"\" changed since it was looked at; its time is left as it is");
  }
  return modificationTimeStatus(path, seconds, code);
}

bool ZrFsFileUtilities::applyDatastoreAttributes(const ZrDatastoreObject& object, ZrFsInfo& record,
                                                 const ZrFsFilePath& path, bool save, ZrFsChangeNotice* notice,
                                                 ZrFsDb* db, ZrFsDiskManager* disks) {
  // An object of another type has no attribute word to apply, which counts as failure.
  const auto* file = dynamic_cast<const ZrFsCommonFile*>(&object);
  if (file == nullptr) return false;
  const uint32_t datastore = file->getAttributeWord();
  // A zero word means there is nothing to apply. The comparison is with the record, not the disk,
  // so a record that already matches returns without touching the file.
  if (datastore == 0 || datastore == record.getAttributes()) return true;
  ZR_LOG(fileUtilitiesLog(), ZR_LOG_INFO,
         L"[ds] update " << object.getDsId() << L" at " << path << L" attrs changed from " << record.getAttributes()
                         << L" to " << datastore);

  std::wstring full;
  if (getCanonicalPathStatus(full, path, L"applyDatastoreAttributes", disks) != ZR_FS_OK) return false;
  // From here on there is no early return until withdrawLastExpected has run. Keep it so when
  // adding steps, or an expected edit would stay registered; the returns above come before the
  // registration and need no withdrawal.
  if (notice != nullptr) notice->expectEdit(path);

  ZrFsStatus status = ZR_FS_OK;
  uint32_t current = 0;
  int code = getFileAttributes(full, current);
  // Any failure counts as an unmounted drive when the root cannot be reached, not just the
  // missing-item codes that driveRuleCode looks at.
  if (code == zr::kErrorDevNotExist || (code != 0 && !path.isVolumeMounted(disks))) {
    ZR_LOG(fileUtilitiesLog(), ZR_LOG_INFO, L"GetFile Attributes failed due to unmounted drive for path: " << full);
    status = ZR_FS_DRIVE_NOT_MOUNTED;
  } else if (code != 0) {
    ZR_LOG_LOC(fileUtilitiesLog(), ZR_LOG_ERROR, L"GetFileAttributes \"" << full << L"\" failed with " << code);
    status = ZR_FS_ERROR;
  }

  if (status == ZR_FS_OK) {
    // Takes the bits under the mask from the datastore and the rest from the disk: with mask 0011,
    // current 1010 and datastore 0101, the result is 1000 | 0001 = 1001.
    const uint32_t wanted = (current & ~kDatastoreAttributes) | (datastore & kDatastoreAttributes);
    if (wanted != current) {
      ZR_LOG(fileUtilitiesLog(), ZR_LOG_DEBUG1,
             L"setting attrs " << wanted << L" to \"" << full << L"\" from " << current);
      // Passed by reference to encryptFile or compressFile, which leave it unchanged on this
      // platform, so it still equals current afterwards. Encryption goes first when both bits are
      // asked for.
      uint32_t changed = current;
      if ((datastore & kAttributeEncrypted) != 0) {
        encryptFile(full, changed);
      } else if ((datastore & kAttributeCompressed) != 0) {
        compressFile(full, changed);
      }
      // A difference only in bits outside kSettableAttributes would be masked off by
      // setFileAttributes, so the call is skipped.
      if ((wanted & kSettableAttributes) != (changed & kSettableAttributes)) {
        code = setFileAttributes(full, wanted);
        if (code == zr::kErrorDevNotExist || (code != 0 && !path.isVolumeMounted(disks))) {
          ZR_LOG(fileUtilitiesLog(), ZR_LOG_INFO,
                 L"SetFileAttributes failed due to unmounted drive for path: " << full);
          status = ZR_FS_DRIVE_NOT_MOUNTED;
        } else if (code != 0) {
          ZR_LOG_LOC(fileUtilitiesLog(), ZR_LOG_ERROR,
                     L"SetFileAttributes \"" << full << L"\" to " << (wanted & kSettableAttributes) << L" failed with "
                                             << code);
          status = ZR_FS_ERROR;
        }
      }
    }
  }
  // Reached after success and failure alike, so each expectEdit is matched by one withdrawal.
  if (notice != nullptr) notice->withdrawLastExpected(path);
  if (status != ZR_FS_OK) return false;

  // Read back so that the record holds what the disk now has, which can differ from the wanted
  // word in bits that cannot be set. This also happens when nothing had to be written.
  if (getFileAttributes(full, current) != 0) return false;
  record.setAttributes(current);
  // Asking to save without a db is a failure, and by then record has already been changed in
  // memory.
  if (save && (db == nullptr || db->saveFileRecord(record) != DBS_SUCCESS)) return false;
  return true;
}

int ZrFsFileUtilities::getLongPathName(std::wstring& out, const std::wstring& path) {
  ZrFileStat stat;
  // Only checks that the item exists; the path is then returned as given, without expansion. An
  // empty path is answered as not found before any stat.
  const int code = path.empty() ? zr::kErrorFileNotFound : zrfsnative::statItem(path, stat);
  if (code != 0) return code;
  out = path;
  if (out.empty()) {
    ZR_LOG(fileUtilitiesLog(), ZR_LOG_DEBUG2, L"getLongPathName returned an empty string");
    return ZR_FS_ERROR;
  }
  ZR_LOG(fileUtilitiesLog(), ZR_LOG_DEBUG2, L"getLongPathName returned: " << out);
  return 0;
}

size_t ZrFsFileUtilities::expandLongPath(const std::wstring& path, std::wstring& out) {
  // Expands from the top down by recursion: for "/HOME/A.txt" it first expands "/HOME", whose
  // parent is empty, by looking up "HOME" in "/", then looks up "A.txt" in "/HOME". The result is
  // the length of out, and 0 means failure.
  const size_t slash = path.rfind(L'/');
  // A name without a slash and a path that starts with "//" are returned unchanged; the first also
  // ends the recursion for relative paths.
  if (slash == std::wstring::npos || path.compare(0, 2, L"//") == 0) {
    out = path;
    return out.size();
  }
  std::wstring head;
  const std::wstring parent = path.substr(0, slash);
  // An empty parent is the top level and not an error, so it is tested before the recursive call.
  // A failure at any level empties out and is passed up.
  if (!parent.empty() && expandLongPath(parent, head) == 0) {
    out.clear();
    return 0;
  }
  head += L'/';
  const std::wstring name = path.substr(slash + 1);
  // A trailing slash leaves an empty name; the lookup is skipped and the slash is kept.
  if (!name.empty()) {
    std::wstring found;
    if (!findLongEntryName(parent, name, found)) {
      out.clear();
      return 0;
    }
    head += found;
  }
  out = head;
  return out.size();
}
