#include "download/zrfstemporarydirectorycreator.h"

#include <string>
#include <vector>

#include "dsid/zrdsid.h"
#include "fs/zrfileop.h"
#include "fsutil/zrfsfileutilities.h"
#include "platform/zrerrors.h"
#include "rootmap/zrfsrootfoldermap.h"

ZrFsTemporaryDirectoryCreator::ZrFsTemporaryDirectoryCreator(ZrFsRootFolderMap& roots, ZrFsDiskManager* disks)
    : m_roots(roots), m_disks(disks) {}

namespace {

// Another download that ended may take a shared folder away while this one
// makes the folders below it: making them again then finds it gone no more.
constexpr int kMakeAttempts = 3;

bool temporaryFolderVanished(int made) { return made == zr::kErrorPathNotFound || made == zr::kErrorFileNotFound; }

}  // namespace

ZrFsTemporaryDirectoryCreator::~ZrFsTemporaryDirectoryCreator() {
  if (m_held.isEmpty()) return;
  std::wstring full;
  if (!m_held.getCanonicalPath(full, m_disks) || full.empty()) return;
  ZrFileOp::rmdir(full, true);
  // The folders above it are shared with other downloads: each goes once
  // empty, up to and with the area itself.
  for (ZrFsFilePath folder = m_held.getParent(); !m_area.isEmpty() && m_area.isPathPrefixOf(folder);
       folder = folder.getParent()) {
    std::wstring text;
    if (!folder.getCanonicalPath(text, m_disks) || text.empty()) return;
    std::vector<std::wstring> names;
    if (ZrFileOp::listDirectoryNames(text, names) != 0 || !names.empty()) return;
    ZrFileOp::rmdir(text, false);
    if (folder == m_area) return;
  }
}

bool ZrFsTemporaryDirectoryCreator::formPath(const ZrFsFilePath& destination, const ZrDsId& id, const std::wstring& key,
                                             ZrFsFilePath& directory, ZrFsFilePath& area) const {
  if (destination.isEmpty() || !destination.isValid() || id.getPath().empty() || key.empty()) return false;
  ZrDsId rootId;
  ZrFsFilePath root;
  if (!m_roots.getEnclosingRoot(destination, rootId, root)) return false;
  // The swap into place needs the destination's file system.
  if (root.getAlias() != destination.getAlias()) return false;
  area = ZrFsFilePath(root, kFolderName);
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
  ZrFsFilePath area;
  if (!formPath(destination, id, key, formed, area)) {
    return destination.isVolumeMounted(m_disks) ? kCannotForm : kDriveNotMounted;
  }
  int made = ZrFsFileUtilities::mkdirFsPath(formed, true, m_disks);
  for (int attempt = 1; attempt < kMakeAttempts && temporaryFolderVanished(made); ++attempt) {
    made = ZrFsFileUtilities::mkdirFsPath(formed, true, m_disks);
  }
  if (made != 0 && made != zr::kEexist) return made;
  m_held = formed;
  m_area = area;
  directory = formed;
  return kCreated;
}

bool ZrFsTemporaryDirectoryCreator::getTemporaryDirectory(const ZrFsFilePath& destination, const ZrDsId& id,
                                                          const std::wstring& key, ZrFsFilePath& directory) {
  ZrFsFilePath formed;
  ZrFsFilePath area;
  if (!formPath(destination, id, key, formed, area)) return false;
  m_held = formed;
  m_area = area;
  directory = formed;
  return true;
}

bool ZrFsTemporaryDirectoryCreator::isInTemporaryDirectory(const ZrFsFilePath& path, ZrFsDiskManager* disks) {
  std::wstring text;
  if (!path.getCanonicalPath(text, disks)) text = path.getRelativePath();
  return text.find(kFolderName) != std::wstring::npos;
}
