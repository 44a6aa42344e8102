/*
 * Works out where temporary folders for a target belong, forms their paths, creates them and takes
 * them away again. A path is built as root, kTempFolderName, the unique part of an id and,
 * optionally, one name below that. formPath marks a path that ends in such a name as a named
 * directory, and removeTemporaryDirectory reads that mark to know how many levels to climb.
 * Removal goes upward from the deepest folder and takes only empty ones, so a level shared with
 * other ids stays while they use it. No method here changes the object after construction; the
 * path a caller holds is its only record of a folder made.
 */
#include "tempdir/zrfstemporarydirectories.h"

#include <string>
#include <utility>

#include "dsid/zrdsid.h"
#include "fsutil/zrfsfileutilities.h"
#include "log/zrlog.h"
#include "platform/zrerrors.h"
#include "rootmap/zrfsrootfoldermap.h"
#include "util/zrsystemtext.h"

namespace {

ZrLogger* tempDirectoriesLog() {
  static ZrLogger* const s_log = zrGetLogger(L"fs.sync");
  return s_log;
}

// One plain name: not empty, no separator, not "." or "..".
bool isPlainTempName(const std::wstring& name) {
  // An embedded NUL would end the path early once it is passed to a system call as a C string, so
  // the folder touched would not be the one named.
  return !name.empty() && name != L"." && name != L".." && name.find(ZrFsFilePath::kSeparator) == std::wstring::npos &&
         name.find(L'\0') == std::wstring::npos;
}

// rmdir of a folder that still holds something.
bool isNotEmptyCode(int code) { return code == ZrFsTemporaryDirectories::kExists || code == zr::kErrorDirNotEmpty; }

}  // namespace

ZrFsTemporaryDirectories::ZrFsTemporaryDirectories(const ZrFsRootFolderMap* roots, std::wstring tempMonArea,
                                                   std::wstring tempMappedFolders, ZrFsDiskManager* disks)
    : m_roots(roots),
      m_tempMonArea(std::move(tempMonArea)),
      m_tempMappedFolders(std::move(tempMappedFolders)),
      m_disks(disks) {}

// Looks for an enclosing root in the root map first and falls back to the temporary areas only
// when there is none. root is written only when kOk is returned.
int ZrFsTemporaryDirectories::getTempRoot(const ZrFsFilePath& target, ZrFsFilePath& root) const {
  ZrDsId rootId;
  ZrFsFilePath found;
  if (m_roots != nullptr && m_roots->getEnclosingRoot(target, rootId, found)) {
    // The last step is a rename: a root on another file system than the
    // target cannot hold its folder.
    if (found.getAlias() != target.getAlias()) {
      ZR_LOG_LOC(
          tempDirectoriesLog(), ZR_LOG_ERROR,
          L"Can't get root folder for " << target << L": it lies on another file system than its root " << found);
      return kCannotPlace;
    }
    root = found;
    return kOk;
  }
  if (target.isVolumeMounted(m_disks)) {
    const ZrFsFilePath monArea(m_tempMonArea, m_disks);
    const ZrFsFilePath mappedArea(m_tempMappedFolders, m_disks);
    const bool inMonArea = !monArea.isEmpty() && monArea.isPathPrefixOf(target);
    const bool inMappedArea = !mappedArea.isEmpty() && mappedArea.isPathPrefixOf(target);
    // A target in either area gets m_tempMonArea as its root. One below m_tempMappedFolders
    // therefore passes the prefix test but is still refused when m_tempMonArea has another alias.
    if ((inMonArea || inMappedArea) && monArea.getAlias() == target.getAlias()) {
      root = monArea;
      return kOk;
    }
    ZR_LOG_LOC(tempDirectoriesLog(), ZR_LOG_ERROR, L"Can't get root folder for " << target);
    return kCannotPlace;
  }
  // An unmounted drive has its own code and only an INFO line, which lets callers tell a passing
  // state from a target that cannot be placed.
  ZR_LOG(tempDirectoriesLog(), ZR_LOG_INFO, L"Can't get root folder for " << target << L" because drive is unmounted");
  return kDriveNotMounted;
}

