#include "download/zrfstemporarydirectorycreator.h"

#include <string>

#include "dsid/zrdsid.h"
#include "fs/zrfileop.h"
#include "fsutil/zrfsfileutilities.h"
#include "platform/zrerrors.h"
#include "rootmap/zrfsrootfoldermap.h"

ZrFsTemporaryDirectoryCreator::ZrFsTemporaryDirectoryCreator(ZrFsRootFolderMap& roots, ZrFsDiskManager* disks)
    : m_roots(roots), m_disks(disks) {}

ZrFsTemporaryDirectoryCreator::~ZrFsTemporaryDirectoryCreator() {
  if (m_held.isEmpty()) return;
  std::wstring full;
  if (!m_held.getCanonicalPath(full, m_disks) || full.empty()) return;
  ZrFileOp::rmdir(full, true);
  // The datastore id's own folder goes too once it is empty; the folders
  // above it are shared with other downloads.
  std::wstring idFolder;
  if (m_held.getParent().getCanonicalPath(idFolder, m_disks) && !idFolder.empty()) {
    std::vector<std::wstring> names;
    if (ZrFileOp::listDirectoryNames(idFolder, names) == 0 && names.empty()) ZrFileOp::rmdir(idFolder, false);
  }
}

bool ZrFsTemporaryDirectoryCreator::formPath(const ZrFsFilePath& destination, const ZrDsId& id, const std::wstring& key,
                                             ZrFsFilePath& directory) const {
  if (destination.isEmpty() || !destination.isValid() || id.getPath().empty() || key.empty()) return false;
  ZrDsId rootId;
  ZrFsFilePath root;
  if (!m_roots.getEnclosingRoot(destination, rootId, root)) return false;
  // The swap into place needs the destination's file system.
  if (root.getAlias() != destination.getAlias()) return false;
  const ZrFsFilePath area(root, kFolderName);
  ZrFsFilePath formed = area;
  formed.append(id.getPath());
  formed.append(key);
  // An id or key from the service never leads out of the area ("..").
  if (!area.isPathPrefixOf(formed) || formed == area || formed.getParent() == area) return false;
  directory = formed;
  return true;
}

int ZrFsTemporaryDirectoryCreator::createTemporaryDirectory(const ZrFsFilePath& destination, const ZrDsId& id,
                                                            const std::wstring& key, ZrFsFilePath& directory) {
  if (!m_held.isEmpty()) return kAlreadyHeld;
  ZrFsFilePath formed;
  if (!formPath(destination, id, key, formed)) {
    return destination.isVolumeMounted(m_disks) ? kCannotForm : kDriveNotMounted;
  }
  const int made = ZrFsFileUtilities::mkdirFsPath(formed, true, m_disks);
  if (made != 0 && made != zr::kEexist) return made;
  m_held = formed;
  directory = formed;
  return kCreated;
}

bool ZrFsTemporaryDirectoryCreator::getTemporaryDirectory(const ZrFsFilePath& destination, const ZrDsId& id,
                                                          const std::wstring& key, ZrFsFilePath& directory) {
  ZrFsFilePath formed;
  if (!formPath(destination, id, key, formed)) return false;
  m_held = formed;
  directory = formed;
  return true;
}

bool ZrFsTemporaryDirectoryCreator::isInTemporaryDirectory(const ZrFsFilePath& path, ZrFsDiskManager* disks) {
  std::wstring text;
  if (!path.getCanonicalPath(text, disks)) text = path.getRelativePath();
  return text.find(kFolderName) != std::wstring::npos;
}
