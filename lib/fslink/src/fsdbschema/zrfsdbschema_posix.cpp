#include <errno.h>
#include <sys/stat.h>

#include <string>

#include "exception/zrexception.h"
#include "fs/zrfileop.h"
#include "fsdbschema/zrfsdbschema.h"
#include "text/zrunicode.h"

void zrMakeOwnerOnlyDirectory(const std::wstring& path) {
  static constexpr int kAlreadyThere = EEXIST;
  const int made = ZrFileOp::mkdir(path, true);
  if (made != 0 && made != kAlreadyThere) throw ZrFileException(made, path);
  // Made just now under the umask, or earlier: narrowed to the owner.
  if (::chmod(zr::toSystemPath(path).c_str(), ZrFsDbSchema::kDirectoryMode) != 0) throw ZrFileException(errno, path);
}
