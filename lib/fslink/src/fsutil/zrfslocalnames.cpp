#include "fsutil/zrfslocalnames.h"

#include "fs/zrfilestat.h"
#include "fspath/zrfsfilepath.h"
#include "fsutil/zrfsfileutilities.h"

bool ZrFsLocalNames::isSafeName(const std::wstring& name) {
  if (name.empty() || name == L"." || name == L"..") return false;
  for (wchar_t c : name) {
    if (c == L'\0' || c == L'/' || c == L'\\') return false;
  }
  return true;
}

bool ZrFsLocalNames::liesUnder(const ZrFsFilePath& root, const ZrFsFilePath& target, ZrFsDiskManager* disks) {
  return placeUnder(root, target, disks) == Placement::kUnder;
}

ZrFsLocalNames::Placement ZrFsLocalNames::placeUnder(const ZrFsFilePath& root, const ZrFsFilePath& target,
                                                     ZrFsDiskManager* disks) {
  if (root.isEmpty() || !target.isValid() || !root.isPathPrefixOf(target)) return Placement::kOutside;
  // The folders from the root down to the target's parent, the root
  // included: none may be a link. A link anywhere on the way outweighs an
  // item that is no folder.
  Placement placement = Placement::kUnder;
  for (ZrFsFilePath folder = target.getParent(); !folder.isEmpty(); folder = folder.getParent()) {
    if (!root.isPathPrefixOf(folder)) break;
    ZrFileStat stat;
    const int status = ZrFsFileUtilities::statFsPath(folder, stat, disks);
    if (status == 0) {
      if (stat.isSymbolicLink() || (stat.getAttributes() & ZrFsFileUtilities::kAttributeReparsePoint) != 0) {
        return Placement::kThroughLink;
      }
      if (!stat.isDirectory()) placement = Placement::kThroughFile;
    }
    if (folder == root) break;
  }
  return placement;
}
