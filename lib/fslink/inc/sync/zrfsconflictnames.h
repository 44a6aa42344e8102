#pragma once
// ZrFsConflictNames: a free name for a file whose local name is taken,
// one that tells where the other version came from (ZrNameGenerator): free
// on disk in the parent folder and, when a datastore folder is given, among
// that folder's children. Up to 64 candidates are tried. Only candidates
// that are safe path components are ever joined to the parent path
// (ZrFsLocalNames::isSafeName). Logger "fs.namegen".
//
// Thread safety: no state of its own; called on the "fs" pool.

#include <string>

#include "sync/zrfssynccontext.h"

class ZrDsId;
class ZrFsFilePath;

class ZrFsConflictNames {
 public:
  // Results of generateConflictName.
  static constexpr int kNameFound = 0;
  static constexpr int kNoFreeName = 1;
  static constexpr int kNameFoundDriveNotMounted = 2;
  static constexpr int kMaxCandidates = 64;

  explicit ZrFsConflictNames(const ZrFsSyncContext& context);

  // A free name for name in the parent folder (parentId may be empty: disk
  // only) at parentPath, suffixed after origin (a workspace id, may be
  // empty); an object with the id to tolerate does not count as taking the
  // name. kNameFoundDriveNotMounted when a candidate was taken although the
  // disk could not be asked.
  int generateConflictName(const std::wstring& name, const ZrDsId& parentId, const ZrFsFilePath& parentPath,
                           const ZrDsId& origin, std::wstring& newName, const ZrDsId& tolerate);

 private:
  const ZrFsSyncContext m_context;
};