// For root /r, unique part abc and name f this gives /r/, kTempFolderName, /abc/f; with a null
// name it stops at abc. out is left alone when a part is refused.
bool ZrFsTemporaryDirectories::formPath(const ZrFsFilePath& root, const ZrDsId& id, const std::wstring* name,
                                        ZrFsFilePath& out) const {
  const std::wstring unique = id.getUniquePart();
  // Both parts must be single components: a separator or ".." in either could lead the path out of
  // the temporary folder.
  if (!isPlainTempName(unique) || (name != nullptr && !isPlainTempName(*name))) return false;
  ZrFsFilePath formed(root, kTempFolderName);
  formed.append(unique);
  if (name != nullptr) formed.append(*name);
  formed.setNamedDirectory(name != nullptr);
  out = formed;
  return true;
}

// Called after getCanonicalPath has failed for root. Whether the volume is still mounted decides
// between an error and the milder kDriveNotMounted.
int ZrFsTemporaryDirectories::reportNoCanonicalPath(const ZrFsFilePath& target, const ZrFsFilePath& root) const {
  if (root.isVolumeMounted(m_disks)) {
    ZR_LOG_LOC(tempDirectoriesLog(), ZR_LOG_ERROR, L"Can't generate canonical path for " << target);
    return kCannotPlace;
  }
  ZR_LOG(tempDirectoriesLog(), ZR_LOG_INFO,
         L"Can't create canonical path for: " << root << L" because drive is unmounted.");
  return kDriveNotMounted;
}

// Passing root skips getTempRoot and with it the check that root and target share a file system,
// so the caller answers for that. tempPath and result are set only on success. Besides the class's
// own codes, a system error code from makePrivateDirectory can come back.
int ZrFsTemporaryDirectories::createTemporaryDirectory(ZrFsFilePath& tempPath, const ZrFsFilePath& target,
                                                       const ZrDsId& id, ZrFsFilePath& result, const std::wstring* name,
                                                       const ZrFsFilePath* root) const {
  // A path already held must be removed first; overwriting it would lose the only record of that
  // folder.
  if (!tempPath.isEmpty()) return kCannotPlace;
  ZrFsFilePath base;
  if (root != nullptr) {
    base = *root;
  } else if (const int found = getTempRoot(target, base); found != kOk) {
    return found;
  }
  std::wstring canonical;
  // Only a test that the root can be resolved: the text is not used further, and
  // makePrivateDirectory resolves the root again itself.
  if (!base.getCanonicalPath(canonical, m_disks)) return reportNoCanonicalPath(target, base);
  ZrFsFilePath formed;
  if (!formPath(base, id, name, formed)) {
    ZR_LOG_LOC(tempDirectoriesLog(), ZR_LOG_ERROR,
               L" failed creating temporary dir for " << id << L" below " << base << L": not a plain name");
    return kCannotPlace;
  }
  const int made = makePrivateDirectory(base, formed, m_disks);
  // The same root, id and name form the same path again, so a folder that already exists counts as
  // success.
  if (made == kOk || made == kExists) {
    tempPath = formed;
    result = formed;
    return kOk;
  }
  if (made == kDriveNotMounted) {
    ZR_LOG(tempDirectoriesLog(), ZR_LOG_INFO,
           L" failed creating temporary dir at: " << formed << L" because of unmounted drive.");
    return kDriveNotMounted;
  }
  ZR_LOG_LOC(tempDirectoriesLog(), ZR_LOG_ERROR,
             L" failed creating temporary dir at \"" << formed << L"\" with error " << made << L": "
                                                     << zr::systemErrorText(made));
  return made;
}

// Forms the path that createTemporaryDirectory would use for the same target, id and name, but
// makes nothing on disk. Unlike there, a tempPath that is already set is replaced. Every failure
// comes back as plain false.
bool ZrFsTemporaryDirectories::getTemporaryDirectoryPath(ZrFsFilePath& tempPath, const ZrFsFilePath& target,
                                                         const ZrDsId& id, const std::wstring& name,
                                                         ZrFsFilePath& result) const {
  ZrFsFilePath base;
  if (getTempRoot(target, base) != kOk) return false;
  std::wstring canonical;
  if (!base.getCanonicalPath(canonical, m_disks)) {
    reportNoCanonicalPath(target, base);
    return false;
  }
  ZrFsFilePath formed;
  if (!formPath(base, id, &name, formed)) return false;
  result = formed;
  tempPath = formed;
  return true;
}

void ZrFsTemporaryDirectories::removeTemporaryDirectory(ZrFsFilePath& tempPath) const {
  // The caller's path ends up empty on every way out, failures included. It can then be given to
  // createTemporaryDirectory, which insists on an empty one, but a failed removal cannot be
  // repeated through it. The clear is needed because a moved-from object need not be empty.
  const ZrFsFilePath path = std::move(tempPath);
  tempPath.clear();
  if (path.isEmpty()) return;
  if (!isTemporaryPath(path, m_disks)) {
    ZR_LOG_LOC(tempDirectoriesLog(), ZR_LOG_ERROR,
               L"stored temp directory path does not contain the temp directory folder: " << path);
    return;
  }
  // An unnamed path is the id's folder itself; a named one lies one level below it and goes first.
  ZrFsFilePath dsidDirectory = path;
  if (path.isNamedDirectory()) {
    const int removed = ZrFsFileUtilities::rmdirFsPath(path, m_disks);
    if (removed == kDriveNotMounted) {
      ZR_LOG(tempDirectoriesLog(), ZR_LOG_INFO,
             L" failed deleting temporary dir: " << path << L" because drive is unmounted.");
      return;
    }
    // Missing already counts as removed; a folder that still holds
    // something stays, and so do the folders above it.
    if (removed != kOk && !isNotEmptyCode(removed) && removed != zr::kErrorFileNotFound) {
      ZR_LOG_LOC(tempDirectoriesLog(), ZR_LOG_ERROR,
                 L" failed deleting temporary dir \"" << path << L"\" with error " << removed << L": "
                                                      << zr::systemErrorText(removed));
      return;
    }
    dsidDirectory = path.getParent();
  }
  // Checked again because getParent may have climbed out of the temporary folder.
  if (dsidDirectory.isEmpty() || !isTemporaryPath(dsidDirectory, m_disks)) {
    ZR_LOG_LOC(tempDirectoriesLog(), ZR_LOG_ERROR,
               L" path to dsId directory is invalid." << L" dsId directory: " << dsidDirectory
                                                      << L" original directory: " << path);
    return;
  }
  // When another named folder still lies below the id, this rmdir fails as not empty and the
  // method ends below, leaving the upper levels alone.
  const int removedDsid = ZrFsFileUtilities::rmdirFsPath(dsidDirectory, m_disks);
  if (removedDsid == kDriveNotMounted) {
    ZR_LOG(tempDirectoriesLog(), ZR_LOG_INFO,
           L" failed deleting dsId directory: " << dsidDirectory << L" because drive is unmounted.");
    return;
  }
  if (removedDsid != kOk && removedDsid != zr::kErrorFileNotFound) {
    ZR_LOG_LOC(tempDirectoriesLog(), ZR_LOG_ERROR,
               L" could not clean up dsId directory: " << dsidDirectory << L" with status " << removedDsid << L": "
                                                       << zr::systemErrorText(removedDsid));
    return;
  }
  const ZrFsFilePath tempRoot = dsidDirectory.getParent();
  // The last component must equal kTempFolderName exactly. This keeps the next rmdir from reaching
  // the root that holds the temporary folder.
  if (tempRoot.isEmpty() || tempRoot.getFileName() != kTempFolderName) {
    ZR_LOG_LOC(tempDirectoriesLog(), ZR_LOG_ERROR,
               L" temp root path is invalid." << L" tempRootPath: " << tempRoot << L" original path: " << path);
    return;
  }
  const int removedRoot = ZrFsFileUtilities::rmdirFsPath(tempRoot, m_disks);
  if (removedRoot == kOk || removedRoot == zr::kErrorFileNotFound) return;
  // Expected while folders of other ids are still in there; the removal that empties the folder
  // takes it away.
  if (isNotEmptyCode(removedRoot)) {
    ZR_LOG(tempDirectoriesLog(), ZR_LOG_INFO,
           L"failed to cleanup temp root directory because it is not empty." << L" original path: " << path);
  } else if (removedRoot == kDriveNotMounted) {
    ZR_LOG(tempDirectoriesLog(), ZR_LOG_INFO,
           L"failed to cleanup temp root directory drive is not mounted." << L" original path: " << path);
  } else {
    ZR_LOG_LOC(tempDirectoriesLog(), ZR_LOG_ERROR,
               L" failed deleting temp root path: " << tempRoot << L" with error " << removedRoot << L": "
                                                    << zr::systemErrorText(removedRoot));
  }
}

bool ZrFsTemporaryDirectories::isTemporaryPath(const ZrFsFilePath& path, ZrFsDiskManager* disks) {
  std::wstring text;
  // No canonical path can be had, for instance, when the drive is gone; the relative path still
  // shows the folder's name.
  if (!path.getCanonicalPath(text, disks)) text = path.getRelativePath();
  return text.find(kTempFolderName) != std::wstring::npos;
}
